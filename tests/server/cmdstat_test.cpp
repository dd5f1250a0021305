#include "server/cmdstat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/big.h"
#include "lib/hooks.h"
#include "lib/str.h"
#include "maint/expire.h"
#include "newsdb/gstat.h"
#include "store/le_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

long now_ms = 100000;
long now_cpu = 0;
long fake_ms() { return now_ms; }
long fake_cpu() { return now_cpu; }

// One directory for the whole program: the log sets its files up once.
const temp_dir& shared_dir() {
  static temp_dir dir;
  return dir;
}

class cmdstat_test : public ::testing::Test {
 protected:
  const temp_dir& dir = shared_dir();
  void SetUp() override {
    test_config(dir);
    cmdstat_set_clocks(fake_ms, fake_cpu);
    cmdstat_enable(1);
    cmdstat_clear();
  }
  void TearDown() override {
    cmdstat_set_clocks(nullptr, nullptr);
    cmdstat_enable(1);
  }
  static void advance(long ms, long cpu) {
    now_ms += ms;
    now_cpu += cpu;
  }
  // One begin/end run that took the given time.
  static void run(const char* name, long ms, long cpu) {
    cmdstat_begin(name);
    advance(ms, cpu);
    cmdstat_end(name);
  }
  static std::string report() { return std::string(str_view(cmdstat_report())); }
  // The report row of a timer, "" when it has none.
  static std::string row(const std::string& name) {
    std::string text = report();
    std::string key = std::string(10 - std::min<size_t>(10, name.size()), ' ') + name + "  ";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find("\r\n", at) + 2 - at);
  }
};

TEST_F(cmdstat_test, a_run_adds_its_moved_clocks_to_the_named_timer) {
  run("group", 3000, 50);
  EXPECT_EQ(row("group"), "     group       0.50      3.00       1 0.5000  3.0000\r\n");
  run("group", 1000, 30);
  EXPECT_EQ(row("group"), "     group       0.80      4.00       2 0.4000  2.0000\r\n");
}

// A live feed sends an article bigger than the memory buffer in pieces,
// each read back from its temporary file inside the "livesnd" step; an
// incoming one grows in its file inside its TAKETHIS. The buffer's
// own timers are counted beside the step's: the step keeps its time and
// its end matches.
TEST_F(cmdstat_test, a_file_held_article_inside_a_step_leaves_the_step_its_timer) {
  struct Case {
    const char* step;
    bool read_back;  // big_get inside the step, else big_add
    const char* inner;
  };
  const Case cases[] = {
      {"livesnd", true, "big_get"},
      {"takethis", false, "big_add"},
  };
  const int ch = 7;
  const std::string text(big_size() + 1000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    cmdstat_clear();
    big_start(ch);
    ASSERT_EQ(big_add(ch, text.data(), int64_t(text.size())), 1);  // spilled to the file
    log_capture log;
    cmdstat_begin(c.step);
    advance(1000, 10);
    if (c.read_back) {
      int64_t got = 0;
      ASSERT_NE(big_get_chunk(ch, 0, 100, &got), nullptr);
    } else {
      ASSERT_EQ(big_add(ch, "more\r\n", 6), 1);
    }
    cmdstat_end(c.step);
    big_clear(ch);
    EXPECT_EQ(log.text().find("stats mis match"), std::string::npos) << log.text();
    EXPECT_NE(row(c.step).find(" 1 0.1000  1.0000\r\n"), std::string::npos) << report();
    EXPECT_NE(row(c.inner), "") << report();
  }
}

TEST_F(cmdstat_test, a_second_end_is_a_mismatch_and_adds_nothing) {
  log_capture log;
  run("article", 1000, 10);
  advance(5000, 10);
  cmdstat_end("article");
  EXPECT_EQ(row("article"), "   article       0.10      1.00       1 0.1000  1.0000\r\n");
  EXPECT_NE(log.text().find("stats mis match (article) (+rticle) (not serious)"),
            std::string::npos);
}

TEST_F(cmdstat_test, a_continued_step_adds_time_without_a_call) {
  run("xover", 1000, 10);
  cmdstat_continue("xover");
  advance(2000, 20);
  cmdstat_end("xover");
  EXPECT_EQ(row("xover"), "     xover       0.30      3.00       1 0.3000  3.0000\r\n");
}

TEST_F(cmdstat_test, a_clock_that_goes_back_counts_as_nothing) {
  run("head", 1000, -40);
  EXPECT_EQ(row("head"), "      head       0.00      1.00       1 0.0000  1.0000\r\n");
}

TEST_F(cmdstat_test, operation_kinds_and_added_runs_are_timed_by_their_own_marks) {
  cmdstat_mark(TIMER_DBADD);
  long start_ms = now_ms, start_cpu = now_cpu;
  cmdstat_begin("ihave");  // an open command does not disturb either
  advance(2000, 20);
  cmdstat_done(TIMER_DBADD);
  cmdstat_add("store", start_ms, start_cpu);
  cmdstat_mark(-1);  // kinds outside the table are ignored
  cmdstat_done(TIMER_KINDS);
  EXPECT_EQ(row("DBAdd"), "     DBAdd       0.20      2.00       1 0.2000  2.0000\r\n");
  EXPECT_EQ(row("store"), "     store       0.20      2.00       1 0.2000  2.0000\r\n");
}

// Commands and their steps at full speed: the processor clock, a system
// call, is read once per 10 ms of the coarse clock, not at every step.
TEST_F(cmdstat_test, the_processor_clock_is_read_at_most_once_in_ten_milliseconds) {
  static long coarse = 5000, cpu_reads = 0;
  cpu_reads = 0;
  cmdstat_set_read_clocks(fake_ms, [] { return cpu_reads++, now_cpu; }, [] { return coarse; });
  for (int k = 0; k < 1000; k++) {  // 1,000 ARTICLEs in 20 ms
    cmdstat_begin("article");
    cmdstat_mark(TIMER_ART_GET);
    cmdstat_done(TIMER_ART_GET);
    cmdstat_mark(TIMER_ART_SEND);
    if (k % 50 == 49) {
      advance(0, 1);  // a hundredth every 50 of them
      coarse += 1;
    }
    cmdstat_done(TIMER_ART_SEND);
    cmdstat_end("article");
  }
  EXPECT_EQ(3, cpu_reads);  // at 5000, 5010 and 5020
  // The readings taken serve every step: the hundredths that passed are
  // found in the timers, never more.
  EXPECT_EQ(row("article"), "   article       0.20      0.00    1000 0.0002  0.0000\r\n");
  cmdstat_set_read_clocks(nullptr, nullptr, nullptr);
  cmdstat_set_clocks(fake_ms, fake_cpu);
}

TEST_F(cmdstat_test, with_timing_off_nothing_is_added_and_the_report_says_so) {
  cmdstat_enable(0);
  long first = cmdstat_clock();
  EXPECT_EQ(cmdstat_clock(), first + 1);  // the fallback counter
  run("list", 1000, 10);
  cmdstat_add("list", now_ms - 1000, now_cpu - 10);
  std::string text = report();
  EXPECT_EQ(row("list"), "");
  const std::string note = "+++ Timing currently disabled, 'timing false' in torva.conf\r\n";
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  cmdstat_enable(1);
  EXPECT_EQ(report().find("+++ Timing"), std::string::npos);
}

TEST_F(cmdstat_test, the_report_orders_timers_by_elapsed_time_and_clear_zeroes_them) {
  struct Case {
    const char* name;
    long ms;
  };
  const Case cases[] = {{"slow", 9000}, {"fast", 1000}, {"middle", 4000}};
  for (auto& c : cases) {
    run(c.name, c.ms, 1);
  }
  std::string text = report();
  EXPECT_EQ(text.rfind("       CMD      CPU        ELAP    CALLS CPUAVG   ELAPAVG\r\n", 0), 0u);
  size_t fast = text.find("      fast  "), middle = text.find("    middle  "),
         slow = text.find("      slow  ");
  ASSERT_NE(slow, std::string::npos);
  EXPECT_LT(fast, middle);
  EXPECT_LT(middle, slow);
  cmdstat_clear();
  EXPECT_EQ(row("slow"), "");
  run("slow", 1000, 1);
  EXPECT_EQ(row("slow"), "      slow       0.01      1.00       1 0.0100  1.0000\r\n");
}

TEST_F(cmdstat_test, unprintable_characters_of_a_name_show_as_question_marks) {
  run("bad\tword", 1000, 0);
  EXPECT_EQ(row("bad?word"), "  bad?word       0.00      1.00       1 0.0000  1.0000\r\n");
}

TEST_F(cmdstat_test, a_name_over_forty_characters_is_never_timed) {
  const std::string long_name(41, 'x'), longest(40, 'y');
  for (const std::string& name : {long_name, longest}) {
    run(name.c_str(), 1000, 0);
    cmdstat_add(name.c_str(), now_ms - 1000, now_cpu);
  }
  std::string text = report();
  EXPECT_EQ(text.find(long_name), std::string::npos);
  EXPECT_NE(text.find(longest + "       0.00      2.00       2"), std::string::npos);
}

class report_mail_test : public cmdstat_test {
 protected:
  std::string mail() const { return read_file(dir.file("t_WORKAREA") + "/report.tmp"); }
};

TEST_F(report_mail_test, the_report_mail_is_written_with_its_header_and_status) {
  test_config(dir, "MYNAME news.example.org\nMANAGER boss@example.org\n");
  log_capture log;
  manager_report_mail("Manager report");
  std::string text = mail();
  EXPECT_EQ(text.rfind("From: TORVA@news.example.org\r\nSubject: Manager report\r\n"
                       "To: boss@example.org\r\nDate: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\r\n\r\nnews.example.org Version TORVA, 5.4c3 \r\n"), std::string::npos);
  std::string lines = log.text();
  EXPECT_NE(lines.find("Generating Manager Report {Manager report}"), std::string::npos);
  EXPECT_NE(lines.find("Report finished"), std::string::npos);
}

TEST_F(report_mail_test, mail_from_and_a_subject_cannot_add_header_lines) {
  test_config(dir, "MAIL_FROM news@example.org\n");
  manager_report_mail("Manager report\r\nBcc: x@example.org");
  std::string text = mail();
  EXPECT_EQ(text.rfind("From: news@example.org\r\nSubject: Manager reportBcc: x@example.org\r\n", 0),
            0u)
      << text;
}

TEST_F(report_mail_test, report_no_stops_reports_but_not_free_space_ones) {
  struct Case {
    const char* settings;
    const char* subject;
    bool sent;
  };
  const Case cases[] = {
      {"REPORT no\n", "Manager report", false},
      {"REPORT False\n", "Daily expire report", false},
      {"REPORT no\n", "News Pausing spool", true},
      {"REPORT no\n", "News Starting spool", true},
      {"REPORT yes\n", "Manager report", true},
  };
  for (auto& c : cases) {
    test_config(dir, c.settings);
    std::remove((dir.file("t_WORKAREA") + "/report.tmp").c_str());
    manager_report_mail(c.subject);
    EXPECT_EQ(!mail().empty(), c.sent) << c.settings << c.subject;
  }
}

// The manager's status report carries the expire status and the failure
// of the last pass.
TEST_F(cmdstat_test, the_status_report_shows_the_expire_status_and_its_failure) {
  std::string before = str_data(status_report());
  EXPECT_NE(before.find("Expire started at "), std::string::npos) << before;
  EXPECT_EQ(before.find("Last expire failed"), std::string::npos) << before;
  expire_fail("Writing new bucket file");
  std::string after = str_data(status_report());
  EXPECT_NE(after.find(" Last expire failed (Writing new bucket file)\r\n"), std::string::npos) << after;
}

// The status report shows the process's memory: its own apart from the
// files it maps, and the spool buckets mapped for reading against their
// budget (SPOOL_MAP_MB, 256 MB unset).
TEST_F(cmdstat_test, the_status_report_shows_own_and_mapped_memory_apart) {
  for (const char* setting : {"", "SPOOL_MAP_MB 64\n"}) {
    SCOPED_TRACE(setting);
    test_config(dir, setting);
    std::string report = str_data(status_report());
    long resident = -1, own = -1, files = -1, buckets = -1, mapped = -1, budget = -1;
    size_t at = report.find("Memory ");
    ASSERT_NE(at, std::string::npos) << report;
    ASSERT_EQ(std::sscanf(report.c_str() + at,
                          "Memory %ldk resident: own %ldk, mapped files %ldk; spool buckets mapped %ld (%ldk, at most "
                          "%ldk)\r\n",
                          &resident, &own, &files, &buckets, &mapped, &budget),
              6)
        << report.substr(at, 200);
    EXPECT_GT(own, 0);
    EXPECT_GT(files, 0);  // the program itself
    EXPECT_GE(resident, own);
    EXPECT_EQ(buckets, 0);
    EXPECT_EQ(mapped, 0);
    EXPECT_EQ(budget, *setting ? 64000 : 256000);
  }
}

// Last: it fills the process's table.
TEST_F(cmdstat_test, z_a_name_past_the_fifty_first_is_not_timed) {
  log_capture log;
  cmdstat_begin("group");
  cmdstat_end("group");
  // However many names earlier tests left, the last of these finds it full.
  for (int i = 0; i <= CMDSTAT_MAX; i++) {
    std::string name = "n" + std::to_string(i);
    run(name.c_str(), 1000, 0);
  }
  std::string last = "n" + std::to_string(CMDSTAT_MAX);
  EXPECT_EQ(row(last), "");
  EXPECT_NE(log.text().find("ncmd: stat problem " + last + " \n"), std::string::npos);
  // The names already in the table go on working.
  run("group", 1000, 0);
  EXPECT_NE(row("group"), "");
}

}  // namespace

namespace {

void gstat_log(const char*, ...) {}

// The sampler's span comes from a clock of whole seconds: let one pass.
void next_second() {
  time_t at = std::time(nullptr);
  while (std::time(nullptr) == at) usleep(20000);
}

// The busy sampler with GSTAT on: each sample it takes is flushed to
// gstat.dat at once, and 500 s after the first call the file is compacted.
TEST(BusySample, FlushesEachSampleAndCompactsEvery500Seconds) {
  temp_dir dir;
  test_config(dir, "GSTAT true\n");
  std::string base = dir.file("gstat");
  // A sample far older than the newest of its series: gone after compaction.
  time_t t = std::time(nullptr);
  unsigned char old[16];
  le_put32(old, int32_t(t - 300000));
  le_put32(old + 4, 0);
  le_put32(old + 8, 7);
  le_put32(old + 12, -1);
  dir.write("gstat.dat", std::string(reinterpret_cast<char*>(old), 16));
  gstat_init(base.c_str(), gstat_log);
  auto records = [&] { return read_file(base + ".dat").size() / 16; };

  const long t0 = 2000000000;  // a multiple of 10
  busy_sample_at(t0);
  EXPECT_EQ(records(), 1u);
  busy_sample_at(t0 + 10);
  EXPECT_EQ(records(), 2u);
  EXPECT_EQ(read_file(base + ".nam"), "0:Busy %\n");
  // Not a multiple of 10: no sample.
  next_second();
  busy_sample_at(t0 + 25);
  EXPECT_EQ(records(), 2u);
  next_second();
  busy_sample_at(t0 + 30);
  EXPECT_EQ(records(), 3u);
  // 500 s after the first call the old sample is compacted away.
  next_second();
  busy_sample_at(t0 + 500);
  EXPECT_EQ(records(), 4u);
  next_second();
  busy_sample_at(t0 + 510);
  EXPECT_LE(records(), 3u);
  std::string bytes = read_file(base + ".dat");
  for (size_t off = 0; off + 16 <= bytes.size(); off += 16)
    EXPECT_GE(le_get32(reinterpret_cast<const unsigned char*>(bytes.data()) + off), int32_t(t - 1000));
  gstat_reset();
}

}  // namespace
