// The control client kestrick.
#include "companions/kestrick/kestrick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/manager_password.h"
#include "lib/nntp_sock.h"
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
  // The server rewrites users.dat too (an old password stored anew at its
  // login): both hold the directory's lock around their rewrite.
  std::string path = config_path("users.dat");
  int lock = lib_lock_dir(path.substr(0, path.rfind('/') + 1).c_str());
  int removed = users_delete(a.user.c_str(), &old, &message);
  std::fputs(message.c_str(), stdout);
  // users.dat was not rewritten: adding now would leave the user twice.
  if (removed >= 0) {
    users_add(a.user.c_str(), a.password.c_str(), a.groups.c_str(), old, &message);
    std::fputs(message.c_str(), stdout);
  }
  lib_unlock_dir(lock);
  return 1;
}

// A file for the news user's eyes alone (it holds password hashes).
FILE* open_private(const char* path, const char* mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
  int fd = open(path, flags, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

}  // namespace

void kestrick_busy_feed(kestrick_busy_scan* scan, const char* chunk, int n) {
  static constexpr std::string_view phrase = "is still busy";
  std::string text = scan->tail;
  text.append(chunk, size_t(n));
  if (text.find(phrase) != std::string::npos) scan->busy = true;
  size_t keep = phrase.size() - 1;
  scan->tail = text.size() > keep ? text.substr(text.size() - keep) : text;
}

kestrick_args kestrick_parse(int argc, char** argv) {
  kestrick_args a;
  if (argc > KESTRICK_ARGS_MAX) {
    a.mode = kestrick_mode::too_many;
    return a;
  }
  if (argc > 1 && std::strcmp(argv[1], "-adduser") == 0) {
    if (argc < 5) {
      a.mode = kestrick_mode::adduser_usage;
      return a;
    }
    a.mode = kestrick_mode::adduser;
    a.user = argv[2];
    a.password = argv[3];
    a.groups = argv[4];
    if (!field_ok(a.user) || !field_ok(a.groups)) a.mode = kestrick_mode::bad_user;
    return a;
  }
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "-s", 2) == 0) {
      if (lib_isdigit(static_cast<unsigned char>(arg[2])))
        a.slave = std::atoi(arg + 2);
      else if (i + 1 < argc)
        a.slave = std::atoi(argv[++i]);
      else
        a.slave = 0;
    } else if (std::strncmp(arg, "-c", 2) == 0) {
      if (i + 1 < argc) a.config = argv[++i];
    } else {
      a.text += arg;
      a.text += ' ';
    }
  }
  return a;
}

std::string kestrick_address(const kestrick_args& a) {
  std::string host = config_str(cfg::MYNAME);
  // In a group the news port is jorsil's, which would hand the manager to
  // a reader slave: the words go to the master unless -s names another.
  int process = a.slave >= 0 ? a.slave : config_num(cfg::SLAVE_N) >= 2 ? 0 : -1;
  if (process >= 0) {
    // The processes of a group listen on loopback only.
    long base = config_num(cfg::SLAVE_PORTS);
    if (base <= 0) base = KESTRICK_SLAVE_PORTS;
    return "127.0.0.1:" + std::to_string(base + process);
  }
  const char* port = config_str(cfg::PORT);
  return *port ? host + ":" + port : host;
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

// Prints a piece of the answer without its CRs.
void show(const char* text, size_t n) {
  std::string shown;
  for (size_t i = 0; i < n; i++)
    if (text[i] != '\r') shown.push_back(text[i]);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

// Reads up to the "388 CODE is hash code" line, printing what came before
// it (the greeting); the code, or -1 when the connection ended first. What
// came after the line stays in *rest.
int read_challenge(int ch, kestrick_busy_scan* scan, std::string* rest) {
  std::string text;
  char chunk[KESTRICK_CHUNK + 1];
  for (;;) {
    size_t end;
    while ((end = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, end + 1);
      text.erase(0, end + 1);
      if (line.compare(0, 4, "388 ") == 0) {
        *rest = text;
        return std::atoi(line.c_str() + 4);
      }
      kestrick_busy_feed(scan, line.data(), int(line.size()));
      show(line.data(), line.size());
    }
    int n = nntp_read(ch, chunk, KESTRICK_CHUNK);
    if (n < 0) break;
    text.append(chunk, size_t(n));
  }
  kestrick_busy_feed(scan, text.data(), int(text.size()));
  show(text.data(), text.size());
  return -1;
}

}  // namespace

std::string kestrick_proof(int code) {
  std::string key = manager_key_at(work_path("manager.key"), false);
  std::string proof = manager_answer(key.empty() ? manager_password() : key.c_str(), code);
  std::fill(key.begin(), key.end(), '\0');
  return proof;
}

int kestrick_send(const kestrick_args& a) {
  std::string address = kestrick_address(a);
  nntp_sockinit();
  nntp_force_blocking();
  int ch = nntp_open(address.c_str());
  if (ch < 0) return KESTRICK_UNREACHABLE;
  nntp_set_blocking(ch, 1);
  // The answer to the connection's challenge proves the key (or, where the
  // key cannot be read, the password) without either crossing the wire; a
  // key is looked at even while this host is shut out for wrong passwords.
  send_all(ch, "fcmd_login\r\n");
  kestrick_busy_scan scan;
  std::string rest;
  int code = read_challenge(ch, &scan, &rest);
  if (code < 0) return scan.busy ? 0 : 1;
  std::string proof = kestrick_proof(code);
  std::string line = kestrick_fcmd_line(proof.c_str(), a.text);
  send_all(ch, line + "quit\r\n");
  std::fill(line.begin(), line.end(), '\0');
  std::fill(proof.begin(), proof.end(), '\0');

  kestrick_busy_feed(&scan, rest.data(), int(rest.size()));
  show(rest.data(), rest.size());
  char chunk[KESTRICK_CHUNK + 1];
  for (;;) {
    int n = nntp_read(ch, chunk, KESTRICK_CHUNK);
    if (n < 0) break;
    if (n == 0) continue;
    chunk[n] = 0;
    kestrick_busy_feed(&scan, chunk, n);
    show(chunk, size_t(n));
  }
  return scan.busy ? 0 : 1;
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
  FILE* out = open_private(temp.c_str(), "w");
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
  FILE* f = open_private(path.c_str(), "a");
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
  kestrick_args a = kestrick_parse(argc, argv);
  switch (a.mode) {
    case kestrick_mode::too_many:
      std::printf(
          "Too many arguments, on unix you must quote wild card arguments\n"
          "e.g. kestrick cached \"rec.*\"\n");
      return 0;
    case kestrick_mode::adduser_usage:
      std::printf("Usage: kestrick -adduser username password usergroups\n");
      return 0;
    case kestrick_mode::bad_user:
      std::printf("The user name and the user groups may not hold ':' or line ends\n");
      return 0;
    default:
      break;
  }
  if (!a.config.empty()) config_file_set(a.config.c_str());
  config_read();
  if (a.mode == kestrick_mode::adduser) return add_user(a);
  return kestrick_send(a);
}
