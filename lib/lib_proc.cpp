#include "lib/lib_proc.h"

#include <md5.h>
#include <sys/random.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {
int expire_flag = 0;
}  // namespace

int expire_mode() { return expire_flag; }
void set_expire_mode(int on) { expire_flag = on ? 1 : 0; }

void lib_die(const char* text) {
  emsg("Dieing {%s} ", text);
  emsg_close();
  std::exit(1);
}

void lib_free(void* p, int kind) {
  if (p) mem_free(p, kind, "sary.c", __LINE__);
}

// The master and every slave are told apart by their slave number alone; a
// read-only server (slave number 0, or the same numbers as the master's
// slaves) and the expire process (slave number 0) need a mark of their own.
const char* proc_role_mark() {
  static char mark[32];
  long readonly_id = config_num(cfg::READONLY_ID);
  if (readonly_id > 0)
    std::snprintf(mark, sizeof mark, "_r%ld", readonly_id);
  else if (expire_flag)
    std::snprintf(mark, sizeof mark, "_e");
  else
    mark[0] = 0;
  return mark;
}

void md5_buffer(unsigned char digest[16], const void* data, size_t length) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, static_cast<const uint8_t*>(data), length);
  MD5Final(digest, &context);
}

int proc_memory(proc_memory_kb* out) {
  *out = proc_memory_kb{};
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  int found = 0;
  while (std::fgets(line, sizeof line, f)) {
    long kb = 0;
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) {
      out->resident = kb;
      found |= 1;
    } else if (std::sscanf(line, "RssAnon: %ld", &kb) == 1) {
      out->own = kb;
      found |= 2;
    } else if (std::sscanf(line, "RssFile: %ld", &kb) == 1) {
      out->files = kb;
      found |= 4;
    }
  }
  std::fclose(f);
  if (found != 7) *out = proc_memory_kb{};
  return found == 7;
}

unsigned long long proc_start_ticks(int pid) {
  if (pid <= 0) return 0;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char text[1024];
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // The name in parentheses may hold blanks and parentheses of its own: the
  // fields are counted from its last ')'. starttime is field 22, the 20th
  // after it.
  const char* at = std::strrchr(text, ')');
  if (!at) return 0;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22 && *at; field++) {
    at = std::strchr(at + 1, ' ');
    if (!at) return 0;
    if (field == 22) ticks = std::strtoull(at + 1, nullptr, 10);
  }
  return ticks;
}

long stack_used() { return 0; }

int lib_spawn(const char*) { return 0; }
int proc_alive(int) { return 0; }
int proc_kill(int) { return 1; }
int proc_note(int) { return 1; }
int lib_tick_hook() { return 1; }
void lib_platform_init() {}

int lib_random(void* buf, unsigned long n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    p += got;
    n -= static_cast<unsigned long>(got);
  }
  return 1;
}

int lib_random_hex(char* out) {
  unsigned char bytes[16];
  out[0] = 0;
  if (!lib_random(bytes, sizeof bytes)) return 0;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  out[32] = 0;
  return 1;
}
