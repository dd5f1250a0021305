// kestrick: the control client. Sends one manager command to a running
// server and prints the answer, or with -adduser writes one entry of the
// users file without contacting the server.
//
// It asks for the connection's challenge ("fcmd_login", answered "388
// CHALLENGE is hash code", a line not printed, the challenge 32 hex digits:
// anything else gets no answer), then sends "fcmd <answer> <words>", where
// the answer proves the manager key (or the password) for that challenge
// and those words on an fcmd line (manager_answer, lib/manager_key.h), and
// every word of the program's command line from the manager word on is
// followed by one blank; "quit" follows at once and the answer is printed, CRs removed,
// until the server closes the connection; the greeting and goodbye lines
// only with -v. The key is looked at even while the host is
// shut out for wrong passwords, so the administrator on the server's host
// always gets in. Where neither the key nor kestrick.pass can be read (the
// setting MANAGER_PASSWORD standing in for the password), kestrick says so
// and sends nothing: it never makes a missing file, and never sends a
// guess that would count against its host. A key file that others than its
// owner may read or write is over (a copy may have been taken): kestrick
// puts a new key in its place, as the server would (lib/manager_key.h),
// and answers with that; where it cannot, it refuses it the same way as a
// password file open to others, the message naming the file and the mend. With -c FILE it works in
// FILE's directory, so the paths in FILE mean what they mean to the server
// started there.
//
// Exit status: 0 when the server did the word; 1 when it refused it (an
// answer line outside a report carries a 4xx or 5xx code, or says "181
// Unknown Manager command"; "500 Warning:" only warns); 2 when it could not
// be asked (no secret, no configuration file, no connection, no greeting, or
// the connection ended before "281 Completed", except after the words that
// end the server) and after a refused command line. -adduser: 0 when the
// user was written, 1 when not. The program's log lines go to the console:
// errors and warnings to standard error, info and debug lines are dropped.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "lib/cmdline.h"

inline constexpr int KESTRICK_ARGS_MAX = 30;  // program name included
inline constexpr int KESTRICK_CHUNK = 1000;
inline constexpr int KESTRICK_REFUSED = 1;
inline constexpr int KESTRICK_UNREACHABLE = 2;

enum class kestrick_mode { send, adduser };

struct kestrick_args {
  kestrick_mode mode = kestrick_mode::send;
  int slave = -1;            // -s N; -1 for the main port
  std::string config;        // -c FILE; "" for the default
  bool verbose = false;      // -v: the greeting and goodbye too
  std::string word;          // the manager word, as given
  std::string text;          // the command words, each followed by a blank
  std::string user;          // -adduser USER PASSWORD USERGROUPS
  std::string password;
  std::string groups;
};

// Reads the command line (argv[0] is the program) into a. The verdict: help,
// or the fault of a line that is refused: no word, an unknown switch, more
// than 29 arguments, a malformed -adduser.
cmdline kestrick_parse(int argc, char** argv, kestrick_args* a);

// The answer read line by line as its pieces come. The first line is the
// greeting; lines after "281 Completed" are the goodbye. A report runs from
// an empty line to a line ".": what it shows is never taken for a refusal.
struct kestrick_answer {
  std::string partial;       // the start of a line not yet ended
  int lines = 0;             // lines read
  std::string greeting;      // the first line
  bool greeted = false;      // it said 200 or 201
  bool in_report = false;
  bool refused = false;      // an answer line refused the word
  bool completed = false;    // "281 Completed" came
  std::string shown;         // lines to print, CRs removed; the caller empties it
};
// Takes a piece of the answer; verbose shows the greeting and goodbye.
void kestrick_answer_feed(kestrick_answer* a, const char* piece, int n, bool verbose);
// The connection closed: a last line without its line end counts too.
void kestrick_answer_end(kestrick_answer* a, bool verbose);
// 1 when the answer line refuses the word.
int kestrick_refusal(const std::string& line);
// The exit status for the answer to word (0, 1 or 2).
int kestrick_status(const kestrick_answer& a, const std::string& word);

// The server address: with -s N process N of a group, else the master (the
// one torva): its socket in the work area, else by TCP (127.0.0.1 at
// SLAVE_PORTS + N, or where the master listens; lib/server_addr.h).
std::string kestrick_address(const kestrick_args& a);
// Why -s N names no process of the group of torva.conf (SLAVE_N 2 or
// more, and N is SLAVE_N or more), "" otherwise. Such a line is never
// sent: nothing of the group listens there.
std::string kestrick_process_fault(const kestrick_args& a);
// The manager line with its CR LF.
std::string kestrick_fcmd_line(const char* password, const std::string& text);
// The password word for the challenge and the words after it: the hashed
// answer under the manager key of WORKAREA/manager.key, or under the
// manager password where no key can be read (a copy of kestrick.pass on
// another host, else the setting MANAGER_PASSWORD). 1, or 0 with *fault
// saying why there is none (a password file open to others is refused, as
// is a key file open to others that cannot be replaced); no missing file
// is made.
int kestrick_proof(const std::string& challenge, const std::string& words, std::string* proof,
                   std::string* fault);
// Sends the command and prints the answer on stdout; the exit status.
int kestrick_send(const kestrick_args& a);

// Removes the user's line from users.dat in CONFIG (rewritten through
// users.new, mode 0600, under a fresh header line). *old gets the removed
// line's password
// field, *message what happened. 1 when a line was removed; 0 when none was or
// users.dat could not be read; -1 when users.new could not be written.
int users_delete(const char* user, std::string* old, std::string* message);
// Appends "USER:PASSWORD:none:*:*:GROUPS" to users.dat (mode 0600); the
// password is stored in the crypt form of lib/user_password.h, its case
// kept; an empty one keeps old (a new user must be given one). 1 when
// written, else 0; *message says what happened.
int users_add(const char* user, const char* password, const char* groups, const std::string& old,
              std::string* message);

// The program: options, then sending or adding the user; the exit status.
int kestrick_main(int argc, char** argv);
