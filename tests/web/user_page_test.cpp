// The user page of a user with many subscriptions: the real torvaweb sends
// its GROUP commands a window at a time, not one round trip a group, and
// every reply still meets its own group (an unknown group in the middle
// included); a view that changes no number leaves the profile file as it
// is, a view that does rewrites it. Against a real torva, the counts of 40
// groups over two windows are the server's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"

namespace {

const std::string secret = "0123456789abcdef0123456789abcdef";

// A news server of one connection that answers only once the client has
// stopped sending for 150 ms, then every command that came, in order: a
// client that waits for each reply before its next command makes it go
// idle once a command. Counts those idle turns; gNNN has N + 1000 articles,
// g042 does not exist, and `extra` more are added to every count.
struct batching_news {
  int listener = -1;
  int port = 0;
  std::thread worker;
  std::atomic<int> turns{0};
  std::atomic<int> groups{0};
  long extra = 0;

  static std::string answer(const std::string& line, long extra) {
    if (line.rfind("GROUP g", 0) == 0) {
      std::string name = line.substr(6);
      if (name == "g042") return "411 no such group\r\n";
      long n = std::atol(name.c_str() + 1) + 1000 + extra;
      return "211 " + std::to_string(n) + " 1 " + std::to_string(n) + " " + name + "\r\n";
    }
    if (line == "quit") return "205 bye\r\n";
    return "500 what?\r\n";
  }
  void start() {
    listener = tcp_listen_any(&port);
    ASSERT_GE(listener, 0);
    worker = std::thread([this] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      tcp_send(fd, "200 batching news server ready\r\n");
      std::string in;
      std::vector<std::string> pending;
      bool done = false;
      while (!done) {
        pollfd q{fd, POLLIN, 0};
        int ready = poll(&q, 1, 150);
        if (ready == 1) {
          char buf[65536];
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, size_t(n));
          for (size_t lf; (lf = in.find('\n')) != std::string::npos; in.erase(0, lf + 1))
            pending.push_back(in.substr(0, in.find_first_of("\r\n")));
          continue;
        }
        if (ready < 0 || pending.empty()) {
          if (ready < 0) break;
          continue;
        }
        turns++;
        std::string out;
        for (const std::string& line : pending) {
          if (line.rfind("GROUP ", 0) == 0) groups++;
          out += answer(line, extra);
          done = done || line == "quit";
        }
        pending.clear();
        tcp_send(fd, out);
      }
      close(fd);
    });
  }
  void stop() {
    if (worker.joinable()) worker.join();
    if (listener >= 0) close(listener);
    listener = -1;
  }
  ~batching_news() { stop(); }
};

struct user_page_test : web_fixture {
  temp_dir rows;  // a user.tpl that shows each row's name and count

  void SetUp() override {
    web_fixture::SetUp();
    rows.write("user.tpl", "%%begin_groups%%\nROW %%name%% %%total%%\n%%end_groups%%\nEND\n");
  }
  // A logged-in "bob x" subscribed to the names.
  void profile(const std::vector<std::string>& names) {
    std::string text = "cookie " + secret + "\nloginid 5\nremote_addr 127.0.0.1\nlogin_time " +
                       std::to_string(std::time(nullptr)) + "\ntag bob x\n";
    for (const std::string& name : names) text += "group " + name + " 1700000000 0 0\n";
    work.write("p/bo/bob_x.dat", text);
  }
  void write_ini(int port) {
    work.write("torvaweb.ini", "templates " + rows.path + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(port) + "\nallow *\n");
  }
  cgi_result user_page() {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", "cmd=user&utag=bob+x"},
                               {"REMOTE_ADDR", "127.0.0.1"},
                               {"HTTP_COOKIE", "torvaweb_session=" + secret}});
  }
  ino_t profile_inode() {
    struct stat st {};
    return stat(work.file("p/bo/bob_x.dat").c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(user_page_test, group_commands_go_out_a_window_at_a_time_and_each_reply_meets_its_group) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "g%03d", i);
    names.push_back(name);
  }
  profile(names);
  batching_news news;
  news.start();
  write_ini(news.port);
  cgi_result r = user_page();
  news.stop();
  EXPECT_EQ(news.groups, 100);
  // 100 groups in windows of 32 and the closing quit: 5 turns when nothing
  // stalls; waiting for each reply would take 101.
  EXPECT_LE(news.turns, 10) << r.out;
  for (int i = 0; i < 100; i++) {
    if (i == 42) continue;
    std::string row = "ROW " + names[size_t(i)] + " " + std::to_string(i + 1000) + "\n";
    EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
  }
  EXPECT_NE(r.out.find("ROW g042 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No such group (g042) 411 no such group"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("END"), std::string::npos) << r.out;
}

// The user page stores each group's newest number; when none changed the
// file stays the one there was (no rewrite, no wait for the disk).
TEST_F(user_page_test, a_view_that_changes_no_number_leaves_the_profile_as_it_is) {
  profile({"g001", "g002"});
  struct Case {
    const char* what;
    long extra;
    bool rewritten;
    const char* stored;
  } cases[] = {
      {"first view: the newest numbers are new", 0, true, "group g002 1700000000 1002 0\n"},
      {"the same numbers again", 0, false, "group g002 1700000000 1002 0\n"},
      {"new articles", 5, true, "group g002 1700000000 1007 0\n"},
  };
  for (const Case& c : cases) {
    batching_news news;
    news.extra = c.extra;
    news.start();
    write_ini(news.port);
    ino_t before = profile_inode();
    cgi_result r = user_page();
    news.stop();
    EXPECT_NE(r.out.find("ROW g001 " + std::to_string(1001 + c.extra)), std::string::npos) << c.what << r.out;
    EXPECT_EQ(profile_inode() != before, c.rewritten) << c.what;
    EXPECT_NE(read_file(work.file("p/bo/bob_x.dat")).find(c.stored), std::string::npos)
        << c.what << read_file(work.file("p/bo/bob_x.dat"));
  }
}

// Pipelined GROUP commands at a real torva: 40 subscriptions (two windows),
// three groups with articles among empty ones and one the server lacks.
TEST_F(user_page_test, a_real_server_answers_every_window_in_order) {
  torva_server news;
  news.configure("127.0.0.1:rpi:::*\n");
  std::string active = "TORVA V4.0\n";
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) {
    names.push_back("test.g" + std::to_string(i));
    if (i != 20) active += names.back() + " 0 1 y\n";
  }
  news.dir.write("work/active.dat", active);
  news.start();
  // test.g3 gets one article, test.g31 two, test.g35 three.
  const int filled[] = {3, 31, 35};
  for (int f = 0; f < 3; f++) {
    int i = filled[f];
    for (int k = 0; k <= f; k++) {
      int fd = news.connect();
      ASSERT_GE(fd, 0);
      tcp_read_line(fd, 5000);
      std::string mid = "<a" + std::to_string(i) + "." + std::to_string(k) + "@t>";
      ASSERT_EQ(ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4), "335 ");
      ASSERT_EQ(ask(fd, "From: t <t@example.org>\r\nNewsgroups: " + names[size_t(i)] + "\r\nSubject: s\r\n"
                        "Message-ID: " + mid + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n"
                        "body\r\n.\r\n")
                    .substr(0, 4),
                "235 ");
      close(fd);
    }
  }
  // What the server says of each group, asked one at a time.
  std::vector<std::string> counts;
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  for (const std::string& name : names) {
    std::string status = ask(fd, "GROUP " + name + "\r\n");
    long count = -1;
    if (std::sscanf(status.c_str(), "211 %ld", &count) != 1) count = -1;
    counts.push_back(std::to_string(count));
  }
  close(fd);
  profile(names);
  write_ini(news.port);
  cgi_result r = user_page();
  for (size_t i = 0; i < names.size(); i++) {
    if (i == 20) continue;
    EXPECT_NE(r.out.find("ROW " + names[i] + " " + counts[i] + "\n"), std::string::npos)
        << names[i] << " " << counts[i] << "\n" << r.out;
  }
  EXPECT_NE(counts[3], counts[35]);
  EXPECT_NE(r.out.find("No such group (test.g20)"), std::string::npos) << r.out;
}

}  // namespace
