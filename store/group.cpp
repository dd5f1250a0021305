// The group table, the gid allocator, the name hash and active.dat.
#include "store/group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/keep.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/active_pat.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/empty.h"
#include "store/gage.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/group_times.h"
#include "store/pile_rule.h"
#include "store/store_hooks.h"

// The state shared by the functions here: records by index g, name hash buckets holding those
// indexes, and gid_map leading from a gid back to g. A group's index is its position in recs, its
// gid is the number the article index knows it by, and the two must not be mixed.
group_table gtab;

// One name in the hash: nodes are permanent and never reused.
struct group_hash_node {
  // An index into gtab.recs and not a pointer, so group_hash_find compares the name held in the
  // record at the time of the lookup.
  int32_t group;
  group_hash_node* next;
};

namespace {

constexpr int LINE_CONSIDERED = 290;  // characters of a line that are parsed
constexpr int LINE_READ = 599;        // characters of a line that are read
// With fewer groups than this after reading, active_read requests the list from the feeder, if one
// is configured.
constexpr int MIN_GROUPS_WANTED = 8;

// ---- Capacity and tables -----------------------------------------------------

int capacity_from_config() { return static_cast<int>(config_num(cfg::MAX_GROUPS)); }

template <typename T>
T* table_alloc(long count) {
  T* p = static_cast<T*>(MEM_ALLOC(count * static_cast<long>(sizeof(T)), MK_GROUP));
  // Zeroed memory is relied on: null hash buckets mean empty chains, null records mean no group,
  // and a zero in gid_used means a free gid.
  std::memset(p, 0, count * sizeof(T));
  return p;
}

template <typename T>
void table_free(T*& p) {
  if (p) MEM_FREE(p, MK_GROUP);
  p = nullptr;
}

// ---- The table's area -----------------------------------------------------------

// Records, hash nodes and names live as long as the table: for the process,
// or until group_table_reset, which gives every byte back at once.
keep_area area = {nullptr, nullptr, 0, MK_GROUP};

template <typename T>
T* area_new() {
  static_assert(alignof(T) <= 8);
  return static_cast<T*>(keep_area_take(&area, sizeof(T), alignof(T)));
}

char* area_strdup(const char* text) {
  long n = static_cast<long>(std::strlen(text)) + 1;
  auto* copy = static_cast<char*>(keep_area_take(&area, n, 1));
  std::memcpy(copy, text, static_cast<size_t>(n));
  return copy;
}

// ---- Name hash -------------------------------------------------------------------

// FNV-1a of the lower-cased name: lookups stay short for 200000 groups.
uint32_t name_hash(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    // Case is folded here because group_hash_find compares without case; "Alt.Test" and "alt.test"
    // must land in the same bucket.
    h ^= lib_tolower(*p);
    h *= 16777619u;
  }
  return h;
}

group_hash_node*& bucket_of(const char* name) {
  // The mask replaces a modulo and is right only because group_init makes hash_size a power of
  // two.
  return gtab.hash[name_hash(name) & static_cast<uint32_t>(gtab.hash_size - 1)];
}

// ---- Group names ---------------------------------------------------------------

struct name_rules {
  bool refused[256];
};

constexpr name_rules make_name_rules() {
  name_rules r{};
  for (const char* p = ",:;~!@#%^/\\*()[]{}?<>| \t"; *p; p++) r.refused[static_cast<unsigned char>(*p)] = true;
  return r;
}
constexpr name_rules NAME_RULES = make_name_rules();

// What no name may hold whatever NON_ASCII says: it would break the line
// files or lead a spool path out of the spool.
bool never_in_name(unsigned char c) { return c < 32 || c == 127 || c == '/' || c == '\\'; }

// ---- active.dat lines -------------------------------------------------------------

// The next field of a line: separators blank, tab and newline.
const char* next_field(const char*& p, char* out, int size) {
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  if (!*p) return nullptr;
  int n = 0;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
    // A field too long for out is cut but still consumed to its end, so the next call begins at
    // the following field and not in the middle of this one.
    if (n < size - 1) out[n++] = *p;
    p++;
  }
  out[n] = 0;
  return out;
}

// A number field as written: an optional '-' and up to 10 digits that fit
// an int32.
bool number_whole(const char* word) {
  const char* p = word + (*word == '-');
  size_t digits = std::strlen(p);
  // Ten digits keep the value far inside a long long, so atoll cannot overflow and the limit test
  // below is exact: 2147483647 passes and 2147483648 does not. A lone '-' fails for want of
  // digits.
  if (digits == 0 || digits > 10) return false;
  for (const char* q = p; *q; q++)
    if (!lib_isdigit(*q)) return false;
  long long v = std::atoll(p);
  return v <= 2147483647LL;
}

void record_defaults(group_rec* rec) {
  std::memset(rec, 0, sizeof *rec);
  // Low one above high is how an empty group is written; the same form is used where marks are
  // repaired further down.
  rec->low = 3;
  rec->high = 2;
  // Below 1, so gid_next does not take it as a stored gid but draws a new one.
  rec->gid = -1;
  rec->status = 'y';
  rec->cached = 'n';
  rec->xover_age = 100;
}

void note_version(const char* line) {
  if (std::strncmp(line, "TORVA V2.0", 10) == 0) gtab.v2 = 1;
  if (std::strncmp(line, "TORVA V3.0", 10) == 0) gtab.v3 = 1;
  if (std::strncmp(line, "TORVA V4.0", 10) == 0) gtab.v4 = 1;
  // Tells active_read that the first line was a version line and must not be added as a group.
  gtab.version_seen = 1;
}

// A status or cached letter the server does not know is kept as read and
// means nothing to it: a warning names the line.
void letters_check(const char* path, int number, const group_rec* r) {
  auto warn = [&](const char* field, char letter, const char* known) {
    conf_warning("group", std::string(path) + " line " + std::to_string(number) + ": group " + r->name + " " +
                              field + " " + letter + " is none of " + known + "; kept as read");
  };
  if (!std::strchr("ymnxjed", r->status)) warn("status", r->status, "y, m, n, x, j, e, d");
  if (r->cached != 'c' && r->cached != 'n') warn("cached", r->cached, "c, n");
}

// groupadd, also telling how many fields the line had.
int add_line(const char* line, int* fields) {
  // No endless recursion: active_read allocates gtab.recs before it adds its first line through
  // this function.
  if (!gtab.recs) active_read();
  // Keeps a reserve of entries at the end of the table: with max_groups 1000 a group is still
  // taken when 900 exist and refused when 901 do.
  if (gtab.ngroups + 100 > gtab.max_groups) {
    emsg("Too many groups in active.dat, max %d, increase max_groups in torva.conf \n",
         gtab.max_groups - 200);
    return -1;
  }
  gtab.groups_created = 1;
  gtab.sort_needed = 1;
  // Area memory cannot be given back piece by piece, so a record whose line is rejected stays here
  // and serves the next line.
  if (!gtab.spare) gtab.spare = area_new<group_rec>();
  group_rec* rec = gtab.spare;
  if (!group_line_parse(rec, line, fields)) return -1;
  gtab.spare = nullptr;

  int g = gtab.ngroups;
  group_hash_add(rec->name, g);
  // The result may differ from the gid in the line, when that was out of range, absent or held by
  // another group; the record must carry the one entered in gid_map.
  rec->gid = getagid(g, rec->gid);
  rec->xsort = 0;
  gtab.recs[g] = rec;
  gtab.ngroups++;
  // The highest count reached; active_write compares against it and stops the server if the table
  // has shrunk.
  if (gtab.ngroups > gtab.ngroups_max) gtab.ngroups_max = gtab.ngroups;
  return g;
}

// ---- gids ---------------------------------------------------------------------------

int gid_reuse() {
  // The gids the article index still uses are marked once before the search. Without them, a
  // free-looking gid could belong to a removed group whose articles are still stored, and the new
  // group would show them.
  if (!gtab.index_gids_merged) {
    gtab.index_gids_merged = 1;
    db_mark_used_gids(gtab.gid_used, gtab.gid_limit);
  }
  for (int gid = gtab.reuse_pos; gid < gtab.gid_limit; gid++) {
    if (gtab.gid_used[gid]) continue;
    // Later searches start here, not at 1. The returned gid is itself skipped next time because
    // getagid marks it as used.
    gtab.reuse_pos = gid;
    imsg("group: reusing free gid %d\n", gid);
    return gid;
  }
  torva_exit(
      "No GIDS free, you must delete some groups and/or expire the items within deleted "
      "groups\n",
      __FILE__, __LINE__);
  return -1;
}

// The gid for a stored value: a valid one unchanged, else a new one.
int gid_next(int stored) {
  // The forced gid serves one call and the flag is cleared first, so the following group gets its
  // number in the usual way.
  if (gtab.forced_gid_on) {
    gtab.forced_gid_on = 0;
    return gtab.forced_gid;
  }
  if (stored >= 1 && stored < gtab.gid_limit) {
    // Keeps the counter at or above the stored gids seen so far: after a line with gid 40, a group
    // without one is tried at 41.
    if (stored > gtab.gid_high) gtab.gid_high = stored;
    return stored;
  }
  // A gid the index still holds records under (a group removed or lost) is
  // passed over: numbers counted from 3 again would land on its articles.
  while (gtab.gid_high <= gtab.max_groups) {
    // The counter can reach max_groups + 1 at most, which is inside gid_used because gid_limit is
    // 5000 higher.
    int gid = ++gtab.gid_high;
    if (!gtab.gid_used[gid]) return gid;
  }
  return gid_reuse();
}

bool gid_valid(int gid) { return gid >= 0 && gid < gtab.gid_limit; }

// ---- Writing -----------------------------------------------------------------------------

void put_le32(unsigned char* p, uint32_t v) {
  // Written byte by byte, lowest first, so the file does not depend on the machine's byte order:
  // 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t get_le32(const unsigned char* p) {
  uint32_t v = 0;
  // Reads from the highest byte down, the reverse of put_le32; the unsigned value is converted at
  // the end, so a stored -1 comes back as -1.
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return static_cast<int32_t>(v);
}

// Flushes, syncs and closes; 0 when any of it failed.
int close_synced(FILE* f) {
  // The sync comes before the caller's rename. Otherwise a crash could leave the new name on a
  // file whose contents had not reached the disk.
  int ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  // Stands on its own line so that the file is closed even when the flush or sync failed.
  if (xfclose(f) != 0) ok = 0;
  return ok;
}

FILE* open_for_write(const char* path) {
  FILE* f = xfopen(path, "w");
  if (f) return f;
  filemsg("Unable to OPEN %s trying again\n", path);
  // One second's pause and a single second try, for a failure that passes quickly; the caller must
  // still handle null.
  lib_sleep(1);
  return xfopen(path, "w");
}

// The group lines; 0 when a line could not be written.
int write_lines(FILE* f, const char* path) {
  const group_rec* most_refused = nullptr;
  for (int g = 0; g < gtab.ngroups; g++) {
    gtab.in_update[g] = 0;
    const group_rec* r = gtab.recs[g];
    if (!r || !r->name) continue;
    // A group with status g is left out of the file though its entry is still in the table, so it
    // is gone after the next start.
    if (r->status == 'g') continue;
    // The order is the file format and must match the field numbers in group_fields_read: high
    // comes before low, and upto[0] stands apart from upto[1] to upto[3].
    int n = std::fprintf(f, "%s %d %d %c %c %d %d %d %d %d %d %d %d %d\n", r->name, r->high,
                         r->low, r->status, r->cached, r->upto[0], r->life, r->count, r->upto[1],
                         r->upto[2], r->upto[3], r->gid, r->xover_age, r->idle_days);
    if (n < 5) {
      filemsg("Unable to write records %s ", path);
      return 0;
    }
    // One note is made per write, for the group with the most refusals; on a tie the earlier group
    // is kept. If that group is not moderated, no note is made.
    if (r->refused > 0 && (!most_refused || r->refused > most_refused->refused)) most_refused = r;
  }
  if (most_refused && most_refused->status == 'm')
    conn_reject_note(
        "ERROR: Refused %d unapproved posts in moderated group %s (see kestrick showmod in "
        "updates.htm)",
        most_refused->refused, most_refused->name);
  return 1;
}

void dirty_clear_all() {
  for (int g = 0; g < gtab.ngroups; g++)
    if (gtab.recs[g]) gtab.recs[g]->dirty = 0;
}

// active.pat: every group changed since the last full write, written aside
// and renamed so that a reader never sees half a file. 1 or 0.
int pat_write() {
  char path[600], tmp[610];
  strncpy0(path, work_path("active.pat"), sizeof path - 1);
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  time_t started = now();
  FILE* f = xfopen(tmp, "wb");
  if (!f) {
    filemsg("Could not write to changes file\n");
    return 0;
  }
  int written = 0, ok = 1;
  unsigned char rec[GROUP_PAT_SIZE];
  for (int g = 0; g < gtab.ngroups && ok; g++) {
    const group_rec* r = gtab.recs[g];
    // The dirty marks are not cleared by this function. The next active.pat replaces this one, so
    // it must again hold the changes since the last full write, not just the newest.
    if (!r || !r->dirty) continue;
    group_pat_encode(rec, r);
    if (std::fwrite(rec, GROUP_PAT_SIZE, 1, f) != 1) {
      filemsg("Could not write to changes file %s\n", tmp);
      ok = 0;
      break;
    }
    written++;
  }
  if (!close_synced(f)) ok = 0;
  if (!ok || std::rename(tmp, path) != 0) {
    if (ok) filemsg("Could not write to changes file %s\n", path);
    // The half-written temporary file goes, and the previous active.pat stays as it was.
    file_delete(tmp);
    return 0;
  }
  long took = static_cast<long>(now() - started);
  if (took > 2)
    imsg("Time writing active.dat changes %d seconds,  %d written\n", static_cast<int>(took), written);
  return 1;
}

}  // namespace

// ---- Table ---------------------------------------------------------------------------------

int group_init() {
  // gid_map doubles as the mark that the tables exist, so callers may call this as often as they
  // like before touching a table.
  if (gtab.gid_map) return 1;
  gtab.max_groups = capacity_from_config();
  // The gid range is wider than the group table, so that gids still tied up by removed groups'
  // articles leave numbers for new groups.
  gtab.gid_limit = gtab.max_groups + 5000;
  gtab.gid_map = table_alloc<int32_t>(gtab.gid_limit);
  // Index 0 is a real group, so the zeroed memory will not do; -1 says that no group has the gid.
  for (int i = 0; i < gtab.gid_limit; i++) gtab.gid_map[i] = -1;
  gtab.gid_used = table_alloc<uint8_t>(gtab.gid_limit);
  gtab.in_update = table_alloc<int32_t>(gtab.max_groups);
  gtab.sort_index = table_alloc<int32_t>(gtab.max_groups);
  // Doubled until it is at least max_groups: 5000 groups allowed give 8192 buckets, about one name
  // or fewer per bucket on average.
  gtab.hash_size = 1;
  while (gtab.hash_size < gtab.max_groups) gtab.hash_size <<= 1;
  gtab.hash = table_alloc<group_hash_node*>(gtab.hash_size);
  gtab.reuse_pos = 1;
  return 1;
}

int group_max() {
  group_init();
  return gtab.max_groups;
}

int gid_limit_get() {
  group_init();
  return gtab.gid_limit;
}

void group_table_reset() {
  table_free(gtab.recs);
  table_free(gtab.gid_map);
  table_free(gtab.gid_used);
  table_free(gtab.in_update);
  table_free(gtab.sort_index);
  table_free(gtab.hash);
  // Releases the records, names and hash nodes together, so pointers to them held elsewhere are
  // invalid from here on. The fresh gtab below then lets group_init and active_read run again.
  keep_area_free(&area);
  gtab = group_table{};
  group_times_reset();
  group_recover_reset();
}

// ---- Name hash -------------------------------------------------------------------------------

void group_hash_add(const char* name, int g) {
  group_init();
  group_hash_node* node = area_new<group_hash_node>();
  group_hash_node*& head = bucket_of(name);
  node->group = g;
  // The new node goes to the head of its chain. Duplicates are not looked for here;
  // group_line_parse has already refused a name the hash knows.
  node->next = head;
  head = node;
}

int group_hash_find(const char* lower_name) {
  if (!gtab.hash) return -1;
  for (group_hash_node* n = bucket_of(lower_name); n; n = n->next) {
    // The name is taken from the record, so a node whose record is gone or has no name is passed
    // over.
    const group_rec* r = gtab.recs[n->group];
    if (r && r->name && lib_strcasecmp(r->name, lower_name) == 0) return n->group;
  }
  return -1;
}

void group_hash_remove(const char* name, int g) {
  if (!gtab.hash) return;
  // Walks the links themselves, so the head of a chain is removed in the same way as a later node.
  // The name must be the one the group was added under, since it selects the bucket; the node's
  // memory stays in the area.
  for (group_hash_node** link = &bucket_of(name); *link; link = &(*link)->next) {
    if ((*link)->group == g) {
      *link = (*link)->next;
      return;
    }
  }
}

// ---- Names and lines ------------------------------------------------------------------------

bool group_name_valid(const char* name) {
  if (!name || !*name) return false;
  if (std::strlen(name) > GROUP_NAME_MAX) return false;
  if (std::strcmp(name, "..") == 0) return false;
  int non_ascii = config_bool(cfg::NON_ASCII);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    if (never_in_name(*p)) return false;
    // With NON_ASCII on, just blank and tab are refused beside the bytes of never_in_name; with it
    // off, the table's punctuation is refused as well.
    if (non_ascii ? (*p == ' ' || *p == '\t') : NAME_RULES.refused[*p]) return false;
  }
  return true;
}

const char* group_name_refusal(const char* name) {
  // Shared by the calls, so a returned text that names a character is valid until the next such
  // refusal.
  static char reason[60];
  if (!name || !*name) return "the name is empty";
  if (std::strlen(name) > GROUP_NAME_MAX) return "the name is longer than 98 characters";
  int non_ascii = config_bool(cfg::NON_ASCII);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    if (*p < 32 || *p == 127) return "the name holds a control character";
    // Stricter than group_name_valid, which also judges lines being read: a name with quotes in
    // active.dat still loads, but a new one cannot be created.
    bool refused = never_in_name(*p) || *p == '"' || *p == '\'' ||
                   (non_ascii ? (*p == ' ' || *p == '\t') : NAME_RULES.refused[*p]);
    if (refused) {
      std::snprintf(reason, sizeof reason, "the name holds the character '%c'", *p);
      return reason;
    }
  }
  // Each dot must stand between two non-empty components.
  size_t len = std::strlen(name);
  // Refuses ".alt", "alt." and "alt..test". The empty name was turned away above, so len - 1 is a
  // valid position.
  if (name[0] == '.' || name[len - 1] == '.' || std::strstr(name, ".."))
    return "the name has an empty component";
  return nullptr;
}

const char* group_create_refusal(const char* name) {
  // group_find reads only the first word: the whole name must be held.
  int g = group_find(name);
  if (g >= 0 && lib_strcasecmp(group_name(g), name) == 0) return nullptr;
  return group_name_refusal(name);
}

int group_line_parse(group_rec* rec, const char* line, int* fields) {
  char copy[LINE_CONSIDERED + 1];
  strncpy0(copy, line ? line : "", LINE_CONSIDERED);
  // The defaults come first because a line may end early; fields it does not reach keep these
  // values.
  record_defaults(rec);
  if (fields) *fields = 0;

  const char* p = copy;
  char word[LINE_CONSIDERED + 1];
  if (!next_field(p, word, sizeof word)) return 0;
  if (!group_name_valid(word)) {
    wmsg("group: rejecting, illegal character in newsgroup name {%s} \n", word);
    return 0;
  }
  char key[LINE_CONSIDERED + 1];
  // The lookup works on a lower-cased copy, so that the record keeps the spelling of the line.
  std::strcpy(key, word);
  // The first line of a name wins, and a later one is dropped together with its marks.
  if (group_hash_find(lib_lower(key)) >= 0) {
    emsg("group: removing duplicate entry (%s)\n", word);
    return 0;
  }
  // Copied after the checks, because a name taken from the area for a rejected line could not be
  // given back.
  rec->name = area_strdup(word);

  // Version 2 files end at field 11.
  int n = group_fields_read(rec, p, gtab.v2 ? 11 : 14);
  // Raises a low mark of 0 or 1 to 2 and keeps the range valid: high 0 with low 1 becomes high 1
  // with low 2, an empty group, while high 50 with low 1 becomes 50 with 2. Lines without a low
  // field keep the default.
  if (n >= 3 && rec->low <= 1) {
    rec->low = 2;
    if (rec->high <= 1) rec->high = 1;
    imsg("Patched from counter for group {%s}\n", rec->name);
  }
  if (fields) *fields = n;
  return 1;
}

int group_fields_read(group_rec* rec, const char* rest, int last) {
  const char* p = rest ? rest : "";
  char word[LINE_CONSIDERED + 1];
  int n = 1;
  for (int field = 2; field <= last && next_field(p, word, sizeof word); field++) {
    // Counts the name as field 1, so the result is the number of the last field read, or 1 when
    // nothing follows the name.
    n = field;
    int v = lib_atoi(word);
    switch (field) {
      case 2: rec->high = v; break;
      case 3: rec->low = v; break;
      case 4: rec->status = word[0] ? word[0] : 'y'; break;
      case 5: rec->cached = word[0]; break;
      case 6: rec->upto[0] = v; break;
      case 7: rec->life = v; break;
      case 8: rec->count = v; break;
      case 9: rec->upto[1] = v; break;
      case 10: rec->upto[2] = v; break;
      case 11: rec->upto[3] = v; break;
      case 12: rec->gid = v; break;
      case 13: rec->xover_age = static_cast<uint8_t>(v); break;
      case 14: rec->idle_days = static_cast<int16_t>(v); break;
    }
  }
  return n;
}

int group_is_version_line(const char* line) {
  for (const char* v : {"TORVA V2.0", "TORVA V3.0", "TORVA V4.0"})
    if (std::strncmp(line, v, 10) == 0) return 1;
  return 0;
}

int group_read_line(FILE* f, char* buf, int size, int* cut) {
  if (!std::fgets(buf, size, f)) return 0;
  size_t n = std::strlen(buf);
  bool ended = n > 0 && buf[n - 1] == '\n';
  if (!ended && !std::feof(f)) {
    int c;
    // Drops the rest of a line longer than the buffer; left unread, it would come back as the next
    // line and be taken for a group.
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
    ended = c == '\n';
  }
  // Cut means that the file ended before a newline. A line that was too long but does end in one
  // is not reported as cut.
  if (cut) *cut = !ended;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
  return 1;
}

int group_line_whole(const char* line) {
  char copy[LINE_CONSIDERED + 1];
  // Looks at the same 290 characters and the same number of fields as group_line_parse, so what is
  // checked is what will be read.
  strncpy0(copy, line, LINE_CONSIDERED);
  const char* p = copy;
  char word[LINE_CONSIDERED + 1];
  // A blank line counts as whole, and so does one with trailing fields absent: "alt.test 10 3"
  // passes, "alt.test 1x 3" does not.
  if (!next_field(p, word, sizeof word)) return 1;
  int last = gtab.v2 ? 11 : 14;
  for (int field = 2; field <= last && next_field(p, word, sizeof word); field++) {
    if (field == 4 || field == 5) {
      // The status and cached fields must be a single letter; a longer word suggests that fields
      // have run together or shifted.
      if (word[1]) return 0;
      continue;
    }
    if (!number_whole(word)) return 0;
  }
  return 1;
}

int groupadd(const char* line) { return add_line(line, nullptr); }

int group_create(const char* name, const char* creator, const char* status,
                 const char* description) {
  gtab.sort_needed = 1;
  if (!group_name_valid(name)) {
    wmsg("group: rejecting, illegal character in newsgroup name {%s} \n", name ? name : "");
    return -1;
  }
  int g = group_find(name);
  // An existing group is not an error: it skips the creation and still gets the description,
  // status and pile given below.
  if (g < 0) {
    if (const char* why = group_create_refusal(name)) {
      wmsg("group: rejecting newsgroup name {%s}, %s\n", name, why);
      return -1;
    }
    if (!feed_me_accepts(name)) {
      imsg("Cannot create (%s) due to ME feed\n", name);
      return -1;
    }
    // The bare name is a valid line with one field, so the new group gets the values of
    // record_defaults and a newly drawn gid.
    g = groupadd(name);
    gtab.groups_created = 1;
    if (g >= 0) {
      group_time_add(g, name, creator, now());
      feed_mask_add_group(g);
    }
  }
  if (g < 0) return -1;
  if (description && *description) group_set_description(g, description);
  setmod(g, status ? status : "");
  slave_tell_newgroup(name, creator ? creator : "", status ? status : "",
                      description ? description : "", group_gid(g));
  pile_assign(g);
  return g;
}

// ---- gids ----------------------------------------------------------------------------------------

int getagid(int g, int stored) {
  group_init();
  if (stored >= gtab.gid_limit) {
    emsg("FATAL, group %d, gid=%d faulty, correcting\n", g, stored);
    // Zero is below the range gid_next accepts as stored, so it leads to a new number.
    stored = 0;
  }
  int gid = gid_next(stored);
  if (!gid_valid(gid)) {
    emsg("FATAL: Too many groups and GID values ran out %d, see rebuild_gids\n", gid);
    torva_exit("getagid failed", __FILE__, __LINE__);
    return -1;
  }
  int other = gtab.gid_map[gid];
  // The same group may register its gid again; a clash needs a different group.
  if (other >= 0 && other != g) {
    emsg("Active.dat corrupt, duplicate GID value line %d and %d both use gid %d\n", g, other,
         gid);
    // The earlier line keeps the gid and the later one gets a new number. A reader keeps the value
    // of the file, since the numbering belongs to the writer.
    if (!is_reader()) {
      gid = gid_next(-1);
      if (!gid_valid(gid)) return -1;
      emsg("changing line %d to use gid %d\n", g, gid);
      emsg("This could result in a few cross posts disappearing or being mixed up\n");
    }
  }
  // Both are set here, but gid_used can also be set alone, for a gid the article index holds
  // without a group in the table.
  gtab.gid_map[gid] = g;
  gtab.gid_used[gid] = 1;
  return gid;
}

void group_force_gid(int gid) {
  gtab.forced_gid_on = 1;
  gtab.forced_gid = gid;
}

int gid_max() { return gtab.gid_high; }

int group_gids_renumber() {
  group_init();
  for (int i = 0; i < gtab.gid_limit; i++) {
    gtab.gid_map[i] = -1;
    gtab.gid_used[i] = 0;
  }
  // Gid 0 is left out: three groups get 1, 2 and 3, and gid_high becomes 4. This changes the table
  // and not the article index, whose records still carry the earlier gids when it returns.
  for (int g = 0; g < gtab.ngroups && g + 1 < gtab.gid_limit; g++) {
    if (gtab.recs[g]) gtab.recs[g]->gid = g + 1;
    gtab.gid_map[g + 1] = g;
    gtab.gid_used[g + 1] = 1;
  }
  gtab.gid_high = gtab.ngroups + 1;
  return gtab.gid_high;
}

// ---- Reading active.dat ---------------------------------------------------------------------------

namespace {

// Why a missing active.dat stops the start, "" when it may be made anew: a
// first start makes it, and a slave is told every group by its master. A
// read-only server would find no group; a work area used before would lose
// its groups without articles and every group's status.
std::string missing_refusal(const char* path) {
  if (is_slave()) return "";
  if (is_readonly())
    return std::string(path) +
           ": missing; a read-only server takes its groups from the writer's (start the writer first)";
  // Either trace is enough: a kept copy of an earlier list, or an article index that is not empty.
  bool used = file_exists(work_path("active.old")) || file_length_err(work_path("dbi.idx")) > 0;
  if (!used) return "";
  return std::string(path) +
         ": missing in a work area used before; put the groups back (active.old holds the last good copy), or "
         "write an empty active.dat to make again those the index holds articles of";
}

}  // namespace

void active_read() {
  // The list is read once per table; a second call returns at once until group_table_reset has
  // cleared the mark.
  if (gtab.read_started) return;
  group_init();
  // Stays 0 until the whole file has been read. active_write refuses to write meanwhile, so half a
  // list cannot replace active.dat.
  gtab.read_complete = 0;
  gtab.read_started = 1;
  tz_init();
  gtab.start_time = now();
  for (int i = 0; i < gtab.gid_limit; i++) gtab.gid_map[i] = -1;
  if (!gtab.recs) gtab.recs = table_alloc<group_rec*>(gtab.max_groups);
  std::memset(gtab.recs, 0, gtab.max_groups * sizeof(group_rec*));
  gtab.v2 = gtab.v3 = gtab.v4 = 0;

  char path[600];
  strncpy0(path, work_path("active.dat"), sizeof path - 1);
  FILE* f = xfopen(path, "r");
  // The version a reader has read: only a later one can hold new groups.
  struct stat st {};
  if (f && fstat(fileno(f), &st) == 0) {
    gtab.dat_seen = st.st_mtim.tv_sec;
    gtab.dat_seen_ns = st.st_mtim.tv_nsec;
  }
  if (!f) {
    // Saved at once, because the logging calls below may change errno before it is tested.
    int err = errno;
    if (config_bool(cfg::ACTIVE_REQUIRE)) {
      filemsg("Couldn't open %s\n", path);
      emsg("Exiting because active.dat is not available\n");
      torva_exit("active.dat could not be read", __FILE__, __LINE__);
      return;
    }
    if (err != ENOENT) {
      // The file is there but unreadable: going on with an empty table would
      // write it over at the next save.
      filemsg("Couldn't open %s\n", path);
      emsg("Error reading active.dat file, torva cannot continue until this is fixed\n");
      torva_exit("cannot_read_active", __FILE__, __LINE__);
      return;
    }
    if (std::string why = missing_refusal(path); !why.empty()) {
      emsg("%s\n", why.c_str());
      torva_exit(why.c_str(), __FILE__, __LINE__);
      return;
    }
    emsg("Couldn't open %s\n", path);
    char alt[600];
    strncpy0(alt, work_path("active.new"), sizeof alt - 1);
    // active.new is the name active_write uses before its rename, so it can hold a list that did
    // not get its final name. Its lines pass the same checks as those of active.dat; without it
    // the table starts empty.
    f = xfopen(alt, "r");
    if (f)
      emsg("Found (%s) will use that instead, hope this is ok\n", alt);
    else
      emsg("Couldn't open %s\n", alt);
  }

  if (f) {
    char line[LINE_READ + 1];
    bool first = true;
    int cut = 0;
    for (int number = 1; group_read_line(f, line, sizeof line, &cut); number++) {
      if (first && group_is_version_line(line)) note_version(line);
      debugmsg("groupadd: %s\n", line);
      // Just the first line can be a version line. In a file without one, the first line is read
      // as a group.
      if (!(first && gtab.version_seen)) {
        // A cut line (a crash, a full disk, a bad copy) would give its group
        // a high mark below its articles, and their numbers would be handed
        // out again.
        cut = cut && line[std::strspn(line, " \t")] != 0;
        if (cut || !group_line_whole(line)) {
          xfclose(f);
          char reason[LINE_READ + 700];
          std::snprintf(reason, sizeof reason, "%s line %d does not read whole%s: {%.200s}", path, number,
                        cut ? " (cut short)" : "", line);
          emsg("FATAL: %s\n", reason);
          torva_exit(reason, __FILE__, __LINE__);
          return;
        }
        int fields = 0;
        int g = add_line(line, &fields);
        if (g >= 0) letters_check(path, number, gtab.recs[g]);
        // A line with fewer than 6 fields is taken as an empty group: "alt.test 10 4 y n" has
        // five, so low becomes 11 and numbering goes on above 10.
        if (g >= 0 && fields < 6) gtab.recs[g]->low = gtab.recs[g]->high + 1;
      }
      first = false;
    }
    // group_read_line returns 0 at the end and on a read error alike; without this test a list
    // broken off by the disk would pass for complete.
    bool failed = std::ferror(f) != 0;
    xfclose(f);
    if (failed) {
      filemsg("Error reading active.dat file, torva cannot continue until this is fixed\n");
      torva_exit("cannot_read_active", __FILE__, __LINE__);
      return;
    }
  }

  gtab.read_complete = 1;
  // Only a server with a feeder (NNTP_FEEDER, site 0) can take its list
  // from one.
  const char *host = "", *user = "", *password = "";
  if (gtab.ngroups < MIN_GROUPS_WANTED && suck_site_get(0, &host, &user, &password)) {
    wmsg("group: Not many groups found, trying to get them from the feeder\n");
    wmsg("group: Use 'kestrick getgroups %s' \n", host);
    wmsg("to automatically fetch groups from another news server\n");
    suck_request_list(0);
  }
  imsg_flush("Read %d groups of %d allowed (max_groups)\n", gtab.ngroups, gtab.max_groups);

  group_times_read();
  empty_read();
  active_names_read();

  if (gtab.v2 || gtab.v3) {
    emsg(
        "Warning: Attempting to upgrade database to V4 format, you cannot switch back to torva "
        "2.x or 3.x\n");
    emsg("The upgrade will take approx 20-90 minutes per GIG of news\n");
    emsg("News will slowly become available during this period but posting will not be allowed\n");
    expire_request_upgrade();
  } else {
    char upgrade[600];
    strncpy0(upgrade, log_path("upgrade.dat"), sizeof upgrade - 1);
    if (file_exists(upgrade)) {
      emsg("Found upgrade file %s, system must have crashed during upgrade?\n", upgrade);
      emsg("Will attempt to restart upgrade process\n");
      expire_request_upgrade();
    }
  }

  // add_line set this for the lines just read. They are in the file already, so left set it would
  // turn the next group_write into a needless full write.
  gtab.groups_created = 0;
  // Comes after the full list, because active.pat holds newer marks for groups that must already
  // be in the table.
  active_pat_read();
  // The lines of active.age name groups by gid, so they can be matched only once the table is
  // filled.
  if (!ispile()) gage_read();
}

// ---- Checks against the store ---------------------------------------------------------------------------

namespace {

// active.dat copied to active.old, written aside and renamed over it.
void active_keep_old() {
  char from[600], to[600], tmp[610];
  strncpy0(from, work_path("active.dat"), sizeof from - 1);
  strncpy0(to, work_path("active.old"), sizeof to - 1);
  std::snprintf(tmp, sizeof tmp, "%s.tmp", to);
  FILE* in = xfopen(from, "rb");
  if (!in) return;
  FILE* out = xfopen(tmp, "wb");
  if (!out) {
    filemsg("Cannot write %s\n", tmp);
    xfclose(in);
    return;
  }
  char buf[65536];
  int ok = 1;
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
  // fread returns 0 on an error as well as at the end; a partial copy must not replace active.old.
  if (std::ferror(in)) ok = 0;
  xfclose(in);
  if (!close_synced(out)) ok = 0;
  if (!ok || std::rename(tmp, to) != 0) {
    filemsg("Cannot write %s\n", to);
    file_delete(tmp);
  }
}

bool upgrade_pending() { return gtab.v2 || gtab.v3 || file_exists(log_path("upgrade.dat")); }

}  // namespace

int group_store_names_check(const idx_survey& survey, char* reason, size_t size) {
  // During an upgrade, or after an incomplete read, the list and the index cannot be compared
  // fairly, so the check passes without a verdict.
  if (!gtab.read_complete || upgrade_pending()) return 1;
  // The survey may cover fewer gids than the table, and the loops index both.
  int limit = std::min(gtab.gid_limit, static_cast<int>(survey.count.size()));
  // The index's gids are known from here on: gid_reuse need not scan it.
  for (int gid = 0; gid < limit; gid++)
    if (survey.high[static_cast<size_t>(gid)] >= 0) gtab.gid_used[gid] = 1;
  gtab.index_gids_merged = 1;
  group_recover_gone_read(survey);

  int held = 0;
  std::vector<int> lost;
  for (int gid = 0; gid < limit; gid++) {
    // A gid without articles cannot show that a group is lost, so it does not count as held.
    if (survey.count[static_cast<size_t>(gid)] == 0) continue;
    held++;
    int g = gtab.gid_map[gid];
    if (g < 0 || !gtab.recs[g] || gtab.recs[g]->status == 'g') lost.push_back(gid);
  }
  int removed = 0, made = 0;
  if (!lost.empty()) made = group_recover_lost(survey, &lost, &removed);
  held -= removed;
  // Counted after the recovery, which gets the list by pointer and can shorten it.
  int missing = static_cast<int>(lost.size());
  // Stops the start when more than half are unnamed: of 10 held, 5 missing pass with a warning and
  // 6 do not. With nothing held the test is 0 > 0 and passes.
  if (missing * 2 > held) {
    std::snprintf(reason, size,
                  "active.dat names only %d of the %d groups the index holds articles for; "
                  "restore it (the last good one is active.old)",
                  held - missing, held);
    return 0;
  }
  // active.old is renewed only when no gid is missing and no group had to be made again, so an
  // incomplete list does not overwrite the last good copy.
  if (missing > 0)
    wmsg("group: the index holds articles for %d gids that active.dat does not name\n", missing);
  else if (made == 0)
    active_keep_old();
  return 1;
}

void group_store_marks_check(const idx_survey& survey) {
  if (!gtab.read_complete || upgrade_pending()) return;
  for (int g = 0; g < gtab.ngroups; g++) {
    group_rec* r = gtab.recs[g];
    if (!r || r->status == 'g' || !gid_valid(r->gid) || static_cast<size_t>(r->gid) >= survey.high.size())
      continue;
    size_t gid = static_cast<size_t>(r->gid);
    int32_t top = survey.high[gid];
    if (top < 0 || r->high >= top) continue;
    // Left below the index, the mark would hand out numbers that stored articles already have.
    // With high 90 and an index holding 15 articles from 100 to 120, the marks become 100 and 120
    // with a count of 15; with no articles low becomes 121, an empty range.
    emsg("group: %s high mark %d is below number %d of the index, raised\n", r->name, r->high, top);
    setend(g, top);
    setstart(g, survey.count[gid] > 0 ? survey.low[gid] : top + 1);
    setrange(g, survey.count[gid]);
    gtab.groups_created = 1;  // the next write is a full one
  }
}

// ---- Writing active.dat --------------------------------------------------------------------------------

int active_write(int mode) {
  // The value 1 also covers cases where nothing is written, so it tells the caller that there is
  // nothing to retry, not that a file was made.
  if (is_reader()) return 1;
  if (gtab.ngroups == 0) {
    imsg("group: Can't write what we haven't even read in\n");
    return 1;
  }
  if (!gtab.read_complete) {
    emsg("group: Group read failed so not writing faulty list \n");
    emsg("group: You may need to edit active.dat by hand to fix the faulty lines\n");
    emsg("group: Use 'debug groupadd:' to see the faulty line on start\n");
    return 1;
  }
  // A removed group keeps its entry with status g, so the count should not fall; a lower one means
  // the table is damaged, and writing it would lose groups.
  if (gtab.ngroups < gtab.ngroups_max) {
    emsg("FATAL: ngroups has decreased %d %d \n", gtab.ngroups, gtab.ngroups_max);
    torva_exit("ngroups faulty", __FILE__, __LINE__);
    return 0;
  }

  char path[600], final_path[600];
  // Modes 1 and 2 write side copies straight to their names. Mode 0 writes active.new, syncs it
  // and renames it over active.dat.
  if (mode == 1)
    strncpy0(path, log_path("active.bak"), sizeof path - 1);
  else if (mode == 2)
    strncpy0(path, work_path("active.mon"), sizeof path - 1);
  else
    strncpy0(path, work_path("active.new"), sizeof path - 1);
  strncpy0(final_path, work_path("active.dat"), sizeof final_path - 1);
  imsg("group: Group Write %s\n", path);

  FILE* f = open_for_write(path);
  if (!f) {
    // Losing a side copy is tolerated, but the server stops if it cannot save its group list.
    if (mode == 0) {
      torva_exit("Torva cannot continue if it can't write to its active.dat file\n", __FILE__,
                 __LINE__);
      return 0;
    }
    return 1;
  }
  int ok = std::fprintf(f, "TORVA V4.0\n") > 0 && write_lines(f, path);
  if (mode == 0) {
    if (!close_synced(f)) {
      if (ok) filemsg("Unable to write records %s ", path);
      ok = 0;
    }
  } else if (xfclose(f) != 0) {
    ok = 0;
  }
  if (!ok) {
    // active_read falls back on active.new when active.dat is missing, so a partly written one
    // must not stay behind.
    if (mode == 0) file_delete(path);
    return 0;
  }

  if (mode == 0) {
    // A group removed on purpose is recorded before active.dat drops it, so
    // that the next start does not bring it back.
    if (!group_recover_gone_write()) {
      file_delete(path);
      return 0;
    }
    // rename replaces active.dat in one step; readers holding the old file
    // keep reading it.
    if (std::rename(path, final_path) != 0) {
      filemsg("Unable to rename %s to %s, will try later\n", path, final_path);
      return 0;
    }
    // Done after the rename, since the new active.dat now holds these changes; before it, the
    // marks and active.pat were still needed to recover them.
    dirty_clear_all();
    file_delete(work_path("active.pat"));
    active_names_write();
  }
  imsg("group: Group write done\n");
  return 1;
}

int group_save() {
  db_close_files();
  empty_write();
  gtab.groups_created = 0;
  int done = active_write(0);
  // Set again after a failure, so that the next group_write tries a full write instead of a patch.
  if (!done) gtab.groups_created = 1;
  return done;
}

int group_save_new() {
  if (!gtab.groups_created || is_reader()) return 1;
  return group_save();
}

void group_write_bak() { active_write(1); }

void group_write_mon() { active_write(2); }

int group_write() {
  db_close_files();
  if (is_reader() || is_slave()) return 1;
  if (gtab.groups_created) {
    imsg("Groups created so writing new active.dat\n");
    return group_save();
  }
  // A patch record carries a gid and marks but no name, so it serves groups active.dat already
  // lists; new groups need the full write above.
  return pat_write();
}

// Sets a time and writes nothing itself. Several calls close together end in one write, made by
// group_backgnd once the time has come.
void group_write_soon() { gtab.write_due = now() + 1; }

void group_backgnd() {
  // Read-only servers beside this writer learn a change within a second,
  // its index records on disk first: their GROUP follows the writer as
  // their reads by number already do.
  if (gtab.readers_due && config_num(cfg::READONLY_N) > 0 && !is_reader() && !expire_mode()) {
    gtab.readers_due = 0;
    if (gtab.groups_created) {
      group_save();
    } else {
      db_sync();
      pat_write();
    }
  }
  if (!gtab.write_due || now() < gtab.write_due) return;
  // Cleared before the write, so a request made while it runs is kept for a later round; 0 means
  // that no write is due.
  gtab.write_due = 0;
  group_write();
}

// ---- active.pat records ------------------------------------------------------------------------

void group_pat_encode(unsigned char* out, const group_rec* rec) {
  // Zeroes the bytes behind offset 21 too, so that the record's unused tail has a fixed content.
  // The offsets below must agree with group_pat_decode.
  std::memset(out, 0, GROUP_PAT_SIZE);
  put_le32(out, GROUP_PAT_MAGIC);
  put_le32(out + 4, static_cast<uint32_t>(rec->gid));
  put_le32(out + 8, static_cast<uint32_t>(rec->low));
  put_le32(out + 12, static_cast<uint32_t>(rec->high));
  put_le32(out + 16, static_cast<uint32_t>(rec->count));
  out[20] = static_cast<unsigned char>(rec->status);
  out[21] = static_cast<unsigned char>(rec->cached);
}

int group_pat_decode(const unsigned char* in, group_pat* out) {
  // Checked before anything is stored, so on a result of 0 the caller's record is unchanged.
  if (static_cast<uint32_t>(get_le32(in)) != GROUP_PAT_MAGIC) return 0;
  out->gid = get_le32(in + 4);
  out->low = get_le32(in + 8);
  out->high = get_le32(in + 12);
  out->count = get_le32(in + 16);
  out->status = static_cast<char>(in[20]);
  out->cached = static_cast<char>(in[21]);
  return 1;
}
