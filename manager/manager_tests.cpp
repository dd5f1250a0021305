// The manager's string pool tests and crash tests. The crash tests end the
// process through the same fatal-signal path as a real fault (the handler
// writes the crash trace and the memory report), reached by raising the
// signal rather than by undefined behaviour.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/pool.h"
#include "lib/str.h"
#include "manager/manager.h"
#include "manager/manager_words.h"

namespace {

// ---- test_strings -------------------------------------------------------------------

constexpr int STRING_SLOTS = 200;
constexpr int STRINGS_FREED_MAX = 40;
constexpr int STRING_LENGTH_MAX = 50000;

string_object* string_slots[STRING_SLOTS];
bool strings_started = false;

// The C library's generator over 0..32767, whatever RAND_MAX is here.
int random15() { return std::rand() & 0x7fff; }

void strings_step() {
  if (!strings_started) {
    std::srand(1);
    strings_started = true;
  } else {
    int freed = 0;
    for (int i = 1; i < STRING_SLOTS && freed < STRINGS_FREED_MAX; i++) {
      if (!string_slots[i] || random15() > 16383) continue;
      str_free(string_slots[i]);
      string_slots[i] = nullptr;
      freed++;
    }
    emsg("Freed %d strings\n", freed);
    if (freed > 0) return;
  }
  for (auto& slot : string_slots) {
    if (slot) continue;
    slot = str_new();
    str_truncate(slot, random15() % STRING_LENGTH_MAX);
  }
}

// ---- test_strings2 and 3 ---------------------------------------------------------------

// What test_strings2 leaves allocated, kept reachable.
std::vector<string_object*> compress_kept;

constexpr int STRINGS3_MAX = 10000;  // objects of one test_strings3 run

// ---- test_stack -------------------------------------------------------------------------

constexpr int STACK_LEVEL = 10000;
// Levels descended before the fatal signal: well inside any stack limit a
// server runs with, sanitizer frames included.
constexpr int STACK_LEVELS = 200;
int stack_total = 0;

void stack_descend(int level) {
  char buffer[STACK_LEVEL];
  std::strcpy(buffer, "test message");
  stack_total += STACK_LEVEL;
  emsg("Total allocated on stack %d\n", stack_total);
  if (level < STACK_LEVELS) stack_descend(level + 1);
  // Keeps the buffer, and so the frame, from being optimised away.
  asm volatile("" : : "r"(buffer) : "memory");
}

constexpr int CORRUPT_KIND = 11;
constexpr int CORRUPT_SIZE = 10;

}  // namespace

int mw_test_strings(int, const manager_line&) {
  for (int pass = 0; pass < 1000; pass++) {
    emsg("Test strings\n");
    strings_step();
    if (random15() % 10 > 7) {
      emsg("Flush");
      pool_trim();
    }
  }
  return 1;
}

int mw_test_strings2(int, const manager_line&) {
  emsg("test strings compress\n");
  for (long length : {70000L, 180000L, 1720000L}) {
    string_object* s = str_new();
    str_truncate(s, length);
    compress_kept.push_back(s);
  }
  pool_compact();
  emsg("Done compress\n");
  return 1;
}

int mw_test_strings3(int, const manager_line& m) {
  int count = lib_atoi(m.arg1);
  if (count < 0) count = 0;
  if (count > STRINGS3_MAX) count = STRINGS3_MAX;
  int modulo = lib_atoi(m.arg2);
  if (modulo < 1) modulo = 1;
  std::vector<string_object*> table(size_t(count), nullptr);
  for (auto& s : table) {
    s = str_new();
    str_truncate(s, std::rand() % modulo);
  }
  for (auto& s : table) {
    if (std::rand() % 100 != 3) continue;
    str_free(s);
    s = nullptr;
  }
  emsg("Start pflush \n");
  pool_trim();
  emsg("Finished pflush \n");
  for (auto* s : table)
    if (s) str_free(s);
  return 1;
}

int mw_test_stack(int, const manager_line&) {
  stack_descend(1);
  raise(SIGSEGV);
  return 1;
}

int mw_crash_now(int, const manager_line&) {
  emsg("Crash test\n");
  debugmsg("fatal: Crash test\n");
  raise(SIGSEGV);
  return 1;
}

int mw_abort_now(int, const manager_line&) {
  raise(SIGABRT);
  return 1;
}

int mw_memdebug_die(int, const manager_line&) {
  memdebug_die();
  // The allocator ends the process itself; should it not, the fault path does.
  raise(SIGSEGV);
  return 1;
}

int mw_corrupt_mem(int, const manager_line&) {
  // The block stays allocated with its end mark overwritten, as a stray
  // write past its end would leave it.
  auto* block = static_cast<char*>(MEM_ALLOC(CORRUPT_SIZE, CORRUPT_KIND));
  std::memset(block, 'c', CORRUPT_SIZE + 1);
  return 1;
}
