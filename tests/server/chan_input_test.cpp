// Channel input: records cut from buffered bytes, handed to the handler of
// the channel's state.
#include "server/chan_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/lib_file.h"
#include "lib/mem.h"
#include "server/chan.h"
#include "tests/server/chan_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/tmpdir.h"

namespace {

constexpr int CH = 5;
std::vector<std::string> records;

void collect(int, const char* text, int length) {
  if (length >= 0) records.emplace_back(text, size_t(length));
}

// Puts bytes into the channel's input buffer as a read would.
void feed(const std::string& bytes, int state = C_FN) {
  chan_reset(CH);
  chan_set_handler(CH, collect);
  chan_set_state(CH, state);
  chan_rec& c = *chan_get(CH);
  c.input = static_cast<char*>(MEM_ALLOC(CHAN_INPUT_SIZE, MK_CHAN));
  c.input_size = CHAN_INPUT_SIZE;
  std::memcpy(c.input, bytes.data(), bytes.size());
  c.input_len = int(bytes.size());
  records.clear();
}

TEST(chan_input, lines_end_at_lf_crlf_or_a_lone_cr) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
    std::string left;
  } cases[] = {
      {"GROUP x\n", {"GROUP x\r\n"}, ""},
      {"GROUP x\r\n", {"GROUP x\r\n"}, ""},
      {"A\rB\r\n", {"A\r\n", "B\r\n"}, ""},
      {"A\r\nB", {"A\r\n"}, "B"},
      {"A\r", {}, "A\r"},
      {"\n", {"\r\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    feed(c.bytes);
    chan_split_lines(CH);
    EXPECT_EQ(records, c.want);
    const chan_rec& r = *chan_get(CH);
    EXPECT_EQ(std::string(r.input, size_t(r.input_len)), c.left);
  }
}

TEST(chan_input, multi_line_mode_joins_lines_up_to_a_dot) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"x\r\ny\r\n.\r\n", {"x\r\ny\r\n", ".\r\n"}},
      {"x\r\n..dot\r\ny\r\n", {"x\r\n", "..dot\r\n", "y\r\n"}},
      {"x\r\ny\rz\r\n", {"x\r\n", "y\r\n", "z\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    feed(c.bytes);
    chan_set_multiline(CH, 1);
    chan_split_lines(CH);
    EXPECT_EQ(records, c.want);
  }
}

TEST(chan_input, an_over_long_line_is_cut_to_the_record_limit) {
  log_capture log;
  feed(std::string(29949, 'a') + "\n" + "next\r\n");
  chan_split_lines(CH);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), 29901u);
  EXPECT_EQ(records[0].substr(29899), "\r\n");
  EXPECT_EQ(records[1], "next\r\n");
  EXPECT_NE(log.text().find("Record too big 29950"), std::string::npos);
}

// Over a real connection: a command line longer than the buffer is thrown
// away to its end, so no tail of it runs as a command.
struct chan_input_conn : chan_fixture {};

TEST_F(chan_input_conn, a_line_past_the_buffer_outside_an_article_is_dropped_whole) {
  open_chan("127.0.0.1:rpi:::*\n");
  log_capture log;
  peer(std::string(CHAN_INPUT_ROOM, 'x') + "DATE\r\n");
  EXPECT_EQ(rest(), "");
  EXPECT_NE(log.text().find("chan: Record too big in item, throwing it away, tough"), std::string::npos);
  EXPECT_EQ(read_file(work_path("junkrecord.dat")), std::string(CHAN_INPUT_ROOM, 'x'));
  peer("DATE\r\n");
  EXPECT_EQ(line().substr(0, 4), "111 ");
}

// A handler that asked for pieces gets a line of any length whole, its
// pieces in order, the last ending the line; the next line is a record.
TEST_F(chan_input_conn, a_handler_that_takes_pieces_gets_a_long_line_whole) {
  open_chan("127.0.0.1:rpi:::*\n");
  static std::string pieces;
  pieces.clear();
  records.clear();
  chan_set_handler(ch, collect);
  chan_set_pieces(ch, [](int, const char* bytes, int length) { pieces.append(bytes, size_t(length)); });
  std::string line = std::string(100000, 'y') + "z";
  peer(line + "\r\nnext\r\n");
  EXPECT_EQ(pieces, line + "\r\n");
  EXPECT_EQ(records, std::vector<std::string>{"next\r\n"});
}

TEST(chan_input, a_closed_channel_logs_input_without_passwords) {
  log_capture log;
  feed("authinfo pass Hush5\r\n", C_CLOSED);
  chan_split_lines(CH);
  std::string text = log.text();
  EXPECT_EQ(text.find("Hush5"), std::string::npos);
  EXPECT_NE(text.find("Data from channel that is closed [5] authinfo XXXXX"), std::string::npos);
}

TEST(chan_input, junk_records_are_saved_whole) {
  log_capture log;
  std::string bytes(300, 'j');
  junk_record_save(bytes.data(), int(bytes.size()));
  const char* path = work_path("junkrecord.dat");
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_NE(log.text().find(std::string("Bad record stored as ") + path), std::string::npos);
}

}  // namespace

// NUL bytes leave every record but an article's (whose acceptance refuses
// them rather than store the article altered): a command with one still
// runs, as the reads themselves used to drop them.
TEST(chan_input, records_outside_an_article_lose_their_nul_bytes) {
  log_capture log;
  feed(std::string("a\0b\r\n\0\r\n", 8));
  chan_split_lines(CH);
  EXPECT_EQ(records, (std::vector<std::string>{"ab\r\n", "\r\n"}));
  EXPECT_NE(log.text().find("Found NULLs in input 1 5"), std::string::npos);
}

TEST_F(chan_input_conn, a_command_with_a_nul_byte_still_runs) {
  open_chan("127.0.0.1:rpi:::*\n");
  peer(std::string("DA\0TE\r\n", 7));
  EXPECT_EQ(line().substr(0, 4), "111 ");
}
