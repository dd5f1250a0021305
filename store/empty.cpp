// Hidden empty groups (see empty.h).
#include "store/empty.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/keep.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "store/group.h"
#include "store/match_list.h"

namespace {

constexpr int EMPTY_BUCKETS = 5000;

struct empty_state {
  empty_entry* buckets[EMPTY_BUCKETS];
  FILE* append;  // empty.dat, open from the first hide to the next rewrite
  int changed;   // the file must be rewritten
};

empty_state es;

// Lower-cased copy of the name (at most 599 characters) into buf.
char* lower_copy(const char* name, char* buf, int size) {
  strncpy0(buf, name ? name : "", size - 1);
  return lib_lower(buf);
}

// A new entry at the head of its chain; name already lower-cased.
empty_entry* entry_add(const char* lower, char status) {
  auto* e = static_cast<empty_entry*>(mykeep(sizeof(empty_entry)));
  if (!e) return nullptr;
  e->name = strkeep(lower);
  e->status = status;
  int b = lib_hash_mod(lower, EMPTY_BUCKETS);
  e->next = es.buckets[b];
  es.buckets[b] = e;
  return e;
}

// A group the hide takes: no articles (a count still to be made counts only
// when the range is empty) and idle for days.
bool hideable(const group_rec* r, int days) {
  if (!r || r->status == 'g') return false;
  bool empty = r->count == 0 || (r->count < 0 && r->low > r->high);
  return empty && r->idle_days >= days;
}

// Appends the line of a newly hidden group to empty.dat; 0 when it failed.
int append_line(const char* lower, char status) {
  if (!es.append) {
    char path[600];
    strncpy0(path, work_path("empty.dat"), sizeof path - 1);
    es.append = lib_fopen(path, "a");
    if (!es.append) {
      filemsg("Cannot append to %s\n", path);
      return 0;
    }
  }
  char st[2] = {status, 0};
  if (std::fprintf(es.append, "%s %s\n", lower, st) < 0) return 0;
  std::fflush(es.append);
  return 1;
}

// One report line with a number to the manager's channel.
void reply_number(int ch, const char* format, int n) {
  char text[100];
  std::snprintf(text, sizeof text, format, n);
  chan_puts(ch, text);
}

void reply_hidden(int ch) {
  reply_number(ch, "Currently %d empty groups are hidden\r\n", empty_count_hidden());
}

}  // namespace

empty_entry* empty_find(const char* name) {
  char lower[600];
  lower_copy(name, lower, sizeof lower);
  for (empty_entry* e = es.buckets[lib_hash_mod(lower, EMPTY_BUCKETS)]; e; e = e->next)
    if (std::strcmp(e->name, lower) == 0) return e;
  return nullptr;
}

void empty_read() {
  char path[600];
  strncpy0(path, work_path("empty.dat"), sizeof path - 1);
  FILE* f = xfopen(path, "r");
  if (!f) return;
  imsg_flush("Reading (%s) ...\n", path);
  int added = 0;
  char line[600];
  while (group_read_line(f, line, 591)) {
    char* save = nullptr;
    char* name = strtok_r(line, " \t\r\n", &save);
    char* status = name ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (!status) continue;
    char lower[600];
    if (entry_add(lower_copy(name, lower, sizeof lower), status[0])) added++;
  }
  xfclose(f);
  imsg("Read info on %d empty groups\n", added);
}

int empty_write() {
  if (es.append) lib_fclose(&es.append);
  if (!es.changed) return 1;
  char path[600], fresh[600];
  strncpy0(path, work_path("empty.dat"), sizeof path - 1);
  strncpy0(fresh, work_path("empty.new"), sizeof fresh - 1);
  imsg("Writing %s\n", path);
  FILE* f = xfopen(fresh, "w");
  if (!f) {
    filemsg("Cannot append to %s\n", fresh);
    return 0;
  }
  es.changed = 0;
  int lines = 0;
  for (empty_entry* head : es.buckets) {
    for (empty_entry* e = head; e; e = e->next) {
      if (e->status == 'z') continue;
      if (std::fprintf(f, "%s %c\n", e->name, e->status) < 0) {
        emsg("Cannot write new empty groups file\n");
        xfclose(f);
        es.changed = 1;
        return 0;
      }
      lines++;
    }
  }
  if (xfclose(f) != 0) {
    emsg("Cannot write new empty groups file\n");
    es.changed = 1;
    return 0;
  }
  file_delete(path);
  if (std::rename(fresh, path) != 0) {
    filemsg("Cannot write new empty groups file\n");
    es.changed = 1;
    return 0;
  }
  imsg("Wrote %s, %d lines\n", path, lines);
  return 1;
}

int empty_hidden(const char* name) {
  const empty_entry* e = empty_find(name);
  return e && e->status != 'z';
}

int empty_unhide_one(const char* name) {
  empty_entry* e = empty_find(name);
  if (!e) return 0;
  imsg("Setting empty group to unhidden (%s)\n", name);
  char status[2] = {e->status, 0};
  int g = group_find(name);
  if (g < 0)
    group_create(name, "unempty", status, nullptr);
  else
    setmod(g, status);
  e->status = 'z';
  es.changed = 1;
  return 1;
}

int empty_count_hidden() {
  int n = 0;
  for (const empty_entry* head : es.buckets)
    for (const empty_entry* e = head; e; e = e->next)
      if (e->status != 'z') n++;
  return n;
}

int empty_hide(int ch, int days) {
  reply_hidden(ch);
  int hidden = 0;
  for (int g = 0; g < group_count(); g++) {
    const group_rec* r = gtab.recs[g];
    // A slot already removed (hidden earlier in this run) is not a group any
    // more; hiding it again would save status g and lose the real one.
    if (!hideable(r, days)) continue;
    char lower[600];
    lower_copy(r->name, lower, sizeof lower);
    if (empty_entry* e = empty_find(lower)) {
      e->status = r->status;
      es.changed = 1;
    } else if (append_line(lower, r->status)) {
      entry_add(lower, r->status);
    } else {
      continue;  // not remembered: removing it would lose the group
    }
    imsg("removing empty group (%s) \n", r->name);
    hidden++;
    removenow(g);
  }
  reply_number(ch, "Hiding %d new empty groups\r\n", hidden);
  return 1;
}

int empty_unhide(int ch, const char* patterns) {
  if (!patterns || !*patterns) patterns = "*";
  int n = 0;
  for (empty_entry* head : es.buckets) {
    for (empty_entry* e = head; e; e = e->next) {
      if (e->status == 'z' || !match_list(patterns, e->name)) continue;
      empty_unhide_one(e->name);
      n++;
    }
  }
  group_save_new();
  reply_number(ch, "unhiding %d empty groups\r\n", n);
  return 1;
}

int empty_count(int ch, int days) {
  reply_hidden(ch);
  int n = 0;
  for (int g = 0; g < group_count(); g++)
    if (hideable(gtab.recs[g], days)) n++;
  reply_number(ch, "%d empty groups  are not hidden\r\n", n);
  return 1;
}

void empty_reset() {
  if (es.append) lib_fclose(&es.append);
  es = empty_state{};
}
