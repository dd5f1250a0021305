/*
 * Settles an interrupted index switch and supplies the limit, flag, file names and pauses used
 * around one. At start-up two files tell how far a switch got: the note shows that it began, and a
 * remaining dbi.new shows that the rename did not happen. Depending on that, the leftover is
 * dropped or the first and last tables are rebuilt from the index.
 */
#include "store/index_switch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "store/db_index.h"
#include "store/dbf.h"

namespace {

bool resort_running = false;

}  // namespace

int db_max_items() { return static_cast<int>(config_num(cfg::MAX_ITEMS)); }

void db_max_items_note() {
  // Written as 0 it stands for the default as much as no line does.
  if (config_line(cfg::MAX_ITEMS) > 0 && std::strtol(config_str(cfg::MAX_ITEMS), nullptr, 10) != 0)
    return;
  int n = db_max_items();
  // With a limit of 90000 the line names 90000 and 89000.
  wmsg("limits: MAX_ITEMS is not set: readers see the newest %d articles of a group, and a resort keeps in the index "
       "only those numbered within %d of its newest; set MAX_ITEMS above the most a group holds\n",
       n, n - DB_ITEMS_MARGIN);
}

bool db_resort_running() { return resort_running; }
void db_resort_running_set(bool running) { resort_running = running; }

index_switch_files::index_switch_files() {
  db_work_file(idx, "dbi.idx");
  db_work_file(fresh, "dbi.new");
  db_work_file(old, "dbi.old");
  db_work_file(note, "dbswitch.dat");
  // The name x only yields the directory: the text after the last slash is cut off.
  db_work_file(dir, "x");
  char* slash = std::strrchr(dir, '/');
  if (slash) slash[1] = 0;
}

bool index_switch_sync_dir() { return dbf_sync_path(index_switch_files().dir, 1) != 0; }

void index_switch_pause() {
  slaves_pause(1);
  readers_pause();
}

void index_switch_resume() {
  slaves_pause(0);
  readers_unpause();
}

int index_switch_settle() {
  index_switch_files wp;
  const char* note = wp.note;
  if (!file_exists(note)) {
    std::remove(wp.fresh);
    return 1;
  }
  if (file_exists(wp.fresh)) {
    // Cut short before the rename: the old index and its tables stand.
    imsg("Index switch did not finish, keeping the old index\n");
    std::remove(wp.fresh);
  } else {
    // The sorted index is in place: its tables follow from its order.
    imsg("Index switch did not finish, writing the first and last tables\n");
    int32_t* first = db_gid_first();
    int32_t* last = db_gid_last();
    // -1 marks a gid with no record seen yet, which the visit below tests for.
    std::fill(first, first + db_gid_limit(), -1);
    std::fill(last, last + db_gid_limit(), -1);
    db_index_visit(
        [](const mrec& m, void*) {
          if (m.gid < 0 || m.gid >= db_gid_limit()) return;
          // Records at 10, 25 and 40 of one gid give first 10 and last 40.
          if (db_gid_first()[m.gid] < 0) db_gid_first()[m.gid] = m.at;
          db_gid_last()[m.gid] = m.at;
        },
        nullptr);
    // The note stays after a failed write, so the next start rebuilds again.
    if (!db_write_first() || !db_write_last()) return 1;
  }
  std::remove(note);
  std::remove(wp.old);
  return 1;
}
