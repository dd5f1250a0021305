/*
 * Checks what the log writes to which file, when files are shifted to older generations, and how
 * passwords are masked. The log's level, channel and open files belong to the process, so most
 * tests do their logging in a child process with its own torva.conf and read the files after it
 * has ended. The hooks log_to_listeners and slave_id are defined here, which lets a test collect
 * the lines, log from within a listener or act as a slave. Since the child has its own memory,
 * whatever it collects must be written to a file before the parent can compare it.
 */
#include "lib/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// Server hooks seen by the log: the listeners and the slave number.
namespace {
std::string heard;            // every line the listeners got
bool listener_logs = false;   // the listener logs itself (re-entry)
int test_slave = 0;
}  // namespace

// With listener_logs set, this logs from inside a log call, which the log has to refuse instead of
// recursing.
void log_to_listeners(const char* line) {
  heard += line;
  if (listener_logs) {
    imsg("inner imsg\n");
    emsg("inner emsg %d\n", 1);
  }
}

// Children set test_slave before their first line, because the number decides which file is
// opened. The tests use 0 for a process that is not a slave.
int slave_id() { return test_slave; }

namespace {

// Two characters, a blank and hh:mm:ss make up the 11 characters that unclocked removes.
const std::string CLOCK = "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";

// A file in the log directory of a test configuration.
std::string logs(const temp_dir& d, const std::string& name) { return d.file("t_LOGDIR/" + name); }

// The lines of a log file without their clock text (11 characters).
std::string unclocked(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends with the text, otherwise end lies just behind the
    // newline.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    // Lines of up to 11 characters are kept whole, so a short line that a test wrote itself, such
    // as "old", survives.
    out += line.size() > 11 ? line.substr(11) : line;
    pos = end;
  }
  return out;
}

// The directory belongs to the parent's fixture and outlives the child, so the files can be read
// once child() has returned.
struct log_test : ::testing::Test {
  temp_dir dir;
  std::string file(const std::string& name) const { return read_file(logs(dir, name)); }
  std::string lines(const std::string& name) const { return unclocked(file(name)); }
  // Runs the work in a child whose torva.conf holds the base lines and conf.
  void child(const std::string& conf, const std::function<void()>& work) {
    int code = run_in_child([&] {
      test_config(dir, conf);
      work();
    });
    // A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_EQ(code, 0);
  }
};

TEST_F(log_test, lines_carry_clock_channel_and_level) {
  child("", [] {
    log_level_set_value(L_INFO);
    imsg("one\n");
    // A channel number appears before the level, as in " 5:warn:". With -1 the place stays empty,
    // which gives two blanks before the colon.
    log_set_channel(5);
    wmsg("two\n");
    log_set_channel(-1);
    emsg("three %d\n", 3);
  });
  std::regex expected(CLOCK + "  :info: one\n" + CLOCK + " 5:warn: two\n" + CLOCK +
                      "  :error: three 3\n");
  EXPECT_TRUE(std::regex_match(file("torva.log"), expected)) << file("torva.log");
}

TEST_F(log_test, level_and_settings_choose_what_each_file_gets) {
  struct Case {
    const char* conf;
    int level;
    std::function<void()> work;
    const char* main;
    const char* in;
    const char* out;
  };
  // L_ERROR lets errors through, L_WARN adds warnings and out lines, and L_INFO adds info and in
  // lines. An out line goes to both torva.log and torva.out. LOG_OUT_ONLY takes away the first
  // copy and LOG_NO_OUT the second. An in line goes to torva.in alone unless LOG_INLINE is set.
  const Case cases[] = {
      {"", L_ERROR,
       [] {
         imsg("i\n");
         wmsg("w\n");
         wmsg_flush("wf\n");
         inmsg("n\n");
         outmsg("o\n");
         debugmsg("feed: d\n");
         // imsg_flush returns 0 when the level holds its line back, and the error line records
         // that result.
         if (imsg_flush("x\n") == 0) emsg("e\n");
       },
       "  :error: e\n", "", ""},
      {"", L_WARN,
       [] {
         wmsg_flush("w\n");
         outmsg("o\n");
         inmsg("n\n");
         imsg("i\n");
       },
       "  :warn: w\n  :out: o\n", "", "  :out: o\n"},
      {"", L_INFO,
       [] {
         inmsg("n\n");
         // Here the level admits the line, so the return value is 1 and "one" follows it.
         if (imsg_flush("f\n") == 1) imsg("one\n");
       },
       "  :info: f\n  :info: one\n", "  :in: n\n", ""},
      {"LOG_INLINE true\n", L_INFO, [] { inmsg("n\n"); }, "  :in: n\n", "  :in: n\n", ""},
      {"LOG_OUT_ONLY true\n", L_WARN, [] { outmsg("o\n"); }, "", "", "  :out: o\n"},
      {"LOG_NO_IN true\n", L_INFO, [] { inmsg("n\n"); }, "", "", ""},
      {"LOG_NO_OUT true\n", L_WARN, [] { outmsg("o\n"); }, "  :out: o\n", "", ""},
      {"LOG_FILES false\n", L_INFO, [] { emsg("e\n"); }, "", "", ""},
      {"LOG_IGNORE ihave,xover\n", L_ERROR,
       [] {
         // A word from LOG_IGNORE drops a line wherever it occurs in the text, even an error.
         emsg("got ihave <a@b>\n");
         emsg("xover 1-5\n");
         emsg("kept\n");
       },
       "  :error: kept\n", "", ""},
      {"", L_DEBUG,
       [] {
         // Once classes are set, a debug text passes if it starts with a listed one. "db:", a text
         // without a colon and an overlong first word are all dropped.
         log_debug_classes_set("feed:,nntp:");
         debugmsg("feed: a\n");
         debugmsg("db: b\n");
         debugmsg("no colon in this text\n");
         debugmsg("averyveryverylongword: c\n");
       },
       "  :debug: feed: a\n", "", ""},
      {"", L_INFO, [] { debugmsg("feed: a\n"); }, "", "", ""},
      {"", L_FLUSH,
       [] {
         // No classes are set here, and the debug line is written at this level.
         debugmsg("nntp: f\n");
         imsg("after\n");
       },
       "  :debug: nntp: f\n  :info: after\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " level " + std::to_string(c.level) + " -> " + c.main);
    // Each case gets a fresh directory, so that files of the case before are neither read nor
    // shifted.
    temp_dir d;
    int code = run_in_child([&] {
      test_config(d, c.conf);
      log_level_set_value(c.level);
      c.work();
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(unclocked(read_file(logs(d, "torva.log"))), c.main);
    EXPECT_EQ(unclocked(read_file(logs(d, "torva.in"))), c.in);
    EXPECT_EQ(unclocked(read_file(logs(d, "torva.out"))), c.out);
  }
}

TEST_F(log_test, long_texts_are_cut_and_overflows_reported) {
  child("", [] {
    log_level_set_value(L_DEBUG);
    emsg("%s\n", std::string(250, 'a').c_str());
    emsg("%s\n", std::string(13000, 'b').c_str());
    debugmsg("feed: %s\n", std::string(1200, 'c').c_str());
  });
  // A text is cut to 199 characters before its newline. 250 characters are cut silently, while
  // 13000 also bring an error line. The debug text counts 6 + 1200 + 1 = 1207 characters with its
  // class and newline, and the cut leaves 6 + 193 = 199.
  std::string expected = "  :error: " + std::string(199, 'a') + "\n" +
                         "  :error: FATAL, EMSG ERROR TOO LONG\n" +
                         "  :error: " + std::string(199, 'b') + "\n" +
                         "  :error: FATAL: Debug output too long 1207 \n" +
                         "  :debug: feed: " + std::string(193, 'c') + "\n";
  EXPECT_EQ(lines("torva.log"), expected);
}

TEST_F(log_test, system_error_texts_follow_file_messages) {
  child("", [] {
    log_level_set_value(L_INFO);
    // errno is set right before each call because the message takes its system text from there.
    // filemsg adds it as a second line, and fimsg puts it in parentheses before the text.
    errno = ENOENT;
    filemsg("Can't open %s\n", "x.dat");
    errno = EACCES;
    fimsg("read %d\n", 5);
  });
  EXPECT_EQ(lines("torva.log"),
            "  :error: Can't open x.dat\n"
            "  :error: file: No such file or directory \n"
            "  :info: (Permission denied) read 5\n");
}

TEST_F(log_test, count_limit_rotates_before_the_line_that_passes_it) {
  child("DEBUG_ROTATE 3\n", [] {
    // The fourth line finds three already written, so the file is shifted first and "l4" starts
    // the new one.
    for (int i = 1; i <= 4; i++) emsg("l%d\n", i);
  });
  EXPECT_EQ(lines("torva2.log"), "  :error: l1\n  :error: l2\n  :error: l3\n");
  EXPECT_EQ(lines("torva.log"), "  :error: l4\n");
}

TEST_F(log_test, each_start_shifts_the_generations) {
  struct Case {
    const char* conf;
    const char* current;
    const char* second;
    const char* third;
  };
  // Three runs with one line each show the shifting at every start. With LOG_COUNT 2 the line of
  // run 1 is lost at the third start. With LOG_COUNT 1 or LOG_ROTATE_NOSTART nothing is shifted
  // and the runs append to one file.
  const Case cases[] = {
      {"", "  :error: run3\n", "  :error: run2\n", "  :error: run1\n"},
      {"LOG_COUNT 2\n", "  :error: run3\n", "  :error: run2\n", ""},
      {"LOG_COUNT 1\n", "  :error: run1\n  :error: run2\n  :error: run3\n", "", ""},
      {"LOG_ROTATE_NOSTART true\n", "  :error: run1\n  :error: run2\n  :error: run3\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    temp_dir d;
    for (int run = 1; run <= 3; run++)
      ASSERT_EQ(run_in_child([&] {
                  test_config(d, c.conf);
                  emsg("run%d\n", run);
                }),
                0);
    EXPECT_EQ(unclocked(read_file(logs(d, "torva.log"))), c.current);
    EXPECT_EQ(unclocked(read_file(logs(d, "torva2.log"))), c.second);
    EXPECT_EQ(unclocked(read_file(logs(d, "torva3.log"))), c.third);
    EXPECT_FALSE(file_present(logs(d, "torva4.log")));
  }
}

// A start that stopped during its start-up (a port taken, a file it could
// not read) leaves its lines where the next start goes on: a process that
// cannot start, started again and again, never pushes the logs of the runs
// before it out of their generations. The start after one that ran shifts
// as before.
TEST_F(log_test, a_start_after_one_that_stopped_goes_on_in_the_same_files) {
  temp_dir d;
  // Each call is one complete process run as slave 2, whose files end in "_2". A stopped run
  // writes LOG_START_STOPPED as its last line, and that is how it differs from one that ran.
  auto start = [&](const char* text, bool stopped) {
    ASSERT_EQ(run_in_child([&] {
                test_config(d, "");
                test_slave = 2;
                log_level_set_value(L_INFO);
                emsg("%s\n", text);
                inmsg("%s in\n", text);
                if (stopped) emsg("%s", LOG_START_STOPPED);
              }),
              0);
  };
  start("ran", false);
  // The first failed start follows a run that did not stop, so it shifts "ran" to generation 2.
  // The other five find the mark of a stopped start and append.
  for (int i = 0; i < 6; i++) start("failed", true);
  const std::string failed = "  :error: failed\n  :error: Start-up stopped, nothing saved\n";
  std::string six;
  for (int i = 0; i < 6; i++) six += failed;
  EXPECT_EQ(unclocked(read_file(logs(d, "torva.log_2"))), six);
  EXPECT_EQ(unclocked(read_file(logs(d, "torva2.log_2"))), "  :error: ran\n");
  EXPECT_NE(read_file(logs(d, "torva2.in_2")).find("ran in"), std::string::npos);
  // No third generation exists, so there was one shift in seven starts.
  EXPECT_FALSE(file_present(logs(d, "torva3.log_2")));
  // A start that gets going after them ends the run of failed ones: the next
  // start shifts them, whole, to generation 2.
  start("good", false);
  start("next", false);
  EXPECT_EQ(unclocked(read_file(logs(d, "torva.log_2"))), "  :error: next\n");
  EXPECT_EQ(unclocked(read_file(logs(d, "torva2.log_2"))), six + "  :error: good\n");
  EXPECT_EQ(unclocked(read_file(logs(d, "torva3.log_2"))), "  :error: ran\n");
}

// A process starting while another writes the same file (a slave started
// twice, the expire process beside the master's in log) leaves it in place.
TEST_F(log_test, a_start_never_shifts_a_file_another_process_is_writing) {
  struct Case {
    int first_slave, first_expire, second_slave, second_expire;
    const char* file;
    const char* shifted;
  };
  // In the second case the expire process has no in file of its own and shares torva.in with the
  // process that is already running.
  const Case cases[] = {
      {1, 0, 1, 0, "torva.in_1", "torva2.in_1"},
      {0, 0, 0, 1, "torva.in", "torva2.in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    temp_dir d;
    auto as = [&](int slave, int expire, const char* text) {
      test_config(d, "");
      test_slave = slave;
      set_expire_mode(expire);
      log_level_set_value(L_INFO);
      inmsg("%s\n", text);
    };
    // The first process reports over ready that its line is written, then waits on go. This keeps
    // it alive, with its file open, while the second one starts.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // Output still buffered at the fork would otherwise be written by both processes.
    std::fflush(nullptr);
    pid_t first = fork();
    if (first == 0) {
      as(c.first_slave, c.first_expire, "first");
      // The line must have reached the file before the parent is told, or the second process could
      // write ahead of it.
      emsg_flush();
      char byte = 0;
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
      inmsg("last\n");
      // _exit does not flush stdio buffers, so the last line is flushed here by hand.
      emsg_flush();
      _exit(0);
    }
    ASSERT_GT(first, 0);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(run_in_child([&] { as(c.second_slave, c.second_expire, "second"); }), 0);
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    int status = -1;
    EXPECT_EQ(waitpid(first, &status, 0), first);
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    // All three lines stand in the order in which they were written, so both processes append to
    // the one file.
    EXPECT_EQ(unclocked(read_file(logs(d, c.file))), "  :in: first\n  :in: second\n  :in: last\n");
    EXPECT_FALSE(file_present(logs(d, c.shifted)));
  }
  // Once its writer has ended, a file is shifted as before.
  temp_dir d;
  for (const char* text : {"one", "two"})
    ASSERT_EQ(run_in_child([&] {
                test_config(d, "");
                test_slave = 1;
                emsg("%s\n", text);
              }),
              0);
  EXPECT_EQ(unclocked(read_file(logs(d, "torva2.log_1"))), "  :error: one\n");
}

TEST_F(log_test, failed_rotation_is_retried_at_close_and_loses_nothing) {
  dir.write("t_LOGDIR/torva.log", "old\n");
  // A file cannot be renamed onto a directory, so torva.log cannot move to generation 2 at the
  // start.
  dir.write("t_LOGDIR/torva2.log/blocker", "");  // a directory: the rename fails
  child("LOG_COUNT 2\n", [this] {
    // The shift fails, and this line is therefore appended behind "old" in the file that stayed.
    emsg("new\n");
    // The obstacle has to go before emsg_close, which tries the shift once more.
    if (file_present(logs(dir, "torva2.log/blocker"))) std::filesystem::remove_all(logs(dir, "torva2.log"));
    emsg_close();
  });
  EXPECT_EQ(lines("torva2.log"), "old\n  :error: new\n");
  EXPECT_FALSE(file_present(logs(dir, "torva.log")));
}

TEST_F(log_test, unopenable_log_is_reported_on_the_console) {
  child("LOGDIR /nonexistent/logs\n", [this] {
    // stderr is redirected before the first line is logged, because that is when the files are
    // opened and the failures reported.
    std::freopen(dir.file("console").c_str(), "w", stderr);
    emsg("lost\n");
    emsg("lost too\n");
  });
  // Each file once, however many lines are lost.
  std::string expected;
  for (const char* name : {"torva.log", "torva.in", "torva.out"})
    expected += std::string("Unable to open log file {/nonexistent/logs/") + name +
                "} \nLogfile: No such file or directory\n";
  EXPECT_EQ(read_file(dir.file("console")), expected);
}

TEST_F(log_test, slaves_write_their_own_files_or_mark_their_lines) {
  // A slave shifts its own files at each start just as the master does, so the second run finds
  // the first in generation 2.
  for (int run = 1; run <= 2; run++)
    child("", [run] {
      test_slave = 3;
      emsg("slave run%d\n", run);
    });
  EXPECT_EQ(lines("torva.log_3"), "  :error: slave run2\n");
  EXPECT_EQ(lines("torva2.log_3"), "  :error: slave run1\n");
  EXPECT_FALSE(file_present(logs(dir, "torva.log")));

  temp_dir one;
  for (int run = 1; run <= 2; run++)
    ASSERT_EQ(run_in_child([&] {
                test_config(one, "LOG_ONEFILE true\n");
                test_slave = 3;
                emsg("run%d\n", run);
                log_set_channel(7);
                emsg("chan\n");
              }),
              0);
  // With LOG_ONEFILE the slave number stands as "s3" before the channel. Both runs are in one
  // file, because the start of a slave does not shift a file it shares.
  std::regex expected(CLOCK + " s3 :error: run1\n" + CLOCK + " s3 7:error: chan\n" + CLOCK +
                      " s3 :error: run2\n" + CLOCK + " s3 7:error: chan\n");
  std::string text = read_file(logs(one, "torva.log"));
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_FALSE(file_present(logs(one, "torva2.log")));
}

TEST_F(log_test, expire_process_writes_expire_log) {
  child("", [] {
    // The mode must be set before the first line, since it decides whether expire.log or torva.log
    // is opened. The in lines still go to torva.in.
    set_expire_mode(1);
    log_level_set_value(L_INFO);
    emsg("expiring\n");
    inmsg("in line\n");
  });
  EXPECT_EQ(lines("expire.log"), "  :error: expiring\n");
  EXPECT_EQ(lines("torva.in"), "  :in: in line\n");
  EXPECT_FALSE(file_present(logs(dir, "torva.log")));
}

TEST_F(log_test, generation_names_follow_the_stem_and_extension_rule) {
  struct Case {
    const char* name;
    const char* second;
  };
  // The generation number goes before the extension, and a one digit slave suffix stays at the
  // end. With two digits the number follows "log" and the underscore becomes a dot: torva.log_12
  // turns into torva.log2.12.
  const Case cases[] = {
      {"torva.log", "torva2.log"},     {"torva.in", "torva2.in"},
      {"torva.out", "torva2.out"},     {"torva.log_3", "torva2.log_3"},
      {"torva.in_3", "torva2.in_3"},   {"torva.log_12", "torva.log2.12"},
      {"torva.rej", "torva2.rej"},     {"suck.log", "suck2.log"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, "current");
    log_shift_generations(path.c_str(), 3);
    EXPECT_FALSE(file_present(path)) << c.name;
    EXPECT_EQ(read_file(dir.file(c.second)), "current") << c.name;
  }

  dir.write("old.log", "current");
  dir.write("old2.log", "second");
  dir.write("old3.log", "third");
  // With three generations the oldest content is dropped and the other two move up by one. No
  // fourth file appears.
  log_shift_generations(dir.file("old.log").c_str(), 3);
  EXPECT_EQ(read_file(dir.file("old2.log")), "current");
  EXPECT_EQ(read_file(dir.file("old3.log")), "second");
  EXPECT_FALSE(file_present(dir.file("old4.log")));
}

TEST_F(log_test, rotation_on_command_starts_new_files) {
  child("", [] {
    log_level_set_value(L_INFO);
    emsg("before\n");
    // The command logs a line of its own at info level before the shift, so that line ends the old
    // file. The level set above makes it visible.
    emsg_rotate();
    emsg("after\n");
  });
  EXPECT_EQ(lines("torva2.log"), "  :error: before\n  :info: emsg_rotate called\n");
  EXPECT_EQ(lines("torva.log"), "  :error: after\n");
}

TEST_F(log_test, listeners_get_each_line_and_cannot_reenter) {
  child("", [this] {
    std::freopen(dir.file("console").c_str(), "w", stderr);
    log_level_set_value(L_INFO);
    emsg("first\n");
    // From here on the listener logs two lines of its own while "second" is being delivered.
    listener_logs = true;
    emsg("second\n");
    listener_logs = false;
    std::string copy = heard;
    FILE* f = std::fopen(dir.file("heard").c_str(), "w");
    std::fputs(copy.c_str(), f);
    std::fclose(f);
  });
  EXPECT_EQ(read_file(dir.file("heard")), file("torva.log"));
  EXPECT_EQ(lines("torva.log"), "  :error: first\n  :error: second\n");
  // The refused emsg appears on the console with its format unexpanded, so "%d" is still there.
  // The inner imsg leaves no trace, and neither line gets into the log file.
  EXPECT_EQ(read_file(dir.file("console")), "EMSG not rentrant inner emsg %d\n\n");
}

TEST_F(log_test, password_lines_never_reach_files_or_listeners) {
  // LOG_AGAIN adds again.log, which must hold the same masked lines as torva.log.
  child("LOG_AGAIN true\n", [this] {
    emsg("authinfo pass hunter2\n");
    emsg("Got garbage from chan[3]{AUTHINFO PASS hunter2} tail\n");
    suckmsg("fcmd hunter2 reload\n");
    FILE* f = std::fopen(dir.file("heard").c_str(), "w");
    std::fputs(heard.c_str(), f);
    std::fclose(f);
  });
  for (const char* name : {"torva.log", "again.log", "suck.log"})
    EXPECT_EQ(file(name).find("hunter2"), std::string::npos) << name;
  EXPECT_EQ(read_file(dir.file("heard")).find("hunter2"), std::string::npos);
  EXPECT_EQ(lines("torva.log"),
            "  :error: authinfo XXXXX\n  :error: Got garbage from chan[3]{AUTHINFO XXXXX} tail\n");
  EXPECT_EQ(lines("again.log"), lines("torva.log"));
  // suck.log lines have neither channel nor level, so a single blank and the text follow the 11
  // characters of clock.
  EXPECT_EQ(file("suck.log").substr(11), " fcmd XXXXX\n");
}

TEST(log_mask_test, password_words_keep_only_the_word) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Everything behind a password word is replaced up to the end of the line or the closing brace,
  // so the user name goes too. The word counts at the start of a line, after leading blanks or
  // behind an opening brace. Followed by a colon, or in the middle of a sentence, it leaves the
  // text alone.
  const Case cases[] = {
      {"authinfo pass hunter2\r\n", "authinfo XXXXX\r\n"},
      {"AUTHINFO USER bob", "AUTHINFO XXXXX"},
      {"  fcmd pw status\n", "  fcmd XXXXX\n"},
      {"xtauthent pw user pass", "xtauthent XXXXX"},
      {"xtslave pw shutdown\r\n", "xtslave XXXXX\r\n"},
      {"XTREALIP2 pw 1.2.3.4", "XTREALIP2 XXXXX"},
      {"flushsite siteb pw\r\n", "flushsite XXXXX\r\n"},
      {"xtrealip", "xtrealip XXXXX"},
      {"xauthinfox pass pw", "xauthinfox XXXXX"},
      {"cmd: Do cmdx[1:h] {xtslave pw xhit g} {xtslave}\n",
       "cmd: Do cmdx[1:h] {xtslave XXXXX} {xtslave XXXXX}\n"},
      {"ok\nfcmd pw\nnext\n", "ok\nfcmd XXXXX\nnext\n"},
      {"{fcmd pw} rest", "{fcmd XXXXX} rest"},
      {"a {authinfo pass y} z\n\n\txtslave pw", "a {authinfo XXXXX} z\n\n\txtslave XXXXX"},
      {"fcmd: a debug line\n", nullptr},
      {"feed: xtslave link up\n", nullptr},
      {"Manager Command (fcmd PASSWORD status)\n", nullptr},
      {"xtrealipx a b\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char buf[200];
    const char* got = log_mask_secret(c.text, buf, sizeof buf);
    if (c.expected) {
      EXPECT_STREQ(got, c.expected) << c.text;
    } else {
      // Without anything to hide the given pointer itself comes back, not a copy in buf, so the
      // pointers are compared.
      EXPECT_EQ(got, c.text) << c.text;
    }
  }
  char small[10];
  // Ten bytes hold nine characters and the NUL, so the result ends before the mask.
  EXPECT_STREQ(log_mask_secret("authinfo pass x", small, sizeof small), "authinfo ");
}

TEST_F(log_test, suck_log_keeps_the_previous_file_at_its_limit) {
  dir.write("t_LOGDIR/suck.log", std::string(939, 'o') + "\n");
  child("SUCK_MAXLOG 1000\n", [] {
    for (int i = 1; i <= 17; i++) suckmsg("line %02d %s\n", i, std::string(50, 'x').c_str());
  });
  // Each line counts 59 + 10 bytes: the first passes 1000 with the 940 bytes
  // already there, and the sixteenth passes it again.
  std::string second = file("suck2.log");
  EXPECT_EQ(second.find("line 01"), std::string::npos);
  EXPECT_NE(second.find("line 02"), std::string::npos);
  EXPECT_NE(second.find("line 16"), std::string::npos);
  std::regex current(CLOCK + " line 17 x{50}\n");
  EXPECT_TRUE(std::regex_match(file("suck.log"), current)) << file("suck.log");
}

TEST(conn_reject_test, keeps_the_last_three_distinct_notes) {
  // The list is state of the whole process, so this holds as long as nothing has been noted
  // before.
  EXPECT_STREQ(conn_reject_list(), "");
  conn_reject_note("refused %s", "a.example");
  // A repeated note is not added again, so one refused host cannot push the others out.
  conn_reject_note("refused %s", "a.example");
  EXPECT_STREQ(conn_reject_list(), "Recent Connections Rejected\n  refused a.example\n");
  conn_reject_note("b");
  conn_reject_note("c");
  conn_reject_note("d");
  // The fourth distinct note has pushed out the oldest, and the rest are listed from oldest to
  // newest.
  EXPECT_STREQ(conn_reject_list(), "Recent Connections Rejected\n  b\n  c\n  d\n");
}

}  // namespace
