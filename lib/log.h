// Log files and message functions.
//
// One main log per process (torva.log; the expire process writes expire.log;
// slave N adds "_N"), the in and out logs for article traffic, and suck.log.
// Levels: error 0, warn 1, info 2, debug 3, flush 4. Texts carry their own
// "\n"; the router adds the clock text, the channel and the level name, cuts
// texts at 200 characters, feeds the crash trace and the log listeners, and
// rotates the files by count, by day and on command. Debug lines are written
// only when the word up to the first ':' is among the debug classes.
#pragma once

enum log_level : int {
  L_ERROR = 0,
  L_WARN = 1,
  L_INFO = 2,
  L_DEBUG = 3,
  L_FLUSH = 4,
  L_IN = 5,
  L_OUT = 6
};

#define LOG_PRINTF(a, b) __attribute__((format(printf, a, b)))

void emsg(const char* format, ...) LOG_PRINTF(1, 2);
void wmsg(const char* format, ...) LOG_PRINTF(1, 2);
void wmsg_flush(const char* format, ...) LOG_PRINTF(1, 2);
void imsg(const char* format, ...) LOG_PRINTF(1, 2);
int imsg_flush(const char* format, ...) LOG_PRINTF(1, 2);
void inmsg(const char* format, ...) LOG_PRINTF(1, 2);
void outmsg(const char* format, ...) LOG_PRINTF(1, 2);
void debugmsg(const char* format, ...) LOG_PRINTF(1, 2);
void filemsg(const char* format, ...) LOG_PRINTF(1, 2);
void fimsg(const char* format, ...) LOG_PRINTF(1, 2);
void suckmsg(const char* format, ...) LOG_PRINTF(1, 2);

int log_level_get();
void log_level_set_value(int level);
void log_debug_classes_set(const char* classes);
const char* log_debug_classes();
void log_set_channel(int n);
int log_channel();
int debug_on();

void emsg_flush();
void emsg_close();
void emsg_rotate();
void log_rotate_one(const char* file);
long msec_clock();

void conn_reject_note(const char* format, ...) LOG_PRINTF(1, 2);
const char* conn_reject_list();
