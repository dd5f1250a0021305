#include "store/db_scan.h"

#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "store/db_bucket.h"
#include "store/dbf.h"

namespace {

constexpr int SAMPLE = 200;          // bytes read to parse a record's header
constexpr int NUMBER_MAX = 999999999;
constexpr int GID_WINDOW = 10;       // the gid's colon lies within this many characters
constexpr int TAIL = 10;             // import mode: bytes searched for the end mark

struct scan_state {
  string_object* record = nullptr;
  bool failed = false;   // the last null was a failed read
  long skipped = 0;      // bytes passed over while resynchronising
  bool any_gid = false;
  bool import = false;
  int64_t whole_end = -1;  // where the last record met whole ends
  // The last null was a record the file ends inside: where it starts, the
  // numbers of its header; the record object holds the bytes there are.
  bool torn = false;
  bool torn_passed = false;  // a torn record was passed since the last record returned
  int64_t torn_at = 0;
  int torn_gid = -1;
  int torn_number = 0;
};
scan_state sc;

// The parsed header of a record: text length, article number, gid (-1
// without the field) and the header's length through its last colon. Sets
// *error to the log line of a header that is not one.
struct record_header {
  long length = 0;
  long number = 0;
  long gid = -1;
  int size = 0;
};

// Parses the header at p (n bytes, NUL-terminated). Returns false with the
// reason logged.
bool parse_header(const char* p, long n, int fid, record_header* h) {
  char* end;
  h->length = std::strtol(p + 1, &end, 10);
  long bound = config_item_max();
  if (h->length < 10 || h->length > bound) {
    emsg("Lost sync3\n");
    return false;
  }
  const char* colon1 = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(n)));
  if (!colon1) {
    emsg("Lost sync\n");
    return false;
  }
  h->number = std::strtol(colon1 + 1, &end, 10);
  const char* colon2 = static_cast<const char*>(std::memchr(colon1 + 1, ':', static_cast<size_t>(p + n - colon1 - 1)));
  if (!colon2) {
    emsg("Lost sync2\n");
    return false;
  }
  h->gid = -1;
  h->size = static_cast<int>(colon2 - p + 1);
  if (colon2 + 1 < p + n && colon2[1] >= '0' && colon2[1] <= '9') {
    long window = std::min<long>(GID_WINDOW, p + n - colon2 - 1);
    const char* colon3 = static_cast<const char*>(std::memchr(colon2 + 1, ':', static_cast<size_t>(window)));
    if (colon3) {
      h->gid = std::strtol(colon2 + 1, &end, 10);
      h->size = static_cast<int>(colon3 - p + 1);
    }
  }
  if (h->number < 0 || h->number > NUMBER_MAX) {
    emsg("purge_one, invalid item number %ld bucket=%d\n", h->number, fid);
    return false;
  }
  if (!sc.any_gid && (h->gid < 0 || h->gid >= db_gid_limit())) {
    emsg("purge_one, invalid gid number %ld bucket=%d\n", h->number, fid);
    return false;
  }
  return true;
}

// Reads on until the next "~" and leaves the position on it; false at the
// end of the file.
bool resync(int handle, int64_t from) {
  if (!DBF_SEEK(handle, from, 0)) return false;
  char buf[SAMPLE];
  int64_t at = from;
  for (;;) {
    long got = myread(handle, buf, SAMPLE);
    if (got <= 0) {
      sc.skipped += static_cast<long>(at - from);
      return false;
    }
    const char* tilde = static_cast<const char*>(std::memchr(buf, '~', static_cast<size_t>(got)));
    if (tilde) {
      at += tilde - buf;
      sc.skipped += static_cast<long>(at - from);
      return DBF_SEEK(handle, at, 0) != 0;
    }
    at += got;
  }
}

// A record passed over unread ends at `end`: met whole when the file holds
// all of it.
void whole_if_inside(int handle, int64_t end) {
  if (end <= dbf_len(handle)) sc.whole_end = end;
}

// db_scanitem's search for the next whole record.
string_object* scan_next(int fid, int handle, int* gid, int* number) {
  for (;;) {
    int64_t start = dbf_tell(handle);
    char sample[SAMPLE + 1];
    long got = myread(handle, sample, SAMPLE);
    if (got <= 0) return nullptr;
    sample[got] = 0;
    if (debug_on()) debugmsg("db: Read sample {%.30s}\n", sample);
    // Damage is searched past from the byte after the bad start: a record
    // that begins within the bytes read is not lost with them.
    if (sample[0] != '~') {
      emsg("Item file corrupt or out of sync %d {%.50s}\n", fid, sample);
      if (!resync(handle, start + 1)) return nullptr;
      continue;
    }
    record_header h;
    if (!parse_header(sample, got, fid, &h)) {
      if (!resync(handle, start + 1)) return nullptr;
      continue;
    }
    long record_length = h.length + h.size + 1;
    if (h.size < got && sample[h.size] == '@') {
      // An article marked as removed in place.
      whole_if_inside(handle, start + record_length);
      if (!DBF_SEEK(handle, start + record_length, 0)) return nullptr;
      continue;
    }
    if (record_length > config_item_max() + h.size + 1) {
      emsg("db_scanitem: cannot get item, too big %ld, skipping item\n", record_length);
      whole_if_inside(handle, start + record_length);
      if (!resync(handle, start + record_length)) return nullptr;
      continue;
    }
    string_object* r = sc.record;
    // str_expand always moves the bytes held: empty the record first.
    str_truncate(r, 0);
    sc.torn = false;
    if (r->capacity < record_length + 1) str_expand(r, record_length + 1);
    char* data = str_data(r);
    long have = std::min<long>(got, record_length);
    std::memcpy(data, sample, static_cast<size_t>(have));
    if (got > record_length) {
      DBF_SEEK(handle, start + record_length, 0);
    } else if (got < record_length) {
      long rest = myread(handle, data + got, record_length - got);
      if (rest != record_length - got) {
        long present = got + (rest > 0 ? rest : 0);
        filemsg("Could not read entire item. got %ld of %ld, dbf handle %d fi=%d\n", present, record_length,
                handle, fid);
        if (start + record_length <= dbf_len(handle)) {
          str_truncate(r, 0);
          sc.failed = true;
          return nullptr;
        }
        // The file ends inside the record: a kill in the middle of its
        // write. Records written after its torn bytes may follow.
        str_truncate(r, present);
        sc.torn = true;
        sc.torn_passed = true;
        sc.torn_at = start;
        sc.torn_gid = static_cast<int>(h.gid);
        sc.torn_number = static_cast<int>(h.number);
        if (!resync(handle, start + 1)) return nullptr;
        continue;
      }
    }
    str_truncate(r, record_length);
    data = str_data(r);
    // Every record ends in its end mark: one that does not was cut short
    // (a kill in the middle of its write) and the bytes its length claims
    // begin the records after it. Foreign files (the import, the older
    // layout) may carry other bytes there.
    if (!sc.import && !sc.any_gid && data[record_length - 1] != '^') {
      emsg("db_scanitem: the record at %lld of bucket %d does not end in its end mark (cut short), passed over\n",
           static_cast<long long>(start), fid);
      if (!resync(handle, start + 1)) return nullptr;
      continue;
    }
    if (debug_on()) {
      debugmsg("db: Start 10 characters {%.10s} \n", data);
      debugmsg("db: End 10 characters {%.10s} len %ld \n", data + record_length - std::min<long>(10, record_length),
               record_length);
    }
    if (sc.import && record_length > TAIL) {
      for (long i = record_length - 1; i > record_length - TAIL; i--) {
        if (data[i] != '^') continue;
        long cut = record_length - (i + 1);
        if (cut > 0) {
          debugmsg("db: scanfix backstep %ld bytes\n", cut);
          str_truncate(r, i + 1);
          DBF_SEEK(handle, start + i + 1, 0);
        }
        break;
      }
    }
    *gid = static_cast<int>(h.gid);
    *number = static_cast<int>(h.number);
    sc.whole_end = start + str_len(r);
    sc.torn_passed = false;
    return r;
  }
}

}  // namespace

string_object* db_scanitem(int fid, int handle, int* gid, int* number) {
  *gid = -1;
  sc.failed = false;
  sc.torn = false;
  sc.torn_passed = false;
  if (!sc.record) sc.record = str_new();
  string_object* r = scan_next(fid, handle, gid, number);
  // The file ended after a record it cuts short: not read to its end.
  if (!r && sc.torn_passed) sc.failed = true;
  return r;
}

int db_scan_failed() { return sc.failed ? 1 : 0; }
long db_scan_skipped() { return sc.skipped; }
void db_scan_reset() {
  sc.skipped = 0;
  sc.failed = false;
  sc.torn = false;
  sc.whole_end = -1;
}
int64_t db_scan_whole_end() { return sc.whole_end; }
string_object* db_scan_torn(int64_t* at, int* gid, int* number) {
  if (!sc.torn) return nullptr;
  *at = sc.torn_at;
  *gid = sc.torn_gid;
  *number = sc.torn_number;
  return sc.record;
}
void db_scan_any_gid(int on) { sc.any_gid = on != 0; }
void db_scan_import(int on) { sc.import = on != 0; }

int record_strip(string_object* record) {
  long n = str_len(record);
  const char* p = str_data(record);
  if (n < 3 || p[0] != '~') return 0;
  // The header is short: its colons lie within the first few dozen bytes.
  long window = std::min<long>(n, 40);
  const char* colon1 = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(window)));
  if (!colon1) return 0;
  const char* colon2 = static_cast<const char*>(std::memchr(colon1 + 1, ':', static_cast<size_t>(p + window - colon1 - 1)));
  if (!colon2) return 0;
  const char* last = colon2;
  if (colon2 + 1 < p + n && colon2[1] >= '0' && colon2[1] <= '9') {
    long w = std::min<long>(GID_WINDOW, p + n - colon2 - 1);
    const char* colon3 = static_cast<const char*>(std::memchr(colon2 + 1, ':', static_cast<size_t>(w)));
    if (colon3) last = colon3;
  }
  long drop = last - p + 1;
  long keep = n - drop;
  if (keep > 0 && p[n - 1] == '^') keep--;
  str_drop_front(record, drop);
  str_truncate(record, keep);
  return 1;
}

// ---- The Xref of a raw record ---------------------------------------------------------------

void record_xref_walk(const char* rec, long n, record_xref_fn fn, void* context) {
  const char* end = rec + n;
  const char* p = rec;
  if (p < end && *p == '~') {
    int colons = 0;
    const char* q = p;
    while (q < end && q - p < 40 && colons < 3) {
      if (*q == ':') {
        colons++;
        // The older header ends at its second colon.
        if (colons == 2 && !(q + 1 < end && lib_isdigit(static_cast<unsigned char>(q[1])))) break;
      }
      q++;
    }
    if (q < end && *q == ':') q++;
    p = q;
  }
  // Find the Xref line within the head.
  const char* value = nullptr;
  while (p < end && !(*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n'))) {
    if (end - p > 5 && lib_strncasecmp(p, "Xref:", 5) == 0) {
      value = p + 5;
      break;
    }
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lf) return;
    p = lf + 1;
  }
  if (!value) return;
  int word = 0;
  const char* w = value;
  for (;;) {
    // Words end at commas, blanks, tabs and line ends; the value ends at a
    // line end not followed by a blank or tab.
    while (w < end && (*w == ' ' || *w == '\t' || *w == ',' || *w == '\r' || *w == '\n')) {
      if (*w == '\n' && !(w + 1 < end && (w[1] == ' ' || w[1] == '\t'))) return;
      w++;
    }
    if (w >= end) return;
    const char* e = w;
    while (e < end && *e != ' ' && *e != '\t' && *e != ',' && *e != '\r' && *e != '\n') e++;
    if (word++ > 0) {
      const char* colon = static_cast<const char*>(std::memchr(w, ':', static_cast<size_t>(e - w)));
      if (colon) {
        if (colon + 1 == e) return;
        fn(w, static_cast<int>(colon - w), std::atoi(colon + 1), context);
      }
    }
    w = e;
  }
}
