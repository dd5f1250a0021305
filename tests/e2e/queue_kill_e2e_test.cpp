// End-to-end: a server that is killed right after it acknowledged articles
// still has every one of them queued for each kind of site that queues: its
// uucp feed's batches, an NNTP site's queue, the news-to-mail queue, and a
// live feed whose peer never answered the offers on its links. Once the
// server is started again with a real peer behind the live feed, that peer
// gets every article.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// A peer that greets, says yes to MODE STREAM and then never answers: what
// the server offers it stays in flight on its links.
struct silent_peer {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread worker;

  bool start() {
    listener = tcp_listen_any(&port);
    if (listener < 0) return false;
    worker = std::thread([this] { run(); });
    return true;
  }
  void run() {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> input(1);
    while (!stop) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(listener, nullptr, nullptr);
        if (c >= 0) {
          tcp_send(c, "200 silent.test ready\r\n");
          fds.push_back({c, POLLIN, 0});
          input.emplace_back();
        }
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].events = 0;
          continue;
        }
        input[i].append(buf, size_t(n));
        for (size_t eol; (eol = input[i].find("\r\n")) != std::string::npos;) {
          if (input[i].compare(0, 11, "MODE STREAM") == 0) tcp_send(fds[i].fd, "203 Streaming ok\r\n");
          input[i].erase(0, eol + 2);
        }
      }
    }
    for (const pollfd& p : fds) close(p.fd);
  }
  ~silent_peer() {
    stop = true;
    if (worker.joinable()) worker.join();
  }
};

std::string newsfeeds(const std::string& batches, int live_port) {
  return "site me\n  groups *\n"
         "site uucp.test\n  groups g1\n  type uucp\n  uucp_dir " + batches + "\n  uucp_n 100000\n"
         "  uucp_size 100000000\n"
         "site nntp.test\n  groups g1\n"
         "site live.test\n  groups g1\n  type live\n  live_nchan 2\n  to 127.0.0.1:" +
         std::to_string(live_port) + "\n";
}

// The message-ids of the files' "Message-ID: " lines and queue lines.
std::set<std::string> ids_in(const std::vector<std::string>& paths) {
  std::set<std::string> ids;
  for (const std::string& path : paths) {
    std::string text = read_file(path);
    for (size_t at = 0; (at = text.find("<g1.", at)) != std::string::npos;) {
      size_t end = text.find('>', at);
      if (end == std::string::npos) break;
      ids.insert(text.substr(at, end + 1 - at));
      at = end;
    }
  }
  return ids;
}

std::vector<std::string> files_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) paths.push_back(e.path().string());
  return paths;
}

TEST(queue_kill_e2e, a_kill_right_after_the_acknowledgements_loses_no_queued_article) {
  silent_peer quiet;
  ASSERT_TRUE(quiet.start());
  temp_dir batches;
  torva_server a;
  a.configure(open_rules, "MYNAME down.test\nCACHEDALL true\nRING_SIZE 5\n" + prompt_log);
  a.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  a.dir.write("conf/newsfeeds.conf", newsfeeds(batches.path, quiet.port));
  a.dir.write("conf/tomail.conf", "group = g1 to = list@mail.test\n");
  a.start();
  ASSERT_TRUE(wait_log(a, " streaming ", 30000)) << a.log();

  const int n = 300;
  std::vector<std::string> ids;
  for (int k = 1; k <= n; k++) ids.push_back(article_id("g1", k));
  int c = a.connect();
  ASSERT_GE(c, 0);
  tcp_read_line(c, 5000);
  ASSERT_EQ(ask(c, "MODE STREAM\r\n").substr(0, 4), "203 ");
  for (int from = 1; from <= n; from += 50) {
    std::string batch;
    for (int k = from; k < from + 50; k++)
      batch += "TAKETHIS " + article_id("g1", k) + "\r\n" + make_article("g1", k) + ".\r\n";
    tcp_send(c, batch);
    for (int k = from; k < from + 50; k++)
      ASSERT_EQ(tcp_read_line(c, 20000).rfind("239 " + article_id("g1", k), 0), 0u);
  }
  kill(a.pid, SIGKILL);
  ASSERT_TRUE(a.wait_exit(10000));
  close(c);

  const std::set<std::string> all(ids.begin(), ids.end());
  EXPECT_EQ(ids_in(files_in(batches.path, "NEWS")), all) << "uucp batches";
  EXPECT_EQ(ids_in({a.dir.file("work/nntp_test.feed")}), all) << "NNTP queue";
  // The mail queue names articles by group and number: one line each.
  std::string mails = read_file(a.dir.file("work/tomail.add")) + read_file(a.dir.file("work/tomail.send"));
  size_t mail_lines = 0;
  for (size_t at = 0; (at = mails.find("list@mail.test", at)) != std::string::npos; at++) mail_lines++;
  EXPECT_EQ(mail_lines, size_t(n)) << "mail queue";

  // The live feed: started again with a real peer, that peer gets all.
  torva_server b;
  b.configure(open_rules, "MYNAME peer.test\nCACHEDALL true\n" + prompt_log);
  b.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  b.start();
  int fb = b.connect();
  ASSERT_GE(fb, 0);
  close(fb);
  a.dir.write("conf/newsfeeds.conf", newsfeeds(batches.path, b.port));
  a.start();
  size_t held = 0;
  wait_until(
      [&] {
        int fd = tcp_connect(b.port);
        if (fd < 0) return false;
        tcp_read_line(fd, 5000);
        held = 0;
        for (const std::string& id : ids) held += ask(fd, "STAT " + id + "\r\n").rfind("223 ", 0) == 0;
        close(fd);
        return held == ids.size();
      },
      120000);
  EXPECT_EQ(held, ids.size()) << a.log();
}

}  // namespace
