/*
 * Checks how a configuration file is turned into settings: which lines are taken, refused or only
 * warned about, and what each kind of key answers as text, number, boolean or path. Most tests
 * write a torva.conf into a temporary directory, make it the current file, load it with
 * config_read() and then ask the config functions. The settings belong to the process, not to a
 * test, so a load replaces what the one before left, while a refused load leaves it in force. The
 * tests at the end need no file and check the matching of minute and hour lists against given
 * numbers and the clock.
 */
#include "lib/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "lib/conf_refusal.h"
#include "tests/support/log_capture.h"
#include "tests/support/tmpdir.h"

namespace {

// Only the directory belongs to the fixture. The settings outlive it and are still there when the
// next test of the same process starts, so a test has to load its own file before it looks at a
// value.
struct config_test : ::testing::Test {
  temp_dir dir;
  // Makes exactly these lines the configuration and reads them.
  void read(const std::string& text) {
    // Each call writes to the same name, so a second read() in a test acts as a reload of a
    // changed file.
    std::string path = dir.write("torva.conf", text);
    config_file_set(path.c_str());
    config_read();
  }
};

TEST_F(config_test, key_table_holds_every_key_once_and_finds_names_in_any_case) {
  // Adding or removing a key changes this number, which has to be brought up to date here.
  EXPECT_EQ(static_cast<int>(cfg::KEY_COUNT), 618);
  // Going from index to name and back also finds duplicates: a name held by two rows can lead back
  // to only one of them, so the other row fails.
  for (int i = 0; i < static_cast<int>(cfg::KEY_COUNT); i++)
    EXPECT_EQ(config_key(config_key_name(static_cast<cfg>(i))), i);
  EXPECT_EQ(config_key("loglvl"), static_cast<int>(cfg::LOGLVL));
  // NNTP_SUCK is a second name for NNTP_FEEDER, so the lookup gives that key's index although the
  // table names it differently.
  EXPECT_EQ(config_key("Nntp_Suck"), static_cast<int>(cfg::NNTP_FEEDER));
  EXPECT_EQ(config_key("SPOOL1"), -1);
  // An index outside the table gives an empty text, not a null pointer, so the result can be
  // printed or compared as it is.
  EXPECT_STREQ(config_key_name(static_cast<cfg>(-1)), "");
}

// Every row of the table holds: a meaning, bounds that hold something, and
// a default that its own kind takes.
TEST_F(config_test, every_default_fits_its_own_kind_and_bounds) {
  for (int i = 0; i < static_cast<int>(cfg::KEY_COUNT); i++) {
    cfg key = static_cast<cfg>(i);
    // The loop goes over the whole table, so a new row is checked without a change here;
    // SCOPED_TRACE puts the key's name into a failure, where the index alone would say little.
    const cfg_entry& e = config_entry(key);
    SCOPED_TRACE(e.name);
    EXPECT_STRNE(e.meaning, "");
    // MYNAME's default is the machine's name.
    if (key != cfg::MYNAME) {
      // An empty answer means the value is accepted. The default goes through the check for values
      // of its key, so a default outside its own bounds shows up here.
      EXPECT_EQ(config_value_error(key, e.deflt), "");
    }
    // Of the kinds, these two are checked for bounds; min may equal max, which leaves one allowed
    // value.
    if (e.kind == cfg_kind::number || e.kind == cfg_kind::megabytes) {
      EXPECT_LE(e.min, e.max);
    }
  }
}

TEST_F(config_test, lines_set_texts_and_booleans) {
  struct Case {
    std::string text;  // the whole file
    cfg key;
    const char* value;
    int flag;
  };
  // Longer than the 399 characters that config_str() keeps, so the cut can be seen.
  const std::string long_value(450, 'v');
  // "ORG " and 196 letters make 200 characters, and " LOGLVL debug" begins right after them. A
  // reader that took the line in pieces of 200 would see the rest as a line of its own and set
  // LOGLVL.
  const std::string long_tail = "ORG " + std::string(196, 'a') + " LOGLVL debug";
  // The flag is the answer of config_bool(), which does not always follow the text: DB_SPLIT true
  // gives 0, and FTS_EXPIRE left out gives 1 once FTS_DIR is set but 0 without it. Where a key
  // stands twice, the later line wins, as with CACHEDONLY true and then 0.
  const Case cases[] = {
      {"LogLvl debug\n", cfg::LOGLVL, "debug", 0},
      {"#LOGLVL debug\n", cfg::LOGLVL, "error", 0},
      {"# LOGLVL debug\n", cfg::LOGLVL, "error", 0},
      {"   LOGLVL\twarn\n", cfg::LOGLVL, "warn", 0},
      {"LOGLVL info\r\n", cfg::LOGLVL, "info", 0},
      {"NNTP_SUCK up.example:119\n", cfg::NNTP_FEEDER, "up.example:119", 0},
      {"nntp_suck1 up.example\n", cfg::NNTP_FEEDER, "up.example", 0},
      {"ORG \t  Example   Org \t\n", cfg::ORG, "Example   Org", 0},
      {"TIMING false\n", cfg::TIMING, "false", 0},
      {"LOGLVL info\n", cfg::TIMING, "true", 1},
      // A text key may be empty by design (every other kind needs a value).
      {"ORG\n", cfg::ORG, "", 0},
      {"DEBUG  \t\n", cfg::DEBUG, "", 0},
      {"CACHEDONLY TRUE\n", cfg::CACHEDONLY, "TRUE", 1},
      {"CACHEDONLY on\n", cfg::CACHEDONLY, "on", 1},
      {"CACHEDONLY 1\n", cfg::CACHEDONLY, "1", 1},
      {"CACHEDONLY yes\n", cfg::CACHEDONLY, "yes", 1},
      {"CACHEDONLY Off\n", cfg::CACHEDONLY, "Off", 0},
      {"CACHEDONLY no\n", cfg::CACHEDONLY, "no", 0},
      {"CACHEDONLY true\nCACHEDONLY 0\n", cfg::CACHEDONLY, "0", 0},
      {"CACHEDONLY true\nCACHEDONLY false\n", cfg::CACHEDONLY, "false", 0},
      {"MYNAME a.example\nMYNAME b.example\n", cfg::MYNAME, "b.example", 0},
      {"DB_SPLIT true\n", cfg::DB_SPLIT, "true", 0},
      {"FTS_DIR /fts\n", cfg::FTS_EXPIRE, "", 1},
      {"FTS_DIR /fts\nFTS_EXPIRE false\n", cfg::FTS_EXPIRE, "false", 0},
      {"LOGLVL info\n", cfg::FTS_EXPIRE, "", 0},
      {"MANAGER news@example.org\n", cfg::MANAGER, "news@example.org", 0},
      {"LOGLVL info\n", cfg::MANAGER, "usenet", 0},
      {"LOGLVL info\n", cfg::FROM, "TORVA", 0},
      {"LOGLVL info\n", cfg::DF, "df", 0},
      {"LOGLVL info\n", cfg::FUTURE_LIMIT, "86400", 0},
      {"FUTURE_LIMIT 3600\n", cfg::FUTURE_LIMIT, "3600", 0},
      {"LOGLVL info\n", cfg::SEND_AT, "20 *", 0},
      {"PLACEHOLDER_ID <ph@example>\n", cfg::PLACEHOLDER_ID, "<ph@example>", 0},
      {"ORG " + long_value + "\n", cfg::ORG, nullptr, 0},
      // A long line stays one line: its tail sets nothing.
      {long_tail + "\n", cfg::LOGLVL, "error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    read(c.text);
    // Checked before the values, because a refused file would leave the settings of the previous
    // case in force and the comparisons below would look at those.
    EXPECT_EQ(config_errors().size(), 0u);
    if (c.value) {
      EXPECT_STREQ(config_str(c.key), c.value);
    } else {
      // A null value in the table stands for the long ORG text, of which the first 399 of 450
      // characters remain.
      EXPECT_EQ(std::string(config_str(c.key)), long_value.substr(0, 399));
    }
    EXPECT_EQ(config_bool(c.key), c.flag);
  }
  read(long_tail + "\n");
  // Dropping "ORG " leaves 209 characters, below the limit of 399, so the value must come back
  // whole, with the words LOGLVL debug as part of it.
  EXPECT_EQ(std::string(config_str(cfg::ORG)), long_tail.substr(4));
}

TEST_F(config_test, unset_host_name_comes_from_the_system) {
  // The file sets another key, so MYNAME is left to its default.
  read("LOGLVL info\n");
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and the name is terminated
  // even if it had to be cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(config_str(cfg::MYNAME), host);
}

// Values the server would misread (PORT abc on 119, PORT 99999 on 34463,
// LOGLVL verbose losing the warnings) refuse the file: each bad line is a
// reason with the file, its line from 1, the key, the value and why.
TEST_F(config_test, a_value_not_of_its_kind_refuses_the_file_with_its_line_and_why) {
  struct Case {
    std::string line;
    std::string reason;  // after "FILE line 2: "
  };
  const Case cases[] = {
      {"PORT abc", "PORT abc: not a port number (1 to 65535)"},
      {"PORT 99999", "PORT 99999: not a port number (1 to 65535)"},
      {"PORT -1", "PORT -1: not a port number (1 to 65535)"},
      // 0 listened on 119, beside or in place of another server there.
      {"PORT 0", "PORT 0: not a port number (1 to 65535)"},
      // A key without its value is a line half written, whatever its kind
      // but text: it used to start on the built-in value.
      {"PORT", "PORT: needs a value"},
      {"PORT  \t", "PORT: needs a value"},
      {"NODNS", "NODNS: needs a value"},
      {"DISKSPACE", "DISKSPACE: needs a value"},
      {"EXPIRE_AT", "EXPIRE_AT: needs a value"},
      {"SLAVE_PORTS", "SLAVE_PORTS: needs a value"},
      {"LOGLVL", "LOGLVL: needs a value"},
      {"WORKAREA", "WORKAREA: needs a value"},
      {"HISTORY", "HISTORY: needs a value"},
      {"FTS_DIR ", "FTS_DIR: needs a value"},  // not WORKAREA
      {"SLAVE_PORTS 7500 70000", "SLAVE_PORTS 7500 70000: 70000 is not a port number (1 to 65535)"},
      {"DISKSPACE lots", "DISKSPACE lots: not a whole number of megabytes (such as 5000)"},
      {"DISKSPACE 500GB", "DISKSPACE 500GB: not a whole number of megabytes (such as 5000)"},
      {"SPOOL_MIN -10", "SPOOL_MIN -10: must be 0 or more"},
      {"LOGLVL verbose", "LOGLVL verbose: not a log level (error, warn, info, debug or flush)"},
      {"NODNS maybe", "NODNS maybe: not true or false (true, false, on, off, yes, no)"},
      {"CACHEDONLY none", "CACHEDONLY none: not true or false (true, false, on, off, yes, no)"},
      {"EXPIRE_AT 99 99", "EXPIRE_AT 99 99: minute 99 is not 0 to 59"},
      {"EXPIRE_AT 0 24", "EXPIRE_AT 0 24: hour 24 is not 0 to 23"},
      {"EXPIRE_AT 3", "EXPIRE_AT 3: needs minutes and hours, such as \"0 3\" or \"0,30 *\""},
      {"EXPIRE_AT 0 3 5", "EXPIRE_AT 0 3 5: needs minutes and hours"},
      {"EXPIRE_AT 0 x", "EXPIRE_AT 0 x: hour x is not a number, a range a-b or a pattern"},
      {"GROUPS_AT 0,,5 *", "GROUPS_AT 0,,5 *: an empty item in the minutes"},
      {"UPDATE_AT 5-70 *", "UPDATE_AT 5-70 *: minute 70 is not 0 to 59"},
      {"SEND_AT_SITE1 peer.example",
       "SEND_AT_SITE1 peer.example: after its first word needs minutes and hours"},
      {"UPDATE_GROUPS1 comp.* 99 *",
       "UPDATE_GROUPS1 comp.* 99 *: after its first word minute 99 is not 0 to 59"},
      {"MAX_ITEMS -5", "MAX_ITEMS -5: must be 0 or more"},
      {"MAX_GROUPS -5", "MAX_GROUPS -5: must be 1000 or more"},
      {"MAX_GROUPS 500", "MAX_GROUPS 500: must be 1000 or more"},
      {"MAX_GROUPS 300000", "MAX_GROUPS 300000: must be 200000 or less"},
      {"BODY_CHUNK lots", "BODY_CHUNK lots: not a whole number"},
      {"OUT_SIZE 12000 bytes", "OUT_SIZE 12000 bytes: not a whole number"},
      {"TIMEOUT 99999999999999999999", "TIMEOUT 99999999999999999999: not a whole number"},
      {"NNTP_BIGREJECT 99", "NNTP_BIGREJECT 99: must be 100 or more"},
      {"SUCK_PERCENT 150", "SUCK_PERCENT 150: must be 100 or less"},
      {"SUCK_PERCENT half", "SUCK_PERCENT half: not a number"},
      {"MYNAME", "MYNAME: needs a value"},
      {"MYNAME   \t", "MYNAME: needs a value"},
      // It goes into every Path and message-id the server writes.
      {"MYNAME news server", "MYNAME news server: not a host name (no blanks, < or >)"},
      {"MYNAME news\tserver", "MYNAME news\tserver: not a host name (no blanks, < or >)"},
      {"MYNAME <news.example>", "MYNAME <news.example>: not a host name (no blanks, < or >)"},
      {"MYNAME news.example>", "MYNAME news.example>: not a host name (no blanks, < or >)"},
      // The words after an upstream server's host hold its password.
      {"NNTP_FEEDER up.example:99999 * reader Secret9",
       "NNTP_FEEDER up.example:99999: the port of up.example is not a port number"},
      {"NNTP_SUCK3 :119", "NNTP_SUCK3 :119: no host before the port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The comment line in front puts the bad line at number 2, which shows that comments are
    // counted; the good line after it must add no reason of its own.
    std::string path = dir.write("torva.conf", "# first line\n" + c.line + "\nORG fine\n");
    config_file_set(path.c_str());
    // 0 means the file was not taken; a load that succeeds gives 1, even when it has warnings.
    EXPECT_EQ(config_read(), 0);
    ASSERT_EQ(config_errors().size(), 1u);
    // rfind() with position 0 finds the text only at the very start, so this is a test of the
    // beginning. The table may therefore give a shortened reason, as for EXPIRE_AT 0 3 5, where
    // the message may go on after "hours".
    EXPECT_EQ(config_errors()[0].rfind(path + " line 2: " + c.reason, 0), 0u) << config_errors()[0];
    // The reason is written to logs and consoles, so for an upstream server it must stop after
    // host and port and leave out the words behind them.
    EXPECT_EQ(config_errors()[0].find("Secret9"), std::string::npos);
    EXPECT_EQ(config_refusal(), config_errors()[0]);
    // Both ways of asking must agree: config_refusal() for the last load, conf_refusal() for a
    // file given by its path.
    EXPECT_EQ(conf_refusal(path.c_str()), config_errors()[0]);
  }
  // Every bad line at once.
  read("PORT abc\nLOGLVL verbose\nORG fine\nNODNS maybe\n");
  ASSERT_EQ(config_errors().size(), 3u);
  EXPECT_NE(config_errors()[0].find(" line 1: PORT abc"), std::string::npos);
  EXPECT_NE(config_errors()[1].find(" line 2: LOGLVL verbose"), std::string::npos);
  EXPECT_NE(config_errors()[2].find(" line 4: NODNS maybe"), std::string::npos);
}

// The values of each kind that the server reads as meant are taken, and
// read as numbers, booleans and texts; an unset key answers its default.
TEST_F(config_test, values_of_every_kind_are_taken_and_unset_keys_answer_their_defaults) {
  struct Case {
    std::string file;
    cfg key;
    long number;
  };
  // What 0 means depends on the key: MAX_GROUPS 0 answers 55000 and SUCK_BATCHN 0 answers 100, but
  // READERS_PER_IP 0 stays 0 and LOGDIR_MIN 0 becomes 1. A number is read from the front of the
  // value: SLAVE_PORTS 9000 9100 gives 9000, and SUCK_PERCENT 12.5 gives 12. Values that do not
  // begin with a number, such as LOGLVL Debug, give 0.
  const Case cases[] = {
      {"PORT 1119", cfg::PORT, 1119},
      {"", cfg::PORT, 0},
      {"SLAVE_PORTS 9000 9100", cfg::SLAVE_PORTS, 9000},
      {"", cfg::SLAVE_PORTS, 7500},
      {"DISKSPACE 5000", cfg::DISKSPACE, 5000},
      {"MAX_GROUPS 70000", cfg::MAX_GROUPS, 70000},
      {"MAX_GROUPS 0", cfg::MAX_GROUPS, 55000},  // 0 stands for the default
      {"", cfg::MAX_GROUPS, 55000},
      {"SUCK_BATCHN 0", cfg::SUCK_BATCHN, 100},
      {"SUCK_BATCHN 7", cfg::SUCK_BATCHN, 7},
      {"READERS_PER_IP 0", cfg::READERS_PER_IP, 0},  // 0 lifts the cap
      {"", cfg::READERS_PER_IP, 20},
      {"OPEN_RETRY -1", cfg::OPEN_RETRY, -1},
      {"POST_OFFSET -90", cfg::POST_OFFSET, -90},
      {"TIMEOUT +5", cfg::TIMEOUT, 5},
      {"SUCK_PERCENT 12.5", cfg::SUCK_PERCENT, 12},
      {"LOGDIR_MIN 0", cfg::LOGDIR_MIN, 1},
      {"EXPIRE_AT 0,30 3-5,22-2", cfg::EXPIRE_AT, 0},
      {"EXPIRE_AT 0, 30 *3", cfg::EXPIRE_AT, 0},
      {"GROUPS_AT2 ?5 [12]?", cfg::GROUPS_AT2, 0},
      {"SEND_AT_SITE1 peer.example 0,30 *", cfg::SEND_AT_SITE1, 0},
      {"NNTP_FEEDER up.example:119 comp.* reader pw", cfg::NNTP_FEEDER, 0},
      {"NNTP_FEEDER [::1]:119", cfg::NNTP_FEEDER, 0},
      {"NNTP_FEEDER ::1", cfg::NNTP_FEEDER, 0},
      {"LOGLVL Debug", cfg::LOGLVL, 0},
      {"DEBUG_STORE yes", cfg::DEBUG_STORE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The added newline matters for the cases with an empty text: a file of no bytes at all counts
    // as not found, while one blank line is a valid file that sets nothing.
    read(c.file + "\n");
    EXPECT_EQ(config_errors().size(), 0u) << (config_errors().empty() ? "" : config_errors()[0]);
    EXPECT_EQ(config_num(c.key), c.number);
    // The refusal is an empty text after a good load, never null, so callers can compare or print
    // it directly.
    EXPECT_STREQ(config_refusal(), "");
  }
}

// A misspelt key is a warning naming the file, the line and the nearest key;
// the rest of the file is read. A value written on to the key is not shown:
// it may be a password.
TEST_F(config_test, an_unknown_key_is_a_warning_with_its_line_and_the_nearest_key) {
  // Capturing has to start before the load, because the warnings are printed while the file is
  // being read.
  testing::internal::CaptureStderr();
  std::string path = dir.write(
      "torva.conf", "# comment\n\nPROT 26540\nPORT=26540\nFOO_BAR 1\nNNTP_PASS=Secret9\nLOGLVL info\n");
  config_file_set(path.c_str());
  EXPECT_EQ(config_read(), 1);
  std::string console = testing::internal::GetCapturedStderr();
  const std::string warnings[] = {
      path + " line 3: unknown key PROT ignored; the nearest known key is PORT",
      path + " line 4: unknown key PORT=... ignored; write the key and its value apart: PORT VALUE",
      path + " line 5: unknown key FOO_BAR ignored; the nearest known key is " +
          config_key_name(config_key_nearest("FOO_BAR")),
      path + " line 6: unknown key NNTP_PASS=... ignored; write the key and its value apart: NNTP_PASS VALUE",
  };
  ASSERT_EQ(config_warnings().size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(config_warnings()[i], warnings[i]);
    EXPECT_NE(console.find(": warning: " + warnings[i] + "\n"), std::string::npos) << console;
  }
  // Looks through the whole console output and not just the expected warnings, so the value may
  // not slip out in another message either.
  EXPECT_EQ(console.find("Secret9"), std::string::npos);
  EXPECT_STREQ(config_str(cfg::LOGLVL), "info");
  // PORT=26540 is one unknown word, not a setting, so PORT stays unset although its name and a
  // valid number stand in the file.
  EXPECT_STREQ(config_str(cfg::PORT), "");
  // The nearest key is found without regard to case and through swapped or missing letters: PROT
  // for PORT, workarea_mn for WORKAREA_MIN.
  struct Case {
    const char* word;
    cfg nearest;
  } cases[] = {{"PROT", cfg::PORT},
               {"spol", cfg::SPOOL},
               {"LOGLEVEL", cfg::LOGLVL},
               {"workarea_mn", cfg::WORKAREA_MIN}};
  for (const Case& c : cases)
    EXPECT_STREQ(config_key_name(config_key_nearest(c.word)), config_key_name(c.nearest)) << c.word;
}

TEST_F(config_test, missing_or_empty_file_ends_the_process) {
  // A fresh process that never read a file: one that did keeps its settings
  // on a failed reload.
  std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child does not go on from a copy of this process but runs the test program
  // again, so it starts without the settings that earlier tests loaded here. It repeats the test
  // body from the top and thus writes its own files in its own temporary directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program run again for the child gets this through the environment, so it has to be set
  // before the first EXPECT_EXIT.
  setenv("TORVA_TEST_NO_CONFIG", "1", 1);
  EXPECT_EXIT(
      {
        config_file_set("/nonexistent/torva.conf");
        config_read();
      },
      testing::ExitedWithCode(1), "Unable to find config file \\{/nonexistent/torva.conf\\} ");
  std::string empty = dir.write("empty.conf", "");
  // A file without a single byte is treated like a missing one, with the same message and status.
  EXPECT_EXIT(
      {
        config_file_set(empty.c_str());
        config_read();
      },
      testing::ExitedWithCode(1), "Unable to find config file");
  // A bad value: every reason, and the status asked for.
  std::string bad = dir.write("bad.conf", "PORT abc\nNODNS maybe\n");
  // config_read() alone returns after a bad value; config_exit_if_refused() then prints the
  // reasons after the given program name and ends with the given status, here 2, to tell it from
  // the 1 of a missing file. The pattern leaves the directory open, as the child has one of its
  // own.
  EXPECT_EXIT(
      {
        config_file_set(bad.c_str());
        config_read();
        config_exit_if_refused("kestrick", 2);
      },
      testing::ExitedWithCode(2),
      "kestrick: .*/bad.conf line 1: PORT abc: not a port number \\(1 to 65535\\)");
  // The same run once more, to look for the second reason: one pattern checks one line of the
  // output.
  EXPECT_EXIT(
      {
        config_file_set(bad.c_str());
        config_read();
        config_exit_if_refused("kestrick", 2);
      },
      testing::ExitedWithCode(2), "kestrick: .*/bad.conf line 2: NODNS maybe: not true or false");
  unsetenv("TORVA_TEST_NO_CONFIG");
  // The flag and the environment belong to the whole process, so both are put back for the tests
  // that run after this one.
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(config_test, reload_replaces_values_and_keeps_old_texts_readable) {
  read("ORG first\nITEM_MAX 5000\n");
  // Held across the reload on purpose: the new load must neither free nor overwrite this text,
  // since the pointer is read again afterwards.
  const char* old = config_str(cfg::ORG);
  EXPECT_EQ(config_item_max(), 5000);
  read("ORG second\n");
  EXPECT_STREQ(old, "first");
  EXPECT_STREQ(config_str(cfg::ORG), "second");
  // ITEM_MAX is not in the second file and falls back to its default of 1000000: a reload replaces
  // the whole set and does not add to the old one.
  EXPECT_EQ(config_item_max(), 1000000);
}

// A reload of a file with a bad value keeps every setting in force, says
// why in the log, and the next good file is taken.
TEST_F(config_test, a_refused_reload_keeps_the_settings_in_force) {
  read("ORG first\nPORT 1119\nITEM_MAX 5000\n");
  EXPECT_EQ(config_item_max(), 5000);
  // Made after the first load, so what it collects comes from the refused reload and what follows.
  log_capture log;
  // The valid ORG line stands before the bad one. It must still not take effect, because a file is
  // taken whole or not at all.
  std::string path = dir.write("torva.conf", "ORG second\nPORT 99999\n");
  EXPECT_EQ(config_read(), 0);
  EXPECT_STREQ(config_str(cfg::ORG), "first");
  EXPECT_EQ(config_num(cfg::PORT), 1119);
  EXPECT_EQ(config_item_max(), 5000);
  std::string reason = path + " line 2: PORT 99999: not a port number (1 to 65535)";
  EXPECT_EQ(config_refusal(), reason);
  EXPECT_EQ(conf_refusal(path.c_str()), reason);
  EXPECT_NE(log.text().find("config: " + reason + "\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("config: " + path + " refused, the settings in force stay\n"), std::string::npos);
  read("ORG third\n");
  EXPECT_STREQ(config_str(cfg::ORG), "third");
  // A good load clears the reason of the refused one in both places; otherwise a repaired file
  // would still be reported as bad.
  EXPECT_STREQ(config_refusal(), "");
  EXPECT_STREQ(conf_refusal(path.c_str()), "");
}

// Numbers are read once per load: a reload or the defaults-only start must
// not leave the numbers of the file before.
TEST_F(config_test, numbers_follow_the_file_through_reloads) {
  struct Case {
    const char* file;
    long body_chunk, out_size;
  };
  // The order matters: each later case leaves out a key that an earlier one set, so a number left
  // over would show. OUT_SIZE goes from 12000 to 0 when the second file omits it, then to 9, and
  // back to 0. BODY_CHUNK answers 20000 both for 0 and when left out.
  const Case cases[] = {
      {"BODY_CHUNK 4000\nOUT_SIZE  12000\n", 4000, 12000},
      {"BODY_CHUNK 0\n", 20000, 0},
      {"OUT_SIZE 9\n", 20000, 9},
      {"ORG none\n", 20000, 0},
  };
  for (const Case& c : cases) {
    read(c.file);
    EXPECT_EQ(config_num(cfg::BODY_CHUNK), c.body_chunk) << c.file;
    EXPECT_EQ(config_num(cfg::OUT_SIZE), c.out_size) << c.file;
  }
  read("FUTURE_LIMIT 60\n");
  EXPECT_EQ(config_num(cfg::FUTURE_LIMIT), 60);
  // Here no file is read at all, so both the 60 from the file above and any number remembered from
  // it have to go.
  config_defaults_only();
  EXPECT_EQ(config_num(cfg::FUTURE_LIMIT), 86400);  // the built-in default
  EXPECT_EQ(config_num(cfg::BODY_CHUNK), 20000);
}

TEST_F(config_test, reload_without_a_file_keeps_the_running_settings) {
  read("ORG kept\n");
  // The path stays set and only the file is gone. As settings have been loaded before,
  // config_read() returns 0 here, where a process without any would end.
  unlink(dir.file("torva.conf").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_read(), 0);
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Unable to find config file {"), std::string::npos);
  EXPECT_STREQ(config_str(cfg::ORG), "kept");
  // A missing file is also kept as a refusal, so a caller that asks later learns why the old
  // settings are still in use.
  EXPECT_NE(std::string(config_refusal()).find("cannot be read"), std::string::npos);
}

TEST_F(config_test, item_max_has_a_default_and_a_ceiling) {
  struct Case {
    const char* line;
    long expected;
  };
  // Zero gives the default of 1000000. A value above the ceiling is lowered, 20000000 to 10000000,
  // and the file is still taken, unlike MAX_GROUPS 300000, which refuses it.
  const Case cases[] = {
      {"LOGLVL info\n", 1000000},
      {"ITEM_MAX 0\n", 1000000},
      {"ITEM_MAX 20000000\n", 10000000},
      {"ITEM_MAX 250000\n", 250000},
  };
  for (const Case& c : cases) {
    read(c.line);
    EXPECT_EQ(config_item_max(), c.expected) << c.line;
  }
}

// The directories a server needs must be there: none is made on a guess.
TEST_F(config_test, directories_a_server_needs_must_exist) {
  // An existing path that is no directory, for the case that needs a different reason from a
  // missing one.
  std::string file = dir.write("plain.txt", "x");
  struct Case {
    std::string lines;
    std::string error;  // "" when all are there
  } cases[] = {
      {"SPOOL " + dir.path + "\nWORKAREA " + dir.path + "\n", ""},
      {"ORG only\n", ""},  // unset: the current directory
      {"SPOOL " + dir.file("nonexistent/spool") + "\n",
       " line 1: SPOOL " + dir.file("nonexistent/spool") + ": no such directory"},
      {"ORG x\nLOGDIR " + file + "\n", " line 2: LOGDIR " + file + ": not a directory"},
      {"CONFIG /nonexistent/conf\n", " line 1: CONFIG /nonexistent/conf: no such directory"},
      {"WORKAREA /nonexistent/work\n", " line 1: WORKAREA /nonexistent/work: no such directory"},
      // The full-text index has a directory of its own only when one is named.
      {"FTS_DIR " + dir.file("ftz") + "\n", " line 1: FTS_DIR " + dir.file("ftz") + ": no such directory"},
      {"FTS_DIR " + dir.path + "\n", ""},
      // A history named where there is none failed later, at its lock.
      {"HISTORY " + dir.file("histroy") + "\n", " line 1: HISTORY " + dir.file("histroy") + ": no such directory"},
      {"HISTORY " + dir.path + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    read(c.lines);
    // The check is a step of its own after the load and adds to the same list of errors, in the
    // same form with file and line. It gives 1 only if the directories it looks at are there.
    EXPECT_EQ(config_check_paths(), c.error.empty() ? 1 : 0);
    if (c.error.empty()) {
      EXPECT_TRUE(config_errors().empty());
    } else {
      ASSERT_EQ(config_errors().size(), 1u);
      EXPECT_EQ(config_errors()[0], dir.file("torva.conf") + c.error);
    }
  }
  // This is the parent of the missing SPOOL directory in the third case; the check must not have
  // created it on the way.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nonexistent")));
}

TEST_F(config_test, directories_and_paths_end_in_one_slash) {
  // 290 characters, close to the path limit of 299. With a slash and x.idx it is 296 long and
  // fits; with a slash and the 20 characters of active.dat.long.name it would be 311, so the cut
  // leaves only "active.d" of the name.
  const std::string long_dir = "/" + std::string(289, 'w');
  read("CONFIG /etc/torva\nHISTORY /hist/\nWORKAREA " + long_dir +
       "\nLOGDIR c:/news\nSPOOL /spool\nSPOOL2 /spool2/\nSPOOL4 /never\n");
  struct Case {
    std::string got;
    std::string expected;
  };
  // spool_path() counts from 0, so 0 is SPOOL and 1 is SPOOL2. An unset directory stays empty and
  // gets no slash, which would turn it into the root directory. Without FTS_DIR the full-text
  // files go to WORKAREA. Each answer is copied into a std::string as the table is built, so the
  // comparison does not depend on how long a returned text lasts.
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
  // Once FTS_DIR is named it takes the place of WORKAREA for the index.
  EXPECT_STREQ(fts_directory(), "/fts");
  EXPECT_STREQ(fts_path("x.idx"), "/fts/x.idx");
}

TEST(schedule_test, list_items_are_numbers_ranges_and_patterns) {
  struct Case {
    int n;
    const char* list;
    int expected;
  };
  // A range whose start is larger than its end runs over the turn of the day: 22-2 holds 23, 0 and
  // 2, but neither 21 nor 3. A pattern is compared with the digits of the number, so *3 takes 3
  // and 13 but not 14. An empty list matches nothing.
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
  // schedule_match() reads the clock itself, so the minute may change between the time taken here
  // and the calls; in that case the attempt is thrown away and made again.
  for (int attempt = 0; attempt < 3; attempt++) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    int m = tm.tm_min, h = tm.tm_hour;
    // The remainders keep the wrong hour and minute within the valid range, at 23 and 59 too, so
    // those specs fail to match because of the time and not because of their form.
    int other_h = (h + 1) % 24, other_m = (m + 1) % 60;
    auto spec = [](int a, const std::string& b) { return std::to_string(a) + " " + b; };
    std::string hh = std::to_string(h), oh = std::to_string(other_h);
    // All calls are made before the clock is read again and before anything is compared, so a
    // single check afterwards covers the lot.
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
    // Comparing the minutes is enough, as the hour cannot change without the minute going from 59
    // to 0.
    if (tm2.tm_min != m) continue;  // the minute turned while matching
    // In the order of the calls above. A lone * gives 0, because a spec needs both minutes and
    // hours. The last two show that schedule_match_hours() looks at the hour only: a wrong minute
    // still gives 1, a wrong hour gives 0.
    const int expected[] = {1, 0, 0, 1, 0, 0, 1, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(results[i], expected[i]) << "case " << i;
    return;
  }
  // Reached only if the minute changed in all three attempts, so no result was ever compared;
  // passing silently would hide that.
  FAIL() << "the clock kept turning";
}

}  // namespace
