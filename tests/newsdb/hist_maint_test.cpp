// History maintenance over a real history in a temporary directory: the new
// files, the switch and what a crash or a failure at each point leaves, the
// rebuild, the read-only master's catch-up, the link check and the reports.
#include "newsdb/hist_maint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/lib_proc.h"
#include "lib/nntp_wait.h"
#include "newsdb/hist.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// The process's role and the server services, played by the tests.
namespace {
// What is_reader reports: 0 plays the writer, 1 a read-only master. It has to be set before
// hist_load for the history to be loaded in that role.
int test_reader = 0;
int pauses = 0, unpauses = 0;
std::string exit_reason;
// Runs inside readers_pause, which lets a test act in the middle of a switch, after the new files
// are written and before the renames. It is a plain function pointer, so the lambdas put here
// cannot capture; what they need goes through dir_of_test.
void (*on_pause)() = nullptr;
std::string dir_of_test;  // the history directory, for on_pause
}  // namespace
// This and the functions after it stand outside the unnamed namespace because the code under test
// has to link to them.
int is_reader() { return test_reader; }
int is_slave() { return 0; }
void readers_pause() {
  ++pauses;
  if (on_pause) on_pause();
}
void readers_unpause() { ++unpauses; }
// Records the reason and returns, so the calling code runs on after a fatal error and the test can
// look at exit_reason.
void torva_exit(const char* reason, const char*, int) { exit_reason = reason; }

namespace {

time_t fake_clock() { return 1000000; }

// One history line without its LF: id, TAB, a middle field whose first number is the arrival time,
// TAB, then group/number pairs that each end in a space.
std::string line_of(const std::string& id, const std::string& groups) {
  return id + "\t1000~0~0\t" + groups;
}

std::string id_n(int n) { return "<" + std::to_string(n) + ".maint@news.example.com>"; }

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// The fields stand in file order and fill 12 bytes without padding, which lets records_of copy a
// record straight from the file's bytes.
struct record {
  int32_t bucket, offset, check;
  bool operator==(const record&) const = default;
};

// The records of an index file after its header; its bucket count in *n.
std::vector<record> records_of(const std::string& bytes, int* n) {
  std::vector<record> out;
  *n = 0;
  // A file too short for the header gives no records and a bucket count of 0, which then fails the
  // caller's comparison of the counts.
  if (bytes.size() < 24) return out;
  // The header is six 32-bit words, 24 bytes; the fourth word is the bucket count.
  int32_t head[6];
  std::memcpy(head, bytes.data(), 24);
  EXPECT_EQ(head[0], 5);
  EXPECT_EQ(head[1], 5);
  EXPECT_EQ(head[2], 5);
  *n = head[3];
  // An incomplete record at the end is left out: 41 bytes are a header, one record and 5 bytes
  // that are ignored.
  for (size_t at = 24; at + 12 <= bytes.size(); at += 12) {
    record r;
    std::memcpy(&r, bytes.data() + at, 12);
    out.push_back(r);
  }
  return out;
}

// The records an index of n buckets must hold for the lines of a history.
std::vector<record> records_for(const std::string& dat, int n) {
  std::vector<record> out;
  // The offset in a record is the byte at which its line starts. A first line "<a@x>", TAB,
  // "1000~0~0", TAB, "misc.test/1 ", LF takes 28 bytes, so the second record has offset 28. The
  // text must end with LF: without one, npos + 1 wraps to 0 and the walk starts over.
  for (size_t at = 0; at < dat.size();) {
    size_t lf = dat.find('\n', at);
    hist_key key = str_hash(dat.substr(at, dat.find('\t', at) - at).c_str(), n);
    out.push_back(record{key.bucket, int32_t(at), key.check});
    at = lf + 1;
  }
  return out;
}

// Gives a test its own directory, while the loaded index, the clock and the expire, fast and trace
// modes belong to the process. TearDown therefore has to undo whatever a test sets, or the next
// test inherits it.
class HistMaint : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string hdir;

  void SetUp() override {
    configure("");
    // A fixed time, so that arrival times taken from a line, such as 1000, cannot be mistaken for
    // the current one.
    nntp_set_clock(fake_clock);
    pauses = unpauses = 0;
    exit_reason.clear();
  }
  void TearDown() override {
    // The writer role comes back and the hook goes before the switch below, which must not run a
    // lambda left by the test.
    test_reader = 0;
    on_pause = nullptr;
    set_expire_mode(0);
    // The next test starts with no new files.
    hist_new_abandon();
    // Directly after an abandon this returns 0 and replaces nothing. A switch with no new lines
    // and no abandon before it would instead empty the history.
    hist_switch();
    hist_flush();
    hist_close();
    hist_set_fast(0);
    hist_set_trace(0);
    nntp_set_clock(nullptr);
  }
  // May be called again within a test: the settings change while the directory and the index
  // already in memory stay, which the link check test relies on when it keeps a pointer to a node.
  void configure(const std::string& extra) {
    static temp_dir logs;  // one log for the program: log_capture reads it
    test_config(dir, "LOGDIR " + logs.path + "\n" + extra);
    hdir = dir.file("t_HISTORY");
  }
  std::string path(const char* name) const { return hdir + "/" + name; }
  std::string file(const char* name) const { return read_file(path(name)); }
  // A history of these lines (LF added), loaded by the writer.
  std::string history(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    dir.write("t_HISTORY/history.dat", text);
    // With no index file to read, hist_load has to build the index from the lines just written.
    std::filesystem::remove(path("history.idx"));
    EXPECT_EQ(hist_load(), 1);
    // Flushed here because several tests go on to read history.idx from disk.
    hist_flush();
    return text;
  }
  // Lines 0 .. count-1 with the id of their number.
  std::string numbered(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(line_of(id_n(i), "misc.test/" + std::to_string(i) + " "));
    return history(lines);
  }
  // The index file matches the history file record by record.
  void expect_index_of(const std::string& dat, const std::string& idx, int buckets) {
    // The expected records are hashed with the count found in the file, so a wrong bucket count
    // shows up as one failure of its own and not as a mismatch in the records as well.
    int n = 0;
    std::vector<record> got = records_of(idx, &n);
    EXPECT_EQ(n, buckets);
    EXPECT_EQ(got, records_for(dat, n));
  }
  // A history of lines the writer wrote, loaded by a read-only master; its
  // bucket count.
  int reader_of(int lines) {
    numbered(lines);
    // The writer closes before the role changes, so the files are complete when the reader loads
    // them.
    hist_close();
    test_reader = 1;
    EXPECT_EQ(hist_load(), 1);
    return hist_buckets();
  }
  bool new_files_present() const {
    return file_present(path("history.dat_new")) || file_present(path("history.idx_new"));
  }
};

// ---- The new files ---------------------------------------------------------------------

TEST_F(HistMaint, AddrecWritesGoodLinesAndSkipsTheRest) {
  history({line_of("<a@x>", "misc.test/1 ")});
  struct Case {
    std::string line;
    bool written;
    const char* logged;
  };
  const Case cases[] = {
      {line_of("<one@x>", "misc.test/1 alt.test/2 "), true, nullptr},
      {"no tab at all", false, nullptr},
      {"\t1000~0~0\tmisc.test/3 ", false, nullptr},
      {line_of("<rubbish@x", "misc.test/4 "), false, "Message-id contained rubbish, deleting it {\t1000"},
      {line_of("<two@x>", ""), true, nullptr},
  };
  std::string expected;
  for (const Case& c : cases) {
    log_capture log;
    // The return value tells whether writing works, not whether the line was kept: a skipped line
    // gives 1 as well.
    EXPECT_EQ(addrec(c.line.c_str()), 1) << c.line;
    if (c.written) expected += c.line + "\n";
    if (c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.line;
    }
  }
  // Records are held back in memory until a batch is full, so the new files are complete after
  // this call and not before.
  ASSERT_EQ(hist_new_close(), 1);
  EXPECT_EQ(file("history.dat_new"), expected);
  expect_index_of(expected, file("history.idx_new"), 10007);
}

TEST_F(HistMaint, BucketCountFollowsTheLengthOfTheOldHistory) {
  struct Case {
    int64_t old_length;
    int buckets;
  };
  const Case cases[] = {
      // The length / 500 within 10000..600000, raised to a prime.
      {0, 10007},
      {4999999, 10007},
      {6000000, 12007},
      {300000000, 600011},
      {300000001, 600011},
  };
  // Worked through: 4999999 / 500 is 9999, lifted to 10000 and then to the prime 10007; 6000000 /
  // 500 is 12000, raised to 12007; 300000000 / 500 is 600000, the upper bound, raised to 600011.
  for (const Case& c : cases) {
    dir.write("t_HISTORY/history.dat", "");
    std::filesystem::resize_file(path("history.dat"), uintmax_t(c.old_length));  // sparse
    // The old file must have its length before this line, as the new index takes its bucket count
    // from it.
    ASSERT_EQ(addrec(line_of("<b@x>", "").c_str()), 1);
    ASSERT_EQ(hist_new_close(), 1);
    int n = 0;
    records_of(file("history.idx_new"), &n);
    EXPECT_EQ(n, c.buckets) << c.old_length;
  }
}

TEST_F(HistMaint, IndexRecordsAreWrittenInBatchesAndAllReachTheFile) {
  numbered(1);
  for (const char* sysopen : {"", "HISTORY_SYSOPEN true\n"}) {
    configure(sysopen);
    // Starts empty on the second round as well: after hist_new_close the next addrec begins a
    // fresh set of files and does not append to the last one.
    std::string expected;
    for (int i = 0; i < 1500; ++i) {
      std::string line = line_of(id_n(i), "misc.test/1 ");
      ASSERT_EQ(addrec(line.c_str()), 1);
      expected += line + "\n";
      if (i == 700) {  // the header and 665 records passed 2000 words: written
        // 6 header words and 665 * 3 make 2001, the first total above 2000; with 664 records it is
        // 1998. The other 36 of the 701 records so far are still in memory.
        EXPECT_EQ(file("history.idx_new").size(), 24u + 665 * 12) << sysopen;
      }
    }
    ASSERT_EQ(hist_new_close(), 1);
    EXPECT_EQ(file("history.dat_new"), expected) << sysopen;
    expect_index_of(expected, file("history.idx_new"), 10007);
  }
}

// ---- Switching ---------------------------------------------------------------------------

TEST_F(HistMaint, SwitchPutsTheNewHistoryInPlaceAndLoadsIt) {
  std::string a = line_of("<a@x>", "misc.test/1 "), b = line_of("<b@x>", "misc.test/2 "),
              c = line_of("<c@x>", "misc.test/3 ");
  history({a, b, c});
  ASSERT_EQ(addrec(a.c_str()), 1);
  ASSERT_EQ(addrec(c.c_str()), 1);
  log_capture log;
  // No hist_new_close is needed first; the switch finishes the open new files itself.
  EXPECT_EQ(hist_switch(), 1);

  std::string kept = a + "\n" + c + "\n";
  EXPECT_EQ(file("history.dat"), kept);
  expect_index_of(kept, file("history.idx"), 10007);
  EXPECT_FALSE(new_files_present());
  // The calls must pair up: a pause without its unpause would leave the readers stopped.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(unpauses, 1);
  EXPECT_NE(hist_exists("<a@x>"), nullptr);
  EXPECT_NE(hist_exists("<c@x>"), nullptr);
  EXPECT_EQ(hist_exists("<b@x>"), nullptr);
  EXPECT_NE(log.text().find("hist: Finished switch\n"), std::string::npos);

  // The writer goes on appending to the new history.
  ASSERT_EQ(hist_add("<d@x>", "", "", "misc.test/4 "), 1);
  hist_flush();
  // Loads from disk again, so <d@x> is found if its line reached the new history.dat and not
  // merely because it was still in memory.
  ASSERT_EQ(hist_reload(), 1);
  for (const char* id : {"<a@x>", "<c@x>", "<d@x>"}) EXPECT_NE(hist_exists(id), nullptr) << id;
}

// The writer keeps its append handle between commits; a switch must not
// leave it writing into the replaced file.
TEST_F(HistMaint, CommitsAfterASwitchReachTheNewHistory) {
  std::string a = line_of("<a@x>", "misc.test/1 ");
  history({a});
  ASSERT_EQ(hist_add("<before@x>", "", "", "misc.test/2 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  EXPECT_NE(file("history.dat").find("<before@x>\t"), std::string::npos);
  ASSERT_EQ(addrec(a.c_str()), 1);
  EXPECT_EQ(hist_switch(), 1);
  // <before@x> was in the old history but was not passed to addrec, so the switch drops it.
  EXPECT_EQ(file("history.dat"), a + "\n");
  ASSERT_EQ(hist_add("<after@x>", "", "", "misc.test/3 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  EXPECT_NE(file("history.dat").find("<after@x>\t"), std::string::npos);
  ASSERT_EQ(hist_reload(), 1);
  EXPECT_NE(hist_exists("<after@x>"), nullptr);
}

TEST_F(HistMaint, ExpireProcessSwitchesWithoutLoadingTheIndex) {
  std::string a = line_of("<a@x>", "misc.test/1 ");
  history({a, line_of("<b@x>", "misc.test/2 ")});
  hist_close();
  // Set before the switch, which puts both files in place as usual but then leaves the index
  // unloaded.
  set_expire_mode(1);
  ASSERT_EQ(addrec(a.c_str()), 1);
  log_capture log;
  EXPECT_EQ(hist_switch(), 1);
  EXPECT_EQ(file("history.dat"), a + "\n");
  expect_index_of(a + "\n", file("history.idx"), 10007);
  EXPECT_NE(log.text().find("Expire mode so not reading history back in either"), std::string::npos);
  EXPECT_EQ(log.text().find("History read in now"), std::string::npos);
}

TEST_F(HistMaint, SwitchWithNothingKeptEmptiesTheHistory) {
  numbered(5);
  log_capture log;
  // No addrec came before, which counts as nothing kept: the switch makes a new, empty pair of
  // files and succeeds.
  EXPECT_EQ(hist_switch(), 1);
  EXPECT_EQ(file("history.dat"), "");
  expect_index_of("", file("history.idx"), 10007);  // a spool of 100 MB
  EXPECT_NE(log.text().find("New history file is empty, must have expired the lot !!!"),
            std::string::npos);
  EXPECT_EQ(hist_exists(id_n(1).c_str()), nullptr);
}

TEST_F(HistMaint, AbandonedNewFilesAreNeverSwitchedIn) {
  std::string dat = numbered(5);
  ASSERT_EQ(addrec(line_of("<new@x>", "").c_str()), 1);
  hist_new_abandon();
  EXPECT_FALSE(new_files_present());
  EXPECT_EQ(hist_switch(), 0);
  EXPECT_EQ(file("history.dat"), dat);
  // The refusal comes before the readers are paused, so they notice nothing.
  EXPECT_EQ(pauses, 0);
  for (int i = 0; i < 5; ++i) EXPECT_NE(hist_exists(id_n(i).c_str()), nullptr) << i;

  // A later set of new files starts over and is switched in.
  ASSERT_EQ(addrec(line_of(id_n(2), "misc.test/2 ").c_str()), 1);
  EXPECT_EQ(hist_switch(), 1);
  EXPECT_EQ(file("history.dat"), line_of(id_n(2), "misc.test/2 ") + "\n");
}

TEST_F(HistMaint, NewFileThatCannotBeOpenedIsReported) {
  numbered(2);
  // A directory under the new file's name makes opening it for writing fail.
  std::filesystem::create_directory(path("history.dat_new"));
  log_capture log;
  EXPECT_EQ(addrec(line_of("<a@x>", "").c_str()), 0);
  EXPECT_NE(log.text().find("fatal: Could not open/create history file {"), std::string::npos);
  // The failed addrec must be remembered here. Taken for a run that kept nothing, it would empty
  // the history.
  EXPECT_EQ(hist_switch(), 0);
  EXPECT_EQ(file("history.dat"), line_of(id_n(0), "misc.test/0 ") + "\n" +
                                     line_of(id_n(1), "misc.test/1 ") + "\n");
}

// A crash (the process ending at once) while the new files are written or
// before the renames leaves the old history whole; the next run uses it.
TEST_F(HistMaint, CrashBeforeTheRenamesLeavesTheOldHistory) {
  std::string dat = numbered(20);
  std::string idx = file("history.idx");
  hist_close();
  struct Case {
    const char* name;
    bool in_switch;  // else while the new files are written
  };
  for (const Case c : {Case{"writing", false}, Case{"switching", true}}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit ends the child on the spot: buffers are not flushed and no destructors run, so the
      // temporary directory the parent still needs is not removed. In the switching case this
      // happens when the readers are paused; the writing case ends at the last _exit below.
      on_pause = [] { _exit(0); };
      for (int i = 0; i < 10; ++i) addrec(line_of(id_n(i), "").c_str());
      if (c.in_switch) hist_switch();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(file("history.dat"), dat) << c.name;
    EXPECT_EQ(file("history.idx"), idx) << c.name;
    // The loaded history comes from the old pair of files, although half-made new files may lie
    // beside them.
    ASSERT_EQ(hist_load(), 1);
    for (int i = 0; i < 20; ++i) EXPECT_NE(hist_exists(id_n(i).c_str()), nullptr) << c.name << i;
  }
  // Stale new files do not disturb the next pass.
  std::string kept = line_of(id_n(3), "misc.test/3 ");
  ASSERT_EQ(addrec(kept.c_str()), 1);
  EXPECT_EQ(hist_switch(), 1);
  EXPECT_EQ(file("history.dat"), kept + "\n");
}

// When the rename of the new history fails the old history.dat stays and
// its index is rebuilt from it.
TEST_F(HistMaint, FailedRenameKeepsTheOldHistory) {
  std::string dat = numbered(8);
  ASSERT_EQ(addrec(line_of(id_n(1), "").c_str()), 1);
  dir_of_test = hdir;
  // The new file vanishes once it is written and just before it would be renamed, so the rename is
  // the step that fails.
  on_pause = [] { std::filesystem::remove(dir_of_test + "/history.dat_new"); };
  log_capture log;
  EXPECT_EQ(hist_switch(), 0);
  EXPECT_NE(log.text().find("hist: 3unable to delete "), std::string::npos);
  EXPECT_EQ(file("history.dat"), dat);
  expect_index_of(dat, file("history.idx"), HIST_BUCKETS_NEW);
  for (int i = 0; i < 8; ++i) EXPECT_NE(hist_exists(id_n(i).c_str()), nullptr) << i;
  // The readers are let go after a failed switch too.
  EXPECT_EQ(unpauses, 1);
}

TEST_F(HistMaint, ClearEmptiesTheHistory) {
  numbered(3);
  // Added but not committed, so clearing has to forget lines held in memory along with those in
  // the file.
  ASSERT_EQ(hist_add("<held@x>", "", "", "misc.test/9 "), 1);
  hist_clear();
  for (const std::string& id : {id_n(0), id_n(2), std::string("<held@x>")})
    EXPECT_EQ(hist_exists(id.c_str()), nullptr) << id;
  EXPECT_TRUE(file_present(path("history.dat")));
  EXPECT_EQ(file("history.dat"), "");
  hist_flush();
  expect_index_of("", file("history.idx"), 10007);
  EXPECT_FALSE(new_files_present());
}

// A rebuild that stores the articles again starts from the remembered ids
// only: the lines without pairs, with their own arrival times.
TEST_F(HistMaint, KeepRememberedKeepsOnlyTheLinesWithoutPairs) {
  std::string remembered = "<gone@x>\t1000~0~900\t";
  // A lone space in the last field holds no pair either, so this line is kept like the one that
  // ends at the TAB.
  std::string blank_pairs = "<blank@x>\t1001~0~900\t ";
  history({line_of("<a@x>", "misc.test/1 "), remembered, line_of("<b@x>", "misc.test/2 alt.test/3 "), blank_pairs});
  ASSERT_EQ(hist_add("<held@x>", "", "", "misc.test/9 "), 1);
  EXPECT_EQ(hist_keep_remembered(), 1);
  EXPECT_EQ(file("history.dat"), remembered + "\n" + blank_pairs + "\n");
  for (const char* id : {"<a@x>", "<b@x>", "<held@x>"}) EXPECT_EQ(hist_exists(id), nullptr) << id;
  for (const char* id : {"<gone@x>", "<blank@x>"}) EXPECT_NE(hist_exists(id), nullptr) << id;
  // The arrival is the 1000 of the line itself; a line written afresh would carry the clock's
  // 1000000.
  EXPECT_EQ(hist_line_arrival(hist_exists("<gone@x>")), 1000);
  EXPECT_FALSE(new_files_present());
}

// ---- Rebuild -----------------------------------------------------------------------------

TEST_F(HistMaint, RebuildKeepsTheFirstLineOfEachIdAndRepairsTheHistory) {
  std::vector<std::string> lines = {line_of("<a@x>", "misc.test/1 "),
                                    line_of("<b@x>", "misc.test/2 "),
                                    line_of("<a@x>", "misc.test/3 "),
                                    "a line without a tab",
                                    "<long@x>\t1000~0~0\t" + std::string(9000, 'g'),
                                    line_of("<c@x>", "misc.test/4 "),
                                    line_of("<a@x>", "misc.test/5 ")};
  // With these ten, twelve lines repeat an id: two for <a@x> and ten for <b@x>. That is the 12 in
  // the expected log line, while the message for a single duplicate appears just 9 times.
  for (int i = 0; i < 10; ++i) lines.push_back(line_of("<b@x>", "alt.test/" + std::to_string(i) + " "));
  lines.push_back(line_of("<d@x>", "misc.test/6 "));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  dir.write("t_HISTORY/history.dat", text);
  EXPECT_EQ(hist_load(), 0);  // the line without a tab

  log_capture log;
  EXPECT_EQ(hist_rebuild(), 1);
  // What remains is the first line of each usable id. The line without a TAB and the one with 9000
  // letters of groups are dropped, and neither stops the rebuild.
  std::string kept = lines[0] + "\n" + lines[1] + "\n" + lines[5] + "\n" + lines.back() + "\n";
  EXPECT_EQ(file("history.dat"), kept);
  expect_index_of(kept, file("history.idx"), 10007);
  EXPECT_FALSE(new_files_present());
  std::string text_logged = log.text();
  EXPECT_NE(text_logged.find("hist: Num records 17,  deleted 12 \n"), std::string::npos);
  EXPECT_EQ(count_of(text_logged, "Duplicate record found, ignoring"), 9u);
  EXPECT_NE(text_logged.find("history file corrupt, no tab found"), std::string::npos);

  ASSERT_EQ(hist_load(), 1);
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>", "<d@x>"}) EXPECT_NE(hist_exists(id), nullptr) << id;
  EXPECT_NE(std::string(hist_exists("<a@x>")).find("misc.test/1 "), std::string::npos);
}

TEST_F(HistMaint, RebuildThatCannotWriteKeepsTheOldHistory) {
  for (const char* sysopen : {"HISTORY_SYSOPEN true\n", ""}) {
    configure(sysopen);
    std::string dat = numbered(100);
    // The history has to be well over the 2000 bytes allowed below, or the rebuild would fit and
    // succeed.
    ASSERT_GT(dat.size(), 4000u);
    std::string idx = file("history.idx");

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it turns
    // into a failed write that hist_rebuild has to handle.
    auto* old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered, so an ordinary process may raise it back afterwards.
    small.rlim_cur = 2000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = hist_rebuild();
    // Restored before the expectations, because the limit holds for the whole process and would
    // also hit the files the test itself writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, 0) << sysopen;
    EXPECT_EQ(file("history.dat"), dat) << sysopen;
    EXPECT_EQ(file("history.idx"), idx) << sysopen;
    EXPECT_FALSE(new_files_present()) << sysopen;
    // The write error is noticed while the new files are made, before a switch would pause the
    // readers.
    EXPECT_EQ(pauses, 0) << sysopen;
    for (int i = 0; i < 100; ++i) EXPECT_NE(hist_exists(id_n(i).c_str()), nullptr) << sysopen << i;
  }
}

// ---- Catch-up of a read-only master ------------------------------------------------------------

// Appends lines and their records as the writer does; returns the records.
std::string writer_appends(const std::string& hdir, const std::vector<std::string>& ids, int n) {
  std::string dat_path = hdir + "/history.dat";
  // The first new line starts where the file now ends; the lines after it add the length of what
  // has been gathered so far.
  int64_t offset = int64_t(read_file(dat_path).size());
  std::string lines;
  std::vector<int32_t> words;
  for (const std::string& id : ids) {
    hist_idx_put_record(&words, str_hash(id.c_str(), n), offset + int64_t(lines.size()));
    lines += line_of(id, "misc.test/1 ") + "\n";
  }
  FILE* f = std::fopen(dat_path.c_str(), "ab");
  std::fwrite(lines.data(), 1, lines.size(), f);
  std::fclose(f);
  // The records are returned as raw bytes and not written, so a test can decide when, and how much
  // of, a record reaches the index.
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

void append_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "ab");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST_F(HistMaint, ReadOnlyMasterCatchesUpWithTheWritersIndex) {
  int n = reader_of(3);
  std::string idx_path = path("history.idx");

  struct Step {
    std::vector<std::string> ids;  // lines the writer adds
    size_t written;                // bytes of their records written (rest later)
    const char* logged;
    std::vector<std::string> found;
  };
  std::string pending;  // record bytes the writer has not written yet
  // The third step writes 5 of a record's 12 bytes and the fourth the remaining 7. The catch-up
  // must not move past the partial record, or <n3@x> would be lost or read from the wrong
  // position.
  const Step steps[] = {
      {{}, 0, "Catchup completed, got 0 records\n", {}},
      {{"<n1@x>", "<n2@x>"}, 24, "Catchup completed, got 2 records\n", {"<n1@x>", "<n2@x>"}},
      {{"<n3@x>"}, 5, "Catchup completed, got 0 records\n", {}},  // a record half written
      {{}, 7, "Catchup completed, got 1 records\n", {"<n3@x>"}},
  };
  for (const Step& s : steps) {
    // The history lines go out before their records, so a record read by the catch-up points at a
    // line that exists.
    if (!s.ids.empty()) pending += writer_appends(hdir, s.ids, n);
    append_bytes(idx_path, pending.substr(0, s.written));
    pending.erase(0, s.written);
    log_capture log;
    hist_catchup();
    EXPECT_NE(log.text().find(s.logged), std::string::npos) << s.logged;
    for (const std::string& id : s.found) EXPECT_NE(hist_exists(id.c_str()), nullptr) << id;
  }
  for (int i = 0; i < 3; ++i) EXPECT_NE(hist_exists(id_n(i).c_str()), nullptr) << i;
}

TEST_F(HistMaint, CatchUpSkipsDamagedRecordsAndStopsAtASwitch) {
  int n = reader_of(2);
  std::string idx_path = path("history.idx");
  std::string good = writer_appends(hdir, {"<good@x>"}, n);
  // Valid buckets are 0 to n - 1, so n is the first one out of range. The damaged record comes
  // first, to show that reading goes on to the good one and that the count of 1 leaves the damaged
  // one out.
  int32_t bad[3] = {n, 7, 7};  // bucket out of range
  append_bytes(idx_path, std::string(reinterpret_cast<char*>(bad), 12) + good);
  {
    log_capture log;
    hist_catchup();
    EXPECT_NE(log.text().find("fatal: Catchup, History index corrupt [0] #="), std::string::npos);
    EXPECT_NE(log.text().find("Catchup completed, got 1 records\n"), std::string::npos);
    EXPECT_NE(hist_exists("<good@x>"), nullptr);
  }
  // The writer switched in a shorter index: nothing to read here.
  std::filesystem::resize_file(idx_path, 36);
  {
    log_capture log;
    hist_catchup();
    EXPECT_NE(log.text().find("Catchup completed, got 0 records\n"), std::string::npos);
  }
  // A mark of 0 is less than the header alone, and the catch-up reports it instead of reading from
  // there.
  hist_idx_mark_set(0);
  {
    log_capture log;
    hist_catchup();
    EXPECT_NE(log.text().find("History size was zero, restart readonly servers\n"),
              std::string::npos);
  }
}

// A reader that loads while the writer is half-way through a record starts
// its catch-up at that record.
TEST_F(HistMaint, ReaderLoadingAHalfWrittenRecordReadsItLater) {
  numbered(2);
  hist_close();
  int n = 0;
  records_of(file("history.idx"), &n);
  std::string records = writer_appends(hdir, {"<late@x>"}, n);
  // 8 of the 12 bytes. If the load took them as read, the later catch-up would begin in the middle
  // of the record and not find <late@x>.
  append_bytes(path("history.idx"), records.substr(0, 8));
  test_reader = 1;
  ASSERT_EQ(hist_load(), 1);
  append_bytes(path("history.idx"), records.substr(8));
  log_capture log;
  hist_catchup();
  EXPECT_NE(log.text().find("Catchup completed, got 1 records\n"), std::string::npos);
  EXPECT_NE(hist_exists("<late@x>"), nullptr);
}

// ---- Checks, statistics and switches ------------------------------------------------------------

TEST_F(HistMaint, CheckStopsTheServerOnABadLinkOnlyWithDebugOn) {
  numbered(50);
  // A node in use.
  hist_node* linked = nullptr;
  // Finds the first slot in use; the test on linked in both loops ends the search there.
  for (int b = 0; b < hist_block_count() && !linked; ++b) {
    hist_block_view block = hist_block_at(b);
    for (int i = 0; i < block.count && !linked; ++i)
      if (block.slots[i].offset != HIST_FREE_SLOT) linked = &block.slots[i];
  }
  ASSERT_NE(linked, nullptr);
  uint32_t saved = linked->next;

  struct Case {
    const char* settings;
    bool damaged;
    const char* stopped;
  };
  const Case cases[] = {
      {"HIST_DEBUG true\n", false, ""},
      {"HIST_DEBUG true\n", true, "history_invalid2"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    configure(c.settings);
    exit_reason.clear();
    // The damaged value is a link far beyond the slots that exist. The third case shows that it
    // goes unnoticed without HIST_DEBUG.
    linked->next = c.damaged ? 0x7ffffff0u : saved;
    log_capture log;
    hist_check("sort");
    // Repaired before the next case and before TearDown, which use the same index. This line is
    // reached in the damaged case because torva_exit returns here.
    linked->next = saved;
    EXPECT_EQ(exit_reason, c.stopped) << c.settings << c.damaged;
    std::string text = log.text();
    // *c.settings is the first character, so the comparison asks whether the case has settings;
    // *c.stopped below works the same way.
    EXPECT_EQ(text.find("hist_check sort\n") != std::string::npos, *c.settings != 0);
    EXPECT_EQ(text.find("History pointer corrupt, block [") != std::string::npos, *c.stopped != 0);
    EXPECT_EQ(text.find("Data blocks [0] ") != std::string::npos, *c.stopped != 0);
  }
}

TEST_F(HistMaint, AnalyzeReportsTheChains) {
  // An empty history has no used buckets to average over, so the totals line is left out.
  history({});
  {
    log_capture log;
    hist_analyze();
    EXPECT_EQ(log.text().find("History tot="), std::string::npos);
  }
  numbered(300);
  hist_index_stats stats = hist_stats();
  log_capture log;
  hist_analyze();
  char expected[200];
  // Both averages are whole-number divisions, so 300 nodes spread over more than 300 buckets give
  // 0 for the first one.
  std::snprintf(expected, sizeof expected, "History tot=%d %d/%d  average %d %d worst=%d\n",
                int(stats.nodes), stats.buckets_used, stats.buckets, int(stats.nodes / stats.buckets),
                int(stats.nodes / stats.buckets_used), stats.longest);
  EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
  for (int b = 0; b < 1000; ++b) {
    int length = hist_chain_length(b);
    // The brackets make the match exact: "[5]=" is not found inside "[15]=". Empty chains have no
    // line, which the comparison below checks along with the lengths.
    std::string line = "[" + std::to_string(b) + "]=" + std::to_string(length) + "\n";
    EXPECT_EQ(log.text().find(line) != std::string::npos, length > 0) << b;
  }
}

TEST_F(HistMaint, BlockReportCountsTheSlotsInUse) {
  numbered(30);
  log_capture log;
  hist_block_report();
  // The 30 lines fit into a single block of 10000 slots, and the two counts of used slots have to
  // agree.
  EXPECT_NE(log.text().find("hist:  Block usedmatch size 10000, used 30==30 \n"), std::string::npos);
  EXPECT_NE(log.text().find("hist: Hist Block[0] width 3 total 10000 n=1\n"), std::string::npos);
}

TEST_F(HistMaint, CorruptWordLeavesTheIndexWhole) {
  // Debugging is on so that hist_check really walks the links; without it the check would pass
  // whatever hist_corrupt did.
  configure("HIST_DEBUG true\n");
  numbered(50);
  exit_reason.clear();
  log_capture log;
  hist_corrupt();
  hist_check("after");
  EXPECT_TRUE(exit_reason.empty()) << exit_reason;
  EXPECT_NE(log.text().find("hist: hist_corrupt makes no damage, the index is unchanged\n"),
            std::string::npos);
  EXPECT_EQ(log.text().find("History pointer corrupt"), std::string::npos);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(hist_seen(id_n(i).c_str()), 1) << i;
}

TEST_F(HistMaint, FastModeTogglesAndTheTraceLogsLookups) {
  numbered(2);
  const char* known = "<1.maint@news.example.com>";
  EXPECT_EQ(hist_seen(known), 1);
  {
    log_capture log;
    hist_fast();
    EXPECT_NE(log.text().find("History set to FAST lieing mode\n"), std::string::npos);
  }
  // In fast mode a known id is reported as not seen, so this 0 tells about the mode and not about
  // the history. The second call of hist_fast switches back.
  EXPECT_EQ(hist_seen(known), 0);
  {
    log_capture log;
    hist_fast();
    EXPECT_NE(log.text().find("History set to normal mode \n"), std::string::npos);
  }
  EXPECT_EQ(hist_seen(known), 1);
  // Turns on the lookup trace, which TearDown turns off again.
  hist_test(1);
  log_capture log;
  EXPECT_NE(hist_exists(known), nullptr);
  EXPECT_NE(log.text().find("History File lookup "), std::string::npos);
}

}  // namespace
