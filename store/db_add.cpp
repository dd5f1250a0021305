/*
 * Stores an article as one record at the end of the append bucket, then indexes it. After the
 * checks, db_open_n_g supplies the bucket, one gathered write appends the record, and the index
 * and usage counters follow. The shared db_append() state joins the calls: its offset and last_len
 * locate the record for db_add_link and db_location, so both belong before the next store.
 */
#include "store/db_add.h"

#include <sys/uio.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/str.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/dbf.h"
#include "store/diskuse.h"
#include "store/group.h"
#include "store/mcache.h"

namespace {

// Appends the header, the text and the end mark and hands them to the
// system with one gathered write. The bytes that reached the file (all of
// them on success).
long write_record(int h, const char* header, int header_length, string_object* text, bool* ok) {
  cmdstat_mark(TIMER_DBWRITE);
  char mark[] = "^";
  iovec pieces[3] = {{const_cast<char*>(header), size_t(header_length)},
                     {str_data(text), size_t(str_len(text))},
                     {mark, 1}};
  long want = header_length + str_len(text) + 1;
  long done = dbf_append_gather(h, pieces, 3);
  *ok = done == want;
  cmdstat_done(TIMER_DBWRITE);
  // After a short write the file's real growth is measured, so db_add can move the offset past the
  // torn bytes to where the next append lands.
  if (!*ok) done = dbf_len(h) - db_append().offset;
  return done;
}

}  // namespace

int db_add(int group, int number, string_object* text) {
  cmdstat_mark(TIMER_DBADDDATA);
  struct timer_done {
    ~timer_done() { cmdstat_done(TIMER_DBADDDATA); }
  } timer;
  int length = str_len(text);
  group_add_received(group, length);
  // The margin of 100 leaves room for header and end mark: with a limit of 1000000, a text of
  // 999900 bytes makes a record of 999929.
  if (length > config_item_max() - 100) {
    emsg("db_add: rejecting item too big %d\n", length);
    return 0;
  }
  char header[64];
  int header_length =
      std::snprintf(header, sizeof header, "~%08d:%010d:%06d:", length, number, group_gid(group));
  int record_length = length + header_length + 1;
  if (str_view(text).find("\r\n\r\n") == std::string_view::npos) {
    emsg("item: Item has no body, will not save \n");
    return 0;
  }
  if (!db_open_n_g(group)) {
    emsg("db_open_n_g() failed\n");
    return 0;
  }
  db_append_state& ap = db_append();
  if (ap.fid < 0) {
    emsg("fdbn_fid < 0\n");
    return 0;
  }
  if (ap.fid > DB_FIDS - 1) {
    emsg("fdbn_Fid bounds failed\n");
    return 0;
  }
  cmdstat_mark(TIMER_DBSEEK);
  DBF_SEEK(ap.handle, 0, 2);
  cmdstat_done(TIMER_DBSEEK);
  int64_t at = ap.offset;
  bool ok = false;
  long written = write_record(ap.handle, header, header_length, text, &ok);
  if (!ok) filemsg("Writing item to disk failed\n");
  // The article is in its bucket and no index record names it yet.
  if (ok) crash_point("item_written");
  // A failed write skips the index, and the cache learns of the article only once its index record
  // is flushed. If indexing fails, the record's bytes stay in the bucket and the offset still
  // moves past them.
  int indexed = ok && Add_idx(ap.fid, group, number, static_cast<int>(at), record_length) &&
                db_index_flush();
  if (indexed) mcache_add(ap.fid, group, number, static_cast<int>(at), record_length);
  ap.last_len = record_length;
  ap.offset += written;
  pile_offset_set(ap.offset);
  dbn_entry* e = dbn(ap.fid);
  e->used += record_length;
  // With piles, db_open_n_g has just set used to the offset, so a short write shows up here and
  // the counter takes the real offset.
  if (e->used != ap.offset) {
    emsg("Disk usage drifted for bucket db_%d.itm corrected from %d to %d\n", ap.fid, e->used,
         static_cast<int>(ap.offset));
    e->used = static_cast<int32_t>(ap.offset);
  }
  e->fid = ap.fid;
  diskuse_add(record_length);
  if (!ok) {
    disk_space_failed();
    return 0;
  }
  return indexed ? 1 : 0;
}

int db_add_link(int group, int number) {
  db_append_state& ap = db_append();
  if (ap.handle < 0) return 0;
  // Steps back over the last record: stored at 5000 with 1029 bytes, it left the offset at 6029,
  // and 6029 - 1029 gives 5000.
  int at = static_cast<int>(ap.offset - ap.last_len);
  return Add_idx(ap.fid, group, number, at, ap.last_len) && db_index_flush() ? 1 : 0;
}

const char* db_location() {
  static char text[100];
  db_append_state& ap = db_append();
  if (ap.handle < 0) return "";
  const dbn_entry* e = dbn(ap.fid);
  std::snprintf(text, sizeof text, ":%d:%d:%d:%d:%d", ap.fid, static_cast<int>(ap.offset - ap.last_len), ap.last_len,
                e ? e->area : 0, e ? e->pile : 0);
  return text;
}

int db_mark_removed(int fid, int64_t text_at) {
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
  int h = dbf_open(path, "r+", 0, 0, __LINE__);
  if (h < 0) {
    filemsg("Cannot mark a record removed in %s\n", path);
    return 0;
  }
  const char mark = '@';
  bool ok = dbf_pwrite(h, &mark, 1, text_at) == 1 && dbf_sync(h);
  if (!ok) filemsg("Cannot mark a record removed in %s\n", path);
  dbf_close(h, __LINE__);
  return ok ? 1 : 0;
}
