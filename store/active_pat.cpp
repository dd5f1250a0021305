// Read-only servers following the writer through active.pat and rescans of
// active.dat; the export active.inn and the empty-slot report.
#include "store/active_pat.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "store/dbf.h"
#include "store/group.h"
#include "store/group_dir.h"

namespace {

constexpr time_t RESCAN_PERIOD = 600;
constexpr int RESCAN_LINE_MAX = 590;
constexpr int FIELD_COUNT = 8;  // active.dat field holding the count
constexpr int FIELD_GID = 12;

// A new count of group g from the writer: the store learns of the articles.
void count_news(int g, const group_rec* rec, int count) {
  imsg("Found %d new items in %s\n", count - rec->count, rec->name);
  db_group_changed(g);
}

// Every group line of active.dat (the version line passed over) to fn;
// false when the file could not be read.
template <class Fn>
bool active_lines(const char* path, Fn fn) {
  FILE* f = xfopen(path, "r");
  if (!f) {
    filemsg("Could not read %s\n", path);
    return false;
  }
  char line[RESCAN_LINE_MAX + 1];
  bool first = true;
  while (group_read_line(f, line, sizeof line)) {
    if (!(first && group_is_version_line(line))) fn(line);
    first = false;
  }
  xfclose(f);
  return true;
}

// The groups of active.dat this table lacks are added, and nothing else is
// taken from it: the change file the writer wrote after it is newer.
void groups_new_read() {
  int added = 0;
  active_lines(work_path("active.dat"), [&](const char* line) {
    char name[RESCAN_LINE_MAX + 1];
    strncpy0(name, lib_word_ws(line, 0), RESCAN_LINE_MAX);
    if (*name && group_find(name) < 0 && groupadd(line) >= 0) added++;
  });
  if (added) imsg("group: %d new groups from active.dat\n", added);
}

// The text after the first word of a line.
const char* after_name(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  while (*p && *p != ' ' && *p != '\t') p++;
  return p;
}

}  // namespace

int active_pat_read() {
  // A group the writer made is in active.dat before anything in it is
  // acknowledged, and active.dat is replaced only then and at the writer's
  // full saves: a reader takes the new groups from it when it changed.
  struct stat st {};
  if (is_reader() && stat(work_path("active.dat"), &st) == 0 &&
      (st.st_mtim.tv_sec != gtab.dat_seen || st.st_mtim.tv_nsec != gtab.dat_seen_ns)) {
    gtab.dat_seen = st.st_mtim.tv_sec;
    gtab.dat_seen_ns = st.st_mtim.tv_nsec;
    groups_new_read();
  }
  char path[600];
  strncpy0(path, work_path("active.pat"), sizeof path - 1);
  // The writer may write it twice in one second.
  if (stat(path, &st) != 0) return 1;
  time_t stamp = st.st_mtim.tv_sec;
  long stamp_ns = st.st_mtim.tv_nsec;
  if (stamp < gtab.pat_applied || (stamp == gtab.pat_applied && stamp_ns <= gtab.pat_applied_ns))
    return 1;
  gtab.pat_applied = stamp;
  gtab.pat_applied_ns = stamp_ns;
  FILE* f = xfopen(path, "rb");
  if (!f) {
    filemsg("Could not read %s\n", path);
    return 0;
  }
  std::vector<group_pat> changes;
  unsigned char bytes[GROUP_PAT_SIZE];
  int records = 0;
  while (std::fread(bytes, GROUP_PAT_SIZE, 1, f) == 1) {
    records++;
    group_pat p;
    if (group_pat_decode(bytes, &p)) changes.push_back(p);
  }
  xfclose(f);
  for (const group_pat& p : changes) {
    int g = group_from_gid(p.gid);
    if (g < 0 || !gtab.recs[g]) continue;
    group_rec* rec = gtab.recs[g];
    bool news = p.count != rec->count;
    if (news) count_news(g, rec, p.count);
    bool changed = news || p.low != rec->low || p.high != rec->high || p.status != rec->status ||
                   p.cached != rec->cached;
    rec->count = p.count;
    rec->low = p.low;
    rec->high = p.high;
    rec->status = p.status;
    rec->cached = p.cached;
    // This server's own slaves follow every field it took, not only a count.
    if (changed) group_changed(g);
  }
  imsg("Read %d records from active.pat file\n", records);
  return 1;
}

void group_rescan() {
  time_t clock = now();
  if (clock - gtab.rescan_last < RESCAN_PERIOD) return;
  gtab.rescan_last = clock;
  debugmsg("group: Scanning active.dat for changes upto %d\n", 0);
  if (file_exists(work_path("active.new"))) {
    imsg("group: Not scanning active.dat as it is being re-written\n");
    return;
  }
  char path[600];
  strncpy0(path, work_path("active.dat"), sizeof path - 1);
  if (file_mtime(path) < gtab.pat_applied) {
    imsg("group: Not scanning active.dat because active.pat is newer\n");
    return;
  }
  if (active_lines(path, [](const char* line) { group_rescan_line(line); }))
    debugmsg("group: Scanning completed\n");
}

int group_rescan_line(const char* line) {
  char name[RESCAN_LINE_MAX + 1];
  strncpy0(name, lib_word_ws(line, 0), RESCAN_LINE_MAX);
  if (!*name) return 0;
  int g = group_find(name);
  if (g < 0) {
    groupadd(line);
    return 1;
  }
  group_rec* rec = gtab.recs[g];
  // Fields the line lacks keep their values.
  group_rec now_rec = *rec;
  int fields = group_fields_read(&now_rec, after_name(line), 14);
  bool count_changed = fields >= FIELD_COUNT && now_rec.count != rec->count;
  if (count_changed) count_news(g, rec, now_rec.count);
  if (fields >= FIELD_GID) {
    // A damaged gid must not take the group away from its articles.
    if (now_rec.gid < 0 || now_rec.gid >= gtab.gid_limit) now_rec.gid = rec->gid;
    if (now_rec.gid != rec->gid && rec->gid >= 0 && rec->gid < gtab.gid_limit &&
        gtab.gid_map[rec->gid] == g)
      gtab.gid_map[rec->gid] = -1;
    if (now_rec.gid >= 0) gtab.gid_map[now_rec.gid] = g;
  }
  *rec = now_rec;
  if (count_changed && fields >= FIELD_GID) group_changed(g);
  return 1;
}

void export_active() {
  if (gtab.ngroups == 0) return;
  char path[600];
  strncpy0(path, log_path("active.inn"), sizeof path - 1);
  std::string text;
  char line[200];
  for (int g = 0; g < gtab.ngroups; g++) {
    const group_rec* r = gtab.recs[g];
    if (!r || !r->name || r->status == 'e' || r->status == 'd' || r->status == 'g') continue;
    std::snprintf(line, sizeof line, " %010d %010d %c\n", r->high, r->low, r->status);
    text += r->name;
    text += line;
  }
  int done = dbf_write_whole(path, text.data(), text.size(), 0);
  if (done == -1) {
    filemsg("Unable to OPEN %s \n", path);
    return;
  }
  if (done != 1) {
    filemsg("Could not write %s\n", path);
    return;
  }
  imsg("group: Active.inn written\n");
}

void test_null(int chan) {
  int nulls = 0, named = 0;
  for (int g = 0; g < gtab.ngroups; g++) {
    const group_rec* r = gtab.recs[g];
    if (!r) continue;
    if (r->name && *r->name) {
      named++;
      continue;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Null one [%d]\r\n", g);
    chan_puts(chan, line);
    nulls++;
  }
  char totals[160];
  std::snprintf(totals, sizeof totals, "Totals %d/%d max %d gidmax %d\n", nulls, nulls + named,
                gtab.max_groups, gtab.gid_limit);
  chan_puts(chan, totals);
}
