// vorn's log file and its own server hooks.
#include "companions/vorn/vorn_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "companions/vorn/vorn.h"
#include "lib/hooks.h"
#include "lib/log.h"

namespace {

struct vorn_log {
  std::string path;     // "" until vorn_log_open
  FILE* file = nullptr;
  bool fresh = false;   // the next open truncates
  long lines = 0;       // since the file was started
  time_t closed_at = 0;
};
vorn_log lg;

const char* clock_text() {
  static char text[32];
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  std::strftime(text, sizeof text, "%d %H:%M:%S", &local);
  return text;
}

bool file_ready() {
  if (lg.file) return true;
  if (lg.path.empty()) return false;
  lg.file = std::fopen(lg.path.c_str(), lg.fresh ? "w" : "a");
  if (lg.file) lg.fresh = false;
  return lg.file != nullptr;
}

}  // namespace

void vorn_log_open(const char* path) {
  vorn_log_close();
  lg.path = path;
  lg.fresh = true;
  lg.lines = 0;
  lg.closed_at = time(nullptr);
}

void vorn_log_close() {
  if (lg.file) std::fclose(lg.file);
  lg.file = nullptr;
  lg.closed_at = time(nullptr);
}

void vorn_log_tick() {
  if (lg.file && time(nullptr) - lg.closed_at > VORN_LOG_IDLE) vorn_log_close();
}

void vorn_log_line(int kind, const char* text) {
  if (kind == L_DEBUG) return;
  if (lg.lines >= VORN_LOG_ROTATE && !lg.path.empty()) {
    long had = lg.lines;
    vorn_log_close();
    lg.fresh = true;
    lg.lines = 0;
    if (file_ready()) {
      std::fprintf(lg.file, "%s: Log file rotated with %ld lines\n", clock_text(), had);
      lg.lines++;
    }
  }
  if (!file_ready()) {
    std::printf("%s: %s", clock_text(), text);
    std::fflush(stdout);
    return;
  }
  std::fprintf(lg.file, "%s: %s", clock_text(), text);
  lg.lines++;
  if (kind == L_ERROR || time(nullptr) - lg.closed_at > VORN_LOG_IDLE)
    vorn_log_close();
  else
    std::fflush(lg.file);
}

// ---- Server hooks ------------------------------------------------------------

// A fatal library condition ends vorn as an ordinary end does, with the
// statistics in the log, and says why on the terminal too.
void torva_exit(const char* reason, const char*, int) {
  static bool exiting = false;
  if (exiting) return;
  exiting = true;
  std::fprintf(stderr, "vorn: %s\n", reason);
  imsg("TORVA_EXIT %s\n", reason);
  vorn_exit(1);
}

const char* chan_ipname(int) { return "noipname"; }
const char* group_name_lc(int, const char*, int) { return "(nogroupname)"; }
long diskuse_get() { return 100000; }
// vorn reads its two links as fast as they deliver.
long chan_speed_in(int) { return 1000000000L; }
