// News-to-mail gateway: the rules, their two files, the matching with its
// daily limits, the XTOMAIL command and the per-second check that drives the
// sender (tomail_send.h).
//
// Rules come from CONFIG/tomail.conf (the administrator's, user "nobody")
// and from the journal WORKAREA/tomail.dat that XTOMAIL appends to. The
// journal is tab separated, every line ending in a tab and a newline:
//   "add\t<time>\t<user>\t<group>\t<to>\t<subject>\t<thread>\t\n"
//   "del\t<time>\t<group>\t<to>\t\n"
// It is read 599 bytes a line, so XTOMAIL refuses any add or del whose line
// would pass 597 characters, and any value holding a tab or control byte.
// A reader's rule for an address that has not said yes to that reader
// waits in WORKAREA/tomail.wait until it does (see tomail_command).
// At the first tomail_init it is compacted (tomail.new, then renamed over
// tomail.dat): adds that a later del names (recipient without regard to
// case, as the live removal) and duplicates go, no del line is left.
//
// Each group number has a chain of rules, newest first; the table grows
// with the group table. Recipients are shared records (one per address
// without regard to case) whose mark lets an article reach each recipient
// once. Rules are owned here; recipient records are never freed.
// Single-threaded.
#pragma once

#include <ctime>
#include <string>

struct string_object;
struct tomail_recipient;

// One rule (also an entry of the journal listings).
struct tomail_rule {
  int group = -1;                       // group number
  std::string to;                       // recipient address as given
  std::string subject;                  // lower-cased pattern, empty: none
  std::string thread;                   // lower-cased pattern, empty: none
  std::string user;                     // "nobody" or the reader
  std::string sender;                   // lower-cased, empty: none
  std::string from;                     // lower-cased, empty: none
  long items_today = 0;                 // daily counters
  long bytes_today = 0;
  long added = 0;                       // journal listings only
  int journal = 0;                      // 1 from tomail.dat
  tomail_recipient* rcpt = nullptr;     // shared recipient record
  tomail_rule* next = nullptr;          // same chain, older
};

struct tomail_recipient {
  std::string address;
  int refs = 0;
  long mark = 0;  // the tomail_match call that last reached it
};

// (Re)builds the rules: at start (then also compacts the journal) and when
// tomail.conf changed.
void tomail_init();
// Once a second: the daily reset, the journal lines added since, the idle
// link, a changed tomail.conf and a ready batch.
void tomail_check();
// An article just stored: 1 tested against the rules, 0 not (too large, no
// rules). Declared also in lib/hooks.h.
int tomail_match(const char* subject, const char* thread, const int* groups, int count,
                 const char* location, long size);
// XTOMAIL: the whole command line and the channel's user ("" without a
// login); the answer goes into reply. 1 or 0. Every use needs a login;
// show lists the caller's own rules (the manager's show_tomail lists all).
// A user's first rule for an address waits in WORKAREA tomail.wait, and the
// address is mailed a code; "confirm = CODE" from the same user puts the
// rules waiting with that code into the journal. Unconfirmed rules lapse
// after seven days; at most ten addresses wait for one user.
int tomail_command(const char* line, const char* user, string_object* reply);
// 1 added or already there, 0 not added (no such group).
int tomail_rule_add(const char* user, const char* group, const char* to, const char* subject,
                    const char* thread, int journal, const char* sender, const char* from);
// Removes every journal rule of the group whose recipient equals to
// without regard to case.
void tomail_rule_remove(const char* group, const char* to);
void tomail_rules_free();
void tomail_limits_reset();
int tomail_rule_count();
// "Tomail: ..." status line, "" without rules (static).
const char* tomail_status();
// The manager word show_tomail: one line per rule.
void show_tomail(int ch);
// In place: every '.' becomes '-', or every '-' becomes '.'.
char* dots_to_dashes(char* text);
char* dashes_to_dots(char* text);

// Pieces, for the tests.
void tomail_conf_parse(const char* line);
void tomail_journal_read();
void tomail_rewrite();
// The journal's rules for the group pattern and recipient ("" any) of the
// user (null: every user's).
int tomail_show(const char* group, const char* to, const char* user, string_object* reply);
// Forgets everything (rules, counters, start) as a new process would.
void tomail_reset_all();
