// Channel output: the reply primitives, the shared reply buffer of long
// listings, channel traces, log listeners, closing a channel with its
// statistics and io record, and outgoing connections with a back-off for a
// site that is down.
//
// chan_puts and chan_write_bytes reuse one string object each (released
// above 10000 bytes), so a reply costs no allocation. The reply buffer is
// one process-wide string object: a caller fills it for one channel and
// flushes it to that channel before anyone else uses it. A listing that
// would pass the socket layer's output limit is never sent truncated: the
// flush closes the channel instead. Trace and log lines never show the
// arguments of the password words (log_mask_secret). Single-threaded.
#pragma once

#include <cstdint>

struct string_object;

enum chan_trace_dir : int { CHAN_TRACE_READ = 0, CHAN_TRACE_WRITTEN = 1 };

// chan_puts and chan_write are declared in lib/hooks.h.
void chan_write_str(int ch, string_object* s);
void chan_write_bytes(int ch, const char* bytes, long n);
// A range of an open file sent as it lies (nntp_write_file: with
// sendfile, no copy; release(token) once it is sent or the channel's output
// is dropped), counted as chan_write counts its text. A traced channel's
// trace gets the range read from the file, in pieces of 64 KB. A channel
// that is not open gets nothing, and the token back at once.
void chan_write_file(int ch, int fd, int64_t at, long n, void (*release)(void*), void* token);

void reply_buffer_put(int ch, const char* text);
void reply_buffer_put_str(int ch, const string_object* s);
void reply_buffer_flush(int ch);
// Bytes waiting in the reply buffer.
int reply_buffer_length();

void chan_trace(int ch, int direction, const char* bytes, int n);
void chan_set_trace(int ch, int on);
void chan_trace_save(int ch);
// Closes the open trace file (tests, shutdown).
void chan_trace_close();

// 1 when listed (at most 100 channels), else 0.
int log_listener_add(int ch);

// Graceful close: statistics, socket closed once drained, state C_CLOSED,
// io record.
void chan_close(int ch);
void chan_stats_add(int ch);
void io_log_write(int ch);

// chan_open is declared in lib/hooks.h. With a local address, it is used
// for this one connection.
int chan_open_bind(const char* host, const char* local_address);
