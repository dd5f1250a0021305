// POP3 login of readers and the web reader's xtauthent.
//
// With AUTH_POPHOST set, AUTHINFO PASS is proven against a mail server: the
// reader's input is held and a POP3 dialogue of its own (greeting, USER,
// PASS, QUIT on port POP_PORT, 110 when unset, of the host the user's
// "@domain" picks) decides.
// The checks of different readers run side by side, each with its own
// connection and its own time-out (POP_TIMEOUT), so a silent mail server
// or a slow user holds nobody else; at most POP_QUEUE_MAX run at once. A
// success logs the reader in through the access rules with the users file
// trusting the name (users.h); a failure lets the access rules decide
// alone. Proven logins are remembered in a cache of AUTH_POPCACHE slots
// (1000 when 0). The reader's password is never written to a log or a
// channel trace, and is wiped when its check ends.
//
// xtauthent ADDRESS USER ANSWER: the web reader gives its client's address
// and user name, ANSWER proving the manager key for them: manager_answer
// (lib/manager_key.h) for xtauthent under the key of the connection's
// challenge (from "fcmd_login", used up by this line) and "ADDRESS USER";
// an answer made for an fcmd line is none. Nothing else is
// taken (neither the key as it is nor the manager password), so a guesser
// can neither get in nor lock the web reader out; a wrong answer counts
// toward the connection's manager login failures alone. From then on the
// connection's address (chan_ipnum) is the client's, so its wrong passwords
// and its posts count against that client; the access rules still judge
// the web reader's own address unless WEB_CLIENT_RULES is true.
// Single-threaded.
#pragma once

#include <ctime>
#include <string>

inline constexpr int POP_QUEUE_MAX = 500;
inline constexpr int POP_TIMEOUT = 120;  // seconds a check may take

// One reader's check with the mail server.
struct pop_lookup {
  std::string user;      // as the reader gave it with AUTHINFO
  std::string password;
  int reader;            // the reader's channel; -1 once it has gone
  int conn;              // the POP3 connection; -1 before it opened and once closed
  int step;              // 0 greeting, 1 after USER, 2 after PASS
  time_t started;        // 0 until the connection is opened
  bool ended;            // answered or failed; dropped by pop_queue_pop
};

// Sets up the POP3 login cache (first command of the process).
void pop_init();
// The channel's slot is reset: the check of that reader, or the one on
// that POP3 connection, ends.
void pop_channel_closed(int ch);
// AUTHINFO PASS with AUTH_POPHOST: 1 answered or started, 0 refused at once.
int pop_login(int ch, const char* user, const char* password);
// Opens the checks not yet started; ends those that waited too long, lost
// their connection or whose reader hung up.
void pop_auth_step();
// Handler of state C_POP_READ.
int pop_auth_reply(int ch, char* record, int length);
int ncmd_xtauthent(int ch, const char* line);

// ---- Inner steps, open for tests ---------------------------------------------

// The mail server for a user ("" when its domain is in no entry of
// AUTH_POPHOST); static text.
const char* pop_host_for_user(const char* user);
// The user name given to the mail server: the text before "@"; static.
const char* pop_user_name(const char* user);
// Logs the reader in trusting the proven password and answers it.
void pop_accept(int ch, const char* user, const char* password);
// Ends a check that failed: the access rules decide for its reader.
void pop_fail(pop_lookup& l, const char* text);
// Drops the checks that have ended.
void pop_queue_pop();
// Number of checks running.
int pop_queue_length();

// ---- The login cache -----------------------------------------------------------

// 1 when the user is cached with exactly this password.
int pop_cache_check(const char* user, const char* password);
// The slot of the user, -1 when none.
int pop_cache_find(const char* user);
void pop_cache_add(const char* user, const char* password);
// Empties the cache, or forgets one user (1 when it was cached).
void pop_cache_clear();
int pop_cache_forget(const char* user);
