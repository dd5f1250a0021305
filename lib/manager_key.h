// The manager key WORKAREA/manager.key: the credential the system's own
// programs prove themselves with, beside the manager password.
//
// The password (kestrick.pass) is for people: an administrator may set a
// short one, and whoever guesses it is the manager, so every wrong guess of
// it counts against its address (server/login_fail.h). The key is for the
// programs that run as the news user on the server's host: kestrick, jorsil,
// vorn and the processes of a group. Nobody sets it and nobody types it:
// 64 hex digits from the system's random source, in a file only its owner
// may read, so guessing it is hopeless and a proof of it is looked at even
// while the address it comes from is shut out. kestrick answers the
// challenge of "fcmd_login" with it (manager_answer), the links between
// the processes of a group (xtslave, xjorsil, xtrealip) and vorn's flushsite
// carry it as it is.
//
// The manager login's challenge is 128 bits from the kernel's random source
// (manager_challenge), fresh at every "fcmd_login" and good for one fcmd
// line; the answer is the keyed hash of the line's purpose (manager_purpose),
// the challenge and the words the line carries after it, so a recorded
// answer proves nothing on another connection, nor for another word on the
// same one, nor for another kind of line.
//
// File: the 64 digits, nothing else, mode 0600. The first program that finds
// it missing makes it: written to a temporary file and linked into place,
// so a reader never sees half a key and processes starting together agree on
// one. A file that does not hold a key is replaced. One that others than its
// owner may read or write is never used: a copy may have been taken, and a
// chmod would make that copy good again. The first program of the news
// user to see it so (the server, jorsil, vorn, kestrick) puts a new key in
// its place, logged; one that cannot refuses it, naming the mend (remove the
// file: a new key is made). Single-threaded.
#pragma once

#include <string>
#include <string_view>

inline constexpr int MANAGER_KEY_SIZE = 64;        // hex digits
inline constexpr int MANAGER_CHALLENGE_SIZE = 32;  // hex digits: 128 bits

// How far a reader of a key file may go to have a key.
enum class key_making {
  none,      // a copy of the key (the web reader's): read, never written
  if_loose,  // the work area's key, read by a client: a loose one is replaced,
             // a missing one is not made (a client that reads another host's
             // work area must not invent a key the server never heard of)
  always,    // the server's own: made when missing, replaced when loose or no key
};
// The key in WORKAREA/manager.key (key_making::always); "" when it can be
// neither read nor made, or is refused (logged). Read once and kept while
// the file stays as it was (one stat a call): read again, and checked
// again, once it changed in any way. Static buffer, overwritten when the
// file is read again.
const char* manager_key();
// The same for the file at path (jorsil, which reads its own settings;
// kestrick; the web reader's copy). A key file open to others gives ""
// with *refusal (when given) saying so, the file and the mend named, unless
// make lets it be replaced and it was; *refusal is "" otherwise.
std::string manager_key_at(const std::string& path, key_making make,
                           std::string* refusal = nullptr);
// The refusal text of WORKAREA/manager.key when it is open to others and
// cannot be replaced (a loose one is replaced here, logged), else that of
// kestrick.pass when others than its owner may read or write it; "" when
// neither (a missing file included). The server and jorsil do not start on
// such a file.
std::string manager_files_fault();
// A new challenge of the manager login: MANAGER_CHALLENGE_SIZE lower-case
// hex digits, "" when the system has no random bytes to give.
std::string manager_challenge();
// 1 when the text has the form of a challenge.
int manager_challenge_form(std::string_view text);
// What an answer is made for. Its label is part of what is hashed, so an
// answer made for one use proves nothing for another, whatever the words.
enum class manager_purpose {
  word,       // "fcmd ANSWER WORDS": a manager word and its arguments (label "fcmd")
  xtauthent,  // "xtauthent ADDRESS USER ANSWER": the web reader vouching for a
              // client, words "ADDRESS USER" (label "xtauthent")
};
// The answer that proves a secret (the key or the manager password) for one
// line: HMAC-SHA-256 under the secret of the purpose's label, a blank, the
// challenge, a blank and the words the answer covers (on an "fcmd" line the
// manager word and its arguments as sent; blanks and tabs before them not
// counted, the line end neither), as 64 lower-case hex digits. The client
// that sends the line and the server that checks it both call this.
std::string manager_answer(std::string_view secret, manager_purpose purpose,
                           std::string_view challenge, std::string_view words);
// lib_secret_equal, where an empty expected text (no secret to be had)
// equals nothing.
bool manager_secret_equal(const char* given, const char* expected);
