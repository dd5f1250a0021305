// Expire process steps and status (the part article acceptance needs).
#pragma once

// The age test of an incoming article's Date text: 1 refuse (older than
// TOO_OLD days, 35 when unset, or dated more than 4 days ahead unless
// FUTURE_OK), 0 accept.
int too_old_check(const char* date);

// Phase timers of the expire pass: start subtracts, stop adds the current
// second to the phase's accumulator.
void expire_timer_start(const char* phase);
void expire_timer_stop(const char* phase);
// Fails the running expire pass with the reason.
void expire_fail(const char* reason);
// Switches the age test of incoming articles off until the process ends.
void too_old_ignore();
// Traces the expire decisions of the history lines that hold the text.
void trace_expire(const char* text);

// One step of the in-process expire; its end calls suck_set_idle.
void expire_do();
// The progress text of the running expire job.
const char* expire_mode_text();
