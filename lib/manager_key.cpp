#include "lib/manager_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
std::string read_key(const std::string& path, key_file* state, std::string* refusal,
                     struct stat* loose = nullptr) {
  *state = key_file::no_key;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) *state = key_file::missing;
    return "";
  }
  *refusal = secret_file_fault(fd, path.c_str());
  if (!refusal->empty()) {
    if (loose) fstat(fd, loose);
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

// The mend a loose key file's refusal names: a copy may have been taken
// while it was open, so a chmod would make that copy good again.
std::string loose_refusal(const std::string& path, mode_t mode) {
  char text[1400];
  std::snprintf(text, sizeof text,
                "%s may be read or written by others than its owner (mode %04o), so it is not "
                "used; a copy may have been taken, so mend it with: rm %s (a new key is made)",
                path.c_str(), unsigned(mode & 07777), path.c_str());
  return text;
}

enum class replaced { failed, here, elsewhere };

// A new key in place of the loose file (as read_key found it), unless
// another process put one there first: each locks the file at path while it
// looks, and replaces it only while it is still the loose one.
replaced replace_loose(const std::string& path, const struct stat& loose) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? replaced::elsewhere : replaced::failed;
  flock(fd, LOCK_EX);
  struct stat held {}, named {};
  bool same = fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
              held.st_ino == named.st_ino && held.st_dev == loose.st_dev && held.st_ino == loose.st_ino;
  replaced done = !same ? replaced::elsewhere : make_key(path, true) ? replaced::here : replaced::failed;
  close(fd);  // the lock goes with it
  return done;
}

}  // namespace

std::string manager_key_at(const std::string& path, key_making make, std::string* refusal) {
  // Every password word a client gives asks for the key: a key that cannot
  // be had is logged once, not once a guess.
  static bool told = false;
  std::string refused;
  key_file state = key_file::no_key;
  struct stat loose {};
  std::string key = read_key(path, &state, &refused, &loose);
  if (state == key_file::refused && make != key_making::none) {
    // Once open to others the key is over, whatever its mode becomes:
    // chmod would make a copy taken meanwhile good again.
    mode_t mode = loose.st_mode;
    replaced done = replace_loose(path, loose);
    if (done == replaced::failed) {
      refused = loose_refusal(path, mode);
    } else {
      if (done == replaced::here)
        emsg("%s was open to others (mode %04o): a copy may have been taken, so its key is no longer "
             "good; a new one is made in its place (copies of it, as the web reader's manager_key, "
             "must be made again)\n",
             path.c_str(), unsigned(mode & 07777));
      told = false;
      key = read_key(path, &state, &refused);
    }
  }
  bool makes = make == key_making::always;
  if (refusal) *refusal = refused;
  if (state == key_file::refused) {
    if (makes && !told) emsg("%s\n", refused.c_str());
    told = told || makes;
    return "";
  }
  if (!key.empty()) told = false;
  if (!key.empty() || !makes) return key;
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

// The key as last read, and how its file was then: every line between the
// processes of a group carries the key, so for each the file is looked at
// (one stat) instead of read. Any change to it (another file, another
// text, a loosened mode) has it read again, with every check.
struct kept_key {
  char text[MANAGER_KEY_SIZE + 1];
  bool read = false;
  std::string path;  // another work area has another key
  struct stat st {};
};
kept_key kept;

bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

const char* manager_key() {
  std::string path = work_path("manager.key");
  struct stat now {};
  bool seen = lstat(path.c_str(), &now) == 0;
  if (kept.read && seen && path == kept.path && unchanged(now, kept.st)) return kept.text;
  std::string k = manager_key_at(path, key_making::always);
  std::snprintf(kept.text, sizeof kept.text, "%s", k.c_str());
  explicit_bzero(k.data(), k.size());
  kept.path = path;
  // As it was before the read: a change since is seen at the next call. A
  // key just made is a new file. One written in the last seconds is read
  // again until it is older: a second write within the same tick of the
  // file times would leave them as they were.
  kept.st = now;
  kept.read = kept.text[0] != 0 && (seen || lstat(path.c_str(), &kept.st) == 0) &&
              kept.st.st_mtim.tv_sec + 2 <= std::time(nullptr);
  return kept.text;
}

std::string manager_files_fault() {
  // A loose key is replaced here: only one that cannot be is a fault.
  std::string fault;
  std::string key = manager_key_at(work_path("manager.key"), key_making::always, &fault);
  explicit_bzero(key.data(), key.size());
  if (!fault.empty()) return fault;
  return secret_path_fault(work_path("kestrick.pass"));
}

std::string manager_challenge() {
  static_assert(MANAGER_CHALLENGE_SIZE == 32, "lib_random_hex gives 32 digits");
  char text[MANAGER_CHALLENGE_SIZE + 1];
  if (!lib_random_hex(text)) return "";
  return text;
}

int manager_challenge_form(std::string_view text) {
  return text.size() == size_t(MANAGER_CHALLENGE_SIZE) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string manager_answer(std::string_view secret, manager_purpose purpose,
                           std::string_view challenge, std::string_view words) {
  size_t from = words.find_first_not_of(" \t");
  words = from == std::string_view::npos ? std::string_view() : words.substr(from);
  words = words.substr(0, std::min(words.find('\r'), words.find('\n')));
  std::string_view label = purpose == manager_purpose::xtauthent ? "xtauthent" : "fcmd";
  std::string message;
  message.reserve(label.size() + 1 + challenge.size() + 1 + words.size());
  message.append(label).append(" ").append(challenge).append(" ").append(words);
  std::string answer = hmac_sha256_hex(secret, message);
  explicit_bzero(message.data(), message.size());
  return answer;
}

bool manager_secret_equal(const char* given, const char* expected) {
  return given && expected && *expected && lib_secret_equal(given, expected);
}
