// stand-in: the log until its unit lands: lines go to standard error.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "lib/config.h"
#include "lib/log.h"

namespace {
void standin_log(const char* format, va_list ap) { std::vfprintf(stderr, format, ap); }
}  // namespace

#define STANDIN_LOG(name)                 \
  void name(const char* format, ...) {    \
    va_list ap;                           \
    va_start(ap, format);                 \
    standin_log(format, ap);              \
    va_end(ap);                           \
  }
STANDIN_LOG(emsg)
STANDIN_LOG(wmsg)
STANDIN_LOG(wmsg_flush)
STANDIN_LOG(imsg)
STANDIN_LOG(inmsg)
STANDIN_LOG(outmsg)
STANDIN_LOG(debugmsg)
STANDIN_LOG(filemsg)
STANDIN_LOG(fimsg)
STANDIN_LOG(suckmsg)
int imsg_flush(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_log(format, ap);
  va_end(ap);
  return 1;
}
void emsg_close() {}
void emsg_flush() {}

// stand-in: the socket layer's host name; the system's, "" when it fails.
const char* nntp_hostname() {
  static char name[191];
  if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  return name;
}

// stand-in: the store's spool area directories: area 0 is SPOOL, areas 1..29
// are SPOOL2..SPOOL30; the list ends at the first SPOOLn without a value.
const char* db_area_dir(int area) {
  static char dir[300];
  if (area == 0) {
    std::snprintf(dir, sizeof dir, "%s", config_dir(cfg::SPOOL));
    return dir;
  }
  for (int n = 1; n <= area && n < 30; n++) {
    char key[16];
    std::snprintf(key, sizeof key, "SPOOL%d", n + 1);
    int k = config_key(key);
    if (k < 0 || !config_str(static_cast<cfg>(k))[0]) break;
    if (n == area) {
      std::snprintf(dir, sizeof dir, "%s", config_dir(static_cast<cfg>(k)));
      return dir;
    }
  }
  return "CORRUPT_IDX_ENTRY";
}
