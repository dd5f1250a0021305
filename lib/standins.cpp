// stand-in: services of units that are not built yet, answering as an idle,
// empty system would. Each goes when its unit lands.
#include <cstdio>

#include "lib/config.h"
#include "lib/lib_text.h"

// stand-in: the store's spool area directories: area 0 is SPOOL, areas 1..29
// are SPOOL2..SPOOL30; the list ends at the first SPOOLn without a value.
// Weak: programs that link the store get its own.
__attribute__((weak)) const char* db_area_dir(int area) {
  static char dir[300];
  if (area == 0) {
    strncpy0(dir, config_dir(cfg::SPOOL), sizeof dir - 1);
    return dir;
  }
  for (int n = 1; n <= area && n < 30; n++) {
    char key[16];
    std::snprintf(key, sizeof key, "SPOOL%d", n + 1);
    int k = config_key(key);
    if (k < 0 || !config_str(static_cast<cfg>(k))[0]) break;
    if (n == area) {
      strncpy0(dir, config_dir(static_cast<cfg>(k)), sizeof dir - 1);
      return dir;
    }
  }
  return "CORRUPT_IDX_ENTRY";
}
