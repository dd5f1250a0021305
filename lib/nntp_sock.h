// Socket layer: every channel's TCP socket, output queue, byte counters and
// speed limits.
//
// A channel is a slot number 0..799. Slot 799 never holds a connection: its
// output counters are the total of all channels. Everything above this layer
// writes through nntp_write* and reads through nntp_read; the select loop
// (nntp_wait.h) decides when queued output is written and when a channel is
// read. The slot table, allocation and closing belong to the loop; this unit
// owns the per-slot data, the listening socket, outgoing connections, the
// output and input paths, speed accounting and addresses.
//
// Output queue: bytes are appended behind a read offset and leave the front
// in pieces of at most OUT_SIZE - 1 bytes, so a large reply costs O(n). Its
// buffer comes from the process heap, not the string pool: output comes and
// goes in large amounts, and the buffer of a closed or idle channel is
// given back whole (accounted as NNTP memory). A
// short reply with nothing queued is sent at once, except while the loop is
// serving that channel's input: then it leaves at the end of the channel's
// turn together with whatever else the turn queued, so a status line and its
// text go out in one send.
//
// Sockets are IPv4 TCP, non-blocking unless a client program forced
// blocking mode, or Unix stream sockets of the work area: the server's own
// programs reach it over one (lib/server_addr.h), which such a channel's
// peer address shows as 127.0.0.1. Writes never raise SIGPIPE.
// Single-threaded.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <limits>

struct string_object;

inline constexpr int NNTP_SLOTS = 800;        // slots of the channel table
inline constexpr int NNTP_TOTAL_SLOT = 799;   // holds the output totals
inline constexpr int nntp_dtablesize = 2048;  // largest descriptor taken
inline constexpr int NNTP_PORT = 119;
// A channel with this much output queued is neither read nor stepped.
inline constexpr int NNTP_BACKPRESSURE = 20000;
// The speed limit of a channel or of the whole output when none is set: a
// count of bytes no second reaches, with room above it for the count of a
// channel that rests until the next second.
inline constexpr long NNTP_NO_LIMIT = std::numeric_limits<long>::max() / 2;

// A channel's queued output: bytes from the slot's out_pos to length wait to
// be written.
struct out_queue {
  char* data;     // null while released
  long length;    // bytes in data
  long capacity;  // bytes allocated
};

// One channel's part of the socket layer. Only this unit and the loop touch
// the fields; everyone else goes through the functions below.
struct socket_slot {
  int socket;               // descriptor; -1 when the slot has none
  out_queue output;         // queued bytes from out_pos on
  long out_pos;             // bytes at the front of output already sent
  int pending;              // output waits (queued, or a send would block)
  int closing;              // close once the output is written
  time_t close_time;        // loop second when closing was set
  int background;           // a long reply is produced step by step
  time_t wake;              // a background channel waits, unstepped, until this second
  long wake_ms;             // ... or until this moment of mono_ms; 0 none
  long deadline_ms;         // its input is served by then (mono_ms) even if nothing came; 0 none
  int noselect;             // its owner reads it; the loop leaves it unread
  int hangup_watch;         // left unread, yet closed once its peer ends the connection
  int blocking;             // socket in blocking mode; output written at once
  int flush_due;            // a short reply waits for the end of this turn
  int send_full;            // the last send did not take everything: wait to be writable
  int outgoing;             // opened here (no client holds it): acknowledges at once what it reads
  int unix_socket;          // a Unix socket of the work area: no TCP options, no ports
  int own_program;          // came over the work area's socket: a program of the news user,
                            //   until a relay names another client for it
  long bytes_in;            // bytes read during second stamp_in
  time_t stamp_in;
  long bytes_out;           // bytes written during second stamp_out
  time_t stamp_out;
  double speed_in;          // moving averages, bytes per second
  double speed_out;
  sockaddr_in peer;         // remote end
  char* local_text;         // local address of a relayed connection (SK_NNTP)
  int relay_local;          // ports of a relayed connection, answered once
  int relay_remote;
  int relay_set;
};

// The slot of a channel 0..799, else null.
socket_slot* nntp_slot(int chan);
// One more than the highest slot handed out; loops over channels stop here.
int nntp_high_water();
void nntp_set_high_water(int mark);

// ---- Set-up -----------------------------------------------------------------

// Marks all slots as having no socket.
void nntp_sockinit();
// The listening socket: adopts the given one when not negative, else creates
// it (port from slave_listen_port, PORT, the "nntp" service, or 119; BIND_IN).
// Set-up failures end the process.
void tcpnntpserver(int socket);
// The listening socket, -1 when none.
int nntp_listen_socket();
// The work area's socket for the server's own programs (server_addr_socket):
// listens at the path, in place of a socket a process before left there;
// false (logged) when it cannot, and the programs then come by TCP.
bool nntp_own_server(const std::string& path);
// Its listening socket, -1 when none.
int nntp_own_listen_socket();
// Stops listening on it and removes its file while it is still this
// process's (the end of the process).
void nntp_own_server_close();
// 1 when fd is a stream socket that listens, as one handed to a program
// must be; 0 for any other descriptor, open or not.
int nntp_is_listener(int fd);
// The backlog the listening socket is given: the system's largest
// (net.core.somaxconn), so that a burst of connections is queued rather than
// dropped while the loop accepts them.
int nntp_listen_backlog();
// With BIND_IN set, resolves it into addr; false (logged, addr untouched)
// when it names no address.
bool nntp_bind_in(sockaddr_in* addr);
// Why BIND_IN cannot be listened on, "" when it can or is unset: "FILE
// line N: BIND_IN NAME: ...", as a refused setting reads. A program that
// listens on it refuses to start on this rather than listen on every
// address.
std::string nntp_bind_in_error();
// From now on sockets stay blocking (client programs).
void nntp_force_blocking();
// True when NNTP_BLOCK is off and blocking was not forced.
int nntp_nonblocking();

// ---- Outgoing connections ---------------------------------------------------

// Local address of the next outgoing connections (at most 200 characters),
// in place of BIND_OUT; "" returns to BIND_OUT.
void nntp_set_bind_out(const char* address);
// Connects to "host" or "host:port" (0 or none: 119), or to the Unix
// socket at a path (a text holding a '/'); the channel, or -1.
int nntp_open(const char* host);
// Prepares a new channel: flags cleared, socket non-blocking (unless blocking
// was forced), output emptied with room for 8000 bytes.
void setblock(int chan);

// ---- Output -----------------------------------------------------------------

// Queues a string object's bytes. 1 when queued or sent (also for a bad
// channel or an empty text, which do nothing); 0 when the channel had to be
// closed because its output would pass nntp_max_strlen.
int nntp_write(int chan, const string_object* text);
// The same for a C text.
int nntp_write_str(int chan, const char* text);
// Raw bytes: appended when output waits, else sent at once with the rest
// queued. The byte count, or 0 when a send error closed the channel.
int nntp_write_data(int chan, const char* bytes, long length);
// Largest output a channel may hold (from ITEM_MAX, computed once).
long nntp_max_strlen();
// OUT_SIZE read once: 8000 when unset or 0, kept within 4000..100000.
int nntp_out_size();
// Sends one piece of the queued output; the bytes written (0 when nothing was
// queued, the send would block or the channel was closed).
int nntp_write_now(int chan);
// One send; the bytes written, 0 when it would block, -1 when an error closed
// the channel.
int socket_write(int chan, const char* bytes, long length);
// nntp_write_now once; true when nothing is pending afterwards.
int nntp_flush(int chan);
int nntp_pending(int chan);
// Bytes queued, 0 for a bad channel.
int nntp_outsz(int chan);
// Gives back the channel's output buffer (nothing queued is kept; lent
// bytes are given back to their owners).
void nntp_output_release(int chan);
// Lent output: a range of an open file (a stored article's bytes in its
// bucket) that goes to the socket with sendfile, the file's pages handed
// over without a copy into the output buffer or out of it. It queues behind
// what is queued; the owner keeps the descriptor open and the range in the
// file until release(token) is called, once, when the range has been sent
// or the channel's output is dropped (close). A range counts as queued
// output (nntp_outsz), so a channel with one waiting is read no further
// than one with copies waiting, but takes no output memory. A turn of a
// channel with lent ranges sends up to 1 MB, its copied bytes too, whatever
// OUT_SIZE says (TCP_WRAPLF does not cut them either). A file that turns out
// shorter than its range (cut under the reply) closes the channel: the
// reply cannot be finished. 1 queued; 0 for a bad channel, the token given
// back.
using nntp_release = void (*)(void* token);
int nntp_write_file(int chan, int fd, int64_t offset, long length, nntp_release release, void* token);
// The loop serves a channel's input between these two calls; the end sends
// the short writes held back during the turn, to that channel and to any
// other, each channel's in one piece.
void nntp_turn_begin(int chan);
void nntp_turn_end(int chan);
// The writes to other channels held back in this turn, sent now: before a
// wait that holds up the loop.
void nntp_write_held();

// ---- Input ------------------------------------------------------------------

// One receive of at most size bytes into buffer (size + 1 bytes; a NUL is
// written behind the data). NUL bytes are removed unless NULL_NOSTRIP. The
// count (> 0); 0 when the read would block (the channel then rests for the
// rest of the second); -1 when the peer closed or the read failed (the
// channel is closed).
int nntp_read(int chan, char* buffer, int size);
// As nntp_read, with NUL bytes kept whatever NULL_NOSTRIP says: for a reader
// of articles, which must not store one altered from what it was sent.
int nntp_read_raw(int chan, char* buffer, int size);
// Removes NUL bytes (and logs it); data of NULs only becomes one blank. The
// new length; buffer[length] is a NUL.
int nntp_strip_nuls(char* buffer, int n);

// ---- Flags and small accessors ----------------------------------------------

// 1 when the channel is 0..799 and has a socket; else logs and 0.
int nntp_chan_ok(int chan, const char* caller);
int nntp_socket(int chan);
int nntp_isopen(int chan);
// 1 when the channel's socket is a Unix socket (nntp_open of a path, or
// taken from the work area's socket).
int nntp_unix_socket(int chan);
// 1 while the channel's peer is a program of the news user: it came over
// the work area's socket, which no one else may open, and no relay has named
// another client for it since (nntp_realip).
int nntp_own_program(int chan);
// 1 when the peer has closed its end and sent nothing more (a held channel
// is not polled for input, so its hang-up is found by asking).
int nntp_peer_closed(int chan);
int nntp_backgnd(int chan);
// Setting or clearing background also ends a wait set by nntp_set_wake or
// nntp_set_wake_ms.
void nntp_set_backgnd(int chan, int on);
// A background channel that waits for a time (the posting delay) is neither
// stepped nor makes the loop poll until that second: it costs nothing while
// it waits.
void nntp_set_wake(int chan, time_t second);
// The same to the millisecond (a moment of mono_ms): the loop's wait ends
// then, so the channel is stepped on time, not at the next whole second.
void nntp_set_wake_ms(int chan, long ms);
// True while the channel's wait has not ended: its second is still to come
// at the loop's current second, or its moment of mono_ms.
int nntp_waiting(int chan);
// The loop serves the channel's input (chan_read_input) by this moment of
// mono_ms even when nothing arrives, and waits no longer than that: a
// lookup's next try or time-out. It fires once; 0 clears it.
void nntp_set_deadline(int chan, long ms);
// True when the channel's deadline is set and has come at now_ms.
int nntp_deadline_due(int chan, long now_ms);
int nntp_noselect(int chan);
void nntp_set_noselect(int chan, int on);
// While on, the loop watches an unread channel for its peer's end: a peer
// that ended the connection with nothing more sent is gone and its channel
// closed; one that sent more first (a QUIT behind a post) still waits for
// its answer, and the watch ends. Cleared when the slot is set up anew.
void nntp_watch_hangup(int chan, int on);
int nntp_hangup_watched(int chan);
// Records the mode and sets it on the socket.
void nntp_set_blocking(int chan, int flag);
void socket_set_blocking(int socket, int flag);
// Sends small segments at once when TCP_NODELAY is on (accepted sockets;
// a connection nntp_open makes always does).
void socket_set_nodelay(int socket);
// Sends the channel's small segments at once, whatever TCP_NODELAY says: a
// link that pipelines short commands never waits for the peer's delayed
// acknowledgement.
void nntp_set_nodelay(int chan);
// Grows the receive buffer to at least size.
void nntp_set_rcvbuf(int chan, int size);
// Grows the send buffer to at least size.
void nntp_set_sndbuf(int chan, int size);
long nntp_speed_in(int chan);
long nntp_speed_out(int chan);

// ---- Speed accounting and limits --------------------------------------------

// Adds n bytes to this second's count; at a new second first folds the last
// count into the moving average.
void nntp_count_in(int chan, long n);
void nntp_count_out(int chan, long n);
// Over the channel's limit (chan_speed_in, chan_speed_out) or the total's
// (MAX_OUT_TOTAL; unset or 0 is no limit) this second: the channel is then
// not read, or not written, until the next second.
int nntp_in_limited(int chan);
int nntp_out_limited(int chan);
int nntp_total_limited();

// ---- Addresses --------------------------------------------------------------

// The machine's host name (at most 190 characters); static buffer.
const char* nntp_hostname();
// Digits, dots, CR and LF up to a blank or the end, with exactly three dots.
int nntp_is_ipnum(const char* text);
// Dotted text of an address; static buffer overwritten by the next call.
const char* nntp_addr_text(const sockaddr_in* addr);
void nntp_set_local(int chan, const char* text);
// The remembered local text, else the socket's local address; static buffer.
const char* nntp_local_addr(int chan);
void nntp_set_ports(int chan, int local, int remote);
// 1 with the ports (a remembered pair once, else the socket's), 0 on failure.
int getports(int chan, int* local, int* remote);
// The last slow-lookup warning text ("" when none).
const char* nntp_lookup_warning();
// Keeps the warning of a slow lookup: format with %ld for the seconds.
void nntp_set_lookup_warning(const char* format, long seconds);

// ---- Errors -----------------------------------------------------------------

// Records and returns the last socket error number.
int nntp_errno();
// True when the last error means would-block or in-progress.
int nntp_wouldblock();
// True for an error that means the peer closed or reset its end (a client
// that went away, not a fault).
bool nntp_peer_gone(int error);
// The error pending on the channel's socket (taken from it), 0 when none.
int nntp_socket_error(int chan);
void nntp_perror(const char* label);
// Closes a socket (a failed close is retried after a shutdown); 0 when done.
int nntp_soclose(int socket);
// Sockets the system lets this process open (at most 3000) plus those in use.
int nntp_max_sockets();
void nntp_exit();

// ---- Wait totals ------------------------------------------------------------

// The loop adds the milliseconds it waited.
void nntp_wait_add(long ms);
// Milliseconds waited since the previous call of each (two independent
// accumulators); *ms_since gets the milliseconds elapsed since then. The
// second reports 1 and 1 on its first call.
long nntp_wait_total(long* ms_since);
long nntp_wait_total2(long* ms_since);
