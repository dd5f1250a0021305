// Channel input: records cut from buffered bytes, handed to the handler of
// the channel's state.
#include "server/chan_input.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The records a line-at-a-time reading of the bytes gives: a line ends at
// LF, at CR LF, or at a lone CR, and is handed on ending in CR LF.
std::vector<std::string> reference_records(const std::string& bytes) {
  std::vector<std::string> out;
  size_t s = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] != '\n' && bytes[i] != '\r') continue;
    out.push_back(bytes.substr(s, i - s) + "\r\n");
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') i++;
    s = i + 1;
  }
  return out;
}

// Brings the bytes in as reads would, `piece` bytes at a time (the cuts
// fall anywhere: between CR and LF, inside a long line), each appended
// behind what the splitter left and split at once. The records handed on.
std::vector<std::string> split_in_pieces(const std::string& bytes, size_t piece, bool multi) {
  feed("");
  if (multi) chan_set_multiline(CH, 1);
  chan_rec& c = *chan_get(CH);
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min({piece, bytes.size() - at, size_t(CHAN_INPUT_ROOM - c.input_len)});
    std::memcpy(c.input + c.input_len, bytes.data() + at, n);
    c.input_len += int(n);
    at += n;
    chan_split_lines(CH);
  }
  EXPECT_EQ(c.input_len, 0) << "bytes left over";
  return records;
}

// However the reads cut the bytes, the records are the lines as a reading
// byte by byte finds them. Joined records (multi-line mode, lines ending in
// CR LF, lone CRs and dot lines among them) hold the same bytes, and a line
// starting with "." always starts a record of its own.
TEST(chan_input, records_do_not_depend_on_how_reads_cut_the_bytes) {
  std::string text = "a\r\nb\nc\rd\r\n\r\n.\r\n..stuffed\r\nx\r\r\ny\n\n" + std::string(20000, 'L') + "\r\n";
  for (int i = 0; i < 300; i++) text += "line " + std::to_string(i) + (i % 17 == 0 ? "\n" : "\r\n");
  text += ".\r\n" + std::string(29000, 'M') + "\r\nend\r\n";
  std::string article = "Subject: s\r\n\r\nbody\r\n..stuffed\r\nlone\rcr\r\n" + std::string(25000, 'N') + "\r\n";
  for (int i = 0; i < 300; i++) article += (i % 13 == 0 ? ".." : "") + std::string("line ") + std::to_string(i) + "\r\n";
  article += ".\r\n";
  const std::vector<std::string> want = reference_records(text);
  std::string joined_want;
  for (const std::string& r : reference_records(article)) joined_want += r;
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000), size_t(29996)}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(split_in_pieces(text, piece, false), want);
    std::string all;
    for (const std::string& r : split_in_pieces(article, piece, true)) {
      all += r;
      EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
      if (r[0] == '.') {
        EXPECT_EQ(r.find("\r\n"), r.size() - 2) << "a dot line joined to others";
      }
      EXPECT_EQ(r.find("\r\n."), std::string::npos) << "a dot line inside a joined record";
      EXPECT_LE(r.size(), size_t(CHAN_RECORD_MAX));
    }
    EXPECT_EQ(all, joined_want);
  }
  // Cut right between each CR and its LF.
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < text.size(); i++)
    if (text[i] == '\r' && text[i + 1] == '\n') cuts.push_back(i + 1);
  feed("");
  chan_rec& c = *chan_get(CH);
  size_t from = 0;
  cuts.push_back(text.size());
  for (size_t cut : cuts) {
    std::memcpy(c.input + c.input_len, text.data() + from, cut - from);
    c.input_len += int(cut - from);
    from = cut;
    chan_split_lines(CH);
  }
  EXPECT_EQ(records, want);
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
