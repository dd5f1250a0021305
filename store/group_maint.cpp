// Group maintenance and usage accounting (see group_maint.h).
#include "store/group_maint.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/mem.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "store/group.h"
#include "store/group_times.h"
#include "store/match_list.h"
#include "store/store_hooks.h"

namespace {

// State shared by the accounting, description and statistics functions below. It starts out all
// zero and null, which is what makes the first use of each log, file or buffer set it up.
// group_maint_reset closes the logs and clears the flags, but leaves report and seen allocated for
// reuse.
struct maint_state {
  FILE* uselog;               // open from the first logged read to the next flush
  FILE* glog;                 // group.log, opened on first use
  int glog_tried;             // group.log opening was attempted
  int names_read;             // active.names was read
  int names_changed;          // descriptions changed since the last write
  time_t nread_last;          // last hourly counter write
  // Callers of stats_groups get this very object, so the next call clears the text they hold.
  string_object* report;      // text of stats_groups, reused
  uint8_t* seen;              // nodup's scratch array, max_groups bytes
};

maint_state st;

constexpr long GROUP_LOG_LIMIT = 1000000;
// One record is three little-endian 32-bit values: reads, read_bytes and gid, in that order.
// nread_write and nread_read must agree on it.
constexpr int NREAD_SIZE = 12;

// Gives null for a number out of range as well as for an empty slot, so a failed group_find (-1)
// can be passed in unchecked.
group_rec* rec_at(int g) {
  if (g < 0 || g >= gtab.ngroups || !gtab.recs) return nullptr;
  return gtab.recs[g];
}

// Local time of t; false when the system cannot convert it.
bool local_fields(time_t t, std::tm* tm) { return localtime_r(&t, tm) != nullptr; }

int config_life() { return static_cast<int>(config_num(cfg::LIFE)); }

void written_line() { debugmsg("group: New group file written %d lines \n", gtab.ngroups); }

// The two words of an active.names line: name up to the first TAB or blank,
// description the rest without leading white space and line end. 0 when
// either is missing.
int names_split(const char* line, char* name, int name_size, const char** desc, int* desc_len) {
  int n = static_cast<int>(std::strcspn(line, "\t \r\n"));
  // An overlong name is refused rather than cut, since a cut one could match another group.
  if (n == 0 || n >= name_size) return 0;
  std::memcpy(name, line, n);
  name[n] = 0;
  const char* d = line + n;
  d += std::strspn(d, " \t");
  // The description is not copied: *desc points into line and the line end still follows it, so
  // callers must go by *desc_len. For "alt.test", two TABs and "A test group" with CR LF, the name
  // has 8 characters and the length is 12.
  int len = static_cast<int>(std::strcspn(d, "\r\n"));
  if (len == 0) return 0;
  *desc = d;
  *desc_len = len;
  return 1;
}

// Writes the low byte first whatever the machine's own order is: 300 becomes 2C 01 00 00.
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Assembled unsigned, so that the top byte is not shifted into a sign bit; the final cast brings
// negative values back.
int32_t get_le32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

const char* nread_path(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "nread_%d.dat", n);
  return work_path(name);
}

// Leaves received alone: the nread files do not carry it, so nread_reset could not restore it.
void reads_zero() {
  for (int g = 0; g < gtab.ngroups; g++)
    if (group_rec* r = rec_at(g)) r->reads = r->read_bytes = 0;
}

// True only in the process without a positive slave id, and only when more than one is configured.
// Elsewhere nread_merge and nread_reset do nothing.
bool multi_master() { return config_num(cfg::SLAVE_N) > 1 && slave_id() <= 0; }

// Appends the listed groups of one order to the report: those matching the
// patterns, up to limit shown; a deleted group takes a place but is not
// shown.
void report_walk(const int32_t* index, int n, const char* patterns, int limit) {
  int formatted = 0;
  for (int i = 0; i < n && formatted < limit; i++) {
    const group_rec* r = rec_at(index[i]);
    if (!r) continue;
    if (*patterns && !match_list(patterns, r->name)) continue;
    formatted++;
    if (isdeleted(index[i])) continue;
    // read_bytes counts units of 100 bytes (see group_use), so a tenth of it is kilobytes: 25000
    // bytes are held as 250 and shown as 25k.
    str_printf(st.report, "%39s  %7d  %9.0fk %9.0fk\r\n", r->name, r->reads, r->read_bytes / 10.0,
               r->received / 10.0);
  }
}

constexpr const char* REPORT_COLUMNS =
    "                                  Group    NRead      KBytes-Read Received\r\n";

}  // namespace

// ---- Usage accounting ------------------------------------------------------------

const char* uselog_name() {
  // The result is a static buffer, overwritten by the next call. A slave's number goes after the
  // extension, as in u_YYYYMMDD.log_3, which keeps each process in a log of its own.
  static char name[64];
  std::tm tm{};
  if (!local_fields(nntp_clock(), &tm)) tm = std::tm{};
  int n = std::snprintf(name, sizeof name, "u_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday);
  if (slave_id() > 0) std::snprintf(name + n, sizeof name - n, "_%d", slave_id());
  return name;
}

// Accounts for one article read. The channel and usage totals are counted even when g is no group;
// only the group's own counters are then skipped, and the log line has an empty group name. A log
// that cannot be opened does not fail the call: the result is 1 in each case.
int group_use(int ch, int g, int n, long size) {
  int life = config_life();
  time_t t = nntp_clock();
  io_count(ch, 1);
  group_rec* r = rec_at(g);
  if (r) {
    if (gtab.nouse) {
      imsg("Use not logged as article referred by MSG ID %s:%d\n", r->name, n);
    } else {
      r->reads++;
      // Divided per read and rounded down: 250 bytes add 2, and an article below 100 bytes adds
      // nothing.
      r->read_bytes += static_cast<int32_t>(size / 100);
      // A read only ever raises the life. With LIFE at 7, a group that cacheall gave 365 days
      // keeps them.
      if (r->life < life) {
        group_cache_on_slave(g);
        r->life = life;
      }
      // Already cached: nothing changed that the slaves need to hear.
      if (r->cached != 'c') setcached(g, 1);
    }
  }
  usage_count(ch, 1, 0, 0);
  if (!config_bool(cfg::LOGUSE)) return 1;
  // The file name is chosen at opening, so lines go on under that day's name until
  // group_used_flush closes the file.
  if (!st.uselog) {
    char path[600];
    strncpy0(path, log_path(uselog_name()), sizeof path - 1);
    st.uselog = lib_fopen(path, "a");
    if (!st.uselog) {
      filemsg("Unable to open %s \n", path);
      return 1;
    }
  }
  std::tm tm{};
  local_fields(t, &tm);
  const char* user = chan_user(ch);
  const char* host = chan_ipname(ch);
  std::fprintf(st.uselog, "%04d%02d%02d/%02d:%02d:%02d/%s/%s/%s/%d/%d\n", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, user ? user : "",
               host ? host : "", r ? r->name : "", n, static_cast<int>(size));
  return 1;
}

void group_used_flush() {
  if (st.uselog) lib_fclose(&st.uselog);
}

// ---- Aging and caching -------------------------------------------------------------

void group_age() {
  int ngroups = group_count();
  wmsg("group: Aging groups one day, ngroups %d \n", ngroups);
  int xover_days = xover_days_get();
  for (int g = 0; g < gtab.ngroups; g++) {
    group_rec* r = rec_at(g);
    if (!r) continue;
    r->xsort = 0;
    r->idle_days++;
    int life = r->life;
    // A life of 2 becomes 1 and the group stays cached; 1 becomes 0 and it is uncached in this
    // same pass. A negative life is neither lowered nor uncached.
    if (life > 0) life--;
    if (life == 0) {
      // CACHEDALL only silences the message; the flag is cleared either way.
      if (!config_bool(cfg::CACHEDALL) && iscached(g))
        imsg("group: Un-Caching group (%s)\n", r->name);
      setcached(g, 0);
    } else {
      setcached(g, 1);
    }
    r->life = life;
    // Tested for equality and before the age goes up, so that the file is not deleted again day
    // after day: with xover_days at 5, an age of 5 deletes it and becomes 6. The age stops at 100.
    if (r->xover_age == xover_days) {
      char path[600];
      strncpy0(path, xover_file(g), sizeof path - 1);
      imsg("Removing old .xov file {%s} \n", path);
      file_delete(path);
    }
    if (r->xover_age < 100) r->xover_age++;
  }
  group_save();
  written_line();
}

void group_uncache_short_lived() {
  int life = config_life();
  // group_use gives a read group a life of LIFE, so the margin of 4 takes in recently read groups
  // too. With LIFE at 7 the limit is 11: a life of 10 is uncached, 11 is kept. Mainly groups given
  // a longer life, as by cacheall, remain.
  int limit = life > 0 ? life + 4 : 30;
  int n = 0;
  for (int g = 0; g < group_count(); g++) {
    group_rec* r = rec_at(g);
    if (!r || !iscached(g) || r->life >= limit) continue;
    imsg("group: Un-Caching group (%s) life was %d \n", r->name, r->life);
    setcached(g, 0);
    r->life = 0;
    n++;
  }
  emsg("group: Uncached %d groups due to suck_maxcache being exceeded\n", n);
}

void xsort_flags_clear() {
  std::tm tm{};
  // Day 2 is Tuesday in struct tm (Sunday is 0); on other days the call does nothing.
  if (!local_fields(nntp_clock(), &tm) || tm.tm_wday != 2) return;
  imsg_flush("Clearing xover sorting flags\n");
  for (int g = 0; g < group_count(); g++)
    if (group_rec* r = rec_at(g)) r->xsort = 0;
}

// The life set here is what group_age counts down, so the groups stay cached for about that many
// of its runs unless uncached earlier. 0 stands for 365.
void cacheall(int days) {
  if (days == 0) days = 365;
  wmsg("group: Setting all groups to cached for %d days \n", days);
  for (int g = 0; g < group_count(); g++) {
    group_rec* r = rec_at(g);
    if (!r) continue;
    setcached(g, 1);
    r->life = days;
  }
  group_save();
  imsg("group: New group file written %d lines \n", gtab.ngroups);
}

// ---- Descriptions ------------------------------------------------------------------

void active_names_read() {
  if (st.names_read) return;
  // Set before the file is opened, so a missing file is tried once and not at every description
  // lookup, until group_maint_reset clears the flag.
  st.names_read = 1;
  char path[600];
  strncpy0(path, work_path("active.names"), sizeof path - 1);
  FILE* f = xfopen(path, "r");
  if (!f) {
    imsg("Unable to read (%s), not serious\n", path);
    return;
  }
  char line[600];
  while (group_read_line(f, line, 591)) group_description_line(line);
  xfclose(f);
}

// Gives the group's slot, or -1 for a malformed line or an unknown name. Both the file load and
// single changes come through here, so a later line for a group replaces its earlier description.
int group_description_line(const char* line) {
  char name[600];
  const char* desc = nullptr;
  int len = 0;
  if (!line || !names_split(line, name, sizeof name, &desc, &len)) return -1;
  // Also for unknown names: the next write then drops their lines.
  st.names_changed = 1;
  int g = group_find(name);
  group_rec* r = rec_at(g);
  if (!r) return -1;
  char text[600];
  // Bounded by len because desc still has the line end behind it.
  strncpy0(text, desc, std::min(len, static_cast<int>(sizeof text) - 1));
  r->description = strkeep(text);
  return g;
}

int group_description_set(const char* line) {
  // The file must be loaded first: loaded afterwards, its old line would overwrite the new
  // description. group_set_description keeps the same order.
  active_names_read();
  st.names_changed = 1;
  return group_description_line(line);
}

void group_set_description(int g, const char* text) {
  active_names_read();
  if (g < 0 || g >= gtab.max_groups || !text) return;
  group_rec* r = rec_at(g);
  if (!r) return;
  r->description = strkeep(text);
  st.names_changed = 1;
}

// The first call loads active.names. Null means a bad slot or a group without a description.
const char* group_description(int g) {
  active_names_read();
  if (g < 0) return nullptr;
  const group_rec* r = rec_at(g);
  return r ? r->description : nullptr;
}

void active_names_write() {
  if (!st.names_changed) return;
  // Opening for writing empties the file, so descriptions not loaded yet have to be read first or
  // they would be lost. This matters when group_description_line set the flag before any load.
  active_names_read();
  if (is_reader()) return;
  imsg("Writing active.names file\n");
  char path[600];
  strncpy0(path, work_path("active.names"), sizeof path - 1);
  FILE* f = xfopen(path, "w");
  if (!f) {
    filemsg("Can't create (%s)\n", path);
    return;
  }
  int ok = 1;
  for (int g = 0; g < gtab.ngroups; g++) {
    const group_rec* r = rec_at(g);
    if (r && r->description)
      if (std::fprintf(f, "%s\t%s\n", r->name, r->description) < 0) ok = 0;
  }
  // Buffered text may reach the disk only at closing, so an error there counts as a failed write
  // too.
  if (xfclose(f) != 0) ok = 0;
  // A failed write keeps the flag, so the next full write tries again.
  if (!ok) {
    filemsg("Can't create (%s)\n", path);
    return;
  }
  imsg("Writing active.names file done\n");
  st.names_changed = 0;
}

int fixnames() { return 1; }

// ---- Merging and duplicates ------------------------------------------------------------

void group_merge(const char* file) {
  const char* name = file && *file ? file : "active.add";
  // The file must lie in the work area: no directories, no way out of it.
  if (std::strpbrk(name, "/:\\") || std::strcmp(name, "..") == 0) {
    emsg("group_merge: only a file of the work area can be merged (%s)\n", name);
    return;
  }
  char path[600];
  strncpy0(path, work_path(name), sizeof path - 1);
  FILE* f = xfopen(path, "r");
  if (!f) {
    filemsg("Couldn't open %s\n", path);
    return;
  }
  char line[600];
  while (group_read_line(f, line, 600)) {
    int n = static_cast<int>(std::strcspn(line, " \t,\r\n"));
    // Names of 80 characters or more are skipped, not cut.
    if (n == 0 || n >= 80) continue;
    char word[80];
    std::memcpy(word, line, n);
    word[n] = 0;
    if (group_find(word) >= 0) continue;
    if (!group_me_match(word)) {
      imsg("Skipping group that doesnt' match me feed (%s) \n", word);
      continue;
    }
    imsg("Adding group {%s} \n", word);
    group_rec probe{};
    // Parsed into a scratch record just to count the number fields present; groupadd reads the
    // line itself.
    int fields = group_fields_read(&probe, line + n, 6);
    int g = groupadd(line);
    if (g < 0) continue;
    gtab.groups_created = 1;
    group_time_add(g, word, "group_merge", nntp_clock());
    // Without all six fields the start is put one above the end, which makes the range empty: an
    // end of 0 gives a start of 1.
    if (fields < 6) setstart(g, getend(g) + 1);
  }
  xfclose(f);
  feed_masks_reload();
  group_save_new();
}

// Marks the slot each name's lookup leads to; a second slot leading to a marked one is the
// duplicate. If slots 5 and 9 share a name found at 5, slot 5 marks it and slot 9 is removed.
// Gives the number removed, 0 also when the array cannot be allocated.
int nodup() {
  if (!st.seen) {
    st.seen = static_cast<uint8_t*>(MEM_ALLOC(group_max(), MK_GROUP));
    if (!st.seen) return 0;
  }
  std::memset(st.seen, 0, group_max());
  int removed = 0;
  for (int g = 0; g < group_count(); g++) {
    group_rec* r = rec_at(g);
    // A removed slot has left the name hash: its lookup would land on the
    // live group of the same name and mark that one a duplicate.
    if (!r || r->status == 'g') continue;
    int found = group_find(r->name);
    if (found < 0) {
      emsg("nodup: Group find failed, torva bug ?  {%s}\n", r->name);
      continue;
    }
    if (st.seen[found]) {
      imsg("Duplicate group deleted {%s}\n", r->name);
      // Only this slot's node leaves the hash: the name stays the first's.
      removenow(g);
      removed++;
    }
    st.seen[found] = 1;
  }
  return removed;
}

// ---- Read statistics -------------------------------------------------------------------

string_object* stats_groups(const char* patterns) {
  if (!patterns) patterns = "";
  if (!st.report) st.report = str_new();
  str_clear(st.report);
  nread_merge();
  int n = group_count();
  auto* index = static_cast<int32_t*>(MEM_ALLOC(sizeof(int32_t) * group_max(), MK_GROUP));
  if (!index) {
    emsg("group: Memory  allocation failure\n");
    nread_reset();
    return nullptr;
  }
  for (int i = 0; i < n; i++) index[i] = i;
  // The pattern "*" alone lifts the limit of 40 and lists every group.
  int limit = std::strcmp(patterns, "*") == 0 ? n : std::min(40, n);
  auto by = [&](auto field) {
    // Sorts slot numbers, highest value first, and leaves the group table untouched. Being stable,
    // the second sort keeps groups with equal received in the order of the first, by reads.
    std::stable_sort(index, index + n, [&](int32_t a, int32_t b) {
      return field(gtab.recs[a]) > field(gtab.recs[b]);
    });
  };
  auto reads = [](const group_rec* r) { return r ? r->reads : 0; };
  auto received = [](const group_rec* r) { return r ? r->received : 0; };

  by(reads);
  str_append(st.report, "Top 40 groups sorted by number of articles read\r\n");
  str_append(st.report, REPORT_COLUMNS);
  report_walk(index, n, patterns, limit);

  // Walks the whole order, as the first list does, so that matching groups
  // below the overall top 40 are shown.
  by(received);
  str_append(st.report, "\r\nTop 40 groups sorted by kbytes received since startup\r\n");
  str_append(st.report, REPORT_COLUMNS);
  report_walk(index, n, patterns, limit);

  MEM_FREE(index, MK_GROUP);
  nread_reset();
  return st.report;
}

// Clears received as well, which reads_zero does not.
void stats_groups_clear() {
  for (int g = 0; g < group_count(); g++)
    if (group_rec* r = rec_at(g)) r->reads = r->received = r->read_bytes = 0;
}

int nread_write() {
  imsg("Writing list of read groups to a file for this slave\n");
  // The process without a positive slave id writes file 0, the one nread_reset reads back.
  int id = std::max(slave_id(), 0);
  char path[600];
  strncpy0(path, nread_path(id), sizeof path - 1);
  // Removed first, so that no outdated counts are left to be merged if the new file cannot be
  // created.
  file_delete(path);
  FILE* f = xfopen(path, "wb");
  if (!f) return 0;
  int records = 0;
  int ok = 1;
  for (int g = 0; g < gtab.ngroups; g++) {
    const group_rec* r = rec_at(g);
    if (!r || r->reads == 0) continue;
    unsigned char rec[NREAD_SIZE];
    put_le32(rec, static_cast<uint32_t>(r->reads));
    put_le32(rec + 4, static_cast<uint32_t>(r->read_bytes));
    // Records carry the gid, not the slot number, and nread_read finds the slot from it.
    put_le32(rec + 8, static_cast<uint32_t>(r->gid));
    if (std::fwrite(rec, 1, NREAD_SIZE, f) != NREAD_SIZE) ok = 0;
    records++;
  }
  imsg("Wrote %d records\n", records);
  if (xfclose(f) != 0) ok = 0;
  return ok;
}

void nread_hourly() {
  time_t t = nntp_clock();
  if (t - st.nread_last < 3600) return;
  // Set before writing, so a failed write also waits an hour. It starts at 0, which makes the
  // first call write at once.
  st.nread_last = t;
  nread_write();
}

// The master's counters go to file 0 and are zeroed before files 0 to n-1 are added up. Without
// the zeroing, 10 reads of its own would count as 20. The other processes' figures are as recent
// as their last nread_write.
void nread_merge() {
  if (!multi_master()) return;
  nread_write();
  reads_zero();
  long n = config_num(cfg::SLAVE_N);
  for (int i = 0; i < n; i++) nread_read(i);
}

// Adds to the counters rather than setting them, so callers zero them first. A missing file adds
// nothing, and an incomplete record at the end is ignored.
void nread_read(int n) {
  FILE* f = xfopen(nread_path(n), "rb");
  if (!f) return;
  unsigned char rec[NREAD_SIZE];
  while (std::fread(rec, 1, NREAD_SIZE, f) == NREAD_SIZE) {
    int gid = get_le32(rec + 8);
    // Checked before the lookup because the value comes from a file; a gid that no longer has a
    // group is skipped below.
    if (gid < 0 || gid >= gtab.gid_limit) continue;
    group_rec* r = rec_at(group_from_gid(gid));
    if (!r) continue;
    r->reads += get_le32(rec);
    r->read_bytes += get_le32(rec + 4);
  }
  xfclose(f);
}

// Undoes nread_merge, and depends on the file 0 written by it: the sums are dropped and the
// process's own counts read back.
void nread_reset() {
  if (!multi_master()) return;
  reads_zero();
  nread_read(0);
}

// ---- Event log and status -------------------------------------------------------------

void group_log(const char* format, ...) {
  char text[4001];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut at 4000 characters. No line end is added, so the format must bring its own.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // One attempt per run: after a failed opening, later calls return quietly. The size is checked
  // only here, so the log can grow past the limit while it stays open.
  if (!st.glog_tried) {
    st.glog_tried = 1;
    char path[600];
    strncpy0(path, work_path("group.log"), sizeof path - 1);
    if (file_length(path) > GROUP_LOG_LIMIT) file_delete(path);
    st.glog = lib_fopen(path, "a");
  }
  if (!st.glog) return;
  std::fputs(text, st.glog);
  // Flushed per entry, so that what was logged survives a crash of the process.
  std::fflush(st.glog);
}

const char* group_status_line() {
  static char line[300];
  int xover = 0, cached = 0;
  for (int g = 0; g < gtab.ngroups; g++) {
    if (!rec_at(g)) continue;
    if (isxover(g)) xover++;
    if (iscachedreal(g)) cached++;
  }
  // Uptime is 0 when no start time is set, and also when the clock has moved back behind it. 90000
  // seconds show as 1 day and 1 hour.
  long up = gtab.start_time ? static_cast<long>(nntp_clock() - gtab.start_time) : 0;
  if (up < 0) up = 0;
  std::snprintf(line, sizeof line,
                "Groups Xover %d %dMB, Cached %d of %d, GID %d,  Uptime %d day(s) %d hour(s), "
                "XOver Cache %.2f%%\r\n\n",
                xover, static_cast<int>(xover_storage_k() / 1000), cached, gtab.ngroups,
                gid_max(), static_cast<int>(up / 86400), static_cast<int>(up % 86400 / 3600),
                xover_hit_ratio() * 100);
  return line;
}

// Makes the next use open group.log and load active.names afresh. Unsaved descriptions lose their
// changed flag here, so active_names_write has to run before it.
void group_maint_reset() {
  group_used_flush();
  if (st.glog) lib_fclose(&st.glog);
  st.glog_tried = 0;
  st.names_read = 0;
  st.names_changed = 0;
  st.nread_last = 0;
}
