// Channel output: traces without passwords, the io record's date, and a
// reply buffer that overflows.
#include "server/chan_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "lib/config.h"
#include "lib/nntp_sock.h"
#include "server/chan.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// Runs channel 6 through three kinds of output and checks what each leaves behind: the trace file,
// the dated io record, and the reply buffer with its log messages. Each test calls use() to write
// a configuration into its own directory and reset the channel, then drives the channel and reads
// the result back. The number is also spelled out in the trace file name and the expected
// messages, so changing it means changing those strings.
constexpr int CH = 6;

struct chan_output_test : ::testing::Test {
  temp_dir dir;
  void use(const std::string& extra) {
    test_config(dir, extra);
    chan_trace_close();
    chan_reset(CH);
  }
  std::string trace_file() const { return read_file(dir.file("t_LOGDIR/chan_6.log")); }
};

TEST_F(chan_output_test, traces_mask_the_password_words) {
  struct Case {
    const char* extra;
  } cases[] = {{""}, {"CHAN_LOGALL true\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    use(c.extra);
    // Both cases share one directory; a trace left by the first could satisfy the searches made
    // for the second.
    std::remove(dir.file("t_LOGDIR/chan_6.log").c_str());
    chan_set_trace(CH, 1);
    const char* in = "authinfo pass Tr4ce\r\n";
    const char* out = "xtslave Tr4ce reload\r\n";
    chan_trace(CH, CHAN_TRACE_READ, in, int(std::strlen(in)));
    chan_trace(CH, CHAN_TRACE_WRITTEN, out, int(std::strlen(out)));
    chan_trace(CH, CHAN_TRACE_READ, "DATE\r\n", 6);
    chan_trace_close();
    std::string text = trace_file();
    EXPECT_EQ(text.find("Tr4ce"), std::string::npos) << text;
    EXPECT_NE(text.find("--> "), std::string::npos);
    EXPECT_NE(text.find("authinfo XXXXX"), std::string::npos) << text;
    EXPECT_NE(text.find("<-- "), std::string::npos);
    EXPECT_NE(text.find("xtslave XXXXX"), std::string::npos) << text;
    EXPECT_NE(text.find("DATE"), std::string::npos);
  }
}

TEST_F(chan_output_test, io_record_carries_the_four_digit_year) {
  use("LOG_IO true\n");
  io_log_write(CH);
  time_t t = std::time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  char name[80], stamp[48];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 become 202503.
  std::snprintf(name, sizeof name, "t_LOGDIR/io_%04d%02d%02d.log", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday);
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d/", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  std::string line = read_file(dir.file(name));
  EXPECT_EQ(line.rfind(stamp, 0), 0u) << line;
  EXPECT_NE(line.find("/IO1/"), std::string::npos);
}

TEST_F(chan_output_test, an_overflowing_listing_closes_the_channel_instead_of_ending) {
  use("");
  log_capture log;
  chan_set_state(CH, C_CMD);
  std::string piece(100000, 'g');
  piece += "\r\n";
  long limit = nntp_max_strlen();
  // A piece is 100,002 bytes, and the loop stops only when more than limit + 200,000 bytes were
  // put, so the end line and the flush come after the limit is passed.
  for (long sent = 0; sent <= limit + 200000; sent += long(piece.size()))
    reply_buffer_put(CH, piece.c_str());
  reply_buffer_put(CH, ".\r\n");
  reply_buffer_flush(CH);
  EXPECT_EQ(reply_buffer_length(), 0);
  EXPECT_EQ(chan_state(CH), C_CLOSED);
  std::string text = log.text();
  EXPECT_NE(text.find("FATAL, 5mb data buffered on this channel, losing data [6]"),
            std::string::npos);
  EXPECT_NE(text.find("closing channel 6"), std::string::npos);
}

}  // namespace
