// Overview rebuild and expiry: the sliced full rewrite and its resume, the
// fast expiry's cut, damaged files, the on-demand mode, the idle queue, a
// writer appending while another process expires the file, failed writes
// and kills around the switch of the work file.
#include "newsdb/xover_expire.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/crash_point.h"
#include "lib/lib_proc.h"
#include "lib/str.h"
#include "newsdb/head_cache.h"
#include "newsdb/item_manage.h"
#include "newsdb/xover_file.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group_dir.h"
#include "tests/newsdb/xover_fixture.h"
#include "tests/store/store_tables.h"
#include "tests/support/child.h"

namespace {

int quanta = 1000;  // seconds a rewrite slice may take; -1: always over
int test_slave = 0;
// Group numbers handed to master_buildxover, in call order. setup() empties it, so a case counts
// only its own requests.
std::vector<int> buildxover_asked;
std::vector<int> pauses;

}  // namespace

// These four replace functions the overview code calls. They stand between the two unnamed
// namespaces because they need external linkage; inside either one, other object files could not
// link to them.
int expire_quanta_get() { return quanta; }
int slave_id() { return test_slave; }
int master_buildxover(int group) {
  buildxover_asked.push_back(group);
  return 1;
}
void slaves_pause(int flag) { pauses.push_back(flag); }

namespace {

// sixty (0, gid 60), fast (1, gid 61), idle (2, gid 62).
constexpr const char* GROUPS =
    "sixty 62 1 y c 0 30 62 0 0 0 60 0 0\n"
    "fast 1000 901 y c 0 30 100 0 0 0 61 0 0\n"
    "idle 20 1 y c 0 30 20 0 0 0 62 0 0\n";
// The values are the positions of the lines in GROUPS, which serve as group numbers, so the two
// must be kept in the same order.
enum { SIXTY, FAST, IDLE };

// The subject tells where a line came from: "old" was in the file beforehand, "art N" was built
// from an article made by store(). The line ends in a bare newline, as in the overview file.
std::string xline(int n, const std::string& subject = "old") {
  return std::to_string(n) + "\t" + subject + "\tfrom\tdate\t<" + std::to_string(n) +
         "@x>\t\t100\t5\n";
}
std::string lines(int from, int to, const std::string& subject = "old") {
  std::string out;
  for (int n = from; n <= to; n++) out += xline(n, subject);
  return out;
}
// The numbers of a file's lines, in order.
std::vector<int> numbers(const std::string& text) {
  // stoi reads the digits up to the first tab and throws on a line that does not begin with a
  // number, so a damaged line left in a file fails the test instead of being passed over.
  std::vector<int> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(std::stoi(l));
  return out;
}
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; n++) out.push_back(n);
  return out;
}

class XoverExpire : public XoverTest {
 protected:
  void SetUp() override { setup(""); }
  // The crash point, expire mode and rewrite state are process-wide and would leak into the next
  // test. The store is closed before the base class tears down its own part.
  void TearDown() override {
    crash_point_set(nullptr);
    set_expire_mode(0);
    xover_expire_state_reset();
    db_close_all();
    XoverTest::TearDown();
  }
  // Tests call this again for each case, so it must undo a running store: close it first, then
  // remove its directories. Articles stored earlier are gone afterwards and have to be stored
  // again.
  void setup(const std::string& settings) {
    db_close_all();
    store_tables_clear();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL"}) std::filesystem::remove_all(dir.file(sub));
    XoverTest::setup(settings, GROUPS);
    head_cache_clear();
    xover_expire_state_reset();
    quanta = 1000;
    test_slave = 0;
    buildxover_asked.clear();
    pauses.clear();
    db_alloc_groups();
    db_init();
    ASSERT_EQ(db_start(), 1);
  }
  // The head has no Lines field, so an overview line built from it has to take its line count from
  // the body.
  void store(int group, int number, const std::string& body = "body\r\n") {
    std::string text = "Subject: art " + std::to_string(number) + "\r\nMessage-ID: <" +
                       std::to_string(number) + "@t>\r\n\r\n" + body;
    str_set(rec, text.c_str());
    ASSERT_EQ(db_add(group, number, rec), 1);
  }
  std::string path_of(int group) { return xover_file(group); }
  // The text goes in byte for byte with no newline added, which lets a test leave an unfinished
  // last line.
  void write_file(int group, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path_of(group)).parent_path());
    FILE* f = std::fopen(path_of(group).c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Closes this process's overview file first and then opens the path afresh, so a file switched
  // in by an expiry is the one read.
  std::string file(int group) {
    xover_close();
    return read_file(path_of(group));
  }
};

TEST_F(XoverExpire, SlicedRewriteResumesWhereItStopped) {
  for (int n = 1; n <= 59; n++) store(SIXTY, n);
  // However big, the article filled in gets its body's lines.
  store(SIXTY, 60, std::string(100000, 'b') + "\r\nlast\r\n");
  write_file(SIXTY, lines(1, 30) + lines(200, 210));  // lines of gone articles too
  quanta = -1;  // the time limit is always passed
  // 0 means the slice ran out of time with work left, 1 that the group is done. With the limit
  // always passed, this slice stops on reaching 60, leaving 1 to 59 in the work file.
  EXPECT_EQ(Expire_xover(SIXTY), 0);
  EXPECT_EQ(numbers(read_file(xover_new_path())), range(1, 59));
  EXPECT_TRUE(xover_expire_busy() == 0);
  // The next call works on the remembered group whatever it is given.
  EXPECT_EQ(Expire_xover(FAST), 1);
  EXPECT_EQ(count_log("Expire xover group sixty, upto 60"), 1);
  EXPECT_EQ(count_log("Expire_xover returning"), 1);
  std::string out = file(SIXTY);
  EXPECT_EQ(numbers(out), range(1, 60));
  EXPECT_EQ(out.substr(0, xline(1).size()), xline(1));  // copied from the old file
  EXPECT_NE(out.find("60\tart 60\t"), std::string::npos);  // built from the head
  // with the body's two lines as Lines, the head giving none
  std::string built = out.substr(out.find("60\tart 60\t"));
  built = built.substr(0, built.find('\n'));
  EXPECT_NE(built.find("\t2\tXref: "), std::string::npos) << built;
  EXPECT_FALSE(file_present(xover_new_path()));
  EXPECT_STREQ(xover_fill_text(), "fillin 30, copy 30");
}

// The article deleted is the very one the second slice should resume at. The rewrite must go on to
// 61 and 62 rather than take the missing article for the end of the group.
TEST_F(XoverExpire, ArticleDeletedBetweenSlicesDoesNotCutTheFile) {
  for (int n = 1; n <= 62; n++) store(SIXTY, n);
  quanta = -1;
  EXPECT_EQ(Expire_xover(SIXTY), 0);  // stopped at 60
  ASSERT_EQ(item_delete(SIXTY, 60), 1);
  db_caches_clear();  // every index change resets the iterator
  EXPECT_EQ(Expire_xover(SIXTY), 1);
  std::vector<int> want = range(1, 59);
  want.push_back(61);
  want.push_back(62);
  EXPECT_EQ(numbers(file(SIXTY)), want);
}

// The cut is the smaller of the low mark and 1000 - count - 10. With low 901 and count 100 that is
// 890; with low 500 it is 500. A count of -1 leaves the low mark, 700. No articles are stored: the
// group's figures alone decide.
TEST_F(XoverExpire, FastExpiryDropsOnlyLinesOfArticlesNotHeld) {
  struct Case {
    const char* what;
    int low, count;
    int first_kept;
  } cases[] = {
      {"no holes", 901, 100, 890},
      {"holes below the recent count", 500, 100, 500},
      {"recount pending", 700, -1, 700},
  };
  for (auto& c : cases) {
    setup("XOVER_EXPIRE_FAST true\n");
    setstart(FAST, c.low);
    setrange(FAST, c.count);
    // One line out of order: skipped.
    write_file(FAST, lines(1, 995) + xline(990, "late") + lines(996, 1000));
    EXPECT_EQ(Expire_xover(FAST), 1) << c.what;
    EXPECT_EQ(numbers(file(FAST)), range(c.first_kept, 1000)) << c.what;
    // For a first kept line of 890 this is 889 deleted and 111 left. The late 990 is in neither
    // figure.
    EXPECT_EQ(count_log("Expire_xover returning deleted " + std::to_string(c.first_kept - 1) +
                        " items, left " + std::to_string(1001 - c.first_kept)),
              1)
        << c.what;
  }
}

TEST_F(XoverExpire, FastExpiryKeepsAFileEndingInAnUnfinishedLine) {
  set_expire_mode(1);  // the expire process always takes the fast way
  std::string text = lines(1, 1000) + "1001\tunfinished";
  write_file(FAST, text);
  EXPECT_EQ(Expire_xover(FAST), 1);
  EXPECT_EQ(file(FAST), text);
  EXPECT_EQ(count_log("Corrupt but at end of file so that's ok (fast) (" + path_of(FAST) + ")"), 1);
  EXPECT_FALSE(file_present(xover_new_path()));

  // A damaged line elsewhere is skipped.
  write_file(FAST, lines(995, 996) + std::string(25000, 'x') + "\n" + lines(997, 998));
  EXPECT_EQ(Expire_xover(FAST), 1);
  EXPECT_EQ(numbers(file(FAST)), range(995, 998));
  EXPECT_EQ(count_log("Corrupt line in xover file, group fast"), 1);
}

// The call reports success without rebuilding, although all three articles are in the store.
TEST_F(XoverExpire, OnDemandOnlyDeletesTheFile) {
  setup("XOVER_ONDEMAND true\n");
  for (int n = 1; n <= 3; n++) store(SIXTY, n);
  write_file(SIXTY, lines(1, 3));
  EXPECT_EQ(Expire_xover(SIXTY), 1);
  EXPECT_FALSE(file_present(path_of(SIXTY)));
  EXPECT_FALSE(file_present(xover_new_path()));
}

TEST_F(XoverExpire, IdleQueueRebuildsEachGroupOnce) {
  for (int n = 1; n <= 20; n++) store(IDLE, n);
  write_file(IDLE, lines(1, 5) + lines(15, 20));
  xidle_queue(IDLE);  // before the first step: no queue yet
  EXPECT_EQ(getxsort(IDLE), 0);
  xidle_step();
  xidle_queue(IDLE);
  xidle_queue(IDLE);
  EXPECT_EQ(getxsort(IDLE), 1);
  EXPECT_STREQ(xbuild(), "");
  xidle_step();  // takes the group
  EXPECT_STREQ(xbuild(), "xbuild: q=0 sorted=1, fillin=0 copy=0\r\n");
  xidle_step();  // rebuilds it
  // The file held 1 to 5 and 15 to 20, which makes 11 copied; the 9 filled in are 6 to 14.
  EXPECT_STREQ(xbuild(), "xbuild: q=0 sorted=1, fillin=9 copy=11\r\n");
  EXPECT_EQ(numbers(file(IDLE)), range(1, 20));
  EXPECT_EQ(count_log("Idle Expire xover group idle"), 1);
  EXPECT_EQ(count_log("xidle: Sort completed"), 1);
  EXPECT_FALSE(file_present(xover_new_path() + std::string("2")));
  // Asked again later: once per process.
  xidle_queue(IDLE);
  EXPECT_EQ(count_log("xidle: Not sorting group again idle"), 1);
  xidle_step();
  EXPECT_EQ(count_log("Idle Expire xover group idle"), 1);

  struct Case {
    const char* settings;
    int slave;
    // Neither case queues anything here: with XOVER_NOIDLE the request is dropped, and a slave
    // passes it to the master. Both still mark the group as sorted.
    int queued, asked;
  } cases[] = {{"XOVER_NOIDLE true\n", 0, 0, 0}, {"", 2, 0, 1}};
  for (auto& c : cases) {
    setup(c.settings);
    test_slave = c.slave;
    xidle_step();
    xidle_queue(IDLE);
    xidle_step();
    EXPECT_EQ(std::string(xbuild()).empty(), c.queued == 0) << c.settings;
    EXPECT_EQ(int(buildxover_asked.size()), c.asked) << c.settings;
    EXPECT_EQ(getxsort(IDLE), 1);
  }
}

TEST_F(XoverExpire, FailedWriteKeepsTheOldFile) {
  for (int n = 1; n <= 60; n++) store(SIXTY, n);
  // Sixty lines of over 200 bytes each come to more than 12000, well past the 2000 byte limit in
  // both modes.
  std::string old = lines(1, 60, std::string(200, 'o'));
  for (const char* settings : {"", "XOVER_EXPIRE_FAST true\n"}) {
    setup(settings);
    for (int n = 1; n <= 60; n++) store(SIXTY, n);
    write_file(SIXTY, old);
    // Done in a child because a lowered hard limit cannot normally be raised again. Ignoring
    // SIGXFSZ turns the overrun into a failed write instead of a killed process. The expiry still
    // returns 1.
    int code = child_exit_code([&] {
      // The work file cannot grow past 2000 bytes.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{2000, 2000};
      setrlimit(RLIMIT_FSIZE, &lim);
      return Expire_xover(SIXTY) == 1 ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << settings;
    EXPECT_EQ(file(SIXTY), old) << settings;
    EXPECT_FALSE(file_present(xover_new_path())) << settings;
  }
}

// A kill before the switch must leave the old file untouched, one after it the complete new file.
// The full rewrite keeps from 950, the first article held; the fast way keeps 939 to 949 too.
TEST_F(XoverExpire, KillAroundTheSwitchLeavesAWholeFile) {
  struct Case {
    const char* point;
    const char* settings;
    bool replaced;
    int first_kept;  // the fast way keeps 1000 - 51 - 10 and above
  } cases[] = {
      {"xover_switch", "XOVER_EXPIRE_FAST true\n", false, 939},
      {"xover_switched", "XOVER_EXPIRE_FAST true\n", true, 939},
      {"xover_switch", "", false, 950},
      {"xover_switched", "", true, 950},
  };
  // Static, so that the crash handler can read it without a capture; the child gets the value set
  // before it was forked.
  static const char* kill_at = nullptr;
  for (auto& c : cases) {
    setup(c.settings);
    setstart(FAST, 950);
    setrange(FAST, 51);
    for (int n = 950; n <= 1000; n++) store(FAST, n);
    std::string old = lines(900, 1000);
    write_file(FAST, old);
    kill_at = c.point;
    int code = child_exit_code([] {
      crash_point_set([](const char* name) {
        if (std::string(name) == kill_at) kill(getpid(), SIGKILL);
      });
      Expire_xover(FAST);
      return 0;
    });
    // 128 plus the signal number shows the child died at the crash point; 0 would mean the point
    // was never reached.
    EXPECT_EQ(code, 128 + SIGKILL) << c.point << c.settings;
    std::string now_text = file(FAST);
    if (c.replaced)
      EXPECT_EQ(numbers(now_text), range(c.first_kept, 1000)) << c.point << c.settings;
    else
      EXPECT_EQ(now_text, old) << c.point << c.settings;
    // A later expiry finishes the job.
    EXPECT_EQ(Expire_xover(FAST), 1);
    EXPECT_EQ(numbers(file(FAST)), range(c.first_kept, 1000)) << c.point << c.settings;
  }
}

// A writer process appends lines while this process expires the same file
// over and over: every line written ends up in the file, once, in order.
TEST_F(XoverExpire, WriterAppendingDuringFastExpiryLosesNoLine) {
  constexpr int FIRST = 1001, LAST = 5000;
  // With low mark 1 and a count of 1000000 the cut falls below every line, so each pass rewrites
  // the file whole and any number missing at the end was lost in a switch.
  setstart(FAST, 1);
  setend(FAST, 1000000);
  setrange(FAST, 1000000);
  set_expire_mode(1);
  write_file(FAST, lines(1, 1000));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    set_expire_mode(0);
    for (int n = FIRST; n <= LAST; n++) {
      std::string l = xline(n, "new");
      xover_write(FAST, n, as_rec(l.substr(0, l.size() - 1) + "\r\n"), 1);
      // Closing every seventh line mixes writes through a file kept open across a switch with
      // writes through one just opened.
      if (n % 7 == 0) xover_close();
    }
    xover_close();
    // _exit keeps the child from running the exit handlers and the remaining tests it inherited
    // from the parent.
    _exit(0);
  }
  int passes = 0;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    Expire_xover(FAST);
    passes++;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "writer did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One more pass after the writer has ended, so the complete file goes through an expiry at least
  // once.
  Expire_xover(FAST);
  EXPECT_EQ(numbers(file(FAST)), range(1, LAST)) << passes << " passes";
}

}  // namespace
