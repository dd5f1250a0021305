// The pause of incoming articles and the acceptance's spam flag: state of
// the whole process that the receiving commands read and that the manager
// words, the maintenance passes, the acceptance and local posting set.
//
// A pause of all articles refuses every road that brings articles in (IHAVE,
// CHECK, TAKETHIS, XREPLIC, POST, a slave's posts); the IHAVE pause refuses
// the peers' offers only. Both share one reason, the last one given, which
// the refusals name. Each change is logged and flushed.
//
// The spam flag is set by the acceptance when it refused an article as spam
// and taken (read and cleared) by whoever answers for that article.
//
// Single-threaded; per process.
#pragma once

inline constexpr int INCOMING_REASON_MAX = 599;  // longer reasons are cut

// Sets or clears the pause of all incoming articles; the reason is kept.
void incoming_pause(int on, const char* reason);
// The same for IHAVE, CHECK and TAKETHIS only.
void incoming_pause_ihave(int on, const char* reason);
// All articles paused.
int incoming_paused();
// Peers' offers paused (by either pause).
bool incoming_offers_paused();
const char* incoming_pause_reason();

void spam_flag_set(int on);
// The flag, which is cleared.
int spam_flag_take();

// Tests only: no pause, no reason, the flag clear.
void incoming_reset();
