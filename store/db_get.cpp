#include "store/db_get.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/str.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_start.h"
#include "store/dbf.h"
#include "store/group.h"
#include "store/store_hooks.h"

namespace {

constexpr int HEAD_READ = 4000;
constexpr int HEAD_REREAD = 60000;  // then the whole record: heads have no size limit
constexpr int BODY_EXTRA_STEP = 20000;  // doubled until the first piece holds the head
constexpr int TAIL_MIN = 10;  // a last piece never holds less than this
constexpr int NEWEST_KEPT = 5;
constexpr int READ_HANDLES_MIN = 8;  // buckets kept open for reading however few descriptors there are
// Descriptors left to the channels, the store's own handles and the logs,
// history, overview and work files.
constexpr int READ_RESERVE = NNTP_SLOTS + DBF_SLOTS + 200;
constexpr long HELD_KEEP = 100000;  // longest record start held between reads
constexpr int MAP_PROMOTE = 8;  // reads by pread that earn a bucket a mapping past the budget

struct get_state {
  bool direct = false;  // a location was given
  mrec location{};
  string_object* record = nullptr;
  string_object* head = nullptr;
  string_object* body = nullptr;
  int last_len = 0;
  get_fail fail = get_fail::none;
  mrec found{};  // the record the last db_get read
};
get_state gs;

// The record found last while reads of one article share their lookup
// (db_get_reuse): valid only after a read that succeeded.
struct reuse_state {
  bool on = false;
  bool valid = false;
  int group = -1;
  int number = 0;
  mrec m{};
};
reuse_state reuse;

string_object* buffer(string_object*& s) {
  if (!s) s = str_new();
  return s;
}

// A read by location may name no group (-1).
const char* gname(int group) { return group >= 0 ? group_name(group, __FILE_NAME__, __LINE__) : ""; }

constexpr std::string_view EMPTY_LINE = "\r\n\r\n";

size_t find_empty_line(const string_object* s) { return str_view(s).find(EMPTY_LINE); }

// The lost-item path, for records that are really gone or damaged.
void lost_if_broken(int group, int number) {
  if (gs.direct) return;
  if (gs.fail == get_fail::gone || gs.fail == get_fail::damaged) db_lost_item(group, number);
}

// Repairs text written by an old release: a lone "." line ends the text
// and the article is deleted. Message-ID keeps its usual spelling in the
// head. 1 when the text was cut.
bool fullstop_fix(string_object* s, int group, int number, int b, int* record_length) {
  char* d = str_data(s);
  int n = str_len(s);
  bool in_head = true;
  // From the record's start the first line begins after the bucket header.
  int first = 0;
  if (b == 0) {
    std::string_view v = str_view(s);
    size_t colon = 0;
    for (int k = 0; k < 3 && colon != std::string_view::npos; k++) colon = v.find(':', colon ? colon + 1 : 0);
    first = colon == std::string_view::npos ? 0 : static_cast<int>(colon + 1);
  }
  for (int i = first; i < n; i++) {
    if (i > first && d[i - 1] != '\n') continue;
    if (i + 2 < n && d[i] == '.' && d[i + 1] == '\r' && d[i + 2] == '\n') {
      str_truncate(s, i);
      emsg("Removing faulty item caused by bug in 5.0beta2 %s:%d\n", gname(group), number);
      *record_length = b + i;
      item_delete(group, number);
      return true;
    }
    if (!in_head) continue;
    if (d[i] == '\r') {
      in_head = false;
    } else if (n - i >= 11 && strncasecmp(d + i, "Message-ID:", 11) == 0) {
      std::memcpy(d + i, "Message-ID:", 11);
    }
  }
  return false;
}

// After a read through the append handle: no read handle is kept on it.
void shared_done(bool shared) {
  if (!shared) return;
  db_append_state& ap = db_append();
  ap.read_handle = -1;
  ap.read_fid = -1;
}

// Whether a bucket file of len bytes still holds the whole record.
get_fail missing_or_short(int64_t len, const mrec& m) {
  return len < static_cast<int64_t>(m.offset) + m.length ? get_fail::gone : get_fail::io;
}

// Read handles. A plain descriptor is kept open on every bucket read, for
// as long as the bucket is in use, so that readers moving over a spool do
// not open, stat and close a bucket per article; with it a read-only
// mapping of the bucket at the size it may reach (the bucket size, or its
// length now, and a megabyte more), so that an article costs no system
// call at all and the bucket being written grows into its mapping instead
// of being mapped again per article; pages past the file's end fault until
// the file reaches them. A record past the mapping maps the bucket again
// when the file holds it now, else is read with pread; a copy that faults
// (the bucket was cut shorter) drops the mapping and is read with pread,
// which tells what the file holds. A bucket the system will not map is
// read with pread for as long as its handle lasts.
//
// Mappings are kept within a budget (SPOOL_MAP_MB, default
// SPOOL_MAP_MB_DEFAULT megabytes of mapped bucket bytes), so the resident
// memory follows the buckets being read, not every bucket ever read. A
// bucket is mapped when it fits; past the budget it is read with pread,
// and only a bucket read again and again (MAP_PROMOTE reads unmapped) takes
// the place of the mapped buckets read longest ago (their descriptors stay
// open). Readers spread over a spool larger than the budget so cost a pread
// where a read misses the mappings, not a mapping made and unmade per read.
//
// The rest of a big body goes to a reader's socket as a range of its bucket
// file (db_body_span), on a descriptor of its own that the reply holds until
// it is sent, so a bucket closed, purged or renumbered (its fid given to a
// new bucket) never takes the bytes away from a reply still being sent.
//
// Handles are indexed by fid; the open ones are also on a list, most
// recently used first, and when their number reaches the budget (the
// descriptor limit less what the channels and the store's own files may
// take) the one used longest ago is closed. A handle remembers what named
// its file (creation time, area, pile) and is not used once its fid names
// another bucket; the store drops it before a bucket is removed or its fid
// given to a new bucket (db_read_forget), and a reader checks them all when
// it reads the bucket table again (db_read_check).
struct read_handle {
  int fd = -1;
  const char* map = nullptr;  // the bucket's first map_length bytes, null none
  int64_t map_length = 0;
  int unmapped_reads = 0;     // reads by pread since the budget last refused it
  bool unmappable = false;  // the system refused a mapping: read with pread
  time_t ctime = 0;
  int area = 0;
  int pile = 0;
  int newer = -1;  // fids of the list neighbours, -1 at either end
  int older = -1;
};

struct read_handles {
  read_handle by_fid[DB_FIDS];
  int newest = -1;
  int oldest = -1;
  int open = 0;
  int budget = 0;  // most kept open; 0: to be worked out at the next open
  int fixed = 0;   // a budget set by db_read_budget_set, 0 none
  int64_t mapped = 0;  // bytes mapped, of mapped_count buckets
  int mapped_count = 0;
};
read_handles rh;

int64_t map_budget() {
  long mb = config_num(cfg::SPOOL_MAP_MB);
  return static_cast<int64_t>(mb > 0 ? mb : SPOOL_MAP_MB_DEFAULT) * 1000000;
}

int read_budget() {
  if (rh.budget > 0) return rh.budget;
  // file_limit_raise never lowers: asked for 0 it tells the limit in force.
  rh.budget = rh.fixed > 0 ? rh.fixed : std::max(file_limit_raise(0) - READ_RESERVE, READ_HANDLES_MIN);
  return rh.budget;
}

void map_drop(read_handle& h) {
  if (!h.map) return;
  dbf_unmap(h.map, h.map_length);
  rh.mapped -= h.map_length;
  rh.mapped_count--;
  h.map = nullptr;
  h.map_length = 0;
}

void handle_unlink(int fid) {
  read_handle& h = rh.by_fid[fid];
  if (h.newer >= 0) rh.by_fid[h.newer].older = h.older; else rh.newest = h.older;
  if (h.older >= 0) rh.by_fid[h.older].newer = h.newer; else rh.oldest = h.newer;
  h.newer = h.older = -1;
}

void handle_push(int fid) {
  read_handle& h = rh.by_fid[fid];
  h.newer = -1;
  h.older = rh.newest;
  if (rh.newest >= 0) rh.by_fid[rh.newest].newer = fid; else rh.oldest = fid;
  rh.newest = fid;
}

void handle_close(int fid) {
  read_handle& h = rh.by_fid[fid];
  if (h.fd < 0) return;
  handle_unlink(fid);
  map_drop(h);
  dbf_fd_close(h.fd);
  h = read_handle{};
  rh.open--;
}

// Whether the handle still reads the bucket its fid names.
bool names_bucket(const read_handle& h, const dbn_entry* e) {
  return e && e->inuse && h.ctime == e->ctime && h.area == e->area && h.pile == e->pile;
}

// The kept descriptor of the bucket, -1 when none; one that no longer
// reads the bucket its fid names is closed.
int handle_find(int fid) {
  read_handle& h = rh.by_fid[fid];
  if (h.fd < 0) return -1;
  if (!names_bucket(h, dbn(fid))) {
    handle_close(fid);
    return -1;
  }
  if (rh.newest != fid) {
    handle_unlink(fid);
    handle_push(fid);
  }
  return h.fd;
}

// Closes the handles used longest ago until at most `keep` are open.
void handles_shed(int keep) {
  while (rh.open > keep && rh.oldest >= 0) handle_close(rh.oldest);
}

int bucket_fd_open(const char* path) {
  cmdstat_mark(TIMER_DBOPEN);
  int fd = dbf_fd_open(path);
  int err = errno;
  cmdstat_done(TIMER_DBOPEN);
  errno = err;
  return fd;
}

// Opens a bucket for reading within the budget. When the system has no
// descriptor left, half of the kept ones go and the budget stays below
// what was reached until the handles are next all closed, so that the
// channels and other files find room again.
int handle_open(const char* path) {
  handles_shed(read_budget() - 1);
  int fd = bucket_fd_open(path);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && rh.open > 0) {
    int before = rh.open;
    rh.budget = std::max(before / 2, READ_HANDLES_MIN);
    handles_shed(rh.budget - 1);
    wmsg("db: out of descriptors with %d buckets open for reading, keeping at most %d\n", before, rh.budget);
    fd = bucket_fd_open(path);
  }
  return fd;
}

constexpr int64_t MAP_ROOM = 1 << 20;

// How much of a bucket of this length to map: what it may grow to.
int64_t map_span(int64_t length) {
  if (length <= 0) return 0;
  return std::max<int64_t>(length, db_bucket_size()) + MAP_ROOM;
}

// Unmaps the buckets read longest ago, other than `keep`, until `more`
// bytes fit the mapping budget (or nothing else is mapped).
void maps_shed(int64_t more, const read_handle* keep) {
  int64_t budget = map_budget();
  for (int fid = rh.oldest; fid >= 0 && rh.mapped + more > budget;) {
    read_handle& h = rh.by_fid[fid];
    fid = h.newer;
    if (&h != keep) map_drop(h);
  }
}

// Whether an unmapped bucket is to be mapped for this read: when it fits
// the budget, or when it has been read often enough without.
bool map_admitted(read_handle& h) {
  if (rh.mapped + map_span(db_bucket_size()) <= map_budget()) return true;
  if (++h.unmapped_reads < MAP_PROMOTE) return false;
  h.unmapped_reads = 0;
  return true;
}

// Maps the bucket's first `length` bytes in place of its mapping now (none
// for 0).
void handle_map(read_handle& h, int64_t length) {
  map_drop(h);
  h.unmappable = false;
  if (length <= 0) return;
  maps_shed(length, &h);
  h.map = dbf_map(h.fd, length);
  if (!h.map) {
    h.unmappable = true;
    return;
  }
  h.map_length = length;
  rh.mapped += length;
  rh.mapped_count++;
}

void handle_keep(int fid, int fd) {
  const dbn_entry* e = dbn(fid);
  read_handle& h = rh.by_fid[fid];
  h = read_handle{};
  h.fd = fd;
  h.ctime = e ? e->ctime : 0;
  h.area = e ? e->area : 0;
  h.pile = e ? e->pile : 0;
  if (map_admitted(h)) handle_map(h, map_span(dbf_fd_length(fd)));
  handle_push(fid);
  rh.open++;
}

// c bytes from offset at out of the bucket's mapping: false when they are
// to be read with pread (past the mapping and the file's end, or the copy
// found them gone). The mapping is renewed once when the bucket has grown
// past it. Bytes that end in a zero may lie past a cut inside the
// mapping's last page, where a mapping reads zeros; pread tells.
bool handle_map_read(int fid, char* out, int c, int64_t at) {
  read_handle& h = rh.by_fid[fid];
  if (h.unmappable || (!h.map && !map_admitted(h))) return false;
  if (at + c > h.map_length) {
    int64_t now = dbf_fd_length(h.fd);
    if (now < at + c) return false;  // not in the file either: pread tells
    handle_map(h, map_span(now));
    if (at + c > h.map_length) return false;
  }
  if (!dbf_map_copy(out, h.map + at, c)) {
    debugmsg("db: bucket %d shorter than its mapping\n", fid);
    handle_map(h, 0);
    return false;
  }
  return c == 0 || out[c - 1] != 0;
}

// Opens the bucket for reading and keeps the descriptor; -1 (errno kept)
// when it cannot be opened. path receives the bucket's name.
int bucket_open_read(const mrec& m, char (&path)[DB_PATH]) {
  std::snprintf(path, sizeof path, "%s", FID_NAME(m.fid));
  int fd = handle_open(path);
  int err = errno;
  if (fd < 0) {
    filemsg("Could not open %s\n", path);
    if (is_reader()) {
      db_reread_fid();
      std::snprintf(path, sizeof path, "%s", FID_NAME(m.fid));
      fd = handle_open(path);
      err = errno;
    }
  }
  debugmsg("db: fid_open %s %d\n", path, fd);
  debugmsg("db: opened file %d %d\n", fd, m.fid);
  if (fd >= 0) handle_keep(m.fid, fd);
  errno = err;
  return fd;
}

// ARTICLE reads a record's head and then its body: the bytes read from a
// record's start are held, and a later read inside them is served from
// here. The key is the whole index record and the bucket's creation time,
// so a record moved, deleted or written anew is read again.
struct held_record {
  bool valid = false;
  mrec m{};
  time_t ctime = 0;
  string_object* bytes = nullptr;
};
held_record held;

bool same_record(const mrec& a, const mrec& b) {
  return a.fid == b.fid && a.gid == b.gid && a.number == b.number && a.offset == b.offset && a.length == b.length;
}

time_t bucket_ctime(int fid) {
  const dbn_entry* e = dbn(fid);
  return e ? e->ctime : 0;
}

// Serves c bytes from offset b out of the held record; false when they are
// not all there.
bool held_read(const mrec& m, int b, int c, string_object* out) {
  if (!held.valid || !same_record(held.m, m) || held.ctime != bucket_ctime(m.fid)) return false;
  if (b < 0 || static_cast<long>(b) + c > str_len(held.bytes)) return false;
  str_set_bytes(out, str_data(held.bytes) + b, c);
  return true;
}

void held_keep(const mrec& m, const string_object* bytes) {
  if (!held.bytes) held.bytes = str_new();
  str_copy(held.bytes, bytes);
  held.m = m;
  held.ctime = bucket_ctime(m.fid);
  held.valid = true;
}

void held_drop() { held.valid = false; }

string_object* read_record(const mrec& m, int group, int number, int b, int c, int* record_length) {
  string_object* out = buffer(gs.record);
  str_truncate(out, 0);
  db_append_state& ap = db_append();
  if (is_reader() && ap.read_fid >= 0 && !dbn(ap.read_fid)->inuse) db_reread_fid();
  if (bucket_mark_get(m.fid, BM_TRIM)) {
    debugmsg("User read item in cyclic deleted bucket %d\n", m.fid);
    gs.fail = get_fail::absent;
    return nullptr;
  }
  int rest = m.length - b;
  c = std::min(c, rest);
  *record_length = m.length;
  gs.last_len = m.length;
  if (c > config_item_max() || c < 0) {
    emsg("db_get: cannot get item, too big %d\n", c);
    gs.fail = get_fail::absent;
    return nullptr;
  }
  debugmsg("db: db_get [%d:%d] fid=%d:%d seek=%d len=%d  %s:%d gid=%d\n", b, c, m.fid, m.offset, m.offset + b,
           m.length, gname(group), number, m.gid);
  bool from_held = held_read(m, b, c, out);
  long got = c;
  char path[DB_PATH] = "";  // the bucket's name, made only for messages
  bool shared = false;
  int h = -1;   // the append handle, when reading through it
  int fd = -1;  // else the bucket's read descriptor
  if (!from_held) {
    pile_bucket_flush_fid(ap.read_fid);
    pile_bucket_flush_fid(m.fid);
    ap.read_fid = m.fid;
    if (!db_piles_used() && m.fid == ap.fid && ap.handle >= 0) {
      shared = true;
      h = ap.handle;
    } else if ((fd = handle_find(m.fid)) < 0) {
      fd = bucket_open_read(m, path);
      if (fd < 0) {
        int err = errno;
        filemsg("Unable to open {%s} for read\n", path);
        gs.fail = err == ENOENT ? get_fail::gone : get_fail::io;
        ap.read_fid = -1;
        ap.read_handle = -1;
        return nullptr;
      }
    }
    ap.read_handle = h;
    str_truncate(out, c);  // room for c bytes, kept between reads
    int64_t at = static_cast<int64_t>(m.offset) + b;
    if (shared)
      got = dbf_pread(h, str_data(out), c, at);
    else if (!handle_map_read(m.fid, str_data(out), c, at))
      got = dbf_fd_pread(fd, str_data(out), c, at);
    str_truncate(out, got);
    debugmsg("db: got %ld of %d, from %d rest %d\n", got, c, b, rest);
    if (got < c && !path[0]) std::snprintf(path, sizeof path, "%s", FID_NAME(m.fid));
    if (got < c && !gs.direct && !config_bool(cfg::NOFLUSHRETRY)) {
      emsg("db: got %ld of %d, from %d rest %d\n", got, c, b, rest);
      if (got == 0 && shared) {
        // The append stream gave nothing: read once through a handle of its own.
        emsg("db: fdbr==fdbn, attempting reopen (%s) (%d) (%d)\n", path, h, m.fid);
        emsg("db: Opening (%s) fid=%d\n", path, m.fid);
        int again = fid_open(path);
        if (again < 0) {
          filemsg("Could not open %s\n", path);
        } else {
          str_truncate(out, c);
          got = dbf_pread(again, str_data(out), c, at);
          str_truncate(out, got);
          dbf_close(again, __LINE__);
        }
        emsg("db: reopen read got %ld of %d, from %d rest %d\n", got, c, b, rest);
      }
    }
  }
  if (got < c) {
    held_drop();
    gs.fail = missing_or_short(shared ? dbf_len(h) : dbf_fd_length(fd), m);
    shared_done(shared);
    if (gs.direct) return nullptr;
    filemsg("Could not read {%s:%d} at %d in %s got %ld of %d bytes\n", gname(group), number, m.offset + b, path, got,
            c);
    return nullptr;
  }
  shared_done(shared);
  if (!from_held) {
    // Only a record's start of modest size is held: a whole large article
    // read once is not kept in memory.
    if (b == 0 && got <= HELD_KEEP)
      held_keep(m, out);
    else
      held_drop();
  }
  if (config_bool(cfg::FULLSTOP_FIX) && fullstop_fix(out, group, number, b, record_length)) {
    held_drop();
    gs.fail = get_fail::absent;
    return nullptr;
  }
  gs.fail = get_fail::none;
  return out;
}

// Fields of a bucket header "~%08d:%010d:%06d:" (text length, number and
// gid of the first group): true when it has its three colons; *header_end
// is the offset after the third.
struct bucket_header {
  int record_length;
  int number;
  int gid;
  size_t end;
};
bool parse_bucket_header(std::string_view s, bucket_header* h) {
  if (s.empty() || s[0] != '~') return false;
  size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  size_t c3 = s.find(':', c2 + 1);
  if (c3 == std::string_view::npos) return false;
  h->record_length = lib_atoi_n(s.substr(1, c1 - 1)) + 29;
  h->number = lib_atoi_n(s.substr(c1 + 1, c2 - c1 - 1));
  h->gid = lib_atoi_n(s.substr(c2 + 1, c3 - c2 - 1));
  h->end = c3 + 1;
  return true;
}

// Buckets already reported for holding other articles than the index
// names: once each, the way out said.
bool other_logged[DB_FIDS];

// Whether an Xref line of the head (the header lines after the bucket
// header) names group:number, as the acceptance pipeline writes one for
// every cross-post and the rebuild reads the groups back from it.
bool xref_names(std::string_view head, const char* group, int number) {
  char pair[300];
  int n = std::snprintf(pair, sizeof pair, "%s:%d", group, number);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof pair) return false;
  std::string_view want(pair, static_cast<size_t>(n));
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find('\n', at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? head.size() : end + 1;
    if (line.size() < 5 || lib_strncasecmp(line.data(), "xref:", 5) != 0) continue;
    // The words after the host: group:number pairs.
    for (size_t w = 5; w < line.size();) {
      size_t from = line.find_first_not_of(" \t\r", w);
      if (from == std::string_view::npos) break;
      size_t to = std::min(line.find_first_of(" \t\r", from), line.size());
      if (line.substr(from, to - from) == want) return true;
      w = to;
    }
  }
  return false;
}

// The index record read and the bucket header found there name one article:
// the record's length, and its number when the header names the record's
// own group; a record of a cross-post's other group is named by the Xref
// line (the header names the first group). A bucket put back from
// elsewhere holds other articles at those places.
bool header_names_record(const bucket_header& h, const mrec& m, std::string_view head) {
  if (h.record_length != m.length) return false;
  if (h.gid == m.gid) return h.number == m.number;
  int g = group_from_gid(m.gid);
  return g >= 0 && xref_names(head, group_name(g, __FILE_NAME__, __LINE__), m.number);
}

// True the first time for the record's bucket.
bool other_first(const mrec& m) {
  if (m.fid < 0 || m.fid >= DB_FIDS || other_logged[m.fid]) return false;
  other_logged[m.fid] = true;
  return true;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// The index record of an article: the recent-add cache, then the directory
// or, for a group not in it, the sorted index. Null when none.
const mrec* find_record(int group, int number) {
  if (const mrec* found = cache_find(group_gid(group), number)) return found;
  return g_slot_of(group) < 0 ? fast_read(group, number) : db_index_entry(group, number);
}

// The record of an article read by group and number: the one the reads of
// this article share (db_get_reuse), else looked up; false when it is
// cancelled, not stored or deleted.
bool lookup_record(int group, int number, mrec* m) {
  if (reuse.valid && reuse.group == group && reuse.number == number) {
    *m = reuse.m;
    return true;
  }
  int flag = 0;
  if (cancel_lookup(group, number, &flag)) {
    debugmsg("db: item has been cancelled %s:%d\n", gname(group), number);
    return false;
  }
  const bool binary = g_slot_of(group) < 0;  // the search may load the group
  const mrec* found = find_record(group, number);
  if (!found) {
    if (binary)
      debugmsg("db: bin no index entry for %d:%d\n", group, number);
    else
      debugmsg("db: No index entry for %d:%d\n", group, number);
    return false;
  }
  *m = *found;
  if (m->length == 0) {
    debugmsg("db: index entry gives zero length for item\n");
    return false;
  }
  return true;
}

}  // namespace

// ---- Reading ----------------------------------------------------------------------------

string_object* db_get(int group, int number, int b, int c, int* record_length) {
  debugmsg("db: Get Mrec %d:%d from %d, len %d step1\n", group, number, b, c);
  gs.fail = get_fail::absent;
  mrec m;
  if (gs.direct) {
    m = gs.location;
    if (m.fid < 0 || m.fid >= DB_FIDS) {
      imsg("FID error feeding item\n");
      return nullptr;
    }
    if (!dbn(m.fid)->inuse || bucket_mark_get(m.fid, BM_TRIM)) {
      debugmsg("live: Feeding item that has been expired\n");
      return nullptr;
    }
  } else if (!lookup_record(group, number, &m)) {
    return nullptr;
  }
  gs.found = m;
  string_object* out = read_record(m, group, number, b, c, record_length);
  if (!reuse.on || gs.direct) return out;
  // A failed read may have deleted the article: the next read looks again.
  reuse = out ? reuse_state{true, true, group, number, m} : reuse_state{true, false, -1, 0, {}};
  return out;
}

namespace {

string_object* head_read(int group, int number) {
  string_object* head = buffer(gs.head);
  str_truncate(head, 0);
  int length = 0;
  bool whole = false;  // the whole record was read
  if (config_bool(cfg::DB_GET_BUG)) {
    // Successive 4000-byte pieces until the head is complete.
    for (int i = 0; i < 30 && find_empty_line(head) == std::string_view::npos; i++) {
      string_object* r = db_get(group, number, i * HEAD_READ, HEAD_READ, &length);
      if (!r || str_len(r) == 0) break;
      str_append_str(head, r);
      whole = str_len(head) >= length;
      if (whole) break;
    }
  } else {
    string_object* r = db_get(group, number, 0, HEAD_READ, &length);
    for (int size : {HEAD_REREAD, length}) {
      if (!r || find_empty_line(r) != std::string_view::npos || str_len(r) >= length) break;
      debugmsg("dbbug: re-fetch required for %d:%d\n", group, number);
      r = db_get(group, number, 0, std::min(size, int(config_item_max())), &length);
    }
    if (r) {
      str_copy(head, r);
      whole = str_len(head) >= length;
    }
  }
  if (str_len(head) == 0) {
    if (gs.direct) return nullptr;
    // Not stored (expired, cancelled, never here) is a reader's miss, one
    // count per lookup; an unreadable record is news.
    if (gs.fail == get_fail::absent) {
      db_count_miss();
      debugmsg("Could not find the item %s:%d\n", gname(group), number);
    } else {
      imsg("Could not find the item %s:%d\n", gname(group), number);
    }
    lost_if_broken(group, number);
    return nullptr;
  }
  size_t end = find_empty_line(head);
  if (end == std::string_view::npos) {
    if (gs.direct) return nullptr;
    emsg("Could not find end of header in item %s:%d\n", gname(group), number);
    // A head longer than was read is not damage; a whole record without one is.
    if (whole) {
      gs.fail = get_fail::damaged;
      lost_if_broken(group, number);
    }
    return nullptr;
  }
  str_truncate(head, static_cast<long>(end + 2));
  std::string_view s = str_view(head);
  bucket_header header{};
  bool corrupt = !parse_bucket_header(s, &header);
  if (!corrupt && gs.direct) {
    if (header.record_length != gs.location.length) {
      imsg("cheat: length wrong %d %d (%s)\n", header.record_length, gs.location.length, first_chars(s, 50).c_str());
      corrupt = true;
    } else if (header.number != gs.location.number) {
      imsg("cheat: num wrong %d %d (%s)\n", header.number, gs.location.number, first_chars(s, 50).c_str());
      corrupt = true;
    }
  }
  if (!corrupt && !gs.direct && !header_names_record(header, gs.found, s.substr(header.end))) {
    // Not this article: a miss, and the record is left alone (the bucket
    // may be the wrong one, not the index).
    if (other_first(gs.found))
      emsg("db: %s at %d holds another article than the index names (gid %d number %d): restore the right bucket "
           "or kestrick rebuild_index\n",
           FID_NAME(gs.found.fid), gs.found.offset, gs.found.gid, gs.found.number);
    held_drop();
    gs.fail = get_fail::other;
    return nullptr;
  }
  if (corrupt) {
    if (gs.direct) return nullptr;
    emsg("Header corrupt %s:%d\n", gname(group), number);
    db_report_corrupt(group, number);
    gs.fail = get_fail::damaged;
    lost_if_broken(group, number);
    return nullptr;
  }
  str_drop_front(head, static_cast<long>(header.end));
  return head;
}

}  // namespace

string_object* db_get_head(int group, int number) {
  string_object* head = head_read(group, number);
  // A head refused (damaged, lost) leaves the body to look for itself.
  if (!head) reuse.valid = false;
  return head;
}

void db_report_other_article(int group, int number, const char* wanted, const char* found) {
  const mrec* m = gs.found.gid == group_gid(group) && gs.found.number == number ? &gs.found : find_record(group, number);
  if (!m || !other_first(*m)) return;
  emsg("db: %s at %d holds %.50s, not %.50s of %.40s:%d: kestrick rebuild_index\n", FID_NAME(m->fid), m->offset,
       found, wanted, gname(group), number);
}

void db_get_reuse(int on) { reuse = reuse_state{on != 0, false, -1, 0, {}}; }

string_object* db_get_body(int group, int number, int offset, int length, int* next) {
  string_object* body = buffer(gs.body);
  str_truncate(body, 0);
  *next = -1;
  int extra = 0;
  int record_length = 0;
  int end = 0;  // record offset just past the bytes read
  for (;;) {
    string_object* r = db_get(group, number, offset, length + extra, &record_length);
    if (!r) {
      db_report_corrupt(group, number);
      return nullptr;
    }
    end = offset + str_len(r);
    if (offset != 0) {
      str_copy(body, r);
      break;
    }
    size_t blank = find_empty_line(r);
    bool more = end < record_length;
    // The piece must hold the end of the head and something of the body.
    if (blank != std::string_view::npos && (blank + 4 < static_cast<size_t>(str_len(r)) || end >= record_length)) {
      str_copy(body, r);
      str_drop_front(body, static_cast<long>(blank + 4));
      if (str_len(body) > config_item_max()) {
        emsg("db_get_body: cannot get item, too big %d\n", str_len(body));
        return nullptr;
      }
      break;
    }
    if (!more) {
      emsg("Body corrupt %s:%d\n", gname(group), number);
      db_report_corrupt(group, number);
      return nullptr;
    }
    extra = extra ? extra * 2 : BODY_EXTRA_STEP;
  }
  // A tail shorter than TAIL_MIN goes with this piece, so that the last piece
  // is never just the end mark.
  if (end < record_length && record_length - end < TAIL_MIN) {
    string_object* tail = db_get(group, number, end, record_length - end, &record_length);
    if (!tail || end + str_len(tail) < record_length) {
      db_report_corrupt(group, number);
      return nullptr;
    }
    str_append_str(body, tail);
    end = record_length;
  }
  int n = str_len(body);
  if (n == 0) {
    emsg("body empty? %s:%d\n", gname(group), number);
    return nullptr;
  }
  if (end < record_length) {
    *next = end;
  } else {
    std::string_view s = str_view(body);
    if (s.back() != '^') {
      emsg("End ^ missing %s:%d \n", gname(group), number);
      if (n > 50) {
        imsg("End of article (%s)\n", str_printable(std::string(s.substr(s.size() - 50)).c_str()));
        imsg("Start of article (%s)\n", str_printable(first_chars(s, 50).c_str()));
      }
      db_report_corrupt(group, number);
      gs.fail = get_fail::damaged;
      lost_if_broken(group, number);
      return nullptr;
    }
    str_truncate(body, --n);
  }
  if (n > config_item_max()) {
    emsg("db_get_body: cannot get item, too big %d\n", n);
    *next = -1;
    return nullptr;
  }
  return body;
}

namespace {
// A range lent to a reply: the descriptor it holds.
struct body_span {
  int fd;
};
}  // namespace

void* db_body_span(int group, int number, int offset, int* fd, int64_t* at, long* length) {
  mrec m;
  if (gs.direct || !lookup_record(group, number, &m)) return nullptr;
  // The end mark and the CR LF before it: at least one byte of body besides.
  if (offset <= 0 || offset > m.length - 4 || bucket_mark_get(m.fid, BM_TRIM)) return nullptr;
  db_append_state& ap = db_append();
  pile_bucket_flush_fid(m.fid);
  int own = -1;
  if (!db_piles_used() && m.fid == ap.fid && ap.handle >= 0) {
    own = dbf_fd_dup_of(ap.handle);
  } else {
    int kept = handle_find(m.fid);
    if (kept < 0) {
      char path[DB_PATH];
      kept = bucket_open_read(m, path);
    }
    if (kept >= 0) own = dbf_fd_dup(kept);
  }
  if (own < 0) return nullptr;
  // A record that ends as it was stored, still whole in the file.
  char tail[3];
  int64_t end = static_cast<int64_t>(m.offset) + m.length;
  if (dbf_fd_pread(own, tail, 3, end - 3) != 3 || std::memcmp(tail, "\r\n^", 3) != 0) {
    dbf_fd_close(own);
    return nullptr;
  }
  *fd = own;
  *at = static_cast<int64_t>(m.offset) + offset;
  *length = m.length - 1 - offset;
  return new body_span{own};
}

void db_span_release(void* token) {
  body_span* span = static_cast<body_span*>(token);
  if (!span) return;
  dbf_fd_close(span->fd);
  delete span;
}

db_map_figures db_map_status() { return db_map_figures{rh.mapped, rh.mapped_count, map_budget()}; }

void db_parse_location(const char* text) {
  if (!text) {
    gs.direct = false;
    return;
  }
  char copy[600];
  strncpy0(copy, text, sizeof copy - 1);
  long field[4];
  int found = 0;
  char* p = std::strchr(copy, ':');  // the group name is not used
  while (p && found < 4) {
    char* end;
    field[found] = std::strtol(p + 1, &end, 10);
    if (end == p + 1) break;
    found++;
    p = *end == ':' ? end : nullptr;
  }
  if (found < 4) return;
  gs.location = mrec{0, static_cast<int16_t>(field[1]), 0, static_cast<int32_t>(field[0]),
                     static_cast<int32_t>(field[3]), static_cast<int32_t>(field[2]), -1};
  gs.direct = true;
}

int db_number_used(int group, int number) {
  int flag = 0;
  if (cancel_lookup(group, number, &flag)) return 1;
  return find_record(group, number) != nullptr;
}

int db_last_len() { return gs.last_len; }
get_fail db_last_fail() { return gs.fail; }

int fid_open(const char* path) {
  cmdstat_mark(TIMER_DBOPEN);
  int h = dbf_open(path, "r", 0, 0, __LINE__);
  int err = errno;
  cmdstat_done(TIMER_DBOPEN);
  errno = err;
  return h;
}

void db_read_forget(int fid) {
  if (fid >= 0 && fid < DB_FIDS) handle_close(fid);
  if (held.valid && held.m.fid == fid) held_drop();
}

void db_read_check() {
  for (int fid = rh.newest; fid >= 0;) {
    int older = rh.by_fid[fid].older;
    if (!names_bucket(rh.by_fid[fid], dbn(fid))) db_read_forget(fid);
    fid = older;
  }
}

int db_read_open_count() { return rh.open; }

int db_read_files_wanted() { return DB_FIDS + READ_RESERVE; }

void db_read_budget_set(int handles) {
  rh.fixed = handles > 0 ? handles : 0;
  rh.budget = 0;
  handles_shed(read_budget());
}

void db_read_close() {
  db_append_state& ap = db_append();
  handles_shed(0);
  rh.budget = 0;
  held_drop();
  ap.read_handle = -1;
  ap.read_fid = -1;
}

// ---- Finding records --------------------------------------------------------------------------

const mrec* db_index_entry(int group, int number) {
  static mrec found;
  if (const mrec* m = cache_find(group_gid(group), number)) {
    found = *m;
    return &found;
  }
  db_node* node = g_find(group, number);
  if (!node) return nullptr;
  found = node->m;
  mcache_add(found.fid, group, found.number, found.offset, found.length);
  return &found;
}

const mrec* fast_read(int group, int number) {
  static mrec found;
  long ms = msec_clock();
  long clock = cmdstat_clock();
  int low = getstart_raw(group);
  int high = getend(group);
  int count = getrange(group);
  long p = static_cast<long>(count) + low + number - high - 1;
  if (p < low) p = (static_cast<long>(low) + high) / 2;
  long lo = low, hi = high;
  int gid = group_gid(group);
  // A gid without a first record has nothing to search (an offset built on
  // -1 would read records out of step).
  int32_t first = db_openi() ? dbfirst_get(gid) : -1;
  if (first < 0) p = -1;
  int answer = 0;  // 1 found, -1 definitely none, 0 ask the directory
  int seeks = 0;
  for (int round = 0; p >= 0 && round < 64 && answer == 0; round++) {
    int64_t at = (p - low) * FREC_SIZE + static_cast<int64_t>(first);
    if (at >= db_index_length()) {
      if (!is_reader())
        debugmsg("db: bin Read group, seek past end of index %lld %lld\n", static_cast<long long>(at),
                 static_cast<long long>(db_index_length()));
      break;
    }
    if (at < 0) {
      imsg("bin Read group, seek past beg of index %lld %d   %d-%d-%d %d %d\n", static_cast<long long>(at), first, low,
           number, high, count, static_cast<int>(p));
      break;
    }
    mrec m;
    seeks++;
    int r = db_index_read(at, &m);
    if (r == -1) {
      filemsg("dbbin: Seek failed %lld\n", static_cast<long long>(at));
      break;
    }
    if (r == -2) {
      filemsg("bin: IDX read failed %lld\n", static_cast<long long>(at));
      break;
    }
    if (r == 0) {
      debugmsg("db: frectomrec failed\n");
      break;
    }
    if (m.gid != gid) break;
    if (m.number == number) {
      if (m.length == 0) {
        answer = -1;
      } else {
        debugmsg("db: Found Item %d seeks \n", seeks);
        found = m;
        answer = 1;
      }
      break;
    }
    if (p >= hi) break;
    if (number < m.number) {
      hi = p;
    } else {
      if (lo >= p) break;
      lo = p;
    }
    p = (lo + hi) / 2;
  }
  cmdstat_add("fast_read", ms, clock);
  if (answer == 1) return &found;
  if (answer == -1) return nullptr;
  db_node* node = g_find(group, number);
  if (!node) return nullptr;
  found = node->m;
  return &found;
}

void db_report_corrupt(int group, int number) {
  const mrec* m = gs.direct ? &gs.location : db_index_entry(group, number);
  if (!m) return;
  imsg("Corrupt item? [%d] fid=%d gid=%d num=%d pnt=%d len=%d\n", m->at, m->fid, m->gid, m->number, m->offset,
       m->length);
}

char* db_index_entry_text(char (&buffer)[DB_ENTRY_TEXT], int group, int number) {
  const mrec* m = db_index_entry(group, number);
  if (!m)
    std::snprintf(buffer, sizeof buffer, "No index entry found for that item\n");
  else
    std::snprintf(buffer, sizeof buffer, "Index Entry [%d] gid=%d num=%d, at=%d len=%d %s\n", m->at, m->gid,
                  m->number, m->offset, m->length, FID_NAME(m->fid));
  return buffer;
}

// ---- Lost items -----------------------------------------------------------------------------

void db_lost_item(int group, int number) {
  db_node* node = g_find(group, number);
  if (!node) return;
  mrec m = node->m;
  const char* name = gname(group);
  if (!config_bool(cfg::REMOVE_ALL_LOST) && getend(group) - number < NEWEST_KEPT) {
    emsg("Not removing lost item as it is a new item and may simply be a cache problem %s:%d\n", name, number);
    return;
  }
  // A reader leaves the count to the writer, which it tells below.
  if (number != getstart_raw(group) && !is_reader()) setrange(group, -1);
  if (is_reader() && idx_held()) {
    imsg("In resort so not Removing hanging index entry %s:%d\n", name, number);
  } else {
    imsg("Removing hanging index entry %s:%d\n", name, number);
    imsg("Additional info [%d] fid=%d gid=%d num=%d pnt=%d len=%d\n", m.at, m.fid, m.gid, m.number, m.offset,
         m.length);
  }
  if (is_reader()) {
    FILE* f = std::fopen(work_path("lostidx.dat"), "a");
    if (!f) {
      filemsg("Cannot write %s\n", work_path("lostidx.dat"));
      return;
    }
    std::fprintf(f, "%s %d\n", name, number);
    std::fclose(f);
    return;
  }
  if (idx_held()) {
    imsg("In resort so not Removing hanging index entry %s:%d\n", name, number);
  } else if (expire_spawned()) {
    imsg("Expire in progress so bucket may have just been deleted\n");
  } else {
    item_delete(group, number);
  }
}

void lost_index_process() {
  if (is_reader() || idx_held()) return;
  char path[DB_PATH];
  db_work_file(path, "lostidx.dat");
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  imsg("Found some hanging index entries reported by slave, processing them now...\n");
  char line[592];
  while (std::fgets(line, sizeof line, f)) {
    char name[592];
    int number = 0;
    if (std::sscanf(line, "%591s %d", name, &number) != 2) continue;
    int g = group_find(name);
    if (g < 0) continue;
    // A reader's failed read is checked here: the master's own read runs the
    // lost-item path only for a record that is gone or damaged.
    if (db_get_head(g, number)) {
      int next = -1;
      db_get_body(g, number, 0, config_item_max(), &next);
    }
  }
  std::fclose(f);
  imsg("Finished processing hanging entries\n");
  std::remove(path);
}
