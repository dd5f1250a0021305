#include "lib/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "tests/support/tmpdir.h"

namespace {

struct config_test : ::testing::Test {
  temp_dir dir;
  // Makes exactly these lines the configuration and reads them.
  void read(const std::string& text) {
    std::string path = dir.write("torva.conf", text);
    config_file_set(path.c_str());
    config_read();
  }
};

TEST_F(config_test, key_table_holds_every_key_once_and_finds_names_in_any_case) {
  EXPECT_EQ(static_cast<int>(cfg::KEY_COUNT), 614);
  for (int i = 0; i < static_cast<int>(cfg::KEY_COUNT); i++)
    EXPECT_EQ(config_key(config_key_name(static_cast<cfg>(i))), i);
  EXPECT_EQ(config_key("loglvl"), static_cast<int>(cfg::LOGLVL));
  EXPECT_EQ(config_key("Nntp_Suck"), static_cast<int>(cfg::NNTP_FEEDER));
  EXPECT_EQ(config_key("SPOOL1"), -1);
  EXPECT_STREQ(config_key_name(static_cast<cfg>(-1)), "");
}

TEST_F(config_test, lines_set_texts_and_booleans) {
  struct Case {
    std::string text;  // the whole file
    cfg key;
    const char* value;
    int flag;
  };
  const std::string long_value(450, 'v');
  const std::string long_tail = "ORG " + std::string(196, 'a') + " LOGLVL debug";
  const Case cases[] = {
      {"LogLvl debug\n", cfg::LOGLVL, "debug", 0},
      {"#LOGLVL debug\n", cfg::LOGLVL, "", 0},
      {"# LOGLVL debug\n", cfg::LOGLVL, "", 0},
      {"   LOGLVL\twarn\n", cfg::LOGLVL, "warn", 0},
      {"LOGLVL info\r\n", cfg::LOGLVL, "info", 0},
      {"NNTP_SUCK up.example:119\n", cfg::NNTP_FEEDER, "up.example:119", 0},
      {"nntp_suck1 up.example\n", cfg::NNTP_FEEDER, "up.example", 0},
      {"ORG \t  Example   Org \t\n", cfg::ORG, "Example   Org", 0},
      {"TIMING false\n", cfg::TIMING, "false", 0},
      {"LOGLVL info\n", cfg::TIMING, "", 1},
      {"CACHEDONLY none\n", cfg::CACHEDONLY, "none", 1},
      {"CACHEDONLY TRUE\n", cfg::CACHEDONLY, "TRUE", 1},
      {"CACHEDONLY 1\n", cfg::CACHEDONLY, "1", 0},
      {"CACHEDONLY yes\n", cfg::CACHEDONLY, "yes", 0},
      {"CACHEDONLY false but on\n", cfg::CACHEDONLY, "false but on", 1},
      {"CACHEDONLY true\nCACHEDONLY 1\n", cfg::CACHEDONLY, "1", 1},
      {"CACHEDONLY true\nCACHEDONLY false\n", cfg::CACHEDONLY, "false", 0},
      {"MYNAME a.example\nMYNAME b.example\n", cfg::MYNAME, "b.example", 0},
      {"DB_SPLIT true\n", cfg::DB_SPLIT, "true", 0},
      {"FTS_DIR /fts\n", cfg::FTS_EXPIRE, "", 1},
      {"LOGLVL info\n", cfg::FTS_EXPIRE, "", 0},
      {"MANAGER news@example.org\n", cfg::MANAGER, "news@example.org", 0},
      {"LOGLVL info\n", cfg::MANAGER, "usenet", 0},
      {"LOGLVL info\n", cfg::FROM, "TORVA", 0},
      {"LOGLVL info\n", cfg::DF, "df", 0},
      {"LOGLVL info\n", cfg::FUTURE_LIMIT, "86400", 0},
      {"FUTURE_LIMIT 3600\n", cfg::FUTURE_LIMIT, "3600", 0},
      {"PLACEHOLDER_ID <ph@example>\n", cfg::PLACEHOLDER_ID, "<ph@example>", 0},
      {"ORG " + long_value + "\n", cfg::ORG, nullptr, 0},
      // A long line stays one line: its tail sets nothing.
      {long_tail + "\n", cfg::LOGLVL, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    read(c.text);
    if (c.value) {
      EXPECT_STREQ(config_str(c.key), c.value);
    } else {
      EXPECT_EQ(std::string(config_str(c.key)), long_value.substr(0, 399));
    }
    EXPECT_EQ(config_bool(c.key), c.flag);
  }
  read(long_tail + "\n");
  EXPECT_EQ(std::string(config_str(cfg::ORG)), long_tail.substr(4));
}

TEST_F(config_test, unset_host_name_comes_from_the_system) {
  read("LOGLVL info\n");
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(config_str(cfg::MYNAME), host);
}

TEST_F(config_test, unknown_key_is_reported_on_the_console_and_skipped) {
  testing::internal::CaptureStderr();
  read("# comment\n\nBOGUS_KEY 1\nLOGLVL info\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lib: Configuration line problem line 2 {BOGUS_KEY 1} len=11 char=66\n");
  EXPECT_STREQ(config_str(cfg::LOGLVL), "info");
}

TEST_F(config_test, missing_or_empty_file_ends_the_process) {
  // A fresh process that never read a file: one that did keeps its settings
  // on a failed reload.
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TORVA_TEST_NO_CONFIG", "1", 1);
  EXPECT_EXIT(
      {
        config_file_set("/nonexistent/torva.conf");
        config_read();
      },
      testing::ExitedWithCode(1), "Unable to find config file \\{/nonexistent/torva.conf\\} ");
  std::string empty = dir.write("empty.conf", "");
  EXPECT_EXIT(
      {
        config_file_set(empty.c_str());
        config_read();
      },
      testing::ExitedWithCode(1), "Unable to find config file");
  unsetenv("TORVA_TEST_NO_CONFIG");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(config_test, reload_replaces_values_and_keeps_old_texts_readable) {
  read("ORG first\nITEM_MAX 5000\n");
  const char* old = config_str(cfg::ORG);
  EXPECT_EQ(config_item_max(), 5000);
  read("ORG second\n");
  EXPECT_STREQ(old, "first");
  EXPECT_STREQ(config_str(cfg::ORG), "second");
  EXPECT_EQ(config_item_max(), 1000000);
}

// Numbers are read once per load: a reload or the defaults-only start must
// not leave the numbers of the file before.
TEST_F(config_test, numbers_follow_the_file_through_reloads) {
  struct Case {
    const char* file;
    long body_chunk, out_size;
  };
  const Case cases[] = {
      {"BODY_CHUNK 4000\nOUT_SIZE  12000 bytes\n", 4000, 12000},
      {"BODY_CHUNK -3\n", -3, 0},
      {"BODY_CHUNK lots\nOUT_SIZE 9\n", 0, 9},
      {"ORG none\n", 0, 0},
  };
  for (const Case& c : cases) {
    read(c.file);
    EXPECT_EQ(config_num(cfg::BODY_CHUNK), c.body_chunk) << c.file;
    EXPECT_EQ(config_num(cfg::OUT_SIZE), c.out_size) << c.file;
  }
  read("FUTURE_LIMIT 60\n");
  EXPECT_EQ(config_num(cfg::FUTURE_LIMIT), 60);
  config_defaults_only();
  EXPECT_EQ(config_num(cfg::FUTURE_LIMIT), 86400);  // the built-in default text
  EXPECT_EQ(config_num(cfg::BODY_CHUNK), 0);
}

TEST_F(config_test, reload_without_a_file_keeps_the_running_settings) {
  read("ORG kept\n");
  unlink(dir.file("torva.conf").c_str());
  testing::internal::CaptureStderr();
  config_read();
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Unable to find config file {"), std::string::npos);
  EXPECT_STREQ(config_str(cfg::ORG), "kept");
}

TEST_F(config_test, item_max_has_a_default_and_a_ceiling) {
  struct Case {
    const char* line;
    long expected;
  };
  const Case cases[] = {
      {"LOGLVL info\n", 1000000},     {"ITEM_MAX 0\n", 1000000},
      {"ITEM_MAX 20000000\n", 10000000}, {"ITEM_MAX 250000\n", 250000},
      {"ITEM_MAX -5\n", 1000000},
  };
  for (const Case& c : cases) {
    read(c.line);
    EXPECT_EQ(config_item_max(), c.expected) << c.line;
  }
}

TEST_F(config_test, directories_and_paths_end_in_one_slash) {
  const std::string long_dir = "/" + std::string(289, 'w');
  read("CONFIG /etc/torva\nHISTORY /hist/\nWORKAREA " + long_dir +
       "\nLOGDIR c:/news\nSPOOL /spool\nSPOOL2 /spool2/\nSPOOL4 /never\n");
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {config_dir(cfg::LOGDIR), "c:/news/"},
      {config_dir(cfg::HISTORY), "/hist/"},
      {config_dir(cfg::MODE), ""},
      {config_path("newsfeeds.conf"), "/etc/torva/newsfeeds.conf"},
      {prog_path("vorn"), "/etc/torva/vorn"},
      {history_path("history.dat"), "/hist/history.dat"},
      {log_path("torva.log"), "c:/news/torva.log"},
      {spool_path(0, "db_1.itm"), "/spool/db_1.itm"},
      {spool_path(1, "db_2.itm"), "/spool2/db_2.itm"},
      {fts_directory(), long_dir},
      {fts_path("x.idx"), long_dir + "/x.idx"},
      // cut at 299 characters
      {work_path("active.dat.long.name"), (long_dir + "/active.dat.long.name").substr(0, 299)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
  read("WORKAREA /work\nFTS_DIR /fts\n");
  EXPECT_STREQ(fts_directory(), "/fts");
  EXPECT_STREQ(fts_path("x.idx"), "/fts/x.idx");
}

TEST(schedule_test, list_items_are_numbers_ranges_and_patterns) {
  struct Case {
    int n;
    const char* list;
    int expected;
  };
  const Case cases[] = {
      {0, "0,30", 1},  {30, "0,30", 1},  {15, "0,30", 0},  {23, "22-2", 1}, {0, "22-2", 1},
      {2, "22-2", 1},  {3, "22-2", 0},   {21, "22-2", 0},  {3, "3-3", 1},   {4, "3-3", 0},
      {13, "*3", 1},   {3, "*3", 1},     {14, "*3", 0},    {59, "*", 1},    {5, "1-10", 1},
      {11, "1-10", 0}, {5, "", 0},       {6, "1,5-6", 1},  {7, "1,5-6", 0}, {0, "0", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(schedule_list_match(c.n, c.list), c.expected) << c.n << " in " << c.list;
}

TEST(schedule_test, specs_match_the_local_minute_and_hour) {
  for (int attempt = 0; attempt < 3; attempt++) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    int m = tm.tm_min, h = tm.tm_hour;
    int other_h = (h + 1) % 24, other_m = (m + 1) % 60;
    auto spec = [](int a, const std::string& b) { return std::to_string(a) + " " + b; };
    std::string hh = std::to_string(h), oh = std::to_string(other_h);
    int results[] = {
        schedule_match(spec(m, hh).c_str()),
        schedule_match(spec(m, oh).c_str()),
        schedule_match(spec(other_m, hh).c_str()),
        schedule_match(("* " + hh + "-" + hh).c_str()),
        schedule_match(("* " + oh + "-" + oh).c_str()),
        schedule_match("*"),
        schedule_match_hours(spec(other_m, hh).c_str()),
        schedule_match_hours(spec(m, oh).c_str()),
    };
    time_t after = time(nullptr);
    struct tm tm2;
    localtime_r(&after, &tm2);
    if (tm2.tm_min != m) continue;  // the minute turned while matching
    const int expected[] = {1, 0, 0, 1, 0, 0, 1, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(results[i], expected[i]) << "case " << i;
    return;
  }
  FAIL() << "the clock kept turning";
}

}  // namespace
