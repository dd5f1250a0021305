// A server run as a group of processes: jorsil starts a master and two
// slaves in a temporary directory, listens on its own loopback port and
// relays every client. Readers alternate over the slaves, a feed peer from
// 127.0.0.2 reaches the master, slaves ask the master for message-ids and
// hand it their posts, and the manager's shutdown stops the whole group.
// Every process is killed by its id when a test fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/bucket_tear.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/jorsil_log.h"
#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/login_flood.h"
#include "tests/e2e/long_headers.h"
#include "tests/e2e/private_ns.h"
#include "tests/e2e/process_group.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/handover_link.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string& password = group_password;
const std::string& key = group_key;

bool port_free(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string server_of(const std::string& greeting) { return jorsil_process_of(greeting); }

// A process that has ended and is not yet reaped counts as gone.
bool running(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return alive(pid) && close_paren != std::string::npos && stat.compare(close_paren + 2, 1, "Z") != 0;
}


// kestrick's shutdown sent to process `via` is answered, then jorsil ends
// every process of the group and itself with status 0.
void expect_shutdown_stops_the_group(process_group& g, const char* via, int jorsil_ms) {
  kestrick_result r = kestrick_run(g.dir, {"-s", via, "shutdown"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, " Shutting down jorsil, the master and the slaves \n281 Completed\n");
  int status = -1;
  EXPECT_TRUE(g.jorsil_ended(jorsil_ms, &status)) << g.jlog();
  EXPECT_EQ(status, 0) << g.jlog();
  g.jorsil = -1;
  EXPECT_TRUE(wait_for([&] {
    for (int pid : g.handles())
      if (running(pid)) return false;
    return true;
  }, 30000));
  EXPECT_NE(g.jlog().find("Master process asked us to shutdown: stopping the group"), std::string::npos) << g.jlog();
}

std::string article(const std::string& id, const std::string& body) {
  return "From: a@b.example\r\nNewsgroups: t.one\r\nSubject: hello\r\nMessage-ID: " + id +
         "\r\nDate: " + date_now() + "\r\n\r\n" + body;
}

class jorsil_e2e : public ::testing::Test {
 protected:
  process_group g;
  // The group made at set-up is known to the slave a reader reaches.
  bool group_reaches_the_slaves() {
    return wait_for([&] {
      int fd = g.reader();
      tcp_read_line(fd, 10000);
      bool ok = ask(fd, "group t.one\r\n").substr(0, 3) == "211";
      close(fd);
      return ok;
    }, 30000);
  }
  void SetUp() override {
    g.configure("OUT_SIZE 20000\n");
    // A stop file left from before is removed at start and stops nothing.
    g.dir.write("log/jorsil.exit", "shutting requested");
    g.start();
    ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
    kestrick_result r = kestrick_run(g.dir, {"-s", "0", "newgroup", "t.one", "y"});
    ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  }
};

TEST_F(jorsil_e2e, readers_alternate_over_the_slaves_and_a_feed_peer_reaches_the_master) {
  std::vector<std::string> seen;
  for (int i = 0; i < 4; i++) {
    int fd = g.reader();
    ASSERT_GE(fd, 0);
    seen.push_back(server_of(tcp_read_line(fd, 10000)));
    close(fd);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"S1", "S2", "S1", "S2"}));
  EXPECT_FALSE(std::filesystem::exists(g.dir.file("log/jorsil.exit")));
  EXPECT_NE(g.jlog().find("out_size set to 16000"), std::string::npos);
  int feed = connect_from("127.0.0.2", g.port);
  ASSERT_GE(feed, 0);
  EXPECT_EQ(server_of(tcp_read_line(feed, 10000)), "S0");
  close(feed);

  // The slave takes the relayed address; the password never reaches a log.
  int fd = g.reader();
  std::string greeting = tcp_read_line(fd, 10000);
  EXPECT_EQ(ask(fd, "date\r\n").substr(0, 3), "111");
  std::string slave = server_of(greeting) == "S1" ? g.slave_log(1) : g.slave_log(2);
  EXPECT_TRUE(wait_for([&] {
    slave = server_of(greeting) == "S1" ? g.slave_log(1) : g.slave_log(2);
    return slave.find("Multi link from (127.0.0.1) to (127.0.0.1)") != std::string::npos;
  }, 10000)) << slave;
  EXPECT_NE(slave.find("pident: lclip=127.0.0.1 rmtip=127.0.0.1"), std::string::npos);
  for (const std::string& log : {g.master_log(), g.slave_log(1), g.slave_log(2), g.jlog()})
    EXPECT_EQ(log.find(password), std::string::npos);
  close(fd);
  // Every connection went over whole, none relayed.
  std::string jl = g.jlog();
  for (const char* to : {"handed to s0", "handed to s1", "handed to s2"}) EXPECT_NE(jl.find(to), std::string::npos) << to;
  EXPECT_EQ(jl.find(" h2="), std::string::npos) << jl;
}

// Big articles (70 to 200 KB, no Lines header) streamed together to the
// master: a reader's XOVER on a slave, which reads the master's overview
// files or builds what they do not hold yet, gives each its body's line
// count.
// A connection to a Unix socket at the path; -1 when none.
int unix_connect(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Another user of the host (nobody) opening `rate` silent connections a
// second to each port, each held `hold` seconds, until killed.
pid_t silent_flood(const std::vector<int>& ports, int rate, double hold) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit r{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &r);
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  using clock = std::chrono::steady_clock;
  std::vector<std::pair<int, clock::time_point>> held;
  auto t0 = clock::now();
  long made = 0;
  for (;;) {
    auto now = clock::now();
    long due = long(rate * std::chrono::duration<double>(now - t0).count());
    for (; made < due; made++)
      for (int port : ports) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0) continue;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
          close(s);
          continue;
        }
        held.emplace_back(s, now);
      }
    size_t gone = 0;
    while (gone < held.size() && std::chrono::duration<double>(now - held[gone].second).count() >= hold)
      tcp_reset(held[gone++].first);
    held.erase(held.begin(), held.begin() + long(gone));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A churn of silent connections from another local user to the master's
// port and to jorsil's shuts none of the server's own programs out: they
// come over the sockets in the work area, for the news user alone, where
// kestrick, a word a slave hands to the master and the web reader (by
// jorsil's socket to a slave) are all answered; a reader from elsewhere
// is served beside the flood.
TEST(jorsil_own_programs, a_local_users_churn_of_connections_shuts_out_none_of_them) {
  if (geteuid() != 0) GTEST_SKIP() << "another local user needs root";
  process_group g;
  g.configure();
  // This host reads, as any reader host: it feeds nothing.
  g.dir.write("conf/access.conf", "127.0.0.*:rp:::*\n");
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_NE(kestrick_run(g.dir, {"-s", "0", "newgroup", "t.one", "y"}).out.find("281 Completed"), std::string::npos);
  for (const std::string name : {"jorsil.sock", "torva_0.sock", "torva_1.sock", "torva_2.sock"}) {
    struct stat st {};
    ASSERT_EQ(lstat(g.dir.file("work/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  pid_t flood = silent_flood({g.base, g.port}, 400, 6);
  ASSERT_GT(flood, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<std::string> failed;
  for (int i = 0; i < 6; i++) {
    kestrick_result st = kestrick_run(g.dir, {"status"});
    if (st.status != 0) failed.push_back("status: " + st.out + st.err);
    std::string group = "t.flood" + std::to_string(i);
    kestrick_result ng = kestrick_run(g.dir, {"-s", "1", "newgroup", group, "y"});
    if (ng.out.find("281 Completed") == std::string::npos) failed.push_back("newgroup: " + ng.out + ng.err);
    int fd = unix_connect(g.dir.file("work/jorsil.sock"));
    std::string greeting = fd >= 0 ? tcp_read_line(fd, 10000) : "";
    std::string answer = fd >= 0 ? ask(fd, "group t.one\r\n") : "";
    if (fd >= 0) close(fd);
    if (greeting.substr(0, 1) != "2" || answer.substr(0, 4) != "211 ")
      failed.push_back("web reader's road: " + greeting + answer);
    // The flood holds no more than a small share of the slots: a reader
    // from elsewhere still gets one.
    fd = connect_from("127.0.0.5", g.port);
    greeting = fd >= 0 ? tcp_read_line(fd, 10000) : "";
    answer = fd >= 0 ? ask(fd, "group t.one\r\n") : "";
    if (fd >= 0) close(fd);
    if (greeting.substr(0, 1) != "2" || answer.substr(0, 4) != "211 ")
      failed.push_back("remote reader: " + greeting + answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  kill(flood, SIGKILL);
  waitpid(flood, nullptr, 0);
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << (failed.empty() ? "" : failed[0]);
}

TEST_F(jorsil_e2e, a_slave_gives_big_articles_fed_to_the_master_their_line_count_in_xover) {
  ASSERT_TRUE(group_reaches_the_slaves());
  int feed = connect_from("127.0.0.2", g.port);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(server_of(tcp_read_line(feed, 10000)), "S0");
  ASSERT_EQ(ask(feed, "MODE STREAM\r\n").substr(0, 3), "203");
  const int total = 24;
  std::map<std::string, int> lines;
  std::string stream;
  for (int k = 0; k < total; k++) {
    std::string id = "<big" + std::to_string(k) + "@jorsil.test>";
    auto [body, count] = big_body(70000 + size_t(k) * 5500, k + 5);
    lines[id] = count;
    stream += "TAKETHIS " + id + "\r\nPath: peer!not-for-mail\r\n" + article(id, body) + ".\r\n";
  }
  tcp_send(feed, stream);
  for (int k = 0; k < total; k++) ASSERT_EQ(tcp_read_line(feed, reply_wait_ms).substr(0, 4), "239 ") << k;
  close(feed);

  int fd = g.reader();
  ASSERT_NE(server_of(tcp_read_line(fd, 10000)), "S0");
  ASSERT_TRUE(wait_for([&] { return ask(fd, "group t.one\r\n").rfind("211 24 ", 0) == 0; }, 30000));
  for (int pass = 1; pass <= 2; pass++) {
    SCOPED_TRACE(pass);
    std::string over = ask_all(fd, "XOVER 1-\r\n");
    ASSERT_EQ(over.rfind("224 ", 0), 0u) << over.substr(0, 200);
    for (const auto& [id, count] : lines) EXPECT_EQ(overview_lines(over, id), std::to_string(count)) << id;
  }
  close(fd);
}

TEST_F(jorsil_e2e, a_post_on_a_slave_goes_through_the_master_and_reads_back_on_the_other_slave) {
  ASSERT_TRUE(group_reaches_the_slaves());
  int first = g.reader();
  ASSERT_EQ(server_of(tcp_read_line(first, 10000)).substr(0, 1), "S");
  EXPECT_EQ(ask(first, "post\r\n").substr(0, 3), "340");
  std::string body = "line one\r\n..dotted line\r\n.\r\n";
  tcp_send(first, article("<p1@jorsil.test>", body));
  EXPECT_EQ(tcp_read_line(first, 30000).substr(0, 3), "240");
  close(first);

  int second = g.reader();
  tcp_read_line(second, 10000);
  std::string got = ask_all(second, "article <p1@jorsil.test>\r\n");
  EXPECT_EQ(got.substr(0, 3), "220") << got;
  EXPECT_NE(got.find("\r\n..dotted line\r\n"), std::string::npos) << got;
  EXPECT_EQ(ask(second, "article <nosuch@jorsil.test>\r\n"), "430 no such article found\r\n");
  // The master's range update reached this slave: the article by number.
  std::string stat = ask(second, "stat <p1@jorsil.test>\r\n");
  ASSERT_EQ(stat.substr(0, 3), "223") << stat;
  long number = std::atol(stat.c_str() + 4);
  std::string range;
  EXPECT_TRUE(wait_for([&] {
    range = ask(second, "group t.one\r\n");
    std::smatch m;
    return std::regex_search(range, m, std::regex("^211 [0-9]+ [0-9]+ ([0-9]+)")) &&
           std::atol(m[1].str().c_str()) >= number;
  }, 10000)) << range;
  got = ask_all(second, "article " + std::to_string(number) + "\r\n");
  EXPECT_EQ(got.substr(0, 3), "220") << got;
  EXPECT_NE(got.find("Message-ID: <p1@jorsil.test>"), std::string::npos) << got;
  close(second);
}

// The master keeps its bucket open between posts as between fed articles:
// every post it acknowledged through a slave is there whole after the
// master was killed and started again.
TEST_F(jorsil_e2e, posts_acknowledged_through_the_slaves_survive_a_kill_of_the_master) {
  ASSERT_TRUE(group_reaches_the_slaves());
  std::map<std::string, std::string> bodies;
  for (int c = 0; c < 2; c++) {
    int fd = g.reader();
    ASSERT_EQ(server_of(tcp_read_line(fd, 10000)).substr(0, 1), "S");
    for (int k = 0; k < 15; k++) {
      std::string id = "<kept" + std::to_string(c) + "." + std::to_string(k) + "@jorsil.test>";
      std::string body = "line " + std::to_string(k) + "\r\n..dotted\r\n" + std::string(size_t(k) * 97 + 1, 'x') + "\r\n";
      ASSERT_EQ(ask(fd, "post\r\n").substr(0, 3), "340");
      tcp_send(fd, article(id, body) + ".\r\n");
      ASSERT_EQ(tcp_read_line(fd, 30000).substr(0, 3), "240") << id;
      bodies[id] = body;
    }
    close(fd);
  }
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  kill(pids[0], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return g.jlog().find("Restarting missing slave process") != std::string::npos; },
                       10000));
  ASSERT_TRUE(g.slave_answers(0));
  // By id on the master, by number on each process.
  for (int n : {0, 1, 2}) {
    SCOPED_TRACE(n);
    int fd = tcp_connect(g.base + n);
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 10000);
    std::smatch range;
    std::string selected;
    ASSERT_TRUE(wait_for([&] {
      selected = ask(fd, "group t.one\r\n");
      return std::regex_search(selected, range, std::regex("^211 30 ([0-9]+) ([0-9]+)"));
    }, 30000)) << selected;
    std::set<std::string> seen;
    for (long k = std::atol(range[1].str().c_str()); k <= std::atol(range[2].str().c_str()); k++) {
      std::string got = ask_all(fd, "article " + std::to_string(k) + "\r\n");
      std::smatch id;
      ASSERT_TRUE(std::regex_search(got, id, std::regex("\r\nMessage-ID: (<[^>]+>)\r\n"))) << k << got;
      ASSERT_EQ(bodies.count(id[1].str()), 1u) << got;
      EXPECT_NE(got.find("\r\n\r\n" + bodies[id[1].str()] + ".\r\n"), std::string::npos) << got;
      seen.insert(id[1].str());
    }
    EXPECT_EQ(seen.size(), bodies.size());
    if (n == 0) {
      for (const auto& [id, body] : bodies)
        EXPECT_NE(ask_all(fd, "article " + id + "\r\n").find("\r\n\r\n" + body + ".\r\n"), std::string::npos) << id;
    }
    close(fd);
  }
}

// Past SPAM_NPOST an address's post waits, on whichever slave it came to:
// the poster hears 240 once the article is stored and not before; a poster
// that goes away while its post waits leaves nothing stored, so its retry is
// taken as new; one that sent QUIT behind its post still gets both answers.
// The reply code to STAT id where the posts are stored: the master.
std::string stat_on_master(const process_group& g, const std::string& id) {
  int fd = tcp_connect(g.base);
  tcp_read_line(fd, 10000);
  std::string reply = ask(fd, "stat " + id + "\r\n");
  close(fd);
  return reply.substr(0, 3);
}

// A group with SPAM_NPOST 1 (and the settings given) whose readers know t.one.
void start_posting_group(process_group& g, const std::string& extra = "") {
  g.configure("SPAM_NPOST 1\n" + extra);
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_NE(kestrick_run(g.dir, {"-s", "0", "newgroup", "t.one", "y"}).out.find("281 Completed"), std::string::npos);
  ASSERT_TRUE(wait_for([&] {
    int fd = g.reader();
    tcp_read_line(fd, 10000);
    bool known = ask(fd, "group t.one\r\n").substr(0, 3) == "211";
    close(fd);
    return known;
  }, 30000));
}

// A connection through jorsil from the address that has said POST and
// heard 340, -1 if not; *process gets the slave that greeted it.
int posting_from(const process_group& g, const char* from, std::string* process = nullptr) {
  int fd = connect_from(from, g.port);
  if (fd < 0) return -1;
  std::string greeting = tcp_read_line(fd, 10000);
  if (process) *process = jorsil_process_of(greeting);
  if (greeting.substr(0, 1) != "2" || ask(fd, "post\r\n").substr(0, 3) != "340") {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(jorsil_posting_delay, a_held_post_is_answered_once_stored_and_dropped_when_its_poster_left) {
  process_group g;
  start_posting_group(g);
  if (::testing::Test::HasFatalFailure()) return;
  auto stat_of = [&](const std::string& id) { return stat_on_master(g, id); };
  auto posting = [&](const char* from) { return posting_from(g, from); };
  // The first post of an address goes at once.
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    int fd = posting(from);
    ASSERT_GE(fd, 0) << from;
    tcp_send(fd, article(std::string("<first@") + from + ">", "first\r\n") + ".\r\n");
    EXPECT_EQ(tcp_read_line(fd, 30000).substr(0, 3), "240") << from;
    close(fd);
  }

  // The second waits a second: its poster gives up at once.
  const std::string id = "<held@jorsil.test>";
  int fd = posting("127.0.0.1");
  ASSERT_GE(fd, 0);
  tcp_send(fd, article(id, "given up\r\n") + ".\r\n");
  close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(stat_of(id), "430");

  // The third waits 4 seconds: held, neither stored nor answered, then both.
  fd = posting("127.0.0.1");
  ASSERT_GE(fd, 0);
  tcp_send(fd, article(id, "retried\r\n") + ".\r\n");
  EXPECT_EQ(tcp_read_line(fd, 1500), "");
  EXPECT_EQ(stat_of(id), "430");
  EXPECT_EQ(tcp_read_line(fd, 30000).substr(0, 3), "240");
  EXPECT_EQ(stat_of(id), "223");
  close(fd);

  // QUIT behind a held post, the poster's sending side closed: the post
  // still goes, and both are answered.
  fd = posting("127.0.0.3");
  ASSERT_GE(fd, 0);
  tcp_send(fd, article("<quit@jorsil.test>", "then quit\r\n") + ".\r\nQUIT\r\n");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(tcp_read_line(fd, 30000).substr(0, 3), "240");
  EXPECT_EQ(tcp_read_line(fd, 10000).substr(0, 3), "205");
  close(fd);
  EXPECT_EQ(stat_of("<quit@jorsil.test>"), "223");
  std::string logs = g.slave_log(1) + g.slave_log(2);
  EXPECT_NE(logs.find("using delay of 4 seconds"), std::string::npos) << logs;
  EXPECT_NE(logs.find("ended by its peer while it waited"), std::string::npos) << logs;
}

// Held posts count toward one bound over the whole group: with one held on
// a slave, a post the other slave would hold past SPAM_HELD_MB is refused
// at once for now, and stores nothing; the held one is stored in its time.
TEST(jorsil_posting_delay, a_post_past_the_groups_bound_on_held_bytes_is_refused_for_now) {
  process_group g;
  start_posting_group(g, "SPAM_HELD_MB 1\n");
  if (::testing::Test::HasFatalFailure()) return;
  const std::string body = std::string(70, 'b') + "\r\n";
  std::string big;
  while (big.size() < 700000) big += body;
  // The first post of the address goes at once, the second after a second.
  for (int k = 1; k <= 2; k++) {
    int fd = posting_from(g, "127.0.0.1");
    ASSERT_GE(fd, 0);
    tcp_send(fd, article("<small" + std::to_string(k) + "@jorsil.test>", "small\r\n") + ".\r\n");
    EXPECT_EQ(tcp_read_line(fd, 30000).substr(0, 3), "240") << k;
    close(fd);
  }
  // The third waits 4 seconds, held whole on one slave.
  std::string first, second;
  int held = posting_from(g, "127.0.0.1", &first);
  ASSERT_GE(held, 0);
  auto holds = [&] { return count_of(g.slave_log(1) + g.slave_log(2), "post: held, "); };
  size_t before = holds();
  tcp_send(held, article("<held@jorsil.test>", big) + ".\r\n");
  // Held before the next comes, however slow the machine.
  ASSERT_TRUE(wait_for([&] { return holds() > before; }, 20000)) << g.slave_log(1) << g.slave_log(2);
  // The fourth would wait 9 on the other slave: 1.4 MB held passes 1 MB.
  int refused = posting_from(g, "127.0.0.1", &second);
  ASSERT_GE(refused, 0);
  EXPECT_NE(first, second);
  auto start = std::chrono::steady_clock::now();
  tcp_send(refused, article("<refused@jorsil.test>", big) + ".\r\n");
  EXPECT_EQ(tcp_read_line(refused, 30000), "441 sorry too many posts held back - try again later\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The connection goes on as a reader's.
  EXPECT_EQ(ask(refused, "group t.one\r\n").substr(0, 3), "211");
  close(refused);
  EXPECT_EQ(tcp_read_line(held, 30000).substr(0, 3), "240");
  close(held);
  EXPECT_EQ(stat_on_master(g, "<held@jorsil.test>"), "223");
  EXPECT_EQ(stat_on_master(g, "<refused@jorsil.test>"), "430");
  std::string logs = g.slave_log(1) + g.slave_log(2);
  EXPECT_NE(logs.find("would pass SPAM_HELD_MB"), std::string::npos) << logs;
}

// A slave judges its reader's cancel by the poster it noted when the master
// took the original.
TEST_F(jorsil_e2e, a_cancel_on_a_slave_is_obeyed_only_from_the_poster) {
  ASSERT_TRUE(group_reaches_the_slaves());
  auto post_from = [&](const char* address, const std::string& text) {
    int fd = connect_from(address, g.port);
    if (fd < 0) return std::string("(no connection)");
    tcp_read_line(fd, 10000);
    std::string reply = ask(fd, "post\r\n");
    if (reply.substr(0, 3) == "340") {
      tcp_send(fd, text + ".\r\n");
      reply = tcp_read_line(fd, 30000);
    }
    close(fd);
    return reply;
  };
  auto cancel = [](const std::string& from, const std::string& id) {
    return "From: " + from + "\r\nNewsgroups: t.one\r\nSubject: cmsg cancel <own@jorsil.test>\r\n"
           "Message-ID: " + id + "\r\n\r\ncancel\r\n";
  };
  ASSERT_EQ(post_from("127.0.0.1", article("<own@jorsil.test>", "mine\r\n")).substr(0, 3), "240");
  EXPECT_EQ(post_from("127.0.0.3", cancel("m@b.example", "<c1@jorsil.test>")),
            "441 cancel refused, only the poster of <own@jorsil.test> may cancel it\r\n");
  EXPECT_EQ(post_from("127.0.0.1", cancel("a@b.example", "<c2@jorsil.test>")).substr(0, 3), "240");
  EXPECT_TRUE(wait_for([&] {
    int fd = g.reader();
    tcp_read_line(fd, 10000);
    bool gone = ask(fd, "stat <own@jorsil.test>\r\n").substr(0, 3) == "430";
    close(fd);
    return gone;
  }, 20000));
}

// An id the slave does not hold it asks the master for; a master that does
// not answer leaves the reader waiting a couple of seconds, no longer.
TEST_F(jorsil_e2e, a_lookup_the_master_does_not_answer_gets_430_after_its_deadline) {
  int fd = g.reader();
  tcp_read_line(fd, 10000);
  int master = g.handles()[0];
  kill(master, SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  tcp_send(fd, "stat <late@jorsil.test>\r\n");
  EXPECT_EQ(tcp_read_line(fd, 1000), "");  // the slave waits for the master a while
  EXPECT_EQ(tcp_read_line(fd, 10000), "430 no such article found\r\n");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 5.0);
  kill(master, SIGCONT);
  EXPECT_TRUE(wait_for([&] {
    return (g.slave_log(1) + g.slave_log(2)).find("Got response for timed out request on chan") !=
           std::string::npos;
  }, 20000));
  EXPECT_EQ(ask(fd, "date\r\n").substr(0, 3), "111");
  close(fd);
}

TEST_F(jorsil_e2e, reload_reaches_the_slaves_and_killslaves_brings_them_back) {
  kestrick_run(g.dir, {"-s", "0", "reload"});
  EXPECT_TRUE(wait_for([&] {
    return g.slave_log(1).find("Manager Command (fcmd PASSWORD reload)") != std::string::npos &&
           g.slave_log(2).find("Manager Command (fcmd PASSWORD reload)") != std::string::npos;
  }, 20000));
  std::vector<int> before = g.handles();
  kestrick_run(g.dir, {"-s", "0", "killslaves"});
  EXPECT_TRUE(wait_for([&] { return !alive(before[1]) && !alive(before[2]); }, 30000));
  EXPECT_TRUE(wait_for([&] { return g.handles().size() >= 5; }, 30000)) << g.jlog();
  EXPECT_TRUE(wait_for([&] {
    int fd = g.reader();
    if (fd < 0) return false;
    std::string who = server_of(tcp_read_line(fd, 5000));
    close(fd);
    return who == "S1" || who == "S2";
  }, 30000));
}

TEST_F(jorsil_e2e, link_words_from_readers_are_refused_and_wrong_passwords_stay_out_of_the_logs) {
  int direct = tcp_connect(g.base + 1);
  ASSERT_GE(direct, 0);
  tcp_read_line(direct, 10000);
  struct { std::string line; std::string reply; } cases[] = {
      {"xactive 0 1 2 3 y y\r\n", "480"},
      {"xhresult 5 <x@y> g 1\r\n", "480"},
      {"xtpost 5 240 ok\r\n", "480"},
  };
  for (auto& c : cases) EXPECT_EQ(ask(direct, c.line).substr(0, 3), c.reply) << c.line;
  close(direct);

  // Wrong passwords: never logged, the fifth closes the connection.
  int fd = tcp_connect(g.base + 1);
  tcp_read_line(fd, 10000);
  for (int i = 0; i < 5; i++) tcp_send(fd, "xtslave WRONGPW" + std::to_string(i) + " shutdown\r\n");
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  fd = tcp_connect(g.base + 2);
  tcp_read_line(fd, 10000);
  tcp_send(fd, "xjorsil WRONGPWJ\r\n");
  EXPECT_EQ(ask(fd, "date\r\n").substr(0, 3), "111");  // no "Hi there" came first
  close(fd);
  fd = tcp_connect(g.base + 1);
  tcp_read_line(fd, 10000);
  EXPECT_EQ(ask(fd, "xtrealip 1.2.3.4\r\n"), "502 Permission denied\r\n");
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  // A slave-bound order sent to the master changes nothing.
  int master = tcp_connect(g.base);
  tcp_read_line(master, 10000);
  tcp_send(master, "xtslave " + password + " newgroup x.forced y 7\r\n");
  EXPECT_EQ(ask(master, "group x.forced\r\n").substr(0, 3), "411");
  close(master);

  fd = g.reader();
  tcp_read_line(fd, 10000);
  EXPECT_EQ(ask(fd, "date\r\n").substr(0, 3), "111");  // the slaves are still up
  close(fd);
  for (const std::string& log : {g.master_log(), g.slave_log(1), g.slave_log(2)})
    EXPECT_EQ(log.find("WRONGPW"), std::string::npos);
}

// One count for the whole group: a guesser whose connections jorsil hands
// to one slave and then the other is shut out on both after the free tries
// of one address, on the master too, and on a slave started again; kestrick
// (the key) still reaches every process.
TEST_F(jorsil_e2e, wrong_manager_passwords_count_once_over_every_process_of_the_group) {
  const std::string refused =
      "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n281 Completed\r\n";
  auto fcmd_via = [&](int fd, const std::string& pw) {
    tcp_read_line(fd, 10000);
    tcp_send(fd, "fcmd " + pw + " help\r\n");
    std::string text;
    for (std::string line; !(line = tcp_read_line(fd, 10000)).empty();) {
      text += line;
      if (line == "281 Completed\r\n") break;
    }
    close(fd);
    return text;
  };
  // Ten wrong ones, three a second, each on a new connection: the slaves
  // take them in turn, five each.
  for (int i = 0; i < 10; i++) {
    int fd = connect_from("127.0.0.3", g.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcmd_via(fd, "Wrong" + std::to_string(i)), refused) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(340));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 2; i++) EXPECT_EQ(fcmd_via(connect_from("127.0.0.3", g.port), password), refused) << i;
  EXPECT_EQ(fcmd_via(connect_from("127.0.0.3", g.base), password), refused);
  EXPECT_NE(fcmd_via(connect_from("127.0.0.4", g.port), password).find("100 Legal manager commands"),
            std::string::npos);
  for (const char* n : {"0", "1", "2"}) {
    kestrick_result r = kestrick_run(g.dir, {"-s", n, "help"});
    EXPECT_NE(r.out.find("100 Legal manager commands"), std::string::npos) << n << r.out;
  }

  // Slave 1 killed and started again by jorsil finds the count as it was.
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  kill(pids[1], SIGKILL);
  ASSERT_TRUE(g.slave_answers(1));
  EXPECT_EQ(fcmd_via(connect_from("127.0.0.3", g.base + 1), password), refused);
}

TEST_F(jorsil_e2e, a_killed_slave_is_restarted_and_the_manager_shutdown_stops_the_group) {
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  kill(pids[2], SIGKILL);
  EXPECT_TRUE(wait_for([&] { return g.jlog().find("Restarting missing slave process") != std::string::npos; },
                       10000));
  EXPECT_TRUE(g.slave_answers(2));

  ASSERT_TRUE(wait_for([&] { return count_of(g.master_log(), "slave: Connection from slave on port") >= 3; },
                       30000));
  // The restarted slave began a new log of its own; the others kept theirs.
  EXPECT_TRUE(std::filesystem::exists(g.dir.file("log/torva2.log_2")));
  EXPECT_FALSE(std::filesystem::exists(g.dir.file("log/torva2.log_1")));
  EXPECT_FALSE(std::filesystem::exists(g.dir.file("log/torva2.log")));
  // A second slave 1 started by hand ends without moving the running one's log.
  pid_t twin = fork();
  if (twin == 0) {
    if (chdir(g.dir.path.c_str()) != 0) _exit(99);
    execl(TORVA_BIN, TORVA_BIN, "-s", "1", static_cast<char*>(nullptr));
    _exit(97);
  }
  ASSERT_GT(twin, 0);
  bool twin_ended = wait_for([&] { return waitpid(twin, nullptr, WNOHANG) == twin; }, 30000);
  if (!twin_ended) {
    kill(twin, SIGKILL);
    waitpid(twin, nullptr, 0);
  }
  EXPECT_TRUE(twin_ended);
  EXPECT_FALSE(std::filesystem::exists(g.dir.file("log/torva2.log_1")));
  expect_shutdown_stops_the_group(g, "0", 40000);
  // jorsil ends the slaves, then the master, each by its own orderly stop.
  for (int n : {1, 2}) EXPECT_NE(g.slave_log(n).find("SHUTDOWN: torva_exit Terminated"), std::string::npos) << n;
  EXPECT_NE(g.master_log().find("SHUTDOWN: torva_exit Terminated"), std::string::npos);
}

// A slave that is down takes no new reader: each goes to a slave that
// runs, none hears 400. Here slave 1 is killed and held back, its restarts
// failing while the program is gone; once it can start again it takes
// readers again.
TEST(jorsil_route_e2e, a_slave_held_down_is_passed_over_for_new_readers) {
  process_group g;
  g.configure("", 4);
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 4u);
  auto greeted_by = [&](int readers) {
    std::vector<std::string> seen;
    for (int i = 0; i < readers; i++) {
      int fd = g.reader();
      EXPECT_GE(fd, 0);
      if (fd < 0) break;
      seen.push_back(server_of(tcp_read_line(fd, 10000)));
      close(fd);
    }
    return seen;
  };
  auto only_the_running_ones = [&](const std::vector<std::string>& seen) {
    ASSERT_EQ(seen.size(), 9u);
    for (const std::string& s : seen) EXPECT_TRUE(s == "S2" || s == "S3") << s << g.jlog();
    // In turn over the two that serve.
    for (size_t i = 1; i < seen.size(); i++) EXPECT_NE(seen[i], seen[i - 1]) << i;
  };
  const std::string program = g.dir.file("conf/torva");
  std::filesystem::remove(program);
  ASSERT_EQ(kill(pids[1], SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return g.jlog().find("Problem with spawn") != std::string::npos; }, 10000))
      << g.jlog();
  ASSERT_NO_FATAL_FAILURE(only_the_running_ones(greeted_by(9)));
  // Still held back at its next tries.
  ASSERT_TRUE(wait_for([&] { return count_of(g.jlog(), "Problem with spawn") >= 2; }, 10000)) << g.jlog();
  ASSERT_NO_FATAL_FAILURE(only_the_running_ones(greeted_by(9)));

  std::filesystem::create_symlink(TORVA_BIN, program);
  ASSERT_TRUE(g.slave_answers(1)) << g.jlog();
  ASSERT_TRUE(wait_for([&] {
    std::vector<std::string> again = greeted_by(3);
    return std::find(again.begin(), again.end(), "S1") != again.end();
  }, 30000)) << g.jlog();
}

// The stop words mean one thing wherever they are sent, and the answer
// comes before any process ends: exit ends the process it reaches (jorsil
// starts it again), shutdown the whole group (a slave hands it to its
// master). A word that was not done says so in kestrick's exit status.
TEST(jorsil_stop, exit_ends_one_process_and_shutdown_the_group_from_any_process) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);

  kestrick_result r = kestrick_run(g.dir, {"-s", "1", "exit"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "SLAVE EXITING, USE:\n    kestrick -s 0 shutdown \n to shutdown jorsil and slaves.\n281 Completed\n");
  ASSERT_TRUE(wait_for([&] { return !running(pids[1]); }, 10000));
  ASSERT_TRUE(g.slave_answers(1)) << g.jlog();
  EXPECT_TRUE(running(pids[0]));
  EXPECT_TRUE(running(pids[2]));

  r = kestrick_run(g.dir, {"-s", "0", "exit"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, " Exiting \n281 Completed\n");
  ASSERT_TRUE(wait_for([&] { return !running(pids[0]); }, 10000));
  ASSERT_TRUE(g.slave_answers(0)) << g.jlog();
  EXPECT_TRUE(running(pids[2]));
  EXPECT_TRUE(running(g.jorsil));

  // A slave that cannot reach its master does nothing and says so.
  ASSERT_TRUE(wait_for([&] { return g.handles().size() == 5u; }, 10000)) << g.jlog();
  pids = g.handles();
  ASSERT_EQ(kill(g.jorsil, SIGSTOP), 0);
  ASSERT_EQ(kill(pids[4], SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return !running(pids[4]); }, 10000));
  r = kestrick_run(g.dir, {"-s", "2", "shutdown"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("the master could not be reached, nothing was done"), std::string::npos) << r.out;
  ASSERT_EQ(kill(g.jorsil, SIGCONT), 0);
  EXPECT_TRUE(running(pids[2]));
  ASSERT_TRUE(g.slave_answers(0)) << g.jlog();
  // jorsil linked to the master it started again.
  ASSERT_TRUE(wait_for([&] {
    std::string jl = g.jlog();
    size_t linked = jl.rfind("Link successful !");
    return linked != std::string::npos && linked > jl.rfind("Handle ");
  }, 30000)) << g.jlog();

  expect_shutdown_stops_the_group(g, "2", 70000);
  std::string jl = g.jlog();
  EXPECT_EQ(jl.find("Restarting missing slave process", jl.find("stopping the group")), std::string::npos) << jl;
}

// SIGTERM to jorsil (a service manager stopping it) stops the whole group
// in order, as the manager's shutdown does: no master or slave runs on
// unwatched, and each ends through its own orderly exit. So does a Ctrl-C
// at the terminal, a SIGINT to jorsil's process group: the processes of the
// group are in groups of their own, so jorsil alone gets it, instead of
// every one ending at once while jorsil would start them again.
TEST(jorsil_stop, a_signal_to_jorsil_stops_the_whole_group_in_order) {
  struct Case {
    const char* what;
    int signal_number;
    bool to_group;  // to jorsil's process group, as the terminal sends it
    const char* logged;
  } cases[] = {{"SIGTERM to jorsil", SIGTERM, false, "Signal 15: stopping the group"},
               {"Ctrl-C at the terminal", SIGINT, true, "Signal 2: stopping the group"},
               {"SIGHUP to jorsil", SIGHUP, false, "Signal 1: stopping the group"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    process_group g;
    g.configure();
    g.start(nullptr, true);
    ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
    std::vector<int> pids = g.handles();
    ASSERT_EQ(pids.size(), 3u);
    for (int pid : pids) EXPECT_NE(getpgid(pid), g.jorsil) << pid;
    ASSERT_EQ(kill(c.to_group ? -g.jorsil : g.jorsil, c.signal_number), 0);
    // An orderly stop: a service manager sees no failure.
    int status = -1;
    EXPECT_TRUE(g.jorsil_ended(70000, &status)) << g.jlog();
    EXPECT_EQ(status, 0);
    g.jorsil = -1;
    EXPECT_TRUE(wait_for([&] {
      for (int pid : pids)
        if (alive(pid)) return false;
      return true;
    }, 10000)) << g.jlog();
    std::string log = g.jlog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("Restarting missing slave process"), std::string::npos) << log;
    // Each through its own orderly exit, on the SIGTERM jorsil sent it.
    EXPECT_NE(g.master_log().find("SHUTDOWN: torva_exit Terminated"), std::string::npos) << g.master_log();
    EXPECT_NE(g.master_log().find("Exit completed"), std::string::npos);
    for (int n : {1, 2}) {
      EXPECT_NE(g.slave_log(n).find("SHUTDOWN: torva_exit Terminated"), std::string::npos) << n;
      EXPECT_NE(g.slave_log(n).find("Exit completed"), std::string::npos) << n;
    }
  }
}

// A jorsil started with -restart, over processes of the group it did not
// start (here started by hand), knows no process ids: its SIGTERM asks the
// master, which stops the slaves and then itself.
TEST(jorsil_stop, sigterm_to_a_reattached_jorsil_stops_the_group_through_the_master) {
  process_group g;
  g.configure();
  std::vector<int> pids;
  for (int n = 0; n < 3; n++) {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (chdir(g.dir.path.c_str()) != 0) _exit(99);
      std::string number = std::to_string(n);
      execl(TORVA_BIN, TORVA_BIN, "-s", number.c_str(), static_cast<char*>(nullptr));
      _exit(97);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  struct reaper {
    std::vector<int>& pids;
    ~reaper() {
      for (int pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pids};
  ASSERT_TRUE(wait_for([&] { return count_of(g.master_log(), "slave: Connection from slave on port") >= 2; }, 60000))
      << g.master_log();
  g.start("-restart");
  ASSERT_TRUE(wait_for([&] {
    std::string log = g.jlog();
    return log.find("argv[1] = -restart") != std::string::npos && log.find("Link successful !") != std::string::npos;
  }, 30000)) << g.jlog();
  ASSERT_EQ(kill(g.jorsil, SIGTERM), 0);
  EXPECT_TRUE(g.jorsil_ended(70000)) << g.jlog();
  g.jorsil = -1;
  bool ended = wait_for([&] {
    for (int pid : pids)
      if (running(pid)) return false;
    return true;
  }, 60000);
  EXPECT_TRUE(ended) << g.jlog();
  EXPECT_NE(g.slave_log(1).find("slave: Master asked us to shut down"), std::string::npos);
  EXPECT_NE(g.master_log().find("Exit completed"), std::string::npos);
}

// A slave reads the group table at start and links to the master later: a
// group made in between reaches it at the link, not only by the notices to
// the slaves linked when it was made.
TEST(jorsil_groups, a_group_made_before_a_slave_linked_is_known_to_it) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  std::string table = read_file(g.dir.file("work/active.dat"));
  // Held, jorsil cannot start slave 2 again until the group is made.
  kill(g.jorsil, SIGSTOP);
  kill(pids[2], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return g.master_log().find("slave: Lost connection from SLAVE") != std::string::npos; },
                       20000));
  kestrick_result r = kestrick_run(g.dir, {"-s", "0", "newgroup", "t.late", "y"});
  ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  // The new slave reads the table as it was before the group was made, as
  // one that started earlier did.
  g.dir.write("work/active.dat", table);
  kill(g.jorsil, SIGCONT);
  ASSERT_TRUE(wait_for([&] { return count_of(g.master_log(), "slave: Connection from slave on port") >= 3; },
                       30000)) << g.jlog();
  for (int n : {1, 2}) {
    std::string answer;
    EXPECT_TRUE(wait_for([&] {
      int fd = tcp_connect(g.base + n);
      if (fd < 0) return false;
      tcp_read_line(fd, 5000);
      answer = ask(fd, "GROUP t.late\r\n");
      close(fd);
      return answer.substr(0, 4) == "211 ";
    }, 10000)) << "slave " << n << ": " << answer << g.slave_log(n);
  }
}

// A slave started again while the master runs reads group files that may
// be a minute behind: it greets no reader before it holds the ranges the
// master reached meanwhile, even of a group nobody posts to again.
TEST(jorsil_groups, a_slave_that_links_late_greets_readers_with_the_masters_ranges) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  kestrick_result r = kestrick_run(g.dir, {"-s", "0", "newgroup", "t.quiet", "y"});
  ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  ASSERT_TRUE(wait_for([&] { return read_file(g.dir.file("work/active.dat")).find("t.quiet ") != std::string::npos; },
                       20000));
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  // Held, jorsil cannot start slave 2 again until the articles are in.
  kill(g.jorsil, SIGSTOP);
  kill(pids[2], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return g.master_log().find("slave: Lost connection from SLAVE") != std::string::npos; },
                       20000));
  std::string table = read_file(g.dir.file("work/active.dat"));
  bool has_pat = std::filesystem::exists(g.dir.file("work/active.pat"));
  std::string pat = read_file(g.dir.file("work/active.pat"));
  const int posts = 4;
  int fd = tcp_connect(g.base);
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  for (int i = 0; i < posts; i++) {
    ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
    ASSERT_EQ(ask(fd, "From: a@b.example\r\nNewsgroups: t.quiet\r\nSubject: q" + std::to_string(i) +
                          "\r\n\r\nbody\r\n.\r\n"),
              "240 article posted ok\r\n");
  }
  close(fd);
  // The new slave reads the files as they were before the posts.
  g.dir.write("work/active.dat", table);
  if (has_pat) g.dir.write("work/active.pat", pat);
  kill(g.jorsil, SIGCONT);
  // The first answer the new slave gives is the master's range.
  std::string greeting, answer;
  ASSERT_TRUE(wait_for([&] {
    fd = tcp_connect(g.base + 2);
    if (fd < 0) return false;
    greeting = tcp_read_line(fd, 30000);
    answer = greeting.empty() ? "" : ask(fd, "GROUP t.quiet\r\n");
    close(fd);
    return !greeting.empty();
  }, 30000)) << g.jlog();
  EXPECT_EQ(jorsil_process_of(greeting), "S2") << greeting;
  EXPECT_EQ(answer.rfind("211 " + std::to_string(posts) + " ", 0), 0u) << answer << g.slave_log(2);
}

// A slave up before its master (one that starts slowly) keeps its readers
// waiting, asks for the master again each second, and greets them once it
// has the master's groups.
TEST(jorsil_groups, a_slave_up_before_its_master_greets_readers_once_it_has_the_masters_groups) {
  process_group g;
  g.configure();
  auto start = [&](const char* n) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(g.dir.path.c_str()) != 0) _exit(99);
      execl(TORVA_BIN, TORVA_BIN, "-s", n, static_cast<char*>(nullptr));
      _exit(97);
    }
    return pid;
  };
  struct reaper {
    std::vector<pid_t> pids;
    ~reaper() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } processes;
  processes.pids.push_back(start("1"));
  int fd = -1;
  ASSERT_TRUE(wait_for([&] { return (fd = tcp_connect(g.base + 1)) >= 0; }, 30000)) << g.slave_log(1);
  ASSERT_TRUE(wait_for([&] { return g.slave_log(1).find("readers wait for the master") != std::string::npos; },
                       30000))
      << g.slave_log(1);
  EXPECT_EQ(tcp_read_line(fd, 2500), "") << "greeted before it heard from the master";
  processes.pids.push_back(start("0"));
  std::string greeting = tcp_read_line(fd, 30000);
  EXPECT_EQ(jorsil_process_of(greeting), "S1") << greeting << g.slave_log(1);
  // control is made by the master as it starts; the slave's files lacked it.
  EXPECT_EQ(ask(fd, "GROUP control\r\n").substr(0, 4), "211 ") << g.slave_log(1);
  close(fd);
  EXPECT_NE(g.slave_log(1).find("caught up with the master"), std::string::npos) << g.slave_log(1);
}

// newgroup answers once every linked slave has the group, so a post
// through a slave right after it is taken and each slave selects the group
// at once; kestrick without -s reaches the master in a group. A slave that
// does not answer holds the answer up to its bound and is named in it.
TEST(jorsil_groups, newgroup_answers_once_every_slave_knows_the_group) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  // Slave n's answer to GROUP name, straight at its port.
  auto group_at = [&](int n, const std::string& name) {
    int s = tcp_connect(g.base + n);
    if (s < 0) return std::string();
    tcp_read_line(s, 10000);
    std::string answer = ask(s, "GROUP " + name + "\r\n");
    close(s);
    return answer;
  };
  for (int i = 0; i < 4; i++) {
    std::string name = "t.fresh" + std::to_string(i);
    int fd = g.reader();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 10000);
    kestrick_result r = kestrick_run(g.dir, {"-v", "newgroup", name, "y"});
    ASSERT_NE(r.out.find("S0, posting OK"), std::string::npos) << r.out;
    ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("confirm"), std::string::npos) << r.out;
    EXPECT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
    EXPECT_EQ(ask(fd, "From: a@b.example\r\nNewsgroups: " + name + "\r\nSubject: first\r\n\r\nbody\r\n.\r\n"),
              "240 article posted ok\r\n")
        << name;
    close(fd);
    for (int n : {1, 2}) EXPECT_EQ(group_at(n, name).substr(0, 4), "211 ") << "slave " << n << " " << name;
  }

  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  kill(pids[2], SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  kestrick_result r = kestrick_run(g.dir, {"newgroup", "t.held", "y"}, 60000);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(pids[2], SIGCONT);
  EXPECT_NE(r.out.find(" Slave 2 did not confirm it within 10 seconds\n281 Completed\n"), std::string::npos)
      << r.out;
  EXPECT_GE(waited, 9.0);
  EXPECT_LT(waited, 30.0);
  // The one that answered has it; the other applies the notice once it runs.
  for (int n : {1, 2}) {
    std::string answer;
    EXPECT_TRUE(wait_for([&] { return (answer = group_at(n, "t.held")).substr(0, 4) == "211 "; }, 20000))
        << n << ": " << answer;
  }
}

// kestrick -s N reaches process N, but a word that changes what the group
// serves acts through the master whichever process it is sent to: when its
// answer comes every process serves the change. A word about a process
// itself still answers for the process it reaches.
TEST(jorsil_manager, words_sent_to_any_slave_are_seen_by_every_process_when_answered) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  // Process n's greeting and its answer to a command, straight at its port.
  auto at = [&](int n, const std::string& command, std::string* greeting = nullptr) {
    int s = tcp_connect(g.base + n);
    if (s < 0) return std::string("(no connection)");
    std::string hello = tcp_read_line(s, 10000);
    if (greeting) *greeting = hello;
    std::string answer = command.empty() ? "" : ask(s, command + "\r\n");
    close(s);
    return answer;
  };
  auto every_process = [&](const std::string& command, const std::string& start) {
    std::string seen;
    for (int n : {0, 1, 2}) {
      std::string answer = at(n, command);
      if (answer.rfind(start, 0) != 0) seen += " S" + std::to_string(n) + ": " + answer;
    }
    return seen;
  };
  for (const char* via : {"2", "1"}) {
    SCOPED_TRACE(std::string("through slave ") + via);
    std::string name = std::string("t.via") + via;
    kestrick_result r = kestrick_run(g.dir, {"-s", via, "newgroup", name, "y"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("New group {" + name + "}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
    EXPECT_EQ(every_process("GROUP " + name, "211 "), "");
    EXPECT_NE(read_file(g.dir.file("work/active.dat")).find(name + " "), std::string::npos);
    r = kestrick_run(g.dir, {"-s", via, "rmgroup", name});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1 groups marked for delete"), std::string::npos) << r.out;
    EXPECT_EQ(every_process("GROUP " + name, "411 "), "");
  }
  // A word each process carries out for itself: reload, with a new welcome.
  std::string conf = read_file(g.dir.file("torva.conf"));
  g.dir.write("torva.conf", conf + "WELCOME A welcome set by reload\n");
  kestrick_result r = kestrick_run(g.dir, {"-s", "2", "reload"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (int n : {0, 1, 2}) {
    std::string greeting;
    at(n, "", &greeting);
    EXPECT_NE(greeting.find("A welcome set by reload"), std::string::npos) << n << ": " << greeting;
  }
  // A word about the process itself: slave 2 alone stops logging its
  // commands (the group logs at flush level, past debug).
  r = kestrick_run(g.dir, {"-s", "2", "loglvl", "info"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string marked = "cmd: STAT <marker@loglvl.test>";
  for (int n : {0, 1, 2}) EXPECT_EQ(at(n, "STAT <marker@loglvl.test>").substr(0, 4), "430 ") << n;
  EXPECT_TRUE(wait_for([&] {
    return g.slave_log(1).find(marked) != std::string::npos && g.master_log().find(marked) != std::string::npos;
  }, 10000));
  EXPECT_EQ(g.slave_log(2).find(marked), std::string::npos);
  // killslaves through a slave restarts every slave, that one too, which
  // still answers before it goes.
  std::vector<int> before = g.handles();
  ASSERT_EQ(before.size(), 3u);
  r = kestrick_run(g.dir, {"-s", "1", "killslaves"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  EXPECT_TRUE(wait_for([&] { return !alive(before[1]) && !alive(before[2]); }, 30000));
  EXPECT_TRUE(alive(before[0]));
}

// Reads by message-id on a slave answer from what the slave sees itself:
// the history the master wrote and the spool. XHDR and XPAT by id answer
// as STAT does; with its master stopped, killed or starting again a slave
// still serves every article it holds at once, and an id it does not hold
// is answered 430 within a couple of seconds, the commands behind it
// following.
struct read_group : process_group {
  // Articles fed to the master straight at its port; false at a refusal.
  bool feed(const std::string& tag, int count) {
    int fd = tcp_connect(base);
    if (fd < 0) return false;
    tcp_read_line(fd, 10000);
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
      std::string id = "<" + tag + std::to_string(i) + "@reads.test>";
      ok = ihave(fd, id,
                 "Path: peer!not-for-mail\r\nFrom: a@b.example\r\nNewsgroups: t.one\r\nSubject: read " +
                     tag + std::to_string(i) + "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
                     "\r\n\r\nbody of " + tag + "\r\n") == "235 article transferred ok\r\n";
    }
    close(fd);
    return ok;
  }
  // A connection straight to process n, greeting read.
  int at(int n) {
    int fd = tcp_connect(base + n);
    if (fd >= 0) tcp_read_line(fd, 10000);
    return fd;
  }
  // The newest history line is on disk: the master writes its lines at its
  // next background pass at the latest.
  bool written(const std::string& id) {
    return wait_for([&] { return read_file(dir.file("history/history.dat")).find(id + "\t") != std::string::npos; },
                    10000);
  }
};

TEST(jorsil_reads, xhdr_and_xpat_by_id_on_a_slave_answer_as_stat_does) {
  read_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_EQ(kestrick_run(g.dir, {"newgroup", "t.one", "y"}).status, 0);
  ASSERT_TRUE(g.feed("x", 3));
  const std::string id = "<x1@reads.test>";
  for (int n : {0, 1, 2}) {
    SCOPED_TRACE("process " + std::to_string(n));
    int fd = g.at(n);
    ASSERT_GE(fd, 0);
    std::string stat = ask(fd, "STAT " + id + "\r\n");
    ASSERT_EQ(stat.substr(0, 4), "223 ") << stat;
    std::string number = stat.substr(4, stat.find(' ', 4) - 4);
    EXPECT_EQ(ask_all(fd, "XHDR subject " + id + "\r\n"),
              "221 subject fields follow\r\n" + number + " read x1\r\n.\r\n");
    EXPECT_EQ(ask_all(fd, "XPAT Subject " + id + " *x1\r\n"),
              "221 Subject fields follow\r\n" + number + " read x1\r\n.\r\n");
    EXPECT_EQ(ask_all(fd, "XPAT Subject " + id + " *x2\r\n"), "221 Subject fields follow\r\n.\r\n");
    EXPECT_EQ(ask(fd, "XHDR subject <none@reads.test>\r\n"), "430 item not found\r\n");
    close(fd);
  }
}

// Long header values read whole on the master and on each slave.
TEST(jorsil_reads, xhdr_and_xpat_give_and_match_long_header_values_whole_on_every_process) {
  read_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_EQ(kestrick_run(g.dir, {"newgroup", "t.one", "y"}).status, 0);
  long_headers a("<long@reads.test>");
  int fd = tcp_connect(g.base);
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  ASSERT_EQ(ihave(fd, a.id, a.article("t.one")), "235 article transferred ok\r\n");
  close(fd);
  ASSERT_TRUE(g.written(a.id));
  for (int n : {0, 1, 2}) {
    SCOPED_TRACE("process " + std::to_string(n));
    fd = g.at(n);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for([&] { return ask(fd, "GROUP t.one\r\n").substr(0, 4) == "211 "; }, 10000));
    std::string stat = ask(fd, "STAT " + a.id + "\r\n");
    ASSERT_EQ(stat.substr(0, 4), "223 ") << stat;
    a.expect_whole(fd, stat.substr(4, stat.find(' ', 4) - 4));
    close(fd);
  }
}

TEST(jorsil_reads, a_slave_serves_what_it_holds_while_its_master_is_stopped_or_restarts) {
  read_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_EQ(kestrick_run(g.dir, {"newgroup", "t.one", "y"}).status, 0);
  ASSERT_TRUE(g.feed("s", 20));
  ASSERT_TRUE(g.written("<s19@reads.test>"));
  int master = g.handles()[0];
  using clock = std::chrono::steady_clock;
  // Every article by id, then one the slave does not hold and a command
  // pipelined behind it: the seconds all that took.
  auto reads = [&](int fd, const std::string& tag) {
    auto t0 = clock::now();
    for (int i = 0; i < 20; i++) {
      std::string id = "<s" + std::to_string(i) + "@reads.test>";
      std::string stat = ask(fd, "STAT " + id + "\r\n");
      EXPECT_EQ(stat.substr(0, 4), "223 ") << tag << " " << id;
      if (i % 5) continue;
      std::string article = ask_all(fd, "ARTICLE " + id + "\r\n");
      EXPECT_EQ(article.substr(0, 4), "220 ") << tag << " " << article;
      EXPECT_NE(article.find("\r\n\r\nbody of s\r\n.\r\n"), std::string::npos) << tag << " " << article;
    }
    EXPECT_LT(std::chrono::duration<double>(clock::now() - t0).count(), 2.0) << tag;
    tcp_send(fd, "STAT <nowhere@reads.test>\r\nDATE\r\n");
    EXPECT_EQ(tcp_read_line(fd, 10000), "430 no such article found\r\n") << tag;
    EXPECT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "111 ") << tag;
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  int fd = g.at(1);
  ASSERT_GE(fd, 0);
  kill(master, SIGSTOP);
  double stopped = reads(fd, "master stopped");
  kill(master, SIGCONT);
  EXPECT_LT(stopped, 6.0);
  // Killed: jorsil starts it again, and the slave links to the new one.
  kill(master, SIGKILL);
  double restarting = reads(fd, "master restarting");
  EXPECT_LT(restarting, 6.0);
  ASSERT_TRUE(wait_for([&] { return g.handles().size() >= 4; }, 30000)) << g.jlog();
  // What the new master takes is read through the slave again.
  ASSERT_TRUE(wait_for([&] { return g.feed("n", 1); }, 30000));
  std::string stat;
  EXPECT_TRUE(wait_for([&] { return (stat = ask(fd, "STAT <n0@reads.test>\r\n")).substr(0, 4) == "223 "; }, 10000))
      << stat;
  close(fd);
}

// A post acknowledged through one slave is read by its id at once through
// the other: the slave that is asked looks in the history it maps, and for
// a line the master holds yet, asks the master, which sees its own held
// lines too.
TEST(jorsil_reads, an_acknowledged_post_reads_back_by_id_at_once_through_the_other_slave) {
  read_group g;
  // One poster posts them all: no posting-rate wait.
  g.configure("SPAM_NPOST 100000\n");
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_EQ(kestrick_run(g.dir, {"newgroup", "t.one", "y"}).status, 0);
  int poster = g.at(1);
  int reader = g.at(2);
  ASSERT_GE(poster, 0);
  ASSERT_GE(reader, 0);
  const int posts = 1000;
  int missing = 0;
  std::string first_missing;
  for (int i = 0; i < posts; i++) {
    std::string id = "<back" + std::to_string(i) + "@reads.test>";
    ASSERT_EQ(ask(poster, "POST\r\n").substr(0, 4), "340 ") << i;
    tcp_send(poster, "From: a@b.example\r\nNewsgroups: t.one\r\nSubject: back " + std::to_string(i) +
                         "\r\nMessage-ID: " + id + "\r\n\r\nbody " + std::to_string(i) + "\r\n.\r\n");
    ASSERT_EQ(tcp_read_line(poster, 30000), "240 article posted ok\r\n") << i;
    std::string stat = ask(reader, "STAT " + id + "\r\n");
    if (stat.substr(0, 4) != "223 " && missing++ == 0) first_missing = id + ": " + stat;
    if (i % 100 == 0) {
      std::string article = ask_all(reader, "ARTICLE " + id + "\r\n");
      EXPECT_NE(article.find("\r\n\r\nbody " + std::to_string(i) + "\r\n.\r\n"), std::string::npos) << article;
    }
  }
  EXPECT_EQ(missing, 0) << "first: " << first_missing;
  close(poster);
  close(reader);
}

// The manager deletes a cross-posted article on the master; after the
// slaves' pause they read the store again and no longer serve it, in any
// of its groups, by number or by id.
TEST(jorsil_killitem, killitem_on_the_master_removes_a_cross_post_from_the_slaves) {
  process_group g;
  // The slaves' logs keep the pause lines: no rotation by size.
  g.configure("DEBUG_ROTATE 100000000\n");
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  const std::vector<std::string> groups = {"t.one", "t.two", "t.three"};
  for (const char* name : {"t.one", "t.two", "t.three"}) {
    kestrick_result r = kestrick_run(g.dir, {"-s", "0", "newgroup", name, "y"});
    ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  }
  int feed = connect_from("127.0.0.2", g.port);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(server_of(tcp_read_line(feed, 10000)), "S0");
  const std::string id = "<cross@jorsil.test>";
  ASSERT_EQ(ask(feed, "IHAVE " + id + "\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(feed, "From: a@b.example\r\nNewsgroups: t.one,t.two,t.three\r\nSubject: cross\r\n"
                      "Message-ID: " + id + "\r\nDate: " + date_now() +
                      "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n"),
            "235 article transferred ok\r\n");
  close(feed);

  // The article's number in each group, from its Xref.
  std::map<std::string, int> numbers;
  {
    int fd = tcp_connect(g.base + 1);
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 10000);
    std::string head;
    ASSERT_TRUE(wait_for([&] {
      head = ask_all(fd, "HEAD " + id + "\r\n");
      return head.substr(0, 3) == "221";
    }, 30000)) << head;
    close(fd);
    for (const std::string& name : groups) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(head, m, std::regex(" " + name + ":([0-9]+)"))) << head;
      numbers[name] = std::atoi(m[1].str().c_str());
    }
  }
  // Each slave's answer for the article by number in every group, and by id.
  auto codes = [&](int slave) {
    std::string got;
    int fd = tcp_connect(g.base + slave);
    if (fd < 0) return got;
    tcp_read_line(fd, 10000);
    for (const std::string& name : groups) {
      ask(fd, "GROUP " + name + "\r\n");
      got += ask(fd, "STAT " + std::to_string(numbers[name]) + "\r\n").substr(0, 3) + " ";
    }
    got += ask(fd, "STAT " + id + "\r\n").substr(0, 3);
    close(fd);
    return got;
  };
  for (int slave : {1, 2}) {
    std::string seen;
    EXPECT_TRUE(wait_for([&] { return (seen = codes(slave)) == "223 223 223 223"; }, 30000))
        << slave << ": " << seen;
  }

  kestrick_result r = kestrick_run(g.dir, {"-s", "0", "killitem", id});
  EXPECT_EQ(count_of(r.out, "Kill cross post "), 3u) << r.out;
  for (const std::string& name : groups)
    EXPECT_NE(r.out.find("Kill cross post " + name + ":" + std::to_string(numbers[name])),
              std::string::npos)
        << r.out;
  for (int slave : {1, 2}) {
    std::string seen;
    EXPECT_TRUE(wait_for([&] { return (seen = codes(slave)) == "423 423 423 430"; }, 30000))
        << slave << ": " << seen;
  }
  EXPECT_TRUE(wait_for([&] {
    return g.slave_log(1).find("slave: Starting again") != std::string::npos;
  }, 10000)) << g.slave_log(1);
}

// A line reader over a blocking socket, buffered: thousands of replies
// are read without a system call per byte.
struct line_reader {
  int fd;
  std::string buf;
  // The next line with its CR LF; "" when none came within ms.
  std::string line(int ms) {
    for (;;) {
      size_t end = buf.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buf.substr(0, end + 2);
        buf.erase(0, end + 2);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      char more[65536];
      ssize_t n = poll(&p, 1, ms) == 1 ? recv(fd, more, sizeof more, 0) : 0;
      if (n <= 0) return "";
      buf.append(more, size_t(n));
    }
  }
};

// A feed peer streams articles into four groups at about 2,000 a second
// while two readers, one on each slave, ask their slave for every id the
// master has acknowledged, as soon as the 239 came. Each id must be served
// within 5 seconds of being asked for; the slaves must not keep answering
// 430 for articles the master took long before.
// A kill while the master rebuilds its index leaves rebuild.dat and, as the
// rebuild writes with write-back, zeros between good records of dbi.idx.
// Started again by jorsil, the master must come up and make the index again
// instead of being refused at every restart; then the slaves serve every
// article.
TEST(jorsil_rebuild, an_interrupted_rebuild_is_done_again_and_the_slaves_serve_every_article) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  kestrick_result made = kestrick_run(g.dir, {"-s", "0", "newgroup", "t.one", "y"});
  ASSERT_NE(made.out.find("281 Completed"), std::string::npos) << made.out;
  const int total = 1000;
  std::vector<std::string> ids;
  int feed = connect_from("127.0.0.2", g.port);
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, 10000);
  for (int i = 0; i < total; i++) {
    ids.push_back("<rebuilt" + std::to_string(i) + "@jorsil.test>");
    ASSERT_EQ(ihave(feed, ids.back(), "Path: peer!not-for-mail\r\n" + article(ids.back(), "body\r\n")),
              "235 article transferred ok\r\n");
  }
  close(feed);
  ASSERT_EQ(kill(g.jorsil, SIGTERM), 0);
  ASSERT_TRUE(g.jorsil_ended(70000)) << g.jlog();
  g.jorsil = -1;

  std::string torn = read_file(g.dir.file("work/dbi.idx"));
  ASSERT_EQ(torn.size(), size_t(total) * 20);
  torn.replace(4000, 8000, std::string(8000, '\0'));
  g.dir.write("work/dbi.idx", torn);
  g.dir.write("work/rebuild.dat", "1 0 0 0 0 0 0 0\n");
  g.dir.write("work/dbi.chk", "Database Check File\n");
  g.start();
  // The rebuild's debug lines may move the master's log on to its next
  // generation, so both are read, and the slaves are asked at their ports.
  auto master_logs = [&] { return read_file(g.dir.file("log/torva2.log")) + g.master_log(); };
  ASSERT_TRUE(wait_for([&] { return master_logs().find("Rebuild completed") != std::string::npos; }, 120000))
      << g.jlog() << master_logs();
  ASSERT_TRUE(g.slave_answers(1) && g.slave_answers(2)) << g.jlog() << g.slave_log(1) << master_logs();
  EXPECT_EQ(master_logs().find("records damaged"), std::string::npos);
  // Each slave serves every article, once it has taken the new index.
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    int missing = 0;
    EXPECT_TRUE(wait_for([&] {
      int fd = tcp_connect(g.base + n);
      if (fd < 0) return false;
      tcp_read_line(fd, 10000);
      std::string asks;
      for (const std::string& id : ids) asks += "STAT " + id + "\r\n";
      tcp_send(fd, asks);
      missing = 0;
      for (size_t i = 0; i < ids.size(); i++)
        if (tcp_read_line(fd, 10000).rfind("223 ", 0) != 0) missing++;
      close(fd);
      return missing == 0;
    }, 30000)) << missing << " of " << total << " not served";
  }
}

// Every id answers STAT 223 at process n of the group (within 30 s: a
// slave takes a new index at its next check); the ids that do not, else.
std::vector<std::string> unserved(const process_group& g, int n, const std::vector<std::string>& ids) {
  std::vector<std::string> missing;
  wait_for([&] {
    missing.clear();
    int fd = tcp_connect(g.base + n);
    if (fd < 0) return false;
    tcp_read_line(fd, 10000);
    std::string asks;
    for (const std::string& id : ids) asks += "STAT " + id + "\r\n";
    tcp_send(fd, asks);
    for (const std::string& id : ids)
      if (tcp_read_line(fd, 10000).rfind("223 ", 0) != 0) missing.push_back(id);
    close(fd);
    return missing.empty();
  }, 30000);
  return missing;
}

// The master killed in the middle of a bucket write, on the default start:
// its bucket ends inside the killed article's record (a 4 KiB boundary in
// its body). jorsil starts the master again, whose start cuts the bucket
// back before anything is written; the articles fed next take fresh
// numbers, and every process serves every acknowledged article, before and
// after a rebuild.
TEST(jorsil_rebuild, a_master_killed_inside_a_bucket_write_loses_no_acknowledged_article) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_EQ(kestrick_run(g.dir, {"-s", "0", "newgroup", "t.one", "y"}).status, 0);
  std::vector<std::string> ids;
  auto feed = [&](const std::string& tag, int n) {
    int fd = connect_from("127.0.0.2", g.port);
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 10000);
    for (int i = 0; i < n; i++) {
      ids.push_back("<" + tag + std::to_string(i) + "@jorsil.test>");
      ASSERT_EQ(ihave(fd, ids.back(), "Path: peer!not-for-mail\r\n" + article(ids.back(), "body\r\n")),
                "235 article transferred ok\r\n");
    }
    close(fd);
  };
  ASSERT_NO_FATAL_FAILURE(feed("before", 40));
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), 3u);
  // Held while the master is down, jorsil starts it again only once the
  // bucket is as the kill would have left it.
  ASSERT_EQ(kill(g.jorsil, SIGSTOP), 0);
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return !running(pids[0]); }, 10000));
  const std::string bucket = read_file(g.dir.file("spool/db_0.itm"));
  int gid = -1, number = 0, first = 0;
  ASSERT_TRUE(record_numbers(bucket, "Message-ID: " + ids.front(), &gid, &first));
  ASSERT_TRUE(record_numbers(bucket, "Message-ID: " + ids.back(), &gid, &number));
  ASSERT_EQ(number, first + 39);
  std::string text = "Path: peer!not-for-mail\r\n" + article("<torn@jorsil.test>", "");
  for (int k = 0; text.size() < 9000; k++) text += "line " + std::to_string(k) + " of a killed article\r\n";
  g.dir.write("spool/db_0.itm", bucket + torn_record(bucket.size(), number + 1, gid, text));
  ASSERT_EQ(kill(g.jorsil, SIGCONT), 0);
  ASSERT_TRUE(wait_for([&] { return g.jlog().find("Restarting missing slave process") != std::string::npos; },
                       10000));
  ASSERT_TRUE(g.slave_answers(0)) << g.jlog();
  EXPECT_NE(g.master_log().find("Bucket 0 is cut back to " + std::to_string(bucket.size()) + " bytes"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(feed("after", 40));
  int fd = tcp_connect(g.base);
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  // 80 articles; the killed one's number is given to none.
  EXPECT_EQ(ask(fd, "group t.one\r\n"), "211 80 " + std::to_string(first) + " " + std::to_string(number + 41) +
                                                " t.one selected\r\n");
  EXPECT_EQ(ask(fd, "STAT <torn@jorsil.test>\r\n").substr(0, 4), "430 ");
  close(fd);
  for (int n : {0, 1, 2}) EXPECT_EQ(unserved(g, n, ids), std::vector<std::string>{}) << "process " << n;

  kestrick_result r = kestrick_run(g.dir, {"-s", "0", "rebuild_index"}, 120000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto master_logs = [&] { return read_file(g.dir.file("log/torva2.log")) + g.master_log(); };
  ASSERT_TRUE(wait_for([&] { return master_logs().find("Rebuild completed") != std::string::npos; }, 120000))
      << master_logs();
  for (int n : {0, 1, 2}) EXPECT_EQ(unserved(g, n, ids), std::vector<std::string>{}) << "process " << n;
}

TEST(jorsil_lag, a_slave_serves_every_acknowledged_article_soon_after_its_239) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  for (const char* name : {"t.l0", "t.l1", "t.l2", "t.l3"}) {
    kestrick_result r = kestrick_run(g.dir, {"-s", "0", "newgroup", name, "y"});
    ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  }
  const int total = 6000;
  const int rate = 2000;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> acked;
  bool feed_done = false;
  std::string feed_error;

  std::thread feeder([&] {
    int fd = connect_from("127.0.0.2", g.port);
    line_reader in{fd, ""};
    std::string greeting = in.line(10000);
    tcp_send(fd, "MODE STREAM\r\n");
    std::string mode = in.line(10000);
    std::thread replies([&] {
      for (int i = 0; i < total; i++) {
        std::string l = in.line(30000);
        std::lock_guard<std::mutex> hold(lock);
        if (l.rfind("239 ", 0) != 0) {
          feed_error = "reply " + std::to_string(i) + ": " + l;
          break;
        }
        acked.emplace_back(l.substr(4, l.find_first_of(" \r", 4) - 4), std::chrono::steady_clock::now());
        changed.notify_all();
      }
      std::lock_guard<std::mutex> hold(lock);
      feed_done = true;
      changed.notify_all();
    });
    std::string body;
    for (int k = 0; k < 40; k++) body += "line " + std::to_string(k) + " of a body long enough to be a real one\r\n";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; i++) {
      std::string id = "<lag" + std::to_string(i) + "@jorsil.test>";
      tcp_send(fd, "TAKETHIS " + id + "\r\nPath: peer!not-for-mail\r\nFrom: a@b.example\r\nNewsgroups: t.l" +
                       std::to_string(i % 4) + "\r\nSubject: lag " + std::to_string(i) + "\r\nMessage-ID: " + id +
                       "\r\nDate: " + date_now() + "\r\n\r\n" + body + (i % 3 ? "last line" : "") + "\r\n.\r\n");
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * (i + 1) / rate));
    }
    replies.join();
    close(fd);
    if (greeting.substr(0, 3) != "200" || mode.substr(0, 3) != "203") {
      std::lock_guard<std::mutex> hold(lock);
      feed_error = greeting + mode;
    }
  });

  struct seen {
    int missing = 0;            // not served within 5 s of being asked for
    std::string first_missing;
    int late = 0;               // not served at the first ask
    std::vector<double> waits;  // seconds from the 239 to the first 223
    int lost = 0;               // not served in the check after the feed
    std::string first_lost;
  };
  // While the feed runs: the newest acknowledged id, again and again, so
  // that every ask comes right after a 239.
  auto reader = [&](seen* out) {
    int fd = g.reader();
    line_reader in{fd, ""};
    in.line(10000);
    size_t checked = 0;
    for (;;) {
      std::string id;
      std::chrono::steady_clock::time_point at;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return acked.size() > checked || feed_done; });
        if (acked.size() <= checked) break;
        checked = acked.size();
        id = acked.back().first;
        at = acked.back().second;
      }
      auto asked = std::chrono::steady_clock::now();
      bool found = false;
      for (int tries = 0;; tries++) {
        tcp_send(fd, "STAT " + id + "\r\n");
        found = in.line(10000).rfind("223 ", 0) == 0;
        if (!found && tries == 0) out->late++;
        if (found || std::chrono::steady_clock::now() - asked > std::chrono::seconds(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!found && out->missing++ == 0) out->first_missing = id;
      if (found) out->waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
      if (out->missing) break;
    }
    // Then, once the feed has ended, every id once, 100 asks in flight.
    std::vector<std::string> ids;
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return feed_done; });
      for (const auto& a : acked) ids.push_back(a.first);
    }
    for (size_t from = 0; from < ids.size(); from += 100) {
      std::string asks;
      size_t to = std::min(ids.size(), from + 100);
      for (size_t i = from; i < to; i++) asks += "STAT " + ids[i] + "\r\n";
      tcp_send(fd, asks);
      for (size_t i = from; i < to; i++) {
        if (in.line(10000).rfind("223 ", 0) == 0) continue;
        if (out->lost++ == 0) out->first_lost = ids[i];
      }
    }
    close(fd);
  };
  seen one, two;
  std::thread r1(reader, &one);
  std::thread r2(reader, &two);
  feeder.join();
  r1.join();
  r2.join();
  ASSERT_EQ(feed_error, "");
  ASSERT_EQ(acked.size(), size_t(total));
  for (seen* s : {&one, &two}) {
    EXPECT_EQ(s->missing, 0) << "first missing " << s->first_missing;
    EXPECT_EQ(s->lost, 0) << "first lost " << s->first_lost;
    EXPECT_GT(s->waits.size(), 10u);
    std::sort(s->waits.begin(), s->waits.end());
    if (s->waits.empty()) continue;
    std::printf("%zu slave reads right after the 239, %d not served at the first ask: "
                "served after median %.3f s, 99%% %.3f s, longest %.3f s\n",
                s->waits.size(), s->late, s->waits[s->waits.size() / 2], s->waits[s->waits.size() * 99 / 100],
                s->waits.back());
  }
}

// A stand-in for a server process on one slave port: it takes every
// connection and hands it to `serve` on a thread of its own. Ends with the
// test: the listening socket is shut and every connection closed.
struct fake_slave {
  int listener = -1;
  std::function<void(int)> serve;
  std::thread acceptor;
  std::mutex lock;
  std::vector<int> open_fds;
  std::vector<std::thread> workers;

  bool listen_on(int port) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0) return false;
    acceptor = std::thread([this] {
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> hold(lock);
        open_fds.push_back(fd);
        workers.emplace_back(serve, fd);
      }
    });
    return true;
  }

  ~fake_slave() {
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (listener >= 0) close(listener);
    std::lock_guard<std::mutex> hold(lock);
    for (int fd : open_fds) shutdown(fd, SHUT_RDWR);
    for (auto& t : workers) t.join();
    for (int fd : open_fds) close(fd);
  }
};

// jorsil -restart with SLAVE_N 3: it starts no server and relays to
// whatever listens on the slave ports, here the test's own stand-ins.
struct relay_group : process_group {
  bool listening() {
    return wait_for([&] { return jlog().find("out_size set to") != std::string::npos; }, 20000);
  }
};

// A client that cannot be served hears why: its slave refuses the
// connection (down), or takes it and hangs up without a word (restarting).
// A slave that did speak first just ends the connection.
TEST(jorsil_relay, a_reader_whose_slave_is_down_or_restarting_hears_400_and_never_silence) {
  relay_group g;
  g.configure();
  std::atomic<bool> greet{false};
  fake_slave one;  // slave 1; nothing listens on slave 2's port
  one.serve = [&](int fd) {
    if (greet) tcp_send(fd, "200 fake S1\r\n");
    shutdown(fd, SHUT_RDWR);
  };
  ASSERT_TRUE(one.listen_on(g.base + 1));
  g.start("-restart");
  ASSERT_TRUE(g.listening()) << g.jlog();
  // Readers take slaves 1 and 2 in turn.
  for (int i = 0; i < 6; i++) {
    int fd = g.reader();
    ASSERT_GE(fd, 0);
    std::string line = tcp_read_line(fd, 10000);
    EXPECT_EQ(line.substr(0, 4), "400 ") << "reader " << i << ": [" << line << "]\n" << g.jlog();
    EXPECT_TRUE(tcp_closed(fd, 10000));
    close(fd);
  }
  greet = true;
  int fd = g.reader();
  EXPECT_EQ(tcp_read_line(fd, 10000), "200 fake S1\r\n");
  EXPECT_EQ(tcp_read(fd, 100, 10000), "");  // the end, no 400 after the greeting
  close(fd);
}

// A group whose readers log in against users.dat (bob and carol), with a
// log that no rotation cuts.
void start_reader_group(process_group& g) {
  g.configure("DEBUG_ROTATE 100000000\n");
  g.dir.write("conf/access.conf", "127.0.0.0/8:rp:$lookup$::*\n");
  g.dir.write("conf/users.dat", "bob:Bob7pw:none::Bob:readers\ncarol:Carol7pw:none::Carol:readers\n");
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
}

// AUTHINFO through the group's port from the address: the answer to PASS.
std::string group_login(process_group& g, const std::string& from, const std::string& user, const std::string& pw) {
  int fd = connect_from(from.c_str(), g.port);
  if (fd < 0) return "no connection";
  tcp_read_line(fd, 10000);
  ask(fd, "AUTHINFO USER " + user + "\r\n");
  std::string answer = ask(fd, "AUTHINFO PASS " + pw + "\r\n");
  close(fd);
  return answer;
}

// In the group as `make run` starts it the slaves take the readers: wrong
// AUTHINFO passwords from sixteen /24 networks reach every slave, each
// connection from a new address, while carol logs in from a clean address
// and from clean /24s again and again. At least 99 of 100 right logins are
// taken (none is held back in fact), and the wrong passwords looked at by
// all the slaves together, which count them in one shared file, stay
// within twenty a second, with the first of each network besides.
TEST(jorsil_logins, a_flood_over_the_slaves_shuts_no_right_password_out) {
  process_group g;
  start_reader_group(g);
  if (::testing::Test::HasFatalFailure()) return;
  auto login = [&](const std::string& from, const std::string& user, const std::string& pw) {
    return group_login(g, from, user, pw);
  };
  login_flood flood;
  flood.start("127.70", 16, 32, [&](const std::string& from, int n) {
    return login(from, "bob", "guess" + std::to_string(n)).substr(0, 1) == "4";
  });
  flood.wait_tries(100);
  login_probes probes;
  probes.run(
      100, "127.71.0.1", "127.72", [&](const std::string& from) { return login(from, "carol", "Carol7pw"); },
      [](const std::string& answer) { return answer == "281 Ok\r\n"; });
  int tries = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(tries, 100);
  EXPECT_TRUE(probes.enough()) << probes.taken << " of " << probes.tried << ": " << probes.refusal;
  size_t looked = 0;
  size_t slaves_looking = 0;
  for (int n : {1, 2}) {
    size_t here = count_of(g.slave_log(n), "User lookup (bob) Failed");
    looked += here;
    slaves_looking += here > 0;
  }
  EXPECT_EQ(slaves_looking, 2u);
  EXPECT_LE(looked, size_t(20 * seconds + 16)) << seconds << " s";
  EXPECT_GE(looked, size_t(20));
}

// The same over the slaves with every wrong password from a /24 never used
// before: a login carol made before through one slave makes her address
// known to every slave, so at least 95 of 100 of her logins are taken
// while the flood has a never-seen address told that the server is busy.
TEST(jorsil_logins, a_flood_from_ever_new_networks_shuts_no_known_address_out) {
  process_group g;
  start_reader_group(g);
  if (::testing::Test::HasFatalFailure()) return;
  auto login = [&](const std::string& from, const std::string& user, const std::string& pw) {
    return group_login(g, from, user, pw);
  };
  auto took = [](const std::string& answer) { return answer == "281 Ok\r\n"; };
  const std::string known = "127.71.0.1";
  ASSERT_TRUE(took(login(known, "carol", "Carol7pw")));
  login_flood flood;
  flood.start_fresh(64, 64, 48, [&](const std::string& from, int n) {
    return login(from, "bob", "guess" + std::to_string(n)).substr(0, 1) == "4";
  });
  flood.wait_tries(1300);
  std::string never_seen = login("127.72.0.1", "carol", "Carol7pw");
  login_probes probes;
  probes.run(100, known, "", [&](const std::string& from) { return login(from, "carol", "Carol7pw"); }, took);
  int tries = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(tries, 1300);
  EXPECT_EQ(never_seen.substr(0, 4), "403 ");
  EXPECT_TRUE(probes.at_least(95)) << probes.taken << " of " << probes.tried << ": " << probes.refusal;
  size_t looked = 0;
  for (int n : {1, 2}) looked += count_of(g.slave_log(n), "User lookup (bob) Failed");
  EXPECT_LE(looked, size_t(30 * seconds + 1000)) << seconds << " s";
}

// What one side sends reaches the other whole and in order, for many
// clients at once, with large transfers and readers far slower than their
// slave: through the kernel's pipes, and by copying when the trace is on.
// The slave's first line is the xtrealip line with the client's ports.
TEST(jorsil_relay, bytes_cross_whole_and_in_order_for_many_clients_and_slow_readers) {
  struct Case {
    const char* name;
    const char* conf;
  } cases[] = {{"pipes", ""}, {"copy with trace", "SLAVE_DEBUG true\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_group g;
    g.configure(c.conf);
    std::mutex lock;
    std::set<std::string> realips;
    // The stand-in greets, takes the xtrealip line, then echoes.
    auto echo = [&](int fd) {
      tcp_send(fd, "200 fake\r\n");
      std::string realip = tcp_read_line(fd, 20000);
      {
        std::lock_guard<std::mutex> hold(lock);
        realips.insert(realip);
      }
      char buf[70000];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          ssize_t m = send(fd, buf + at, size_t(n - at), MSG_NOSIGNAL);
          if (m <= 0) return;
          at += m;
        }
      }
    };
    fake_slave one, two;
    one.serve = two.serve = echo;
    ASSERT_TRUE(one.listen_on(g.base + 1));
    ASSERT_TRUE(two.listen_on(g.base + 2));
    g.start("-restart");
    ASSERT_TRUE(g.listening()) << g.jlog();

    const int clients = 12;
    const size_t size = 1500000;
    std::vector<std::string> errors(clients);
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; k++) {
      // Slow readers take small pieces through a small window.
      bool slow = k % 2 == 1;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (slow) {
        int small = 8192;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(g.port));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      sockaddr_in mine{};
      socklen_t n = sizeof mine;
      getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n);
      expected.insert("xtrealip 127.0.0.1 127.0.0.1 " + key + " " + std::to_string(g.port) + " " +
                      std::to_string(ntohs(mine.sin_port)) + "\r\n");
      threads.emplace_back([&, k, fd, slow] {
        std::string& error = errors[size_t(k)];
        if (tcp_read_line(fd, 20000) != "200 fake\r\n") {
          error = "no greeting";
          close(fd);
          return;
        }
        // Every byte value, lines of all lengths, dots and bare CRs.
        std::mt19937 random(unsigned(k) + 1);
        std::string data(slow ? 4 * size : size, '\0');
        for (char& ch : data) ch = char(random() % 7 == 0 ? '\n' : random() % 256);
        std::thread sender([&] { tcp_send(fd, data); });
        // A slow reader first reads nothing until jorsil holds bytes it
        // could not hand on.
        if (slow) wait_for([&] { return g.jlog().find("buffering") != std::string::npos; }, 5000);
        std::string back;
        char buf[65536];
        while (back.size() < data.size()) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 20000) != 1) break;
          ssize_t got = recv(fd, buf, slow ? 3000 : sizeof buf, 0);
          if (got <= 0) break;
          back.append(buf, size_t(got));
          if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        sender.join();
        if (back.size() != data.size())
          error = "got " + std::to_string(back.size()) + " of " + std::to_string(data.size()) + " bytes";
        else if (back != data)
          error = "bytes differ from " + std::to_string(std::mismatch(back.begin(), back.end(), data.begin()).first -
                                                        back.begin());
        close(fd);
      });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < clients; k++) EXPECT_EQ(errors[size_t(k)], "") << "client " << k;
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(realips, expected);
    // The slow readers made jorsil hold bytes back.
    EXPECT_NE(g.jlog().find("buffering"), std::string::npos);
    if (HasFailure()) std::printf("%s\n", g.jlog().substr(0, 5000).c_str());
  }
}

// jorsil -restart with SLAVE_N 2 (every reader goes to slave 1), with the
// test standing in for slave 1's hand-over socket.
struct handover_group : relay_group {
  int listener = -1;
  int link = -1;

  bool begin(const std::string& extra = "") {
    configure(extra);
    std::string conf = read_file(dir.file("torva.conf"));
    dir.write("torva.conf", std::regex_replace(conf, std::regex("SLAVE_N 3"), "SLAVE_N 2"));
    listener = handover_listen_at(dir.file("work/slave_1.sock"));
    if (listener < 0) return false;
    start("-restart");
    return listening();
  }

  // The next client's record: its slot and the connection. The link is
  // taken when jorsil first makes it.
  bool next(int* slot, int* fd, std::string* text) {
    if (link < 0) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return false;
      link = accept(listener, nullptr, nullptr);
    }
    if (!handover_receive(link, text, fd, 20000)) return false;
    *slot = std::atoi(text->c_str());
    return *fd >= 0;
  }

  // A new client and the record jorsil handed over for it.
  struct handed {
    int client = -1;
    int slot = -1;
    int fd = -1;
    std::string text;
  };
  bool reader_handed(handed* h) {
    h->client = reader();
    return next(&h->slot, &h->fd, &h->text);
  }

  void notice(const std::string& line) { ASSERT_EQ(send(link, line.data(), line.size(), 0), ssize_t(line.size())); }

  ~handover_group() {
    if (link >= 0) close(link);
    if (listener >= 0) close(listener);
  }
};

// The process gets the client's own connection with the xtrealip line, and
// no byte passes through jorsil: what it writes on the descriptor reaches
// the client, and once it has said "t" its close alone ends the session.
// The connection counts for its address until the process says "g".
TEST(jorsil_handover, a_handed_connection_counts_for_its_address_until_its_process_says_it_ended) {
  handover_group g;
  ASSERT_TRUE(g.begin("CONCURRENT_LIMIT 1\n")) << g.jlog();
  handover_group::handed h;
  ASSERT_TRUE(g.reader_handed(&h)) << g.jlog();
  int a = h.client;
  int slot = h.slot;
  int fd = h.fd;
  std::string text = h.text;
  sockaddr_in mine{};
  socklen_t n = sizeof mine;
  getsockname(a, reinterpret_cast<sockaddr*>(&mine), &n);
  EXPECT_EQ(text, std::to_string(slot) + " xtrealip 127.0.0.1 127.0.0.1 " + key + " " +
                      std::to_string(g.port) + " " + std::to_string(ntohs(mine.sin_port)) + "\r\n");
  g.notice("t " + std::to_string(slot) + "\n");
  tcp_send(fd, "200 handed S1\r\n");
  EXPECT_EQ(tcp_read_line(a, 10000), "200 handed S1\r\n");
  tcp_send(a, "DATE\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "DATE\r\n");

  const std::string over = "502 Sorry you have exceeded the limit of 1 connections, Goodbye\r\n";
  int b = g.reader();
  EXPECT_EQ(tcp_read_line(b, 10000), over);
  close(b);
  // The process ends the session: jorsil holds no copy that keeps it open.
  close(fd);
  EXPECT_TRUE(tcp_closed(a, 10000));
  close(a);
  // Still counted until the process says so.
  int c = g.reader();
  EXPECT_EQ(tcp_read_line(c, 10000), over);
  close(c);
  g.notice("g " + std::to_string(slot) + "\n");
  // The next one is handed over; one accepted before jorsil read the
  // notice would still be refused.
  bool handed = false;
  for (int i = 0; i < 5 && !handed; i++) {
    int d = g.reader();
    pollfd p{g.link, POLLIN, 0};
    int again = -1;
    if (poll(&p, 1, 10000) == 1 && g.next(&slot, &again, &text)) {
      handed = true;
      close(again);
    } else {
      EXPECT_EQ(tcp_read_line(d, 10000), over);
    }
    close(d);
  }
  EXPECT_TRUE(handed) << g.jlog();
  EXPECT_NE(g.jlog().find("handed to s1"), std::string::npos);
}

// The process goes before it said it has the connection: the client hears
// 400 from jorsil instead of silence, and its slot is free again.
TEST(jorsil_handover, a_client_still_on_its_way_when_its_process_goes_hears_400) {
  handover_group g;
  ASSERT_TRUE(g.begin("CONCURRENT_LIMIT 1\n")) << g.jlog();
  handover_group::handed h;
  ASSERT_TRUE(g.reader_handed(&h)) << g.jlog();
  int a = h.client;
  close(h.fd);
  close(g.link);
  g.link = -1;
  EXPECT_EQ(tcp_read_line(a, 10000), "400 News server not available, try later\r\n");
  EXPECT_TRUE(tcp_closed(a, 10000));
  close(a);
  EXPECT_TRUE(wait_for([&] {
    return g.jlog().find("Hand-over link to s1 closed, 1 connections on their way lost") != std::string::npos;
  }, 10000)) << g.jlog();
  // The slot and the address's count were freed: the next client is handed over.
  handover_group::handed b;
  ASSERT_TRUE(g.reader_handed(&b)) << g.jlog();
  close(b.fd);
  close(b.client);
}

// jorsil alone: start checks and the connection limit.
TEST(jorsil_start, fewer_than_two_processes_end_jorsil_at_once) {
  process_group g;
  g.configure();
  std::string conf = read_file(g.dir.file("torva.conf"));
  g.dir.write("torva.conf", std::regex_replace(conf, std::regex("SLAVE_N 3"), "SLAVE_N 1"));
  g.start();
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return waitpid(g.jorsil, &status, WNOHANG) == g.jorsil; }, 20000));
  g.jorsil = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(g.jlog().find("slave_n must be 2 or more, jorsil exiting"), std::string::npos);
  EXPECT_TRUE(g.handles().empty());
}

TEST(jorsil_start, a_third_reader_from_one_address_is_refused_but_feed_peers_never) {
  process_group g;
  g.configure("CONCURRENT_LIMIT 2\n");
  g.start();
  ASSERT_TRUE(g.up());
  int a = g.reader();
  int b = g.reader();
  ASSERT_EQ(tcp_read_line(a, 10000).substr(0, 3), "200");
  ASSERT_EQ(tcp_read_line(b, 10000).substr(0, 3), "200");
  int c = g.reader();
  EXPECT_EQ(tcp_read_line(c, 10000), "502 Sorry you have exceeded the limit of 2 connections, Goodbye\r\n");
  close(c);
  std::vector<int> feeds;
  for (int i = 0; i < 3; i++) {
    feeds.push_back(connect_from("127.0.0.2", g.port));
    EXPECT_EQ(server_of(tcp_read_line(feeds.back(), 10000)), "S0");
  }
  for (int fd : feeds) close(fd);
  close(a);
  close(b);
  // Once the others have gone, a new one is taken.
  EXPECT_TRUE(wait_for([&] {
    int fd = g.reader();
    bool ok = tcp_read_line(fd, 5000).substr(0, 3) == "200";
    close(fd);
    return ok;
  }, 10000));
}

// jorsil killed outright, which it cannot catch, and started again at once:
// the processes it started notice and end by themselves, and the new jorsil
// waits for their ports instead of starting processes that cannot bind.
TEST(jorsil_stop, a_killed_jorsils_processes_end_and_a_new_one_starts_the_group_once) {
  process_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  std::vector<int> first = g.handles();
  ASSERT_EQ(first.size(), 3u);
  kill(g.jorsil, SIGKILL);
  waitpid(g.jorsil, nullptr, 0);
  g.start();
  EXPECT_TRUE(wait_for([&] {
    for (int pid : first)
      if (running(pid)) return false;
    return true;
  }, 60000));
  ASSERT_TRUE(wait_for([&] { return g.handles().size() == 3u && g.jlog().find("Link successful !") != std::string::npos; },
                       60000))
      << g.jlog();
  for (int n : {0, 1, 2}) EXPECT_TRUE(g.slave_answers(n)) << n;
  std::string log = g.jlog();
  EXPECT_EQ(log.find("Restarting missing slave process"), std::string::npos) << log;
  EXPECT_EQ(g.handles().size(), 3u) << log;
  EXPECT_EQ(g.master_log().find("Can't bind"), std::string::npos);
  for (int n : {1, 2}) EXPECT_EQ(g.slave_log(n).find("Can't bind"), std::string::npos) << n;
  ASSERT_EQ(kill(g.jorsil, SIGTERM), 0);
  EXPECT_TRUE(g.jorsil_ended(70000)) << g.jlog();
  g.jorsil = -1;
  EXPECT_TRUE(g.all_gone()) << g.jlog();
}

// A port of the group that stays taken (an earlier group still running,
// another program) stops the start: said on the terminal and in the log,
// nothing started, no log of the processes touched, within a bounded time.
TEST(jorsil_start, a_port_of_the_group_that_stays_taken_stops_the_start) {
  process_group g;
  g.configure();
  int holder = listen_at("127.0.0.1", g.base + 1);
  ASSERT_GE(holder, 0);
  g.start();
  int status = -1;
  ASSERT_TRUE(g.jorsil_ended(60000, &status)) << g.jlog();
  g.jorsil = -1;
  close(holder);
  EXPECT_EQ(status, 1);
  EXPECT_NE(g.err().find("jorsil: not started: port " + std::to_string(g.base + 1) +
                         " of process 1 (SLAVE_PORTS + 1) is taken"),
            std::string::npos)
      << g.err();
  EXPECT_NE(g.jlog().find("Not started: port " + std::to_string(g.base + 1)), std::string::npos) << g.jlog();
  EXPECT_TRUE(g.handles().empty()) << g.jlog();
  EXPECT_FALSE(std::filesystem::exists(g.dir.file("log/torva.log")));
  EXPECT_TRUE(port_free(g.port));
}

// Without a server that can start (no torva in CONFIG, or a master that
// ends during its start) jorsil says why on the terminal and ends with
// status 1 within a bounded time, every process it started stopped: it
// never stays up answering "400 News server not available" to every client.
TEST(jorsil_start, without_a_master_that_can_start_jorsil_says_why_and_ends) {
  struct Case {
    const char* what;
    bool no_program;
    const char* said;
  } cases[] = {
      {"no torva in CONFIG", true, "jorsil: not started: the master cannot be run"},
      {"a master that cannot read its groups", false, "jorsil: the master ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    process_group g;
    g.configure();
    if (c.no_program) std::filesystem::remove(g.dir.file("conf/torva"));
    else g.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nmisc.te");
    g.start();
    int status = -1;
    ASSERT_TRUE(g.jorsil_ended(90000, &status)) << g.jlog();
    g.jorsil = -1;
    EXPECT_EQ(status, 1);
    EXPECT_NE(g.err().find(c.said), std::string::npos) << g.err();
    if (!c.no_program) {
      EXPECT_NE(g.err().find(") ended during its start (exit status 1); its log is " + g.dir.file("log/torva.log")),
                std::string::npos)
          << g.err();
      EXPECT_NE(g.err().find("torva: not started: "), std::string::npos) << g.err();
    }
    EXPECT_TRUE(g.all_gone()) << g.jlog();
    // No round of starts: each process started a few times at most.
    EXPECT_LE(g.handles().size(), 9u) << g.jlog();
  }
}

// The caps on readers hold for the whole group, not for each process:
// jorsil hands one address's connections to the slaves in turn, and a
// reader may also connect to a process's own port on this host.
struct capped_group : process_group {
  void begin(const std::string& extra) {
    configure(extra, 4);
    // Readers read and post; only 127.0.0.2 feeds.
    dir.write("conf/access.conf", "127.*:rp:::*\n127.0.0.2:rpi:::*\n");
    start();
  }
};

// The processes that greeted some of the connections.
std::set<std::string> processes_of(const connection_storm& c) {
  std::set<std::string> seen;
  for (const std::string& line : c.first)
    if (line.compare(0, 4, "200 ") == 0) seen.insert(server_of(line));
  return seen;
}

TEST(jorsil_caps, one_address_and_one_network_hold_their_caps_over_every_slave) {
  capped_group g;
  g.begin("READERS_PER_NET 30\n");
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  const int per_ip = 20;  // READERS_PER_IP unset
  connection_storm one;
  ASSERT_TRUE(one.open(g.port, std::vector<std::string>(per_ip + 10, "127.0.0.5")));
  EXPECT_EQ(one.count("200 "), per_ip);
  EXPECT_EQ(one.count("400 Too many connections from your address, try later\r\n"), 10);
  EXPECT_EQ(processes_of(one).size(), 3u) << "every slave served some";
  connection_storm net;
  ASSERT_TRUE(net.open(g.port, loop_addresses("127.4.0.", 1, 40)));
  EXPECT_EQ(net.count("200 "), 30);
  EXPECT_EQ(net.count("400 Too many connections from your network, try later\r\n"), 10);
  // Another network is served as before.
  int other = ::connect_from("127.4.1.1", "127.0.0.1", g.port, 5000);
  EXPECT_EQ(tcp_read_line(other, 30000).substr(0, 4), "200 ");
  EXPECT_EQ(ask(other, "DATE\r\n").substr(0, 4), "111 ");
  close(other);
}

TEST(jorsil_caps, a_reader_straight_at_a_slaves_port_is_held_to_concurrent_limit) {
  capped_group g;
  g.begin("CONCURRENT_LIMIT 3\n");
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  const char* reader = "127.0.0.6";
  const std::string over = "502 Sorry you have exceeded the limit of 3 connections, Goodbye\r\n";
  std::vector<int> open;
  for (int i = 0; i < 2; i++) {
    open.push_back(connect_from(reader, g.port));
    EXPECT_EQ(tcp_read_line(open.back(), 30000).substr(0, 4), "200 ");
  }
  // The third, straight at slave 1's port, is still within the limit.
  open.push_back(::connect_from(reader, "127.0.0.1", g.base + 1, 5000));
  EXPECT_EQ(server_of(tcp_read_line(open.back(), 30000)), "S1");
  // A fourth, at any process's port or through jorsil, is refused.
  for (int port : {g.base + 2, g.base + 1, g.base, g.port}) {
    int fd = ::connect_from(reader, "127.0.0.1", port, 5000);
    EXPECT_EQ(tcp_read_line(fd, 30000), over) << port;
    close(fd);
  }
  // Feed peers are never limited, straight at the master's port neither.
  std::vector<int> feeds;
  for (int i = 0; i < 4; i++) {
    feeds.push_back(::connect_from("127.0.0.2", "127.0.0.1", g.base, 5000));
    EXPECT_EQ(server_of(tcp_read_line(feeds.back(), 30000)), "S0");
  }
  for (int fd : feeds) close(fd);
  // One gone, one more is taken.
  close(open.back());
  open.pop_back();
  EXPECT_TRUE(wait_for([&] {
    int fd = ::connect_from(reader, "127.0.0.1", g.base + 2, 5000);
    bool ok = server_of(tcp_read_line(fd, 5000)) == "S2";
    close(fd);
    return ok;
  }, 20000));
  for (int fd : open) close(fd);
}

// A user of the server's own host holds hundreds of connections to the
// master's port: it keeps READERS_PER_IP of them, and the slots kept back
// stay for the feed peer and kestrick meanwhile.
TEST(jorsil_caps, a_local_reader_flood_leaves_the_reserve_to_the_feed_peer_and_kestrick) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur < 1200) GTEST_SKIP() << "too few descriptors";
  capped_group g;
  g.begin("");
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  kestrick_result made = kestrick_run(g.dir, {"-s", "0", "newgroup", "t.one", "y"});
  ASSERT_NE(made.out.find("281 Completed"), std::string::npos) << made.out;
  connection_storm flood;
  ASSERT_TRUE(flood.open(g.base, std::vector<std::string>(850, "127.0.0.1")));
  auto flooded = std::chrono::steady_clock::now();
  EXPECT_GT(flood.count("200 "), 700);
  // The feed peer, handed to the master by jorsil, is greeted and fed.
  int feed = connect_from("127.0.0.2", g.port);
  ASSERT_GE(feed, 0);
  EXPECT_EQ(server_of(tcp_read_line(feed, 30000)), "S0");
  std::string id = "<flood@jorsil.test>";
  EXPECT_EQ(ihave(feed, id, "Path: peer!x\r\n" + article(id, "body\r\n")), "235 article transferred ok\r\n");
  close(feed);
  // kestrick takes the place of a connection that waited in the reserve
  // without proving anything for a second.
  std::this_thread::sleep_until(flooded + std::chrono::milliseconds(1100));
  kestrick_result k = kestrick_run(g.dir, {"-s", "0", "stats_in"});
  EXPECT_NE(k.out.find("281 Completed"), std::string::npos) << k.out;
  // The flood settles to READERS_PER_IP connections.
  int closed = 0;
  int greeted = flood.count("200 ");
  std::vector<bool> done(flood.fds.size(), false);
  for (size_t i = 0; i < flood.fds.size(); i++) done[i] = flood.first[i].compare(0, 4, "200 ") != 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (greeted - closed > 20 && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < flood.fds.size(); i++) {
      if (done[i]) continue;
      pollfd p{flood.fds[i], POLLIN, 0};
      if (poll(&p, 1, 0) != 1) continue;
      std::string line = tcp_read_line(flood.fds[i], 5000);
      EXPECT_EQ(line.substr(0, 24), "400 Too many connections") << line;
      done[i] = true;
      closed++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(greeted - closed, 20);
  // A kept one is served; the next from this host is refused at its first word.
  for (size_t i = 0; i < flood.fds.size(); i++)
    if (!done[i]) {
      EXPECT_EQ(ask(flood.fds[i], "DATE\r\n").substr(0, 4), "111 ");
      break;
    }
  int late = ::connect_from("127.0.0.1", "127.0.0.1", g.base, 5000);
  EXPECT_EQ(tcp_read_line(late, 30000).substr(0, 4), "200 ");
  EXPECT_EQ(ask(late, "DATE\r\n"), "400 Too many connections from your address, try later\r\n");
  close(late);
  k = kestrick_run(g.dir, {"-s", "0", "stats_in"});
  EXPECT_NE(k.out.find("281 Completed"), std::string::npos) << k.out;
}

// The local addresses listening on a port, as /proc/net/tcp shows them
// (hexadecimal, in the kernel's byte order: 0100007F is 127.0.0.1).
std::set<std::string> listening_on(int port) {
  std::set<std::string> found;
  std::istringstream lines(read_file("/proc/net/tcp"));
  std::string line;
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, "%04X", port);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 9 && local.substr(9) == hex_port) found.insert(local.substr(0, 8));
  }
  return found;
}

// A BIND_IN name is looked up as the server looks it up, not read as an
// address (which made it listen on every address).
TEST(jorsil_start, a_bind_in_name_is_listened_on_at_its_address) {
  process_group g;
  g.configure();
  g.rewrite_conf("BIND_IN 127.0.0.1", "BIND_IN localhost");
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog();
  EXPECT_EQ(listening_on(g.port), std::set<std::string>{"0100007F"});
  int fd = g.reader();
  EXPECT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "200 ");
  close(fd);
}

// Cancels on every process of the group. Whatever road a cancel takes to
// the master (a peer's Control: cancel or "cmsg cancel" Subject, a
// Supersedes, a NoCem notice, a reader's cancel of its own post through a
// slave), within a few seconds neither the master nor any slave serves the
// article by number or by id, nor lists it; a slave started again, and the
// slaves of a master started again, keep it hidden.
struct cancel_group : process_group {
  static constexpr const char* peer_path = "a.example!b.example!c.example!not-for-mail";
  // As made for a machine of eight cores and more: the master and 8 slaves.
  static constexpr int processes_made = 9;

  void begin(const std::string& extra = "") {
    configure("NOCEM true\nNOCEM_SKIPPGP true\n" + extra, processes_made);
    dir.write("conf/nocem.conf", "nocem@test.example * yes\n");
    start();
    ASSERT_TRUE(up()) << jlog() << master_log();
    for (const char* name : {"t.one", "alt.nocem.misc"})
      ASSERT_NE(kestrick_run(dir, {"-s", "0", "newgroup", name, "y"}).out.find("281 Completed"), std::string::npos);
  }
  // An article the peer at 127.0.0.2 feeds (to the master), its Path of
  // four elements: the reply.
  std::string feed(const std::string& id, const std::string& head, const std::string& subject = "",
                   const std::string& groups = "t.one", const std::string& body = "body\r\n") {
    int fd = connect_from("127.0.0.2", port);
    if (fd < 0) return "(no connection)";
    tcp_read_line(fd, 10000);
    std::string reply = ihave(fd, id,
                              "Path: " + std::string(peer_path) + "\r\nFrom: a@b.example\r\nNewsgroups: " + groups +
                                  "\r\nSubject: " + (subject.empty() ? "s " + id : subject) + "\r\nMessage-ID: " +
                                  id + "\r\nDate: " + date_now() + "\r\n" + head + "\r\n" + body);
    close(fd);
    return reply;
  }
  // The article's number in t.one, as the master has it; 0 when none.
  int number_of(const std::string& id) {
    int fd = tcp_connect(base);
    if (fd < 0) return 0;
    tcp_read_line(fd, 10000);
    std::string stat = ask(fd, "STAT " + id + "\r\n");
    close(fd);
    return stat.substr(0, 4) == "223 " ? std::atoi(stat.c_str() + 4) : 0;
  }
  // What process n says of the article: STAT and ARTICLE by number in
  // t.one, STAT and ARTICLE by id, and whether XOVER and LISTGROUP list it.
  std::string seen_by(int n, int number, const std::string& id) {
    int fd = tcp_connect(base + n);
    if (fd < 0) return "(no connection)";
    tcp_read_line(fd, 10000);
    std::string num = std::to_string(number);
    std::string out;
    ask(fd, "GROUP t.one\r\n");
    out += ask(fd, "STAT " + num + "\r\n").substr(0, 3) + " ";
    out += ask_all(fd, "ARTICLE " + num + "\r\n").substr(0, 3) + " ";
    out += ask(fd, "STAT " + id + "\r\n").substr(0, 3) + " ";
    out += ask_all(fd, "ARTICLE " + id + "\r\n").substr(0, 3) + " ";
    out += ask_all(fd, "XOVER " + num + "\r\n").find("\r\n" + num + "\t") != std::string::npos ? "xover " : "- ";
    out += ask_all(fd, "LISTGROUP t.one\r\n").find("\r\n" + num + "\r\n") != std::string::npos ? "listgroup" : "-";
    close(fd);
    return out;
  }
  // Every process says `want` of the article within ms: "", else what the
  // first that did not said last.
  std::string all_see(int number, const std::string& id, const std::string& want, int ms) {
    std::string last;
    for (int n = 0; n < processes; n++)
      if (!wait_for([&] { return (last = seen_by(n, number, id)) == want; }, ms))
        return "process " + std::to_string(n) + ": " + last;
    return "";
  }
};

const std::string served = "223 220 223 220 xover listgroup";
const std::string gone = "423 423 430 430 - -";
// Well past what a loaded machine takes to pass a notice on, well short of
// the time the slaves used to serve a cancelled article.
constexpr int gone_within_ms = 5000;

// A post from the address through jorsil (to a slave): its final reply.
// With `keep` the connection stays open for what comes after.
std::string post_from(int port, const char* address, const std::string& text, int* keep = nullptr) {
  int fd = connect_from(address, port);
  if (fd < 0) return "(no connection)";
  tcp_read_line(fd, 10000);
  std::string reply = ask(fd, "POST\r\n");
  if (reply.substr(0, 3) == "340") {
    tcp_send(fd, text + ".\r\n");
    reply = tcp_read_line(fd, 30000);
  }
  if (keep)
    *keep = fd;
  else
    close(fd);
  return reply;
}

std::string own_post(const std::string& id) {
  return "From: o@b.example\r\nNewsgroups: t.one\r\nSubject: mine\r\nMessage-ID: " + id + "\r\n\r\nmine\r\n";
}

std::string own_cancel(const std::string& id, const std::string& cancel_id) {
  return "From: o@b.example\r\nNewsgroups: t.one\r\nSubject: cmsg cancel " + id + "\r\nMessage-ID: " + cancel_id +
         "\r\n\r\ncancel\r\n";
}

TEST(jorsil_cancels, every_road_of_a_cancel_hides_the_article_on_every_process) {
  cancel_group g;
  g.begin();
  const std::string stored = "235";
  const std::string notice =
      "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\n@@BEGIN NCM HEADERS\r\nVersion: 0.93\r\n"
      "Issuer: nocem@test.example\r\nType: spam\r\nAction: hide\r\nNotice-ID: n1\r\n@@BEGIN NCM BODY\r\n"
      "<noc@c.test> t.one\r\n@@END NCM BODY\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n"
      "-----END PGP SIGNATURE-----\r\n";
  int poster = -1;  // the reader's connection to its slave, after its cancel
  struct road {
    const char* name;
    std::string id;  // the article cancelled
    std::function<std::string()> put, cancel;
    std::string put_ok, cancel_ok;  // the reply codes of the two
  };
  road roads[] = {
      {"a peer's Control: cancel", "<peer@c.test>", [&] { return g.feed("<peer@c.test>", ""); },
       [&] { return g.feed("<c1@c.test>", "Control: cancel <peer@c.test>\r\n"); }, stored, stored},
      {"a peer's cmsg cancel", "<cmsg@c.test>", [&] { return g.feed("<cmsg@c.test>", ""); },
       [&] { return g.feed("<c2@c.test>", "", "cmsg cancel <cmsg@c.test>"); }, stored, stored},
      {"a peer's Supersedes", "<old@c.test>", [&] { return g.feed("<old@c.test>", ""); },
       [&] { return g.feed("<new@c.test>", "Supersedes: <old@c.test>\r\n"); }, stored, stored},
      {"a peer's NoCem notice", "<noc@c.test>", [&] { return g.feed("<noc@c.test>", ""); },
       [&] {
         return g.feed("<notice@c.test>", "", "@@NCM NoCem notice", "alt.nocem.misc", notice);
       },
       stored, stored},
      {"a reader's cancel of its own post", "<own@c.test>",
       [&] { return post_from(g.port, "127.0.0.3", own_post("<own@c.test>")); },
       [&] { return post_from(g.port, "127.0.0.3", own_cancel("<own@c.test>", "<c3@c.test>"), &poster); },
       "240", "240"},
  };
  std::vector<std::pair<int, std::string>> cancelled;
  for (road& r : roads) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.put().substr(0, 3), r.put_ok);
    int number = 0;
    ASSERT_TRUE(wait_for([&] { return (number = g.number_of(r.id)) > 0; }, 10000));
    ASSERT_EQ(g.all_see(number, r.id, served, 30000), "");
    ASSERT_EQ(r.cancel().substr(0, 3), r.cancel_ok);
    EXPECT_EQ(g.all_see(number, r.id, gone, gone_within_ms), "");
    // Readers through jorsil's port, whichever slave each is handed to.
    for (int k = 0; k < 2 * g.processes; k++) {
      int fd = g.reader();
      std::string greeting = tcp_read_line(fd, 10000);
      std::string stat = ask(fd, "STAT " + r.id + "\r\n");
      close(fd);
      EXPECT_EQ(stat.substr(0, 4), "430 ") << jorsil_process_of(greeting);
    }
    cancelled.emplace_back(number, r.id);
  }
  // The poster's own slave had the cancel when it answered.
  ASSERT_GE(poster, 0);
  EXPECT_EQ(ask(poster, "STAT <own@c.test>\r\n").substr(0, 4), "430 ");
  close(poster);

  // A slave started again reads the cancels back; so do the slaves of a
  // master started again, once they have linked to it.
  std::vector<int> pids = g.handles();
  ASSERT_EQ(pids.size(), size_t(g.processes));
  kill(pids[2], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return g.handles().size() >= pids.size() + 1; }, 30000)) << g.jlog();
  ASSERT_TRUE(g.slave_answers(2));
  kill(pids[0], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return g.handles().size() >= pids.size() + 2 && g.number_of("<new@c.test>") > 0; },
                       60000))
      << g.jlog();
  for (const auto& [number, id] : cancelled) EXPECT_EQ(g.all_see(number, id, gone, 30000), "") << id;
}

// Past CANCEL_STORE cancels the master applies them to the index and keeps
// in its cancel file only those still waiting: the slaves, told to read the
// index and the file again, go on hiding every cancelled article and serve
// the others.
TEST(jorsil_cancels, the_slaves_keep_hiding_the_cancels_a_pass_applied_to_the_index) {
  cancel_group g;
  g.begin("CANCEL_STORE 2\n");
  // Two waves of three cancels, each starting a pass, and articles kept.
  std::vector<std::pair<int, std::string>> kept, waves[2];
  for (int i = 0; i < 8; i++) {
    std::string id = "<pass" + std::to_string(i) + "@c.test>";
    ASSERT_EQ(g.feed(id, "").substr(0, 3), "235");
    int number = 0;
    ASSERT_TRUE(wait_for([&] { return (number = g.number_of(id)) > 0; }, 10000));
    (i % 4 == 3 ? kept : waves[i / 4]).emplace_back(number, id);
  }
  const std::string file = g.dir.file("work/cancel2.dat");
  int n = 0;
  for (auto& wave : waves) {
    for (const auto& [number, id] : wave)
      ASSERT_EQ(g.feed("<cpass" + std::to_string(n++) + "@c.test>", "Control: cancel " + id + "\r\n").substr(0, 3),
                "235");
    // The pass applied them all and emptied the file.
    ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists(file); }, 20000)) << read_file(file);
    for (const auto& [number, id] : wave) EXPECT_EQ(g.all_see(number, id, gone, gone_within_ms), "") << id;
    for (const auto& [number, id] : kept) EXPECT_EQ(g.all_see(number, id, served, gone_within_ms), "") << id;
  }
  // Each slave forgot the applied cancels with the master: its table never
  // filled up with both waves.
  for (int i = 1; i < g.processes; i++)
    EXPECT_EQ(g.slave_log(i).find("Cancel overflow"), std::string::npos) << "slave " << i;
}

// A cancel marks one article and tells the slaves; nobody waits for it.
// While a feed offers an article every 0.1 s to the master and a reader on
// each slave asks GROUP every 0.1 s, three readers cancel their own posts
// at once: each cancel is answered well within 2 s, and no feed answer or
// GROUP waits anywhere near that. (The bounds are wide, for a loaded
// machine; bench/cancel_stream_bench measures the times.)
TEST(jorsil_cancels, cancels_hold_up_neither_the_feed_nor_the_readers_of_the_slaves) {
  cancel_group g;
  g.begin();
  const char* posters[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(post_from(g.port, posters[i], own_post("<p" + std::to_string(i) + "@c.test>")).substr(0, 3), "240");
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(wait_for([&] { return g.number_of("<p" + std::to_string(i) + "@c.test>") > 0; }, 10000));

  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point t0) { return std::chrono::duration<double>(clock::now() - t0).count(); };
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::map<std::string, double> worst;  // what took longest, in seconds
  std::vector<std::string> errors;
  auto note = [&](const std::string& what, double took, const std::string& error) {
    std::lock_guard<std::mutex> hold(lock);
    worst[what] = std::max(worst[what], took);
    if (!error.empty()) errors.push_back(what + ": " + error);
  };
  std::vector<std::thread> load;
  load.emplace_back([&] {
    int fd = connect_from("127.0.0.2", g.port);
    tcp_read_line(fd, 10000);
    for (int i = 0; !stop; i++) {
      std::string id = "<f" + std::to_string(i) + "@c.test>";
      auto t0 = clock::now();
      std::string reply = ihave(fd, id,
                                "Path: " + std::string(cancel_group::peer_path) +
                                    "\r\nFrom: a@b.example\r\nNewsgroups: t.one\r\nSubject: feed\r\nMessage-ID: " +
                                    id + "\r\nDate: " + date_now() + "\r\n\r\nbody\r\n");
      note("feed", seconds_since(t0), reply.substr(0, 4) == "235 " ? "" : reply);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
  });
  for (int n = 1; n < g.processes; n++)
    load.emplace_back([&, n] {
      int fd = tcp_connect(g.base + n);
      tcp_read_line(fd, 10000);
      while (!stop) {
        auto t0 = clock::now();
        std::string reply = ask(fd, "GROUP t.one\r\n");
        note("GROUP on slave " + std::to_string(n), seconds_since(t0), reply.substr(0, 4) == "211 " ? "" : reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close(fd);
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::thread> cancels;
  for (int i = 0; i < 3; i++)
    cancels.emplace_back([&, i] {
      std::string id = "<p" + std::to_string(i) + "@c.test>";
      int fd = connect_from(posters[i], g.port);
      tcp_read_line(fd, 10000);
      std::string reply = ask(fd, "POST\r\n");
      auto t0 = clock::now();
      if (reply.substr(0, 3) == "340") {
        tcp_send(fd, own_cancel(id, "<cp" + std::to_string(i) + "@c.test>") + ".\r\n");
        reply = tcp_read_line(fd, 30000);
      }
      note("cancel", seconds_since(t0), reply.substr(0, 4) == "240 " ? "" : reply);
      close(fd);
    });
  for (std::thread& t : cancels) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (std::thread& t : load) t.join();

  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(worst.size(), size_t(1 + g.processes));
  for (const auto& [what, took] : worst) EXPECT_LT(took, what == "cancel" ? 1.5 : 1.0) << what;
  for (int i = 0; i < 3; i++) {
    std::string id = "<p" + std::to_string(i) + "@c.test>";
    EXPECT_EQ(g.all_see(g.number_of(id), id, gone, gone_within_ms), "") << id;
  }
}

// Now that jorsil hands the clients over, the processes of the group take
// them only from jorsil: they listen on 127.0.0.1 alone whatever BIND_IN
// says, so a reader cannot open sessions straight to a process's port past
// CONCURRENT_LIMIT. In a network namespace of its own, where jorsil
// listens on every address.
TEST(jorsil_net, the_processes_of_the_group_listen_on_loopback_only) {
  if (!in_private_ns()) return run_in_private_ns("-rn");
  process_group g;
  g.configure("CONCURRENT_LIMIT 1\n");
  std::string conf = read_file(g.dir.file("torva.conf"));
  g.dir.write("torva.conf", std::regex_replace(conf, std::regex("BIND_IN 127.0.0.1\n"), ""));
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  const char* reader = "127.0.0.5";
  int through = ::connect_from(reader, reader, g.port, 0);
  ASSERT_GE(through, 0);
  std::string process = server_of(tcp_read_line(through, 10000));
  EXPECT_TRUE(process == "S1" || process == "S2") << process;
  int second = ::connect_from(reader, reader, g.port, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(tcp_read_line(second, 10000), "502 Sorry you have exceeded the limit of 1 connections, Goodbye\r\n");
  close(second);
  for (int n = 0; n < 3; n++) {
    int straight = ::connect_from(reader, reader, g.base + n, 0);
    EXPECT_LT(straight, 0) << "process " << n << " took a reader past jorsil";
    if (straight >= 0) close(straight);
  }
  // The slaves' links, jorsil's and kestrick's reach the master on loopback.
  kestrick_result r = kestrick_run(g.dir, {"-s", "0", "stats_in"});
  EXPECT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  EXPECT_EQ(ask(through, "DATE\r\n").substr(0, 4), "111 ");
  close(through);
}

}  // namespace
