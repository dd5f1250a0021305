// End-to-end: the README's examples do what the README says. Each example
// is a block of README.md under a line "<!-- example: NAME -->"; the tests
// take the blocks from the file as it stands and use them for real: the
// configuration files are written as shown (the lines the README adds to a
// torva.conf go after a test configuration's directories and port) and the
// command lines run through /bin/sh with the built programs first on PATH.
// The one change a test makes is the port numbers, which it replaces by
// free loopback ports (the examples listen on 127.0.0.1 only):
//   - jorsil: a master and four slaves; readers alternate over the slaves,
//     a routed host reaches its slave, the feed peer the master; a killed
//     slave comes back and the master's shutdown ends the group;
//   - a read-only server beside a writer serves its articles and hands it
//     a post;
//   - pulling: a new server takes its group list from the upstream and a
//     group a reader opens comes over the pull links; getgroups adds a new
//     group;
//   - a header-only group: heads prefetched, a body fetched once;
//   - the manager: the kestrick lines, a wrong password and a host without
//     access;
//   - expire.conf: a pass keeps the newest three local articles;
//   - fts.conf: vorn SITE -fts indexes a feed site's articles, Subject
//     lines and whole bodies, and a reader's xtsearch finds them.
//   - the run's kestrick lines on what make run starts: its state, a user
//     who then logs in, a new group a reader's slave has at once;
//   - mail: tomail.conf mails a group's article to the mail server at
//     SMTP_PORT, getmail.conf posts a mailbox's mail fetched at POP_PORT,
//     plinco stores a mail that vandrel posts;
//   - wenso prints the tail of the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/jorsil_log.h"
#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"
#include "tests/web/dovecot.h"

namespace {

// The block of README.md under "<!-- example: NAME -->"; "" and a failure
// when the README has none.
std::string example(const std::string& name) {
  std::string readme = read_file(README_PATH);
  std::string mark = "<!-- example: " + name + " -->\n```\n";
  size_t at = readme.find(mark);
  size_t end = at == std::string::npos ? at : readme.find("```\n", at + mark.size());
  if (end == std::string::npos) {
    ADD_FAILURE() << "README.md has no example " << name;
    return "";
  }
  return readme.substr(at + mark.size(), end - at - mark.size());
}

// The example with the README's port in "from" (a whole line end or
// ":port" included, e.g. "PORT 119\n") given the test's port instead.
std::string with_port(std::string text, const std::string& from, int port) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  std::string digits = from.substr(from.find_first_of("0123456789"));
  size_t number_end = digits.find_first_not_of("0123456789");
  std::string to = from.substr(0, from.size() - digits.size()) + std::to_string(port) +
                   (number_end == std::string::npos ? "" : digits.substr(number_end));
  return text.replace(at, from.size(), to);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

std::string bin_dir() { return std::filesystem::path(TORVA_BIN).parent_path().string(); }

struct shell_result {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;
};

// One README command line through /bin/sh in dir, the programs of the
// build first on PATH.
shell_result shell(const std::string& dir, const std::string& line, int ms = 60000) {
  std::string out_path = dir + "/shell.out";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(98);
    std::string path = bin_dir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(97);
  }
  shell_result r;
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      break;
    }
    usleep(20000);
  }
  if (r.status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = read_file(out_path);
  return r;
}

// A program started in a directory; killed when the test leaves it running.
struct program {
  pid_t pid = -1;

  void start(const std::string& dir, const char* bin, std::vector<std::string> args,
             const std::string& out) {
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(99);
      if (!std::freopen(out.c_str(), "w", stdout)) _exit(98);
      if (!std::freopen((out + ".err").c_str(), "w", stderr)) _exit(98);
      std::vector<char*> argv{const_cast<char*>(bin)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin, argv.data());
      _exit(97);
    }
  }
  bool ended(int ms) {
    return wait_until([&] { return pid < 0 || waitpid(pid, nullptr, WNOHANG) == pid; }, ms);
  }
  void stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    if (!ended(30000)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~program() { stop(); }
};

// A connection to 127.0.0.1:port past the greeting; -1 when none.
int session_at(int port) {
  int fd = tcp_connect(port);
  if (fd >= 0) tcp_read_line(fd, reply_wait_ms);
  return fd;
}

// The first line the server sends on a connection from the address.
std::string greeting_from(const char* local, int port) {
  int fd = connect_from(local, "127.0.0.1", port);
  if (fd < 0) return "";
  std::string line = tcp_read_line(fd, reply_wait_ms);
  close(fd);
  return line;
}

std::string process_of(const std::string& greeting) { return jorsil_process_of(greeting); }

std::string article(const std::string& group, const std::string& id) {
  return "From: poster <p@example.org>\r\nNewsgroups: " + group + "\r\nSubject: about " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nbody of " +
         id + "\r\n";
}

// The process exists and has not ended (a process that ended and waits to
// be reaped by its parent counts as ended).
bool running(int pid) {
  if (kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z';
}

// A server's directory as the README lays it out.
void make_home(const temp_dir& home) {
  for (const char* d : {"conf", "work", "log", "history", "spool"})
    std::filesystem::create_directories(home.file(d));
  home.write("conf/newsfeeds.conf", "site me\n  groups *\n");
}

// The manager word over a connection with the password of the work area.
std::string fcmd(torva_server& s, const std::string& words) {
  int fd = s.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, reply_wait_ms);
  std::string pass = read_file(s.dir.file("work/kestrick.pass"));
  std::string answer = manager_fcmd(fd, words, 60000, pass.substr(0, pass.find_first_of(" \t\r\n")));
  close(fd);
  return answer;
}

// ---- jorsil -------------------------------------------------------------------------

TEST(readme_examples, jorsil_routes_readers_feeds_and_stops_on_the_masters_shutdown) {
  temp_dir home;
  make_home(home);
  int port = tcp_free_port();
  int base = free_ports(5);
  ASSERT_GT(base, 0);
  std::string conf = example("jorsil/torva.conf");
  conf = with_port(with_port(conf, "PORT 119\n", port), "SLAVE_PORTS 7500\n", base);
  home.write("torva.conf", conf);
  home.write("conf/access.conf", example("jorsil/access.conf"));
  // The group is there before the processes start, as `make run` lays it
  // out, so no check waits on a slave learning of a new group.
  home.write("work/active.dat", "TORVA V4.0\nlocal.test 0 1 y\n");

  std::vector<std::string> start = lines_of(example("jorsil/start"));
  ASSERT_EQ(start.size(), 2u);
  ASSERT_EQ(shell(home.path, start[0]).status, 0);
  ASSERT_EQ(start[1], "jorsil");
  program jorsil;
  jorsil.start(home.path, JORSIL_BIN, {}, home.file("jorsil.out"));
  auto jlog = [&] { return read_file(home.file("log/jorsil.log")); };
  // Process ids from "Handle N", in start order; killed when the test ends.
  auto handles = [&] { return jorsil_handles(jlog()); };
  struct reaper {
    std::function<std::vector<int>()> pids;
    ~reaper() {
      for (int pid : pids())
        if (running(pid)) kill(pid, SIGKILL);
    }
  } leftovers{handles};
  ASSERT_TRUE(wait_until([&] { return has(jlog(), "Link successful !"); }, 60000)) << jlog();

  // Readers alternate over slaves 1 to 4 (once each has started); the
  // routed host always reaches slave 3, the feed peer the master.
  std::set<std::string> seen;
  EXPECT_TRUE(wait_until([&] {
    seen.insert(process_of(greeting_from("127.0.0.1", port)));
    return seen == std::set<std::string>{"S1", "S2", "S3", "S4"};
  }, 60000));
  for (const std::string& s : seen) EXPECT_TRUE(s == "S1" || s == "S2" || s == "S3" || s == "S4") << s;
  for (int i = 0; i < 3; i++) EXPECT_EQ(process_of(greeting_from("127.0.0.3", port)), "S3");
  EXPECT_EQ(process_of(greeting_from("127.0.0.2", port)), "S0");

  int feed = connect_from("127.0.0.2", "127.0.0.1", port);
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, reply_wait_ms);
  EXPECT_EQ(ihave(feed, "<fed@readme.test>", article("local.test", "<fed@readme.test>")),
            "235 article transferred ok\r\n");
  close(feed);
  // Each slave finds the article through the master (the routed host
  // through slave 3).
  std::string got;
  auto found = [&](int fd) {
    if (fd < 0) return false;
    tcp_read_line(fd, reply_wait_ms);
    got = ask(fd, "STAT <fed@readme.test>\r\n");
    close(fd);
    return got.rfind("223 ", 0) == 0;
  };
  for (int n = 1; n <= 2; n++)
    EXPECT_TRUE(wait_until([&] { return found(tcp_connect(base + n)); }, 60000)) << n << ": " << got;
  EXPECT_TRUE(wait_until([&] { return found(connect_from("127.0.0.3", "127.0.0.1", port)); }, 60000))
      << got;
  // A slave's reader sees the group's one article and nothing made up
  // (no upstream fetches it).
  std::string group_reply, xover;
  EXPECT_TRUE(wait_until([&] {
    int fd = tcp_connect(base + 1);
    if (fd < 0) return false;
    tcp_read_line(fd, reply_wait_ms);
    group_reply = ask(fd, "GROUP local.test\r\n");
    xover = ask_all(fd, "XOVER 0-10\r\n");
    close(fd);
    return group_reply == "211 1 2 2 local.test selected\r\n";
  }, 60000)) << group_reply;
  EXPECT_EQ(occurrences(xover, "\r\n"), 3) << xover;
  EXPECT_TRUE(has(xover, "\r\n2\tabout <fed@readme.test>\t")) << xover;

  // A slave that dies is started again and serves as before.
  std::vector<int> pids = handles();
  ASSERT_EQ(pids.size(), 5u) << jlog();
  kill(pids[3], SIGKILL);
  EXPECT_TRUE(wait_until([&] { return handles().size() == 6; }, 30000)) << jlog();
  EXPECT_TRUE(wait_until([&] { return process_of(greeting_from("127.0.0.3", port)) == "S3"; }, 60000));
  EXPECT_TRUE(wait_until([&] { return found(connect_from("127.0.0.3", "127.0.0.1", port)); }, 60000))
      << got;

  // The stop line ends jorsil and every process of the group.
  std::vector<std::string> stop = lines_of(example("jorsil/stop"));
  ASSERT_EQ(stop.size(), 1u);
  shell(home.path, stop[0]);
  EXPECT_TRUE(jorsil.ended(60000)) << jlog();
  jorsil.pid = -1;
  std::string left;
  EXPECT_TRUE(wait_until([&] {
    left.clear();
    for (int pid : handles())
      if (running(pid)) left += read_file("/proc/" + std::to_string(pid) + "/cmdline") + " ";
    return left.empty();
  }, 60000)) << left << jlog();
}

// ---- Read-only server -----------------------------------------------------------------

TEST(readme_examples, a_read_only_server_serves_the_writers_articles_and_hands_it_a_post) {
  temp_dir home;
  make_home(home);
  int writer_port = tcp_free_port();
  int reader_port = tcp_free_port();
  home.write("torva.conf", with_port(example("readonly/torva.conf"), "PORT 119\n", writer_port));
  home.write("reader1.conf", with_port(example("readonly/reader1.conf"), "PORT 1120\n", reader_port));
  home.write("conf/access.conf", "127.0.0.1:rpi:::*\n");
  home.write("work/active.dat", "TORVA V4.0\nlocal.test 0 1 y\n");
  std::filesystem::create_directories(home.file("log-reader1"));

  program writer, reader;
  writer.start(home.path, TORVA_BIN, {}, home.file("writer.out"));
  int fd = -1;
  ASSERT_TRUE(wait_until([&] { return (fd = session_at(writer_port)) >= 0; }, 30000));
  for (int i = 1; i <= 3; i++) {
    std::string id = "<w" + std::to_string(i) + "@readme.test>";
    EXPECT_EQ(ihave(fd, id, article("local.test", id)), "235 article transferred ok\r\n");
  }
  close(fd);

  // The reader serves them by number (2 is a group's first).
  reader.start(home.path, TORVA_BIN, {"reader1.conf"}, home.file("reader.out"));
  std::string stat;
  EXPECT_TRUE(wait_until([&] {
    int r = session_at(reader_port);
    if (r < 0) return false;
    ask(r, "GROUP local.test\r\n");
    stat = ask(r, "STAT 3\r\n");
    close(r);
    return stat.rfind("223 3 <w2@readme.test>", 0) == 0;
  }, 60000)) << stat << read_file(home.file("log-reader1/torva.log"));

  int r = session_at(reader_port);
  ASSERT_GE(r, 0);
  ASSERT_EQ(ask(r, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(r, "From: reader <r@example.org>\r\nNewsgroups: local.test\r\nSubject: from the reader\r\n"
                   "\r\nposted on the read-only server\r\n.\r\n"),
            "240 article posted ok, wait 3 minutes for it to appear\r\n");
  close(r);
  // The writer takes the post and stores it.
  std::string head;
  EXPECT_TRUE(wait_until([&] {
    int w = session_at(writer_port);
    if (w < 0) return false;
    ask(w, "GROUP local.test\r\n");
    head = ask_all(w, "XHDR Subject 1-100\r\n");
    close(w);
    return has(head, "from the reader");
  }, 60000)) << head;
}

// ---- Pulling from upstream ---------------------------------------------------------------

TEST(readme_examples, a_new_server_takes_the_group_list_and_pulls_a_group_a_reader_opens) {
  torva_server u, d;
  u.configure(open_rules, "CACHEDALL true\n");
  u.dir.write("work/active.dat", active_of({"comp.test", "comp.other"}, true));
  u.start();
  ASSERT_EQ(stream_in(u, articles_of("comp.test", 1, 40)), 40);

  // No groups: D asks U for its list at start.
  d.configure(open_rules, prompt_log + with_port(example("pull/torva.conf"), ":1190\n", u.port));
  d.start();
  int fd = -1;
  std::string reply;
  ASSERT_TRUE(wait_until([&] {
    if (fd >= 0) close(fd);
    fd = d.connect();
    tcp_read_line(fd, reply_wait_ms);
    reply = ask(fd, "GROUP comp.test\r\n");
    return reply.rfind("211 ", 0) == 0;
  }, 60000)) << reply << d.log();
  close(fd);
  EXPECT_TRUE(wait_until([&] { return held(d, "comp.test") == 40; }, 60000)) << d.log();
  EXPECT_TRUE(has(d.log(), "pull: ")) << d.log();
  int fu = u.connect(), fdd = d.connect();
  tcp_read_line(fu, reply_wait_ms);
  tcp_read_line(fdd, reply_wait_ms);
  for (int k : {1, 20, 40}) {
    std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id("comp.test", k) + "\r\n"));
    ASSERT_FALSE(at_u.empty());
    EXPECT_EQ(comparable(ask_all(fdd, "ARTICLE " + article_id("comp.test", k) + "\r\n")), at_u) << k;
  }
  close(fu);
  close(fdd);

  // A group made upstream later comes with getgroups.
  ASSERT_TRUE(has(fcmd(u, "newgroup comp.new y"), manager_done));
  ASSERT_TRUE(has(fcmd(d, "getgroups"), manager_done));
  EXPECT_TRUE(wait_until([&] {
    int c = d.connect();
    tcp_read_line(c, reply_wait_ms);
    reply = ask(c, "GROUP comp.new\r\n");
    close(c);
    return reply.rfind("211 ", 0) == 0;
  }, 60000)) << reply;
}

TEST(readme_examples, a_header_only_group_gets_its_heads_and_a_body_once) {
  const std::string group = "alt.binaries.test";
  torva_server u, d;
  u.configure(open_rules, "CACHEDALL true\n");
  u.dir.write("work/active.dat", active_of({group}, true));
  u.start();
  ASSERT_EQ(stream_in(u, articles_of(group, 1, 12)), 12);

  d.configure(open_rules, prompt_log + with_port(example("header/torva.conf"), ":1190\n", u.port));
  d.dir.write("work/active.dat", active_of(downstream_groups({group}), false));
  d.start();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  ASSERT_EQ(ask(fd, "GROUP " + group + "\r\n").substr(0, 4), "211 ") << d.log();
  // The first ten heads, oldest first.
  std::string xover;
  EXPECT_TRUE(wait_until([&] {
    ask(fd, "GROUP " + group + "\r\n");
    xover = ask_all(fd, "XOVER 1-100\r\n");
    return occurrences(xover, "@upstream.test>") == 10;
  }, 30000)) << xover;
  EXPECT_FALSE(has(xover, article_id(group, 12) + "\t")) << xover;

  int fu = u.connect();
  tcp_read_line(fu, reply_wait_ms);
  std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id(group, 7) + "\r\n"));
  close(fu);
  ASSERT_FALSE(at_u.empty());
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(comparable(ask_all(fd, "ARTICLE " + article_id(group, 7) + "\r\n")), at_u) << i;
  close(fd);
  // Fetched once; the second reading came from the body cache.
  EXPECT_EQ(occurrences(d.log(), "Requesting article ["), 1) << d.log();
}

// ---- The manager ------------------------------------------------------------------------

TEST(readme_examples, the_kestrick_lines_run_and_a_host_without_access_gets_no_manager) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n", "MYNAME 127.0.0.1\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);
  auto password_now = [&] {
    std::string text = read_file(s.dir.file("work/kestrick.pass"));
    return text.substr(0, text.find_first_of(" \t\r\n"));
  };
  std::string first_password = password_now();
  ASSERT_FALSE(first_password.empty());

  for (const std::string& line : lines_of(example("manager/commands"))) {
    shell_result r = shell(s.dir.path, line);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "281 Completed")) << line << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "181 Unknown")) << line << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "481 ")) << line << "\n" << r.out;
    if (line == "kestrick showcached") {
      EXPECT_TRUE(has(r.out, "local.test")) << r.out;
    }
  }
  EXPECT_EQ(held(s, "local.test"), 0);
  // The password line chose a new one, and kestrick goes on with it.
  std::string password = password_now();
  EXPECT_NE(password, first_password);
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{1,19}"))) << password;
  shell_result after = shell(s.dir.path, "kestrick status");
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_TRUE(has(after.out, "281 Completed")) << after.out;
  EXPECT_FALSE(has(after.out, "481 ")) << after.out;

  fd = s.connect();
  tcp_read_line(fd, reply_wait_ms);
  EXPECT_EQ(manager_fcmd(fd, "status", 60000, "Wrong9Password"),
            "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n" + manager_done);
  close(fd);
  EXPECT_EQ(greeting_from("127.0.0.2", s.port).substr(0, 4), "502 ");
  EXPECT_FALSE(has(s.log(), password));
}

// ---- Expiry -----------------------------------------------------------------------------

TEST(readme_examples, the_expire_conf_example_keeps_the_newest_three_local_articles) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n");
  s.dir.write("conf/expire.conf", example("expire/expire.conf"));
  s.dir.write("work/active.dat", "TORVA V4.0\nlocal.test 0 1 y\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  for (int i = 1; i <= 5; i++) {
    std::string id = "<l" + std::to_string(i) + "@readme.test>";
    ASSERT_EQ(ihave(fd, id, article("local.test", id)), "235 article transferred ok\r\n");
  }
  for (int i = 1; i <= 2; i++) {
    std::string id = "<m" + std::to_string(i) + "@readme.test>";
    ASSERT_EQ(ihave(fd, id, article("misc.test", id)), "235 article transferred ok\r\n");
  }
  close(fd);

  ASSERT_TRUE(has(fcmd(s, "expire"), manager_done));
  ASSERT_TRUE(wait_log(s, "Expire history completed")) << s.log();
  struct Case {
    std::string id;
    std::string code;
  };
  const Case cases[] = {{"<l1@readme.test>", "430 "}, {"<l2@readme.test>", "430 "},
                        {"<l3@readme.test>", "223 "}, {"<l4@readme.test>", "223 "},
                        {"<l5@readme.test>", "223 "}, {"<m1@readme.test>", "223 "},
                        {"<m2@readme.test>", "223 "}};
  for (const Case& c : cases) EXPECT_EQ(stat_code(s, c.id), c.code) << c.id;
}

// ---- Full-text index -------------------------------------------------------------------

TEST(readme_examples, the_fts_conf_example_indexes_heads_and_whole_bodies_for_the_search) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n", "FTS_DIR " + s.dir.file("fts") + "\n");
  std::filesystem::create_directories(s.dir.file("fts"));
  s.dir.write("fts/fts.conf", example("fts/fts.conf"));
  s.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite siteb\n  groups local.*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nlocal.test 0 1 y\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  // A long body (1,800 words) and a short one; misc.test is not the
  // site's.
  std::string prose;
  for (int i = 0; i < 300; i++) prose += "the river runs past the meadow\r\n";
  struct posted {
    std::string group, id, from, subject, body;
  };
  const posted arts[] = {
      {"local.test", "<walk@readme.test>", "Ann Walker <ann@example.org>", "Kiwi harvest", prose + "tuatara"},
      {"local.test", "<note@readme.test>", "Bob <bob@example.org>", "short note", "a tuatara too"},
      {"misc.test", "<else@readme.test>", "Cy <cy@example.org>", "tuatara elsewhere", "tuatara"},
  };
  for (const posted& p : arts) {
    std::string text = "From: " + p.from + "\r\nNewsgroups: " + p.group + "\r\nSubject: " + p.subject +
                       "\r\nMessage-ID: " + p.id + "\r\nDate: " + date_now() +
                       "\r\nPath: peer!not-for-mail\r\n\r\n" + p.body + "\r\n";
    ASSERT_EQ(ihave(fd, p.id, text), "235 article transferred ok\r\n") << p.id;
  }
  // vorn in a directory of its own, with the three settings the README names.
  temp_dir vdir;
  vdir.write("torva.conf", "MYNAME 127.0.0.1:" + std::to_string(s.port) + "\nWORKAREA " + s.dir.file("work") +
                               "\nFTS_DIR " + s.dir.file("fts") + "\n");
  shell_result run = shell(vdir.path, "vorn siteb -fts");
  ASSERT_EQ(run.status, 0) << run.out << read_file(s.dir.file("work/siteb.log"));

  struct Case {
    const char* words;
    int hits;
  };
  const Case cases[] = {
      {"tuatara", 2},  // the last word of the long body, and the short one
      {"meadow", 1},
      {"kiwi", 1},       // Subject
      {"walker", 0},     // From, not among the headers
      {"elsewhere", 0},  // not the site's group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    tcp_send(fd, std::string("xtsearch 1-10 ") + c.words + "\r\n");
    std::string status = tcp_read_line(fd, reply_wait_ms);
    EXPECT_EQ(status.rfind("229 Matches: " + std::to_string(c.hits) + ",", 0), 0u) << status;
    int lines = 0;
    for (std::string l; (l = tcp_read_line(fd, reply_wait_ms)) != ".\r\n" && !l.empty();) lines++;
    EXPECT_EQ(lines, c.hits);
  }
  close(fd);
}

// ---- The run ----------------------------------------------------------------------------

TEST(readme_examples, the_run_lines_manage_what_make_run_starts) {
  temp_dir home;
  ASSERT_EQ(shell(home.path, "sh " + std::string(SCRIPTS_DIR) + "/quickstart_conf.sh run").status, 0);
  std::string conf = read_file(home.file("run/torva.conf"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(conf, m, std::regex("\nSLAVE_N ([0-9]+)\n"))) << conf;
  int slave_n = std::atoi(m[1].str().c_str());
  int port = tcp_free_port();
  int base = free_ports(slave_n);
  ASSERT_GT(base, 0);
  conf = with_port(with_port(conf, "PORT 1119\n", port), "SLAVE_PORTS 7500\n", base);
  home.write("run/torva.conf", conf);
  setenv("WEB_PORT", std::to_string(tcp_free_port()).c_str(), 1);
  program run;
  run.start(home.path, "/bin/sh", {std::string(SCRIPTS_DIR) + "/run.sh", TORVA_BIN}, home.file("run.out"));
  struct reaper {
    const temp_dir& home;
    ~reaper() {
      for (int pid : jorsil_handles(read_file(home.file("run/log/jorsil.log")))) kill(pid, SIGKILL);
    }
  } leftovers{home};
  ASSERT_TRUE(wait_until([&] { return has(read_file(home.file("run.out")), "torva listens on"); }, 60000))
      << read_file(home.file("run.out")) << read_file(home.file("run.out.err"));

  std::vector<std::string> lines = lines_of(example("run/commands"));
  ASSERT_EQ(lines.size(), 3u);
  shell_result status = shell(home.file("run"), lines[0]);
  // The master's state: its own feed and the manager's channel.
  EXPECT_TRUE(has(status.out, "Feed[0]: me ")) << status.out;
  EXPECT_TRUE(has(status.out, "281 Completed")) << status.out;
  EXPECT_TRUE(has(shell(home.file("run"), lines[1]).out, "User carol successfully added to users.dat file"));
  int fd = session_at(port);
  ASSERT_GE(fd, 0);
  shell_result made = shell(home.file("run"), lines[2]);
  EXPECT_TRUE(has(made.out, "281 Completed")) << made.out;
  EXPECT_FALSE(has(made.out, "confirm")) << made.out;
  // The reader's slave has the group at once, and carol logs in there.
  EXPECT_EQ(ask(fd, "GROUP local.new\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask(fd, "AUTHINFO USER carol\r\n").substr(0, 4), "381 ");
  EXPECT_EQ(ask(fd, "AUTHINFO PASS MyPass\r\n").substr(0, 4), "281 ");
  close(fd);
  run.stop();
  EXPECT_TRUE(has(read_file(home.file("run.out")), "torva stopped."));
}

// ---- Mail and news ----------------------------------------------------------------------

// The mail examples on one server: the mail server takes its mail at
// SMTP_PORT (aiosmtpd on 127.0.0.1 at a free port), the mailbox is
// fetched at POP_PORT (dovecot likewise).
TEST(readme_examples, tomail_mails_a_group_and_getmail_posts_a_mailbox) {
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  ASSERT_EQ(access("/usr/sbin/dovecot", X_OK), 0) << "dovecot is missing: run scripts/deps.sh";
  smtp_server mail;
  mail.address = "127.0.0.1";
  mail.port = tcp_free_port();
  ASSERT_TRUE(mail.start(true)) << read_file(mail.dir.file("smtp.log"));
  dovecot_server pop;
  pop.passwd = "news:{PLAIN}secret\n";
  pop.deliver("news", "1000.M1P1.readme", "From: Ann <ann@example.org>\r\nSubject: by mail\r\nMessage-ID: "
                                          "<mail1@readme.test>\r\nDate: " + date_now() + "\r\n\r\nA mail for the group.\r\n");
  ASSERT_TRUE(pop.start()) << pop.log();

  torva_server s;
  std::string settings = with_port(with_port(example("mail/torva.conf"), "SMTP_PORT 25\n", mail.port),
                                   "POP_PORT 110\n", pop.port);
  s.configure("127.0.0.1:rpi:::*\n", "MYNAME 127.0.0.1\n" + settings);
  // The example's mail server is 127.0.0.1; this one listens there too.
  std::string feeds = example("mail/newsfeeds.conf");
  ASSERT_TRUE(has(feeds, "site 127.0.0.1\n")) << feeds;
  s.dir.write("conf/newsfeeds.conf", feeds);
  s.dir.write("conf/tomail.conf", example("mail/tomail.conf"));
  s.dir.write("conf/getmail.conf", example("mail/getmail.conf"));
  s.dir.write("work/active.dat", "TORVA V4.0\nlocal.announce 0 1 y\nlocal.mail 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  ASSERT_EQ(ask(fd, "From: Editor <ed@example.org>\r\nNewsgroups: local.announce\r\nSubject: news of the week\r\n"
                    "Message-ID: <week@readme.test>\r\n\r\nThe week's news.\r\n.\r\n"),
            "240 article posted ok\r\n");
  EXPECT_TRUE(wait_until([&] { return has(mail.mail(1), "Message-ID: <week@readme.test>\r\n"); }, 60000))
      << mail.transcript() << s.log();
  EXPECT_TRUE(has(mail.transcript(), "RCPT TO:announce@example.org\n")) << mail.transcript();

  // The mailbox's mail is posted to local.mail and leaves the mailbox.
  std::string got;
  EXPECT_TRUE(wait_until([&] {
    got = ask_all(fd, "ARTICLE <mail1@readme.test>\r\n");
    return got.rfind("220 ", 0) == 0;
  }, 90000)) << got << s.log();
  EXPECT_TRUE(has(got, "Newsgroups: local.mail\r\n")) << got;
  EXPECT_TRUE(wait_until([&] { return pop.left("news") == 0; }, 30000));
  close(fd);
}

TEST(readme_examples, plinco_stores_a_mail_that_vandrel_posts) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nlocal.mail 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  std::filesystem::create_directories(s.dir.file("mail"));
  s.dir.write("message.txt", "From: Ann <ann@example.org>\nSubject: hello list\n\nA mail for the group.\n");
  std::vector<std::string> lines = lines_of(example("mail/plinco"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(shell(s.dir.path, lines[0]).status, 0);
  EXPECT_TRUE(std::filesystem::exists(s.dir.file("mail/news_1.itm")));
  shell_result posted = shell(s.dir.path, with_port(lines[1], ":119 ", s.port));
  EXPECT_EQ(posted.status, 0) << posted.out;
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("mail/news_1.itm")));
  ASSERT_EQ(ask(fd, "GROUP local.mail\r\n").substr(0, 4), "211 ");
  std::string heads = ask_all(fd, "XHDR Subject 1-100\r\n");
  EXPECT_TRUE(has(heads, " hello list\r\n")) << heads;
  std::string from = ask_all(fd, "XHDR X-Gateway-From 1-100\r\n");
  EXPECT_TRUE(has(from, " ann@example.org\r\n")) << from;
  close(fd);
}

// ---- wenso --------------------------------------------------------------------------------

TEST(readme_examples, wenso_prints_the_last_lines_of_the_log) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(s.stop());
  std::vector<std::string> log = lines_of(s.log());
  ASSERT_GT(log.size(), 20u);
  shell_result r = shell(s.dir.path, example("wenso"));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> tail = lines_of(r.out);
  ASSERT_EQ(tail.size(), 20u) << r.out;
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), log.end() - 20)) << r.out;
}

}  // namespace
