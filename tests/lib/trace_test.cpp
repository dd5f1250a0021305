/*
 * Each case runs the trace calls in a child process, since a print ends recording for the whole
 * process, and the parent then judges what the child left on disk. The fixture's child() gives
 * that process a configured log and runs the work; printed() reads the log back and cuts it down
 * to the texts from the trace header on. Entry 0 of that list is the header, so the recorded
 * entries start at 1. The last case configures no log and reads the child's standard error
 * instead.
 */
#include "lib/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// The error texts of the log lines from the crash trace header on.
std::vector<std::string> trace_lines(const std::string& log) {
  std::vector<std::string> out;
  size_t at = log.find("------------- Crash Trace Starts ----------");
  if (at == std::string::npos) return out;
  // The header stands behind a clock text and ":error: ", so step back to the start of its line;
  // it is then cut like the others.
  at = log.rfind('\n', at);
  at = at == std::string::npos ? 0 : at + 1;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // On a last line without an end, npos - at is still larger than what is left, so substr takes
    // the rest.
    std::string line = log.substr(at, end - at);
    size_t text = line.find(":error: ");
    out.push_back(text == std::string::npos ? line : line.substr(text + 8));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

const char* const FILE_NAME = "dispatch.cpp";

struct trace_test : ::testing::Test {
  temp_dir dir;
  void child(const std::function<void()>& work) {
    ASSERT_EQ(run_in_child([&] {
                test_config(dir, "");
                work();
              }),
              0);
  }
  std::vector<std::string> printed() { return trace_lines(read_file(dir.file("t_LOGDIR/torva.log"))); }
};

TEST_F(trace_test, prints_the_last_200_checkpoints_oldest_first) {
  child([] {
    emsg("started\n");
    for (int i = 0; i < 250; i++) trace_mark(FILE_NAME, i);
    trace_print();
  });
  std::vector<std::string> got = printed();
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0], "------------- Crash Trace Starts ----------");
  // Marks 0 to 249 were made and 200 are kept: the oldest left is 50, at got[1].
  for (int i = 0; i < 200; i++) EXPECT_EQ(got[i + 1], "dispatch.cpp:" + std::to_string(i + 50));
}

TEST_F(trace_test, copies_log_and_command_lines_masked_and_cut) {
  child([] {
    emsg("%s\n", std::string(120, 'a').c_str());
    trace_mark(FILE_NAME, 7);
    trace_log_line("fcmd hunter2 reload\r\n");
    trace_log_line("group comp.lang.c");
    trace_print();
  });
  std::vector<std::string> got = printed();
  ASSERT_EQ(got.size(), 5u);
  // The log line was copied whole with its clock text: 90 characters.
  std::string first = got[1];
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.substr(first.size() - 2), ":0");
  EXPECT_EQ(first.size(), 92u);
  // 11 characters of clock text and these 10 leave room for 69 of the 120 letters: 90 in all, then
  // ":0".
  EXPECT_EQ(first.substr(11, 10), "  :error: ");
  EXPECT_EQ(got[2], "dispatch.cpp:7");
  // What follows fcmd is masked to the end of the line, so "reload" is gone too.
  EXPECT_EQ(got[3], "fcmd XXXXX:0");
  EXPECT_EQ(got[4], "group comp.lang.c:0");
}

TEST_F(trace_test, nothing_is_recorded_after_printing) {
  child([] {
    trace_mark(FILE_NAME, 1);
    emsg("before\n");
    trace_print();
    emsg("after\n");
    trace_print();
  });
  std::string log = read_file(dir.file("t_LOGDIR/torva.log"));
  size_t second = log.rfind("------------- Crash Trace Starts");
  ASSERT_NE(second, std::string::npos);
  std::string tail = log.substr(second);
  EXPECT_NE(tail.find("dispatch.cpp:1\n"), std::string::npos);
  EXPECT_NE(tail.find("before"), std::string::npos);
  // "after" was logged ahead of the second header, so it could be in the tail only if it had been
  // recorded.
  EXPECT_EQ(tail.find("after"), std::string::npos);
}

TEST_F(trace_test, wrapped_line_copies_stay_with_their_entries) {
  child([] {
    emsg("started\n");
    for (int i = 0; i < 450; i++) trace_log_line(("line " + std::to_string(i)).c_str());
    trace_print();
  });
  std::vector<std::string> got = printed();
  ASSERT_EQ(got.size(), 201u);
  // 450 lines go more than twice round the 200 entries; 250 to 449 remain.
  for (int i = 0; i < 200; i++) EXPECT_EQ(got[i + 1], "line " + std::to_string(i + 250) + ":0");
}

TEST(trace_print_test, goes_to_standard_error_before_any_log_file) {
  temp_dir dir;
  std::string console = dir.file("console");
  ASSERT_EQ(run_in_child([&] {
              std::freopen(console.c_str(), "w", stderr);
              trace_mark(FILE_NAME, 3);
              trace_print();
            }),
            0);
  std::string text = read_file(console);
  EXPECT_NE(text.find(":error: ------------- Crash Trace Starts ----------\n"), std::string::npos);
  EXPECT_NE(text.find(":error: dispatch.cpp:3\n"), std::string::npos);
}

}  // namespace
