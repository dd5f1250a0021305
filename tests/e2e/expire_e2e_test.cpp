// End-to-end: a real torva whose expires run as a separate "torva -expire"
// child (SPAWN_EXPIRE with piles). The child runs, writes its status file
// and tells the master it is done through tellmast.dat; the master writes
// the report, clears the mark and checks the index. A child that ends
// without telling is reaped and the master goes on. The manager's report
// words answer through kestrick.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

bool file_exists_now(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const std::string PW = "Manag3rPass";

struct expire_server : torva_server {
  int fd = -1;

  // The expire process runs the pile pass: expire.conf has pile rules.
  void begin(const std::string& active = "TORVA V4.0\nmisc.test 0 1 y\n") {
    configure("127.0.0.1:rpi:::*\n", "SPAWN_EXPIRE true\nDB_SORT true\n");
    dir.write("work/active.dat", active);
    dir.write("conf/expire.conf", "remember 5\npile 1 groups misc.*\n");
    dir.write_private("work/kestrick.pass", PW + "\n");
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 2), "20");
  }
  std::string fcmd(const std::string& words) {
    tcp_send(fd, "fcmd " + PW + " " + words + "\r\n");
    std::string text;
    for (;;) {
      std::string line = tcp_read_line(fd, 30000);
      text += line;
      if (line.empty() || line == "281 Completed\r\n") return text;
    }
  }
  // Waits up to 60 s for the text in the main log.
  bool logged(const std::string& what, size_t from = 0) {
    for (int i = 0; i < 600; i++) {
      std::string text = log();
      if (text.size() > from && text.find(what, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The id in "successfully spawned (pid=N)" at or after from; 0 when none.
  int spawned_pid(size_t from = 0) {
    std::string text = log();
    size_t at = text.find("successfully spawned (pid=", from);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 26);
  }
  ~expire_server() {
    if (fd >= 0) close(fd);
    stop();
  }
};

// No such process, or one that has ended and waits to be reaped.
bool gone(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::string status = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = status.rfind(')');
  return close_paren != std::string::npos && status.size() > close_paren + 2 &&
         status[close_paren + 2] == 'Z';
}

// A process whose parent is pid, or 0.
int child_of(int parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_file("/proc/" + name + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    // ") S ppid ..."
    if (std::atoi(stat.c_str() + close_paren + 4) == parent) return std::atoi(name.c_str());
  }
  return 0;
}

bool gone_within(int pid, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return gone(pid);
}

TEST(expire_e2e, spawned_expire_runs_and_ends_in_order) {
  expire_server s;
  s.begin();
  EXPECT_NE(s.fcmd("expire").find("Expire queued to start"), std::string::npos);
  ASSERT_TRUE(s.logged("external expire process successfully spawned (pid=")) << s.log();
  int pid = s.spawned_pid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, s.pid);
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)")) << s.log();
  ASSERT_TRUE(s.logged("Checking index so item ranges are correct")) << s.log();
  std::string text = s.log();
  EXPECT_NE(text.find("Daily expire report,start "), std::string::npos);
  EXPECT_EQ(text.find("without expire_done"), std::string::npos) << text;
  std::string child_log = read_file(s.dir.file("log/expire.log"));
  EXPECT_NE(child_log.find("expirer: expire processing started"), std::string::npos) << child_log;
  EXPECT_NE(child_log.find("expirer: tell_master(expire_done)"), std::string::npos) << child_log;
  EXPECT_FALSE(read_file(s.dir.file("work/estatus.dat")).empty());
  // The child was reaped: no process, no zombie.
  EXPECT_TRUE(gone(pid));

  // Background commands run again: a second expire starts a new child.
  size_t mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("successfully spawned (pid=", mark)) << s.log();
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)", mark)) << s.log();
}

// A child that cannot run (another holds the expire lock) ends without
// telling: the master reaps it within seconds and is free again.
TEST(expire_e2e, a_child_that_ends_untold_frees_the_master) {
  expire_server s;
  s.begin();
  int lock = open(s.dir.file("work/expire.lock").c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("without expire_done")) << s.log();
  int pid = s.spawned_pid();
  EXPECT_TRUE(gone(pid));
  EXPECT_NE(read_file(s.dir.file("log/expire.log")).find("Expire already running"), std::string::npos);
  close(lock);

  size_t mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)", mark)) << s.log();
}

// Starts an expire and stops the master once its child waits on its first
// command in tellmast.dat; the child's id, the master stopped. 0 when the
// child never got that far (each try lets the master go on again).
int child_held_at_first_command(expire_server& s) {
  for (int attempt = 0; attempt < 5; attempt++) {
    s.fcmd("expire");
    // Hold the master as soon as its expire child exists.
    int pid = 0;
    for (int i = 0; i < 3000 && !pid; i++) {
      pid = child_of(s.pid);
      if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!pid) return 0;
    kill(s.pid, SIGSTOP);
    // The child is held once its command waits in tellmast.dat.
    for (int i = 0; i < 300 && !file_exists_now(s.dir.file("work/tellmast.dat")); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (file_exists_now(s.dir.file("work/tellmast.dat")) && !gone(pid)) return pid;
    // The master had finished with it before it stopped: try again.
    kill(s.pid, SIGCONT);
    if (!gone_within(pid, 20000)) return 0;
  }
  return 0;
}

// A master killed while its expire child waits on tellmast.dat takes the
// child with it, so the restarted master's expire is the only one.
TEST(expire_e2e, a_killed_master_leaves_no_expire_child_behind) {
  expire_server s;
  s.begin();
  int child = child_held_at_first_command(s);
  ASSERT_GT(child, 0) << read_file(s.dir.file("log/expire.log")).substr(0, 6000);
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));
  EXPECT_TRUE(gone_within(child, 20000));

  s.start();
  close(s.fd);
  s.fd = s.connect();
  ASSERT_GE(s.fd, 0);
  tcp_read_line(s.fd, 5000);
  size_t mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("successfully spawned (pid=", mark)) << s.log();
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)", mark)) << s.log();
  EXPECT_TRUE(gone(child));
}

// The expire child killed in the middle of its run: the master reaps it at
// its next pass, never runs the command the dead child left, stores and
// numbers articles again, and its next expire runs to the end.
TEST(expire_e2e, an_expire_child_killed_midway_frees_the_master) {
  expire_server s;
  s.begin();
  int child = child_held_at_first_command(s);
  ASSERT_GT(child, 0) << read_file(s.dir.file("log/expire.log")).substr(0, 6000);
  std::string left = read_file(s.dir.file("work/tellmast.dat"));
  ASSERT_FALSE(left.empty());
  kill(child, SIGKILL);
  // Dead before the master runs again, so its next pass finds it ended.
  ASSERT_TRUE(gone_within(child, 20000));
  size_t mark = s.log().size();
  kill(s.pid, SIGCONT);
  ASSERT_TRUE(s.logged("without expire_done", mark)) << s.log().substr(mark);
  EXPECT_TRUE(gone(child));
  EXPECT_EQ(s.log().find("master: initiating expire command function (" + left, mark),
            std::string::npos);

  // Articles are stored and numbered in the index again.
  ASSERT_EQ(ask(s.fd, "IHAVE <after@x>\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(s.fd, "From: a@b.example\r\nNewsgroups: misc.test\r\nSubject: after\r\n"
                      "Message-ID: <after@x>\r\nDate: " + date_now() +
                      "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n"),
            "235 article transferred ok\r\n");
  std::string group = ask(s.fd, "GROUP misc.test\r\n");
  ASSERT_EQ(group.substr(0, 4), "211 ") << group;
  std::string stat = ask(s.fd, "STAT <after@x>\r\n");
  ASSERT_EQ(stat.substr(0, 4), "223 ") << stat;
  std::string number = stat.substr(4, stat.find(' ', 4) - 4);
  std::string over = ask_all(s.fd, "XOVER " + number + "\r\n");
  EXPECT_NE(over.find("\tafter\t"), std::string::npos) << over;

  // The next expire starts over the dead child's leftover and ends in order.
  mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)", mark)) << s.log();
  EXPECT_NE(s.log().find("master: removed previous existing tellmast.dat", mark), std::string::npos);
}

// An expire started by hand beside a running server: the server expires its
// own spool, so the hand-started one ends at once saying so, and leaves no
// command in tellmast.dat for a master that does not read it.
TEST(expire_e2e, an_expire_started_by_hand_beside_a_server_ends_at_once) {
  expire_server s;
  s.begin();
  unsetenv("TORVA_EXPIRE_MASTER");
  torva_server hand;
  hand.start({"-expire", s.conf_path()});
  ASSERT_TRUE(hand.wait_exit(30000)) << read_file(s.dir.file("log/expire.log"));
  std::string err = read_file(hand.dir.file("stderr.txt"));
  EXPECT_NE(err.find("torva -expire: not started: Another server is writing this spool, " + s.dir.file("work") +
                     "/store.lock is locked; a running server expires its own spool (kestrick expire)"),
            std::string::npos)
      << err;
  EXPECT_FALSE(file_exists_now(s.dir.file("work/tellmast.dat")));
  EXPECT_FALSE(file_exists_now(s.dir.file("work/estatus.dat")));

  // The server's own expire runs as before.
  size_t mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)", mark)) << s.log();
}

// With no server on the spool, an expire started by hand runs to its end on
// its own and ends, telling no one.
TEST(expire_e2e, an_expire_started_by_hand_on_a_stopped_spool_runs_and_ends) {
  expire_server s;
  s.begin();
  ASSERT_EQ(ask(s.fd, "IHAVE <kept@x>\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(s.fd, "From: a@b.example\r\nNewsgroups: misc.test\r\nSubject: kept\r\n"
                      "Message-ID: <kept@x>\r\nDate: " + date_now() +
                      "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n"),
            "235 article transferred ok\r\n");
  close(s.fd);
  s.fd = -1;
  ASSERT_TRUE(s.stop());
  unsetenv("TORVA_EXPIRE_MASTER");
  torva_server hand;
  hand.start({"-expire", s.conf_path()});
  ASSERT_TRUE(hand.wait_exit(60000)) << read_file(s.dir.file("log/expire.log"));
  std::string child_log = read_file(s.dir.file("log/expire.log"));
  std::string status = read_file(s.dir.file("work/estatus.dat"));
  EXPECT_NE(status.find("Expire started at "), std::string::npos) << status;
  EXPECT_EQ(status.find("Last expire failed"), std::string::npos) << status;
  EXPECT_NE(child_log.find("expirer: expire processing done!"), std::string::npos) << child_log;
  EXPECT_FALSE(file_exists_now(s.dir.file("work/tellmast.dat")));
  // The server started again serves what the expire kept.
  s.start();
  s.fd = s.connect();
  ASSERT_GE(s.fd, 0);
  tcp_read_line(s.fd, 5000);
  EXPECT_EQ(ask(s.fd, "STAT <kept@x>\r\n").substr(0, 4), "223 ");
}

// The article's number in the group, from the Xref line HEAD shows; "" when
// it has none there.
std::string number_in(int fd, const std::string& id, const std::string& group) {
  std::string head = ask_all(fd, "HEAD " + id + "\r\n");
  size_t at = head.find(" " + group + ":");
  if (at == std::string::npos) return "";
  at += group.size() + 2;
  return head.substr(at, head.find_first_not_of("0123456789", at) - at);
}

// expire_groups with the expire process: the process gets the pattern and
// takes the named group's listings; the cross-post stays in its other
// group, and the ids stay remembered.
TEST(expire_e2e, expire_groups_empties_its_groups_through_the_expire_process) {
  expire_server s;
  s.begin("TORVA V4.0\nmisc.a 0 1 y\nmisc.b 0 1 y\n");
  auto post = [&](const std::string& id, const std::string& groups) {
    ASSERT_EQ(ask(s.fd, "IHAVE " + id + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(s.fd, "From: a@b.example\r\nNewsgroups: " + groups + "\r\nSubject: s\r\nMessage-ID: " + id +
                            "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n"),
              "235 article transferred ok\r\n");
  };
  post("<a1@x>", "misc.a");
  post("<a2@x>", "misc.a,misc.b");
  post("<b1@x>", "misc.b");
  // Where each one is listed before.
  const std::string a1 = number_in(s.fd, "<a1@x>", "misc.a"), a2 = number_in(s.fd, "<a2@x>", "misc.a");
  const std::string a2b = number_in(s.fd, "<a2@x>", "misc.b"), b1 = number_in(s.fd, "<b1@x>", "misc.b");
  for (const std::string& n : {a1, a2, a2b, b1}) ASSERT_FALSE(n.empty());

  std::string reply = s.fcmd("expire_groups misc.a");
  EXPECT_NE(reply.find("Expire_groups queued to start"), std::string::npos) << reply;
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)")) << s.log();
  EXPECT_NE(read_file(s.dir.file("log/expire.log")).find("expirer: expire_groups to delete (misc.a)"),
            std::string::npos);

  EXPECT_EQ(ask(s.fd, "STAT <a1@x>\r\n").substr(0, 4), "430 ");
  ASSERT_EQ(ask(s.fd, "GROUP misc.a\r\n").substr(0, 4), "211 ");
  for (const std::string& n : {a1, a2}) {
    std::string stat = ask(s.fd, "STAT " + n + "\r\n");
    EXPECT_EQ(stat.find("<a"), std::string::npos) << n << " " << stat;
  }
  ASSERT_EQ(ask(s.fd, "GROUP misc.b\r\n").substr(0, 4), "211 ");
  std::string cross = ask(s.fd, "STAT " + a2b + "\r\n"), plain = ask(s.fd, "STAT " + b1 + "\r\n");
  EXPECT_EQ(cross.rfind("223 " + a2b + " <a2@x>", 0), 0u) << cross;
  EXPECT_EQ(plain.rfind("223 " + b1 + " <b1@x>", 0), 0u) << plain;
  EXPECT_EQ(ask(s.fd, "STAT <a2@x>\r\n").substr(0, 4), "223 ");
  // Offered again, the emptied group's article is not taken back.
  EXPECT_EQ(ask(s.fd, "IHAVE <a1@x>\r\n").substr(0, 4), "435 ");
}

// The report words through kestrick.
TEST(expire_e2e, report_words_answer_through_kestrick) {
  expire_server s;
  s.begin();
  temp_dir client;
  std::string conf = client.write("client.conf", "MYNAME 127.0.0.1\nPORT " + std::to_string(s.port) +
                                                     "\nWORKAREA " + s.dir.file("work") +
                                                     "\nLOGDIR " + client.path + "\n");
  kestrick_result r = kestrick_run(client, {"-c", conf, "stats_out"});
  EXPECT_NE(r.out.find("Typ Posts Queued Rejects   Reque     Dup Post/s K/s  Tot MB File Del  Feed"),
            std::string::npos)
      << r.out;
  r = kestrick_run(client, {"-c", conf, "stats_in"});
  EXPECT_NE(r.out.find("Sites that have sent us articles since the last expire:"), std::string::npos)
      << r.out;
  r = kestrick_run(client, {"-c", conf, "showfile", "workarea:torva.conf"});
  EXPECT_NE(r.out.find("SPAWN_EXPIRE true"), std::string::npos) << r.out;
  r = kestrick_run(client, {"-c", conf, "showfile", "config:../torva.conf"});
  EXPECT_NE(r.out.find("Could not read "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SPAWN_EXPIRE"), std::string::npos) << r.out;
  r = kestrick_run(client, {"-c", conf, "status"});
  EXPECT_NE(r.out.find("Feed[0]: me "), std::string::npos) << r.out;

  // The tail of the log holds the words just run.
  r = kestrick_run(client, {"-c", conf, "log"});
  EXPECT_NE(r.out.find("(fcmd PASSWORD status "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n.\n281 Completed\n"), std::string::npos) << r.out;

  // A feed's counts reach stats_in when its connection closes; in_clear
  // zeroes them and keeps the site.
  int feed = s.connect();
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, 5000);
  ASSERT_EQ(ask(feed, "IHAVE <counted@x>\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(feed, "From: a@b.example\r\nNewsgroups: misc.test\r\nSubject: counted\r\n"
                      "Message-ID: <counted@x>\r\nDate: " + date_now() +
                      "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n"),
            "235 article transferred ok\r\n");
  close(feed);
  bool counted = false;
  for (int i = 0; i < 200 && !counted; i++) {
    r = kestrick_run(client, {"-c", conf, "stats_in"});
    counted = r.out.find("\n      1       0 ") != std::string::npos;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(counted) << r.out;
  kestrick_run(client, {"-c", conf, "in_clear"});
  r = kestrick_run(client, {"-c", conf, "stats_in"});
  EXPECT_EQ(r.out.find("\n      1       0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n      0       0       0       0 "), std::string::npos) << r.out;

  // expire through kestrick: the child runs and the master ends it in order.
  size_t mark = s.log().size();
  r = kestrick_run(client, {"-c", conf, "expire"});
  EXPECT_NE(r.out.find("Expire queued to start"), std::string::npos) << r.out;
  ASSERT_TRUE(s.logged("master: initiating expire command function (expire_done)", mark)) << s.log();

  // The status shows the piles and the expire process's report.
  r = kestrick_run(client, {"-c", conf, "status"});
  EXPECT_NE(r.out.find("Disk space "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Pile 1, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Spawned Expire started at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Pile hist_mins "), std::string::npos) << r.out;
}

// ---- What the server acknowledged, through stops and kills -------------------

const char* const HOLD_GROUPS = "TORVA V4.0\nmisc.a 0 1 y\nmisc.b 0 1 y\nmisc.c 0 1 y\n";

// Articles first..last over three groups, every fourth cross-posted to two
// of them.
std::vector<std::string> spread(int first, int last) {
  static const char* const groups[] = {"misc.a", "misc.b", "misc.c", "misc.a,misc.c"};
  std::vector<std::string> out;
  for (int k = first; k <= last; k++) {
    std::string text = make_article(groups[k % 4], k);
    // A comma has no place in an id.
    size_t comma = text.find(',', text.find("Message-ID: "));
    if (comma != text.find("\r\n", text.find("Message-ID: ")) && comma != std::string::npos) text[comma] = '-';
    out.push_back(text);
  }
  return out;
}

std::string header_of(const std::string& article, const std::string& name) {
  size_t at = article.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return article.substr(at, article.find("\r\n", at) - at);
}

// Word w (from 0) of a status line.
std::string word_of(const std::string& line, int w) {
  size_t at = 0;
  for (int i = 0; i < w && at != std::string::npos; i++) {
    at = line.find(' ', at);
    if (at != std::string::npos) at++;
  }
  if (at == std::string::npos) return "";
  return line.substr(at, line.find_first_of(" \r", at) - at);
}

// The commands sent on one connection with up to 100 in flight; the first
// line of each reply.
std::vector<std::string> ask_many(int fd, const std::vector<std::string>& lines) {
  std::vector<std::string> replies;
  size_t sent = 0;
  while (replies.size() < lines.size()) {
    std::string batch;
    for (; sent < lines.size() && sent < replies.size() + 100; sent++) batch += lines[sent];
    if (!batch.empty()) tcp_send(fd, batch);
    std::string reply = tcp_read_line(fd, reply_wait_ms);
    if (reply.empty()) break;
    replies.push_back(reply);
  }
  return replies;
}

// How the server serves the articles it took. lost: not found by its id,
// or listed in one of its groups at no number; other: its id answered with
// another article, a number of its group answered with an article it was
// not given, or the article listed at two numbers.
struct served {
  int lost = 0;
  int other = 0;
  std::string first;  // the first fault met
};

served check_served(torva_server& s, const std::vector<std::string>& articles) {
  served out;
  auto fault = [&out](int& count, const std::string& what) {
    if (out.first.empty()) out.first = what;
    count++;
  };
  int fd = s.connect();
  if (fd < 0) {
    out.lost = int(articles.size());
    out.first = "no connection";
    return out;
  }
  tcp_read_line(fd, reply_wait_ms);
  std::vector<std::string> ids, stats;
  std::map<std::string, std::set<std::string>> in_group;
  for (const std::string& a : articles) {
    std::string id = header_of(a, "Message-ID");
    ids.push_back(id);
    stats.push_back("STAT " + id + "\r\n");
    std::string groups = header_of(a, "Newsgroups");
    for (size_t at = 0; at <= groups.size();) {
      size_t comma = groups.find(',', at);
      if (comma == std::string::npos) comma = groups.size();
      in_group[groups.substr(at, comma - at)].insert(id);
      at = comma + 1;
    }
  }
  std::vector<std::string> replies = ask_many(fd, stats);
  for (size_t i = 0; i < ids.size(); i++) {
    std::string reply = i < replies.size() ? replies[i] : "";
    if (reply.rfind("223 ", 0) != 0)
      fault(out.lost, "STAT " + ids[i] + ": " + reply);
    else if (word_of(reply, 2) != ids[i])
      fault(out.other, "STAT " + ids[i] + ": " + reply);
  }
  for (const auto& [group, mine] : in_group) {
    std::string listing = ask_all(fd, "LISTGROUP " + group + "\r\n");
    std::vector<std::string> numbers;
    for (size_t at = listing.find("\r\n"); at != std::string::npos;) {
      size_t end = listing.find("\r\n", at + 2);
      if (end == std::string::npos) break;
      std::string n = listing.substr(at + 2, end - at - 2);
      if (!n.empty() && n != ".") numbers.push_back("STAT " + n + "\r\n");
      at = end;
    }
    std::map<std::string, int> listed;
    // "<0>": the placeholder of a group not cached, which has no id.
    for (const std::string& reply : ask_many(fd, numbers))
      if (reply.rfind("223 ", 0) == 0 && word_of(reply, 2) != "<0>") listed[word_of(reply, 2)]++;
    for (const auto& [id, times] : listed) {
      if (!mine.count(id))
        fault(out.other, group + " lists an article it was not given: " + id);
      else if (times > 1)
        fault(out.other, group + " lists " + id + " at " + std::to_string(times) + " numbers");
    }
    for (const std::string& id : mine)
      if (!listed.count(id)) fault(out.lost, group + " lists no " + id);
  }
  close(fd);
  return out;
}

// The server started again on its files, with a manager connection.
void reopen(expire_server& s) {
  if (s.fd >= 0) close(s.fd);
  s.start();
  s.fd = s.connect();
  ASSERT_GE(s.fd, 0);
  ASSERT_EQ(tcp_read_line(s.fd, reply_wait_ms).substr(0, 2), "20");
}

const char* const HOLD_RELEASED = "Index hold left by an expire process that is gone released, ";

// The small case of a hold that outlived its expire process: 1,000
// articles, a stop with idxhold.dat left behind, 2,000 more, a stop, 500
// more, a kill, 500 more and an expire. The next start releases the hold
// and applies what waited in idx.bf before it answers anyone (logged once),
// so every article is served at once, and after the kill no number is
// handed out twice.
TEST(expire_e2e, a_hold_left_by_an_earlier_run_ends_at_the_next_start) {
  expire_server s;
  s.begin(HOLD_GROUPS);
  std::vector<std::string> all = spread(1, 1000);
  ASSERT_EQ(stream_in(s, all), 1000);
  close(s.fd);
  s.fd = -1;
  ASSERT_TRUE(s.stop());
  s.dir.write("work/idxhold.dat", "held\n");

  reopen(s);
  EXPECT_EQ(occurrences(s.log(), HOLD_RELEASED), 1) << s.log();
  EXPECT_FALSE(file_exists_now(s.dir.file("work/idxhold.dat")));
  std::vector<std::string> more = spread(1001, 3000);
  ASSERT_EQ(stream_in(s, more), 2000);
  all.insert(all.end(), more.begin(), more.end());
  served now = check_served(s, all);
  EXPECT_EQ(now.lost, 0) << now.first;
  EXPECT_EQ(now.other, 0) << now.first;

  ASSERT_TRUE(s.stop());
  reopen(s);
  more = spread(3001, 3500);
  ASSERT_EQ(stream_in(s, more), 500);
  all.insert(all.end(), more.begin(), more.end());
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));
  reopen(s);
  more = spread(3501, 4000);
  ASSERT_EQ(stream_in(s, more), 500);
  all.insert(all.end(), more.begin(), more.end());
  now = check_served(s, all);
  EXPECT_EQ(now.lost, 0) << now.first;
  EXPECT_EQ(now.other, 0) << now.first;

  size_t mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("Checking index so item ranges are correct", mark)) << s.log().substr(mark);
  now = check_served(s, all);
  EXPECT_EQ(now.lost, 0) << now.first;
  EXPECT_EQ(now.other, 0) << now.first;
}

// Starts an expire and stops its process while the master holds the index
// for it: the child is stopped as its "index_pause" waits in tellmast.dat,
// so the hold the master then takes lasts until the child goes on. The
// child's id, or 0 when the expire ran past its hold unseen.
int child_stopped_in_hold(expire_server& s) {
  const std::string tellmast = s.dir.file("work/tellmast.dat");
  const std::string hold = s.dir.file("work/idxhold.dat");
  size_t mark = s.log().size();
  s.fcmd("expire");
  for (int i = 0; i < 60000; i++) {
    if (read_file(tellmast).rfind("index_pause", 0) == 0) {
      int child = child_of(s.pid);
      if (child <= 0) continue;
      kill(child, SIGSTOP);
      // The master answers within a second; the child cannot ask for more.
      wait_until([&] { return !file_exists_now(tellmast); }, 20000);
      if (file_exists_now(hold)) return child;
      kill(child, SIGCONT);
      break;
    }
    if (i % 100 == 99 && s.log().find("(expire_done)", mark) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.logged("Checking index so item ranges are correct", mark);
  return 0;
}

// Load, a spawned expire that holds the index, more load while it holds,
// and the server stopped or killed before the expire released the hold,
// round after round: nothing the server acknowledged is lost or answered
// as another article, and a stop leaves no hold behind.
TEST(expire_e2e, articles_taken_while_an_expire_holds_the_index_survive_stops_and_kills) {
  expire_server s;
  s.begin(HOLD_GROUPS);
  std::vector<std::string> all;
  int next = 1;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> batch = spread(next, next + 299);
    next += 300;
    ASSERT_EQ(stream_in(s, batch), 300);
    all.insert(all.end(), batch.begin(), batch.end());
    int child = 0;
    for (int attempt = 0; attempt < 3 && !child; attempt++) child = child_stopped_in_hold(s);
    ASSERT_GT(child, 0) << s.log();
    batch = spread(next, next + 299);
    next += 300;
    ASSERT_EQ(stream_in(s, batch), 300);
    all.insert(all.end(), batch.begin(), batch.end());
    bool killed = round % 2 == 1;
    kill(s.pid, killed ? SIGKILL : SIGTERM);
    kill(child, SIGCONT);
    ASSERT_TRUE(s.wait_exit(60000));
    EXPECT_TRUE(gone_within(child, 30000));
    if (!killed) {
      EXPECT_FALSE(file_exists_now(s.dir.file("work/idxhold.dat")));
      EXPECT_EQ(read_file(s.dir.file("work/idx.bf")).size(), 0u);
    }
    reopen(s);
    served now = check_served(s, all);
    EXPECT_EQ(now.lost, 0) << now.first;
    EXPECT_EQ(now.other, 0) << now.first;
  }
  size_t mark = s.log().size();
  s.fcmd("expire");
  ASSERT_TRUE(s.logged("Checking index so item ranges are correct", mark)) << s.log().substr(mark);
  served now = check_served(s, all);
  EXPECT_EQ(now.lost, 0) << now.first;
  EXPECT_EQ(now.other, 0) << now.first;
}

}  // namespace
