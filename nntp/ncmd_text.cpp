/*
 * Queues reply text for a channel without letting later text pass earlier text. The put, printf
 * and string forms all end in ncmd_text_write, which hands the bytes to the output queue or
 * appends them to the slot's pending entry. The first append starts BG_TEXT; ncmd_text_step then
 * drains the entry and frees it through ncmd_text_reset.
 */
#include "nntp/ncmd_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/nntp_sock.h"
#include "lib/str.h"
#include "nntp/ncmd_bg.h"
#include "server/chan.h"
#include "server/chan_output.h"

namespace {

// The text still to send and how much of it has gone into the queue.
struct pending_text {
  std::string text;
  size_t sent;
};
pending_text pending[CHAN_SLOTS];

pending_text* pending_of(int ch) { return ch >= 0 && ch < CHAN_SLOTS ? &pending[ch] : nullptr; }

}  // namespace

void ncmd_text_write(int ch, const char* bytes, size_t n) {
  pending_text* p = pending_of(ch);
  if (!p || n == 0) return;
  // With 900000 bytes queued, a text of 200000 passes 1000000 and is kept back; a 10-byte text
  // after it must wait too, hence the test for an empty pending text.
  if (p->text.empty() && size_t(nntp_outsz(ch)) + n <= NCMD_TEXT_DIRECT) {
    chan_write_bytes(ch, bytes, long(n));
    return;
  }
  if (p->text.empty()) {
    p->sent = 0;
    ncmd_set_background(ch, 0, 0, 0, 0, BG_TEXT);
  }
  p->text.append(bytes, n);
}

void ncmd_text_write_str(int ch, const string_object* s) {
  if (s) ncmd_text_write(ch, str_data(s), size_t(str_len(s)));
}

void ncmd_text_put(int ch, const char* text) {
  if (text) ncmd_text_write(ch, text, std::strlen(text));
}

void ncmd_text_vprintf(int ch, const char* format, va_list ap) {
  char text[4001];
  int n = std::vsnprintf(text, sizeof text, format, ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text needed, so a result of 5000 is cut to the 4000
  // characters really in the buffer.
  ncmd_text_write(ch, text, std::min(size_t(n), sizeof text - 1));
}

void ncmd_text_printf(int ch, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ncmd_text_vprintf(ch, format, ap);
  va_end(ap);
}

size_t ncmd_text_pending(int ch) {
  pending_text* p = pending_of(ch);
  return p ? p->text.size() - p->sent : 0;
}

void ncmd_text_step(int ch) {
  pending_text* p = pending_of(ch);
  if (!p || !chan_isopen(ch)) {
    ncmd_text_reset(ch);
    ncmd_bg_end(ch);
    return;
  }
  size_t n = std::min(p->text.size() - p->sent, size_t(NCMD_TEXT_STEP));
  chan_write_bytes(ch, p->text.data() + p->sent, long(n));
  p->sent += n;
  if (p->sent < p->text.size()) return;
  ncmd_text_reset(ch);
  ncmd_bg_end(ch);
}

void ncmd_text_reset(int ch) {
  pending_text* p = pending_of(ch);
  if (!p) return;
  // Swapping with an empty string releases the memory, which clear() need not do.
  std::string().swap(p->text);
  p->sent = 0;
}
