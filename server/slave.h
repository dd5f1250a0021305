// Master and slave processes: the link between a master and its slave
// readers. The master's side lives in slave.cpp, the slave's in master.cpp
// (master.h).
//
// The master keeps a table of up to 200 slaves {link channel, number}; an
// entry whose channel closed is -1 and is reused by the next setslave.
// Notices for all slaves collect in one batch: new groups and buckets in at
// most 2000 bytes, sent when they pass 1500 bytes, and the newest range of
// each group that changed, sent after them. The batch goes at the end of a
// loop pass once 50 ms have passed since the last (so that a slave sees a
// new article at once and is woken a few times a second however fast
// articles come), when the manager flushes it, once a second, or at 1500
// ranges.
// Single-threaded.
#pragma once

#include <ctime>
#include <string>

#include "server/master.h"

inline constexpr int SLAVE_TABLE_MAX = 200;
// Seconds a manager's answer waits for the slaves to confirm a change.
inline constexpr int SLAVE_SYNC_SECONDS = 10;

void master_open();
void slave_request_timeout(int ch);
// Every channel that closes: a slave's link leaves the table.
void slave_lost(int ch);
// A slave's HEAD, BODY, ARTICLE and STAT (master_request_type 1 to 4) and
// XHDR, XPAT and XOVER (6 to 8, the command line given) by a message-id its
// own history lacks: the master is asked and the command re-run with its
// answer.
void master_lookup(int ch, const char* msgid, int type, const char* line = nullptr);
int slave_command(int ch, const char* line);
int master_xhlookup(int ch, const char* line);
int slave_xactive(int ch, const char* line);
// "xcancel GID NUMBER FLAG" on the master link: the master took a cancel.
int slave_xcancel(int ch, const char* line);
int slave_xhresult(int ch, const char* line);
int slave_xtpost(int ch, const char* line);
// Sends the batched notices to the slaves (manager, once a second).
void slave_batch_flush();
// The end of a loop pass: the batch goes when it has waited long enough,
// else the loop wakes for it then.
void slave_batch_pass(long now_ms);
// A slave's link to its master: 1 open (reopened when it was found closed).
int master_link_check();
// A slave's post handed to the master; 1 when sent, 0 without a master link.
struct string_object;
int master_post(int ch, string_object* article);
// Sends the batch, then "fcmd KEY WORDS" to every slave: each runs the
// manager words for itself (manager_reach::every).
void slaves_run(const char* words);
// slaves_run of "reload".
void slaves_reload();
// While on, no xactive lines are batched for the slaves.
void slave_xactive_stop(int on);

// Master side.
// Takes a slave's link; it is told of the groups made since this process
// started, which the group table it read may lack.
void slave_add(int ch, const char* line);
// The text to every slave in the table; closed entries are dropped.
void slave_broadcast(const char* text);
// One round of waiting for slaves whose output is held up (once a second).
void slave_wait();
// Slaves in the table now.
int slave_count();
// Sends the next pieces of the catch-ups of slaves that linked, as far as
// their links have taken the earlier ones (every background pass).
void slave_catch_up_steps();
// Master: sends the notices batched so far and then "xsync TOKEN" to every
// linked slave, which answers "xsynced TOKEN N" once it has applied what
// came before on its link. 1 when the manager's answer on that channel
// waits for the answers (manager_answer_later); it ends when every slave
// has answered or lost its link, or at the deadline, naming those that did
// not answer. 0, answering nothing, when no slave is linked. A wait whose
// manager's channel closes is dropped (slave_lost, which every closing
// channel passes).
int slave_sync_begin(int manager, time_t now);
// Ends the waits past their deadline (once a second).
void slave_sync_sweep(time_t now);
// The batch not yet sent, as it would go (tests).
std::string slave_batch_text();
// Empties the table and the batch (tests).
void slave_table_reset();
