#include "lib/manager_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hmac.h"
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

// The key in the file, or "" (missing, unreadable or not a key).
std::string read_key(const std::string& path, bool* missing) {
  *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *missing = errno == ENOENT;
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
  return key;
}

// A new key in place of none (or, with replace, of one that is not a key).
bool make_key(const std::string& path, bool replace) {
  unsigned char bytes[MANAGER_KEY_SIZE / 2];
  if (!lib_random(bytes, sizeof bytes)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  char text[MANAGER_KEY_SIZE];
  for (size_t i = 0; i < sizeof bytes; i++) {
    text[2 * i] = hex[bytes[i] >> 4];
    text[2 * i + 1] = hex[bytes[i] & 15];
  }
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

std::string manager_key_at(const std::string& path, bool make) {
  // Every password word a client gives asks for the key: a key that cannot
  // be had is logged once, not once a guess.
  static bool told = false;
  bool missing = false;
  std::string key = read_key(path, &missing);
  if (!key.empty() || !make) return key;
  struct stat st {};
  bool present = !missing && lstat(path.c_str(), &st) == 0;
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
  return read_key(path, &missing);
}

const char* manager_key() {
  static char key[MANAGER_KEY_SIZE + 1];
  std::string k = manager_key_at(work_path("manager.key"));
  std::snprintf(key, sizeof key, "%s", k.c_str());
  explicit_bzero(k.data(), k.size());
  return key;
}

std::string manager_answer(const char* secret, int code) {
  return hmac_sha256_hex(secret ? secret : "", std::to_string(code));
}

bool manager_secret_equal(const char* given, const char* expected) {
  return given && expected && *expected && lib_secret_equal(given, expected);
}
