// The control client kestrick.
#include "companions/kestrick/kestrick.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>

#include "lib/cmdline.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/manager_password.h"
#include "lib/nntp_sock.h"
#include "lib/server_addr.h"
#include "lib/user_password.h"

namespace {

constexpr const char* USERS_HEADER =
    "#user:password:manager access(none,full):managed groups:full name:usergroups\n";
// A line holding this is an older header, replaced by the new one.
constexpr const char* USERS_HEADER_MARK = "#user:password:manager access(none,full):managed";

std::string format(const char* fmt, const char* a, const char* b = "") {
  char text[1400];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// Errors and warnings on the console; the rest is dropped.
void console_line(int kind, const char* text) {
  if (kind != L_ERROR && kind != L_WARN) return;
  std::fputs(text, stderr);
}

// A users.dat field must not break the line into more fields or lines.
bool field_ok(const std::string& text) { return text.find_first_of(":\r\n") == std::string::npos; }

// The first field of a line with more than 3 ':'-separated fields, and its
// second field; false for any other line.
bool user_fields(const std::string& line, std::string* user, std::string* password) {
  size_t first = line.find(':');
  if (first == std::string::npos) return false;
  size_t second = line.find(':', first + 1);
  if (second == std::string::npos || line.find(':', second + 1) == std::string::npos) return false;
  *user = line.substr(0, first);
  *password = line.substr(first + 1, second - first - 1);
  return true;
}

// One line of f with its line end; false at the end of the file.
bool read_line(FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    line->push_back(char(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

// True when the file exists, is not empty and does not end with a line end.
bool ends_unfinished(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool open = std::fseek(f, -1, SEEK_END) == 0 && std::fgetc(f) != '\n';
  std::fclose(f);
  return open;
}

int add_user(const kestrick_args& a) {
  std::printf("Set user (%s)\n", a.user.c_str());
  std::string old, message;
  // Another kestrick may rewrite users.dat at the same time: each holds the
  // directory's lock around its rewrite.
  std::string path = config_path("users.dat");
  int lock = lib_lock_dir(path.substr(0, path.rfind('/') + 1).c_str());
  int removed = users_delete(a.user.c_str(), &old, &message);
  std::fputs(message.c_str(), stdout);
  // users.dat was not rewritten: adding now would leave the user twice.
  int added = 0;
  if (removed >= 0) {
    added = users_add(a.user.c_str(), a.password.c_str(), a.groups.c_str(), old, &message);
    std::fputs(message.c_str(), stdout);
  }
  lib_unlock_dir(lock);
  return added ? 0 : 1;
}

constexpr const char* USAGE =
    "Usage: kestrick [-c FILE] [-s N] [-v] WORD [ARGUMENTS...]\n"
    "       kestrick -adduser USER PASSWORD USERGROUPS\n"
    "  send the manager WORD to the server of torva.conf and print its answer\n"
    "  (kestrick help lists the words); quote patterns: 'rec.*'\n"
    "  -c FILE     the server's torva.conf; its paths are taken from FILE's directory\n"
    "  -s N        process N of a jorsil group (port SLAVE_PORTS+N)\n"
    "  -v          show the server's greeting and goodbye as well\n"
    "  -adduser    write a users.dat line without asking the server\n"
    "  -h, --help  this text\n"
    "Exit status: 0 done, 1 refused by the server, 2 the server could not be asked\n";

enum kestrick_switch { SW_SLAVE, SW_CONFIG, SW_VERBOSE };
constexpr cmdline_switch switches[] = {
    {"-s", 1, true, cmdline_join::either},
    {"-c", 1, false},
    {"-v", 0, false},
};

// The words after which the server ends instead of closing its answer
// (exit and shutdown answer first).
constexpr const char* ending_words[] = {"crash_exit", "test_stack",   "crash_now",
                                        "abort_now",  "memdebug_die", "corrupt_mem"};

bool ends_server(std::string word) {
  lib_lower(word.data());
  for (const char* w : ending_words)
    if (word == w) return true;
  return false;
}

void answer_line(kestrick_answer* a, std::string line, bool verbose) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  bool first = a->lines++ == 0;
  if (first) {
    a->greeting = line;
    a->greeted = line.rfind("200", 0) == 0 || line.rfind("201", 0) == 0;
    if (verbose) a->shown += line + "\n";
    return;
  }
  if (a->completed) {
    if (verbose) a->shown += line + "\n";
    return;
  }
  a->shown += line + "\n";
  if (line == "281 Completed") {
    a->completed = true;
  } else if (a->in_report) {
    if (line == ".") a->in_report = false;
  } else if (line.empty()) {
    a->in_report = true;
  } else if (kestrick_refusal(line)) {
    a->refused = true;
  }
}

}  // namespace

void kestrick_answer_feed(kestrick_answer* a, const char* piece, int n, bool verbose) {
  a->partial.append(piece, size_t(n));
  size_t from = 0;
  for (size_t end; (end = a->partial.find('\n', from)) != std::string::npos; from = end + 1)
    answer_line(a, a->partial.substr(from, end - from), verbose);
  a->partial.erase(0, from);
}

void kestrick_answer_end(kestrick_answer* a, bool verbose) {
  if (!a->partial.empty()) answer_line(a, a->partial, verbose);
  a->partial.clear();
}

int kestrick_refusal(const std::string& line) {
  if (line.rfind("181 Unknown Manager command", 0) == 0) return 1;
  // Said before work that goes ahead.
  if (line.rfind("500 Warning:", 0) == 0) return 0;
  if (line.size() < 3 || (line[0] != '4' && line[0] != '5')) return 0;
  if (!lib_isdigit(static_cast<unsigned char>(line[1])) ||
      !lib_isdigit(static_cast<unsigned char>(line[2])))
    return 0;
  return line.size() == 3 || line[3] == ' ' ? 1 : 0;
}

int kestrick_status(const kestrick_answer& a, const std::string& word) {
  if (!a.greeted) return KESTRICK_UNREACHABLE;
  if (a.refused) return KESTRICK_REFUSED;
  if (a.completed || ends_server(word)) return 0;
  return KESTRICK_UNREACHABLE;
}

cmdline kestrick_parse(int argc, char** argv, kestrick_args* a) {
  *a = kestrick_args{};
  cmdline c;
  if (argc > KESTRICK_ARGS_MAX) {
    c.fault =
        "Too many arguments, on unix you must quote wild card arguments\n"
        "e.g. kestrick cached \"rec.*\"";
    return c;
  }
  if (argc > 1 && std::strcmp(argv[1], "-adduser") == 0) {
    a->mode = kestrick_mode::adduser;
    if (argc != 5) {
      c.fault = "-adduser needs USER PASSWORD USERGROUPS";
      return c;
    }
    a->user = argv[2];
    a->password = argv[3];
    a->groups = argv[4];
    if (!field_ok(a->user) || !field_ok(a->groups))
      c.fault = "the user name and the user groups may not hold ':' or line ends";
    return c;
  }
  c = cmdline_scan(argc, argv, switches, KESTRICK_ARGS_MAX, 1, true);
  for (const cmdline_item& item : c.items) {
    switch (item.sw) {
      case -1:
        if (a->word.empty()) a->word = item.value[0];
        a->text += item.value[0];
        a->text += ' ';
        break;
      case SW_SLAVE:
        a->slave = std::atoi(item.value[0]);
        break;
      case SW_CONFIG:
        a->config = item.value[0];
        break;
      case SW_VERBOSE:
        a->verbose = true;
        break;
    }
  }
  cmdline_need(&c, !a->word.empty(), "a manager WORD is needed");
  return c;
}

std::string kestrick_address(const kestrick_args& a) {
  return a.slave >= 0 ? server_addr_own_process(a.slave) : server_addr_own_master();
}

std::string kestrick_process_fault(const kestrick_args& a) {
  // Without a group (SLAVE_N below 2) -s N still reaches SLAVE_PORTS + N,
  // where a server may be listening by hand.
  long n = config_num(cfg::SLAVE_N);
  if (a.slave < 0 || n < 2 || a.slave < n) return "";
  return "the group has no process " + std::to_string(a.slave) + ": SLAVE_N " + std::to_string(n) + " in " +
         config_file_name() + " runs processes 0 (the master) to " + std::to_string(n - 1);
}

std::string kestrick_fcmd_line(const char* password, const std::string& text) {
  return std::string("fcmd ") + password + " " + text + "\r\n";
}

namespace {

// Writes out everything queued on the channel.
void send_all(int ch, const std::string& text) {
  nntp_write_str(ch, text.c_str());
  while (nntp_isopen(ch) && nntp_pending(ch))
    if (nntp_write_now(ch) <= 0 && !nntp_isopen(ch)) break;
}

// Prints what the answer has to show and empties it.
void show(kestrick_answer* answer) {
  std::fwrite(answer->shown.data(), 1, answer->shown.size(), stdout);
  std::fflush(stdout);
  answer->shown.clear();
}

// Reads up to the "388 CHALLENGE is hash code" line; what came before it
// (the greeting) goes into the answer. The line without its end (the
// caller looks at the challenge), or "" when the connection ended first or
// a line after the greeting refused it. What came after the line stays in
// *rest.
std::string read_challenge(int ch, kestrick_answer* answer, bool verbose, std::string* rest) {
  std::string text;
  char chunk[KESTRICK_CHUNK + 1];  // nntp_read ends what it read with a NUL
  for (;;) {
    size_t end;
    while ((end = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, end + 1);
      text.erase(0, end + 1);
      if (line.compare(0, 4, "388 ") == 0) {
        *rest = text;
        return line.substr(0, line.find_first_of("\r\n"));
      }
      kestrick_answer_feed(answer, line.data(), int(line.size()), verbose);
      if (answer->lines > 1) return "";
    }
    int n = nntp_read(ch, chunk, KESTRICK_CHUNK);
    if (n < 0) break;
    text.append(chunk, size_t(n));
  }
  kestrick_answer_feed(answer, text.data(), int(text.size()), verbose);
  kestrick_answer_end(answer, verbose);
  return "";
}

// What the status says beyond the answer itself, on standard error.
void explain(const kestrick_answer& answer, int status, const std::string& address) {
  if (!answer.greeted)
    std::fprintf(stderr, "kestrick: the server at %s did not take the connection%s%s\n",
                 address.c_str(), answer.lines ? ": " : "", answer.greeting.c_str());
  else if (status == KESTRICK_UNREACHABLE)
    std::fprintf(stderr, "kestrick: the connection to %s ended before the answer did\n",
                 address.c_str());
}

// The key, else the password, else the setting that stands in for it on
// the server when its file cannot be read; "" with *fault when none. A key
// or password file open to others is refused, as the server refuses it:
// nothing stands in for it.
std::string secret_of(std::string* fault) {
  std::string secret = manager_key_at(work_path("manager.key"), key_making::if_loose, fault);
  if (!secret.empty() || !fault->empty()) return secret;
  bool refused = false;
  if (const char* held = manager_password_peek(fault, &refused)) return held;
  if (refused) return "";
  return config_str(cfg::MANAGER_PASSWORD);
}

}  // namespace

int kestrick_proof(const std::string& challenge, const std::string& words, std::string* proof,
                   std::string* fault) {
  std::string secret = secret_of(fault);
  if (secret.empty()) return 0;
  *proof = manager_answer(secret, manager_purpose::word, challenge, words);
  std::fill(secret.begin(), secret.end(), '\0');
  return 1;
}

int kestrick_send(const kestrick_args& a) {
  // A guess would count against this host as a wrong password: without a
  // secret to prove nothing is sent.
  std::string fault;
  std::string secret = secret_of(&fault);
  if (secret.empty()) {
    std::fprintf(stderr, "kestrick: %s (WORKAREA of %s); nothing sent\n", fault.c_str(),
                 a.config.empty() ? config_file_name() : a.config.c_str());
    return KESTRICK_UNREACHABLE;
  }
  std::string address = kestrick_address(a);
  nntp_sockinit();
  nntp_force_blocking();
  int ch = nntp_open(address.c_str());
  if (ch < 0) {
    std::fill(secret.begin(), secret.end(), '\0');
    std::fprintf(stderr, "kestrick: cannot reach the server at %s\n", address.c_str());
    return KESTRICK_UNREACHABLE;
  }
  nntp_set_blocking(ch, 1);
  // The answer to the connection's challenge proves the key (or, where the
  // key cannot be read, the password) without either crossing the wire; a
  // key is looked at even while this host is shut out for wrong passwords.
  send_all(ch, "fcmd_login\r\n");
  kestrick_answer answer;
  std::string rest;
  std::string said = read_challenge(ch, &answer, a.verbose, &rest);
  if (said.empty()) {
    std::fill(secret.begin(), secret.end(), '\0');
    show(&answer);
    int status = answer.greeted && answer.refused ? KESTRICK_REFUSED : KESTRICK_UNREACHABLE;
    explain(answer, status, address);
    return status;
  }
  // An answer to anything else (a server that draws small numbers) could
  // be recorded and given again: none is made.
  std::string challenge = said.substr(4, said.find_first_of(" \t", 4) - 4);
  if (!manager_challenge_form(challenge)) {
    std::fill(secret.begin(), secret.end(), '\0');
    show(&answer);
    std::fprintf(stderr,
                 "kestrick: the server at %s gave no challenge of 32 hex digits (\"%s\"); nothing "
                 "sent\n",
                 address.c_str(), said.c_str());
    return KESTRICK_UNREACHABLE;
  }
  std::string proof = manager_answer(secret, manager_purpose::word, challenge, a.text);
  std::fill(secret.begin(), secret.end(), '\0');
  std::string line = kestrick_fcmd_line(proof.c_str(), a.text);
  send_all(ch, line + "quit\r\n");
  std::fill(line.begin(), line.end(), '\0');
  std::fill(proof.begin(), proof.end(), '\0');

  kestrick_answer_feed(&answer, rest.data(), int(rest.size()), a.verbose);
  show(&answer);
  char chunk[KESTRICK_CHUNK + 1];  // nntp_read ends what it read with a NUL
  for (;;) {
    int n = nntp_read(ch, chunk, KESTRICK_CHUNK);
    if (n < 0) break;
    if (n == 0) continue;
    kestrick_answer_feed(&answer, chunk, n, a.verbose);
    show(&answer);
  }
  kestrick_answer_end(&answer, a.verbose);
  show(&answer);
  int status = kestrick_status(answer, a.word);
  explain(answer, status, address);
  return status;
}

int users_delete(const char* user, std::string* old, std::string* message) {
  old->clear();
  std::string path = config_path("users.dat");
  std::string temp = config_path("users.new");
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) {
    *message = format("Could not read %s %s \n", path.c_str(), std::strerror(errno));
    return 0;
  }
  FILE* out = lib_fopen_private(temp.c_str(), "w");
  if (!out) {
    *message = format("Could not write %s %s \n", temp.c_str(), std::strerror(errno));
    std::fclose(in);
    return -1;
  }
  std::fputs(USERS_HEADER, out);
  bool dropped = false;
  std::string line, name, password;
  while (read_line(in, &line)) {
    if (user_fields(line, &name, &password) && name == user) {
      *old = password;
      dropped = true;
      continue;
    }
    if (line.find(USERS_HEADER_MARK) != std::string::npos) continue;
    std::fputs(line.c_str(), out);
  }
  std::fclose(in);
  bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0) written = false;
  if (!dropped) {
    std::remove(temp.c_str());
    *message = format("User %s does not exist\n", user);
    return 0;
  }
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    *message = format("Could not write %s %s \n", temp.c_str(), std::strerror(errno));
    std::remove(temp.c_str());
    return -1;
  }
  *message = format("User %s deleted\n", user);
  return 1;
}

int users_add(const char* user, const char* password, const char* groups, const std::string& old,
              std::string* message) {
  std::string stored = old;
  if (*password) {
    stored = user_password_make(password);
    if (stored.empty()) {
      *message = format("User %s not added, the password could not be hashed\n", user);
      return 0;
    }
  } else if (stored.empty()) {
    // An empty stored field lets any password in.
    *message = format("User %s needs a password, not added\n", user);
    return 0;
  }
  std::string path = config_path("users.dat");
  bool unfinished = ends_unfinished(path.c_str());
  FILE* f = lib_fopen_private(path.c_str(), "a");
  if (!f) {
    *message = format("Could not write %s %s \n", path.c_str(), std::strerror(errno));
    return 0;
  }
  if (unfinished) std::fputc('\n', f);
  std::fprintf(f, "%s:%s:none:*:*:%s\n", user, stored.c_str(), groups);
  if (std::fclose(f) != 0) {
    *message = format("Could not write %s %s \n", path.c_str(), std::strerror(errno));
    return 0;
  }
  *message = format("User %s successfully added to users.dat file\n", user);
  return 1;
}

int kestrick_main(int argc, char** argv) {
  log_set_writer(console_line);
  kestrick_args a;
  if (int status = cmdline_stop(kestrick_parse(argc, argv, &a), "kestrick", USAGE); status >= 0)
    return status;
  if (!a.config.empty()) {
    // The paths in FILE are the server's, relative to where it is started.
    size_t slash = a.config.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : a.config.substr(0, slash);
      if (!dir_change(dir.c_str())) {
        std::fprintf(stderr, "kestrick: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
        return KESTRICK_UNREACHABLE;
      }
    }
    config_file_set(a.config.c_str() + (slash == std::string::npos ? 0 : slash + 1));
  }
  // Without its file there is no server to ask.
  if (FILE* f = std::fopen(config_file_name(), "r")) {
    std::fclose(f);
  } else {
    std::fprintf(stderr, "kestrick: cannot read %s: %s\n",
                 a.config.empty() ? config_file_name() : a.config.c_str(), std::strerror(errno));
    return KESTRICK_UNREACHABLE;
  }
  // A bad setting is said, not acted on.
  config_read();
  config_exit_if_refused("kestrick", 2);
  if (a.mode == kestrick_mode::adduser) return add_user(a);
  if (std::string fault = kestrick_process_fault(a); !fault.empty()) {
    std::fprintf(stderr, "kestrick: %s; nothing sent\n", fault.c_str());
    return KESTRICK_UNREACHABLE;
  }
  return kestrick_send(a);
}
