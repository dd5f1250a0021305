// The group table: the server's in-memory list of newsgroups, and its file
// active.dat.
//
// Every part of the server names a group by its group number, the slot of its
// record in this table (0 .. ngroups - 1). The store, the overview files and
// active.dat name it by its gid, a permanent number that survives restarts.
// This unit owns the table and its capacity, the record group_rec, the gid
// allocator, the name hash behind group_find, the group-name rules and the
// writing and reading of active.dat (and its copies active.bak, active.mon).
// The accessors of single fields, the list lines and match_list are
// group_access.h.
//
// Invariants:
// - ngroups only grows. A removed group (status g) keeps its slot until the
//   process ends; it is not written to active.dat, so it is gone after the
//   next start.
// - Records, their names and the hash nodes come from the table's own area
//   of 60000-byte blocks (kind GROUP), which is never freed while the table
//   lives; a group_rec* stays valid for the life of the process.
// - Every name in the table passed group_name_valid.
// - Only the spool owner (not is_reader()) writes active.dat and active.pat.
//   active.dat is written as active.new and renamed over the old file, so a
//   crash leaves either the old or the new table; a failed write leaves the
//   changes marked so the next save writes them again.
//
// File active.dat (WORKAREA, text). First line "TORVA V4.0"; then one line
// per group that is not removed, in group-number order:
//   name high low status cached upto0 life count upto1 upto2 upto3 gid
//   xover_age idle_days
// printed as "%s %d %d %c %c %d %d %d %d %d %d %d %d %d\n". Reading accepts
// the older "TORVA V2.0" (no gid, xover_age, idle_days) and "TORVA V3.0"
// files, short lines (missing fields keep their defaults) and a file without
// a version line. A line whose fields do not read whole, or a last line
// without its line end (a file cut short), stops the start: its numbers
// would be taken as they stand and handed out again. At the writer's start
// the table is checked against the store's index (group_store_*_check): a
// group the file lost while the index holds its articles is recreated
// (group_recover.h), and a good file is kept as active.old. A new group
// reaches the file before anything made in it is acknowledged
// (group_save_new).
//
// File active.pat (WORKAREA, binary, little-endian): one 36-byte record per
// group changed since active.dat was last written: magic 37432 (0x9238),
// gid, low, high, count (4 bytes each), status and cached (1 byte each),
// 14 zero bytes. It is written aside and renamed into place. Read-only
// servers follow the writer through it (active_pat.h): with READONLY_N set,
// the writer writes it within a second of a change.
//
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// One newsgroup. Never freed.
struct group_rec {
  const char* name;         // permanent copy, case kept; lookups ignore case
  int32_t low;              // lowest article number held (3 for a new group)
  int32_t high;             // highest number given (2); low > high: empty
  int32_t life;             // days the group stays cached without reads
  int32_t catchup;          // catch-up mark of the upstream feed columns
  int32_t count;            // articles held; -1: to be recounted from the store
  int32_t gid;              // permanent id; -1 until assigned
  int32_t upto[4];          // per-feed upto marks, columns 0 .. 3
  int32_t reads;            // articles read since start or the last clear
  int32_t received;         // bytes received / 100
  int32_t read_bytes;       // bytes read / 100
  int16_t idle_days;        // days since the last new article
  char status;              // y, m moderated, e/d deleted, g removed
  char cached;              // c cached, n not cached
  const char* description;  // from active.names, or null
  uint8_t xover_age;        // days since a reader used the overview (100)
  uint8_t dirty;            // changed since the last full active.dat write
  uint8_t fetch_started;    // whole-group fetch already started
  uint8_t refused;          // unapproved posts refused here, up to 120
  uint8_t xsort;            // overview-sort flag
};

struct group_hash_node;

// Process-wide state of the table. Zero until group_init; read by the
// accessors of group_access and the other group units.
struct group_table {
  group_rec** recs;          // max_groups slots; allocated at the first read
  int32_t* gid_map;          // gid -> group number, -1 when free
  uint8_t* gid_used;         // 1 when the gid is known to be in use
  int32_t* in_update;        // per group: being fetched whole from upstream
  int32_t* sort_index;       // group numbers in name order
  group_hash_node** hash;    // name hash buckets
  int hash_size;             // buckets (a power of two)
  int max_groups;            // capacity, fixed at group_init
  int gid_limit;             // max_groups + 5000; gids are 0 .. gid_limit - 1
  int ngroups;               // slots in use
  int ngroups_max;           // highest ngroups reached (never decreases)
  int gid_high;              // highest gid handed out
  int forced_gid_on;         // the next gid handed out is forced_gid
  int forced_gid;
  int reuse_pos;             // where the next free-gid scan starts (1)
  int index_gids_merged;     // the store's live gids are in gid_used
  int read_started;          // active_read ran (or runs)
  int read_complete;         // false only while active.dat is being read
  int v2, v3, v4;            // version of the file read
  int version_seen;          // the first line was a version line
  int groups_created;        // a group was added: next periodic write is full
  int gone_changed;          // a group was removed: active.gone is rewritten
  int sort_needed;           // a group was added since the last sort
  int nouse;                 // the next reads are not counted
  int hit_suspended;         // overview reads do not count as reader use
  int xover_days;            // XOVER_DAYS once read as a positive value
  time_t start_time;         // when active.dat was read
  time_t pat_applied;        // time stamp of the active.pat last applied
  long pat_applied_ns;       // and its nanoseconds: one written twice in a second counts
  time_t dat_seen;           // a reader: active.dat's time stamp when it last took new groups
  long dat_seen_ns;          // and its nanoseconds
  time_t rescan_last;        // start of the last full rescan of active.dat
  time_t write_due;          // group_write_soon's due time, 0 none
  int readers_due;           // a group changed since active.pat told the read-only servers
  group_rec* spare;          // record for the next groupadd
};

extern group_table gtab;

// Allocates the tables (called by the store's start-up; again a no-op).
// Capacity: MAX_GROUPS, 0 or unset 55000, clamped to 1000 .. 200000. 1.
int group_init();
// The capacity and the gid limit (group_init first).
int group_max();
int gid_limit_get();

// Reads active.dat once per process (later calls return at once).
void active_read();
// Parses an active.dat line into a new record appended to the table; its
// group number, or -1 (table full, bad or duplicate name, empty line).
int groupadd(const char* line);
// Fills rec (zeroed, defaults) from an active.dat line; 0 for a bad or
// duplicate name. *fields (may be null) gets the number of fields read.
int group_line_parse(group_rec* rec, const char* line, int* fields = nullptr);
// Reads fields 2 .. last (11 or 14) of an active.dat line, given the text
// after the name, into rec, stopping at the first missing one; the number of
// the last field read (1: none). Values are stored as they stand.
int group_fields_read(group_rec* rec, const char* rest, int last);
// 1 when the line is a version line ("TORVA V2.0", "V3.0" or "V4.0").
int group_is_version_line(const char* line);
// One line of a group file into buf (at most size - 1 characters, the line
// end cut); the rest of a longer line is skipped. 1 read, 0 at the end.
// *cut (when given) is set to 1 for a line that ends the file without its
// line end (a file cut short), else 0.
int group_read_line(FILE* f, char* buf, int size, int* cut = nullptr);
// 1 when every field the parser reads from an active.dat line (fields 2 ..
// 11 of a version 2 file, else 2 .. 14, within its first 290 characters)
// reads whole as what it is: numbers of digits alone (with an optional
// '-'), one-letter status and cached fields. The name is judged by the
// parser. A blank line is whole.
int group_line_whole(const char* line);
// ---- Checks against the store at start (the writer) -------------------------------

// Every gid the index holds records under is marked in use first, so that
// no new group is given one (its numbers would land on old articles). A gid
// holding live articles that active.dat does not name is recreated from
// active.old or the history (group_recover.h); a group removed on purpose
// stays removed. 0 with the reason when, after that, far fewer groups
// (under half) are named than the index holds articles for: the start must
// stop, and the file is not saved over. Fewer unnamed gids are logged; a
// file that named every one is kept as active.old (written aside and
// renamed), the last good file an operator can restore. Skipped while an
// upgrade is pending.
struct idx_survey;
int group_store_names_check(const idx_survey& survey, char* reason, size_t size);
// A group whose high mark is below the highest number the index holds for
// its gid takes the high mark from the index, and its low mark and count
// from the index's live records (logged): numbers are never handed out
// again while old articles or history lines still carry them.
void group_store_marks_check(const idx_survey& survey);

// Creates the group when missing, then sets its status and description.
// A missing group whose name group_create_refusal refuses is not made (the
// reason is logged). The group number or -1.
int group_create(const char* name, const char* creator, const char* status,
                 const char* description);

// Gives group g its gid: the stored one when valid, else a new one; enters
// it in the gid map.
int getagid(int g, int stored);
void group_force_gid(int gid);
int gid_max();
// Every group gets gid = group number + 1 (manager rebuild). Highest gid.
int group_gids_renumber();

// The name hash. find takes a lower-cased name: group number or -1.
void group_hash_add(const char* name, int g);
int group_hash_find(const char* lower_name);
void group_hash_remove(const char* name, int g);

// Group-name lengths. The table keeps names of up to GROUP_NAME_MAX; the
// others bound a name on its way in, cut or refused before the table's own
// test, each at the value that peers and stored files already meet.
inline constexpr int GROUP_NAME_MAX = 98;               // longest name the table keeps
inline constexpr int GROUP_NAME_CARRIED_MAX = 97;       // longest an incoming article may name
inline constexpr int GROUP_NAME_POSTED_MAX = 150;       // longest a local post may name, else refused
inline constexpr int GROUP_NAME_LISTED_MAX = 150;       // an upstream's LIST line name is cut here
inline constexpr int GROUP_NAME_CHECKGROUPS_MAX = 100;  // longer checkgroups lines are duds
inline constexpr int GROUP_NAME_HIST_MAX = 99;          // a history line's name, cut, for a refeed
inline constexpr int GROUP_NAME_EXPIRE_MAX = 100;       // a name an expire pass holds per pair

// At most GROUP_NAME_MAX characters, no control character, no path
// separator, none of ",:;~!@#%^/\*()[]{}?<>| " and tab (with NON_ASCII on
// only blank and tab of these). Bytes from 128 are accepted. True when the
// name may stand.
bool group_name_valid(const char* name);
// Why no new group may take the name: the reason for the log (static
// buffer), or null when it may. Stricter than group_name_valid, which also
// admits the names older tables hold: a new name has no empty component
// (no leading, trailing or doubled '.') and no quote ('"' or '\'').
const char* group_name_refusal(const char* name);
// Why group_create would not make a group of that name: the reason of
// group_name_refusal for a name the table does not hold, null when it may
// be made or is held already (a name an older table holds keeps working).
// Every road that creates groups on request asks here first.
const char* group_create_refusal(const char* name);

// Writes the table: mode 0 active.dat (through active.new), 1 LOGDIR
// active.bak, 2 active.mon. 1 done (or nothing to do), 0 failed.
int active_write(int mode);
// Flushes the store, writes empty.dat and active.dat. 1 or 0; on 0 the next
// periodic write tries the full write again.
int group_save();
// group_save when groups were added since the last full write, so that a
// group is on disk before anything made in it is acknowledged. 1 when every
// group is on disk (nothing to do included), 0 when the write failed. Every
// road that makes groups calls it (or group_save) before it answers.
int group_save_new();
void group_write_bak();
void group_write_mon();
// The periodic write: a full active.dat after creations, else active.pat.
int group_write();
void group_write_soon();
// Once a second: the write group_write_soon asked for, and with READONLY_N
// set, active.pat (a full write after new groups) for the read-only servers
// after any change.
void group_backgnd();

// One record of active.pat.
constexpr uint32_t GROUP_PAT_MAGIC = 37432;
constexpr int GROUP_PAT_SIZE = 36;
struct group_pat {
  int32_t gid, low, high, count;
  char status, cached;
};
// The record of the group, GROUP_PAT_SIZE bytes.
void group_pat_encode(unsigned char* out, const group_rec* rec);
// 1 when the bytes hold a record (the magic number), else 0.
int group_pat_decode(const unsigned char* in, group_pat* out);

// Tests only: forgets every group, the tables and the creation times, so
// that the next use allocates and reads active.dat again. Frees the tables
// and the area with the records, names and hash nodes: no group_rec* or
// name of the old table may be used afterwards.
void group_table_reset();

// The accessors come with the table.
#include "store/group_access.h"
