// The history: file formats, the add buffer, durability, lookups, the index
// upgrade and catch-up, the time search and the line fields.
#include "newsdb/hist.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/lib_proc.h"
#include "lib/mem.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/part.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// The process's role, played by the tests.
namespace {
// Both flags start at 0, the role of the writing server. A test that plays a reader or a slave
// sets them before it loads, and TearDown puts them back to 0 for the next test.
int test_reader = 0;
int test_slave = 0;
}  // namespace
// Defined outside the unnamed namespace so that they have external linkage: calls from the history
// code resolve to these two functions and see whatever role the running test has set.
int is_reader() { return test_reader; }
int is_slave() { return test_slave; }


namespace {

// This start value is why so many expected lines below carry an arrival time of 1000000.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }
void set_time(time_t t) {
  fake_now = t;
  nntp_set_clock(fake_clock);
}

// Views an index file as 32-bit words in the machine's own byte order. Bytes left over after the
// last whole word are dropped, and memcpy avoids any alignment demand on the string's buffer.
std::vector<int32_t> words_of(const std::string& bytes) {
  std::vector<int32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The search goes on one character after each hit, so overlapping hits would count too.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string id_n(int n) { return "<" + std::to_string(n) + ".part@news.example.com>"; }

class Hist : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string hdir;
  int misc = -1, alt = -1, comp = -1;  // group numbers

  // The active file must be on disk before the group table is reset and counted, because the three
  // names are looked up straight after. The tests compare against the numbers found here rather
  // than fixed ones, as they depend on the table.
  void SetUp() override {
    test_config(dir);
    hdir = dir.file("t_HISTORY");
    set_time(1000000);
    dir.write("t_WORKAREA/active.dat",
              "TORVA V4.0\nmisc.test 20 5 y n\nalt.test 30 7 y n\ncomp.test 40 9 y n\n");
    group_table_reset();
    group_count();
    misc = group_find("misc.test");
    alt = group_find("alt.test");
    comp = group_find("comp.test");
    ASSERT_GE(misc, 0);
    ASSERT_GE(alt, 0);
    ASSERT_GE(comp, 0);
  }
  // Runs before the dir member is destroyed, so the flush and the close still have their files.
  // The role flags are cleared only after the flush: a test that played a slave is flushed as a
  // slave. The remaining calls undo switches that are not tied to one test.
  void TearDown() override {
    hist_flush();
    hist_close();
    hist_set_fast(0);
    hist_parts_ignore(0);
    hist_set_open_tries(0);
    test_reader = test_slave = 0;
    set_expire_mode(0);
  }
  // Another process holding the writer's lock; -1 when it could not be had.
  int foreign_lock() {
    // An flock lock belongs to the open file description, so this second open conflicts with the
    // history code's own lock even inside one process. LOCK_NB makes a lock already taken show up
    // as -1 instead of a hang. The caller lets the lock go by closing the descriptor.
    int fd = open(path("history.lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Reads what is on disk now. Lines still held in the add buffer do not show here, and many tests
  // rely on that difference.
  std::string dat() const { return read_file(hdir + "/history.dat"); }
  std::string idx() const { return read_file(hdir + "/history.idx"); }
  std::string path(const char* name) const { return hdir + "/" + name; }
  // A failed ASSERT in a helper leaves only the helper. The test is marked as failed but runs on,
  // so later checks may fail as a consequence.
  void load() { ASSERT_EQ(hist_load(), 1); }
};

// ---- The hash and the bucket count -------------------------------------------------------

TEST(HistHash, ValuesOfTheFormat) {
  struct Case {
    const char* id;
    int n;
    int bucket;
    int check;
  };
  // The first two cases differ only in the bucket count: 982 is below both 1000 and 600000, so the
  // bucket stays the same, and the check value does not move with the count either.
  const Case cases[] = {
      {"abc", 1000, 982, 6470},
      {"abc", 600000, 982, 6470},
      {"<abc>", 10007, 8073, 15093},
      {"a", 10007, 0, 0},  // the first byte never counts
  };
  for (const Case& c : cases) {
    hist_key key = str_hash(c.id, c.n);
    EXPECT_EQ(key.bucket, c.bucket) << c.id;
    EXPECT_EQ(key.check, c.check) << c.id;
  }
  // Alike: differing in the first byte, or only after the first '>'.
  auto same = [](const char* a, const char* b) {
    // Both halves of the key have to agree, since an index record stores the bucket as well as the
    // check value.
    hist_key x = str_hash(a, 10007), y = str_hash(b, 10007);
    return x.bucket == y.bucket && x.check == y.check;
  };
  EXPECT_TRUE(same("<abc@d>", "xabc@d>"));
  EXPECT_TRUE(same("<abc@d>", "<abc@d>zz"));
  EXPECT_FALSE(same("<abc@d>", "<abd@d>"));
}

// ---- mid_check -------------------------------------------------------------------------------

TEST(HistMid, WellFormedIds) {
  // The two brackets and 95 letters make 97 characters, the longest id accepted. One more letter
  // gives 98, which is refused.
  std::string len97 = "<" + std::string(95, 'a') + ">";
  std::string len98 = "<" + std::string(96, 'a') + ">";
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"<a@b>", true},       {" <a@b>", true},       {"<>", true},         {len97, true},
      {len98, false},         {"<a b@c>", false},      {"<a<b@c>", false},    {"<a@b> ", false},
      {"<a@b>x", false},      {"<a@b", false},         {"<a\tb@c>", false},   {"<a\rb@c>", false},
      {"<a\nb@c>", false},    {"<a\x01z@c>", false},   {"<a\x7fz@c>", false}, {"\n<a@b>", false},
      {"<a\xc3\xa9@b>", true},
  };
  // The table also pins down the uneven ends: one leading space is accepted while a trailing one
  // is not, a leading newline is refused, and bytes above 0x7f pass.
  for (const Case& c : cases) EXPECT_EQ(mid_check(c.id.c_str()), c.ok) << c.id;
}

TEST(HistMid, RefusalsAreLoggedWithTheirReason) {
  struct Case {
    std::string id, text;
  };
  const Case cases[] = {
      {"<a>b", "mid: Embedded right bracket\n"}, {"<a<b>", "mid: Embedded left bracket\n"},
      {"<a b>", "mid: Embedded space\n"},        {"<a\tb>", "mid: Embedded control character\n"},
      {"<ab", "mid: missing right bracket\n"},   {"<" + std::string(97, 'a') + ">", "mid: too long\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that a reason logged for one id cannot satisfy the check
    // for the next.
    log_capture log;
    EXPECT_FALSE(mid_check(c.id.c_str()));
    EXPECT_NE(log.text().find(":info: " + c.text), std::string::npos) << c.id << log.text();
  }
}

// ---- Adding, the files, the add buffer --------------------------------------------------------

TEST_F(Hist, LineAndIndexRecordsAreWrittenInTheirFormat) {
  load();
  // 24 bytes are the six header words of 4 bytes each, with no records yet.
  EXPECT_EQ(idx().size(), 24u);  // a fresh index is written at once
  // The two date arguments land in the line in the opposite order: the middle time field is the
  // expiry, given third, and the last is the article's date, given second. The next add swaps
  // which one is empty, so a mix-up would show.
  ASSERT_EQ(hist_add("<x@y>", "1 Jan 1995 01:01:01 GMT", "", "misc.test/17 alt.test/3 "), 1);
  set_time(1000050);
  ASSERT_EQ(hist_add("<z@y>", "", "2 Jan 1995 00:00:00 GMT", ""), 1);
  EXPECT_EQ(dat(), "");
  hist_flush();
  // This line is 51 bytes long with its newline, and that is the offset expected in the second
  // index record below.
  const std::string first = "<x@y>\t1000000~0~788922061\tmisc.test/17 alt.test/3 \n";
  EXPECT_EQ(dat(), first + "<z@y>\t1000050~789004800~0\t\n");

  std::vector<int32_t> w = words_of(idx());
  // Six header words and two records of three words each make 12. A record holds the bucket, the
  // offset of the line in history.dat and the check value.
  ASSERT_EQ(w.size(), 12u);
  int n = HIST_BUCKETS_NEW;
  EXPECT_EQ(std::vector<int32_t>(w.begin(), w.begin() + 6), (std::vector<int32_t>{5, 5, 5, n, 0, 0}));
  hist_key x = str_hash("<x@y>", n), z = str_hash("<z@y>", n);
  EXPECT_EQ(std::vector<int32_t>(w.begin() + 6, w.end()),
            (std::vector<int32_t>{x.bucket, 0, x.check, z.bucket, int32_t(first.size()), z.check}));
}

TEST_F(Hist, AddBufferIsWrittenAtItsEntry798AndOnFlush) {
  load();
  // With 797 entries nothing has reached either file. The next add, number 798, writes out the
  // whole buffer, itself included, to history.dat and history.idx together.
  for (int k = 0; k < 797; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", ""), 1);
  EXPECT_EQ(dat(), "");
  EXPECT_EQ(idx().size(), 24u);
  ASSERT_EQ(hist_add(id_n(797).c_str(), "", "", ""), 1);
  std::string text = dat();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 798);
  EXPECT_EQ(text.substr(0, id_n(0).size() + 1), id_n(0) + "\t");
  // 24 + 798 * 12 = 9600 bytes: the header and one 12-byte record for each line.
  EXPECT_EQ(idx().size(), 24u + 798 * 12);

  // Five more adds start a new buffer, so the file must not change until the flush brings it to
  // 803 lines.
  for (int k = 798; k < 803; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", ""), 1);
  EXPECT_EQ(dat(), text);
  hist_flush();
  text = dat();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 803);
  EXPECT_EQ(idx().size(), 24u + 803 * 12);
}

TEST_F(Hist, RefusedAddsWriteNothing) {
  load();
  // 199 letters and two brackets give the 201 characters that the log line names, one over the
  // limit.
  std::string long_id = "<" + std::string(199, 'a') + ">";
  std::string long_groups(10001, 'g');
  struct Case {
    std::string id, groups;
  };
  const Case cases[] = {
      {long_id, ""},                     // over 200 characters
      {"<a b@c>", ""},                   // malformed
      {"<a\tb@c>", ""},                  // would break the line
      {"<ok@c>", long_groups},           // groups too long
      {"<ok@c>", "misc.test/1\nx/2 "},   // groups would break the line
  };
  log_capture log;
  for (const Case& c : cases) EXPECT_EQ(hist_add(c.id.c_str(), "", "", c.groups.c_str()), 0) << c.id;
  for (const char* text : {"hist: Message id too long 201 \n", "hist: Message id bad format (<a b@c>)\n",
                           "hist: Groups too long 10001 \n"})
    EXPECT_NE(log.text().find(std::string(":error: ") + text), std::string::npos) << text;
  // The flush proves that the refused entries were not held back for later: had one stayed in the
  // buffer, it would reach history.dat here.
  hist_flush();
  EXPECT_EQ(dat(), "");
  EXPECT_EQ(hist_exists("<ok@c>"), nullptr);
}

TEST_F(Hist, DatedAddsTakeTheirDateWhenWithin300Days) {
  // Now is one day after the date of the first article. That one is within 300 days and keeps its
  // own date as arrival, while the 1990 article is about five years off and gets the present time,
  // as does the one without a date.
  set_time(788922061 + 86400);
  load();
  ASSERT_EQ(hist_add_dated("<near@x>", "1 Jan 1995 01:01:01 GMT", "", ""), 1);
  ASSERT_EQ(hist_add_dated("<far@x>", "1 Jan 1990 01:01:01 GMT", "", ""), 1);
  ASSERT_EQ(hist_add_dated("<none@x>", "", "", ""), 1);
  EXPECT_EQ(hist_line_arrival(hist_exists("<near@x>")), 788922061);
  EXPECT_EQ(hist_line_arrival(hist_exists("<far@x>")), 788922061 + 86400);
  EXPECT_EQ(hist_line_arrival(hist_exists("<none@x>")), 788922061 + 86400);
}

// ---- Durability --------------------------------------------------------------------------------

TEST_F(Hist, CommittedLinesAreInTheFileWhileIndexRecordsWait) {
  load();
  ASSERT_EQ(hist_add("<a@x>", "", "", "misc.test/1 "), 1);
  EXPECT_EQ(dat(), "");
  // A commit moves the held lines to history.dat but leaves the index records in memory. A lost
  // record can be made again from its line, so only the line has to be on disk for the article to
  // count as stored.
  ASSERT_EQ(hist_commit(), 1);
  EXPECT_EQ(dat(), "<a@x>\t1000000~0~0\tmisc.test/1 \n");
  EXPECT_EQ(idx().size(), 24u);  // records are batched
  // Read back from the file, the line comes without its newline. A line still held in the add
  // buffer comes with it, as the first lookup test below shows, so callers must cope with both.
  EXPECT_STREQ(hist_exists("<a@x>"), "<a@x>\t1000000~0~0\tmisc.test/1 ");
  hist_flush();
  EXPECT_EQ(idx().size(), 36u);
}

TEST_F(Hist, ACommittedLineSurvivesAKillAndIsIndexedAtTheNextLoad) {
  load();
  ASSERT_EQ(hist_add("<before@x>", "", "", ""), 1);
  // Flushed before the fork, so that the child starts with an empty add buffer and history.idx
  // stands at 24 + 12 = 36 bytes. Any later growth can then be told apart.
  hist_flush();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hist_add("<stored@x>", "", "", "misc.test/7 ");
    int ok = hist_commit();
    hist_add("<held@x>", "", "", "");  // not committed: may be lost
    // SIGKILL cannot be caught, so no exit handler or destructor gets a chance to flush. The
    // signal also carries the result: a failed commit ends the child with SIGTERM instead, and the
    // parent's check on the signal number then fails.
    kill(getpid(), ok == 1 ? SIGKILL : SIGTERM);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_NE(dat().find("<stored@x>\t1000000~0~0\tmisc.test/7 \n"), std::string::npos);
  EXPECT_EQ(idx().size(), 36u);  // the child's record never reached history.idx

  // The parent's memory knows nothing of what the child wrote. Loading again reads the lines in
  // history.dat that lie past the last indexed one and adds their records, so the index grows by
  // one record to 48 bytes.
  ASSERT_EQ(hist_reload(), 1);
  EXPECT_STREQ(hist_exists("<stored@x>"), "<stored@x>\t1000000~0~0\tmisc.test/7 ");
  EXPECT_NE(hist_exists("<before@x>"), nullptr);
  EXPECT_EQ(hist_exists("<held@x>"), nullptr);
  EXPECT_EQ(idx().size(), 48u);  // caught up
  ASSERT_EQ(hist_reload(), 1);   // and read back from history.idx alone
  EXPECT_NE(hist_exists("<stored@x>"), nullptr);
  EXPECT_EQ(idx().size(), 48u);
}

TEST_F(Hist, AShortWriteDoesNotCountTheLineAndKeepsItHeld) {
  load();
  ASSERT_EQ(hist_add("<one@x>", "", "", ""), 1);
  ASSERT_EQ(hist_commit(), 1);
  const std::string one = dat();
  ASSERT_EQ(hist_add("<two@x>", "", "", ""), 1);
  ASSERT_EQ(hist_add("<three@x>", "", "", ""), 1);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the file size limit raises SIGXFSZ, whose default action ends the process. With
  // the signal ignored, the write fails with an error instead, and the commit can handle it.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The first line is 21 bytes, so the limit is 31. Of the next line, also 21 bytes, only 10 fit,
  // which gives the partial write.
  small.rlim_cur = one.size() + 10;  // part of the next line fits
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int result = hist_commit();
  // The limit holds for the whole process, so it is lifted before any check runs; otherwise later
  // writes to other files could fail as well.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(dat(), one);  // the partial line was cut off again
  // Found although it is not on disk: the failed commit keeps both lines held, so they can still
  // be looked up and the next commit can write them.
  EXPECT_NE(hist_exists("<two@x>"), nullptr);
  EXPECT_EQ(hist_size_k(), 0);
  ASSERT_EQ(hist_commit(), 1);
  // Each line appears once and in the order added, directly after the first line, with no trace of
  // the failed attempt.
  EXPECT_EQ(dat(), one + "<two@x>\t1000000~0~0\t\n<three@x>\t1000000~0~0\t\n");
  hist_flush();
  ASSERT_EQ(hist_reload(), 1);
  for (const char* id : {"<one@x>", "<two@x>", "<three@x>"}) EXPECT_NE(hist_exists(id), nullptr) << id;
  EXPECT_EQ(idx().size(), 24u + 3 * 12);
}

TEST_F(Hist, IndexRecordsStayHeldWhileHistoryIdxCannotBeWritten) {
  load();
  std::filesystem::remove(path("history.idx"));
  // Opening a directory for writing fails, whatever rights the test runs with. Taking away write
  // permission would not stop a test run as root.
  std::filesystem::create_directory(path("history.idx"));  // cannot be opened for writing
  // 1100 adds go past the write at entry 798, so the index write fails once in the middle of
  // adding and again at the flush. No add may fail for it, since the lines themselves can still be
  // written.
  for (int k = 0; k < 1100; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", ""), 1);
  hist_flush();
  std::filesystem::remove(path("history.idx"));
  hist_flush();
  // Only the records, 1100 * 12 = 13200 bytes. The header went into the first history.idx at load,
  // and the flush appends records without writing it again.
  EXPECT_EQ(idx().size(), 1100u * 12);
}

TEST_F(Hist, LinesPastTwoGibAreIndexedAndHistoryIdxOffsetsAreNotPassed) {
  // A sparse history.dat whose last line ends 16 bytes before the limit.
  const std::string last = "<last@x>\t5~0~0\t\n";
  const int64_t end = HIST_OFFSET_LIMIT - 16;
  {
    int fd = open(path("history.dat").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Writing far past the end of an empty file leaves a hole before the line, so the file has its
    // full length but takes next to no disk space.
    ASSERT_EQ(pwrite(fd, last.data(), last.size(), end - int64_t(last.size())),
              ssize_t(last.size()));
    close(fd);
  }
  int n = HIST_BUCKETS_NEW;
  hist_key key = str_hash("<last@x>", n);
  // The index is made by hand, so that the load takes the line's place from its record and need
  // not read through the hole. The cast by way of uint32_t keeps the low 32 bits of an offset that
  // may not fit a signed word; such an offset is stored as a negative number.
  int32_t words[9] = {5, 5, 5, n, 0, 0, key.bucket, int32_t(uint32_t(end - int64_t(last.size()))),
                      key.check};
  dir.write("t_HISTORY/history.idx", std::string(reinterpret_cast<char*>(words), sizeof words));

  load();
  EXPECT_STREQ(hist_exists("<last@x>"), "<last@x>\t5~0~0\t");
  // This line is 22 bytes. It starts 16 bytes below the limit and ends 6 bytes above it, which is
  // allowed because only the start is stored as an offset. The next line would start at limit + 6
  // and is refused.
  ASSERT_EQ(hist_add("<fits@x>", "", "", ""), 1);        // starts below the limit
  EXPECT_EQ(hist_add("<past@x>", "", "", ""), 0);        // would start past it
  ASSERT_EQ(hist_commit(), 1);
  hist_flush();
  ASSERT_EQ(hist_reload(), 1);
  EXPECT_STREQ(hist_exists("<fits@x>"), "<fits@x>\t1000000~0~0\t");
  EXPECT_EQ(hist_exists("<past@x>"), nullptr);
  // The size counts the 22 bytes of the one accepted line and is given in thousands of bytes,
  // rounded down.
  EXPECT_EQ(hist_size_k(), (end + 22) / 1000);
}

// ---- Lookups ------------------------------------------------------------------------------------

TEST_F(Hist, LookupsFindHeldAndWrittenLinesAndSurviveAReload) {
  load();
  ASSERT_EQ(hist_add("<a@x>", "", "", "misc.test/5 alt.test/9 "), 1);
  // This line is still in the add buffer, so it comes with its newline. After the flush and reload
  // the same lookup gives it without.
  EXPECT_STREQ(hist_exists("<a@x>"), "<a@x>\t1000000~0~0\tmisc.test/5 alt.test/9 \n");
  int group = -1, number = 0;
  EXPECT_EQ(hist_find("<a@x>", &group, &number), 1);
  EXPECT_EQ(group, misc);
  EXPECT_EQ(number, 5);
  hist_flush();
  // 2000 adds fill the buffer more than twice, so the reload has to find lines from several
  // separate writes.
  for (int k = 0; k < 2000; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", ""), 1);
  hist_flush();
  ASSERT_EQ(hist_reload(), 1);
  EXPECT_STREQ(hist_exists("<a@x>"), "<a@x>\t1000000~0~0\tmisc.test/5 alt.test/9 ");
  for (int k = 0; k < 2000; k += 97) EXPECT_NE(hist_exists(id_n(k).c_str()), nullptr) << k;
  EXPECT_EQ(hist_exists("<unknown@x>"), nullptr);
  // Without its closing bracket the id is a different one and must not match as a prefix.
  EXPECT_EQ(hist_exists("<a@x"), nullptr);
}

TEST_F(Hist, FindAnswersWithTheFirstKnownGroupOrThePreferredOne) {
  load();
  ASSERT_EQ(hist_add("<two@x>", "", "", "misc.test/5 alt.test/9 "), 1);
  ASSERT_EQ(hist_add("<one@x>", "", "", "alt.test/4 "), 1);
  ASSERT_EQ(hist_add("<late@x>", "", "", "unknown.group/4 alt.test/8 "), 1);
  ASSERT_EQ(hist_add("<none@x>", "", "", "unknown.group/4 other.group/5 "), 1);
  ASSERT_EQ(hist_add("<bare@x>", "", "", ""), 1);
  hist_flush();
  struct Case {
    const char* id;
    int preferred;
    int found, group, number, nouse;
  };
  // The last column expects the nouse mark to be set when the line has more than one pair and the
  // preferred group did not decide the answer. A single pair leaves it at 0, and so does a lookup
  // that finds nothing.
  const Case cases[] = {
      {"<two@x>", misc, 1, misc, 5, 0},   // preferred misc.test
      {"<two@x>", alt, 1, alt, 9, 0},     // preferred alt.test
      {"<two@x>", comp, 1, misc, 5, 1},   // comp.test is not there: first pair
      {"<two@x>", -1, 1, misc, 5, 1},     // no preference, cross-posted
      {"<one@x>", -1, 1, alt, 4, 0},      // single pair
      {"<late@x>", -1, 1, alt, 8, 1},     // the first group is not known here
      {"<none@x>", -1, 0, 0, 0, 0},
      {"<bare@x>", -1, 0, 0, 0, 0},
      {"<missing@x>", misc, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // hist_find may set this mark in the shared group table, so it is cleared before each case to
    // keep the cases apart.
    gtab.nouse = 0;
    // The group goes in as the preference and comes out as the answer. The odd start value of
    // number shows that it is written even when nothing is found, where both come back as 0.
    int group = c.preferred, number = -7;
    EXPECT_EQ(hist_find(c.id, &group, &number), c.found) << c.id << " " << c.preferred;
    EXPECT_EQ(group, c.group) << c.id << " " << c.preferred;
    EXPECT_EQ(number, c.number) << c.id << " " << c.preferred;
    EXPECT_EQ(gtab.nouse, c.nouse) << c.id << " " << c.preferred;
  }
  gtab.nouse = 0;
}

TEST_F(Hist, SeenAnswersEveryIdThatMidCheckAccepts) {
  load();
  // A bracket, 89 letters and the 7 characters of the tail make 97, the longest id that mid_check
  // takes. The point is that both functions agree at this edge.
  std::string len97 = "<" + std::string(89, 'b') + "@x.com>";
  ASSERT_EQ(len97.size(), 97u);
  ASSERT_TRUE(mid_check(len97.c_str()));
  // Asked before the add on purpose: a remembered "not seen" must not outlive the add that
  // follows.
  EXPECT_EQ(hist_seen(len97.c_str()), 0);
  ASSERT_EQ(hist_add(len97.c_str(), "", "", ""), 1);
  EXPECT_EQ(hist_seen(len97.c_str()), 1);  // the cache was emptied by the add
  std::string len98 = "<" + std::string(90, 'b') + "@x.com>";
  EXPECT_EQ(hist_seen(len98.c_str()), 0);

  ASSERT_EQ(hist_add("<s@x>", "", "", ""), 1);
  EXPECT_EQ(hist_seen("<s@x>"), 1);
  EXPECT_EQ(hist_seen("<s@x>trailing"), 1);  // cut after its '>'
  EXPECT_EQ(hist_seen("<t@x>"), 0);
  hist_set_fast(1);
  // In the fast mode the question is answered with 0 although the id is in the history. TearDown
  // turns the mode off again.
  EXPECT_EQ(hist_seen("<s@x>"), 0);
}

TEST_F(Hist, IdsHeldByTheCollectorAreSeenUnlessIgnored) {
  // The multi-part collector holds the first part of one set.
  test_config(dir, "PART_DIR " + dir.file("t_PARTS") + "\n");
  dir.write("t_WORKAREA/part.old", "");
  ASSERT_EQ(part_init(), 1);
  load();
  const std::string text = "Subject: held (1/2)\r\n\r\nbody\r\n";
  // Only part 1 of 2 has arrived, so the collector keeps it and nothing is added to the history.
  // The 1 answered below can therefore come only from the collector.
  ASSERT_EQ(part_incoming("held (1/2)", "<held.part@x>", text.c_str(), int(text.size()),
                          item_origin{}),
            1);
  EXPECT_EQ(hist_seen("<held.part@x>"), 1);
  hist_parts_ignore(1);
  EXPECT_EQ(hist_seen("<held.part@x>"), 0);  // the same question, a new answer
  hist_parts_ignore(0);
  EXPECT_EQ(hist_seen("<held.part@x>"), 1);
  // A scope puts back what it found, also when it is left early.
  for (int before : {0, 1}) {
    // Run with both starting values, because a scope that merely switched the flag off at its end
    // would pass for 0 and fail for 1.
    hist_parts_ignore(before);
    {
      hist_parts_ignore_scope releasing;
      EXPECT_EQ(hist_seen("<held.part@x>"), 0);
    }
    // With the flag put back to 1 the held id is still ignored, and with 0 it is seen again.
    EXPECT_EQ(hist_seen("<held.part@x>"), before ? 0 : 1);
  }
  hist_parts_ignore(0);
  part_reset();
}

TEST_F(Hist, HistNeverAnswersNothingIsKnown) {
  test_config(dir, "HIST_NEVER true\n");
  load();
  ASSERT_EQ(hist_add("<n@x>", "", "", "misc.test/1 "), 1);
  hist_flush();
  // The line has been written and indexed, yet the lookup denies it. Offers on two channels also
  // get 0 each, so the second is not told that the id is busy elsewhere.
  EXPECT_EQ(hist_exists("<n@x>"), nullptr);
  EXPECT_EQ(hist_seen("<n@x>"), 0);
  EXPECT_EQ(hist_offer("<n@x>", 1), 0);
  EXPECT_EQ(hist_offer("<n@x>", 2), 0);
  int group = -1, number = 0;
  EXPECT_EQ(hist_find("<n@x>", &group, &number), 1);  // where it was filed is still known
  test_config(dir);
  // Found again without a new load: the setting changes only the answers, and the index was kept
  // up all along.
  EXPECT_NE(hist_exists("<n@x>"), nullptr);
}

TEST_F(Hist, ThePlaceholderIdIsFoundInThePreferredGroup) {
  test_config(dir, "PLACEHOLDER_ID <placeholder@x>\n");
  load();
  struct Case {
    int preferred, group, number;
  };
  // The placeholder has no line in history.dat. Its group is the preferred one, or group 0 when
  // there is no preference, and its number is what getstart_before gives for that group.
  for (const Case& c : {Case{alt, alt, getstart_before(alt)}, Case{-1, 0, getstart_before(0)}}) {
    int group = c.preferred, number = -1;
    EXPECT_EQ(hist_find("<placeholder@x>", &group, &number), 1);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(number, c.number);
  }
  test_config(dir);
  int group = alt, number = -1;
  EXPECT_EQ(hist_find("<placeholder@x>", &group, &number), 0);
}

TEST_F(Hist, TheLookupTraceLogsEveryCandidate) {
  load();
  ASSERT_EQ(hist_add("<t@x>", "", "", ""), 1);
  hist_flush();
  // The trace names the bucket and the check value and not the id, so the test works out the same
  // pair with the bucket count of a new index.
  hist_key key = str_hash("<t@x>", HIST_BUCKETS_NEW);
  log_capture log;
  hist_set_trace(1);
  EXPECT_NE(hist_exists("<t@x>"), nullptr);
  hist_set_trace(0);
  EXPECT_NE(hist_exists("<t@x>"), nullptr);
  std::string line = ":info: History File lookup " + std::to_string(key.bucket) + ":" +
                     std::to_string(key.check) + "\n";
  std::string text = log.text();
  size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  // The id was looked up twice but must be traced once, as the second lookup came after the trace
  // was switched off.
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
}

TEST_F(Hist, OffersOnOtherChannelsCount) {
  load();
  ASSERT_EQ(hist_add("<old@x>", "", "", ""), 1);
  EXPECT_EQ(hist_offer("<old@x>", 1), HIST_OFFER_SEEN);
  EXPECT_EQ(hist_offer("<new@x>", 1), HIST_OFFER_NEW);
  EXPECT_EQ(hist_offer("<new@x>", 2), HIST_OFFER_ELSEWHERE);
  EXPECT_EQ(hist_offer("<new@x>", 1), HIST_OFFER_NEW);  // again on its own channel
  // Dropping a channel takes back its offers, so channel 2 may now have the id, and from then on
  // channel 3 is the one told to wait.
  hist_offer_drop(1);
  EXPECT_EQ(hist_offer("<new@x>", 2), HIST_OFFER_NEW);
  EXPECT_EQ(hist_offer("<new@x>", 3), HIST_OFFER_ELSEWHERE);
  // The ring remembers the last 200 offers.
  for (int k = 0; k < 200; ++k) hist_offer(id_n(k).c_str(), 4);
  // Channel 2 never gave up its offer. The 200 newer ones pushed it out of the ring, so the id
  // counts as new for channel 3.
  EXPECT_EQ(hist_offer("<new@x>", 3), HIST_OFFER_NEW);
  // The offers are kept in memory apart from the history's files and TearDown does not drop them,
  // so each test that makes offers clears its channels itself.
  hist_offer_drop(2);
  hist_offer_drop(3);
  hist_offer_drop(4);
}

TEST_F(Hist, AnOfferEndsWithItsTransferAndAStoredIdIsHad) {
  load();
  EXPECT_EQ(hist_offer("<a@x>", 1), HIST_OFFER_NEW);
  EXPECT_EQ(hist_offer("<b@x>", 1), HIST_OFFER_NEW);
  // Another channel's end, or another id's, leaves the offer standing.
  hist_offer_end("<a@x>", 2);
  hist_offer_end("<c@x>", 1);
  // Still busy: ending an offer needs both the id and the channel that holds it, and each of the
  // two calls above had only one of them right.
  EXPECT_EQ(hist_offer("<a@x>", 2), HIST_OFFER_ELSEWHERE);
  hist_offer_end("<a@x>", 1);
  EXPECT_EQ(hist_offer("<a@x>", 2), HIST_OFFER_NEW);
  EXPECT_EQ(hist_offer("<b@x>", 2), HIST_OFFER_ELSEWHERE);
  // Stored while channel 1 still holds the offer: had, not busy.
  ASSERT_EQ(hist_add("<b@x>", "", "", ""), 1);
  // The history is asked before the ring. Otherwise channel 2 would be told to come back for an
  // article that is already stored.
  EXPECT_EQ(hist_offer("<b@x>", 2), HIST_OFFER_SEEN);
  hist_offer_drop(1);
  hist_offer_drop(2);
}

TEST_F(Hist, ForgetLastsUntilTheNextLoad) {
  load();
  ASSERT_EQ(hist_add("<f@x>", "", "", ""), 1);
  // Forgetting removes the id from the index only. The line stays in history.dat, which is why the
  // reload at the end finds it again, and why a second call has nothing left to remove and returns
  // 0.
  EXPECT_EQ(hist_forget("<f@x>"), 1);  // held lines are written first
  EXPECT_EQ(hist_exists("<f@x>"), nullptr);
  EXPECT_EQ(hist_forget("<f@x>"), 0);
  ASSERT_EQ(hist_reload(), 1);
  EXPECT_NE(hist_exists("<f@x>"), nullptr);
}

// ---- Loading ------------------------------------------------------------------------------------

TEST_F(Hist, OldOrEmptyIndexIsRebuiltFromHistoryDat) {
  const std::string lines = "<a@x>\t100~0~0\tmisc.test/1 \n<b@x>\t200~0~0\t\n";
  struct Case {
    const char* name;
    std::string idx;
    const char* logged;
  };
  // A complete header of the right size whose version words are 4 where the current format has 5,
  // so only those words can make the load reject it.
  int32_t old_words[6] = {4, 4, 4, 20000, 0, 0};
  const Case cases[] = {
      {"old format", std::string(reinterpret_cast<char*>(old_words), sizeof old_words),
       ":error: Upgrading history.idx to version 4.2t format, may take 2-10 minutes \n"},
      {"empty", "", ":info: History index is empty just now, that's ok\n"},
      {"short", "\x05", ":info: History index is empty just now, that's ok\n"},
      {"missing", "-", ":info: History index doesn't exist yet, that's ok\n"},
  };
  for (const Case& c : cases) {
    dir.write("t_HISTORY/history.dat", lines);
    std::filesystem::remove(path("history.idx"));
    // A name of "-" in the table means that no index file is written at all, unlike the empty
    // string, which makes a file of no bytes.
    if (c.idx != "-") dir.write("t_HISTORY/history.idx", c.idx);
    log_capture log;
    ASSERT_EQ(hist_load(), 1) << c.name;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name;
    EXPECT_NE(log.text().find(":error: hist: No index found, building one from scratch\n"), std::string::npos);
    std::vector<int32_t> w = words_of(idx());
    int n = HIST_BUCKETS_NEW;
    ASSERT_EQ(w.size(), 12u) << c.name;
    EXPECT_EQ(std::vector<int32_t>(w.begin(), w.begin() + 6), (std::vector<int32_t>{5, 5, 5, n, 0, 0}));
    EXPECT_EQ(w[7], 0);
    // The second line starts at 27: 5 bytes of id, a tab, 7 bytes of times, a tab, 12 bytes of
    // groups and the newline.
    EXPECT_EQ(w[10], 27);
    EXPECT_NE(hist_exists("<a@x>"), nullptr) << c.name;
    EXPECT_STREQ(hist_exists("<b@x>"), "<b@x>\t200~0~0\t") << c.name;
  }
}

// A new server starts with no history at all: nothing is wrong, so nothing
// is logged as an error. A history missing under its index was lost.
TEST_F(Hist, ANewHistoryIsNoErrorButALostOneIs) {
  struct Case {
    const char* name;
    bool index;         // history.idx is there
    const char* level;  // of the line about the missing history.dat
  };
  const Case cases[] = {
      {"new server", false, ":info: "},
      {"history lost", true, ":error: "},
  };
  for (const Case& c : cases) {
    // The first round leaves a history open and both files made. It has to be closed and the files
    // removed, or the second round would not start from a missing history.dat.
    hist_close();
    std::filesystem::remove(path("history.dat"));
    std::filesystem::remove(path("history.idx"));
    // An empty file is enough here: it is the presence of history.idx that tells a lost history
    // from a new one, not its contents.
    if (c.index) dir.write("t_HISTORY/history.idx", "");
    log_capture log;
    ASSERT_EQ(hist_load(), 1) << c.name;
    std::string text = log.text();
    EXPECT_NE(text.find(std::string(c.level) + "hist: History file doesn't exist, trying create"),
              std::string::npos)
        << c.name << "\n" << text;
    // An empty history has nothing an index could have lost.
    EXPECT_NE(text.find(":info: hist: No index found, building one from scratch"), std::string::npos)
        << c.name << "\n" << text;
    if (!c.index) {
      EXPECT_EQ(text.find(":error:"), std::string::npos) << text;
    }
  }
}

TEST_F(Hist, BadIndexRecordsAreSkippedAndPartialTailsCut) {
  const std::string lines = "<a@x>\t100~0~0\t\n<b@x>\t200~0~0\t\n";
  int n = 10007;
  hist_key a = str_hash("<a@x>", n), b = str_hash("<b@x>", n);
  // The first record's bucket, n + 5, is outside 0 to n - 1 and must be skipped without harm to
  // the one after it. The second points at offset 15, the length of the first line. The count
  // 10007 in the header also shows that a valid index keeps its own bucket count.
  int32_t words[12] = {5, 5, 5, n, 0, 0, n + 5, 0, a.check, b.bucket, 15, b.check};
  dir.write("t_HISTORY/history.dat", lines + "<c@x>\t3");  // a crash cut the last line
  dir.write("t_HISTORY/history.idx", std::string(reinterpret_cast<char*>(words), sizeof words) + "xy");
  load();
  EXPECT_EQ(dat(), lines);
  // Back to 48 bytes. If the two stray bytes stayed, records appended later would no longer start
  // on a 12-byte boundary.
  EXPECT_EQ(idx().size(), sizeof words);  // the partial record is gone
  EXPECT_NE(hist_exists("<b@x>"), nullptr);
  EXPECT_EQ(hist_exists("<c@x>"), nullptr);
  ASSERT_EQ(hist_add("<d@x>", "", "", ""), 1);
  ASSERT_EQ(hist_commit(), 1);
  // The new line follows the last whole one directly. Had the cut-off line been left in place, the
  // two would have run together into one.
  EXPECT_EQ(dat(), lines + "<d@x>\t1000000~0~0\t\n");
  (void)a;
}

TEST_F(Hist, ALineWithoutATabFailsTheBuild) {
  dir.write("t_HISTORY/history.dat", "<a@x>\t1~0~0\t\nno tab here\n");
  log_capture log;
  // There is no index, so the load reads history.dat from the start and meets the bad line. It
  // reports failure and does not skip it, unlike a line that is merely too long.
  EXPECT_EQ(hist_load(), 0);
  EXPECT_NE(log.text().find(":error: fatal: history file corrupt, no tab found \n"), std::string::npos);
}

TEST_F(Hist, ReadOnlyServersAndTheExpireProcessWriteNothing) {
  const std::string lines = "<a@x>\t100~0~0\tmisc.test/1 \n<b@x>\t200~0~0\t\n";
  dir.write("t_HISTORY/history.dat", lines);
  // With the lock held elsewhere, a load that asked for it could not succeed. Both loads below
  // return 1, which shows that neither the reader nor the expire process needs it.
  int fd = foreign_lock();  // the writer runs elsewhere
  ASSERT_GE(fd, 0);

  test_reader = 1;
  log_capture log;
  ASSERT_EQ(hist_load(), 1);
  EXPECT_NE(hist_exists("<b@x>"), nullptr);  // indexed in memory only
  EXPECT_FALSE(file_present(path("history.idx")));
  // The add itself is accepted. It is the flush that refuses to write, logs the error and discards
  // the held line, so the id is not found afterwards.
  ASSERT_EQ(hist_add("<c@x>", "", "", ""), 1);
  hist_flush();
  EXPECT_NE(log.text().find(":error: slave tried to open history file\n"), std::string::npos);
  EXPECT_EQ(dat(), lines);
  EXPECT_EQ(hist_exists("<c@x>"), nullptr);

  test_reader = 0;
  set_expire_mode(1);
  ASSERT_EQ(hist_load(), 1);
  EXPECT_NE(log.text().find(":info: Not reading history into memory as in expire mode\n"),
            std::string::npos);
  // Lines can still be read by offset in expire mode, although no index was built in memory.
  EXPECT_STREQ(hist_seek(0), "<a@x>\t100~0~0\tmisc.test/1 ");
  EXPECT_FALSE(file_present(path("history.idx")));
  close(fd);
}

// A slave writes nothing: it follows the master's history.dat, indexing
// in memory the whole lines the master appended whenever a lookup misses,
// and loads it anew once an expire has put another file in its place.
TEST_F(Hist, ASlaveFollowsTheWritersFileAndWritesNothing) {
  test_reader = test_slave = 1;
  // A missing history.dat is no failure for a slave: it loads as empty and waits for the master to
  // make the file.
  EXPECT_EQ(hist_load(), 1);
  EXPECT_EQ(hist_exists("<a@x>"), nullptr);
  EXPECT_FALSE(file_present(path("history.dat"))) << "the master makes it";

  std::string lines = "<a@x>\t100~0~0\tmisc.test/1 \n";
  dir.write("t_HISTORY/history.dat", lines);
  int g = -1, n = 0;
  log_capture log;
  // The slave loaded before this file existed. The lookup misses, looks at the file again, indexes
  // the new line and then answers, all within this one call.
  ASSERT_EQ(hist_find("<a@x>", &g, &n), 1);
  EXPECT_EQ(g, misc);
  EXPECT_EQ(n, 1);
  // A line the master is still writing is not taken before its end.
  lines += "<b@x>\t200~0~0\talt.test/4 \n<c@x>\t300~0";
  dir.write("t_HISTORY/history.dat", lines);
  EXPECT_NE(hist_exists("<b@x>"), nullptr);
  EXPECT_EQ(hist_exists("<c@x>"), nullptr);
  lines += "~0\tcomp.test/9 \n";
  dir.write("t_HISTORY/history.dat", lines);
  // The preference passed in is still misc.test, left in g by the earlier call. This line does not
  // have it, so the answer is its first pair.
  ASSERT_EQ(hist_find("<c@x>", &g, &n), 1);
  EXPECT_EQ(g, comp);
  EXPECT_EQ(n, 9);
  // The background pass finds the next ones before any lookup asks.
  lines += "<d@x>\t400~0~0\tmisc.test/2 \n";
  dir.write("t_HISTORY/history.dat", lines);
  hist_follow();
  EXPECT_NE(hist_exists("<d@x>"), nullptr);
  const std::string reread = "hist: history.dat was replaced, reading it again";
  EXPECT_EQ(count_of(log.text(), reread), 1u) << "once, for the file the master made";

  // An expire's switch: another, shorter file in its place.
  const std::string fresh = "<e@x>\t500~0~0\tmisc.test/3 \n";
  dir.write("t_HISTORY/history.new", fresh);
  // The rename puts a different file under the old name, as an expire does. The slave must notice
  // that it is another file and drop its index; reading on from its old offset would miss the new
  // line and keep ids that are gone.
  ASSERT_EQ(std::rename(path("history.new").c_str(), path("history.dat").c_str()), 0);
  EXPECT_NE(hist_exists("<e@x>"), nullptr);
  EXPECT_EQ(hist_exists("<a@x>"), nullptr);
  EXPECT_EQ(hist_exists("<c@x>"), nullptr);
  EXPECT_EQ(count_of(log.text(), reread), 2u);
  EXPECT_EQ(dat(), fresh);
  EXPECT_FALSE(file_present(path("history.idx")));
}

// The writer's index is the slaves' index too: a slave maps history.shared
// and finds every id the writer has written, those written after the slave
// loaded included, without keeping an index of its own; an id the writer
// forgets is gone for the slave as well. One made for another history.dat
// is not used: the slave then indexes the file itself.
TEST_F(Hist, SlavesLookUpIdsInTheWritersSharedIndex) {
  ASSERT_EQ(hist_load(), 1);
  for (int k = 0; k < 1000; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", "misc.test/1 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  ASSERT_TRUE(file_present(path("history.shared")));
  // Two pipes keep the processes in step: the child reports over back and waits on go, the parent
  // the other way round. Each read blocks until the other side has finished its part, so no sleep
  // is needed.
  int go[2], back[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(back), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The slave: each failed step sets a bit of the exit code.
    test_reader = test_slave = 1;
    int failed = 0;
    // The fork copied the writer's open history into the child. It is closed first, so that what
    // follows is loaded in the slave's role.
    hist_close();
    // No bytes of nodes of its own means that the slave really uses the mapped file; an index
    // built privately would answer the same lookups and hide a failure.
    if (hist_reload() != 1 || hist_stats().node_bytes != 0) failed |= 1;
    for (int k = 0; k < 1000; k += 37)
      if (!hist_exists(id_n(k).c_str())) failed |= 2;
    char c = 0;
    // A broken pipe ends with 64, which cannot be mistaken for a failed step, as the six step bits
    // add up to 63 at most.
    if (write(back[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(64);
    // Both ids were added after the slave had loaded, so it can know them only through the shared
    // file.
    if (!hist_exists(id_n(1200).c_str()) || !hist_exists(id_n(1001).c_str())) failed |= 4;
    if (hist_exists(id_n(5).c_str())) failed |= 8;
    if (hist_stats().node_bytes != 0) failed |= 16;
    if (write(back[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(64);
    // The writer put another history.dat in place and this slave has not
    // been told: its next look finds history.shared foreign to it.
    hist_close();
    if (!hist_exists("<other@x>") || hist_exists(id_n(7).c_str())) failed |= 32;
    // Leaves with _exit so that the child does not run the fixture's TearDown or go on with the
    // remaining tests as a second copy of the test program.
    _exit(failed);
  }
  char c = 0;
  ASSERT_EQ(read(back[0], &c, 1), 1);
  for (int k = 1000; k < 1300; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", "alt.test/2 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  ASSERT_EQ(hist_forget(id_n(5).c_str()), 1);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // Waits until the child has checked the shared index; replacing history.dat earlier would
  // disturb those lookups.
  ASSERT_EQ(read(back[0], &c, 1), 1);
  // Written under another name and then renamed, so the child can never open a half-written
  // history.dat.
  dir.write("t_HISTORY/history.new", "<other@x>\t500~0~0\tmisc.test/3 \n");
  ASSERT_EQ(std::rename(path("history.new").c_str(), path("history.dat").c_str()), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed steps (bits): " << WEXITSTATUS(status);
}

// The writer's index lives in history.shared once it is made: the ids it
// adds take none of its own memory, also past the file's first room (made
// anew, twice the size) and past a new block of nodes; every id is found
// through all of it, after a load again, and after the file is let go
// for a history.dat of another identity (the nodes copied back first).
TEST_F(Hist, TheWritersIndexIsTheSharedFileNotMemoryOfItsOwn) {
  ASSERT_EQ(hist_load(), 1);
  ASSERT_EQ(hist_add(id_n(0).c_str(), "", "", "misc.test/1 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  // Measured after the first commit, when the shared file exists, so that the cost of setting up
  // is not counted against the ids added next.
  int64_t before = mem_kind_use(MK_HIST);
  // 2^18 is 262144, so 300000 ids go past the first room and force the file to be made anew while
  // adding.
  const int total = 300000;  // past the first room of 2^18 nodes
  for (int k = 1; k < total; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", "misc.test/1 "), 1) << k;
  ASSERT_EQ(hist_commit(), 1);
  // Allows 1.2 bytes for each id, 360000 in all. Nodes kept in the process's own memory would take
  // far more than that, while the small remainder leaves room for buffers.
  EXPECT_LT(mem_kind_use(MK_HIST) - before, int64_t(total) * 12 / 10) << "bytes of its own for " << total << " ids";
  EXPECT_EQ(hist_stats().nodes, total);
  // Looks up every 97th id to keep the run short, and also the last id and the one after it, which
  // was never added.
  auto all_found = [&](const char* when) {
    for (int k = 0; k < total; k += 97) EXPECT_TRUE(hist_exists(id_n(k).c_str())) << when << " " << k;
    EXPECT_TRUE(hist_exists(id_n(total - 1).c_str())) << when;
    EXPECT_FALSE(hist_exists(id_n(total).c_str())) << when;
  };
  all_found("added");
  ASSERT_EQ(hist_forget(id_n(97).c_str()), 1);
  EXPECT_FALSE(hist_exists(id_n(97).c_str()));
  ASSERT_EQ(hist_reload(), 1);
  // Id 97 was forgotten above but is a step of this loop as well. It must be found again, because
  // the load takes it from its line in history.dat.
  for (int k = 0; k < total; k += 97) EXPECT_TRUE(hist_exists(id_n(k).c_str())) << "loaded again " << k;
  hist_close();
  // Moved aside and not damaged, so the next load finds no shared file and has to make one from
  // the other two.
  ASSERT_EQ(std::rename(path("history.shared").c_str(), path("history.old").c_str()), 0);
  ASSERT_EQ(hist_reload(), 1);
  EXPECT_TRUE(hist_exists(id_n(total - 1).c_str())) << "history.shared made anew";
  EXPECT_TRUE(file_present(path("history.shared")));
}

TEST_F(Hist, ASecondWriterCannotOpenTheHistory) {
  int fd = foreign_lock();
  ASSERT_GE(fd, 0);
  // Limits the waiting for the lock to one try; the log text speaks of 20 minutes, which a test
  // cannot spend.
  hist_set_open_tries(1);
  log_capture log;
  // The load ends the process, so it runs in a child that the test library forks. The parent then
  // reads the child's log lines through the same capture.
  EXPECT_EXIT(hist_load(), ::testing::ExitedWithCode(1), "");
  const std::string text = log.text();
  for (std::string line : {"hist: Open failed, check there is only one TORVA running " + path("history.dat") + "\n",
                           std::string("hist: Also check if a backup or other process has locked this file \n"),
                           std::string(":error: History open failed for 20 minutes ,exiting\n")})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  close(fd);
  load();  // free again
}

// ---- Reading ------------------------------------------------------------------------------------

TEST_F(Hist, ReaderSkipsOverlongLinesAndTellsOffsets) {
  const std::string one = "<a@x>\t1~0~0\t\n";
  // 9000 bytes of groups make the line longer than the reader accepts. It stands between two good
  // lines, so the test sees what happens on both sides of it.
  const std::string longline = "<long@x>\t2~0~0\t" + std::string(9000, 'g') + "\n";
  const std::string three = "<c@x>\t3~0~0\tmisc.test/3 \n";
  dir.write("t_HISTORY/history.dat", one + longline + three);
  log_capture log;
  load();
  EXPECT_NE(log.text().find(":error: fatal: Error in history file - long too line - skipping line "
                            "{<long@x>\t2~0~0\tggggggggggggggggggggggggggggggggggg}\n"),
            std::string::npos)
      << log.text();
  EXPECT_STREQ(hist_seek(0), "<a@x>\t1~0~0\t");
  // After a read, the position is that of the next line: 13 here, the length of the first line.
  // The overlong line begins there, and the next read passes over it.
  EXPECT_EQ(hist_tell(), int64_t(one.size()));
  EXPECT_STREQ(hist_next(), "<c@x>\t3~0~0\tmisc.test/3 ");
  EXPECT_EQ(hist_tell(), int64_t((one + longline + three).size()));
  EXPECT_EQ(hist_next(), nullptr);
  EXPECT_STREQ(hist_seek(int64_t(one.size() + longline.size())), "<c@x>\t3~0~0\tmisc.test/3 ");
  // A seek to exactly the end of the file has no line to give and returns null, like reading on
  // after the last line.
  EXPECT_EQ(hist_seek(int64_t((one + longline + three).size())), nullptr);
  // The skipped line has no index record; the one after it is at its own offset.
  std::vector<int32_t> w = words_of(idx());
  // Three lines but only two records after the six header words.
  ASSERT_EQ(w.size(), 12u);
  EXPECT_EQ(w[7], 0);
  EXPECT_EQ(w[10], int32_t(one.size() + longline.size()));
  EXPECT_NE(hist_exists("<c@x>"), nullptr);
}

TEST_F(Hist, SeekTimeFindsTheFirstLineArrivedLater) {
  load();
  for (int k = 1; k <= 3000; ++k) {
    // Line k arrives at time k * 10, so the id expected for an arrival can be worked out: 12350
    // belongs to id 1235.
    set_time(k * 10);
    ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", "misc.test/1 "), 1);
  }
  hist_flush();
  struct Case {
    time_t t;
    time_t arrival;  // 0: none
  };
  // Later means strictly later: 10 finds the line of 20, as does 15, and 30000, the last arrival,
  // finds nothing. The values cover both ends, exact hits and gaps in between.
  const Case cases[] = {{0, 10},     {9, 10},         {10, 20},     {15, 20},  {12345, 12350},
                        {20000, 20010}, {29990, 30000}, {29999, 30000}, {30000, 0}, {99999, 0}};
  for (const Case& c : cases) {
    const char* line = hist_seek_time(c.t);
    if (!c.arrival) {
      EXPECT_EQ(line, nullptr) << c.t;
      continue;
    }
    ASSERT_NE(line, nullptr) << c.t;
    EXPECT_EQ(hist_line_arrival(line), c.arrival) << c.t;
    EXPECT_EQ(std::string(line).substr(0, id_n(int(c.arrival / 10)).size()), id_n(int(c.arrival / 10)));
  }
}

TEST_F(Hist, SeekTimeOnASmallHistory) {
  load();
  set_time(500);
  ASSERT_EQ(hist_add("<only@x>", "", "", ""), 1);
  hist_flush();
  // With one line the search has no range to halve, yet it must still compare that line's time:
  // 499 finds it and 500 does not.
  EXPECT_STREQ(hist_seek_time(499), "<only@x>\t500~0~0\t");
  EXPECT_EQ(hist_seek_time(500), nullptr);
}

// ---- Fields -------------------------------------------------------------------------------------

TEST_F(Hist, TimesAndPairsOfALine) {
  const char* line = "<a@x>\t100~200~300\tmisc.test/17 alt.test/3 nothere.group/9 ";
  EXPECT_EQ(hist_line_arrival(line), 100);
  EXPECT_EQ(hist_line_expires(line), 200);
  EXPECT_EQ(hist_line_date(line), 300);
  // The first has no tab before the times, the second has a tab but no tilde after the arrival. A
  // missing field reads as 0 and the reader must not run past the end of the line.
  for (const char* bad : {"<a@x> 100~200~300", "<a@x>\t100"}) {
    EXPECT_EQ(hist_line_expires(bad), 0) << bad;
    EXPECT_EQ(hist_line_date(bad), 0) << bad;
  }
  EXPECT_EQ(hist_line_arrival("<a@x>"), 0);

  struct Pair {
    const char* name;
    int number;
  };
  std::vector<Pair> seen;
  // The names are copied, so the list does not depend on how long the iterator keeps its text once
  // the next step is taken. They are freed below.
  for (const char* g = hist_groupfirst(line); g; g = hist_groupnext())
    seen.push_back({strdup(g), hist_groupnum()});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_STREQ(seen[0].name, "misc.test");
  EXPECT_EQ(seen[0].number, 17);
  EXPECT_STREQ(seen[2].name, "nothere.group");
  EXPECT_EQ(seen[2].number, 9);
  for (Pair& p : seen) free(const_cast<char*>(p.name));
  EXPECT_EQ(hist_groupfirst("<a@x>\t1~0~0"), nullptr);
  // The failed start just above leaves nothing to go on with, so this returns null and does not
  // resume the earlier line.
  EXPECT_EQ(hist_groupnext(), nullptr);  // no iterator set

  struct Case {
    int n, group, number;
  };
  // Pair 2 names a group this server does not have: the group is -1 but its number 9 is still
  // read. Past the last pair the answers are -1 and 0.
  const Case cases[] = {{0, misc, 17}, {1, alt, 3}, {2, -1, 9}, {3, -1, 0}, {7, -1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(hist_line_group(line, c.n), c.group) << c.n;
    EXPECT_EQ(hist_line_number(line, c.n), c.number) << c.n;
  }
  EXPECT_EQ(hist_line_group("<a@x>\t1~0~0", 0), -1);
  EXPECT_EQ(hist_line_number("<a@x>", 0), 0);
}

TEST_F(Hist, StatusLineShowsSizesInThousands) {
  load();
  for (int k = 0; k < 100; ++k) ASSERT_EQ(hist_add(id_n(k).c_str(), "", "", "misc.test/1 "), 1);
  hist_flush();
  std::string line = str_data(hist_status_text());
  // The lines come to 5190 bytes (ten of 51 and ninety of 52), so the disk figure is 5k:
  // thousands, not 1024s, rounded down.
  std::string expect_disk = "History: disk " + std::to_string(dat().size() / 1000) + "k memory 1k/" +
                            std::to_string(hist_stats().node_bytes / 1000) + "k, Str ";
  EXPECT_EQ(line.substr(0, expect_disk.size()), expect_disk);
  // The line is ready to be sent to a client as it is, ended the way NNTP ends its lines.
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_NE(line.find(" Malloc "), std::string::npos);
}

}  // namespace
