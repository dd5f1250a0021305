// kestrick: the control client. Sends one manager command to a running
// server and prints the answer, or with -adduser writes one entry of the
// users file without contacting the server.
//
// It asks for the connection's challenge ("fcmd_login", answered "388 CODE
// is hash code", a line not printed), then sends "fcmd <answer> <words>",
// where the answer proves the manager key (or the password) for that code
// and every word of the program's command line that is not an option is
// followed by one blank; "quit" follows at once and the answer is printed,
// CRs removed, until the server closes the connection. The key is looked
// at even while the host is shut out for wrong passwords, so the
// administrator on the server's host always gets in. Exit status: 1 after a
// command was answered, 0 when a reply said "is still busy" and after a
// usage error, 2 when the server could not be reached (so that a script
// tells that from success). The program's log lines go to the console:
// errors and warnings to standard error, info and debug lines are dropped.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

inline constexpr int KESTRICK_ARGS_MAX = 30;  // program name included
inline constexpr int KESTRICK_SLAVE_PORTS = 7500;
inline constexpr int KESTRICK_CHUNK = 1000;
inline constexpr int KESTRICK_UNREACHABLE = 2;

enum class kestrick_mode { send, adduser, adduser_usage, too_many, bad_user };

struct kestrick_args {
  kestrick_mode mode = kestrick_mode::send;
  int slave = -1;            // -s N; -1 for the main port
  std::string config;        // -c FILE; "" for the default
  std::string text;          // the command words, each followed by a blank
  std::string user;          // -adduser USER PASSWORD USERGROUPS
  std::string password;
  std::string groups;
};

// The watch for "is still busy" over the chunks of an answer: the phrase
// counts also when it is split between two reads (the last 12 characters of
// each chunk are kept for the next).
struct kestrick_busy_scan {
  std::string tail;
  bool busy = false;
};
void kestrick_busy_feed(kestrick_busy_scan* scan, const char* chunk, int n);

// Reads the command line (argv[0] is the program).
kestrick_args kestrick_parse(int argc, char** argv);
// The server address: MYNAME and PORT; with -s N, 127.0.0.1 and
// SLAVE_PORTS + N (a process of a group listens on loopback only); without
// -s in a group (SLAVE_N 2 or more), the master's, as with -s 0.
std::string kestrick_address(const kestrick_args& a);
// The manager line with its CR LF.
std::string kestrick_fcmd_line(const char* password, const std::string& text);
// The password word for the challenge code: the hashed answer under the
// manager key of WORKAREA/manager.key, or under the manager password where
// no key can be read (a copy of kestrick.pass on another host).
std::string kestrick_proof(int code);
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
