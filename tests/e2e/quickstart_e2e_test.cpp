// End-to-end: the README's run command. scripts/run.sh makes its
// configuration in ./run (scripts/quickstart_conf.sh) and runs the real
// torva on it. The server it makes takes far more than the 30 MB a spool
// without a size counts as, logs no error on its first start, and stops in
// order on Ctrl-C with a line saying so; a start that fails because the
// port is taken is reported as a failure naming the port. A configuration
// from an earlier run keeps what it sets and gains what it lacks. The run
// also serves the web reader under lighttpd (on a free port here, through
// WEB_PORT) and stops it with the server; a web port in use leaves the news
// server running alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string scripts = SCRIPTS_DIR;

// Runs a program with these arguments in dir, in a process group of its
// own (so that a Ctrl-C can reach the script and the server together); its
// output goes to dir/out.txt and dir/err.txt, or with a tag to
// dir/out<tag>.txt and dir/err<tag>.txt.
pid_t spawn(const std::string& dir, std::vector<std::string> args, const std::string& tag = "") {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen((dir + "/out" + tag + ".txt").c_str(), "w", stdout)) _exit(98);
    if (!std::freopen((dir + "/err" + tag + ".txt").c_str(), "w", stderr)) _exit(98);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(97);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// The exit status, or -1 when it did not end within ms (the group is then
// killed).
int wait_for(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Makes the configuration in dir/run and points it at the port.
void make_config(const temp_dir& dir, int port) {
  ASSERT_EQ(wait_for(spawn(dir.path, {"/bin/sh", scripts + "/quickstart_conf.sh", dir.file("run")}),
                     60000),
            0)
      << read_file(dir.file("err.txt"));
  std::string conf = read_file(dir.file("run/torva.conf"));
  size_t at = conf.find("PORT 1119\n");
  ASSERT_NE(at, std::string::npos) << conf;
  conf.replace(at, 10, "PORT " + std::to_string(port) + "\n");
  dir.write("run/torva.conf", conf);
}

// A port of 127.0.0.1 nobody listens on.
int free_port() {
  int port = 0;
  int fd = tcp_listen_any(&port);
  if (fd >= 0) close(fd);
  return port;
}

// The run command; its web reader on web_port (0: a free port).
pid_t run_script(const temp_dir& dir, const std::string& tag = "", int web_port = 0) {
  setenv("WEB_PORT", std::to_string(web_port ? web_port : free_port()).c_str(), 1);
  return spawn(dir.path, {"/bin/sh", scripts + "/run.sh", TORVA_BIN}, tag);
}

// A whole HTTP/1.0 reply from 127.0.0.1:port ("" when none).
std::string http_get(int port, const std::string& path) {
  int fd = tcp_connect(port);
  if (fd < 0) return "";
  tcp_send(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply = tcp_read(fd, 1 << 20, 60000);
  close(fd);
  return reply;
}

// Waits for the text in dir/out<tag>.txt (60 s at most).
bool says(const temp_dir& dir, const std::string& text, const std::string& tag = "") {
  for (int i = 0; i < 3000; i++) {
    if (read_file(dir.file("out" + tag + ".txt")).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Article i of about size bytes, with its closing dot line.
std::string article(int i, size_t size) {
  std::string id = "<q" + std::to_string(i) + "@quick.test>";
  std::string text = "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: filler " +
                     std::to_string(i) + "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
                     "\r\nPath: peer!not-for-mail\r\n\r\n";
  std::string line = "line of filler text to make the spool grow past its old limit " +
                     std::to_string(i) + "\r\n";
  while (text.size() < size) text += line;
  return "TAKETHIS " + id + "\r\n" + text + ".\r\n";
}

// Streams the articles first..last-1 of about size bytes; how many were
// taken, and the first refusal in *refused.
int stream(int fd, int first, int last, size_t size, std::string* refused) {
  const int batch = 10;
  int taken = 0;
  for (int at = first; at < last; at += batch) {
    int end = std::min(last, at + batch);
    std::string text;
    for (int i = at; i < end; i++) text += article(i, size);
    tcp_send(fd, text);
    for (int i = at; i < end; i++) {
      std::string reply = tcp_read_line(fd, 60000);
      if (reply.rfind("239 ", 0) == 0)
        taken++;
      else if (refused->empty())
        refused->assign(reply.empty() ? "(no reply)" : reply);
    }
  }
  return taken;
}

// A streaming connection to the server, greeting read; -1 when none.
int streaming_link(int port) {
  int fd = tcp_connect(port);
  if (fd < 0) return -1;
  if (tcp_read_line(fd, 10000).substr(0, 4) != "200 " ||
      ask(fd, "MODE STREAM\r\n") != "203 StreamOK\r\n") {
    close(fd);
    return -1;
  }
  return fd;
}

std::string stat_of(int fd, int i) {
  return ask(fd, "STAT <q" + std::to_string(i) + "@quick.test>\r\n").substr(0, 4);
}

// The spool's fill is looked at when the server starts (and every few
// minutes): a restart after 34 MB is where a spool counted as 30 MB would
// refuse everything.
TEST(quickstart, the_made_server_takes_more_than_31_mb_and_stops_on_ctrl_c) {
  temp_dir dir;
  int port = 0;
  int probe = tcp_listen_any(&port);
  ASSERT_GE(probe, 0);
  close(probe);
  make_config(dir, port);
  const std::string listens = "torva listens on 127.0.0.1:" + std::to_string(port) + ";";
  pid_t pid = run_script(dir);
  ASSERT_TRUE(says(dir, listens)) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));

  // 34 MB in 100 KB articles; every one is taken.
  const int articles = 340;
  int fd = streaming_link(port);
  ASSERT_GE(fd, 0);
  std::string refused;
  EXPECT_EQ(stream(fd, 0, articles, 100000, &refused), articles) << "first refusal: " << refused;
  close(fd);
  // Nothing went wrong on this first start on an empty spool.
  std::string log = read_file(dir.file("run/log/torva.log"));
  EXPECT_EQ(log.find(":error:"), std::string::npos) << log;
  // The spool's size and MAX_ITEMS are set; the one built-in limit left is
  // the expire's, for want of an expire.conf, and the start says so.
  EXPECT_NE(log.find(":warn: limits: expire.conf has no upto rule: an expire keeps only the newest 10000 articles of "
                     "each group\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("limits: "), log.rfind("limits: ")) << log;

  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 60000), 0) << read_file(dir.file("err.txt"));
  std::string out = read_file(dir.file("out.txt"));
  EXPECT_NE(out.find("\ntorva stopped.\n"), std::string::npos) << out;

  // Started again on the full spool: what it took is there, and it takes more.
  pid = run_script(dir, "2");
  ASSERT_TRUE(says(dir, listens, "2")) << read_file(dir.file("out2.txt"))
                                       << read_file(dir.file("err2.txt"));
  fd = streaming_link(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(stat_of(fd, 0), "223 ");
  EXPECT_EQ(stat_of(fd, articles - 1), "223 ");
  refused.clear();
  EXPECT_EQ(stream(fd, articles, articles + 20, 100000, &refused), 20) << "first refusal: " << refused;
  close(fd);
  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 60000), 0) << read_file(dir.file("err2.txt"));
}

TEST(quickstart, a_start_on_a_taken_port_fails_and_names_the_port) {
  temp_dir dir;
  int port = 0;
  int holder = tcp_listen_any(&port);
  ASSERT_GE(holder, 0);
  make_config(dir, port);
  int rc = wait_for(run_script(dir), 120000);
  EXPECT_GT(rc, 0);
  std::string out = read_file(dir.file("out.txt")), err = read_file(dir.file("err.txt"));
  EXPECT_EQ(out.find("listens"), std::string::npos) << out;
  EXPECT_NE(err.find("torva failed to start on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Port " + std::to_string(port) + " is in use"), std::string::npos) << err;
  close(holder);
}

TEST(quickstart, the_run_serves_the_web_reader_and_stops_it_with_the_server) {
  ASSERT_EQ(access("/usr/sbin/lighttpd", X_OK), 0) << "lighttpd is missing: run scripts/deps.sh";
  temp_dir dir;
  int port = free_port();
  make_config(dir, port);
  int web_port = free_port();
  pid_t pid = run_script(dir, "", web_port);
  const std::string where = "http://127.0.0.1:" + std::to_string(web_port) + "/cgi-bin/torvaweb";
  ASSERT_TRUE(says(dir, "The web reader is at " + where + ";"))
      << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
  std::string page = http_get(web_port, "/cgi-bin/torvaweb");
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("\r\nContent-type: text/html\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>News</h1>"), std::string::npos) << page;
  // The reader reads its ini file, which the web server never hands out.
  EXPECT_NE(read_file(dir.file("run/web/cgi-bin/torvaweb.ini")).find("newshost 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_EQ(http_get(web_port, "/cgi-bin/torvaweb.ini").rfind("HTTP/1.0 403", 0), 0u);

  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 60000), 0) << read_file(dir.file("err.txt"));
  EXPECT_NE(read_file(dir.file("out.txt")).find("\ntorva stopped.\n"), std::string::npos);
  int fd = tcp_connect(web_port);
  EXPECT_LT(fd, 0) << "lighttpd stopped with the server";
  if (fd >= 0) close(fd);
}

TEST(quickstart, a_taken_web_port_leaves_the_news_server_running) {
  ASSERT_EQ(access("/usr/sbin/lighttpd", X_OK), 0) << "lighttpd is missing: run scripts/deps.sh";
  temp_dir dir;
  int port = free_port();
  make_config(dir, port);
  int web_port = 0;
  int holder = tcp_listen_any(&web_port);
  ASSERT_GE(holder, 0);
  pid_t pid = run_script(dir, "", web_port);
  ASSERT_TRUE(says(dir, "torva listens on 127.0.0.1:" + std::to_string(port) + ";"));
  bool told = false;
  for (int i = 0; i < 1500 && !told; i++) {
    told = read_file(dir.file("err.txt")).find("lighttpd failed to start on 127.0.0.1:" +
                                               std::to_string(web_port)) != std::string::npos;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(told) << read_file(dir.file("err.txt"));
  int fd = streaming_link(port);
  EXPECT_GE(fd, 0) << "the news server still answers";
  if (fd >= 0) close(fd);
  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 60000), 0) << read_file(dir.file("err.txt"));
  EXPECT_NE(read_file(dir.file("out.txt")).find("\ntorva stopped.\n"), std::string::npos);
  close(holder);
}

TEST(quickstart, an_earlier_configuration_keeps_its_settings_and_gains_the_missing_ones) {
  temp_dir dir;
  // As an earlier run made it: no spool size, no group size; a user's own
  // spool minimum.
  dir.write("run/torva.conf", "MYNAME localhost\nPORT 1119\nspool_min 5\n");
  std::string make = scripts + "/quickstart_conf.sh";
  ASSERT_EQ(wait_for(spawn(dir.path, {"/bin/sh", make, dir.file("run")}), 60000), 0);
  std::string conf = read_file(dir.file("run/torva.conf"));
  std::string out = read_file(dir.file("out.txt"));
  EXPECT_EQ(conf.rfind("MYNAME localhost\nPORT 1119\nspool_min 5\n", 0), 0u) << conf;
  for (const char* key : {"DISKSPACE ", "MAX_ITEMS 1100000"}) {
    EXPECT_NE(conf.find(std::string("\n") + key), std::string::npos) << conf;
    EXPECT_NE(out.find(std::string("Added \"") + key), std::string::npos) << out;
  }
  EXPECT_EQ(conf.find("SPOOL_MIN"), std::string::npos) << "the user's own setting stays alone";
  // Complete now: a second pass adds nothing.
  ASSERT_EQ(wait_for(spawn(dir.path, {"/bin/sh", make, dir.file("run")}), 60000), 0);
  EXPECT_EQ(read_file(dir.file("run/torva.conf")), conf);
  EXPECT_EQ(read_file(dir.file("out.txt")), "");
}

}  // namespace
