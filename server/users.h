// Reader authentication and the users file.
//
// AUTHINFO USER/PASS logs a reader in through the access rules; a rule whose
// user field is "$lookup$" asks user_lookup, which tries in turn the user
// cache, users.dat, the external routine (none in this system), RADIUS and
// the system's password database (none in this system), and collects the
// user's groups (owned copies of kind USER that the caller frees with
// mem_strfree). A login that reaches the RADIUS step waits for the answer
// with its channel held, while the loop serves everyone else.
//
// users.dat (CONFIG directory): one user a line, "#" starts a comment line,
// fields separated by ":"; a line needs at least 6 fields. Field 1 is the
// user name, field 2 the password (empty: any password; a crypt hash; the
// old salted form "$1<salt>.<hash>"; else a plain password), field 6 the user's groups
// separated by blanks, commas or line ends. Fields 3 to 5 belong to the
// control client. The password forms are those of lib/user_password.h. The
// server creates the file empty (mode 0600) at start and never writes it
// otherwise: a login with an old salted line leaves it as it is, since a
// password found from its 20 bits would pass as well and, stored anew,
// shut the owner out. The start warns of such lines instead.
//
// The user cache keeps USER_CACHE entries (1000 when 0), each an owned copy
// of the name, the password used at the login and the groups; it lives for
// the process and is emptied by user_cache_flush. Passwords never reach a
// log. Single-threaded.
#pragma once

#include <string>

#include "lib/user_password.h"

// The field of a users.dat line that holds the password (from 0).
inline constexpr int USERS_PASSWORD_FIELD = 1;

// ---- The AUTHINFO command -------------------------------------------------------------

// A wrong password is answered "481 Authentication error ...". It counts
// against the client's address as well as the connection (login_fail.h):
// the answer waits a little longer after each wrong password of the
// address, a connection that gives LOGIN_FAILURES_MAX is closed after the
// last reply, and an address that keeps guessing is shut out for a growing
// time, during which its passwords are answered alike without being looked
// at.
int ncmd_authinfo(int ch, const char* line);
// The refusal of an AUTHINFO PASS whose password was looked at and found
// wrong (reply: the whole "481 ..." line): counted against the address and
// the connection, and sent once the address's delay is over, the channel
// reading nothing meanwhile; the connection's last try closes it.
void authinfo_refuse(int ch, const char* reply);
// The answer "281 Ok" to an AUTHINFO PASS whose password was right: the
// address is known for reader logins from now on (login_lock_good).
void authinfo_accept(int ch);
// Asked first when a channel's input is served: 1 while an answer of the
// channel is held back (and once more, when it went out at its moment),
// so nothing is read; 0 when there is none.
int user_answer_held(int ch);

// ---- Logins that wait for an outside lookup --------------------------------------------

// How a login that waited is answered: ok is what chan_login gave once the
// answer came; note is the caller's text given to user_login_async.
typedef void (*login_finish)(int ch, int ok, const char* note);
// chan_login for a login that may wait for the RADIUS server: 1 or 0 as
// chan_login when the rules decided at once (finish is not called); -1
// when a lookup started: the channel reads nothing more until
// finish(ch, ok, note) has answered it, from the select loop, with the
// rules applied again to the lookup's answer. Nothing is answered when the
// channel goes first.
int user_login_async(int ch, const char* password, login_finish finish, const char* note);
// True while the check of a login that may wait has started its lookup:
// the check's outcome does not count (access rules, chan_login).
int user_lookup_waiting();
// A channel's slot is reset: its waiting login and the lookups it owns or
// carries end.
void user_login_forget(int ch);
// Logins waiting.
int user_login_waits();

// ---- The lookup chain -------------------------------------------------------------------

// 1 accepted, 0 not. User and password are cut to 100 characters; found
// groups are appended to groups (at most max in all) and *count updated.
// Without a user name nothing is asked. The RADIUS step asks the server
// only for a login that may wait (user_login_async); elsewhere it refuses.
int user_lookup(const char* user, const char* password, char** groups, int* count, int max);
// The users.dat step: 1 when a line of the user accepts the password (or
// trust mode is on), with field 6 added to the groups.
int users_dat_lookup(const char* user, const char* password, char** groups, int* count, int max);
// Creates an empty users.dat when it cannot be opened for reading (start-up).
void users_dat_create();
// The lines of users.dat whose password is in the old salted form; with
// names, their user names too (blank-separated, cut short with "..." past
// 150 characters, to fit a log line). 0 without a file.
int users_dat_old_count(std::string* names);
// At start: a warning that counts and names those users, whose passwords
// the administrator is to set again (kestrick -adduser); nothing when
// there are none.
void users_dat_warn_old();
// At start and reload: a warning (conf_warning) for each line that is no
// user, with fewer than 6 fields (its file and line, never its text, which
// may hold a password), which every lookup skips; then users_dat_warn_old.
void users_dat_check();

// ---- Passwords --------------------------------------------------------------------------

// 1 when the given password matches the stored field of users.dat.
int user_password_check(const char* given, const char* stored);
// The hash and the stored form of a password: lib/user_password.h.

// ---- The user cache -----------------------------------------------------------------------

// 1 when an entry of the user (and exactly this password, unless trust mode
// is on) holds; its groups are appended to groups (at most max in all) and
// *count updated. The user name matches exactly with AUTH_CASE, else
// without regard to case (also for add and forget).
int user_cache_find(const char* user, const char* password, char** groups, int* count, int max);
// After a successful lookup: stores copies of the login and its groups,
// unless the lookup was answered from the cache.
void user_cache_add(const char* user, const char* password, char** groups, int n);
// Frees the first entry of the user; 1 when there was one.
int user_cache_forget(const char* user);
void user_cache_flush();

// ---- Trust mode -------------------------------------------------------------------------

// Set around a lookup whose password was verified elsewhere (POP3,
// xtauthent): a user then matches by name alone.
void user_trust_set(int on);
int user_trust();
