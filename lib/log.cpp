// Log files and message functions: the formatter, the router, the three log
// files with their rotation, suck.log and the notes of refused connections.
#include "lib/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/mem.h"
#include "lib/msg.h"
#include "lib/trace.h"

namespace {

constexpr int FORMAT_SIZE = 12000;   // the shared formatting buffer
constexpr size_t TEXT_MAX = 200;     // longer texts are cut to 199 and "\n"
constexpr int IGNORE_MAX = 200;      // LOG_IGNORE words
constexpr int NAME_SIZE = 300;
constexpr int LINE_SIZE = 320;       // clock, slave, channel, level and a cut text
constexpr int UNFLUSHED_MAX = 2000;  // lines written between flushes
constexpr int RENAME_RETRIES = 6;
constexpr int NOTES = 3;

constexpr const char* level_names[] = {"error", "warn", "info", "debug", "flush", "in", "out"};
constexpr const char* bad_time = "badtimebadtimebadtime";

enum file_index : int { F_MAIN = 0, F_IN = 1, F_OUT = 2, F_COUNT = 3 };

struct log_file {
  char name[NAME_SIZE];
  FILE* stream;      // null while closed
  int fd;            // descriptor of stream, -1 while closed (read by the crash path)
  int64_t lines;     // since the last rotation
  int64_t unflushed; // since the last flush
  bool open_failed;  // the console has been told; quiet until it opens again
  int lock_fd;       // shared lock on the current file, valid while locked
  bool locked;
};

// Re-entry: what a message function does when another one is running.
enum class reentry { drop, console };

struct log_state {
  int level;                         // starts at error
  char classes[1000];                // debug classes
  bool classes_set;                  // false: the default list
  int channel;                       // shown in lines once channel_set (else none)
  bool channel_set;
  bool busy;                         // a message function is formatting or routing
  bool started;                      // zone and ignore words set up
  bool named;                        // file names built, start rotation done
  log_file files[F_COUNT];
  char* ignore[IGNORE_MAX];          // copies under the strdup kind IGNORE
  int ignore_count;
  char pending_from[NAME_SIZE];      // a rename that failed during rotation
  char pending_to[NAME_SIZE];
  FILE* again;                       // again.log
  FILE* suck;                        // suck.log
  bool suck_started;
  int64_t suck_size;                 // bytes counted since the file was started
  log_writer writer;                 // a program's own log; null: the files
  int64_t suck_limit;
  time_t suck_flushed;               // second of the last flush
  time_t clock_second;               // second of clock_text
  char clock_text[12];               // "14 23:05:01" of the last line
  bool onefile;                      // LOG_ONEFILE, for the crash path
  int slave;                         // slave_id(), for the crash path
  int crash_fd;                      // main log opened by the crash path
  bool crash_opened;
  char* notes[NOTES];                // refused connections, oldest first
  int note_count;
  time_t msec_base;
};
log_state st;  // zero-initialised: no constructor runs

char format_buf[FORMAT_SIZE];

void console(const char* format, ...) LOG_PRINTF(1, 2);
void console(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

int current_channel() { return st.channel_set ? st.channel : -1; }

const char* current_classes() { return st.classes_set ? st.classes : LOG_DEFAULT_CLASSES; }

// Text of a system error code, at most 599 characters.
const char* system_error_text(int code) {
  static char buf[600];
  if (code < 0) {
    std::snprintf(buf, sizeof buf, "errno = %d ", code);
    return buf;
  }
  const char* text = std::strerror(code);
  strncpy0(buf, text ? text : "Strerror = NULL", sizeof buf - 1);
  return buf;
}

// Characters 8 to 18 of the local ctime text: day of the month and time.
const char* clock_text() {
  time_t t = now();
  if (t != st.clock_second || !st.clock_text[0]) {
    const char* full = time_text();
    const char* src = std::strlen(full) >= 19 ? full : bad_time;
    std::memcpy(st.clock_text, src + 8, 11);
    st.clock_text[11] = 0;
    st.clock_second = t;
  }
  return st.clock_text;
}

// ---- Files -------------------------------------------------------------------

void file_open(log_file& f) {
  if (f.stream || !f.name[0]) return;
  f.stream = lib_fopen_private(f.name, "a");
  if (!f.stream) {
    if (!f.open_failed) {
      int e = errno;
      console("Unable to open log file {%s} \n", f.name);
      console("Logfile: %s\n", system_error_text(e));
    }
    f.open_failed = true;
    return;
  }
  f.open_failed = false;
  f.fd = fileno(f.stream);
  f.unflushed = 0;
}

void file_close(log_file& f) {
  if (!f.stream) return;
  f.fd = -1;
  std::fclose(f.stream);
  f.stream = nullptr;
}

void files_close() {
  for (log_file& f : st.files) file_close(f);
}

void files_open() {
  for (log_file& f : st.files) file_open(f);
}

// Generations "<stem><n>.<ext>": the point is the end of the name, or two
// characters before it after a "_" (torva.log_3); the stem ends 4 places
// before the point at a dot, else 3 places before it; the extension is what
// follows that character (a further dot skipped). torva.log_12 thus splits
// into torva.log and 12.
bool split_generation(const char* name, char* stem, char* ext) {
  size_t len = std::strlen(name);
  if (len < 4) return false;
  size_t point = (name[len - 2] == '_') ? len - 2 : len;
  if (point < 4) return false;
  size_t cut = (name[point - 4] == '.') ? point - 4 : point - 3;
  const char* after = name + cut + 1;
  if (*after == '.') after++;
  std::snprintf(stem, NAME_SIZE, "%.*s", static_cast<int>(cut), name);
  strncpy0(ext, after, NAME_SIZE - 1);
  return true;
}

// A file name into a NAME_SIZE buffer, cut when longer.
void name_format(char* out, const char* format, ...) LOG_PRINTF(2, 3);
void name_format(char* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(out, NAME_SIZE, format, ap);
  va_end(ap);
}

void generation_name(char* out, const char* stem, int n, const char* ext) {
  name_format(out, "%s%d.%s", stem, n, ext);
}

// The current file moves to generation 2. A missing file is nothing to move;
// any other failure is retried, then remembered for emsg_close.
void rename_current(const char* from, const char* to) {
  for (int attempt = 0; attempt <= RENAME_RETRIES; attempt++) {
    if (std::rename(from, to) == 0 || errno == ENOENT) return;
    if (attempt < RENAME_RETRIES) lib_sleep(1);
  }
  strncpy0(st.pending_from, from, NAME_SIZE - 1);
  strncpy0(st.pending_to, to, NAME_SIZE - 1);
}

// While a process writes a file it holds a shared lock on it, so that a
// process starting on the same names (the expire process's in and out logs,
// a slave started twice) can tell the file is in use.
bool file_in_use(const char* name) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// Takes the shared lock on the file now under the name; the old one goes
// only after, so no starter finds the name unlocked meanwhile.
void file_mark_ours(log_file& f) {
  int fd = ::open(f.name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (f.locked) ::close(f.lock_fd);
  f.locked = fd >= 0;
  f.lock_fd = fd;
}

// Shifting that obeys LOG_COUNT (4 when unset) and never runs in a slave that
// shares the master's files.
void shift_by_settings(const char* name) {
  if (st.slave > 0 && st.onefile) return;
  log_shift_generations(name, static_cast<int>(config_num(cfg::LOG_COUNT)));
}

void setup_files() {
  st.named = true;
  st.slave = slave_id();
  st.onefile = config_bool(cfg::LOG_ONEFILE) != 0;
  char dir[NAME_SIZE];
  strncpy0(dir, config_dir(cfg::LOGDIR), sizeof dir - 1);
  const char* main_word = expire_mode() ? "expire" : "torva";
  const char* suffixes[F_COUNT] = {"log", "in", "out"};
  for (int i = 0; i < F_COUNT; i++) {
    log_file& f = st.files[i];
    const char* word = i == F_MAIN ? main_word : "torva";
    if (st.slave > 0 && !st.onefile)
      name_format(f.name, "%s%s.%s_%d", dir, word, suffixes[i], st.slave);
    else
      name_format(f.name, "%s%s.%s", dir, word, suffixes[i]);
    f.fd = -1;
    // A file another running process writes keeps its name.
    if (!config_bool(cfg::LOG_ROTATE_NOSTART) && !file_in_use(f.name)) shift_by_settings(f.name);
    file_mark_ours(f);
  }
  files_open();
}

long rotate_limit(int i) {
  cfg key = i == F_MAIN ? cfg::DEBUG_ROTATE : i == F_IN ? cfg::DEBUG_ROTATE_IN : cfg::DEBUG_ROTATE_OUT;
  return config_num(key);
}

void again_write(const char* line) {
  if (!st.again) st.again = lib_fopen_private(log_path("again.log"), "a");
  if (!st.again) return;
  std::fputs(line, st.again);
  std::fflush(st.again);
}

void file_write(int i, const char* line, int kind) {
  log_file& f = st.files[i];
  f.lines++;
  long limit = rotate_limit(i);
  if (limit > 0 && f.lines > limit) {
    f.lines = 0;
    char name[NAME_SIZE];
    strncpy0(name, f.name, sizeof name - 1);
    log_rotate_one(name);
  }
  file_open(f);
  if (f.stream) {
    std::fputs(line, f.stream);
    if (++f.unflushed > UNFLUSHED_MAX || kind == L_ERROR) {
      std::fflush(f.stream);
      f.unflushed = 0;
    }
    if (st.level == L_FLUSH) file_close(f);  // reopened by the next line
  }
  if (config_bool(cfg::LOG_AGAIN)) again_write(line);
}

void flush_main() {
  log_file& f = st.files[F_MAIN];
  if (f.stream) {
    std::fflush(f.stream);
    f.unflushed = 0;
  }
}

// ---- The router ----------------------------------------------------------------

void load_ignore_words() {
  char list[1000];
  strncpy0(list, config_str(cfg::LOG_IGNORE), sizeof list - 1);
  char* words[IGNORE_MAX + 5];
  int count = lib_tokenize(list, words, ",", IGNORE_MAX + 5);
  for (int i = 0; i < count; i++) st.ignore[st.ignore_count++] = mem_strdup(words[i], SK_IGNORE);
}

bool ignored(const char* text) {
  for (int i = 0; i < st.ignore_count; i++)
    if (std::strstr(text, st.ignore[i])) return true;
  return false;
}

// A log line put together piece by piece (every logged text passes here:
// no format parsing); cut at LINE_SIZE - 1 characters.
struct line_out {
  char* line;
  size_t n = 0;
  void add(const char* t) {
    while (*t && n + 1 < size_t(LINE_SIZE)) line[n++] = *t++;
    line[n] = 0;
  }
  void add(long v) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", v);
    add(digits);
  }
};

// "<clock>[ s<slave>] <channel>:<level>: <text>"; without a channel the
// channel's place is blank.
void build_line(char* line, int kind, const char* text) {
  line_out out{line};
  int ch = current_channel();
  out.add(clock_text());
  if (st.onefile) {
    out.add(" s");
    out.add(long(st.slave));
  } else if (ch < 0) {
    out.add(" ");
  }
  out.add(" ");
  if (ch >= 0) out.add(long(ch));
  out.add(":");
  out.add(level_names[kind]);
  out.add(": ");
  out.add(text);
}

// One text of a kind to the listeners, the crash trace and its files.
void route(int kind, const char* text) {
  if (!st.started) {
    st.started = true;
    tzset();
    load_ignore_words();
  }
  char masked[TEXT_MAX + 64];
  text = log_mask_secret(text, masked, sizeof masked);
  char cut[TEXT_MAX + 1];
  if (std::strlen(text) > TEXT_MAX) {
    std::snprintf(cut, sizeof cut, "%.*s\n", static_cast<int>(TEXT_MAX - 1), text);
    text = cut;
  }
  if (ignored(text)) return;
  if (st.writer) {
    st.writer(kind, text);
    return;
  }
  // LOG_SYSTEM would hand the text to a system log; there is none here.
  if (!config_bool(cfg::LOG_FILES)) return;

  if (!st.named) setup_files();
  char line[LINE_SIZE];
  build_line(line, kind, text);

  log_to_listeners(line);
  trace_log_line(line);

  bool to_main = kind == L_IN    ? config_bool(cfg::LOG_INLINE) != 0
                 : kind == L_OUT ? !config_bool(cfg::LOG_OUT_ONLY)
                                 : true;
  if (to_main) file_write(F_MAIN, line, kind);
  if (kind == L_IN && !config_bool(cfg::LOG_NO_IN)) file_write(F_IN, line, kind);
  if (kind == L_OUT && !config_bool(cfg::LOG_NO_OUT)) file_write(F_OUT, line, kind);
}

// ---- Message functions ---------------------------------------------------------

// Takes the shared buffer; false (after the console note when asked) while
// another message function holds it.
bool enter(reentry re, const char* format) {
  if (st.busy) {
    if (re == reentry::console) console("EMSG not rentrant %s\n", format);
    return false;
  }
  st.busy = true;
  return true;
}

void leave() { st.busy = false; }

// Formats prefix and text into the shared buffer; true when it had to be cut.
bool format_text(const char* prefix, const char* format, va_list ap) {
  int p = std::snprintf(format_buf, sizeof format_buf, "%s", prefix);
  int n = std::vsnprintf(format_buf + p, sizeof format_buf - p, format, ap);
  return p + n >= FORMAT_SIZE;
}

// The common body: level test done by the caller.
int message(int kind, reentry re, const char* overflow, const char* prefix, const char* format,
            va_list ap) {
  if (!enter(re, format)) return 0;
  if (format_text(prefix, format, ap)) route(L_ERROR, overflow);
  route(kind, format_buf);
  leave();
  return 1;
}

#define MESSAGE_BODY(kind, re, overflow, prefix) \
  va_list ap;                                    \
  va_start(ap, format);                          \
  int written = message(kind, re, overflow, prefix, format, ap); \
  va_end(ap);                                    \
  (void)written

}  // namespace

// ---- Public --------------------------------------------------------------------

void emsg(const char* format, ...) {
  MESSAGE_BODY(L_ERROR, reentry::console, "FATAL, EMSG ERROR TOO LONG\n", "");
  flush_main();
}

void wmsg(const char* format, ...) {
  if (st.level < L_WARN) return;
  MESSAGE_BODY(L_WARN, reentry::drop, "FATAL, WMSG ERROR TOO LONG\n", "");
}

void wmsg_flush(const char* format, ...) {
  if (st.level < L_WARN) return;
  MESSAGE_BODY(L_WARN, reentry::drop, "FATAL, WMSG ERROR TOO LONG\n", "");
  flush_main();
}

void imsg(const char* format, ...) {
  if (st.level < L_INFO) return;
  MESSAGE_BODY(L_INFO, reentry::drop, "FATAL, IMSG ERROR TOO LONG\n", "");
}

int imsg_flush(const char* format, ...) {
  if (st.level < L_INFO) return 0;
  MESSAGE_BODY(L_INFO, reentry::console, "FATAL, IMSG ERROR TOO LONG\n", "");
  flush_main();
  return written;
}

void inmsg(const char* format, ...) {
  if (st.level < L_INFO) return;
  MESSAGE_BODY(L_IN, reentry::drop, "FATAL, INMSG ERROR TOO LONG\n", "");
}

void outmsg(const char* format, ...) {
  if (st.level < L_WARN) return;
  MESSAGE_BODY(L_OUT, reentry::drop, "FATAL, OUTMSG ERROR TOO LONG\n", "");
}

void fimsg(const char* format, ...) {
  if (st.level < L_INFO) return;
  char prefix[620];
  std::snprintf(prefix, sizeof prefix, "(%s) ", system_error_text(errno));
  MESSAGE_BODY(L_INFO, reentry::drop, "FATAL, fiMSG ERROR TOO LONG\n", prefix);
}

void filemsg(const char* format, ...) {
  int e = errno;
  if (!enter(reentry::drop, format)) return;
  va_list ap;
  va_start(ap, format);
  if (format_text("", format, ap)) route(L_ERROR, "FATAL, fileMSG ERROR TOO LONG\n");
  va_end(ap);
  route(L_ERROR, format_buf);
  char second[620];
  std::snprintf(second, sizeof second, "file: %s \n", system_error_text(e));
  route(L_ERROR, second);
  leave();
}

void debugmsg(const char* format, ...) {
  if (st.level < L_DEBUG) return;
  if (!enter(reentry::drop, format)) return;
  va_list ap;
  va_start(ap, format);
  bool too_long = format_text("", format, ap);
  va_end(ap);
  // The class is the word up to the first ':' within the first 15 characters.
  const char* colon = static_cast<const char*>(std::memchr(format_buf, ':', strnlen(format_buf, 15)));
  if (colon) {
    char word[16];
    std::snprintf(word, sizeof word, "%.*s", static_cast<int>(colon - format_buf + 1), format_buf);
    if (std::strstr(current_classes(), word)) {
      if (too_long) route(L_ERROR, "FATAL, OUTMSG ERROR TOO LONG\n");
      size_t len = std::strlen(format_buf);
      if (len > 1000) {
        char note[64];
        std::snprintf(note, sizeof note, "FATAL: Debug output too long %d \n", static_cast<int>(len));
        route(L_ERROR, note);
        flush_main();
      }
      route(L_DEBUG, format_buf);
    }
  }
  leave();
}

void suckmsg(const char* format, ...) {
  if (!enter(reentry::drop, format)) return;
  va_list ap;
  va_start(ap, format);
  format_text("", format, ap);
  va_end(ap);
  char masked[TEXT_MAX + 64];
  const char* text = log_mask_secret(format_buf, masked, sizeof masked);
  char cut[TEXT_MAX + 1];
  if (std::strlen(text) > TEXT_MAX) {
    std::snprintf(cut, sizeof cut, "%.*s\n", static_cast<int>(TEXT_MAX - 1), text);
    text = cut;
  }
  const char* path = log_path("suck.log");
  if (!st.suck_started) {
    st.suck_started = true;
    st.suck_limit = config_num(cfg::SUCK_MAXLOG);
    struct stat sb;
    if (stat(path, &sb) == 0) st.suck_size = sb.st_size;
  }
  if (!st.suck) st.suck = lib_fopen_private(path, "a");
  if (st.suck) {
    std::fprintf(st.suck, "%s %s", clock_text(), text);
    time_t t = now();
    if (t != st.suck_flushed) {
      std::fflush(st.suck);
      st.suck_flushed = t;
    }
  }
  st.suck_size += static_cast<int64_t>(std::strlen(text)) + 10;
  if (st.suck_size > st.suck_limit) {
    // The full file becomes suck2.log (replacing the older one) instead of
    // being deleted, so the latest lines survive the size limit.
    st.suck_size = 0;
    if (st.suck) std::fclose(st.suck);
    st.suck = nullptr;
    char name[NAME_SIZE];
    strncpy0(name, path, sizeof name - 1);
    log_shift_generations(name, 2);
    std::remove(name);
  }
  leave();
}

int log_level_get() { return st.level; }

void log_set_writer(log_writer writer) { st.writer = writer; }

void log_level_set_value(int level) {
  if (level < L_ERROR) level = L_ERROR;
  if (level > L_FLUSH) level = L_FLUSH;
  st.level = level;
}

void log_debug_classes_set(const char* classes) {
  strncpy0(st.classes, classes ? classes : "", sizeof st.classes - 1);
  st.classes_set = true;
}

const char* log_debug_classes() { return current_classes(); }

void log_set_channel(int n) {
  st.channel = n;
  st.channel_set = true;
}

int log_channel() { return current_channel(); }

int debug_on() { return st.level >= L_DEBUG; }

void emsg_flush() {
  rej_close();
  files_close();
}

void emsg_close() {
  files_close();
  if (st.pending_from[0]) {
    if (std::rename(st.pending_from, st.pending_to) == 0 || errno == ENOENT) st.pending_from[0] = 0;
  }
}

void emsg_rotate() {
  imsg("emsg_rotate called\n");
  files_close();
  for (log_file& f : st.files) {
    if (!f.name[0]) continue;
    shift_by_settings(f.name);
    if (f.locked) file_mark_ours(f);
    f.lines = 0;
  }
  files_open();
}

void log_rotate_one(const char* file) {
  if (!file || !file[0]) return;
  char name[NAME_SIZE];
  strncpy0(name, file, sizeof name - 1);
  files_close();
  shift_by_settings(name);
  for (log_file& f : st.files) {
    if (std::strcmp(f.name, name) != 0) continue;
    if (f.locked) file_mark_ours(f);
    f.lines = 0;
  }
  if (st.named) files_open();
}

void log_shift_generations(const char* name, int generations) {
  if (generations <= 1) return;
  char stem[NAME_SIZE];
  char ext[NAME_SIZE];
  if (!split_generation(name, stem, ext)) return;
  char to[NAME_SIZE];
  char from[NAME_SIZE];
  generation_name(to, stem, generations, ext);
  std::remove(to);
  for (int n = generations; n >= 2; n--) {
    generation_name(to, stem, n, ext);
    if (n == 2) {
      rename_current(name, to);
    } else {
      generation_name(from, stem, n - 1, ext);
      std::rename(from, to);
    }
  }
}

const char* log_main_name() { return st.files[F_MAIN].name; }

long msec_clock() {
  time_t t = now();
  if (!st.msec_base) st.msec_base = t;
  return static_cast<long>(t - st.msec_base + 86400) * 1000L;
}

void conn_reject_note(const char* format, ...) {
  char text[2000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (st.note_count > 0 && std::strcmp(st.notes[st.note_count - 1], text) == 0) return;
  if (st.note_count == NOTES) {
    mem_strfree(st.notes[0], SK_STATUS);
    std::memmove(st.notes, st.notes + 1, sizeof st.notes[0] * (NOTES - 1));
    st.note_count--;
  }
  st.notes[st.note_count++] = mem_strdup(text, SK_STATUS);
}

const char* conn_reject_list() {
  static char list[2000];
  if (st.note_count == 0) return "";
  int n = std::snprintf(list, sizeof list, "Recent Connections Rejected\n");
  for (int i = 0; i < st.note_count && n < static_cast<int>(sizeof list); i++)
    n += std::snprintf(list + n, sizeof list - n, "  %s\n", st.notes[i]);
  return list;
}

// ---- Password lines --------------------------------------------------------------

namespace {

// Length of the word at s when it is a command that carries a password, else 0.
size_t secret_word(const char* s) {
  // Every logged line passes here (with LOG_NNTP, every command): the
  // cheap tests come first.
  size_t n = std::strcspn(s, " \t\r\n}");
  if (n < 4) return 0;
  constexpr std::string_view words[] = {"fcmd", "xtauthent", "xtslave", "xtrealip", "xtrealip2",
                                        "flushsite", "pass"};
  for (std::string_view w : words)
    if (w.size() == n && lib_strncasecmp(s, w.data(), static_cast<long>(n)) == 0) return n;
  for (size_t i = 0; i + 8 <= n; i++)
    if ((s[i] | 0x20) == 'a' && lib_strncasecmp(s + i, "authinfo", 8) == 0) return n;
  return 0;
}

// The next password word at or after from: the first word of a line, or a
// word right after "{".
const char* next_secret(const char* text, const char* from, size_t* len, bool* braced) {
  // Only a line start and a "{" can begin one: jump from one to the next.
  const char* line = (from == text || (from > text && from[-1] == '\n')) ? from : nullptr;
  for (const char* p = from;;) {
    if (line) {
      const char* q = line + std::strspn(line, " \t");
      if ((*len = secret_word(q))) {
        *braced = false;
        return q;
      }
      line = nullptr;
    }
    p = std::strpbrk(p, "{\n");
    if (!p) return nullptr;
    if (*p == '{' && (*len = secret_word(p + 1))) {
      *braced = true;
      return p + 1;
    }
    if (*p == '\n') line = p + 1;
    p++;
  }
}

struct text_out {
  char* buf;
  size_t size;
  size_t n;
  void add(const char* s, size_t len) {
    size_t room = size - 1 - n;
    if (len > room) len = room;
    std::memcpy(buf + n, s, len);
    n += len;
    buf[n] = 0;
  }
};

}  // namespace

const char* log_mask_secret(const char* text, char* buf, size_t size) {
  if (!text || size == 0) return text;
  size_t len = 0;
  bool braced = false;
  const char* hit = next_secret(text, text, &len, &braced);
  if (!hit) return text;
  text_out out{buf, size, 0};
  buf[0] = 0;
  const char* src = text;
  while (hit) {
    out.add(src, static_cast<size_t>(hit - src) + len);
    out.add(" XXXXX", 6);
    const char* q = hit + len;
    while (*q && *q != '\r' && *q != '\n' && !(braced && *q == '}')) q++;
    src = q;
    hit = next_secret(text, src, &len, &braced);
  }
  out.add(src, std::strlen(src));
  return buf;
}

// ---- The crash path --------------------------------------------------------------

namespace {

void safe_add(char* out, size_t size, size_t* n, const char* s) {
  while (*s && *n + 1 < size) out[(*n)++] = *s++;
  out[*n] = 0;
}

void safe_add_int(char* out, size_t size, size_t* n, long v) {
  char digits[24];
  int k = 0;
  bool negative = v < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (negative) digits[k++] = '-';
  char text[24];
  for (int i = 0; i < k; i++) text[i] = digits[k - 1 - i];
  text[k] = 0;
  safe_add(out, size, n, text);
}

}  // namespace

void log_error_line_safe(const char* text, int number) {
  char line[LINE_SIZE];
  size_t n = 0;
  char clock[12];
  std::memcpy(clock, st.clock_text[0] ? st.clock_text : bad_time + 8, 11);
  clock[11] = 0;
  safe_add(line, sizeof line, &n, clock);
  if (st.onefile) {
    safe_add(line, sizeof line, &n, " s");
    safe_add_int(line, sizeof line, &n, st.slave);
  }
  int ch = current_channel();
  if (ch >= 0) {
    safe_add(line, sizeof line, &n, " ");
    safe_add_int(line, sizeof line, &n, ch);
  } else {
    safe_add(line, sizeof line, &n, st.onefile ? " " : "  ");
  }
  safe_add(line, sizeof line, &n, ":error: ");
  // The text: cut to its first line, 199 characters at most.
  size_t start = n;
  while (*text && *text != '\r' && *text != '\n' && n + 2 < sizeof line && n - start < TEXT_MAX - 1)
    line[n++] = *text++;
  line[n] = 0;
  if (number >= 0) {
    safe_add(line, sizeof line - 1, &n, ":");
    safe_add_int(line, sizeof line - 1, &n, number);
  }
  line[n++] = '\n';

  const log_file& f = st.files[F_MAIN];
  int fd = f.stream ? f.fd : -1;
  if (fd < 0 && st.named && f.name[0]) {
    if (!st.crash_opened) {
      st.crash_fd = open(f.name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      st.crash_opened = true;
    }
    fd = st.crash_fd;
  }
  if (fd < 0) fd = STDERR_FILENO;
  ssize_t w = write(fd, line, n);
  (void)w;
}
