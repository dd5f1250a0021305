// Long text replies of a channel, written in order however large they get.
//
// A manager word that lists every group, or every article of a group, can
// produce more text than a channel's output queue may hold (nntp_max_strlen,
// a few megabytes), and the output queue closes a channel that passes it.
// ncmd_text_put writes straight to the channel while the queue holds less
// than NCMD_TEXT_DIRECT bytes; from then on, until the reply has gone out,
// every further text is kept in the channel's pending text and the channel
// enters the background state BG_TEXT, whose step (ncmd_text_step) moves
// pieces of it into the output queue as the peer reads them. While the
// channel is in background its input waits, so the next command is answered
// after the whole reply.
//
// Texts written with chan_puts while a pending text exists would overtake
// it: a reply that may grow long is written with ncmd_text_put throughout.
// The pending texts are owned here and freed when sent or when the channel
// is reset. Single-threaded.
#pragma once

#include <cstdarg>
#include <cstddef>

// Bytes a channel's output queue may hold before texts are kept back.
inline constexpr int NCMD_TEXT_DIRECT = 1000000;
// Bytes one step moves into the output queue.
inline constexpr int NCMD_TEXT_STEP = 65536;

void ncmd_text_put(int ch, const char* text);
void ncmd_text_write(int ch, const char* bytes, size_t n);
struct string_object;
void ncmd_text_write_str(int ch, const string_object* s);
// printf-style ncmd_text_put of at most 4000 characters.
void ncmd_text_printf(int ch, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ncmd_text_vprintf(int ch, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
// Bytes kept back for the channel.
size_t ncmd_text_pending(int ch);
// The BG_TEXT step: the next piece, and the end of the state once all is out.
void ncmd_text_step(int ch);
// Forgets the channel's pending text (its slot is reset).
void ncmd_text_reset(int ch);
