/*
 * Decides whether feeds may run by weighing free space, history size, spool use and the index
 * state, and keeps the answer in space_ok. disk_space_check hands out that answer and measures
 * again once it has aged or been cleared. run_check then rebuilds answer and status line from
 * scratch, and report_change logs and mails a difference.
 */
#include "server/disk_space.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "newsdb/hist.h"
#include "store/db_index.h"
#include "upstream/suck.h"

namespace {

constexpr time_t check_every = 120;
// Thousands of bytes of history above which feeds pause.
constexpr long history_limit_k = 2100000;

int space_ok = 1;
// The answer last reported, not the current one; report_change brings it level with space_ok.
int feeds_running = 1;
time_t last_check = 0;
char status_line[400] = "";

// A minimum in megabytes as thousands of bytes.
int64_t minimum_k(cfg key) { return int64_t(config_num(key)) * 1000; }

void report_change() {
  if (space_ok) {
    emsg("lib: Restarting feeds %s", status_line);
  } else {
    emsg("lib: Not enough space, stopping feeds %s", status_line);
  }
  feeds_running = space_ok;
  char subject[sizeof status_line + 20];
  std::snprintf(subject, sizeof subject, "News %s %s", space_ok ? "Starting" : "Pausing",
                status_line);
  // Cuts at the first line end, so the subject keeps the figures and loses the message about the
  // short area.
  subject[std::strcspn(subject, "\r")] = 0;
  manager_report_mail(subject);
}

void run_check() {
  last_check = nntp_loop_time();
  int64_t free_log = disk_free(config_str(cfg::LOGDIR));
  int64_t free_work = disk_free(config_str(cfg::WORKAREA));
  int64_t free_hist = disk_free(config_str(cfg::HISTORY));
  int64_t free_spool = disk_free(config_str(cfg::SPOOL));

  int64_t log_min = minimum_k(cfg::LOGDIR_MIN);
  int64_t work_min = minimum_k(cfg::WORKAREA_MIN);
  int64_t spool_min = minimum_k(cfg::SPOOL_MIN);
  int64_t hist_min = minimum_k(cfg::HISTORY_MIN);
  long hist_k = hist_size_k();
  // A configured 500 MB is 500000 here; with a history of 800000 the minimum becomes 800000, and
  // 160000 during an expire while feeds run. Once feeds are paused the full figure applies again.
  if (hist_min < hist_k) {
    hist_min = hist_k;
    debugmsg("db: Adjusting hist_min to %dMB\n", int(hist_k / 1000));
  }
  // An expire shrinks the history, so it may run with less room than a
  // whole copy needs.
  if (feeds_running && suck_state() == F_EXPIRE) hist_min /= 5;

  const char* message = "";
  char hist_message[200];
  int percent = disk_use_percent();
  // Starts from yes, and each test below can only turn it to no. A later failure replaces the
  // message of an earlier one, so the order of the tests decides which is shown.
  space_ok = 1;
  if (free_log < log_min) {
    space_ok = 0;
    message = "** Log area full\r\n";
  }
  if (free_work < work_min) {
    space_ok = 0;
    message = "** Workarea area full\r\n";
  }
  if (free_hist < hist_min) {
    space_ok = 0;
    std::snprintf(hist_message, sizeof hist_message,
                  "** History area full (less than history.dat size free) %d > %d\r\n",
                  int(hist_min), int(free_hist));
    message = hist_message;
  }
  if (hist_k > history_limit_k) {
    space_ok = 0;
    std::snprintf(hist_message, sizeof hist_message,
                  "** History over 2gig limit reduce pile size of non binary piles %dMB > "
                  "%dMB\r\n",
                  int(hist_k / 1024), 2050);
    message = hist_message;
  }
  if (free_spool < spool_min) {
    space_ok = 0;
    message = "** Spool area full\r\n";
  }
  if (percent > 101) {
    space_ok = 0;
    message = "** Spool area over 101%\r\n";
  }
  if (db_index_cut()) {
    space_ok = 0;
    message = "** Index dbi.idx cut short, rebuild_index needed\r\n";
  }
  std::snprintf(status_line, sizeof status_line,
                "Used %ldMB=%d%%, Free work %lldMb, hist %lldMb, spool %lldMb, log %lldMb\r\n%s",
                diskuse_get() / 1000, percent, (long long)(free_work / 1000),
                (long long)(free_hist / 1000), (long long)(free_spool / 1000),
                (long long)(free_log / 1000), message);
  if (space_ok != feeds_running) report_change();
}

}  // namespace

int disk_space_check() {
  if (last_check == 0 || nntp_loop_time() - last_check >= check_every) run_check();
  return space_ok;
}

void disk_space_recheck() {
  // Zero counts as never measured, which forces the check whatever the clock says.
  last_check = 0;
  disk_space_check();
}

// Leaves last_check alone: a failure 30 seconds after a check refuses articles for about 90 more.
// feeds_running stays too, so a next check that finds room reports nothing.
void disk_space_failed() { space_ok = 0; }

const char* disk_space_text() { return status_line; }

void disk_space_limit_note() {
  if (db_total_mb() != 0) return;
  wmsg("limits: DISKSPACE is not set: the spool counts as %ld MB, and once it holds more feeds are refused as disk "
       "full (IHAVE 436, CHECK 431, TAKETHIS 400); set DISKSPACE to the MB it may take\n",
       DISK_UNSET_MB);
}

void disk_space_reset() {
  space_ok = 1;
  feeds_running = 1;
  last_check = 0;
  status_line[0] = 0;
}
