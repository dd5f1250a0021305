// Master and slave processes: the link between a master and its slave
// readers.
#pragma once

void master_open();
void slave_request_timeout(int ch);
void slave_lost(int ch);
// A slave's HEAD (type 1), BODY (2), ARTICLE (3) and STAT (4) by message-id:
// the master is asked and the command re-run with its answer.
void master_lookup(int ch, const char* msgid, int type);
int slave_command(int ch, const char* line);
int master_xhlookup(int ch, const char* line);
int slave_xactive(int ch, const char* line);
int slave_xhresult(int ch, const char* line);
int slave_xtpost(int ch, const char* line);
// Sends the batched notices to the slaves (background pass, manager).
void slave_batch_flush();
// A slave's link to its master: 1 open (reopened when it was found closed).
int master_link_check();
// A slave's post handed to the master; 1 when sent, 0 without a master link.
struct string_object;
int master_post(int ch, string_object* article);
// Sends the batch, then the reload command to every slave.
void slaves_reload();
// While on, no xactive lines are batched for the slaves.
void slave_xactive_stop(int on);
