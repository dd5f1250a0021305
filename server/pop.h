// POP3 login of readers and the web reader's xtauthent.
//
// With AUTH_POPHOST set, AUTHINFO PASS is proven against a mail server: the
// reader's input is held, the check is queued (at most POP_QUEUE_MAX wait)
// and one POP3 dialogue at a time (greeting, USER, PASS, QUIT on port 110
// of the host the user's "@domain" picks) decides; a success logs the
// reader in through the access rules with the users file trusting the name
// (users.h), a failure lets the access rules decide alone. Proven logins
// are remembered in a cache of AUTH_POPCACHE slots (1000 when 0). The
// reader's password is never written to a log or a channel trace.
//
// xtauthent ADDRESS USER PASSWORD: the web reader, proving the manager
// password, gives its user's real address and name; a wrong password counts
// toward the connection's manager login failures. Single-threaded.
#pragma once

inline constexpr int POP_QUEUE_MAX = 500;
inline constexpr int POP_TIMEOUT = 120;  // seconds a check may take

// Sets up the POP3 login cache (first command of the process).
void pop_init();
// The channel's slot is reset: its queued checks are dropped; a running
// check of that reader, or on that POP3 connection, ends.
void pop_channel_closed(int ch);
// AUTHINFO PASS with AUTH_POPHOST: 1 answered or queued, 0 refused at once.
int pop_login(int ch, const char* user, const char* password);
// Starts the next queued check when none runs; ends one that waited too
// long or lost its connection.
void pop_auth_step();
// Handler of state C_POP_READ.
int pop_auth_reply(int ch, char* record, int length);
int ncmd_xtauthent(int ch, const char* line);

// ---- Inner steps, open for tests ---------------------------------------------

// The mail server for the oldest queued user ("" when its domain is in no
// entry of AUTH_POPHOST); static text.
const char* pop_host_for_user();
// The user name given to the mail server: the text before "@"; static.
const char* pop_user_name(const char* user);
// Logs the reader in trusting the proven password and answers it.
void pop_accept(int ch, const char* user, const char* password);
// Ends the running check: the access rules decide for the oldest reader.
void pop_fail(const char* text);
// Drops the oldest entry, and every reader gone behind it.
void pop_queue_pop();
// Number of checks waiting (the running one included).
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
