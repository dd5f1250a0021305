// The manager protocol on the NNTP port.
//
// "fcmd_login" gives the channel a new challenge, 128 random bits, the
// challenge of the hashed login. "fcmd PASSWORD WORD ARG1 ARG2 ARG3" runs
// one manager word: the line is split into words, the password word is
// checked, the word is looked up in the word tables, and every answer ends
// with "281 Completed". The password word is one of: the manager password
// byte for byte; the hashed answer, manager_answer (lib/manager_key.h)
// for an fcmd line under the manager password of the challenge and of the
// words after the answer on this line; or the same two forms of the manager key, which the
// server's own programs (kestrick, jorsil, vorn, the processes of a group)
// read from WORKAREA/manager.key. Every fcmd line uses up the challenge
// given before it, whether it proves anything or not: an answer is good for
// the one line it was made for, on the one connection, once.
// No login state is kept: each fcmd line proves the password on its own, and
// proving it gives the channel no other right. Wrong passwords count against
// the client's address across connections and processes (login_fail.h): an
// address that keeps guessing is locked out for a growing time, during
// which no password of it is looked at; the key is looked at even then, as
// it cannot be guessed, so kestrick on the server's host always gets in.
// fcmd is refused (by the dispatcher) to a channel whose
// access rule asks for a reader login it has not given, unless it comes
// from the server's own host with the manager key. The password never
// reaches a log line: the info line shows the literal word PASSWORD, a
// failure shows "XXXXX", and the words that carry a password as argument
// (password, test_access) show "XXXXX" in its place. Answers go out through
// ncmd_text_put, so a long one is never cut by the output queue's limit.
// Single-threaded.
#pragma once

#include <string_view>

inline constexpr int MANAGER_WORD_MAX = 99;   // characters kept of each word
inline constexpr int MANAGER_REST_MAX = 399;  // characters of a rest of line

// One split manager line. The texts are copies; line points at the caller's
// command line (for the rest-of-line arguments) and lives as long as it does.
struct manager_line {
  const char* line;
  char word[MANAGER_WORD_MAX + 1];  // lower-cased
  char arg1[MANAGER_WORD_MAX + 1];
  char arg2[MANAGER_WORD_MAX + 1];
  char arg3[MANAGER_WORD_MAX + 1];
};

// How a password word was accepted, or that it was not: wrong; not looked
// at because the address is locked out or held with its failures (locked);
// not looked at because too many wrong ones come in from elsewhere, the
// address having none of its own (held: to be tried again).
enum class manager_login { refused, locked, held, plain, hashed, key };
// The forms a password word may take: link, the key as it is (the words
// between the processes of a group); plain, the key or the manager password
// as they are (flushsite); plain_or_hashed, as plain or as the hashed answer
// (fcmd); key_answer, the hashed answer under the key alone (the web
// reader's xtauthent, which may cross a network).
enum class manager_forms { link, plain, plain_or_hashed, key_answer };

// Handler of "fcmd_login": a new challenge for the channel's next fcmd
// line, replied "388 <challenge> is hash code" (32 hex digits); 1.
int fcmd_hash_code(int ch, const char* line);
// Handler of "fcmd": one manager command, closed by "281 Completed"; 1.
int manager_command(int ch, const char* line);

// One reply line (or more) of a manager answer, in order with the rest.
void manager_reply(int ch, const char* text);
// printf-style manager_reply of at most 4000 characters.
void manager_replyf(int ch, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line saying the word was refused or failed: sent with the code 500 in
// front (blanks and tabs before the text dropped) unless it begins with a
// code of its own, so that a client tells it from a success: kestrick's
// exit status is 1 after such a line.
void manager_refuse(int ch, const char* text);
// printf-style manager_refuse of at most 4000 characters.
void manager_refusef(int ch, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The answer to a word no table holds: "181 Unknown Manager command, try
// HELP".
void manager_unknown(int ch);
// Called by a word whose answer waits on others (newgroup on a master whose
// slaves confirm the group): no "281 Completed" when the word returns, and
// the channel's next lines wait. manager_answer_end sends the closing line
// (when the channel is still open) and reads the channel again.
void manager_answer_later(int ch);
void manager_answer_end(int ch);
// The command text of the log line: the word and its arguments, the
// password arguments replaced by XXXXX (static buffer).
const char* manager_log_text(const char* line);

// Splits the word (lower-cased) and the three arguments out of the line.
void manager_split(const char* line, manager_line* m);
// Checks a password word against the manager password now in kestrick.pass,
// plain first, then as the hashed answer of an fcmd line (manager_purpose::
// word) for the challenge and the words after the answer; without a
// challenge there is no hashed answer. An empty manager password accepts
// nothing.
manager_login manager_login_check(const char* given, std::string_view challenge,
                                  std::string_view words);
// Every password word a client gives goes through here. The manager key (as
// it is, or with plain_or_hashed as the hashed answer of an fcmd line for
// the challenge and the words; with key_answer only as the answer of an
// xtauthent line) is taken at any time (key). Otherwise, unless the word is
// the links' or xtauthent's (the key alone), the word is checked with
// manager_login_check under the lock-out of the channel's address
// (server/login_fail.h): while the address is shut out, or a bound holds
// it, the word is not looked at (locked, or held for an address without
// failures); a wrong one counts against the address, a right one makes it
// known (login_lock_good). A server link (chan_is_trusted) proved the key
// already and is not held by the lock-out.
manager_login manager_login_try(int ch, const char* given, manager_forms forms,
                                std::string_view challenge = {}, std::string_view words = {});
// 1 when the fcmd line's password word proves the manager key as fcmd
// takes it: as it is, or as the hashed answer to the channel's challenge,
// which stays for fcmd to take. Nothing else is looked at and nothing counted.
bool manager_key_proved(int ch, const char* line);
// Counts a refused password word against its connection: the
// LOGIN_FAILURES_MAX-th closes it, logged as "WHAT failures ... closing".
void manager_password_failed(int ch, const char* what);

// Where a word acts in a group of processes (jorsil's master and slaves):
// own, in the process it reaches (what it shows, its log, its channels, its
// caches and tests); master, in the master, which holds the store, the
// groups, the history, the upstream client and the feeds (a slave hands the
// word to its master and answers with the master's answer); every, in the
// master and then in each slave, for what every process reads for itself
// (the settings, access.conf, the user cache, the full-text index). The
// master's answer to a word that is not own waits until every linked slave
// has applied what the word changed (slave_sync_begin).
enum class manager_reach { own, master, every };
// The reach of a word of the tables (lower case); own for a word none holds.
manager_reach manager_word_reach(const char* word);
// The master's answer to the word goes out at once, not after the slaves'
// confirmation: killslaves, whose slaves are ending.
void manager_answer_unsynced();
// Master: runs the words of a manager line a slave handed over ("WORD ARG1
// ..."), answered on ch like an fcmd line; 1.
int manager_relayed(int ch, const char* words);

// The word tables. The first table is searched in two sections around the
// second table: first (from "cancel" through "upgrade") and rest (from
// "stats" through "refeed", then "help"). Each runs the word when it holds it
// and returns 1, else 0 with nothing sent.
enum class manager_section { first, rest };
int manager_words(int ch, const manager_line& m, manager_section section);
// The second table (spool rebuild, upgrade, import, index and group-file
// words): 1 when it knew the word and ran it, 0 otherwise.
int manager_maintenance(int ch, const char* word, const char* arg1);
// The reach of a word of the second table; false when it holds none.
bool manager_maintenance_reach(const char* word, manager_reach* reach);
