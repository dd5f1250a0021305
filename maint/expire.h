// Expire process steps and status: expiry by rules as a sequence of short
// steps and the status report. The pass's failure flag, phase timers and
// time slices are store/expire_pace (the store's steps inside the pass use
// them); the too-old test of incoming articles is newsdb/too_old.
//
// A step is one call of expire_do. A normal server calls it from the
// background pass while the upstream client is in its expire state; the
// expire process (-expire) calls it in a loop and writes estatus.dat after
// every step. A step runs a pending maintenance mode, else a step of the pile
// pass (pile rules in expire.conf), else a step of the expire pass:
//
//   state 0  start: rules loaded, the first history line decided
//   state 1  the walk over history.dat, each line decided (expire_rule.h) and
//            written to the new history; it breaks for a delete phase when
//            the kill list is nearly full, resuming at the saved offset and
//            message-id
//   state 2  a delete phase (the store's doexpire), then back to the walk
//   state 3  the last delete phase; then the lines added to history.dat
//            since the walk reached its end are copied unchanged and the new
//            history is switched in
//   state 4  the end of the pass
//
// Crash safety: history.dat is replaced only after the last delete phase, so
// a crash at any point leaves every stored article named by a history line
// (a killed article's line may stay one pass longer).
//
// The rule pass writes the index and the history the master writes: in the
// expire process it runs only while it can take the spool's writer lock
// (store.lock in the work area), which it keeps to its end; otherwise it logs
// "expire: rule expiry must run in the server process" and fails.
//
// Steps are bounded by expire_quanta_get() seconds; a step of a normal server
// process ends early, after at least 20 ms, when a channel has something
// waiting (expire_step_yield); every walk resumes from its saved place.
//
// estatus.dat (work area): the status report of the expire process, replaced
// after every step:
//   "%sExpire started at %s %s, start %d%% end %d%% \r\n"
//   "  Processed %d removed %d forgotten %d deleting %d/%d/%d speed %g pass %d\r\n"
//     (lines decided, articles removed, history lines dropped, pairs
//     expired/deleting/articles removed, speed, pass)
//   "  Xover_mins %d, resort_mins %d, %s\r\n" (pile rules: "  Pile hist_mins ...")
//   ["Expire finished at: %s, Elapsed %d hours, %d minutes\n"] "\r\n"
//   ["%s Last expire failed (%s)\r\n"]  the failure of the pass, if any
//
// Single-threaded; the pass state belongs to the process that expires.
#pragma once

#include "newsdb/too_old.h"
#include "store/expire_pace.h"

struct string_object;

// One step.
void expire_do();
// The expire-groups pattern: while not empty, every pair whose group
// matches it is deleted.
void expire_groups_set(const char* pattern);
// "Daily expire report,start %d%% end %d%%" with the start use and the use
// now. Static buffer.
const char* expire_report();
// The status report (a string object of this unit, rebuilt by each call).
string_object* expire_status();
// Writes the status report to estatus.dat: 1 written, 0 failed.
int estatus_write();
// The pass state (0 idle), for the status texts.
int expire_state();

// Neighbours: the maintenance modes and the pile pass, which take the step
// when they have work. Each returns 1 when it ran the step.
int expire_modes_step();
void expire_pile();
// The progress text of the running expire job.
const char* expire_mode_text();


// The special modes of the next expire (one flag each; refeed names its
// feed), and clearing them all.
void expire_set_rebuild_index();
void expire_set_xover();
void expire_set_upgrade();
void expire_set_resort();
void expire_set_reindex();
void expire_set_refeed(int feed);
int expire_modes_clear();

// Pass data the maintenance modes keep up to date: the lines processed, the
// overview and resort seconds of the status report, the resort-chained flag
// (a resort finished since the pass began), and the start and finish marks.
int& expire_processed_ref();
int& expire_xover_seconds_ref();
int& expire_resort_seconds_ref();
bool& expire_resort_chained_ref();
void expire_mark_start();
void expire_mark_finish();
