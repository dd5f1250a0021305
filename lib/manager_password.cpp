#include "lib/manager_password.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_proc.h"
#include "lib/log.h"

namespace {

constexpr int PASSWORD_MAX = 19;
constexpr int NEW_LENGTH = 18;

char password[PASSWORD_MAX + 1];

bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first word of at most the first 19 characters of a line.
void first_word(const char* line) {
  char head[PASSWORD_MAX + 1];
  strncpy0(head, line, PASSWORD_MAX);
  const char* p = head;
  while (*p == ' ' || *p == '\t') p++;
  int n = 0;
  while (p[n] && !ends_word(p[n])) n++;
  std::memcpy(password, p, size_t(n));
  password[n] = 0;
}

enum class read_result { ok, missing, blank, refused };

// Why the file was refused at the last read, "" when it was not.
std::string refusal;

read_result read_file(const char* path) {
  FILE* f = xfopen(path, "r");
  if (!f) return read_result::missing;
  refusal = secret_file_fault(fileno(f), path);
  if (!refusal.empty()) {
    xfclose(f);
    password[0] = 0;
    return read_result::refused;
  }
  char line[PASSWORD_MAX + 1];
  if (!std::fgets(line, sizeof line, f)) line[0] = 0;
  xfclose(f);
  first_word(line);
  return password[0] ? read_result::ok : read_result::blank;
}

// The whole file anew with mode 0600: a temporary file renamed over it.
// Without replace, a file another process put in place meanwhile is kept
// (processes starting together agree on the first password).
int write_file(const char* text, bool replace) {
  char path[1300];
  strncpy0(path, work_path("kestrick.pass"), sizeof path - 1);
  char temp[1320];
  std::snprintf(temp, sizeof temp, "%s.XXXXXX", path);
  int fd = mkstemp(temp);
  if (fd < 0) {
    filemsg("Can't write %s \n", path);
    return 0;
  }
  size_t length = std::strlen(text);
  bool ok = write(fd, text, length) == ssize_t(length) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && !replace) {
    bool placed = link(temp, path) == 0 || errno == EEXIST;
    unlink(temp);
    if (placed) return 1;
    filemsg("Can't write %s \n", path);
    return 0;
  }
  if (!ok || std::rename(temp, path) != 0) {
    filemsg("Can't write %s \n", path);
    unlink(temp);
    return 0;
  }
  return 1;
}

int password_create(bool replace);

}  // namespace

const char* manager_password() {
  char path[1300];
  strncpy0(path, work_path("kestrick.pass"), sizeof path - 1);
  read_result r = read_file(path);
  // A file others may read is no password: nothing stands in for it and it
  // is not replaced. Said once, not at every manager word.
  static std::string told;
  if (r == read_result::refused) {
    if (told != refusal) emsg("%s\n", refusal.c_str());
    told = refusal;
    return password;
  }
  told.clear();
  if (r == read_result::blank) {
    emsg("kestrick.pass was blank\n");
    file_delete(path);
  }
  if (r != read_result::ok && password_create(false)) r = read_file(path);
  if (r != read_result::ok) first_word(config_str(cfg::MANAGER_PASSWORD));
  return password;
}

const char* manager_password_peek(std::string* fault, bool* refused) {
  char path[1300];
  strncpy0(path, work_path("kestrick.pass"), sizeof path - 1);
  read_result r = read_file(path);
  if (refused) *refused = r == read_result::refused;
  if (r == read_result::ok) return password;
  if (r == read_result::refused) {
    *fault = refusal;
    return nullptr;
  }
  *fault = std::string("cannot read ") + path + ": " +
           (r == read_result::blank ? "it holds no password" : std::strerror(errno));
  return nullptr;
}

int manager_password_new() { return password_create(true); }

int manager_password_set(const char* text) { return write_file(text, true); }

namespace {

int password_create(bool replace) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned letters = sizeof alphabet - 1;
  char text[NEW_LENGTH + 1];
  int n = 0;
  while (n < NEW_LENGTH) {
    unsigned char bytes[32];
    if (!lib_random(bytes, sizeof bytes)) {
      filemsg("Can't write %s \n", work_path("kestrick.pass"));
      return 0;
    }
    // Rejecting bytes past the last whole multiple keeps every letter equally likely.
    for (unsigned char b : bytes)
      if (n < NEW_LENGTH && b < 256 / letters * letters) text[n++] = alphabet[b % letters];
  }
  text[n] = 0;
  return write_file(text, replace);
}

}  // namespace
