#include "server/chan_input.h"

#include <cstdio>
#include <cstring>

#include "feeds/feed_queue.h"
#include "feeds/live.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "newsdb/gstat.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_recv.h"
#include "server/chan.h"
#include "server/chan_output.h"
#include "server/pidentd.h"
#include "server/pop.h"
#include "server/radius.h"
#include "server/usage.h"
#include "server/users.h"
#include "upstream/suck.h"

namespace {

// Splitter yields: after this many records once a second has passed, or when
// this much output waits.
constexpr int YIELD_RECORDS = 1000;
constexpr int YIELD_OUTPUT = 100000;

int read_size = 0;
char scratch[CHAN_INPUT_SIZE + 1];
char line_buffer[CHAN_RECORD_MAX + 2];
// Per channel: a long line has been handed on in part; its rest up to its
// end belongs to it. Cleared when a connection gets its input buffer.
bool line_open[CHAN_SLOTS];

int compute_read_size() {
  if (read_size == 0) read_size = int(config_num(cfg::IN_SIZE));
  if (read_size > 20000) read_size = CHAN_RECORD_MAX;
  if (read_size <= 0) read_size = CHAN_RECORD_MAX;
  long speed = config_num(cfg::MAX_SPEED);
  if (speed > 0 && speed < read_size) read_size = int(speed + 100);
  if (read_size > 20000) read_size = CHAN_RECORD_MAX;
  return read_size;
}

void grow_input(chan_rec& c) {
  char* bigger = static_cast<char*>(MEM_ALLOC(CHAN_INPUT_SIZE, MK_CHAN));
  std::memcpy(bigger, c.input, size_t(c.input_len));
  bigger[c.input_len] = 0;
  MEM_FREE(c.input, MK_CHAN);
  c.input = bigger;
  c.input_size = CHAN_INPUT_SIZE;
}

// Index of the last byte of the line starting at s (its LF, or a lone CR), or
// -1 when no complete line is there: a CR that is the last byte waits. The
// line ends at its first CR or LF; both are found with memchr, which goes
// through a long line many bytes at a time.
int line_end(const char* data, int s, int length) {
  const char* from = data + s;
  size_t n = size_t(length - s);
  const char* lf = static_cast<const char*>(std::memchr(from, '\n', n));
  size_t before_lf = lf ? size_t(lf - from) : n;
  if (const char* cr = static_cast<const char*>(std::memchr(from, '\r', before_lf))) {
    int i = int(cr - data);
    if (i + 1 >= length) return -1;
    return data[i + 1] == '\n' ? i + 1 : i;
  }
  return lf ? int(lf - data) : -1;
}

bool ends_crlf(const char* data, int end) { return end >= 1 && data[end] == '\n' && data[end - 1] == '\r'; }

// The states that collect an article offered to us: lines of any length,
// in pieces, with their ends as they came.
bool takes_article(const chan_rec& c) { return c.state == C_IHAVE || c.state == C_POST; }

// The states that keep NUL bytes: an article offered to us or one we fetch,
// so that the acceptance refuses it rather than store it altered. Every
// other record loses them, as commands and replies always have.
bool keeps_nuls(const chan_rec& c) { return takes_article(c) || c.state == C_GETITEM; }

// The record without its NUL bytes (unless NULL_NOSTRIP): its new length.
int without_nuls(const chan_rec& c, char* record, int length) {
  if (keeps_nuls(c) || !std::memchr(record, 0, size_t(length)) || config_bool(cfg::NULL_NOSTRIP))
    return length;
  return nntp_strip_nuls(record, length);
}

// The states that take lines of any length in pieces: an article offered to
// us, or one we fetch (the upstream client's text, a C_FN channel whose
// owner has set a piece handler).
bool takes_pieces(const chan_rec& c) {
  return takes_article(c) || c.state == C_GETITEM || (c.state == C_FN && c.pieces);
}

// Hands data[s..end], the last part of a long line, on as the channel's
// records are: with its end as it came for an article offered to us, with
// a bare LF or lone CR end rewritten to CR LF for one we fetch.
void hand_line_pieces(int ch, const chan_rec& c, const char* data, int s, int end) {
  if (takes_article(c) || (ends_crlf(data, end) && end > s)) {
    chan_read_piece(ch, data + s, end - s + 1);
    return;
  }
  if (end > s) chan_read_piece(ch, data + s, end - s);
  chan_read_piece(ch, "\r\n", 2);
}

// The buffer is full and holds no line end: the line goes on beyond it. Its
// bytes so far go to the article, or are thrown away outside one; a CR at
// the very end stays, as it may start the line's CR LF.
void overlong_line(int ch, chan_rec& c) {
  int keep = c.input[c.input_len - 1] == '\r' ? 1 : 0;
  int n = c.input_len - keep;
  if (!line_open[ch] && !takes_pieces(c)) {
    emsg("chan: Record too big in item, throwing it away, tough\n");
    junk_record_save(c.input, c.input_len);
    if (std::memchr(c.input, '\r', size_t(c.input_len)))
      emsg("chan: Found CR !! Record too big in item, throwing it away, tough\n");
  }
  line_open[ch] = true;
  char* data = c.input;
  chan_read_piece(ch, data, n);
  if (c.input != data) return;  // the slot was reset under us
  if (keep) data[0] = '\r';
  c.input_len = keep;
  data[keep] = 0;
}

// Last byte of the joined record whose first line ends at end: following
// complete lines join until one starts with "." or is ended by a lone CR
// (both turn joining off for the pass), or the record would grow too big.
int join_lines(const char* data, int s, int end, int length, int* multi) {
  int last = end;
  while (ends_crlf(data, last)) {
    int next = last + 1;
    if (next >= length) break;
    if (data[next] == '.') {
      *multi = 0;
      break;
    }
    int e = line_end(data, next, length);
    if (e < 0) break;
    if (data[e] == '\r') {  // a lone CR
      *multi = 0;
      break;
    }
    if (e - s + 1 > CHAN_RECORD_MAX) break;
    last = e;
  }
  return last;
}

// Hands data[s..end] on; the byte after it is a NUL for the call.
int hand_over(int ch, char* data, int s, int end) {
  char saved = data[end + 1];
  data[end + 1] = 0;
  cmdstat_mark(TIMER_NNTPLINE);
  int r = chan_read(ch, data + s, end - s + 1);
  cmdstat_done(TIMER_NNTPLINE);
  chan_rec* c = chan_get(ch);
  if (c->input == data) data[end + 1] = saved;
  return r;
}

// A single line whose end must be rewritten goes through the line buffer.
void hand_over_copy(int ch, const char* line, int len) {
  if (len >= CHAN_RECORD_MAX) {
    emsg("Record too big %d \n", len);
    len = CHAN_RECORD_MAX;
  }
  std::memcpy(line_buffer, line, size_t(len));
  if (len == 1) {
    line_buffer[0] = '\r';
    line_buffer[1] = '\n';
    len = 2;
  } else if (line_buffer[len - 2] != '\r') {
    line_buffer[len - 1] = '\r';
    line_buffer[len] = '\n';
    len++;
  }
  line_buffer[len] = 0;
  cmdstat_mark(TIMER_NNTPLINE);
  chan_read(ch, line_buffer, len);
  cmdstat_done(TIMER_NNTPLINE);
}

bool must_yield(int ch, int count, time_t t0) {
  if (count % YIELD_RECORDS == YIELD_RECORDS - 1 && now() - t0 > 1) return true;
  return nntp_backgnd(ch) || nntp_noselect(ch) || nntp_outsz(ch) > YIELD_OUTPUT;
}

// The record for a log line, with the password words masked.
const char* loggable(const char* record, char* buf, size_t size) {
  return log_mask_secret(record, buf, size);
}

}  // namespace

void chan_read_size_reset() { read_size = 0; }

void chan_read_input(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  // A refused login's answer waits for its moment; nothing is read meanwhile.
  if (user_answer_held(ch)) return;
  if (c.state == C_RADIUS) {
    // Datagrams, and the lookup's next try when its deadline came.
    radius_input(ch);
    return;
  }
  int r = compute_read_size();
  if (!c.input) {
    c.input = static_cast<char*>(MEM_ALLOC(CHAN_INPUT_FIRST, MK_CHAN));
    c.input_size = CHAN_INPUT_FIRST;
    c.input_len = 0;
    c.input[0] = 0;
    line_open[ch] = false;
  }
  int amount = 0;
  for (;;) {
    amount = CHAN_INPUT_ROOM - c.input_len;
    if (amount > r) amount = r;
    if (amount > 0) break;
    if (line_end(c.input, 0, c.input_len) >= 0) {
      imsg("chan: minor bug in processing data\n");
      amount = 0;
      break;
    }
    char* data = c.input;
    overlong_line(ch, c);
    if (c.input != data) return;
  }
  if (amount > 0) {
    c.last_input = nntp_loop_time();
    cmdstat_mark(TIMER_NNTPREADSK);
    int n;
    if (c.input_size >= CHAN_INPUT_SIZE) {
      n = nntp_read_raw(ch, c.input + c.input_len, amount);
    } else {
      n = nntp_read_raw(ch, scratch, amount);
      if (n > 0) {
        if (c.input_len + n + 1 >= c.input_size) grow_input(c);
        std::memcpy(c.input + c.input_len, scratch, size_t(n));
      }
    }
    cmdstat_done(TIMER_NNTPREADSK);
    if (n >= 0) gstat_sample("Total In bytes/s", n);
    // 0 is a read that would block: the socket layer reports a peer's close
    // (a zero-byte receive) as -1 and has closed the channel.
    if (n > 0) {
      c.input_len += n;
      c.input[c.input_len] = 0;
    } else if (n < 0) {
      chan_close(ch);
      c.input_len = 0;
    }
  }
  if (c.input_len > 0) {
    cmdstat_mark(TIMER_DOREST);
    chan_split_lines(ch);
    cmdstat_done(TIMER_DOREST);
  }
}

namespace {

void split_records(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  if (c.input_len <= 0 || !c.input) {
    c.input_pending = 0;  // nothing left to split (a slot taken anew)
    return;
  }
  char* data = c.input;
  data[c.input_len] = 0;
  int multi = chan_multiline(ch);
  time_t t0 = now();
  int count = 1;
  int s = 0;
  const bool was_open = c.state != C_CLOSED;
  c.input_pending = 0;
  for (;;) {
    int end = line_end(data, s, c.input_len);
    if (end < 0) break;
    int len = end - s + 1;
    bool pieces = line_open[ch] || (len >= CHAN_RECORD_MAX && takes_pieces(c));
    bool joinable = multi && len >= 2 && ends_crlf(data, end) && data[s] != '.' &&
                    len < CHAN_RECORD_MAX && !(end + 1 < c.input_len && data[end + 1] == '.');
    if (pieces) {
      line_open[ch] = false;
      hand_line_pieces(ch, c, data, s, end);
      s = end + 1;
    } else if (joinable) {
      int last = join_lines(data, s, end, c.input_len, &multi);
      hand_over(ch, data, s, last);
      s = last + 1;
    } else if (len < CHAN_RECORD_MAX && (ends_crlf(data, end) || takes_article(c))) {
      hand_over(ch, data, s, end);
      s = end + 1;
    } else {
      hand_over_copy(ch, data + s, len);
      s = end + 1;
    }
    if (c.input != data) return;  // the slot was reset under us
    if (c.state == C_CLOSED && was_open) {
      // Closed by its handler: whatever the peer sent on is not read.
      s = c.input_len;
      break;
    }
    multi = chan_multiline(ch);
    if (must_yield(ch, count, t0)) {
      c.input_pending = line_end(data, s, c.input_len) >= 0;
      break;
    }
    count++;
  }
  int rest = c.input_len - s;
  if (rest > 0 && s > 0) std::memmove(data, data + s, size_t(rest));
  c.input_len = rest > 0 ? rest : 0;
  data[c.input_len] = 0;
  // What is left is the start of a line still coming, unless whole lines
  // wait their turn.
  if (rest <= 0 || c.input_pending)
    c.line_start = 0;
  else if (s > 0 || !c.line_start)
    c.line_start = nntp_loop_time();
}

}  // namespace

void chan_split_lines(int ch) {
  split_records(ch);
  // The answers to these records leave at the end of the channel's turn; the
  // queue lines of the articles they acknowledge must be out before them.
  feed_queue_commit();
}

int chan_read(int ch, char* record, int length) {
  chan_rec& c = CHAN_CHECK(ch);
  length = without_nuls(c, record, length);
  if (c.trace) chan_trace(ch, CHAN_TRACE_READ, record, length);
  io_bytes_read(ch, length);
  char masked[240];
  if (log_level_get() >= L_DEBUG) {
    char head[200];
    std::snprintf(head, sizeof head, "%s", record);
    debugmsg("chan_read: %d:%d, %s", length, int(std::strlen(head)),
             loggable(head, masked, sizeof masked));
  }
  switch (c.state) {
    case C_CMD: return chan_command_line(ch, record, length);
    case C_POST: return ncmd_post_data(ch, record, length);
    case C_GETITEM: return suck_get_item(record, length);
    case C_CHECK:
      if (length < 1000) debugmsg("chan: check %s", record);
      return suck_check(record, length);
    case C_GETLIST: return suck_getlist(record, length);
    case C_WAIT: return 0;
    case C_IHAVE: {
      cmdstat_mark(TIMER_IDATA);
      int r = ncmd_article_data(ch, record, length);
      cmdstat_done(TIMER_IDATA);
      return r;
    }
    case C_GETITEM_STATUS: return item_status(record, length);
    case C_GETITEM_NEXT: return suck_next(record, length);
    case C_STREAM_NEXT: return stream_next(record, length);
    case C_STREAM_ITEM: return stream_item(record, length);
    case C_STREAM_GROUP: return stream_group(record, length);
    case C_LIVE: return live_read(ch, record, length);
    case C_ID: return pidentd_reply(ch, record, length);
    case C_CLOSED: {
      char head[301];
      std::snprintf(head, sizeof head, "%s", record);
      imsg("Data from channel that is closed [%d] %s\n", ch,
           loggable(head, masked, sizeof masked));
      return 0;
    }
    case C_POP_READ: return pop_auth_reply(ch, record, length);
    case C_FN:
      if (c.handler) c.handler(ch, record, length);
      return 0;
    case C_LISTGROUP: return suck_listgroup(record, length);
    default: return 0;
  }
}

int chan_read_piece(int ch, const char* bytes, int length) {
  chan_rec& c = CHAN_CHECK(ch);
  if (length <= 0) return 0;
  if (c.trace) chan_trace(ch, CHAN_TRACE_READ, bytes, length);
  io_bytes_read(ch, length);
  debugmsg("chan_read_piece: %d\n", length);
  switch (c.state) {
    case C_IHAVE: return ncmd_article_piece(ch, bytes, length);
    case C_POST: return ncmd_post_piece(ch, bytes, length);
    case C_GETITEM: return suck_get_item_piece(bytes, length);
    case C_FN: {
      if (!c.pieces) return 1;
      static char piece[CHAN_INPUT_SIZE + 1];
      if (std::memchr(bytes, 0, size_t(length)) && length <= CHAN_INPUT_SIZE) {
        std::memcpy(piece, bytes, size_t(length));
        length = without_nuls(c, piece, length);
        bytes = piece;
      }
      c.pieces(ch, bytes, length);
      return 1;
    }
    default: return 0;
  }
}

int chan_command_line(int ch, char* record, int length) {
  char* cr = static_cast<char*>(std::memchr(record, '\r', size_t(length)));
  if (!cr) {
    debugmsg("cmd: Waiting for EOL \n");
    return 0;
  }
  *cr = 0;
  ncmd_dispatch(ch, record);
  return 1;
}

void junk_record_save(const char* bytes, int length) {
  const char* path = work_path("junkrecord.dat");
  FILE* f = xfopen_private(path, "wb");
  if (!f) return;
  std::fwrite(bytes, 1, size_t(length), f);
  xfclose(f);
  emsg("Bad record stored as %s\n", path);
}
