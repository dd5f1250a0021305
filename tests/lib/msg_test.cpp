/*
 * Checks where the verdict on a received article ends up. The peer, group and message id are set
 * first as context; msg_ok or msg_reject then appends a line with that context to torva.in, and a
 * reject also goes to the poster and, with LOG_REJ, to torva.rej. Each test runs this in a child
 * process with its own configuration and log directory, and the parent judges the files left
 * behind.
 */
#include "lib/msg.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lib/hooks.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {
std::string posting_error;  // last text given to the server
}  // namespace

// The library calls this hook to pass on the text for the poster. It stands outside the unnamed
// namespace because it needs external linkage to be found there.
void post_error_set(const char* text) { posting_error = text; }

namespace {

const std::string CLOCK = "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";
const std::string REJ_TIME = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";

struct msg_test : ::testing::Test {
  temp_dir dir;
  void child(const std::string& conf, const std::function<void()>& work) {
    ASSERT_EQ(run_in_child([&] {
                test_config(dir, conf);
                log_level_set_value(L_INFO);
                work();
                // The child's memory is gone once it exits, so the poster's text travels to the
                // parent in a file.
                FILE* f = std::fopen(dir.file("posting_error").c_str(), "w");
                std::fputs(posting_error.c_str(), f);
                std::fclose(f);
              }),
              0);
  }
  std::string file(const char* name) { return read_file(dir.file(std::string("t_LOGDIR/") + name)); }
};

// The peer has to come first: setting it empties the group and message id, as
// a_new_peer_starts_an_empty_context shows.
void receive_one() {
  msg_set_peer("peer.example");
  msg_set_group("comp.lang.c");
  msg_set_msgid("<1@x>");
}

TEST_F(msg_test, reject_goes_to_the_in_log_the_reject_log_and_the_poster) {
  child("LOG_REJ true\n", [] {
    receive_one();
    msg_reject("Too old %d days\r\nsecond line", 30);
  });
  // The CR and the LF each become a space, hence the two spaces, and the verdict stays on one log
  // line.
  const std::string text = "Too old 30 days  second line";
  std::regex in(CLOCK + "  :in: reject: " + text + ": peer.example: comp.lang.c: <1@x>\n");
  EXPECT_TRUE(std::regex_match(file("torva.in"), in)) << file("torva.in");
  std::regex rej(REJ_TIME + " reject: " + text + ": peer.example: comp.lang.c: <1@x>\n");
  EXPECT_TRUE(std::regex_match(file("torva.rej"), rej)) << file("torva.rej");
  EXPECT_EQ(read_file(dir.file("posting_error")), text);
  EXPECT_EQ(file("torva.log"), "");
}

TEST_F(msg_test, without_log_rej_only_the_in_log_hears_of_it) {
  child("", [] {
    receive_one();
    msg_reject("Duplicate");
  });
  EXPECT_NE(file("torva.in").find("reject: Duplicate: peer.example"), std::string::npos);
  EXPECT_FALSE(file_present(dir.file("t_LOGDIR/torva.rej")));
}

TEST_F(msg_test, a_new_peer_starts_an_empty_context) {
  child("", [] {
    receive_one();
    msg_set_peer("other.example");
    msg_ok("stored %s", "fine");
    msg_set_reason(std::string(700, 'r').c_str());
    // An EXPECT failing in the child would not reach the parent, so the result is reported through
    // torva.log. Of the 700 characters set, 599 are kept.
    if (std::string(msg_reason()) == std::string(599, 'r')) emsg("reason kept\n");
  });
  std::regex in(CLOCK + "  :in: ok: stored fine: other.example: : \n");
  EXPECT_TRUE(std::regex_match(file("torva.in"), in)) << file("torva.in");
  EXPECT_NE(file("torva.log").find("reason kept"), std::string::npos);
}

TEST_F(msg_test, over_long_verdicts_are_reported) {
  child("", [] {
    receive_one();
    // Despite the word fatal in the log, the process goes on: msg_ok still runs after this call
    // and the child must exit with 0.
    msg_reject("%s", std::string(1950, 'x').c_str());
    msg_ok("%s", std::string(1001, 'y').c_str());
  });
  std::string log = file("torva.log");
  EXPECT_NE(log.find(":error: fatal: msg_reject message too long\n"), std::string::npos);
  EXPECT_NE(log.find(":error: Fatal: msg_ok is too long \n"), std::string::npos);
}

TEST_F(msg_test, rotation_moves_the_reject_log_and_the_next_reject_starts_anew) {
  child("LOG_REJ true\n", [] {
    receive_one();
    msg_reject("first");
    rej_rotate();
    if (file_present(log_path("torva.rej"))) emsg("still there\n");
    msg_reject("second");
  });
  EXPECT_NE(file("torva2.rej").find("reject: first:"), std::string::npos);
  EXPECT_EQ(file("torva2.rej").find("second"), std::string::npos);
  EXPECT_NE(file("torva.rej").find("reject: second:"), std::string::npos);
  EXPECT_EQ(file("torva.log").find("still there"), std::string::npos);
}

TEST_F(msg_test, unwritable_reject_log_is_reported_and_the_in_line_kept) {
  child("LOG_REJ true\n", [this] {
    receive_one();
    // Writing a file below torva.rej makes that name a directory, so opening it for append fails,
    // while torva.in stays writable.
    dir.write("t_LOGDIR/torva.rej/blocked", "");  // a directory in the way
    msg_reject("refused");
  });
  EXPECT_NE(file("torva.log").find(":error: Could not append to "), std::string::npos);
  EXPECT_NE(file("torva.log").find(":error: file: Is a directory \n"), std::string::npos);
  EXPECT_NE(file("torva.in").find("reject: refused:"), std::string::npos);
}

}  // namespace
