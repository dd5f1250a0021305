// stand-in: log and configuration until their units land. Log lines go to
// standard error; every key reads as unset.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
const char* config_file_name() { return "torva.conf"; }
void config_file_set(const char*) {}
void config_read() {}
