/*
 * Carries replies to the socket layer: text passes through chan_write, which counts and traces it
 * on the way, and file ranges get the same accounting in chan_write_file. Long listings gather in
 * a shared buffer that leaves through chan_write at the flush. The reused strings, the trace file,
 * the listener table and the remembered down site exist once per process, not per channel.
 * chan_close reports a channel's statistics and shuts its queue, while chan_closed makes the other
 * modules let go of it. The outgoing side opens connections and holds off one failing host.
 */
#include "server/chan_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/gstat.h"
#include "newsdb/hist.h"
#include "server/chan.h"
#include "server/chan_admit.h"
#include "server/handover.h"
#include "server/jorsil_link.h"
#include "server/ml.h"
#include "server/slave.h"
#include "server/stats_feed.h"
#include "server/torva_start.h"
#include "server/usage.h"

namespace {

// In chan_trace only the CHAN_LOGALL branch adds to the count held against this limit; first-line
// traces leave it unchanged.
constexpr long TRACE_RAW_LIMIT = 3000000;
constexpr int LISTENERS_MAX = 100;

string_object* reply_string = nullptr;
string_object* byte_string = nullptr;
string_object* reply_buf = nullptr;
// Stays set from the first lost text until the next flush, which then closes the channel instead
// of sending.
bool reply_overflow = false;

// At most one trace file is open at a time; trace_chan names its channel and is -1 when none is
// open.
FILE* trace_file = nullptr;
int trace_chan = -1;

int listeners[LISTENERS_MAX];
int listener_count = 0;

// Holds one site only, so a second failing host replaces the first and ends its waiting time.
char down_site[600];
time_t down_until = 0;

string_object* lazy(string_object** s, long size) {
  if (!*s) *s = size ? str_new_size(size) : str_new();
  return *s;
}

// The name sits in a static buffer that the next call overwrites, so a caller needing two names
// must copy the first result.
const char* trace_name(int ch, const char* suffix) {
  static char name[40];
  std::snprintf(name, sizeof name, "chan_%d.%s", ch, suffix);
  return log_path(name);
}

// The first line of bytes (at most max characters, cut at CR and LF),
// with the arguments of a password word masked.
const char* first_line_masked(const char* bytes, long n, size_t max, char* out, size_t size) {
  char line[240];
  size_t len = size_t(n) < max ? size_t(n) : max;
  // Leaves room for the final zero. With n 500 and max 200 the copy is 200 bytes; this cap matters
  // only for a max above 239.
  if (len > sizeof line - 1) len = sizeof line - 1;
  std::memcpy(line, bytes, len);
  line[len] = 0;
  line[std::strcspn(line, "\r")] = 0;
  line[std::strcspn(line, "\n")] = 0;
  // The returned pointer tells whether anything was masked: if it is not out, the line is copied
  // there, so the caller finds its text in out either way.
  const char* masked = log_mask_secret(line, out, size);
  if (masked != out) std::snprintf(out, size, "%s", line);
  return out;
}

bool holds_secret(const char* bytes, long n) {
  char line[240];
  size_t len = size_t(n) < sizeof line - 1 ? size_t(n) : sizeof line - 1;
  std::memcpy(line, bytes, len);
  line[len] = 0;
  char out[240];
  return log_mask_secret(line, out, sizeof out) == out;
}

// Closes the gap in place and keeps the order: 3, 7, 9 without 7 becomes 3, 9 with a count of 2.
void remove_listener(int ch) {
  int kept = 0;
  for (int i = 0; i < listener_count; i++)
    if (listeners[i] != ch) listeners[kept++] = listeners[i];
  listener_count = kept;
}

// Hands one channel's per-feed counts to the site statistics and starts a
// new period.
void stats_report(chan_rec& c, const char* name, long seconds) {
  // The article count includes the failed ones, so 10 articles with 3 failed are passed on as 3
  // failed and 7 good. The caller works out the seconds beforehand, because the start time is
  // overwritten next.
  stats_feed(name, seconds, c.failed, c.articles - c.failed, c.offers, c.article_bytes, 0);
  c.stats_start = nntp_loop_time();
  c.articles = c.failed = c.offers = 0;
  c.article_bytes = 0;
}

}  // namespace

// ---- Reply primitives ------------------------------------------------------------

void chan_puts(int ch, const char* text) {
  if (!text || !*text) return;
  string_object* s = lazy(&reply_string, 0);
  str_set(s, text);
  chan_write(ch, s);
  str_reset(s);
}

void chan_write(int ch, string_object* s) {
  int len = str_len(s);
  char masked[240];
  // A reply to a channel that is not open is dropped before any counting; just a masked head of it
  // is logged.
  if (!chan_isopen(ch)) {
    char head[201];
    std::snprintf(head, sizeof head, "%s", lib_oneline(str_data(s)));
    imsg("Channel not open (%s)\n", log_mask_secret(head, masked, sizeof masked));
    return;
  }
  chan_rec& c = CHAN_CHECK(ch);
  io_bytes_written(ch, len);
  if (c.trace) chan_trace(ch, CHAN_TRACE_WRITTEN, str_data(s), len);
  // Testing the level first saves formatting and masking a head for every reply when debug logging
  // is off.
  if (log_level_get() >= L_DEBUG) {
    char head[200];
    std::snprintf(head, sizeof head, "%s", str_data(s));
    debugmsg("chan_write: %s", log_mask_secret(head, masked, sizeof masked));
  }
  usage_count(ch, 0, 0, len);
  gstat_sample("Total Out bytes/s", len);
  nntp_write(ch, s);
}

void chan_write_str(int ch, string_object* s) { chan_write(ch, s); }

constexpr long TRACE_FILE_PIECE = 65536;  // a traced file range is read this much at a time

void chan_write_file(int ch, int fd, int64_t at, long n, void (*release)(void*), void* token) {
  if (!chan_isopen(ch)) {
    release(token);
    return;
  }
  if (CHAN_CHECK(ch).trace) {
    // The trace shows the range as it is read from the file, a piece at a
    // time; the wire gets it from the file as always.
    char piece[TRACE_FILE_PIECE];
    for (long done = 0; done < n;) {
      // pread takes its own position and leaves the descriptor's offset alone. A range of 150000
      // bytes comes as 65536, 65536 and 18928 if no read falls short. A failed read or the end of
      // the file ends the trace early, but the send below still goes ahead with the full n.
      ssize_t got = pread(fd, piece, size_t(std::min<long>(n - done, sizeof piece)), off_t(at + done));
      if (got <= 0) break;
      chan_trace(ch, CHAN_TRACE_WRITTEN, piece, int(got));
      done += got;
    }
  }
  io_bytes_written(ch, n);
  usage_count(ch, 0, 0, n);
  gstat_sample("Total Out bytes/s", n);
  nntp_write_file(ch, fd, at, n, release, token);
}

void chan_write_bytes(int ch, const char* bytes, long n) {
  // The fast way goes straight to nntp_write_data and skips the trace and counting done in
  // chan_write. On both ways a zero first byte means there is nothing to send.
  if (config_bool(cfg::NNTP_WRITE_FAST)) {
    if (n == 0 || bytes[0] == 0) return;
    nntp_write_data(ch, bytes, n);
    return;
  }
  if (n <= 0 || bytes[0] == 0) return;
  string_object* s = lazy(&byte_string, 0);
  str_set_bytes(s, bytes, n);
  chan_write(ch, s);
  str_reset(s);
}

// ---- Reply buffer ------------------------------------------------------------------

void reply_buffer_put(int ch, const char* text) {
  // Without buffering the text goes out at once, so the later flush finds nothing to send.
  if (config_bool(cfg::CHAN_NOBUFF)) {
    chan_puts(ch, text);
    return;
  }
  if (!text || !*text) return;
  string_object* b = lazy(&reply_buf, 4000);
  // The length is tested before appending: the text that crosses the limit is still kept, and the
  // next one is dropped and marks the overflow.
  if (str_len(b) > nntp_max_strlen()) {
    emsg("FATAL, 5mb data buffered on this channel, losing data [%d]\n", ch);
    reply_overflow = true;
    return;
  }
  str_append(b, text);
}

void reply_buffer_put_str(int ch, const string_object* s) {
  if (config_bool(cfg::CHAN_NOBUFF)) {
    chan_write_str(ch, const_cast<string_object*>(s));
    return;
  }
  string_object* b = lazy(&reply_buf, 4000);
  str_append_str(b, s);
  // Here the test follows the append and the whole buffer is emptied. Later calls may fill it
  // again, but the flag remains, so that remainder is not sent as a listing.
  if (str_len(b) > nntp_max_strlen()) {
    emsg("FATAL, chan_write buffer exceeded, dumping data\n");
    str_clear(b);
    reply_overflow = true;
  }
}

void reply_buffer_flush(int ch) {
  if (!reply_buf) return;
  // Must come before the test for an empty buffer: reply_buffer_put_str leaves it empty after an
  // overflow, and returning early would keep the flag set for the next listing.
  if (reply_overflow) {
    // The listing lost text: ending it would pass it off as complete.
    emsg("chan: listing too long for the reply buffer, closing channel %d\n", ch);
    str_clear(reply_buf);
    reply_overflow = false;
    chan_close(ch);
    return;
  }
  if (str_len(reply_buf) == 0) return;
  chan_write(ch, reply_buf);
  str_clear(reply_buf);
}

int reply_buffer_length() { return reply_buf ? str_len(reply_buf) : 0; }

// ---- Traces ----------------------------------------------------------------------------

void chan_trace_close() {
  if (trace_file) lib_fclose(&trace_file);
  trace_chan = -1;
}

void chan_trace(int ch, int direction, const char* bytes, int n) {
  chan_rec& c = CHAN_CHECK(ch);
  // Another channel's trace is closed first; append mode lets that channel carry on its file
  // later.
  if (trace_file && trace_chan != ch) chan_trace_close();
  // Checked before writing, so a file may pass the limit by one write: at 2999000 bytes a write of
  // 5000 still goes in, and the next call deletes the file and starts again.
  if (c.trace_bytes > TRACE_RAW_LIMIT) {
    chan_trace_close();
    file_delete(trace_name(ch, "log"));
    c.trace_bytes = 0;
  }
  if (!trace_file) {
    const char* path = trace_name(ch, "log");
    trace_file = lib_fopen_private(path, "ab");
    if (!trace_file) {
      filemsg("Cannot write to %s", path);
      return;
    }
    trace_chan = ch;
  }
  const char* prefix = direction == CHAN_TRACE_READ ? "--> " : "<-- ";
  char masked[240];
  if (config_bool(cfg::CHAN_LOGALL)) {
    std::fprintf(trace_file, "%s{", prefix);
    // Bytes that hold a secret shrink to their masked first line even when everything is logged.
    if (holds_secret(bytes, n))
      std::fputs(first_line_masked(bytes, n, 200, masked, sizeof masked), trace_file);
    else
      std::fwrite(bytes, 1, size_t(n), trace_file);
    std::fputs("}\n", trace_file);
    c.trace_bytes += n;
  } else {
    std::fprintf(trace_file, "%s%s\n", prefix, first_line_masked(bytes, n, 200, masked, sizeof masked));
  }
  std::fflush(trace_file);
}

void chan_set_trace(int ch, int on) {
  if (chan_rec* c = chan_get(ch)) c->trace = on;
}

void chan_trace_save(int ch) {
  const chan_rec* c = chan_get(ch);
  if (!c || !c->trace) return;
  // Closing writes out what is buffered before the copy starts; the next chan_trace opens the file
  // again for appending.
  chan_trace_close();
  char from[600];
  // Copied because the next trace_name call may overwrite the text.
  std::snprintf(from, sizeof from, "%s", trace_name(ch, "log"));
  const char* to = trace_name(ch, "err");
  emsg("Copying log of failure to %s\n", to);
  FILE* in = xfopen(from, "rb");
  if (!in) return;
  FILE* out = xfopen_private(to, "wb");
  if (!out) {
    xfclose(in);
    return;
  }
  char block[1000];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, in)) > 0) std::fwrite(block, 1, got, out);
  xfclose(out);
  xfclose(in);
}

// ---- Log listeners --------------------------------------------------------------------

int log_listener_add(int ch) {
  for (int i = 0; i < listener_count; i++)
    if (listeners[i] == ch) return 1;
  // Reached only for a channel not yet listed, so a listed one still gets 1 when the table is
  // full.
  if (listener_count >= LISTENERS_MAX) {
    wmsg("chan: no room for another log listener, channel %d\n", ch);
    return 0;
  }
  listeners[listener_count++] = ch;
  return 1;
}

void log_to_listeners(const char* text) {
  if (listener_count == 0) return;
  char line[201];
  std::snprintf(line, sizeof line, "%s", text);
  line[std::strcspn(line, "\r")] = 0;
  line[std::strcspn(line, "\n")] = 0;
  char out[220];
  // At most 4 + 200 + 2 characters, so the line end always fits in out.
  std::snprintf(out, sizeof out, "log %s\r\n", line);
  for (int i = 0; i < listener_count; i++) chan_puts(listeners[i], out);
}

// ---- Closing ------------------------------------------------------------------------------

void chan_close(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  if (c.articles > 0) {
    // Seconds and counts are taken before stats_report, which sets them back to zero.
    long seconds = long(nntp_loop_time() - c.stats_start);
    int total = c.articles, failed = c.failed;
    // Articles per second: 120 in 60 seconds gives 2. A period of no whole second is shown as 1 to
    // avoid dividing by zero.
    double speed = seconds > 0 ? double(total) / double(seconds) : 1;
    stats_report(c, chan_ipname(ch), seconds);
    imsg("chan: Channel %d closed Total %d, failed %d, speed %g \n", ch, total, failed, speed);
  }
  chan_close_queue(ch);
  c.state = C_CLOSED;
  io_log_write(ch);
}

void chan_close_clear(int ch) {
  chan_close(ch);
  chan_set_opened_outward(ch, 0);
}

void chan_closed(int ch) {
  handover_closed(ch);
  chan_admit_closed(ch);
  usage_add(ch);
  slave_lost(ch);
  master_lost(ch);
  launcher_lost(ch);
  torva_chan_closed(ch);
  remove_listener(ch);
  hist_offer_drop(ch);
  if (!config_bool(cfg::ML_DISABLE)) ml_logout(ch);
  chan_rec* c = chan_get(ch);
  // The handler is told last, with length -1 in place of a record length.
  if (c && c->handler) c->handler(ch, "Channel Closing", -1);
}

void chan_stats_add(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  // Smaller counts are left to grow until a later call or the close.
  if (c.articles < 10) return;
  const char* name = chan_ipname(ch);
  for (int other = 0; other < chan_slot_count(); other++) {
    if (other == ch || !chan_isopen(other)) continue;
    debugmsg("chan: chan_stats_add %d %d\n", ch, other);
    if (std::strcmp(chan_ipname(other), name) != 0) continue;
    debugmsg("chan: stats_feed %d %d\n", ch, other);
    // Other open channels of the same site hand in their counts with 0 seconds; only ch's own
    // period is passed as elapsed time. Their counts start anew as well.
    stats_report(*chan_get(other), name, 0);
  }
  stats_report(c, name, long(nntp_loop_time() - c.stats_start));
}

void io_log_write(int ch) {
  if (ch < 0 || !config_bool(cfg::LOG_IO)) return;
  chan_rec& c = CHAN_CHECK(ch);
  time_t t = now();
  struct tm local {};
  localtime_r(&t, &local);
  char name[40];
  std::snprintf(name, sizeof name, "io_%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  const char* path = log_path(name);
  FILE* f = xfopen_private(path, "a");
  if (!f) {
    filemsg("Could not append to %s\n", path);
    return;
  }
  std::fprintf(f, "%04d%02d%02d/%02d:%02d:%02d/IO1/%ld/%s/%s/%ld/%ld/%ld/\n",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, long(t - c.io_start), chan_user(ch), chan_ipname(ch), c.io_read,
               c.io_written, c.io_articles);
  xfclose(f);
  // Reached only once the line is written; if the log cannot be opened, the counts are not reset
  // here.
  io_reset(ch);
}

// ---- Outgoing connections --------------------------------------------------------------

int chan_open(const char* host) {
  imsg("chan: chan_open {%s} \n", host);
  char target[600];
  std::snprintf(target, sizeof target, "%s", host);
  if (config_bool(cfg::FEED_TESTING) && std::strncmp(target, "_bike", 5) == 0) {
    // Searching from the fourth character skips the leading underscore: "_bike_news" becomes
    // "news". A name without a second underscore is refused.
    const char* cut = std::strlen(target) > 3 ? std::strchr(target + 3, '_') : nullptr;
    if (!cut) return -1;
    std::memmove(target, cut + 1, std::strlen(cut + 1) + 1);
    imsg("Converted host name to (%s)\n", target);
  }
  time_t t = now();
  if (down_site[0] && std::strcmp(target, down_site) == 0 && t < down_until) {
    emsg("chan: open won't retry {%s} for another %ld minutes\n", target,
         long((down_until - t) / 60));
    return -1;
  }
  int ch = nntp_open(target);
  long took = long(now() - t);
  if (took > 4) emsg("chan: Channel open took a long time {%s} %ld secs \n", target, took);
  if (ch < 0) {
    long retry = config_num(cfg::OPEN_RETRY);
    if (retry > 0) {
      emsg("chan: Site {%s} is down, won't retry for %ld minutes\n", target, retry);
      std::snprintf(down_site, sizeof down_site, "%s", target);
      // The clock is read again so that the wait, in minutes, runs from the failure and not from
      // the start of a slow open. A setting of 0 means no waiting.
      down_until = now() + retry * 60;
    }
  }
  debugmsg("chan: chan_opened {%s} %d\n", target, ch);
  if (ch >= 0) chan_set_opened_outward(ch, 1);
  return ch;
}

int chan_open_bind(const char* host, const char* local_address) {
  bool bind = local_address && *local_address;
  if (bind) nntp_set_bind_out(local_address);
  int ch = chan_open(host);
  // Cleared whatever chan_open returned, otherwise later connections would use this address too.
  if (bind) nntp_set_bind_out("");
  return ch;
}
