#include "lib/manager_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hmac.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"

namespace {

bool is_key(const char* text, size_t n) {
  if (n != size_t(MANAGER_KEY_SIZE)) return false;
  for (size_t i = 0; i < n; i++)
    if (!std::strchr("0123456789abcdef", text[i]) || !text[i]) return false;
  return true;
}

// Lower-case hex digits of the bytes.
void hex_of(const unsigned char* bytes, size_t n, char* text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    text[2 * i] = hex[bytes[i] >> 4];
    text[2 * i + 1] = hex[bytes[i] & 15];
  }
}

enum class key_file { ok, missing, no_key, refused };

// The key in the file, or "" (missing, unreadable, not a key, or open to
// others: *refusal says so).
std::string read_key(const std::string& path, key_file* state, std::string* refusal) {
  *state = key_file::no_key;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) *state = key_file::missing;
    return "";
  }
  *refusal = secret_file_fault(fd, path.c_str());
  if (!refusal->empty()) {
    close(fd);
    *state = key_file::refused;
    return "";
  }
  char text[MANAGER_KEY_SIZE + 2];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  std::string key;
  if (n > 0) {
    size_t length = size_t(n);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) length--;
    if (is_key(text, length)) key.assign(text, length);
  }
  explicit_bzero(text, sizeof text);
  if (!key.empty()) *state = key_file::ok;
  return key;
}

// A new key in place of none (or, with replace, of one that is not a key).
bool make_key(const std::string& path, bool replace) {
  unsigned char bytes[MANAGER_KEY_SIZE / 2];
  if (!lib_random(bytes, sizeof bytes)) return false;
  char text[MANAGER_KEY_SIZE];
  hex_of(bytes, sizeof bytes, text);
  explicit_bzero(bytes, sizeof bytes);
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return false;
  bool ok = write(fd, text, sizeof text) == ssize_t(sizeof text) && fsync(fd) == 0;
  explicit_bzero(text, sizeof text);
  if (close(fd) != 0) ok = false;
  if (ok) ok = replace ? std::rename(temp.c_str(), path.c_str()) == 0
                       : link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  unlink(temp.c_str());
  return ok;
}

}  // namespace

std::string manager_key_at(const std::string& path, bool make, std::string* refusal) {
  // Every password word a client gives asks for the key: a key that cannot
  // be had is logged once, not once a guess.
  static bool told = false;
  std::string refused;
  key_file state = key_file::no_key;
  std::string key = read_key(path, &state, &refused);
  if (refusal) *refusal = refused;
  if (state == key_file::refused) {
    // Never replaced: the administrator mends the mode, and the key the
    // other programs hold stays the key.
    if (make && !told) emsg("%s\n", refused.c_str());
    told = told || make;
    return "";
  }
  if (!key.empty()) told = false;
  if (!key.empty() || !make) return key;
  struct stat st {};
  bool present = state != key_file::missing && lstat(path.c_str(), &st) == 0;
  // Something that is not a key file (a link, a directory) is left alone.
  if (present && !S_ISREG(st.st_mode)) {
    if (!told) emsg("%s is not a key file\n", path.c_str());
    told = true;
    return "";
  }
  if (present) emsg("%s does not hold a key, making a new one\n", path.c_str());
  if (!make_key(path, present)) {
    if (!told) filemsg("Can't write %s \n", path.c_str());
    told = true;
    return "";
  }
  told = false;
  return read_key(path, &state, &refused);
}

namespace {

// The key as last read; every line between the processes of a group
// carries it, so it is not read from the file for each.
char kept[MANAGER_KEY_SIZE + 1];
bool kept_read = false;
std::string kept_path;  // the file it was read from: another work area, another key

}  // namespace

const char* manager_key() {
  if (!kept_read || kept_path != work_path("manager.key")) manager_key_reread();
  return kept;
}

bool manager_key_reread() {
  kept_path = work_path("manager.key");
  std::string k = manager_key_at(kept_path);
  bool changed = std::strcmp(k.c_str(), kept) != 0;
  std::snprintf(kept, sizeof kept, "%s", k.c_str());
  explicit_bzero(k.data(), k.size());
  // A key that cannot be had is looked for again at the next call.
  kept_read = kept[0] != 0;
  return changed;
}

void manager_key_forget() {
  kept_read = false;
}

std::string manager_files_fault() {
  for (const char* name : {"manager.key", "kestrick.pass"}) {
    std::string fault = secret_path_fault(work_path(name));
    if (!fault.empty()) return fault;
  }
  return "";
}

std::string manager_challenge() {
  unsigned char bytes[MANAGER_CHALLENGE_SIZE / 2];
  if (!lib_random(bytes, sizeof bytes)) return "";
  char text[MANAGER_CHALLENGE_SIZE];
  hex_of(bytes, sizeof bytes, text);
  return std::string(text, sizeof text);
}

int manager_challenge_form(std::string_view text) {
  return text.size() == size_t(MANAGER_CHALLENGE_SIZE) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string manager_answer(std::string_view secret, std::string_view challenge,
                           std::string_view words) {
  size_t from = words.find_first_not_of(" \t");
  words = from == std::string_view::npos ? std::string_view() : words.substr(from);
  words = words.substr(0, std::min(words.find('\r'), words.find('\n')));
  std::string message;
  message.reserve(challenge.size() + 1 + words.size());
  message.append(challenge).append(" ").append(words);
  unsigned char digest[HMAC_SIZE];
  hmac_sha256(secret.data(), secret.size(), message.data(), message.size(), digest);
  explicit_bzero(message.data(), message.size());
  char text[2 * HMAC_SIZE];
  hex_of(digest, sizeof digest, text);
  return std::string(text, sizeof text);
}

bool manager_secret_equal(const char* given, const char* expected) {
  return given && expected && *expected && lib_secret_equal(given, expected);
}
