// The server's own timed work, which the background pass (upstream/suck_do)
// runs at its places in each pass and in its timed sets: the server keeps
// what the work is, the pass only when it runs.
// Single-threaded.
#pragma once

#include <ctime>

// Every pass: the ident lookups' answers, the next pieces of a linking
// slave's catch-up as its link takes them, and the notices batched for the
// slaves once they have waited their moment.
void server_timed_pass();
// Once a second (`second` the second the pass began in): the POP login
// checks, the own host's connections that did not settle, the notices
// batched for the slaves, a round of waiting on slaves whose output is held
// up, the slaves' group syncs, and on a slave the wait for the master's
// catch-up, the manager words handed to the master and the history lines
// the master wrote.
void server_timed_second(time_t second);
// Every 10 seconds: a slave's check of its link to the master, and the hit
// and cache lists the master writes for its readers.
void server_timed_ten();
// Every minute: the connection and posting figures written out and decayed,
// the wrong-password log, the reader counts of processes that ended, a
// slave's history reopened, paused readers let go.
void server_timed_minute();
