// End-to-end: the README's run command. scripts/run.sh makes its
// configuration in ./run (scripts/quickstart_conf.sh) and runs the real
// programs on it: jorsil with the master and one reader slave per core (up
// to 8), or with SLAVE_N 1 one torva alone. The server it makes takes far
// more than the 30 MB a spool without a size counts as, logs no error on
// its first start, and stops in order on Ctrl-C with a line saying so,
// every process of the group with it; a start that fails because a port is
// taken (the news port or a process's own) is reported as a failure naming
// the port. A newcomer's roads work through jorsil: readers reach the
// slaves and feeds from 127.0.0.2 the master, kestrick without -s makes a
// group the slaves know at once, a post through a slave is stored, a user
// of kestrick -adduser logs in (and anonymous reading stays on), and the
// web reader the run serves under lighttpd lists the groups and logs the
// user in. A configuration from an earlier run keeps what it sets and
// gains what it lacks; a web port in use leaves the news server running
// alone. An expire and a pull from upstream run in the master and show on
// every reader slave. vorn, vandrel and kestrick run in the server's
// directory reach the master themselves, whatever MYNAME names. A second
// jorsil beside a running group, or one without a torva to run, says why
// and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/jorsil_log.h"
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

bool wait_until(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A setting's line of torva.conf replaced ("KEY value\n" to "KEY other\n").
void set_line(const temp_dir& dir, const std::string& from, const std::string& to) {
  std::string conf = read_file(dir.file("run/torva.conf"));
  size_t at = conf.find(from);
  ASSERT_NE(at, std::string::npos) << from << "\n" << conf;
  conf.replace(at, from.size(), to);
  dir.write("run/torva.conf", conf);
}

// The processes the run will start: SLAVE_N of the made configuration.
int slave_n_of(const temp_dir& dir) {
  std::smatch m;
  std::string conf = read_file(dir.file("run/torva.conf"));
  return std::regex_search(conf, m, std::regex("\nSLAVE_N ([0-9]+)\n")) ? std::atoi(m[1].str().c_str()) : 0;
}

// The news port and the first of the group's ports the test gave the run.
struct ports {
  int news = 0;
  int base = 0;
};

// Makes the configuration in dir/run and points it at free ports.
ports make_config(const temp_dir& dir) {
  ports p;
  EXPECT_EQ(wait_for(spawn(dir.path, {"/bin/sh", scripts + "/quickstart_conf.sh", dir.file("run")}),
                     60000),
            0)
      << read_file(dir.file("err.txt"));
  p.news = tcp_free_port();
  p.base = free_ports(std::max(slave_n_of(dir), 1));
  EXPECT_GT(p.base, 0);
  set_line(dir, "PORT 1119\n", "PORT " + std::to_string(p.news) + "\n");
  set_line(dir, "SLAVE_PORTS 7500\n", "SLAVE_PORTS " + std::to_string(p.base) + "\n");
  return p;
}

// A port of 127.0.0.1 nobody listens on.
int free_port() {
  int port = 0;
  int fd = tcp_listen_any(&port);
  if (fd >= 0) close(fd);
  return port;
}

// The processes jorsil started for a run in dir; every one still running
// when the test ends is killed (they are in process groups of their own).
struct group_reaper {
  const temp_dir& dir;
  std::vector<int> pids() const { return jorsil_handles(read_file(dir.file("run/log/jorsil.log"))); }
  bool all_ended() const {
    // One that ended and waits for jorsil to reap it counts as ended.
    for (int pid : pids())
      if (kill(pid, 0) == 0 && read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos)
        return false;
    return true;
  }
  ~group_reaper() {
    for (int pid : pids()) kill(pid, SIGKILL);
  }
};

// The run command; its web reader on web_port (0: a free port).
pid_t run_script(const temp_dir& dir, const std::string& tag = "", int web_port = 0) {
  setenv("WEB_PORT", std::to_string(web_port ? web_port : free_port()).c_str(), 1);
  return spawn(dir.path, {"/bin/sh", scripts + "/run.sh", TORVA_BIN}, tag);
}

// A whole HTTP/1.0 request's reply from 127.0.0.1:port ("" when none).
std::string http(int port, const std::string& request) {
  int fd = tcp_connect(port);
  if (fd < 0) return "";
  tcp_send(fd, request);
  std::string reply = tcp_read(fd, 1 << 20, 60000);
  close(fd);
  return reply;
}

std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string http_get(int port, const std::string& path) {
  return http(port, "GET " + path + " HTTP/1.0\r\n" + host_line(port) + "\r\n");
}

// Waits for the text in dir/out<tag>.txt (60 s at most).
bool says(const temp_dir& dir, const std::string& text, const std::string& tag = "") {
  return wait_until([&] { return has(read_file(dir.file("out" + tag + ".txt")), text); }, 60000);
}

std::string listens(const ports& p) { return "torva listens on 127.0.0.1:" + std::to_string(p.news) + ";"; }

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

// A streaming connection of a feed peer (which the made access.conf has at
// 127.0.0.2), greeting read; -1 when none.
int streaming_link(int port) {
  int fd = connect_from("127.0.0.2", "127.0.0.1", port);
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

// A reader's connection through the news port; its greeting in *greeting.
int reader(const ports& p, std::string* greeting = nullptr) {
  int fd = tcp_connect(p.news);
  if (fd < 0) return -1;
  std::string line = tcp_read_line(fd, 10000);
  if (greeting) *greeting = line;
  return fd;
}

struct shell_result {
  int status = -1;
  std::string out;
  std::string err;
};

// A command line through /bin/sh in the run's directory, as the README has
// the newcomer type it there with the programs of the build on the PATH.
shell_result in_run(const temp_dir& dir, const std::string& line) {
  std::string bin = std::string(TORVA_BIN).substr(0, std::string(TORVA_BIN).rfind('/'));
  pid_t pid = spawn(dir.file("run"), {"/bin/sh", "-c", "PATH=\"" + bin + ":$PATH\"; " + line}, "_shell");
  shell_result r;
  r.status = wait_for(pid, 60000);
  r.out = read_file(dir.file("run/out_shell.txt"));
  r.err = read_file(dir.file("run/err_shell.txt"));
  return r;
}

// The spool's fill is looked at when the server starts (and every few
// minutes): a restart after 34 MB is where a spool counted as 30 MB would
// refuse everything. The same with SLAVE_N 1, one torva alone.
TEST(quickstart, the_made_server_takes_more_than_31_mb_and_stops_on_ctrl_c) {
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "one torva alone" : "jorsil's group");
    temp_dir dir;
    group_reaper reaper{dir};
    ports p = make_config(dir);
    if (alone) set_line(dir, "\nSLAVE_N " + std::to_string(slave_n_of(dir)) + "\n", "\nSLAVE_N 1\n");
    pid_t pid = run_script(dir);
    ASSERT_TRUE(says(dir, listens(p))) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
    std::string greeting;
    int fd = reader(p, &greeting);
    ASSERT_GE(fd, 0);
    close(fd);
    if (alone) {
      EXPECT_FALSE(std::filesystem::exists(dir.file("run/log/jorsil.log")));
    } else {
      // A reader reaches a slave.
      EXPECT_NE(jorsil_process_of(greeting), "S0") << greeting;
      EXPECT_EQ(int(reaper.pids().size()), slave_n_of(dir));
    }

    // 34 MB in 100 KB articles; every one is taken.
    const int articles = 340;
    fd = streaming_link(p.news);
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
    if (alone) {
      EXPECT_EQ(log.find("limits: "), log.rfind("limits: ")) << log;
    }

    kill(-pid, SIGINT);
    EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
    std::string out = read_file(dir.file("out.txt"));
    EXPECT_TRUE(has(out, "\ntorva stopped.\n")) << out;
    EXPECT_TRUE(reaper.all_ended()) << read_file(dir.file("run/log/jorsil.log"));
    if (!alone) {
      std::string jlog = read_file(dir.file("run/log/jorsil.log"));
      EXPECT_TRUE(has(jlog, ": stopping the group")) << jlog;
      EXPECT_FALSE(has(jlog, "Restarting missing slave process")) << jlog;
    }

    // Started again on the full spool: what it took is there, and it takes more.
    pid = run_script(dir, "2");
    ASSERT_TRUE(says(dir, listens(p), "2")) << read_file(dir.file("out2.txt")) << read_file(dir.file("err2.txt"));
    fd = streaming_link(p.news);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stat_of(fd, 0), "223 ");
    EXPECT_EQ(stat_of(fd, articles - 1), "223 ");
    refused.clear();
    EXPECT_EQ(stream(fd, articles, articles + 20, 100000, &refused), 20) << "first refusal: " << refused;
    close(fd);
    kill(-pid, SIGINT);
    EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err2.txt"));
    EXPECT_TRUE(reaper.all_ended());
  }
}

// A port that another program holds fails the start, named with the
// setting that moves it; nothing of the server stays behind.
TEST(quickstart, a_start_on_a_taken_port_fails_and_names_the_port) {
  struct Case {
    const char* what;
    int offset;  // -1: the news port; else the port of process N
    const char* key;
  } cases[] = {{"the news port", -1, "PORT"}, {"the master's port", 0, "SLAVE_PORTS"}, {"a slave's port", 1, "SLAVE_PORTS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    group_reaper reaper{dir};
    ports p = make_config(dir);
    int taken = c.offset < 0 ? p.news : p.base + c.offset;
    int holder = listen_at("127.0.0.1", taken);
    ASSERT_GE(holder, 0);
    int rc = wait_for(run_script(dir), 120000);
    EXPECT_GT(rc, 0);
    std::string out = read_file(dir.file("out.txt")), err = read_file(dir.file("err.txt"));
    EXPECT_FALSE(has(out, "listens")) << out;
    EXPECT_TRUE(has(err, "torva failed to start on 127.0.0.1:" + std::to_string(p.news))) << err;
    EXPECT_TRUE(has(err, "Port " + std::to_string(taken) + " is in use by another program: stop it, or set another " +
                             c.key + " in "))
        << err;
    EXPECT_TRUE(reaper.all_ended());
    close(holder);
  }
}

// A group whose master cannot start (its active.dat cut short) is not left
// for jorsil to start again and again: the run stops it and shows the
// master's error lines.
TEST(quickstart, a_master_that_cannot_start_fails_the_run_with_its_errors) {
  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  dir.write("run/work/active.dat", "TORVA V4.0\nlocal.test 0 1 y\nmisc.te");
  int rc = wait_for(run_script(dir), 120000);
  EXPECT_GT(rc, 0);
  std::string out = read_file(dir.file("out.txt")), err = read_file(dir.file("err.txt"));
  EXPECT_FALSE(has(out, "listens")) << out;
  EXPECT_TRUE(has(err, "torva failed to start on 127.0.0.1:" + std::to_string(p.news))) << err;
  EXPECT_TRUE(has(err, "The error lines of its log (" + dir.file("run/log/torva.log") + "):")) << err;
  EXPECT_TRUE(has(err, "torva: not started: " + dir.file("run/work/active.dat") + " line 3")) << err;
  EXPECT_TRUE(reaper.all_ended()) << read_file(dir.file("run/log/jorsil.log"));
}

// True when nothing listens on any port of the run: the news port and the
// group's.
bool ports_all_free(const temp_dir& dir, const ports& p) {
  std::vector<int> all = {p.news};
  for (int i = 0; i < slave_n_of(dir); i++) all.push_back(p.base + i);
  for (int port : all) {
    int fd = listen_at("127.0.0.1", port);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

// The process of the group that answers at the port, by its greeting.
std::string process_at(int port) {
  int fd = tcp_connect(port);
  if (fd < 0) return "";
  std::string greeting = tcp_read_line(fd, 5000);
  close(fd);
  return jorsil_process_of(greeting);
}

// The made configuration run as a group of jorsil's, up and listening.
struct running_group {
  temp_dir dir;
  group_reaper reaper{dir};
  ports p;
  pid_t pid = -1;          // the run command
  std::vector<int> first;  // the processes jorsil started, the master first
  void start() {
    p = make_config(dir);
    ASSERT_GE(slave_n_of(dir), 2);
    pid = run_script(dir);
    ASSERT_TRUE(says(dir, listens(p))) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
    first = reaper.pids();
    ASSERT_EQ(int(first.size()), slave_n_of(dir));
  }
};

// A stop right after the master was started again (the slaves not yet
// linked to the new one) ends every process jorsil started and frees every
// port, whether the manager's shutdown or jorsil's own stop asks for it.
TEST(quickstart, a_stop_right_after_a_master_restart_ends_every_process_of_the_group) {
  for (bool by_manager : {true, false}) {
    SCOPED_TRACE(by_manager ? "kestrick -s 0 shutdown" : "Ctrl-C");
    running_group g;
    ASSERT_NO_FATAL_FAILURE(g.start());
    ASSERT_EQ(kill(g.first[0], SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return g.reaper.pids().size() > g.first.size() && process_at(g.p.base) == "S0"; },
                           60000))
        << read_file(g.dir.file("run/log/jorsil.log"));
    if (by_manager) {
      shell_result k = in_run(g.dir, "kestrick -s 0 shutdown");
      EXPECT_EQ(k.status, 0) << k.out << k.err;
    } else {
      kill(-g.pid, SIGINT);
    }
    EXPECT_EQ(wait_for(g.pid, 120000), 0) << read_file(g.dir.file("err.txt"));
    EXPECT_TRUE(has(read_file(g.dir.file("out.txt")), "\ntorva stopped.\n"));
    EXPECT_TRUE(wait_until([&] { return g.reaper.all_ended(); }, 30000))
        << read_file(g.dir.file("run/log/jorsil.log"));
    EXPECT_TRUE(wait_until([&] { return ports_all_free(g.dir, g.p); }, 30000));
    std::string jlog = read_file(g.dir.file("run/log/jorsil.log"));
    EXPECT_EQ(count_of(jlog, "Restarting missing slave process"), 1u) << jlog;
  }
}

// jorsil killed outright (SIGKILL, which it cannot catch): the processes
// it started notice and end by themselves, their ports free; the next run
// starts the group as the first did, without a start that cannot bind and
// without moving the logs of the run before aside more than once.
TEST(quickstart, the_processes_of_a_killed_jorsil_end_and_the_next_run_starts_clean) {
  running_group g;
  ASSERT_NO_FATAL_FAILURE(g.start());
  // jorsil is the parent of the processes it started.
  std::string stat = read_file("/proc/" + std::to_string(g.first[0]) + "/stat");
  int jorsil = 0;
  ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &jorsil), 1) << stat;
  ASSERT_GT(jorsil, 1);
  ASSERT_EQ(kill(jorsil, SIGKILL), 0);
  EXPECT_GT(wait_for(g.pid, 60000), 1) << "the run reports jorsil's end";
  EXPECT_TRUE(wait_until([&] { return g.reaper.all_ended(); }, 60000));
  EXPECT_TRUE(wait_until([&] { return ports_all_free(g.dir, g.p); }, 30000));

  g.pid = run_script(g.dir, "2");
  ASSERT_TRUE(says(g.dir, listens(g.p), "2"))
      << read_file(g.dir.file("out2.txt")) << read_file(g.dir.file("err2.txt"));
  EXPECT_EQ(int(g.reaper.pids().size()), slave_n_of(g.dir)) << read_file(g.dir.file("run/log/jorsil.log"));
  kill(-g.pid, SIGINT);
  EXPECT_EQ(wait_for(g.pid, 90000), 0) << read_file(g.dir.file("err2.txt"));
  EXPECT_TRUE(g.reaper.all_ended());
  for (int i = 0; i < slave_n_of(g.dir); i++) {
    std::string suffix = i == 0 ? "" : "_" + std::to_string(i);
    EXPECT_FALSE(has(read_file(g.dir.file("run/log/torva.log" + suffix)), "Can't bind")) << i;
    EXPECT_FALSE(std::filesystem::exists(g.dir.file("run/log/torva3.log" + suffix))) << i;
  }
}

// A second jorsil typed in the run's directory while the group runs finds
// the news port held by the first: it says so on the terminal and in
// jorsil.log, which it adds to instead of cutting the running group's
// lines, and ends with status 1, the group serving on. With the group
// stopped and CONFIG without its torva link, jorsil says it has no master
// to run and ends with status 1, leaving no process behind.
TEST(quickstart, a_jorsil_that_cannot_run_the_group_says_why_and_ends) {
  running_group g;
  ASSERT_NO_FATAL_FAILURE(g.start());
  std::string before = read_file(g.dir.file("run/log/jorsil.log"));
  shell_result j = in_run(g.dir, "jorsil");
  EXPECT_EQ(j.status, 1) << j.out << j.err;
  std::string said = "port " + std::to_string(g.p.news) +
                     " of the news server is taken: an earlier group of this server may still run "
                     "(kestrick -s 0 shutdown stops it)";
  EXPECT_TRUE(has(j.err, "jorsil: not started: " + said)) << j.err;
  std::string jlog = read_file(g.dir.file("run/log/jorsil.log"));
  ASSERT_EQ(jlog.compare(0, before.size(), before), 0) << jlog;
  EXPECT_TRUE(has(jlog.substr(before.size()), "Not started: " + said)) << jlog;
  EXPECT_EQ(g.reaper.pids(), g.first);
  for (int i = 0; i < slave_n_of(g.dir); i++) EXPECT_EQ(process_at(g.p.base + i), "S" + std::to_string(i)) << i;
  std::string greeting;
  int fd = reader(g.p, &greeting);
  EXPECT_EQ(greeting.rfind("200 ", 0), 0u) << greeting;
  if (fd >= 0) close(fd);

  kill(-g.pid, SIGINT);
  EXPECT_EQ(wait_for(g.pid, 90000), 0) << read_file(g.dir.file("err.txt"));
  ASSERT_TRUE(g.reaper.all_ended());
  std::filesystem::remove(g.dir.file("run/conf/torva"));
  j = in_run(g.dir, "jorsil");
  EXPECT_EQ(j.status, 1) << j.out << j.err;
  EXPECT_TRUE(has(j.err, "jorsil: not started: the master cannot be run")) << j.err;
  EXPECT_TRUE(g.reaper.pids().empty()) << read_file(g.dir.file("run/log/jorsil.log"));
  EXPECT_TRUE(ports_all_free(g.dir, g.p));
}

// An access.conf without a rule may be meant: the run starts, and says
// once that nobody may connect; each process of the group logs it.
TEST(quickstart, an_access_conf_without_a_rule_is_said_once) {
  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  dir.write("run/conf/access.conf", "# nobody for now\n");
  pid_t pid = run_script(dir);
  ASSERT_TRUE(says(dir, listens(p))) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
  std::string err = read_file(dir.file("err.txt"));
  const std::string said =
      "torva: warning: " + dir.file("run/conf/access.conf") + " holds no rule: nobody may connect\n";
  EXPECT_TRUE(has(err, said)) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  // The master says it; the slaves only log it.
  std::string group_out = read_file(dir.file("run/jorsil.out"));
  EXPECT_TRUE(has(group_out, said)) << group_out;
  EXPECT_EQ(group_out.find(said), group_out.rfind(said)) << group_out;
  EXPECT_TRUE(has(read_file(dir.file("run/log/torva.log_1")), "holds no rule: nobody may connect"));
  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
  EXPECT_TRUE(reaper.all_ended()) << read_file(dir.file("run/log/jorsil.log"));
}

// The roads a newcomer takes on the made server, every one through jorsil.
TEST(quickstart, readers_posts_kestrick_and_web_logins_work_through_jorsil) {
  ASSERT_EQ(access("/usr/sbin/lighttpd", X_OK), 0) << "lighttpd is missing: run scripts/deps.sh";
  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  ASSERT_GE(slave_n_of(dir), 2);
  int web_port = free_port();
  pid_t pid = run_script(dir, "", web_port);
  ASSERT_TRUE(says(dir, "The web reader is at http://127.0.0.1:" + std::to_string(web_port) + "/cgi-bin/torvaweb;"))
      << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
  std::string out = read_file(dir.file("out.txt"));
  EXPECT_TRUE(has(out, "reader slaves")) << out;

  // Readers land on the slaves, a feed peer on the master.
  std::set<std::string> seen;
  for (int i = 0; i < 2 * slave_n_of(dir); i++) {
    std::string greeting;
    int fd = reader(p, &greeting);
    ASSERT_GE(fd, 0);
    seen.insert(jorsil_process_of(greeting));
    close(fd);
  }
  EXPECT_EQ(seen.count("S0"), 0u);
  EXPECT_GE(seen.size(), 2u);
  int feed = connect_from("127.0.0.2", "127.0.0.1", p.news);
  ASSERT_GE(feed, 0);
  EXPECT_EQ(jorsil_process_of(tcp_read_line(feed, 10000)), "S0");
  close(feed);

  // kestrick without -s makes a group at the master; every slave knows it
  // when the answer comes, so a post through one right after is stored.
  std::string greeting;
  int fd = reader(p, &greeting);
  ASSERT_GE(fd, 0);
  shell_result k = in_run(dir, "kestrick -v newgroup local.new y");
  EXPECT_TRUE(has(k.out, ", S0, ")) << k.out;
  EXPECT_TRUE(has(k.out, "281 Completed")) << k.out;
  ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ") << greeting;
  std::string slave = jorsil_process_of(greeting);
  EXPECT_EQ(ask(fd, "From: newcomer <n@example.org>\r\nNewsgroups: local.new\r\nSubject: hello\r\n\r\n"
                    "first words\r\n.\r\n"),
            "240 article posted ok\r\n")
      << greeting << k.out << read_file(dir.file("run/log/torva.log_" + slave.substr(slave.empty() ? 0 : 1)))
      << read_file(dir.file("run/log/torva.log"));
  std::string group;
  EXPECT_TRUE(wait_until([&] { return (group = ask(fd, "GROUP local.new\r\n")).rfind("211 ", 0) == 0 &&
                                      ask_all(fd, "XHDR Subject 1-100\r\n").find(" hello\r\n") != std::string::npos; },
                         20000))
      << group;
  close(fd);

  // A user of kestrick -adduser logs in, the password's case kept; who does
  // not log in reads as before.
  k = in_run(dir, "kestrick -adduser carol MyPass readers");
  EXPECT_TRUE(has(k.out, "User carol successfully added to users.dat file")) << k.out;
  fd = reader(p);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "GROUP local.test\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask(fd, "AUTHINFO USER carol\r\n").substr(0, 4), "381 ");
  EXPECT_EQ(ask(fd, "AUTHINFO PASS MyPass\r\n").substr(0, 4), "281 ");
  // This connection may have gone to a slave that hears of the new group
  // a moment after the one above.
  EXPECT_TRUE(wait_until([&] { return (group = ask(fd, "GROUP local.new\r\n")).rfind("211 ", 0) == 0; }, 20000))
      << group;
  close(fd);
  fd = reader(p);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "AUTHINFO USER carol\r\n").substr(0, 4), "381 ");
  EXPECT_EQ(ask(fd, "AUTHINFO PASS mypass\r\n").substr(0, 4), "481 ");
  close(fd);

  // The web reader lists the groups and logs carol in; it reads its ini
  // file, which the web server never hands out.
  std::string ini = read_file(dir.file("run/web/cgi-bin/torvaweb.ini"));
  // It reaches the group over jorsil's socket, which only this user opens.
  EXPECT_TRUE(has(ini, "newshost " + dir.file("run/work/jorsil.sock") + "\n")) << ini;
  // The reader proves itself with the server's own key.
  EXPECT_TRUE(has(ini, "\nmanager_key " + dir.file("run/work/manager.key") + "\n")) << ini;
  EXPECT_EQ(http_get(web_port, "/cgi-bin/torvaweb.ini").rfind("HTTP/1.0 403", 0), 0u);
  std::string page = http_get(web_port, "/cgi-bin/torvaweb?cmd=listall");
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
  EXPECT_TRUE(has(page, "\r\nContent-type: text/html\r\n")) << page;
  EXPECT_TRUE(has(page, "local... 3 groups")) << page;
  EXPECT_FALSE(has(page, "does not support")) << page;
  page = http_get(web_port, "/cgi-bin/torvaweb?cmd=login");
  std::smatch id, form;
  ASSERT_TRUE(std::regex_search(page, id, std::regex("name=\"loginid\" value=\"([0-9]+)\""))) << page;
  ASSERT_TRUE(std::regex_search(page, form, std::regex("torvaweb_form=([0-9a-f]+)"))) << page;
  std::string body = "cmd=login&loginid=" + id[1].str() + "&user=carol&pass=MyPass";
  page = http(web_port, "POST /cgi-bin/torvaweb HTTP/1.0\r\n" + host_line(web_port) + "Origin: http://127.0.0.1:" +
                            std::to_string(web_port) + "\r\nCookie: torvaweb_form=" + form[1].str() +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(has(page, "Set-Cookie: torvaweb_session=")) << page;
  EXPECT_TRUE(has(page, "<title>News: carol</title>")) << page;

  // What the run keeps of its readers is for this user alone: the log
  // directories, the logs (LOG_NNTP is on), the secrets, postip.dat and
  // the web reader's ini.
  auto mode_of = [&](const std::string& name) {
    struct stat st {};
    return stat(dir.file(name).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  for (const char* name : {"run/log", "run/web/log"}) EXPECT_EQ(mode_of(name), 0700) << name;
  for (const char* name : {"run/log/torva.log", "run/log/torva.log_1", "run/log/jorsil.log", "run/work/manager.key",
                           "run/work/kestrick.pass", "run/work/postip.dat", "run/web/cgi-bin/torvaweb.ini"})
    EXPECT_EQ(mode_of(name), 0600) << name;

  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
  EXPECT_TRUE(has(read_file(dir.file("out.txt")), "\ntorva stopped.\n"));
  EXPECT_TRUE(reaper.all_ended()) << read_file(dir.file("run/log/jorsil.log"));
  int web = tcp_connect(web_port);
  EXPECT_LT(web, 0) << "lighttpd stopped with the server";
  if (web >= 0) close(web);
}

// The expire runs in the master of the group and every reader slave serves
// what it left: kestrick expire on the made configuration with an
// expire.conf that keeps the newest three articles of misc.test.
TEST(quickstart, an_expire_through_kestrick_shows_on_every_reader_slave) {
  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  ASSERT_GE(slave_n_of(dir), 2);
  dir.write("run/conf/expire.conf", "upto 100 groups misc.* default 365 maxitems 3\n");
  pid_t pid = run_script(dir);
  ASSERT_TRUE(says(dir, listens(p))) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
  int feed = streaming_link(p.news);
  ASSERT_GE(feed, 0);
  std::string refused;
  ASSERT_EQ(stream(feed, 0, 5, 2000, &refused), 5) << refused;
  close(feed);

  shell_result k = in_run(dir, "kestrick expire");
  EXPECT_EQ(k.status, 0) << k.out;
  ASSERT_TRUE(wait_until([&] { return has(read_file(dir.file("run/log/torva.log")), "Expire history completed"); },
                         60000))
      << read_file(dir.file("run/log/torva.log"));
  // Each reader lands on one slave or another; every one serves the newest
  // three and none of the two the expire removed.
  for (int i = 0; i < 2 * slave_n_of(dir); i++) {
    std::string greeting;
    int fd = reader(p, &greeting);
    ASSERT_GE(fd, 0);
    SCOPED_TRACE(greeting);
    std::string group;
    // Three articles, the newest three numbers.
    EXPECT_TRUE(wait_until(
        [&] {
          group = ask(fd, "GROUP misc.test\r\n");
          long count = 0, low = 0, high = 0;
          return std::sscanf(group.c_str(), "211 %ld %ld %ld ", &count, &low, &high) == 3 && count == 3 &&
                 high - low == 2;
        },
        20000))
        << group;
    for (int n : {0, 1}) EXPECT_EQ(stat_of(fd, n), "430 ") << n;
    for (int n : {2, 3, 4}) EXPECT_EQ(stat_of(fd, n), "223 ") << n;
    close(fd);
  }
  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
}

// The companions in the run's directory reach the master of the group on
// their own, not the reader slave jorsil would hand them to: `vorn SITE`
// sends the queue of a site with a to line to that peer (a second torva),
// `vorn SITE -fts` adds another site's queue to the full-text index that the
// readers search, neither says more on the terminal than it must, and
// vandrel posts a spool's article file. With the group stopped, vorn and
// kestrick say why on the terminal and end non-zero.
TEST(quickstart, the_companions_reach_the_master_from_the_run_directory_and_say_why_they_cannot) {
  torva_server peer;
  peer.configure("127.0.0.1:rpi:::*\n");
  peer.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  peer.start();
  int fp = peer.connect();
  ASSERT_GE(fp, 0);
  tcp_read_line(fp, 10000);

  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  ASSERT_GE(slave_n_of(dir), 2);
  // The host's own name, which names no address the server listens on.
  set_line(dir, "MYNAME localhost\n", "MYNAME news.invalid\n");
  std::filesystem::create_directories(dir.file("run/fts"));
  dir.write("run/torva.conf", read_file(dir.file("run/torva.conf")) + "FTS_DIR " + dir.file("run/fts") + "\n");
  dir.write("run/conf/newsfeeds.conf", read_file(dir.file("run/conf/newsfeeds.conf")) +
                                           "site outpeer\n  groups misc.*\n  to 127.0.0.1:" +
                                           std::to_string(peer.port) + "\nsite index\n  groups misc.*\n");
  pid_t pid = run_script(dir);
  ASSERT_TRUE(says(dir, listens(p))) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
  const int articles = 76;
  int feed = streaming_link(p.news);
  ASSERT_GE(feed, 0);
  std::string refused;
  ASSERT_EQ(stream(feed, 0, articles, 3000, &refused), articles) << refused;
  close(feed);

  shell_result v = in_run(dir, "vorn outpeer");
  std::string vlog = read_file(dir.file("run/work/outpeer.log"));
  EXPECT_EQ(v.status, 0) << v.out << v.err << vlog;
  EXPECT_EQ(v.out + v.err, "") << vlog;
  EXPECT_TRUE(has(vlog, "Local site {" + dir.file("run/work/torva_0.sock") + "}")) << vlog;
  EXPECT_TRUE(has(vlog, std::to_string(articles) + " read, " + std::to_string(articles) + " sent, ")) << vlog;
  for (int i : {0, articles / 2, articles - 1}) EXPECT_EQ(stat_of(fp, i), "223 ") << i;
  shell_result k = in_run(dir, "kestrick status");
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(has(k.out, "History: ")) << k.out << k.err;

  v = in_run(dir, "vorn index -fts");
  vlog = read_file(dir.file("run/work/index.log"));
  EXPECT_EQ(v.status, 0) << v.out << v.err << vlog;
  EXPECT_EQ(v.out + v.err, "") << vlog;
  EXPECT_TRUE(has(vlog, std::to_string(articles) + " processed, ")) << vlog;
  // Whichever slave a reader lands on finds the word in every article.
  for (int i = 0; i < slave_n_of(dir); i++) {
    int fd = reader(p);
    ASSERT_GE(fd, 0);
    tcp_send(fd, "xtsearch 1-10 filler\r\n");
    std::string status = tcp_read_line(fd, 10000);
    EXPECT_EQ(status.rfind("229 Matches: " + std::to_string(articles) + ",", 0), 0u) << status;
    close(fd);
  }

  // vandrel posts the article files of a spool beside the server there too.
  std::filesystem::create_directories(dir.file("run/mailspool"));
  dir.write("run/mailspool/news_1.itm", "From: ann@example.org\nNewsgroups: misc.test\nSubject: by vandrel\n"
                                        "Message-ID: <vandrel@quick.test>\n\nposted from a spool\n");
  v = in_run(dir, "vandrel -dir mailspool -once");
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  std::string plog = read_file(dir.file("run/mailspool/127_0_0_1_" + std::to_string(p.base) + ".log"));
  EXPECT_TRUE(has(plog, "Article successfully posted")) << plog << v.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("run/mailspool/news_1.itm")));
  int fd = reader(p);
  ASSERT_GE(fd, 0);
  std::string stat;
  EXPECT_TRUE(wait_until([&] { return (stat = ask(fd, "STAT <vandrel@quick.test>\r\n")).rfind("223 ", 0) == 0; },
                         20000))
      << stat;
  close(fd);

  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
  ASSERT_TRUE(reaper.all_ended());
  std::string master = "127.0.0.1:" + std::to_string(p.base);
  for (const char* line : {"vorn outpeer", "vorn index -fts"}) {
    v = in_run(dir, line);
    EXPECT_EQ(v.status, 1) << line << ": " << v.out << v.err;
    EXPECT_EQ(v.out, "") << line;
    std::string site = std::string(line).substr(5, std::string(line).find(' ', 5) - 5);
    EXPECT_TRUE(has(v.err, "vorn: " + site + ": ") && has(v.err, "the server at " + master)) << line << ": " << v.err;
  }
  k = in_run(dir, "kestrick status");
  EXPECT_EQ(k.status, 2) << k.out << k.err;
  EXPECT_TRUE(has(k.err, "kestrick: cannot reach the server at " + master)) << k.err;
  close(fp);
  EXPECT_TRUE(peer.stop());
}

// Pulls run in the master of the group: the made configuration with the
// README's pull lines fetches an upstream's group over its pull links, and
// every reader slave serves what came.
TEST(quickstart, a_pull_from_upstream_serves_every_reader_slave) {
  torva_server up;
  up.configure("127.0.0.1:rpi:::*\n", "CACHEDALL true\n");
  up.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
  up.start();
  int fu = up.connect();
  ASSERT_GE(fu, 0);
  tcp_read_line(fu, 10000);
  const int articles = 30;
  auto id_of = [](int i) { return "<up" + std::to_string(i) + "@quick.test>"; };
  for (int i = 0; i < articles; i++)
    ASSERT_EQ(ihave(fu, id_of(i), "From: a@example.org\r\nNewsgroups: comp.test\r\nSubject: up " + std::to_string(i) +
                                      "\r\nMessage-ID: " + id_of(i) + "\r\nDate: " + date_now() +
                                      "\r\nPath: up!not-for-mail\r\n\r\nfrom upstream\r\n"),
              "235 article transferred ok\r\n");
  close(fu);

  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  ASSERT_GE(slave_n_of(dir), 2);
  std::string conf = read_file(dir.file("run/torva.conf"));
  dir.write("run/torva.conf", conf + "NNTP_FEEDER 127.0.0.1:" + std::to_string(up.port) +
                                  "\nCACHE_ONGROUP true\nPULL true\nPULL1 con=4 maxitems=2000\n");
  pid_t pid = run_script(dir);
  ASSERT_TRUE(says(dir, listens(p))) << read_file(dir.file("out.txt")) << read_file(dir.file("err.txt"));
  // The group list comes at start; the update fetches the cached groups.
  std::string group;
  ASSERT_TRUE(wait_until(
      [&] {
        int fd = reader(p);
        if (fd < 0) return false;
        group = ask(fd, "GROUP comp.test\r\n");
        close(fd);
        return group.rfind("211 ", 0) == 0;
      },
      60000))
      << group << read_file(dir.file("run/log/torva.log"));
  shell_result k = in_run(dir, "kestrick update");
  EXPECT_EQ(k.status, 0) << k.out;
  for (int i = 0; i < 2 * slave_n_of(dir); i++) {
    std::string greeting;
    int fd = reader(p, &greeting);
    ASSERT_GE(fd, 0);
    SCOPED_TRACE(greeting);
    EXPECT_TRUE(wait_until([&] { return (group = ask(fd, "GROUP comp.test\r\n")).rfind("211 30 ", 0) == 0; }, 60000))
        << group << read_file(dir.file("run/log/torva.log"));
    for (int n : {0, articles / 2, articles - 1}) {
      std::string got = ask_all(fd, "ARTICLE " + id_of(n) + "\r\n");
      EXPECT_EQ(got.rfind("220 ", 0), 0u) << n << ": " << got;
      EXPECT_TRUE(has(got, "\r\nSubject: up " + std::to_string(n) + "\r\n")) << got;
    }
    close(fd);
  }
  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
  EXPECT_TRUE(up.stop());
}

TEST(quickstart, a_taken_web_port_leaves_the_news_server_running) {
  ASSERT_EQ(access("/usr/sbin/lighttpd", X_OK), 0) << "lighttpd is missing: run scripts/deps.sh";
  temp_dir dir;
  group_reaper reaper{dir};
  ports p = make_config(dir);
  int web_port = 0;
  int holder = tcp_listen_any(&web_port);
  ASSERT_GE(holder, 0);
  pid_t pid = run_script(dir, "", web_port);
  ASSERT_TRUE(says(dir, listens(p)));
  bool told = wait_until([&] {
    return has(read_file(dir.file("err.txt")), "lighttpd failed to start on 127.0.0.1:" + std::to_string(web_port));
  }, 30000);
  EXPECT_TRUE(told) << read_file(dir.file("err.txt"));
  int fd = streaming_link(p.news);
  EXPECT_GE(fd, 0) << "the news server still answers";
  if (fd >= 0) close(fd);
  kill(-pid, SIGINT);
  EXPECT_EQ(wait_for(pid, 90000), 0) << read_file(dir.file("err.txt"));
  EXPECT_TRUE(has(read_file(dir.file("out.txt")), "\ntorva stopped.\n"));
  close(holder);
}

TEST(quickstart, an_earlier_configuration_keeps_its_settings_and_gains_the_missing_ones) {
  temp_dir dir;
  // As an earlier run made it: no spool size, no group size, one process;
  // a user's own spool minimum.
  dir.write("run/torva.conf", "MYNAME localhost\nPORT 1119\nspool_min 5\n");
  std::string make = scripts + "/quickstart_conf.sh";
  ASSERT_EQ(wait_for(spawn(dir.path, {"/bin/sh", make, dir.file("run")}), 60000), 0);
  std::string conf = read_file(dir.file("run/torva.conf"));
  std::string out = read_file(dir.file("out.txt"));
  EXPECT_EQ(conf.rfind("MYNAME localhost\nPORT 1119\nspool_min 5\n", 0), 0u) << conf;
  for (const char* key : {"DISKSPACE ", "MAX_ITEMS 1100000", "SLAVE_N "}) {
    EXPECT_TRUE(has(conf, std::string("\n") + key)) << conf;
    EXPECT_TRUE(has(out, std::string("Added \"") + key)) << out;
  }
  // One slave per core, up to 8, beside the master.
  EXPECT_GE(slave_n_of(dir), 2) << conf;
  EXPECT_LE(slave_n_of(dir), 9) << conf;
  EXPECT_FALSE(has(conf, "SPOOL_MIN")) << "the user's own setting stays alone";
  // Complete now: a second pass adds nothing.
  ASSERT_EQ(wait_for(spawn(dir.path, {"/bin/sh", make, dir.file("run")}), 60000), 0);
  EXPECT_EQ(read_file(dir.file("run/torva.conf")), conf);
  EXPECT_EQ(read_file(dir.file("out.txt")), "");
}

}  // namespace
