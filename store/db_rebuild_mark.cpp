// The mark of an index rebuild under way (rebuild.dat); see the header.
#include "store/db_rebuild_mark.h"

#include <cstdio>

#include "lib/log.h"
#include "store/db_bucket.h"
#include "store/dbf.h"

namespace {

bool present = false;
rebuild_settings saved;    // of the mark
rebuild_settings current;  // in force

// The path is built in a static buffer, so the returned pointer outlives the call.
const char* mark_path() {
  static char path[DB_PATH];
  return db_work_file(path, "rebuild.dat");
}

}  // namespace

rebuild_settings& rebuild_current() { return current; }
int rebuild_renumber_on() { return current.renumber; }
int rebuild_regid_on() { return current.regid; }
int rebuild_index_on() { return current.index; }

// Only the saved copy is filled; the settings in force are not touched here.
int rebuild_mark_load() {
  FILE* f = std::fopen(mark_path(), "r");
  if (!f) {
    present = false;
    return 0;
  }
  rebuild_settings s;
  int n = std::fscanf(f, "%d %d %d %d %d %d %d %d", &s.index, &s.fast, &s.renumber, &s.regid, &s.rules,
                      &s.control, &s.remove_lost, &s.scan_only);
  std::fclose(f);
  // A mark with fewer than eight readable numbers, empty or cut short, falls back to zeros, and
  // index is then forced to 1: a file holding "1 1 0" still requests a rebuild, with fast off.
  if (n != 8) s = rebuild_settings{};
  s.index = 1;
  saved = s;
  present = true;
  emsg("Found %s, an index rebuild was interrupted, requesting it again\n", mark_path());
  return 1;
}

int rebuild_mark_present() { return present; }

const rebuild_settings& rebuild_mark_settings() { return saved; }

int rebuild_mark_write(const rebuild_settings& s) {
  char line[200];
  int n = std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d\n", s.index, s.fast, s.renumber, s.regid,
                        s.rules, s.control, s.remove_lost, s.scan_only);
  // The saved copy and the flag change only after the file is written, so on failure both keep
  // what they held before.
  if (dbf_write_whole(mark_path(), line, size_t(n), 1) != 1) {
    emsg("rebuild: cannot write %s\n", mark_path());
    return 0;
  }
  saved = s;
  present = true;
  return 1;
}

void rebuild_mark_remove() {
  std::remove(mark_path());
  present = false;
}
