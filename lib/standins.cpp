// stand-in: log and configuration until their units land. Log lines go to
// standard error; every key reads as unset.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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

const char* config_str(cfg) { return ""; }
int config_bool(cfg) { return 0; }
long config_num(cfg key) { return std::atol(config_str(key)); }
long config_item_max() { return 1000000; }
const char* config_file_name() { return "torva.conf"; }
void config_file_set(const char*) {}
void config_read() {}

// stand-in: the channel shown in log lines, the coarse millisecond clock and
// the refused-connection notes, until the log unit lands.
namespace {
int standin_channel = -1;
}
void log_set_channel(int n) { standin_channel = n; }
int log_channel() { return standin_channel; }
long msec_clock() {
  static std::time_t first = std::time(nullptr);
  return long(std::time(nullptr) - first + 86400) * 1000;
}
void conn_reject_note(const char*, ...) {}
