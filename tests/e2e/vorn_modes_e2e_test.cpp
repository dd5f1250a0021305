// End-to-end: vorn's local modes. Articles posted to a real torva are
// indexed by `vorn siteb -fts`, which fetches them with XTARTICLE; a second
// torva process on the same directories then answers xtsearch with hits,
// filters overview lines with xtfind and lists the hierarchy with tlist. A
// reader never sees a hit in a group it may not read. vorn killed half way
// and run again finds every article. `vorn siteb -mail ADDR` mails the
// queue to a real mail server (python3-aiosmtpd): one HELO after a
// multi-line greeting, To: rewritten, gateway loops refused, and a refused
// recipient answered with RSET before the next article. `vorn siteb -uucp
// DIR` writes the queue as numbered rnews batches, lines as the poster
// wrote them; killed and run again it loses and repeats no article.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/lib_file.h"
#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/vorn_run.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string open_rules = "127.0.0.1:rpi:::*\n";
// The second process hides secret.* from the reader.
const std::string reader_rules = "127.0.0.1:rpi:::*,!secret.*\n";

const char* active =
    "TORVA V4.0\nmisc.test 0 1 y c\ncomp.answers 0 1 y c\ncomp.lang.c 0 1 y n\n"
    "comp.lang.java 0 1 y c\nsecret.club 0 1 y c\n";

std::string article(const std::string& id, const std::string& groups, const std::string& subject,
                    const std::string& body) {
  return "From: tester <t@example.org>\r\nNewsgroups: " + groups + "\r\nSubject: " + subject +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
         "\r\nPath: peer!not-for-mail\r\n\r\n" + body + "\r\n";
}

// A word of letters only, unique to the number.
std::string word_for(int n) {
  std::string w = "uq";
  for (int i = 0; i < 4; i++) {
    w += char('a' + n % 26);
    n /= 26;
  }
  return w;
}

struct posted {
  std::string id, group, subject, body;
};

// Lines of a multi-line reply up to ".".
std::vector<std::string> read_list(int fd) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; i++) {
    std::string line = tcp_read_line(fd, 10000);
    if (line.empty() || line == ".\r\n") break;
    lines.push_back(line);
  }
  return lines;
}

class fts_e2e : public ::testing::Test {
 protected:
  torva_server a;
  int fd = -1;
  temp_dir vdir;
  std::string password;

  std::string fts_dir() const { return a.dir.file("fts"); }

  void SetUp() override { start_a(); }
  void start_a(const std::string& myname = "") {
    a.configure(open_rules, "FTS_DIR " + a.dir.file("fts") + "\n");
    a.dir.write("fts/fts.conf", "headers Subject:\nitem_words 200\n");
    a.dir.write("work/active.dat", active);
    a.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite siteb\n  groups none.such\n");
    a.start();
    fd = a.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    password = read_file(a.dir.file("work/kestrick.pass"));
    password = password.substr(0, password.find_first_of(" \t\r\n"));
    std::string local = myname.empty() ? "MYNAME 127.0.0.1:" + std::to_string(a.port)
                                       : "MYNAME " + myname + "\nPORT " + std::to_string(a.port);
    vdir.write("torva.conf", local + "\nWORKAREA " +
                                 a.dir.file("work") + "\nLOGDIR " + vdir.path + "\nFTS_DIR " +
                                 fts_dir() + "\n");
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }

  // Posts the articles by TAKETHIS and queues them for siteb, each under
  // its own group and the number A gave it there.
  void post_and_queue(const std::vector<posted>& articles) {
    ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
    std::string batch;
    for (const posted& p : articles)
      batch += "TAKETHIS " + p.id + "\r\n" + article(p.id, p.group, p.subject, p.body) + ".\r\n";
    tcp_send(fd, batch);
    for (size_t i = 0; i < articles.size(); i++)
      ASSERT_EQ(tcp_read_line(fd, 20000).rfind("239 ", 0), 0u);
    std::string queue;
    for (const posted& p : articles) {
      std::string first = p.group.substr(0, p.group.find(','));
      ask(fd, "GROUP " + first + "\r\n");
      std::string reply = ask(fd, "STAT " + p.id + "\r\n");
      int number = 0;
      ASSERT_EQ(std::sscanf(reply.c_str(), "223 %d", &number), 1) << reply;
      queue += p.id + " " + first + ":" + std::to_string(number) + "\n";
    }
    ASSERT_EQ(ask(fd, "flushsite siteb " + password + "\r\n"), "280 Site flushed\r\n");
    a.dir.write("work/siteb.send", queue);
  }

  std::string vorn_log() const { return read_file(a.dir.file("work/siteb.log")); }

  // Stops A and starts it again on the same files with the given rules.
  void restart(const std::string& rules) {
    close(fd);
    fd = -1;
    ASSERT_TRUE(a.stop());
    a.dir.write("conf/access.conf", rules);
    a.start();
    fd = a.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
  }
};

TEST_F(fts_e2e, vorn_indexes_the_queue_and_a_second_process_searches_it) {
  std::vector<posted> arts = {
      {"<f1@a>", "misc.test", "foo and bar", "foo bar foo"},
      {"<f2@a>", "misc.test", "only bar", "bar here"},
      {"<f3@a>", "comp.lang.c,misc.test", "crossed foo", "foo bar crossed"},
      {"<f4@a>", "secret.club", "secret foo", "foo bar hidden"},
      {"<f5@a>", "comp.answers", "Linux answers", "about LINUX things"},
      {"<f6@a>", "comp.answers", "other answers", "nothing"},
      {"<f7@a>", "comp.lang.java", "java", "java"},
  };
  post_and_queue(arts);
  int rc = wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000);
  std::string log = vorn_log();
  ASSERT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("7 processed,  "), std::string::npos) << log;
  EXPECT_FALSE(file_present(a.dir.file("work/siteb.send")));
  EXPECT_EQ(read_file(a.dir.file("fts/hash1.fts")).size(), 80000u);

  restart(reader_rules);
  tcp_send(fd, "xtsearch 1-10 foo,bar\r\n");
  std::string status = tcp_read_line(fd, 10000);
  std::vector<std::string> hits = read_list(fd);
  // The counts are the index's: the hidden article counts, it is not sent.
  EXPECT_EQ(status, "229 Matches: 4, Individuals: 3 4 \r\n");
  ASSERT_EQ(hits.size(), 3u) << status;
  bool crossed = false;
  for (const std::string& h : hits) {
    EXPECT_EQ(h.find("secret"), std::string::npos) << h;
    EXPECT_NE(h.find("\tfts_score: "), std::string::npos) << h;
    EXPECT_EQ(h.substr(h.size() - 3), "\t\r\n") << h;
    // The cross-post shows the cached group of its Xref.
    if (h.find("crossed foo") != std::string::npos) {
      crossed = true;
      EXPECT_NE(h.find("\tfts_group: misc.test:"), std::string::npos) << h;
    }
  }
  EXPECT_TRUE(crossed);
  // All words: only articles with both.
  tcp_send(fd, "xtsearch 1-10 foo,bar match=and sort=size\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 3, Individuals: 3 4 \r\n");
  EXPECT_EQ(read_list(fd).size(), 2u);
  EXPECT_NE(a.log().find("Invalid search sort option (size)"), std::string::npos);

  ask(fd, "GROUP comp.answers\r\n");
  tcp_send(fd, "xtfind 1-100 linux\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "224 data follows\r\n");
  std::vector<std::string> found = read_list(fd);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("Linux answers"), std::string::npos);

  tcp_send(fd, "tlist comp\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "215 tlist follows\r\n");
  std::vector<std::string> listed = read_list(fd);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].rfind("comp.answers ", 0), 0u) << listed[0];
  EXPECT_EQ(listed[1], "+ comp.lang 2\r\n");
  tcp_send(fd, "tlist\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "215 tlist follows\r\n");
  std::vector<std::string> top = read_list(fd);
  // The top level: hierarchies as runs, a group without a dot as its line
  // (the server's own control group).
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0], "+ comp 3\r\n");
  EXPECT_EQ(top[1].rfind("control ", 0), 0u) << top[1];
  EXPECT_EQ(top[2], "+ control 1\r\n");
  EXPECT_EQ(top[3], "+ misc 1\r\n");
}

TEST_F(fts_e2e, xtistorva_answers_before_login_and_switch_fts_at_start_is_taken) {
  restart("127.0.0.1:rpi:someone:secret:*\n");
  std::string line = ask(fd, "xtistorva 7\r\n");
  int n = -1;
  char rest[64] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "200 %d %63[^\r]", &n, rest), 2) << line;
  EXPECT_GE(n, 0);
  EXPECT_STREQ(rest, "TORVA 5.4c3 \"OS2\"");
  EXPECT_EQ(ask(fd, "xtistorva 7\r\n"), line);
  // A switch marker at start is taken by the next background job.
  close(fd);
  fd = -1;
  ASSERT_TRUE(a.stop());
  a.dir.write("fts/switch.fts", "x\n");
  a.start();
  bool switched = false;
  for (int i = 0; i < 900 && !switched; i++) {
    switched = !file_present(a.dir.file("fts/switch.fts")) &&
               a.log().find("Time to switch to the new .fts files") != std::string::npos;
    if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(switched);
}

TEST_F(fts_e2e, xtsearch_windows_are_clamped) {
  std::vector<posted> arts;
  for (int i = 0; i < 60; i++)
    arts.push_back({"<w" + std::to_string(i) + "@a>", "misc.test", "plenty", "plenty " + word_for(i)});
  post_and_queue(arts);
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  restart(open_rules);
  struct Case {
    const char* command;
    size_t hits;
  };
  for (const Case& c : std::vector<Case>{{"xtsearch 1-100 plenty", 50},
                                         {"xtsearch 5-3 plenty", 10},
                                         {"xtsearch 1-10 plenty", 9},
                                         {"xtsearch 2147483640-1 plenty", 0},
                                         {"xtsearch -5-2147483647 plenty", 4}}) {
    tcp_send(fd, std::string(c.command) + "\r\n");
    EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 60, Individuals: 60 \r\n") << c.command;
    EXPECT_EQ(read_list(fd).size(), c.hits) << c.command;
  }
}

// A running server answers from what vorn indexed as soon as vorn has
// published it: no restart, no wait for a background pass.
TEST_F(fts_e2e, a_running_server_searches_what_vorn_indexed_at_once) {
  tcp_send(fd, "xtsearch 1-10 quince\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 0, Individuals: 0 \r\n");
  read_list(fd);
  post_and_queue({{"<r1@a>", "misc.test", "quince tart", "quince"},
                  {"<r2@a>", "comp.answers", "quince jam", "jam"}});
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  tcp_send(fd, "xtsearch 1-10 quince\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 2, Individuals: 2 \r\n");
  EXPECT_EQ(read_list(fd).size(), 2u);
  // A second run adds a word and a group the index did not know.
  post_and_queue({{"<r3@a>", "comp.lang.java", "rowan jelly", "quince"}});
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  tcp_send(fd, "xtsearch 1-10 rowan,quince match=and\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 1, Individuals: 1 3 \r\n");
  std::vector<std::string> hits = read_list(fd);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].find("rowan jelly"), std::string::npos) << hits[0];
}

// A full-text run that cannot write its index (FTS_DIR misspelt, not a
// directory, or an index file it cannot open) said "2 processed", exited 0
// and removed its queue: the articles were lost from the index for good.
// Now it says why on the terminal, exits non-zero and leaves the queue as
// it was; the run after the mend indexes every article.
TEST_F(fts_e2e, a_run_that_cannot_write_its_index_keeps_its_queue) {
  post_and_queue({{"<w1@a>", "misc.test", "medlar tart", "medlar"},
                  {"<w2@a>", "comp.answers", "medlar jam", "jam"}});
  const std::string queue = read_file(a.dir.file("work/siteb.send"));
  const std::string good_conf = read_file(vdir.file("torva.conf"));
  const std::string plain = a.dir.write("plainfile", "x");
  struct Case {
    const char* what;
    std::string fts_dir;   // vorn's FTS_DIR
    bool point_is_dir;     // point.fts cannot be opened
    int status;
    std::string said;      // on standard error, after "vorn: "
  };
  const Case cases[] = {
      {"misspelt", a.dir.file("ftz"), false, 2,
       "torva.conf line 4: FTS_DIR " + a.dir.file("ftz") + ": no such directory"},
      {"a file", plain, false, 2, "torva.conf line 4: FTS_DIR " + plain + ": not a directory"},
      {"an index file it cannot open", fts_dir(), true, 1,
       "the full-text index cannot be written: Could not open " + fts_dir() +
           "/point.fts: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vdir.write("torva.conf", good_conf.substr(0, good_conf.find("FTS_DIR ")) + "FTS_DIR " + c.fts_dir + "\n");
    if (c.point_is_dir) std::filesystem::create_directories(fts_dir() + "/point.fts");
    EXPECT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}, true), 120000), c.status)
        << vorn_log();
    EXPECT_NE(read_file(vdir.file("stderr.txt")).find("vorn: " + c.said), std::string::npos)
        << read_file(vdir.file("stderr.txt"));
    EXPECT_EQ(read_file(a.dir.file("work/siteb.send")), queue);
    EXPECT_FALSE(file_present(a.dir.file("work/siteb.upto")));
    std::filesystem::remove(fts_dir() + "/point.fts");
  }
  vdir.write("torva.conf", good_conf);
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  EXPECT_NE(vorn_log().find("2 processed,  "), std::string::npos) << vorn_log();
  EXPECT_FALSE(file_present(a.dir.file("work/siteb.send")));
  tcp_send(fd, "xtsearch 1-10 medlar\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 2, Individuals: 2 \r\n");
  EXPECT_EQ(read_list(fd).size(), 2u);
}

// Without an fts.conf a reader's search finds a word anywhere in a body:
// every word of a 2,000-word article (13 KB, within the one body piece
// that vorn fetches) and of a short one is indexed.
TEST_F(fts_e2e, without_an_fts_conf_every_body_is_indexed_whole) {
  std::filesystem::remove(a.dir.file("fts/fts.conf"));
  restart(open_rules);
  std::string prose;
  for (int line = 0; line < 250; line++) {
    for (int w = 0; w < 8; w++) prose += (w ? " " : "") + std::string(w % 2 ? "meadow" : "river");
    prose += "\r\n";
  }
  post_and_queue({{"<long@a>", "misc.test", "a long walk", prose + "then quokka at the end"},
                  {"<short@a>", "comp.answers", "short", "hello quokka"}});
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  struct Case {
    const char* words;
    const char* status;
    size_t hits;
  };
  for (const Case& c : std::vector<Case>{{"quokka", "229 Matches: 2, Individuals: 2 \r\n", 2},
                                         {"meadow", "229 Matches: 1, Individuals: 1 \r\n", 1},
                                         {"end", "229 Matches: 1, Individuals: 1 \r\n", 1},
                                         {"hello", "229 Matches: 1, Individuals: 1 \r\n", 1}}) {
    tcp_send(fd, std::string("xtsearch 1-10 ") + c.words + "\r\n");
    EXPECT_EQ(tcp_read_line(fd, 10000), c.status) << c.words;
    EXPECT_EQ(read_list(fd).size(), c.hits) << c.words;
  }
}

// vorn killed half way and run again indexes every article; the count of
// indexed articles it saved with its restart point stays right, so a later
// expiry with word_max 60 keeps a word that half the articles hold.
TEST_F(fts_e2e, a_killed_vorn_run_again_finds_every_article) {
  // Restart points come every 1000 records: vorn is killed between two.
  const int count = 3000;
  std::vector<posted> arts;
  for (int i = 0; i < count; i++)
    arts.push_back({"<k" + std::to_string(i) + "@a>", "misc.test", word_for(i),
                    i % 2 ? "oddly" : "parity"});
  post_and_queue(arts);
  pid_t pid = vorn_start_in(vdir.path, {"siteb", "-fts"});
  // Killed once its restart point has passed three tenths of the queue.
  int done = -1;
  for (int i = 0; i < 10000; i++) {
    std::string upto = read_file(a.dir.file("work/siteb.upto"));
    if (std::sscanf(upto.c_str(), "<k%d@a>", &done) == 1 && done >= count * 3 / 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_GE(done, count * 3 / 10) << vorn_log();
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  restart(open_rules);
  int missing = 0;
  for (int i = 0; i < count; i++) {
    tcp_send(fd, "xtsearch 1-10 " + word_for(i) + "\r\n");
    std::string status = tcp_read_line(fd, 10000);
    if (read_list(fd).size() != 1) missing++;
    (void)status;
  }
  EXPECT_EQ(missing, 0);

  // The server's expiry lists article k0; the next vorn run expires it.
  ask(fd, "GROUP misc.test\r\n");
  int number = 0;
  std::string stat = ask(fd, "STAT <k0@a>\r\n");
  ASSERT_EQ(std::sscanf(stat.c_str(), "223 %d", &number), 1) << stat;
  a.dir.write("fts/fts.conf", "headers Subject:\nitem_words 200\nword_max 60\n");
  a.dir.write("fts/expire.del", "misc.test " + std::to_string(number) + "\n");
  ASSERT_EQ(ask(fd, "flushsite siteb " + password + "\r\n"), "280 Site flushed\r\n");
  a.dir.write("work/siteb.send", "");
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000), 0) << vorn_log();
  EXPECT_FALSE(file_present(a.dir.file("fts/expire.del")));
  EXPECT_EQ(vorn_log().find("Forgetting word {parity}"), std::string::npos) << vorn_log();
  tcp_send(fd, "xtsearch 1-10 parity\r\n");
  std::string status = tcp_read_line(fd, 10000);
  read_list(fd);
  EXPECT_EQ(status.rfind("229 Matches: " + std::to_string(count / 2 - 1) + ", ", 0), 0u) << status;
  tcp_send(fd, "xtsearch 1-10 " + word_for(0) + "\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000), "229 Matches: 0, Individuals: 0 \r\n");
  read_list(fd);
}

// ---- UUCP mode ------------------------------------------------------------------

// The rnews records of every .BAG in dir, in name order.
std::vector<std::string> bag_records(const std::string& dir) {
  std::vector<std::string> records;
  for (int n = 0; n < 100; n++) {
    char name[40];
    std::snprintf(name, sizeof name, "/NEWS%04d.BAG", n);
    std::string bag = read_file(dir + name);
    size_t at = 0;
    while (at < bag.size()) {
      size_t eol = bag.find('\n', at);
      if (bag.compare(at, 9, "#! rnews ") != 0 || eol == std::string::npos) {
        records.push_back("BAD RECORD in " + std::string(name));
        break;
      }
      long size = std::atol(bag.c_str() + at + 9);
      records.push_back(bag.substr(eol + 1, size_t(size)));
      at = eol + 1 + size_t(size);
    }
  }
  return records;
}

TEST_F(fts_e2e, vorn_writes_the_queue_as_numbered_rnews_batches) {
  std::string out = vdir.file("batches");
  vdir.write("batches/count.dat", "7");
  post_and_queue({{"<u1@a>", "misc.test", "dots", "..\r\n..foo\r\nplain"},
                  {"<u2@a>", "comp.lang.c", "second", "two"}});
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-uucp", out}), 120000), 0) << vorn_log();
  EXPECT_EQ(read_file(out + "/count.dat"), "8\n");
  EXPECT_FALSE(file_exists((out + "/NEWS0007.NEW").c_str()));
  std::string bag = read_file(out + "/NEWS0007.BAG");
  ASSERT_EQ(bag.rfind("#! rnews ", 0), 0u) << bag;
  std::vector<std::string> records = bag_records(out);
  ASSERT_EQ(records.size(), 2u) << bag;
  EXPECT_NE(records[0].find("Message-ID: <u1@a>\n"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\n\n.\n.foo\nplain\n"), std::string::npos) << records[0];
  EXPECT_EQ(records[0].find('\r'), std::string::npos);
  EXPECT_NE(records[1].find("Message-ID: <u2@a>\n"), std::string::npos) << records[1];
  // The queue is done.
  EXPECT_FALSE(file_exists(a.dir.file("work/siteb.send").c_str()));
}

TEST_F(fts_e2e, a_killed_uucp_vorn_run_again_loses_and_repeats_nothing) {
  std::string out = vdir.file("batches");
  vdir.write("batches/count.dat", "0");
  std::vector<posted> arts;
  for (int i = 0; i < 1000; i++)
    arts.push_back({"<b" + std::to_string(i) + "@a>", "misc.test", "kill", word_for(i)});
  post_and_queue(arts);
  pid_t pid = vorn_start_in(vdir.path, {"siteb", "-uucp", out});
  // Killed once it has passed a few restart points.
  for (int i = 0; i < 3000; i++) {
    std::string upto = read_file(a.dir.file("work/siteb.upto"));
    if (upto.rfind("<b5", 0) == 0 && upto.find("\nNEWS") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(wait_vorn(vorn_start_in(vdir.path, {"siteb", "-uucp", out}), 120000), 0) << vorn_log();
  std::vector<int> seen(1000, 0);
  int other = 0;
  for (const std::string& r : bag_records(out)) {
    size_t at = r.find("Message-ID: <b");
    int n = -1;
    if (at == std::string::npos || std::sscanf(r.c_str() + at, "Message-ID: <b%d@a>", &n) != 1 ||
        n < 0 || n >= 1000)
      other++;
    else
      seen[size_t(n)]++;
  }
  EXPECT_EQ(other, 0);
  int missing = 0, doubled = 0;
  for (int c : seen) {
    if (c == 0) missing++;
    if (c > 1) doubled++;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
}

// ---- Mail mode ------------------------------------------------------------------

TEST_F(fts_e2e, vorn_mails_the_queue_to_one_address) {
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  smtp_server m;
  ASSERT_TRUE(m.start()) << read_file(m.dir.file("smtp.log"));
  // vorn names itself 127.0.0.1 in HELO and MAIL FROM; A by PORT.
  close(fd);
  fd = -1;
  a.stop();
  start_a("127.0.0.1");
  std::vector<posted> arts = {
      {"<m1@a>", "misc.test", "first", "To: stays in the body"},
      {"<m2@a>", "misc.test", "second", "body two"},
      {"<m3@a>", "misc.test", "third", "body three"},
      {"<m4@a>", "misc.test", "fourth", "body four"},
  };
  post_and_queue(arts);
  // A gateway mark in one more article, two To: lines in the head of another.
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  std::string looped = "From: t <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: loop\r\n"
                       "Message-ID: <m5@a>\r\nDate: " + date_now() +
                       "\r\nPath: x!y\r\nX-Gateway-From: other@gw\r\n\r\nlooped\r\n";
  std::string headed = "From: t <t@example.org>\r\nTo: one@x\r\nNewsgroups: misc.test\r\n"
                       "Subject: headed\r\nTo: two@x\r\nMessage-ID: <m6@a>\r\nDate: " +
                       date_now() + "\r\nPath: x!y\r\n\r\nTo: body line\r\n";
  tcp_send(fd, "TAKETHIS <m5@a>\r\n" + looped + ".\r\nTAKETHIS <m6@a>\r\n" + headed + ".\r\n");
  ASSERT_EQ(tcp_read_line(fd, 10000).rfind("239 ", 0), 0u);
  ASSERT_EQ(tcp_read_line(fd, 10000).rfind("239 ", 0), 0u);
  std::string queue = read_file(a.dir.file("work/siteb.send"));
  for (const char* id : {"<m5@a>", "<m6@a>"}) {
    std::string reply = ask(fd, "STAT " + std::string(id) + "\r\n");
    int number = 0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "223 %d", &number), 1) << reply;
    queue += std::string(id) + " misc.test:" + std::to_string(number) + "\n";
  }
  a.dir.write("work/siteb.send", queue);
  std::string addr = "list-once@lists.test";
  int rc = wait_vorn(vorn_start_in(vdir.path, {"siteb", "-mail", addr, "-smtp", m.address}), 120000);
  std::string log = vorn_log();
  ASSERT_EQ(rc, 0) << log;
  std::string t = m.transcript();
  // One HELO after the two-line greeting; the first RCPT refused, RSET, and
  // every other article delivered.
  EXPECT_EQ(t.find("HELO 127.0.0.1\n"), 0u) << t;
  EXPECT_EQ(t.find("HELO", 1), std::string::npos) << t;
  EXPECT_NE(t.find("MAIL FROM:gateway@127.0.0.1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("RCPT TO:" + addr + "\nRSET\nMAIL FROM:"), std::string::npos) << t;
  size_t mails = 0;
  while (file_present(m.dir.file("mail_" + std::to_string(mails + 1) + ".txt"))) mails++;
  EXPECT_EQ(mails, 4u) << t << log;
  EXPECT_NE(log.find("Already gone thru gateway"), std::string::npos) << log;
  // The looped article is refused for good, the refused recipient's is
  // kept for a later run: each in its own count.
  EXPECT_NE(log.find(": 6 read, 4 sent, 1 rejected, 1 requeued, "), std::string::npos) << log;
  EXPECT_NE(read_file(a.dir.file("work/siteb.reque")).find("<m1@a>"), std::string::npos);
  bool headed_seen = false;
  for (size_t i = 1; i <= mails; i++) {
    std::string text = m.mail(int(i));
    EXPECT_EQ(text.rfind("To: " + addr + "\r\n", 0), 0u) << text;
    EXPECT_EQ(text.find("looped"), std::string::npos);
    if (text.find("Subject: headed") == std::string::npos) continue;
    headed_seen = true;
    size_t body = text.find("\r\n\r\n");
    EXPECT_EQ(text.find("To: one@x"), std::string::npos) << text;
    EXPECT_EQ(text.find("To: two@x"), std::string::npos) << text;
    EXPECT_NE(text.find("To: body line", body), std::string::npos) << text;
  }
  EXPECT_TRUE(headed_seen);
}

}  // namespace
