// Mail to news by POP3.
//
// CONFIG/getmail.conf, one rule a line (lines up to 598 characters):
//   get pop = HOST user = U pass = P group = GROUP
//   get pop = HOST user = U pass = P header = To [prepend = local.] [todot]
// "#" lines and empty lines are skipped. Rules are worked with the last line
// first, one POP3 connection (port POP_PORT, 110 when unset) at a time:
// USER, PASS, then RETR, (store), DELE per message until RETR fails, QUIT.
// Each mail becomes a local post (its header filtered, gateway lines
// added); a copy of the last one is WORKAREA/getmail.dat.
//
// Lines of any length are taken (the channel hands long ones on in pieces);
// a header's continuation lines stay with it; a mail that is only a header
// posts with an empty body. A mail without a Message-ID the history would
// take gets <DIGEST@getmail.gateway>, DIGEST the MD5 of the mail as it came
// (hex), so a mail fetched again after a lost link (POP3 deletes only at
// QUIT) is refused as a duplicate instead of posted twice.
//
// Each message is copied as it comes (dot-stuffing undone, CR LF lines) to
// WORKAREA/getmail.raw. A message that is not posted (the store refuses it
// other than as a duplicate, it is over ITEM_MAX, a control message, or it
// came through a gateway) is moved to WORKAREA/getmail.refused/ under a
// name of its own, the reason logged, and then deleted from the mailbox;
// one that cannot be kept there, or that the store could not save (disk
// short, incoming paused), is left in the mailbox and the link quits, so
// the next round fetches it again. What a stored mail queued for other sites
// is written before its DELE. The PASS line is never logged. The master (or
// a single process) only. Single-threaded.
#pragma once

#include <string>

struct getmail_rule {
  std::string user;
  std::string pass;
  std::string group;    // empty with a header rule
  std::string host;
  std::string header;   // lower-cased, ends with ':'; empty: group rule
  std::string prepend;
  bool todot = false;
};

void getmail_init();
void getmail_reload();
void getmail_conf_read();
void getmail_rule_parse(const char* line);
void getmail_rule_add(const getmail_rule& rule);
// Once a second: closes a silent POP3 link, reloads a changed getmail.conf.
void getmail_check();
// Starts a round over the rules (at most once a minute; getmail_run.cpp,
// apart so that the background pass's tests can stand in for it).
void getmail_run();
// Starts a round over the rules unless one runs or this is a reader; 1
// started (or no rules), 0.
int getmail_round();
int getmail_next();
void getmail_start();
void getmail_close(const char* reason);
void getmail_read(int chan, const char* line, int length);
// A piece of a line too long for a record (the channel layer's piece
// handler): the line is put together and taken as one, whatever its length.
void getmail_piece(int chan, const char* bytes, int length);
void getmail_reply(const char* line);
// A command to the POP3 host (a password never reaches the log); false,
// nothing sent, without a connection.
bool getmail_write(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line of a retrieved message: 1 at its end, else 0.
int getmail_store(const char* line);
// GETMAIL_FROM, or "torva-gateway@MYNAME" (static).
const char* getmail_from();
// "Getmail: ..." status line, "" without rules (static).
const char* getmail_status();
// The link's state (0 none) and the rule count, for the tests.
int getmail_state();
int getmail_rule_count();
