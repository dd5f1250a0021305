/*
 * Keeps a running byte count, split into millions and a remainder, and mirrors it in diskuse.dat.
 * Additions change the copy in memory and reach the file only when the millions differ from those
 * last written. The count must be loaded or set before the first addition, since a later first
 * load could replace it. The expire step size is worked out here too, once.
 */
#include "store/diskuse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "store/db_bucket.h"
#include "store/dbf.h"

namespace {

constexpr long MEG = 1000000;

struct disk_use {
  long megs;
  long bytes;
  long written_megs = -1;  // megs last written, -1 forces a write
  bool loaded;
  time_t write_second;     // second of the last write attempt
  time_t reread_at;        // readers: last re-read
  int chunk;               // expire step size, 0 until computed
};
disk_use du;

}  // namespace

long diskuse_read() {
  if (!du.loaded) {
    du.loaded = true;
    FILE* f = std::fopen(work_path("diskuse.dat"), "r");
    if (f) {
      char line[101] = {};
      if (std::fgets(line, sizeof line, f)) {
        lib_lower(line);
        if (std::strncmp(line, "megs", 4) == 0) {
          // The min keeps the pointer inside the string when the line ends right after the word.
          du.megs = std::atol(line + std::min<size_t>(5, std::strlen(line)));
          const char* b = std::strstr(line, "bytes");
          if (b) du.bytes = std::atol(b + std::min<size_t>(6, std::strlen(b)));
        } else {
          long n = std::atol(line);
          // Old form in units of 100 bytes: 12345678 becomes 1234 megs and 567800 bytes.
          du.megs = n / 10000;
          du.bytes = (n % 10000) * 100;
        }
        du.written_megs = du.megs;
      }
      std::fclose(f);
    }
  }
  return du.megs * 1000 + du.bytes / 1000;
}

long diskuse_get() {
  if (is_reader()) {
    time_t t = now();
    if (t - du.reread_at > 100) {
      du.reread_at = t;
      // If the file then cannot be opened, the previous figures stay in use until the next
      // re-read.
      du.loaded = false;
    }
  }
  return diskuse_read();
}

void diskuse_add(long n) {
  du.bytes += n;
  while (du.bytes > MEG) {
    du.bytes -= MEG;
    du.megs++;
  }
  while (du.bytes < 0) {
    du.bytes += MEG;
    du.megs--;
  }
  if (du.megs < 0) {
    emsg("diskuse: resetting megs to zero %ld\n", du.megs);
    du.megs = 0;
    du.bytes = 0;
  }
  time_t t = now();
  if (t != du.write_second) {
    // Marked before the write, so further additions do not repeat a failed attempt within the same
    // second.
    du.write_second = t;
    diskuse_write();
  }
}

void diskuse_set(long total) {
  du.loaded = true;  // the count is set: the file must not replace it
  du.megs = total / 10000;
  du.bytes = (total % 10000) * 100;
  diskuse_write();
}

void diskuse_sync() {
  diskuse_get();
  du.written_megs = -1;
  diskuse_write();
}

void diskuse_write() {
  if (is_reader() || du.megs == du.written_megs) return;
  char text[80];
  int n = std::snprintf(text, sizeof text, "megs %ld bytes %ld\n", du.megs, du.bytes);
  // A file that cannot be written now is tried again at the next change.
  if (dbf_write_whole(work_path("diskuse.dat"), text, static_cast<size_t>(n), 0) == 1) du.written_megs = du.megs;
}

int expire_chunk_size() {
  if (du.chunk) return du.chunk;
  long n = config_num(cfg::EXPIRE_CHUNK);
  if (n != 0) {
    du.chunk = static_cast<int>(n);
  } else {
    long mb = db_total_mb();
    // 300 gives 60000 and so does 2000; 1000 gives 30000, which is raised to 50000. A configured
    // size is not clamped.
    n = mb >= 1000 ? mb * 30 : mb * 200;
    du.chunk = static_cast<int>(std::clamp(n, 50000L, 500000L));
  }
  return du.chunk;
}
