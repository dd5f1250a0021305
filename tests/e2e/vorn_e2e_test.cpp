// End-to-end: vorn sends a site's queue from one real torva (A) to another
// (B) on loopback, by CHECK/TAKETHIS and by IHAVE; articles B already has
// and records A cannot deliver are counted and dropped; a run stopped part
// way resumes after its restart point. A paused B has every article
// offered again by the next run, and the run that met the pause still ends
// as it should; a peer that answers 400 and hangs up cuts the run short,
// and what it left unanswered is requeued once. A run that fails says why
// on the terminal, whatever its mode.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "companions/vorn/vorn.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/program_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/vorn_run.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string feed_rules = "127.0.0.1:rpi:::*\n";

std::string article(const std::string& id) {
  std::string text = "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: test " +
                     id + "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
                     "\r\nPath: peer!not-for-mail\r\n\r\n";
  // A dot line, stuffed on the wire, must arrive whole.
  text += "..a line that starts with a dot\r\n";
  for (int k = 0; k < 8; k++) text += "line " + std::to_string(k) + " of " + id + "\r\n";
  return text;
}

std::string id_of(const std::string& tag, int i) { return "<" + tag + std::to_string(i) + "@a>"; }

// A server with misc.test. A's feed definition of site "siteb" takes no
// group, so the only queue lines are those the test writes.
int start_server(torva_server& s) {
  s.configure(feed_rules);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite siteb\n  groups none.such\n");
  s.start();
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

// Streams the articles into a server; true when each was taken. The text
// of an article is article(id) unless given.
bool feed(int fd, const std::vector<std::string>& ids, const std::string& text = "") {
  if (ask(fd, "MODE STREAM\r\n") != "203 StreamOK\r\n") return false;
  std::string batch;
  for (const std::string& id : ids)
    batch += "TAKETHIS " + id + "\r\n" + (text.empty() ? article(id) : text) + ".\r\n";
  tcp_send(fd, batch);
  for (size_t i = 0; i < ids.size(); i++)
    if (tcp_read_line(fd, 10000).rfind("239 ", 0) != 0) return false;
  return true;
}

// The queue line of an article of A, by the number A gave it.
std::string queue_line(int fd, const std::string& id) {
  std::string reply = ask(fd, "STAT " + id + "\r\n");
  int number = 0;
  if (std::sscanf(reply.c_str(), "223 %d", &number) != 1) return "";
  return id + " misc.test:" + std::to_string(number) + "\n";
}

struct vorn_run_dir {
  temp_dir dir;
  std::string work;  // A's work area
  std::string log() const { return read_file(work + "/siteb.log"); }
};

// vorn's own torva.conf: A is the local server, its work area holds the
// queue files. A's port is in MYNAME, or in PORT as in A's own file.
void configure_vorn(vorn_run_dir& v, const torva_server& a, bool port_line = false) {
  v.work = a.dir.file("work");
  std::string port = std::to_string(a.port);
  std::string local = port_line ? "MYNAME 127.0.0.1\nPORT " + port : "MYNAME 127.0.0.1:" + port;
  v.dir.write("torva.conf", local + "\nWORKAREA " + v.work + "\nLOGDIR " + v.dir.path + "\n");
}

pid_t start_vorn(const vorn_run_dir& v, std::vector<std::string> args) {
  return vorn_start_in(v.dir.path, std::move(args));
}

// The last statistics line's counts.
struct counts {
  long read = -1, sent = -1, rejected = -1, requeued = -1;
};
counts last_stats(const std::string& log) {
  counts c;
  size_t at = log.rfind(" read, ");
  if (at == std::string::npos) return c;
  size_t line = log.rfind(": ", at);
  std::sscanf(log.c_str() + line + 2, "%ld read, %ld sent, %ld rejected, %ld requeued", &c.read,
              &c.sent, &c.rejected, &c.requeued);
  return c;
}

// A body with lines far longer than vorn's first input buffer, one of them
// dot-stuffed, and lines around the length vorn once cut at.
std::string long_body() {
  std::string body = "short line\r\n" + std::string(60000, 'a') + "\r\n..dot\r\n";
  for (int k = 0; k < 3; k++) body += std::string(29898 + k, char('b' + k)) + "\r\n";
  return body + "." + std::string(61000, 'z') + "\r\nend\r\n";
}

std::string long_head(const std::string& id) {
  return "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: long\r\n"
         "Message-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n";
}

// What arrives on fd until it ends with the terminator (20 s at most).
std::string read_until(int fd, const std::string& end) {
  std::string in;
  for (int i = 0; i < 200; i++) {
    in += tcp_read(fd, 1 << 20, 100);
    if (in.size() >= end.size() && in.compare(in.size() - end.size(), end.size(), end) == 0) break;
  }
  return in;
}

// An accepted connection on the listener, -1 after 20 s.
int accept_within(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

// vorn started between two test-side ends on loopback, once both have
// answered its connections: the local server it fetches from and the peer
// it offers to. Its queue is send; each end is -1 when vorn did not come.
struct vorn_between {
  vorn_run_dir v;
  int local_l = -1, dest_l = -1;  // the listeners
  int local = -1, dest = -1;      // vorn's two links, the test's side
  pid_t pid = -1;

  void start(const std::string& send) {
    int local_port = 0, dest_port = 0;
    local_l = tcp_listen_any(&local_port);
    dest_l = tcp_listen_any(&dest_port);
    if (local_l < 0 || dest_l < 0) return;
    v.work = v.dir.path;
    v.dir.write("torva.conf", "MYNAME 127.0.0.1:" + std::to_string(local_port) + "\nWORKAREA " +
                                  v.work + "\nLOGDIR " + v.work + "\n");
    v.dir.write("siteb.send", send);
    pid = start_vorn(v, {"127.0.0.1:" + std::to_string(dest_port), "-name", "siteb"});
    local = accept_within(local_l);
    dest = accept_within(dest_l);
  }
  ~vorn_between() {
    for (int fd : {local, dest, local_l, dest_l})
      if (fd >= 0) close(fd);
  }
};

// Two servers, A holding the articles, and vorn's directory.
class vorn_e2e : public ::testing::Test {
 protected:
  torva_server a, b;
  int fa = -1, fb = -1;
  vorn_run_dir v;

  void SetUp() override {
    fa = start_server(a);
    fb = start_server(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    configure_vorn(v, a);
    // The hand-over vorn starts with; an empty queue is handed over too.
    std::string password = read_file(a.dir.file("work/kestrick.pass"));
    password = password.substr(0, password.find_first_of(" \t\r\n"));
    ASSERT_EQ(ask(fa, "flushsite siteb " + password + "\r\n"), "280 Site flushed\r\n");
  }
  void TearDown() override {
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
  }

  // Feeds n articles to A and writes A's send file for site B.
  std::vector<std::string> queue_articles(const std::string& tag, int n,
                                          std::string* send = nullptr) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++) ids.push_back(id_of(tag, i));
    EXPECT_TRUE(feed(fa, ids));
    std::string text;
    for (const std::string& id : ids) text += queue_line(fa, id);
    if (send) *send = text;
    a.dir.write("work/siteb.send", text);
    return ids;
  }

  // STAT on B of each article: how many are there.
  int found_on_b(const std::vector<std::string>& ids) {
    int found = 0;
    for (const std::string& id : ids)
      if (ask(fb, "STAT " + id + "\r\n").rfind("223 ", 0) == 0) found++;
    return found;
  }

  std::string peer() const { return "127.0.0.1:" + std::to_string(b.port); }

  // Runs vorn for site B to its end, which must be a finished run with these
  // counts in its last statistics line and that exit status: the send file
  // is gone. The log; its standard error is in stderr.txt.
  std::string run_to_end(std::vector<std::string> extra, counts want, int status = 0) {
    std::vector<std::string> args = {peer(), "-name", "siteb"};
    args.insert(args.end(), extra.begin(), extra.end());
    int rc = wait_vorn(vorn_start_in(v.dir.path, args, true), 120000);
    std::string log = v.log();
    EXPECT_EQ(rc, status) << log;
    counts c = last_stats(log);
    EXPECT_EQ(c.read, want.read) << log;
    EXPECT_EQ(c.sent, want.sent) << log;
    EXPECT_EQ(c.rejected, want.rejected) << log;
    EXPECT_EQ(c.requeued, want.requeued) << log;
    EXPECT_NE(log.find("Closing because nget is empty and feof"), std::string::npos) << log;
    EXPECT_NE(log.find("Exit completed"), std::string::npos) << log;
    EXPECT_FALSE(file_present(v.work + "/siteb.send"));
    EXPECT_FALSE(file_present(v.work + "/siteb.upto"));
    return log;
  }
};

TEST_F(vorn_e2e, streams_the_queue_to_the_peer) {
  std::vector<std::string> ids = queue_articles("s", 40);
  std::string log = run_to_end({}, {40, 40, 0, 0});
  EXPECT_EQ(found_on_b(ids), 40) << log;
  EXPECT_EQ(log.find("Oh dear"), std::string::npos) << log;
  EXPECT_EQ(log.find("fatal"), std::string::npos) << log;
  EXPECT_EQ(log.find("DUD"), std::string::npos) << log;
  // Byte for byte, the dot line included.
  std::string body = ask_all(fb, "BODY " + ids[7] + "\r\n");
  EXPECT_NE(body.find("\r\n..a line that starts with a dot\r\n"), std::string::npos) << body;
}

TEST_F(vorn_e2e, offers_by_ihave_without_streaming_and_counts_refusals) {
  std::string send;
  std::vector<std::string> ids = queue_articles("i", 12, &send);
  // B has one already; A cannot deliver one record.
  ASSERT_TRUE(feed(fb, {ids[3]}));
  a.dir.write("work/siteb.send", send + "<gone@a> misc.test:999\n");
  std::string log = run_to_end({"-nostream"}, {13, 11, 1, 0});
  EXPECT_EQ(found_on_b(ids), 12) << log;
  // The refusal names the article it refuses.
  EXPECT_NE(log.find("Rejected ihave status 435 " + ids[3] + " "), std::string::npos) << log;
  EXPECT_NE(log.find("Using non streaming xfer protocol"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: Can't read local message item status"), std::string::npos) << log;
}

// The same through two real servers: what A stores of a 60 KB line B
// stores too. A server build that cuts such lines on intake cannot show it,
// which A's own copy tells.
TEST_F(vorn_e2e, an_article_with_60_kb_lines_arrives_byte_for_byte) {
  std::string id = "<long@a>";
  std::string body = long_body();
  ASSERT_TRUE(feed(fa, {id}, long_head(id) + body));
  std::string on_a = ask_all(fa, "BODY " + id + "\r\n");
  ASSERT_EQ(on_a.substr(0, 4), "222 ");
  if (on_a.substr(on_a.find("\r\n") + 2) != body + ".\r\n")
    GTEST_SKIP() << "this server cuts long lines on intake";
  a.dir.write("work/siteb.send", queue_line(fa, id));
  std::string log = run_to_end({}, {1, 1, 0, 0});
  std::string on_b = ask_all(fb, "BODY " + id + "\r\n");
  ASSERT_EQ(on_b.substr(0, 4), "222 ");
  std::string text = on_b.substr(on_b.find("\r\n") + 2);
  EXPECT_TRUE(text == body + ".\r\n") << text.size() << " bytes, " << body.size() + 3
                                       << " wanted";
}

// Beside the server vorn takes its socket in the work area, which no other
// user of the host can fill, before the port of torva.conf.
TEST_F(vorn_e2e, the_local_server_is_found_by_its_socket_in_the_work_area) {
  configure_vorn(v, a, true);
  std::vector<std::string> ids = queue_articles("p", 3);
  std::string log = run_to_end({}, {3, 3, 0, 0});
  EXPECT_NE(log.find("Local site {" + a.dir.file("work/torva_0.sock") + "}"), std::string::npos) << log;
  EXPECT_EQ(found_on_b(ids), 3) << log;
}

// "vorn SITE" as the README shows it: the site's to line in newsfeeds.conf
// names the peer, which vorn then feeds.
TEST_F(vorn_e2e, a_site_is_fed_at_the_peer_its_to_line_names) {
  a.dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\nsite siteb\n  groups none.such\n  to " + peer() + "\n");
  v.dir.write("torva.conf", read_file(v.dir.file("torva.conf")) + "CONFIG " + a.dir.file("conf") + "\n");
  std::vector<std::string> ids = queue_articles("t", 5);
  EXPECT_EQ(wait_vorn(start_vorn(v, {"siteb"}), 120000), 0) << v.log();
  std::string log = v.log();
  EXPECT_EQ(found_on_b(ids), 5) << log;
  EXPECT_NE(log.find("Site siteb is fed at " + peer() + " (its to in newsfeeds.conf)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Destination  site {" + peer() + "}"), std::string::npos) << log;
  EXPECT_FALSE(file_present(v.work + "/siteb.send"));
}

TEST_F(vorn_e2e, help_prints_the_usage_and_touches_nothing) {
  for (std::string word : {"--help", "-h"}) {
    EXPECT_EQ(wait_vorn(start_vorn(v, {word}), 20000), 0) << word;
    std::string out = read_file(v.dir.path + "/stdout.txt");
    EXPECT_NE(out.find("Usage: vorn SITE"), std::string::npos) << out;
    // No run for a site of that name: no log, no link.
    EXPECT_FALSE(file_present(v.work + "/" + word + ".log")) << word;
  }
}

TEST_F(vorn_e2e, an_empty_queue_ends_the_run_done) {
  a.dir.write("work/siteb.send", "");
  a.dir.write("work/siteb.upto", "<old@a>\n");
  std::string log = run_to_end({}, {0, 0, 0, 0});
  EXPECT_NE(log.find("Could not find restart point <old@a>"), std::string::npos) << log;
}

// A run that fails says why on the terminal, in every mode, and ends with
// status 1: the local server or the peer not there, a queue the server does
// not hand over, a batch that cannot be written. Nothing else is said there.
TEST_F(vorn_e2e, a_failed_run_says_why_on_the_terminal_and_ends_with_status_1) {
  int closed = tcp_free_port();
  std::string nobody = "127.0.0.1:" + std::to_string(closed);
  std::string server = "127.0.0.1:" + std::to_string(a.port);
  struct Case {
    const char* what;
    bool server_down;  // vorn's torva.conf names a port nobody listens on
    std::vector<std::string> args;
    std::string said;  // a part of the line on standard error
  } cases[] = {
      {"no server", true, {peer(), "-name", "siteb"}, "vorn: " + peer() + ": "},
      {"no server, full-text", true, {"siteb", "-fts"}, "vorn: siteb: "},
      {"no server, UUCP", true, {"siteb", "-uucp", v.dir.path}, "vorn: siteb: "},
      {"no peer", false, {nobody, "-name", "siteb"}, "the peer at " + nobody},
      {"no mail server", false, {"siteb", "-mail", "list@example.org", "-smtp", nobody},
       "the mail server at " + nobody},
      {"a site the server does not feed", false, {"nosuch", "-fts"},
       "vorn: nosuch: the server at " + server +
           " did not hand over the queue of nosuch: 480 Site does not exist or couldn't flush it\n"},
      {"a batch directory that is not there", false, {"siteb", "-uucp", v.dir.file("none/such")},
       "vorn: siteb: cannot open " + v.dir.file("none/such") + "/NEWS"},
  };
  std::vector<std::string> ids = {"<f1@a>"};
  ASSERT_TRUE(feed(fa, ids));
  std::string queued = queue_line(fa, ids[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.dir.write("work/siteb.send", queued);
    std::string conf = "MYNAME 127.0.0.1:" + std::to_string(c.server_down ? closed : a.port);
    v.dir.write("torva.conf", conf + "\nWORKAREA " + v.work + "\nLOGDIR " + v.dir.path + "\n");
    program_result r = program_run(v.dir, VORN_BIN, c.args, 60000);
    EXPECT_EQ(r.status, 1) << r.out << r.err << v.log();
    EXPECT_EQ(r.out, "") << v.log();
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    if (c.server_down) {
      EXPECT_NE(r.err.find("the server at 127.0.0.1:" + std::to_string(closed)), std::string::npos) << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(vorn_e2e, a_stopped_run_resumes_after_its_restart_point) {
  const int n = 600;
  std::vector<std::string> ids = queue_articles("r", n);
  pid_t pid = start_vorn(v, {peer(), "-name", "siteb"});
  std::string upto = v.work + "/siteb.upto";
  for (int i = 0; i < 20000 && !file_present(upto); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  ASSERT_TRUE(file_present(upto)) << v.log();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(file_present(v.work + "/siteb.send")) << "the run ended before it was stopped";
  std::string point = read_file(upto);
  ASSERT_FALSE(point.empty());
  // B finishes what reached it before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int sent_before = found_on_b(ids);
  // The point never passes a record that was not finished: all before it
  // are on B.
  int done = 0;
  ASSERT_EQ(std::sscanf(point.c_str(), "<r%d@a>", &done), 1) << point;
  EXPECT_GE(done + 1, 50 - 5);  // the first point, at most 5 records in flight
  EXPECT_LE(done + 1, sent_before) << point;

  // Only the records after the point are read again; those B got after the
  // point are refused as duplicates.
  int rest = n - (done + 1);
  int again = sent_before - (done + 1);
  std::string log = run_to_end({}, {rest, rest - again, again, 0});
  EXPECT_NE(log.find("Restarting at " + point.substr(0, point.size() - 1)), std::string::npos)
      << log;
  EXPECT_NE(log.find("Found restart point"), std::string::npos) << log;
  EXPECT_EQ(found_on_b(ids), n) << log;
}

// B paused by its manager answers every CHECK "431 <id> Sorry Paused": the
// run reads the whole queue, sends and refuses nothing, puts every record
// into the retry file, loses nothing and says so with its own status
// (VORN_NONE_SENT), so a wrapper can tell it from a run that sent. Unpaused,
// the next run (the retry file handed over with the queue) delivers them
// all and ends with 0.
TEST_F(vorn_e2e, a_paused_peer_gets_every_article_from_the_next_run) {
  std::vector<std::string> ids = queue_articles("z", 20);
  std::string password = read_file(b.dir.file("work/kestrick.pass"));
  password = password.substr(0, password.find_first_of(" \t\r\n"));
  ASSERT_TRUE(has(manager_fcmd(fb, "pause rebuilding", 60000, password), manager_done));
  std::string log = run_to_end({}, {20, 0, 0, 20}, VORN_NONE_SENT);
  EXPECT_EQ(read_file(v.dir.path + "/stderr.txt"),
            "vorn: " + peer() +
                ": the peer took none of the 20 articles offered; they are queued for the next run\n");
  EXPECT_EQ(found_on_b(ids), 0) << log;
  std::string reque = read_file(v.work + "/siteb.reque");
  EXPECT_EQ(std::count(reque.begin(), reque.end(), '\n'), 20) << reque;
  EXPECT_NE(log.find("check retry: 431 " + ids[0] + " Sorry Paused ("),
            std::string::npos)
      << log;

  ASSERT_TRUE(has(manager_fcmd(fb, "unpause", 60000, password), manager_done));
  log = run_to_end({}, {20, 20, 0, 0});
  EXPECT_EQ(found_on_b(ids), 20) << log;
  EXPECT_EQ(read_file(v.work + "/siteb.reque"), "") << "nothing left to retry";
}

// A test-side local server: greeting, hand-over and, for each ARTICLE
// asked, the article of the record's number (the message-id <N@a>).
struct fake_local {
  int fd = -1;
  // Answers n ARTICLE commands; false when one did not come.
  bool serve(int n) {
    for (int i = 0; i < n; i++) {
      std::string line = tcp_read_line(fd, 20000);
      int number = 0;
      if (std::sscanf(line.c_str(), "ARTICLE misc.test:%d", &number) != 1) return false;
      std::string id = "<" + std::to_string(number) + "@a>";
      tcp_send(fd, "220 " + std::to_string(number) + " " + id + " article\r\n" + article(id) +
                       ".\r\n");
    }
    return true;
  }
};

// The peer meets trouble that passes (a pause, a full disk) in the middle
// of a run: it answers 400 with the reason and hangs up. The run is cut
// short (status 1, the queue files kept); the reason is in the log; every
// record read and not answered goes into the retry file, once, and the
// restart point passes every record read, so the next run starts with the
// records never read.
TEST(vorn_peer_trouble, a_400_cuts_the_run_and_requeues_what_was_unanswered) {
  enum class at { check, takethis, ihave };
  struct Case {
    const char* what;
    at where;            // the command the 400 answers
    std::string reque;   // records in the retry file, as read
    std::string upto;    // the restart point
    counts stats;
  };
  auto rec = [](int i) {
    return "<" + std::to_string(i) + "@a> misc.test:" + std::to_string(i) + "\n";
  };
  const Case cases[] = {
      {"400 to CHECK", at::check, rec(1) + rec(2) + rec(3) + rec(4) + rec(5), "<5@a>\n",
       {5, 0, 0, 5}},
      {"400 to TAKETHIS", at::takethis, rec(2) + rec(3) + rec(4) + rec(5) + rec(6), "<6@a>\n",
       {6, 1, 0, 5}},
      {"400 to IHAVE", at::ihave, rec(2) + rec(3) + rec(4) + rec(5) + rec(6), "<6@a>\n",
       {6, 1, 0, 5}},
  };
  const std::string trouble = "400 Sorry Paused (rebuilding), try again later\r\n";
  // Reads an article text the peer is sent, up to its final dot.
  auto skip_text = [](int fd) {
    std::string line;
    do line = tcp_read_line(fd, 20000);
    while (!line.empty() && line != ".\r\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string send;
    for (int i = 1; i <= 10; i++) send += rec(i);
    vorn_between run;
    run.start(send);
    fake_local local{run.local};
    int dest = run.dest;
    const vorn_run_dir& v = run.v;
    ASSERT_GE(local.fd, 0);
    ASSERT_GE(dest, 0);

    tcp_send(dest, "200 peer ready\r\n");
    EXPECT_EQ(tcp_read_line(dest, 20000), "MODE STREAM\r\n");
    tcp_send(dest, c.where == at::ihave ? "500 no streaming\r\n" : "203 StreamOK\r\n");
    tcp_send(local.fd, "200 local ready\r\n");
    EXPECT_EQ(tcp_read_line(local.fd, 20000).rfind("flushsite siteb ", 0), 0u);
    tcp_send(local.fd, "280 Site flushed\r\n");
    ASSERT_TRUE(local.serve(5));
    if (c.where == at::ihave) {
      EXPECT_EQ(tcp_read_line(dest, 20000), "IHAVE <1@a>\r\n");
      tcp_send(dest, "335 send it\r\n");
      skip_text(dest);
      tcp_send(dest, "235 thanks\r\n");
      EXPECT_EQ(tcp_read_line(dest, 20000), "IHAVE <2@a>\r\n");
      tcp_send(dest, trouble);
    } else {
      for (int i = 1; i <= 3; i++)
        EXPECT_EQ(tcp_read_line(dest, 20000), "CHECK <" + std::to_string(i) + "@a>\r\n");
      if (c.where == at::check) {
        tcp_send(dest, "238 <1@a>\r\n" + trouble);
      } else {
        tcp_send(dest, "238 <1@a>\r\n238 <2@a>\r\n238 <3@a>\r\n");
        for (int i = 1; i <= 3; i++) {
          EXPECT_EQ(tcp_read_line(dest, 20000), "TAKETHIS <" + std::to_string(i) + "@a>\r\n");
          skip_text(dest);
        }
        tcp_send(dest, "239 <1@a>\r\n" + trouble);
      }
    }
    close(dest);
    run.dest = -1;
    // The local server sees the last record asked for, then QUIT.
    std::string line;
    do line = tcp_read_line(local.fd, 20000);
    while (!line.empty() && line != "QUIT\r\n");
    EXPECT_EQ(line, "QUIT\r\n");
    tcp_send(local.fd, "205 bye\r\n");

    EXPECT_EQ(wait_vorn(run.pid, 60000), 1) << v.log();
    std::string log = v.log();
    EXPECT_NE(log.find("Peer ended the run, offering again later: " + trouble), std::string::npos)
        << log;
    EXPECT_EQ(log.find("DUD"), std::string::npos) << log;
    EXPECT_EQ(log.find("couldn't find"), std::string::npos) << log;
    counts n = last_stats(log);
    EXPECT_EQ(n.read, c.stats.read) << log;
    EXPECT_EQ(n.sent, c.stats.sent) << log;
    EXPECT_EQ(n.rejected, c.stats.rejected) << log;
    EXPECT_EQ(n.requeued, c.stats.requeued) << log;
    EXPECT_EQ(read_file(v.work + "/siteb.reque"), c.reque);
    EXPECT_EQ(read_file(v.work + "/siteb.upto"), c.upto);
    EXPECT_EQ(read_file(v.work + "/siteb.send"), send) << "kept for the next run";
  }
}

// vorn between two test-side ends: the local server's article with 60 KB
// lines reaches the peer byte for byte, by TAKETHIS and by IHAVE.
TEST(vorn_long_lines, an_article_passes_whole_between_its_two_links) {
  struct Case {
    bool stream;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.stream ? "streaming" : "IHAVE");
    vorn_between run;
    run.start("<long@a> misc.test:1:0:100:0:0\n");
    int local = run.local, dest = run.dest;
    const vorn_run_dir& v = run.v;
    ASSERT_GE(local, 0);
    ASSERT_GE(dest, 0);

    // The local server's side: greeting, hand-over, the article.
    tcp_send(local, "200 local ready\r\n");
    EXPECT_EQ(tcp_read_line(local, 20000).rfind("flushsite siteb ", 0), 0u);
    tcp_send(local, "280 Site flushed\r\n");
    EXPECT_EQ(tcp_read_line(local, 20000), "ARTICLE misc.test:1\r\n");
    std::string text = long_head("<long@a>") + long_body();
    // Dot-stuffed on the wire, as every line that begins with a dot.
    std::string wire = text;
    for (size_t at = 0; (at = wire.find("\r\n.", at)) != std::string::npos; at += 4)
      wire.insert(at + 2, ".");
    tcp_send(local, "220 1 <long@a> article\r\n" + wire + ".\r\n");

    // The peer's side.
    tcp_send(dest, "200 peer ready\r\n");
    EXPECT_EQ(tcp_read_line(dest, 20000), "MODE STREAM\r\n");
    std::string offer;
    if (c.stream) {
      tcp_send(dest, "203 StreamOK\r\n");
      EXPECT_EQ(tcp_read_line(dest, 20000), "CHECK <long@a>\r\n");
      tcp_send(dest, "238 <long@a>\r\n");
      offer = "TAKETHIS <long@a>\r\n";
    } else {
      tcp_send(dest, "500 no streaming\r\n");
      EXPECT_EQ(tcp_read_line(dest, 20000), "IHAVE <long@a>\r\n");
      tcp_send(dest, "335 send it\r\n");
    }
    std::string got = read_until(dest, "\r\n.\r\n");
    EXPECT_TRUE(got == offer + wire + ".\r\n")
        << got.size() << " bytes, " << offer.size() + wire.size() + 3 << " wanted";
    tcp_send(dest, c.stream ? "239 <long@a>\r\n" : "235 thanks\r\n");

    EXPECT_EQ(wait_vorn(run.pid, 60000), 0) << v.log();
    counts n = last_stats(v.log());
    EXPECT_EQ(n.sent, 1) << v.log();
    EXPECT_EQ(v.log().find("Record too big"), std::string::npos) << v.log().substr(0, 3000);
  }
}

}  // namespace
