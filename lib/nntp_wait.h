// The select loop and accepting connections.
//
// nntp_wait is the server's main loop: each pass waits at most the select
// wait (one second, 0 while background work can proceed) on the listening
// socket, every open channel and the descriptors given to nntp_wake_on
// (the pipes of child programs), accepts new connections, lets every channel
// step its background reply, read and write, closes what is due, and then
// runs the background pass suck_do. Everything runs on the one thread; a
// channel never holds the loop because output leaves in pieces, long replies
// are background states stepped once a pass, and host lookups are cached.
//
// The wait answers as poll(2) would (descriptors above the select limit
// work) from an epoll set kept between passes (lib/poll_set.h), so a wake
// costs what is ready, not every descriptor waited on. A pass
// with nothing to wait on sleeps for the wait; an interrupted wait counts as
// a pass with nothing ready. The wait ends early for a channel's deadline
// (nntp_set_deadline) and is 0 while a channel that reads again holds
// complete commands (a held login was answered). A background channel waiting for a time
// (nntp_set_wake, nntp_set_wake_ms: the posting delay) is neither stepped nor makes the wait
// 0, so it costs nothing while it waits; a wait to the millisecond ends the
// loop's wait at its moment. A reply made in a channel's turn is
// written in the same pass unless the socket's last send found it full.
//
// This unit also hands out channel slots (0..796; 797 and 798 stay free and
// 799 holds the output totals), sets up accepted and relayed connections
// with their access check and greeting, and closes channels. A connection
// the rules admit may still be refused its slot (chan_admit: the server's
// reserve and per-host caps); it reads the line that says so. Every
// connection waiting on the listening socket is accepted in each pass; one
// that finds the table full reads "400 Too many connections, try later" and
// is closed (the line is one send on a new socket: it never blocks). A few
// seconds after connections close, what they used goes back to the system
// (empty string-pool blocks, free heap pages).
#pragma once

#include <netinet/in.h>

#include <ctime>

inline constexpr int NNTP_CHAN_LIMIT = 797;   // slots handed out
inline constexpr int NNTP_CLOSE_DRAIN = 20;   // seconds a closing channel may drain
inline constexpr const char* NNTP_PRODUCT = "TORVA";
inline constexpr const char* NNTP_VERSION = "5.4c3";

// The main loop; never returns.
[[noreturn]] void nntp_wait();
// One pass of the main loop (nntp_wait runs them for ever; the tests and
// bounded callers run them one by one).
void nntp_wait_pass();
// The select wait in seconds, at most 1.
void setsleep(int seconds);
// The next wait ends by then (mono_ms) at the latest: work held for a
// moment is done on time in a quiet loop. Each pass forgets it.
void nntp_wake_by(long ms);
// Times the wait as the command timer "idle" while on.
void nntp_test_idle(int flag);
// A channel polled for reading in every pass (the slave's master link); -1
// for none.
void nntp_always_read(int chan);
// One wait without waiting; 1 when something is ready or a background step
// can proceed (the expire process between its steps).
int nntp_poll();
// Waits up to seconds for that channel alone to become readable; 1 when it is.
int nntp_wait_read(int chan, int seconds);

// ---- Descriptors that end the wait ------------------------------------------

// A descriptor that is no channel (a child's output pipe or exit
// descriptor) whose input or hang-up ends the wait early: the background
// pass after the wait lets its owner read it. The owner takes it back
// before closing it; a descriptor given twice is held once.
void nntp_wake_on(int fd);
void nntp_wake_off(int fd);
// A descriptor whose owner is called by the loop, after the wait and before
// the channels' turns, with what poll reported for it (POLLIN, POLLOUT,
// errors and hang-ups). Watching a descriptor again replaces its events and
// call; the owner stops watching before it closes the descriptor.
using nntp_watch_call = void (*)(int fd, short revents);
void nntp_watch(int fd, short events, nntp_watch_call call);
void nntp_unwatch(int fd);

// ---- The loop clock ---------------------------------------------------------

// The current second as the loop last read it.
time_t nntp_loop_time();
// Reads the clock the loop uses (without moving the loop clock).
time_t nntp_clock();
// The clock the loop reads (null: now()). Tests move time with it.
void nntp_set_clock(time_t (*clock)());

// ---- Slots, accepting, relayed connections ----------------------------------

// A free slot (after chan_reset), or -1 with "Channels exhausted, panic %d".
int nntp_alloc_chan();
// Slots that nntp_alloc_chan could still hand out (of the 797).
int nntp_slots_free();
// Accepts every connection waiting on the listening socket.
void nntp_accept_pending();
// While on, connections wait on the listening socket, accepted later.
void nntp_accept_hold(bool on);
// True when a connection waits on the listening socket.
int nntp_listen_ready();
// Sets up one incoming connection: the given socket, or (socket < 0) one
// accepted from the listening socket; peer and local address texts may be
// null. The channel, or -1 when none was set up.
int newchan(int socket, const char* peer, const char* local);
// newchan for a socket handed over by number: only a connected stream
// socket that no channel holds is taken; -1 (logged) for anything else.
int nntp_adopt(int socket, const char* peer, const char* local);
// Takes a descriptor of this process's own (the datagram socket of a
// lookup) as a channel whose reader is its owner: no access check, no
// greeting; the loop polls it and calls chan_read_input when it is
// readable or its deadline (nntp_set_deadline) has come. The channel owns
// the descriptor from then on; -1 (the descriptor untouched) when no slot
// is free.
int nntp_attach(int socket, const sockaddr_in* peer);
// Gives a relayed connection its real client address and checks access
// again. The caller must have authenticated the relay.
void nntp_realip(int chan, const char* address);
// The greeting line of an open channel; static buffer.
const char* nntp_greeting(int chan);
// WELCOME text (at most 500 characters); "" for the standard greeting.
void nntp_set_welcome(const char* text);

// ---- Closing ----------------------------------------------------------------

// Closes the channel once its output is written (or after 20 s).
void chan_close_queue(int chan);
int nntp_closing(int chan);
// Closes at once: socket closed, chan_closed and ncmd_reset called, slot
// freed.
void chan_close_now(int chan);
// Releases a slot whose outgoing open failed (it holds no socket).
void nntp_drop_chan(int chan);
// In seconds ending in 2, releases the storage of empty output queues.
void nntp_free_unused();
