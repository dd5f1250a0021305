#include "lib/user_password.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "lib/lib_proc.h"

namespace {

// 32-bit signed arithmetic that wraps as the control client's does, without
// undefined behaviour.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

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

const char* user_password_make(const char* password) {
  static char text[40];
  // The salt comes from the system's random source, not a time-seeded rand().
  unsigned short r = 0;
  if (!lib_random(&r, sizeof r)) r = static_cast<unsigned short>(std::time(nullptr));
  int salt = r % 32768;
  std::snprintf(text, sizeof text, "$1%d.%d", salt, user_password_hash(salt, password));
  return text;
}
