#include "lib/user_password.h"

#include <crypt.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/lib_text.h"

namespace {

// 32-bit signed arithmetic that wraps as the control client's did, without
// undefined behaviour.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

bool is_old_hash(const char* stored) {
  return stored[0] == '$' && stored[1] == '1' && std::isdigit(static_cast<unsigned char>(stored[2]));
}

}  // namespace

password_form user_password_form(const char* stored) {
  if (!stored || !*stored) return password_form::empty;
  if (is_old_hash(stored)) return password_form::old_hash;
  if (stored[0] == '$') return password_form::crypt;
  return password_form::plain;
}

int user_password_hash(int salt, const char* text) {
  int32_t a = salt;
  int32_t b = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    int32_t c = *p;
    b = wrap32((int64_t(b) + c) * 64);
    int32_t divisor = wrap32(int64_t(a) + c + 1000000);
    int32_t term = divisor == 0 ? 0 : (b / 3) % divisor;
    b = wrap32(int64_t(b) + a + term);
    a = wrap32((int64_t(a) + b) / 2);
    b = b % 1000000;
  }
  return b < 0 ? -b : b;
}

int user_password_old_check(const char* given, const char* stored) {
  if (!is_old_hash(stored)) return 0;
  char text[600];
  std::snprintf(text, sizeof text, "%s", stored + 2);
  char* dot = std::strchr(text, '.');
  if (!dot) return 0;
  *dot = 0;
  long salt = std::atol(text);
  long value = std::atol(dot + 1);
  // A negative salt was never written; such a line is refused rather than
  // hashed with a divisor that may become 0.
  if (salt < 0 || salt > INT32_MAX) return 0;
  if (user_password_hash(int(salt), given) == value) return 1;
  // The control client stored the password in lower case.
  std::string lower = given;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  int ok = user_password_hash(int(salt), lower.c_str()) == value;
  explicit_bzero(lower.data(), lower.size());
  return ok;
}

int user_password_crypt_check(const char* given, const char* stored) {
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_rn(given, stored, &data, sizeof data);
  int result = -1;
  // A setting the library does not know gives null or a text that starts "*".
  if (out && out[0] != '*') result = lib_secret_equal(out, stored) ? 1 : 0;
  explicit_bzero(&data, sizeof data);
  return result;
}

const char* user_password_make(const char* password) {
  static char text[CRYPT_OUTPUT_SIZE];
  text[0] = 0;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The salt comes from the system's random source (a null source).
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting)) return text;
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_rn(password, setting, &data, sizeof data);
  if (out && out[0] != '*') std::snprintf(text, sizeof text, "%s", out);
  explicit_bzero(&data, sizeof data);
  return text;
}
