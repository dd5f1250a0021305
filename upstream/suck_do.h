// The background pass: the server's clock.
//
// The select loop calls suck_do once at the end of every pass, after every
// channel was read and written. It runs the periodic duties of the process in
// fixed sets, in this order: the new-second set, then the sets due after more
// than 1, 10, 60, 180 (60 in a master of slaves), 800 and 7200 seconds, and
// last it steps the upstream client. A pass in the same second as the last
// one, with the client idle, returns after the ident step, so the loop may
// run many passes a second cheaply; while the client is busy the due sets and
// the client run in every pass.
//
// Invariants:
// - Every set is guarded by the time it last ran and the new-second set by
//   the last second it ran, so a nested call (the streaming fetch handlers
//   call suck_do to move the client on) runs only what is due.
// - The timers start at 0, so the first pass runs every set. Timers only move
//   forward when their set runs; a set overdue by several periods runs once.
// - No step's result stops the pass. A labelled step (with the unlabelled
//   ones before it) that took more than 2 s is logged "slow: %s %d seconds".
// - Time is the loop's clock (nntp_clock), which tests can move.
//
// Single-threaded.
#pragma once

// One background pass. Also called by the streaming fetch handlers right
// after they changed the upstream client's state.
void suck_do();
// The mail gateways' step of the new-second set, and at most one "stats:"
// line every 5 minutes (minutes 0, 5, 10 ... of the hour).
void gateway_checks();

// Upstream batch limits and idle limit as the 10-second set last read them:
// SUCK_BATCHN (100 when 0), SUCK_BATCHSIZE (5000000 when 0) and SUCK_TIMEOUT
// (300 when 0).
int suck_batchn();
long suck_batchsize();
int suck_timeout();

// Forgets every timer, so that the next pass runs every set again (a fresh
// start of the pass; tests).
void suck_do_reset();
