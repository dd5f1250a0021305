// End-to-end: a start never harms a running server or intact data. A second
// server on a running one's configuration ends at once touching nothing, and
// the first, killed later, comes back with every article. Damaged or missing
// files (a cut or empty active.dat, a missing, empty or damaged dbi.idx, a
// spool disk not mounted, a read-only spool) stop the start with a reason
// that names them and leave every file as it was found; an empty history is
// rebuilt from the store before anything is served; local post files still
// queued for their feed survive a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/bucket_tear.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string feed_rules = "127.0.0.1:rpi:::*\n";
const std::string groups = "TORVA V4.0\nmisc.test 0 1 y\nlocal.test 0 1 y\n";

std::string article(const std::string& id, const std::string& newsgroups) {
  return "From: tester <t@example.org>\r\nNewsgroups: " + newsgroups + "\r\nSubject: test " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nbody of " + id +
         "\r\n";
}

// Where a reader finds an article: one of its groups and its number there.
struct filed {
  std::string group;
  int number;
  std::string id;
};

// The group:number pairs of the article's Xref line, as HEAD shows them.
std::vector<filed> pairs_of(int fd, const std::string& id) {
  std::vector<filed> out;
  std::string head = ask_all(fd, "HEAD " + id + "\r\n");
  size_t at = head.find("\r\nXref: ");
  if (at == std::string::npos) return out;
  std::istringstream words(head.substr(at + 8, head.find("\r\n", at + 2) - at - 8));
  std::string word;
  words >> word;  // the host
  while (words >> word) {
    size_t colon = word.rfind(':');
    out.push_back(filed{word.substr(0, colon), std::stoi(word.substr(colon + 1)), id});
  }
  return out;
}

// Offers n new articles by IHAVE, every third cross-posted; where each was
// filed.
std::vector<filed> feed(int fd, const std::string& tag, int n) {
  std::vector<filed> all;
  for (int k = 0; k < n; k++) {
    std::string id = "<" + tag + std::to_string(k) + "@startup>";
    std::string to = k % 3 == 0 ? "misc.test,local.test" : k % 3 == 1 ? "misc.test" : "local.test";
    EXPECT_EQ(ihave(fd, id, article(id, to)), "235 article transferred ok\r\n") << id;
    std::vector<filed> where = pairs_of(fd, id);
    EXPECT_FALSE(where.empty()) << id;
    all.insert(all.end(), where.begin(), where.end());
  }
  return all;
}

// Every article reads back by its number in each of its groups and by its id.
void expect_all_readable(torva_server& s, const std::vector<filed>& all) {
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  std::string selected;
  for (const filed& f : all) {
    if (f.group != selected) {
      ASSERT_EQ(ask(fd, "GROUP " + f.group + "\r\n").substr(0, 4), "211 ") << f.group;
      selected = f.group;
    }
    std::string by_number = ask(fd, "STAT " + std::to_string(f.number) + "\r\n");
    EXPECT_EQ(by_number.rfind("223 " + std::to_string(f.number) + " " + f.id + " ", 0), 0u)
        << f.group << ":" << f.number << " " << by_number;
    std::string by_id = ask(fd, "STAT " + f.id + "\r\n");
    EXPECT_EQ(by_id.substr(0, 4), "223 ") << f.id << " " << by_id;
    EXPECT_NE(by_id.find(" " + f.id + " "), std::string::npos) << by_id;
  }
  close(fd);
}

int highest(const std::vector<filed>& all, const std::string& group) {
  int n = 0;
  for (const filed& f : all)
    if (f.group == group) n = std::max(n, f.number);
  return n;
}

// New articles take numbers above every old one, and the old ids keep
// their own articles.
void expect_new_numbers(torva_server& s, const std::vector<filed>& all, const std::string& tag, int n) {
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  std::vector<filed> more = feed(fd, tag, n);
  close(fd);
  for (const filed& f : more) EXPECT_GT(f.number, highest(all, f.group)) << f.id;
  expect_all_readable(s, all);
  expect_all_readable(s, more);
}

// Runs torva (or the wrapper that runs it) on the server's configuration to
// its end, at most 30 s; its exit code (-1 when it had to be killed), its
// standard output and error in *text.
int run_to_end(torva_server& s, std::string* text, std::vector<std::string> args = {}) {
  if (args.empty()) args = {TORVA_BIN, s.conf_path()};
  std::string out_path = s.dir.file("run.txt");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(s.dir.path.c_str()) != 0) _exit(99);
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(98);
    dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(97);
  }
  int code = -1;
  for (int waited = 0; waited < 30000; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *text = read_file(out_path);
  return code;
}

// A start that must be refused: it ends with exit code 1 and the reason on
// standard error.
void expect_refused(torva_server& s, const std::string& reason, std::vector<std::string> args = {}) {
  std::string text;
  EXPECT_EQ(run_to_end(s, &text, std::move(args)), 1);
  EXPECT_NE(text.find("torva: not started: " + reason), std::string::npos) << text;
}

// Started with -rebuild_index: true once the rebuild it asks for is done.
void rebuilt_at_start(torva_server& s) {
  s.start({"-rebuild_index", s.conf_path()});
  bool rebuilt = false;
  for (int i = 0; i < 600 && !rebuilt; i++) {
    rebuilt = s.log().find("Rebuild completed") != std::string::npos;
    if (!rebuilt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rebuilt) << s.log().substr(s.log().size() > 6000 ? s.log().size() - 6000 : 0);
  EXPECT_NE(s.log().find("from the buckets as asked (-rebuild_index)"), std::string::npos);
}

// Started again, the server serves every article; then it stops.
void expect_back_whole(torva_server& s, const std::vector<filed>& all) {
  s.start();
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());
}

// A running server with n articles in misc.test and local.test.
std::vector<filed> running_with(torva_server& s, const std::string& tag, int n) {
  s.configure(feed_rules);
  s.dir.write("work/active.dat", groups);
  s.start();
  int fd = s.connect();
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  tcp_read_line(fd, 10000);
  std::vector<filed> all = feed(fd, tag, n);
  close(fd);
  return all;
}

// A server with n articles in misc.test and local.test, stopped cleanly.
std::vector<filed> filled(torva_server& s, int n) {
  std::vector<filed> all = running_with(s, "a", n);
  EXPECT_TRUE(s.stop());
  return all;
}

// The file's bytes, or "(none)".
std::string contents(const torva_server& s, const std::string& name) {
  std::string path = s.dir.file(name);
  return file_present(path) ? read_file(path) : "(none)";
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(startup_e2e, a_second_start_touches_nothing_and_the_first_keeps_every_article) {
  torva_server s;
  std::vector<filed> all = running_with(s, "first", 30);

  const std::vector<std::string> watched = {"work/dbi.chk",    "work/dbpile.idx", "work/dblast.idx",
                                            "work/diskuse.dat", "work/active.dat", "work/dbfirst.idx"};
  std::map<std::string, std::string> before;
  for (const std::string& name : watched) before[name] = contents(s, name);
  ASSERT_NE(before["work/dbi.chk"], "(none)");
  std::set<std::string> logs = listing(s.dir.file("log"));

  expect_refused(s, "Another server is writing this spool, " + s.dir.file("work") + "/store.lock is locked");
  for (const std::string& name : watched) EXPECT_EQ(contents(s, name), before[name]) << name;
  EXPECT_EQ(listing(s.dir.file("log")), logs) << "no log was rotated";
  EXPECT_EQ(s.log().find("Another server"), std::string::npos);

  // The first server serves on; killed, it comes back from what it left.
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  EXPECT_EQ(ask(fd, "STAT " + all[0].id + "\r\n").substr(0, 4), "223 ");
  close(fd);
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));
  s.start();
  expect_all_readable(s, all);
  EXPECT_NE(s.log().find("Database not shutdown cleanly, doing consistency check"), std::string::npos);

  expect_new_numbers(s, all, "after", 6);
  ASSERT_TRUE(s.stop());
}

TEST(startup_e2e, a_start_that_cannot_bind_ends_without_writing) {
  torva_server s;
  std::vector<filed> all = filled(s, 10);
  const std::vector<std::string> watched = {"work/dbpile.idx", "work/dblast.idx", "work/dbfirst.idx",
                                            "work/diskuse.dat", "work/active.dat", "history/history.dat"};
  std::map<std::string, std::string> before;
  for (const std::string& name : watched) before[name] = contents(s, name);
  // Another program holds the port.
  int port = 0;
  int holder = tcp_listen_any(&port);
  ASSERT_GE(holder, 0);
  const std::string conf = read_file(s.conf_path());
  std::string taken = conf;
  std::string line = "PORT " + std::to_string(s.port) + "\n";
  s.dir.write("torva.conf", taken.replace(taken.find(line), line.size(), "PORT " + std::to_string(port) + "\n"));
  expect_refused(s, "nntp: Can't bind");
  close(holder);
  for (const std::string& name : watched) EXPECT_EQ(contents(s, name), before[name]) << name;
  EXPECT_FALSE(file_present(s.dir.file("work/dbi.chk")));
  EXPECT_NE(s.log().find("Start-up stopped, nothing saved"), std::string::npos);
  s.dir.write("torva.conf", conf);
  expect_back_whole(s, all);
}

TEST(startup_e2e, a_cut_active_dat_is_refused_and_kept_an_emptied_one_is_rebuilt_and_a_stale_high_mark_is_raised) {
  torva_server s;
  std::vector<filed> all = filled(s, 30);
  const std::string good = read_file(s.dir.file("work/active.dat"));
  // The file of the last start, which found it whole and complete.
  EXPECT_EQ(read_file(s.dir.file("work/active.old")), groups);

  // The file cut in its last line.
  std::string cut = good.substr(0, good.size() - 9);
  int cut_line = int(std::count(cut.begin(), cut.end(), '\n')) + 1;
  const std::string reason = s.dir.file("work") + "/active.dat line " + std::to_string(cut_line) +
                             " does not read whole (cut short): {" + cut.substr(cut.rfind('\n') + 1) + "}";
  s.dir.write("work/active.dat", cut);
  expect_refused(s, reason);
  EXPECT_NE(s.log().find("FATAL: " + reason), std::string::npos);
  // Never saved over; the last good copy stays for the operator.
  EXPECT_EQ(read_file(s.dir.file("work/active.dat")), cut);
  EXPECT_EQ(read_file(s.dir.file("work/active.old")), groups);
  EXPECT_FALSE(file_present(s.dir.file("work/dbi.chk")));

  // An emptied file: the groups the index holds articles for come back,
  // named by the history, with every article and loudly.
  s.dir.write("work/active.dat", "");
  s.start();
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());
  for (const char* name : {"misc.test", "local.test"})
    EXPECT_NE(s.log().find(std::string("group: recreated ") + name + " (gid "), std::string::npos) << name;
  EXPECT_EQ(read_file(s.dir.file("work/active.old")), groups);

  // A whole file whose high mark for misc.test is far below its articles
  // (an old copy put back): the index raises it.
  std::istringstream lines(good);
  std::string stale, line;
  while (std::getline(lines, line)) {
    if (line.rfind("misc.test ", 0) == 0) line = "misc.test 5" + line.substr(line.find(' ', 10));
    stale += line + "\n";
  }
  s.dir.write("work/active.dat", stale);
  s.start();
  expect_all_readable(s, all);
  int top = highest(all, "misc.test");
  EXPECT_NE(s.log().find("group: misc.test high mark 5 is below number " + std::to_string(top) +
                         " of the index, raised"),
            std::string::npos);
  expect_new_numbers(s, all, "more", 2);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(read_file(s.dir.file("work/active.old")), stale);
}

// A group active.dat lost (made and filled by an older server just before a
// crash, or an older copy of the file put back) while the index keeps its
// articles: the start names it again from the history and recreates it with
// every article, new articles numbered above them. A group the manager
// killed stays gone, and neither stops the start, even as the only groups
// holding articles.
TEST(startup_e2e, a_group_the_file_lost_comes_back_and_a_killed_one_stays_gone) {
  torva_server s;
  s.configure(feed_rules);
  s.dir.write("work/active.dat", "TORVA V4.0\nlost.test 0 1 y\nkilled.test 0 1 y\n");
  s.dir.write_private("work/kestrick.pass", manager_password + "\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 60000);
  std::vector<filed> lost;
  for (int k = 0; k < 20; k++) {
    std::string id = "<lost" + std::to_string(k) + "@startup>";
    ASSERT_EQ(ihave(fd, id, article(id, "lost.test")), "235 article transferred ok\r\n") << id;
    ASSERT_EQ(ihave(fd, "<k" + id.substr(1), article("<k" + id.substr(1), "killed.test")),
              "235 article transferred ok\r\n");
    std::vector<filed> where = pairs_of(fd, id);
    ASSERT_EQ(where.size(), 1u);
    lost.push_back(where[0]);
  }
  std::string killed = manager_fcmd(fd, "killgroup killed.test");
  ASSERT_TRUE(has(killed, "Group deleted {killed.test} \r\n")) << killed;
  close(fd);
  ASSERT_TRUE(s.stop());
  ASSERT_TRUE(file_present(s.dir.file("work/active.gone")));
  // The file and its last good copy lose lost.test's line.
  for (const char* name : {"work/active.dat", "work/active.old"}) {
    std::istringstream in(read_file(s.dir.file(name)));
    std::string kept, line;
    while (std::getline(in, line))
      if (line.rfind("lost.test ", 0) != 0) kept += line + "\n";
    s.dir.write(name, kept);
  }

  s.start();
  expect_all_readable(s, lost);
  fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 60000);
  EXPECT_EQ(ask(fd, "GROUP killed.test\r\n").substr(0, 4), "411 ");
  for (int k = 0; k < 2; k++) {
    std::string id = "<lost.after" + std::to_string(k) + "@startup>";
    ASSERT_EQ(ihave(fd, id, article(id, "lost.test")), "235 article transferred ok\r\n");
    std::vector<filed> where = pairs_of(fd, id);
    ASSERT_EQ(where.size(), 1u);
    EXPECT_EQ(where[0].number, lost.back().number + 1 + k);
  }
  close(fd);
  expect_all_readable(s, lost);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_NE(log.find("group: recreated lost.test (gid 1) from the history: the index holds 20 articles for it, "
                     "numbers " + std::to_string(lost[0].number) + " to " + std::to_string(lost.back().number) +
                     "; check its status (y)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("group: gid 2 (killed.test) was removed, its 20 articles go at the next expiry"),
            std::string::npos);
  EXPECT_EQ(log.find("does not name"), std::string::npos);
}

TEST(startup_e2e, a_missing_empty_or_damaged_index_is_refused_and_left_as_found) {
  torva_server s;
  std::vector<filed> all = filled(s, 40);
  const std::string idx_path = s.dir.file("work/dbi.idx");
  const std::string good = read_file(idx_path);
  const int records = int(good.size() / 20);
  ASSERT_EQ(records, int(all.size()));
  const std::string active = read_file(s.dir.file("work/active.dat"));

  std::string damaged = good;
  int spoiled = 0;
  for (int r = 3; r < records; r += 10, spoiled++) damaged.replace(size_t(r) * 20, 20, std::string(20, '\xff'));
  struct Case {
    bool present;
    std::string text;
    std::string reason;
  } cases[] = {
      {false, "", "dbi.idx missing but 1 buckets present"},
      {true, "", "dbi.idx empty but 1 buckets present"},
      {true, damaged,
       "dbi.idx record 3 invalid (" + std::to_string(spoiled) + " of " + std::to_string(records) +
           " records damaged)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove(idx_path);
    if (c.present) s.dir.write("work/dbi.idx", c.text);
    expect_refused(s, c.reason);
    EXPECT_EQ(file_present(idx_path), c.present);
    EXPECT_EQ(read_file(idx_path), c.text);
    EXPECT_EQ(read_file(s.dir.file("work/active.dat")), active);
  }
  // The good index back: nothing else was harmed.
  s.dir.write("work/dbi.idx", good);
  expect_back_whole(s, all);
}

// The refusal over a damaged index names the way out, and it works:
// started with -rebuild_index the server makes the index again from the
// buckets and serves every article by number and by id, cross-posts too.
TEST(startup_e2e, a_damaged_index_is_rebuilt_from_the_buckets_when_the_start_asks) {
  torva_server s;
  std::vector<filed> all = filled(s, 40);
  const std::string idx_path = s.dir.file("work/dbi.idx");
  std::string damaged = read_file(idx_path);
  const int records = int(damaged.size() / 20);
  damaged.replace(size_t(3) * 20, 20, std::string(20, '\xff'));
  s.dir.write("work/dbi.idx", damaged);
  expect_refused(s, "dbi.idx record 3 invalid (1 of " + std::to_string(records) +
                        " records damaged); torva -rebuild_index rebuilds it from the buckets");

  rebuilt_at_start(s);
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());
  EXPECT_FALSE(file_present(s.dir.file("work/rebuild.dat")));
  // A plain start serves it as it is now.
  expect_back_whole(s, all);
}

// A power cut that tears a write leaves a block of zeros in the index: 4 KB
// in the middle of dbi.idx. The start is refused as for any other damage,
// naming the file and the way out, instead of serving with the articles
// behind the block unreachable; the way out brings every one back.
TEST(startup_e2e, a_block_of_zeros_in_the_index_is_refused_and_rebuilt) {
  torva_server s;
  std::vector<filed> all = filled(s, 600);
  const std::string idx_path = s.dir.file("work/dbi.idx");
  std::string torn = read_file(idx_path);
  ASSERT_GT(torn.size(), 8192u + 1000);
  torn.replace(4096, 4096, std::string(4096, '\0'));
  s.dir.write("work/dbi.idx", torn);
  std::string text;
  EXPECT_EQ(run_to_end(s, &text, {}), 1);
  // Record 204 holds offset 4096: its link is the first zero.
  EXPECT_NE(text.find("torva: not started: dbi.idx record 204 invalid ("), std::string::npos) << text;
  EXPECT_NE(text.find(" records damaged); torva -rebuild_index rebuilds it from the buckets"), std::string::npos)
      << text;
  EXPECT_EQ(read_file(idx_path), torn);

  rebuilt_at_start(s);
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());
}

// A kill while the rebuild writes its index leaves rebuild.dat and, since
// the rebuild writes with write-back and blocks reach the file in any
// order, zeros between good records of dbi.idx. The start takes the index
// for the unfinished rebuild's, as the mark says, and makes it again from
// the buckets without an operator: every article is served, new ones take
// new numbers.
TEST(startup_e2e, an_interrupted_rebuild_is_done_again_at_start_whatever_its_index_holds) {
  torva_server s;
  std::vector<filed> all = filled(s, 600);
  const std::string idx_path = s.dir.file("work/dbi.idx");
  std::string torn = read_file(idx_path);
  ASSERT_GE(torn.size(), 16000u);
  torn.replace(4000, 8000, std::string(8000, '\0'));
  s.dir.write("work/dbi.idx", torn);
  s.dir.write("work/rebuild.dat", "1 0 0 0 0 0 0 0\n");
  // Killed: no clean shutdown removed the check file.
  s.dir.write("work/dbi.chk", "Database Check File\n");
  s.start();
  bool rebuilt = false;
  for (int i = 0; i < 600 && !rebuilt; i++) {
    rebuilt = s.log().find("Rebuild completed") != std::string::npos;
    if (!rebuilt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rebuilt) << s.log().substr(s.log().size() > 6000 ? s.log().size() - 6000 : 0);
  EXPECT_NE(s.log().find("the index an interrupted rebuild was making; it is made again from the buckets"),
            std::string::npos);
  EXPECT_EQ(s.log().find("records damaged"), std::string::npos);
  expect_all_readable(s, all);
  expect_new_numbers(s, all, "after", 3);
  ASSERT_TRUE(s.stop());
  EXPECT_FALSE(file_present(s.dir.file("work/rebuild.dat")));
}

// A kill between an article's bucket write and its index record leaves the
// article in its bucket under a number no index record names. The start
// after it must not give that number again: the next article takes a fresh
// one, and a rebuild later serves each article under a number of its own.
TEST(startup_e2e, a_number_a_killed_article_took_is_not_given_again) {
  torva_server s;
  std::vector<filed> all = filled(s, 30);
  const int top = highest(all, "misc.test");
  // The gid of misc.test, from the bucket record of an article filed there
  // alone.
  const std::string bucket_path = s.dir.file("spool/db_0.itm");
  const std::string bucket = read_file(bucket_path);
  std::string alone;
  for (const filed& f : all) {
    auto same_id = [&](const filed& o) { return o.id == f.id; };
    if (f.group == "misc.test" && std::count_if(all.begin(), all.end(), same_id) == 1) alone = f.id;
  }
  ASSERT_FALSE(alone.empty());
  size_t header = bucket.rfind('~', bucket.find("Message-ID: " + alone));
  ASSERT_NE(header, std::string::npos);
  int length = 0, number = 0, gid = -1;
  ASSERT_EQ(std::sscanf(bucket.c_str() + header, "~%d:%d:%d:", &length, &number, &gid), 3);
  // The killed article: in the bucket, in neither the index nor the history.
  const std::string killed = "<killed@startup>";
  std::string text = "Path: peer!not-for-mail\r\n" + article(killed, "misc.test");
  char head[64];
  std::snprintf(head, sizeof head, "~%08zu:%010d:%06d:", text.size(), top + 1, gid);
  s.dir.write("spool/db_0.itm", bucket + head + text + "^");
  s.dir.write("work/dbi.chk", "Database Check File\n");

  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  const std::string next = "<next@startup>";
  ASSERT_EQ(ihave(fd, next, article(next, "misc.test")), "235 article transferred ok\r\n");
  std::vector<filed> where = pairs_of(fd, next);
  close(fd);
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(where[0].number, top + 2);
  EXPECT_NE(s.log().find("group: misc.test high mark " + std::to_string(top) + " is below number " +
                         std::to_string(top + 1) + " of an article the index lacks (bucket 0), raised"),
            std::string::npos);
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());

  rebuilt_at_start(s);
  EXPECT_EQ(s.log().find("is held by two articles"), std::string::npos);
  std::vector<filed> after = all;
  after.push_back(filed{"misc.test", top + 1, killed});
  after.push_back(filed{"misc.test", top + 2, next});
  expect_all_readable(s, after);
  ASSERT_TRUE(s.stop());
}

// A kill in the middle of an article's bucket write leaves the bucket ending
// inside that article's record (here at a 4 KiB boundary inside its body);
// the article was never acknowledged. The start after it cuts the bucket
// back to its last whole record and keeps the killed article's number: the
// articles fed next take fresh numbers and follow the whole records, and
// every acknowledged article answers STAT, before and after a rebuild.
TEST(startup_e2e, a_bucket_a_kill_left_inside_an_article_loses_no_acknowledged_one) {
  torva_server s;
  std::vector<filed> all = running_with(s, "a", 30);
  ASSERT_EQ(all.size(), 40u);
  const int top = highest(all, "misc.test");
  ASSERT_EQ(kill(s.pid, SIGKILL), 0);
  ASSERT_TRUE(s.wait_exit(10000));

  const std::string bucket = read_file(s.dir.file("spool/db_0.itm"));
  int gid = -1, number = 0;
  ASSERT_TRUE(record_numbers(bucket, "Newsgroups: misc.test\r\n", &gid, &number));
  std::string text = "Path: peer!not-for-mail\r\n" + article("<torn@startup>", "misc.test");
  for (int k = 0; text.size() < 9000; k++) text += "line " + std::to_string(k) + " of a killed article\r\n";
  const std::string torn = torn_record(bucket.size(), top + 1, gid, text);
  s.dir.write("spool/db_0.itm", bucket + torn);

  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  std::vector<filed> more = feed(fd, "b", 30);
  EXPECT_EQ(ask(fd, "STAT <torn@startup>\r\n").substr(0, 4), "430 ");
  close(fd);
  EXPECT_EQ(highest(all, "misc.test") + 2, [&] {
    int least = 0;
    for (const filed& f : more)
      if (f.group == "misc.test" && (least == 0 || f.number < least)) least = f.number;
    return least;
  }());
  EXPECT_NE(s.log().find("Bucket 0 is cut back to " + std::to_string(bucket.size()) + " bytes"), std::string::npos)
      << s.log();
  all.insert(all.end(), more.begin(), more.end());
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());

  rebuilt_at_start(s);
  EXPECT_EQ(s.log().find("does not end in its end mark"), std::string::npos);
  expect_all_readable(s, all);
  ASSERT_TRUE(s.stop());
}

// The built-in limits that drop or refuse articles are logged once at
// start where the files leave them in force, each with what it does; a
// server whose files set them logs none.
TEST(startup_e2e, the_built_in_limits_in_force_are_logged_once_at_start) {
  const std::string disk = "limits: DISKSPACE is not set: the spool counts as 30 MB, and once it holds more feeds "
                           "are refused as disk full (IHAVE 436, CHECK 431, TAKETHIS 400); set DISKSPACE";
  const std::string items = "limits: MAX_ITEMS is not set: readers see the newest 90000 articles of a group, and a "
                            "resort keeps in the index only those numbered within 89000 of its newest";
  struct Case {
    const char* what;
    std::string settings;
    const char* expire_conf;  // null: no file
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing set", "", nullptr,
       {disk, items, "limits: expire.conf has no upto rule: an expire keeps only the newest 10000 articles of each "
                     "group"}},
      {"a rule without maxitems", "DISKSPACE 5000\n",
       "remember 5\nupto 100 groups * default 30\nupto 100 groups local.* maxitems 50\n",
       {items, "limits: an expire keeps only the newest 10000 articles of the groups whose expire.conf rule (line "
               "2) names no maxitems\n"}},
      {"no rule for some groups", "DISKSPACE 5000\nMAX_ITEMS 1100000\n",
       "remember 5\nupto 100 groups local.* maxitems 50\n",
       {"limits: an expire keeps only the newest 10000 articles of groups no expire.conf rule matches"}},
      {"everything set", "DISKSPACE 5000\nMAX_ITEMS 1100000\n",
       "remember 5\nupto 100 groups * default 30 maxitems 2000000\n", {}},
      {"pile rules", "DISKSPACE 5000\nMAX_ITEMS 1100000\n", "remember 5\npile 1 groups *\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    torva_server s;
    s.configure(feed_rules, c.settings);
    s.dir.write("work/active.dat", groups);
    if (c.expire_conf) s.dir.write("conf/expire.conf", c.expire_conf);
    s.start();
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 10000);
    close(fd);
    ASSERT_TRUE(s.stop());
    std::string log = s.log();
    size_t noted = 0;
    for (size_t at = log.find(":warn: limits: "); at != std::string::npos; at = log.find(":warn: limits: ", at + 1))
      noted++;
    EXPECT_EQ(noted, c.lines.size()) << log.substr(0, 4000);
    for (const std::string& line : c.lines) {
      size_t at = log.find(line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log.substr(0, 4000);
      if (at != std::string::npos) {
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
      }
    }
  }
}

TEST(startup_e2e, a_spool_directory_that_is_gone_is_not_made_again) {
  torva_server s;
  std::vector<filed> all = filled(s, 20);
  std::string spool = s.dir.file("spool");
  std::filesystem::rename(spool, spool + ".unmounted");
  expect_refused(s, s.conf_path() + " line 5: SPOOL " + spool + ": no such directory");
  EXPECT_FALSE(std::filesystem::exists(spool));
  // The disk is back.
  std::filesystem::rename(spool + ".unmounted", spool);
  expect_back_whole(s, all);
}

TEST(startup_e2e, an_empty_or_missing_history_is_rebuilt_from_the_store_before_serving) {
  torva_server s;
  std::vector<filed> all = filled(s, 30);
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    if (missing) {
      std::filesystem::remove(s.dir.file("history/history.dat"));
      std::filesystem::remove(s.dir.file("history/history.idx"));
    } else {
      s.dir.write("history/history.dat", "");
    }
    s.start();
    expect_all_readable(s, all);
    std::string log = s.log();
    EXPECT_NE(log.find("history.dat is empty but the index holds " + std::to_string(all.size()) + " live records"),
              std::string::npos);
    EXPECT_NE(log.find("History rebuilt from the store: 30 ids from " + std::to_string(all.size()) + " records"),
              std::string::npos);
    // A peer offering them again is told they are here.
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 10000);
    for (const filed& f : all) EXPECT_EQ(ask(fd, "IHAVE " + f.id + "\r\n").substr(0, 4), "435 ") << f.id;
    close(fd);
    ASSERT_TRUE(s.stop());
  }
}

// Whether this machine lets a user namespace mount a directory read-only
// (unshare -rm); tried on a directory of its own.
bool read_only_bind_works(torva_server& s) {
  std::string probe = s.dir.file("probe");
  std::filesystem::create_directories(probe);
  std::string text;
  int code = run_to_end(s, &text,
                        {"unshare", "-rm", "sh", "-c",
                         "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && ! touch \"$0/x\"", probe});
  return code == 0 && text.find("Read-only file system") != std::string::npos;
}

TEST(startup_e2e, a_read_only_spool_gives_the_systems_reason) {
  torva_server s;
  filled(s, 5);
  if (!read_only_bind_works(s)) GTEST_SKIP() << "no read-only bind mount in a user namespace here";
  std::string spool = s.dir.file("spool");
  expect_refused(s, "Cannot lock " + spool + "/store.lock: Read-only file system",
                 {"unshare", "-rm", "sh", "-c",
                  "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\" \"$2\"", spool,
                  TORVA_BIN, s.conf_path()});
  EXPECT_EQ(read_file(s.dir.file("run.txt")).find("locked"), std::string::npos);
}

TEST(startup_e2e, local_post_files_still_queued_survive_a_restart) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n", "POST_CANCEL false\n");
  s.dir.write("conf/newsfeeds.conf", "site me\n groups *\nsite mail.example\n type smtp groups *\n");
  s.dir.write("conf/moderators.conf", "mod.*:%s@moderators.example\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nmod.test 0 1 m\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 10000);
  ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  std::string post = "From: poster <p@example.org>\r\nNewsgroups: mod.test\r\nSubject: for the moderator\r\n"
                     "Message-ID: <mod@startup>\r\n\r\nthe body\r\n";
  ASSERT_EQ(ask(fd, post + ".\r\n"), "240 article posted ok\r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  const std::string mail = read_file(s.dir.file("work/local_0.itm"));
  ASSERT_NE(mail.find("Message-ID: <mod@startup>"), std::string::npos);

  // The queued mail waits for days; a file no queue names is left over.
  auto age = [&s](const std::string& name, int days) {
    std::filesystem::last_write_time(s.dir.file("work/" + name),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  age("local_0.itm", 3);
  s.dir.write("work/local_7.itm", "left over\r\n");
  age("local_7.itm", 3);
  s.dir.write("work/local_8.itm", "being written\r\n");
  s.start();
  fd = s.connect();
  ASSERT_GE(fd, 0);
  // Greeted: the start-up is over.
  EXPECT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "200 ");
  close(fd);
  EXPECT_EQ(read_file(s.dir.file("work/local_0.itm")), mail);
  EXPECT_FALSE(file_present(s.dir.file("work/local_7.itm")));
  EXPECT_TRUE(file_present(s.dir.file("work/local_8.itm")));
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("Remove old file " + s.dir.file("work") + "/local_7.itm"), std::string::npos);
}

}  // namespace
