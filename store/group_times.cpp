// Creation times of the groups and active.times.
#include "store/group_times.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/group.h"

namespace {

constexpr int LINE_MAX_LEN = 590;   // characters of an active.times line read
constexpr int CREATOR_MAX = 100;    // characters of a creator written
constexpr int KEEP_SPARE = 200;     // the list holds max_groups - 199 entries
constexpr int FILE_SPARE = 1200;    // a longer file is removed after reading

struct times_entry {
  int64_t when;
  int32_t group;
};

struct times_list {
  times_entry* entries;  // max_groups slots, allocated at the first record
  int count;
  int slots;
  int read_done;    // active.times was read in this process
  int full_logged;  // the list-full line was logged
  FILE* out;        // append handle of active.times, null when closed
};

times_list tl;

bool entry_before(const times_entry& a, const times_entry& b) { return a.when < b.when; }

// Adds {when, g}: in time order after the entries of the same time, or at
// the end when the caller sorts the whole list afterwards.
void group_time_record(int g, int64_t when, bool in_order = true) {
  int max_groups = group_max();
  if (tl.count + KEEP_SPARE > max_groups) {
    if (!tl.full_logged)
      emsg("active.times is too big, please use command: kestrick fixtimes -100\n");
    tl.full_logged = 1;
    return;
  }
  if (!tl.entries) {
    tl.slots = max_groups;
    tl.entries = static_cast<times_entry*>(
        MEM_ALLOC(static_cast<long>(tl.slots) * static_cast<long>(sizeof(times_entry)), MK_GROUP));
  }
  times_entry e{when, g};
  times_entry* end = tl.entries + tl.count;
  times_entry* at = in_order ? std::upper_bound(tl.entries, end, e, entry_before) : end;
  std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(times_entry));
  *at = e;
  tl.count++;
}

// The creator as one word: it may come from a control message's sender and
// must not split or add lines of active.times.
void creator_word(const char* creator, char* out) {
  int n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(creator ? creator : "");
       *p && n < CREATOR_MAX; p++)
    out[n++] = (*p <= ' ' || *p == 127) ? '_' : static_cast<char>(*p);
  out[n] = 0;
}

void times_path(char* path, size_t size) { strncpy0(path, work_path("active.times"), long(size) - 1); }

// active.times opened with the mode (its name into path); null on failure.
FILE* times_open(const char* mode, char* path, size_t size) {
  times_path(path, size);
  return xfopen(path, mode);
}

}  // namespace

void group_time_add(int g, const char* name, const char* creator, time_t when) {
  group_time_record(g, when);
  if (is_reader()) return;
  char path[600];
  times_path(path, sizeof path);
  if (!tl.out) tl.out = lib_fopen(path, "a");
  if (!tl.out) {
    filemsg("Unable to open %s \n", path);
    return;
  }
  char word[CREATOR_MAX + 1];
  creator_word(creator, word);
  std::fprintf(tl.out, "%s %lld %s\n", name ? name : "", static_cast<long long>(when), word);
  // A crash before times_flush must not lose the line.
  std::fflush(tl.out);
}

void group_times_read() {
  if (tl.read_done) return;
  tl.read_done = 1;
  imsg("Reading Group times files\n");
  char path[600];
  FILE* f = times_open("r", path, sizeof path);
  if (!f) {
    fimsg("Can't read %s\n", path);
    return;
  }
  char line[LINE_MAX_LEN + 1];
  char name[LINE_MAX_LEN + 1];
  while (group_read_line(f, line, sizeof line)) {
    debugmsg("group: Read group times {%s}\n", line);
    strncpy0(name, lib_word_ws(line, 0), LINE_MAX_LEN);
    const char* when = lib_word_ws(line, 1);
    if (!*when) continue;
    int g = group_find(name);
    if (g >= 0) group_time_record(g, std::strtoll(when, nullptr, 10), false);
  }
  xfclose(f);
  // A file out of time order (a clock set back, a hand edit) would make
  // NEWGROUPS list old groups or miss new ones.
  if (!std::is_sorted(tl.entries, tl.entries + tl.count, entry_before))
    std::stable_sort(tl.entries, tl.entries + tl.count, entry_before);
  if (tl.count + FILE_SPARE > group_max()) {
    wmsg("Removing %s as it is now too big (not serious)\n", path);
    file_delete(path);
  }
  imsg("Group times read successfully\n");
}

void fixtimes(long n) {
  if (n > 0) n = -n;
  if (is_reader()) return;
  tl.count = 0;
  tl.read_done = 0;
  tl.full_logged = 0;
  times_flush();
  char path[600];
  FILE* f = times_open("w", path, sizeof path);
  if (!f) {
    filemsg("Can't reset %s\n", path);
    return;
  }
  xfclose(f);
  time_t when = now() + n;
  for (int g = 0; g < gtab.ngroups; g++) {
    const group_rec* r = gtab.recs[g];
    if (r && r->name) group_time_add(g, r->name, "reset", when);
  }
  times_flush();
}

int group_times(time_t t) {
  if (debug_on())
    debugmsg("group: group_times %lld %lld %d (%s) \n", static_cast<long long>(t),
             static_cast<long long>(tl.count ? tl.entries[0].when : 0), tl.count,
             date_text_at(static_cast<long>(t - now())));
  times_entry key{t, 0};
  times_entry* end = tl.entries + tl.count;
  return static_cast<int>(std::upper_bound(tl.entries, end, key, entry_before) - tl.entries);
}

int group_times_count() { return tl.count; }

int group_time_group(int i) { return i >= 0 && i < tl.count ? tl.entries[i].group : -1; }

void times_flush() {
  if (tl.out) lib_fclose(&tl.out);
}

void group_times_reset() {
  times_flush();
  if (tl.entries) MEM_FREE(tl.entries, MK_GROUP);
  tl = times_list{};
}
