// Log files and message functions.
//
// One main log per process (torva.log; the expire process writes expire.log;
// slave N adds "_N"), the in and out logs for article traffic, and suck.log.
// Levels: error 0, warn 1, info 2, debug 3, flush 4. Texts carry their own
// "\n"; the router adds the clock text, the channel and the level name, cuts
// texts at 200 characters, feeds the crash trace and the log listeners, and
// rotates the files by count, by day and on command. Debug lines are written
// only when the word up to the first ':' is among the debug classes.
//
// A line: the day of the month and the time ("14 23:05:01"), the channel
// (blank when none), the level name and the text: "14 23:05:01 5:info: text";
// with LOG_ONEFILE the slave number follows the time ("14 23:05:01 s3 5:...").
// Each start shifts the files to their generations (torva2.log ... up to
// LOG_COUNT, 4 by default) unless LOG_ROTATE_NOSTART. The files are for the
// news user alone (mode 0600, a file found wider narrowed to it): they hold
// what readers asked for.
//
// Lines of the commands that carry passwords (authinfo, fcmd, xtauthent,
// xtslave, xtrealip, xtrealip2, flushsite, and POP3's pass) never reach a file, a listener or the crash
// trace with their arguments: log_mask_secret cuts them to the word and
// " XXXXX".
//
// All message functions share one formatting buffer. A message function
// called while another is running (a listener or a file open that logs) does
// not recurse: its text is dropped, or for emsg and imsg_flush shown on the
// console. Single-threaded.
#pragma once

#include <cstddef>

enum log_level : int {
  L_ERROR = 0,
  L_WARN = 1,
  L_INFO = 2,
  L_DEBUG = 3,
  L_FLUSH = 4,
  L_IN = 5,
  L_OUT = 6
};

// The debug classes used when DEBUG is empty.
inline constexpr const char* LOG_DEFAULT_CLASSES =
    "control:db:cancel:file:lib:ras:,warn:,fatal:,post:,chan:,feed:,hist:,nntp:,str:,err:,"
    "debug:,expire:,info:,item:,group:,suck:,cmd:,ncmd:,init:,db:,mem:,pull:,";

#define LOG_PRINTF(a, b) __attribute__((format(printf, a, b)))

void emsg(const char* format, ...) LOG_PRINTF(1, 2);
void wmsg(const char* format, ...) LOG_PRINTF(1, 2);
void wmsg_flush(const char* format, ...) LOG_PRINTF(1, 2);
void imsg(const char* format, ...) LOG_PRINTF(1, 2);
// 1 when the text was written, else 0.
int imsg_flush(const char* format, ...) LOG_PRINTF(1, 2);
void inmsg(const char* format, ...) LOG_PRINTF(1, 2);
void outmsg(const char* format, ...) LOG_PRINTF(1, 2);
void debugmsg(const char* format, ...) LOG_PRINTF(1, 2);
// The text as an error line, then "file: <system error text>".
void filemsg(const char* format, ...) LOG_PRINTF(1, 2);
// At info level: "(<system error text>) <text>".
void fimsg(const char* format, ...) LOG_PRINTF(1, 2);
// One line into LOGDIR/suck.log, whatever the level.
void suckmsg(const char* format, ...) LOG_PRINTF(1, 2);

int log_level_get();
// A program with a log of its own (vorn) takes every line here instead of
// the files: the level and the text, masked and cut as for the files. Null
// returns to the files.
typedef void (*log_writer)(int kind, const char* text);
void log_set_writer(log_writer writer);
void log_level_set_value(int level);
// At most 999 characters are kept.
void log_debug_classes_set(const char* classes);
const char* log_debug_classes();
// Channel shown in later lines; -1 for none.
void log_set_channel(int n);
int log_channel();
int debug_on();

// Closes the reject log and the three log files; the next line reopens them.
void emsg_flush();
// Closes the three log files and retries a pending rename of a rotation.
void emsg_close();
// Shifts the generations of all three log files.
void emsg_rotate();
// Closes the files, shifts the generations of that file (a path), reopens
// them and restarts its line count.
void log_rotate_one(const char* file);
// Renames name to its generation 2, 2 to 3 ... up to the given number of
// generations, deleting the oldest: torva.log -> torva2.log, torva.log_3 ->
// torva2.log_3, torva.rej -> torva2.rej. A failed rename of the current file
// is retried (up to 6 times, a second apart) and then again at emsg_close.
void log_shift_generations(const char* name, int generations);

// Path of the main log file; "" until the first line set the files up.
const char* log_main_name();

// Milliseconds: (seconds since the first call + 86400) x 1000, never 0.
long msec_clock();

// The last three distinct refused connections, for the manager status.
void conn_reject_note(const char* format, ...) LOG_PRINTF(1, 2);
// "" when none; else a static text "Recent Connections Rejected\n" and the
// notes, oldest first.
const char* conn_reject_list();

// Returns text itself when it holds no password line, else the masked text
// written into buf (cut to size - 1): a text whose first word, or a word
// right after a "{", contains "authinfo" or is fcmd, xtauthent, xtslave,
// xtrealip, xtrealip2 or flushsite (any case) keeps that word, then " XXXXX" in place of
// the rest of its line (up to the closing "}" in the braced form).
const char* log_mask_secret(const char* text, char* buf, size_t size);

// Writes the error line "<text>:<number>" (the text alone for a negative
// number; the text cut at its first line end) to the main log with write(2),
// using only data prepared by earlier lines (the clock text of the last line):
// safe inside a fatal-signal handler. Standard error when no log file was set
// up.
void log_error_line_safe(const char* text, int number);
