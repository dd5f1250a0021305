#include "server/cmdstat.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>

#include "control/nocem.h"
#include "feeds/feed.h"
#include "feeds/stats_out.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_mail.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/nntp_sock.h"
#include "mail/getmail.h"
#include "mail/tomail.h"
#include "maint/expire.h"
#include "newsdb/gstat.h"
#include "newsdb/hist.h"
#include "newsdb/part.h"
#include "newsdb/xover_file.h"
#include "server/disk_space.h"
#include "server/stats_feed.h"
#include "server/usage.h"
#include "store/bsort.h"
#include "store/db_get.h"
#include "store/db_pile.h"
#include "store/db_start.h"
#include "store/group_maint.h"

namespace {

struct cmd_timer {
  char name[CMDSTAT_NAME_MAX + 1];
  double elapsed_total;  // milliseconds
  double clock_total;    // hundredths of a second
  int calls;
  long start_ms;
  long start_clock;
};

struct op_mark {
  long start_ms;
  long start_clock;
};

constexpr const char* op_names[TIMER_KINDS] = {
    "WriteHist",  "WriteXov", "DBFlush",   "MCompact", "DBAdd",    "DBFeed",
    "Flush1",     "Flush10",  "Flush60",   "Flush180", "Flush800", "SlaveSnd",
    "Cancel",     "DBOpen",   "DBAddData", "DBSeek",   "DBWrite",  "NNTPwrite",
    "NNTPread",   "Loop",     "NNTPreadsk", "NNTPdata", "Dorest",  "NNTPLine",
    "IData",      "IHAVEdo",  "DBdel",     "XSORT",    "DBtrim",   "BSort",
    "Art_Get",    "Art_Send", "UnCompress", "Xopen",   "Part",     "PartSnd"};

long cpu_hundredths() {
  return static_cast<long>(std::clock() / (CLOCKS_PER_SEC / 100));
}

cmd_timer timers[CMDSTAT_MAX];
int timer_count = 0;
int current = -1;
char current_name[600];
int timing_on = 1;
long clock_fallback = 0;
op_mark marks[TIMER_KINDS];
// Timers run around every step of every article, and reading the processor
// clock is a system call. That clock counts hundredths of a second: read
// again within 10 ms it could show at most one step more, so it is read
// only once the coarse monotonic clock (no system call) has moved 10 ms on,
// at most a hundred times a second however many commands run, and most
// commands take no clock reading at all. The elapsed clock counts whole
// seconds and is read with it.
constexpr long CPU_READ_EVERY_MS = 10;

struct clock_cache {
  long at = 0;  // the coarse clock at the last reading
  long ms = 0;
  long cpu = 0;
  bool valid = false;
};
clock_cache cache;

long (*read_ms)() = msec_clock;
long (*read_cpu)() = cpu_hundredths;
long (*pace)() = mono_coarse_ms;

// Reads both clocks again unless the cached readings are fresh.
void clocks_refresh() {
  long t = pace();
  if (cache.valid && t - cache.at < CPU_READ_EVERY_MS) return;
  cache.at = t;
  cache.ms = read_ms();
  cache.cpu = read_cpu();
  cache.valid = true;
}

long cached_msec() {
  clocks_refresh();
  return cache.ms;
}

long cached_cpu() {
  clocks_refresh();
  return cache.cpu;
}

long (*ms_clock)() = cached_msec;
long (*cpu_clock)() = cached_cpu;
// Both clocks for a timer's start or end: with the cached clocks one
// freshness check serves the two.
void clocks_both(long* ms, long* cpu) {
  if (timing_on && ms_clock == cached_msec && cpu_clock == cached_cpu) {
    clocks_refresh();
    *ms = cache.ms;
    *cpu = cache.cpu;
    return;
  }
  *cpu = cmdstat_clock();
  *ms = ms_clock();
}

constexpr int NAME_TOO_LONG = -2;

// Index of the name, added when new and there is room; -1 when the table is
// full, NAME_TOO_LONG for a name that is never timed.
int timer_find(const char* name) {
  if (strnlen(name, CMDSTAT_NAME_MAX + 1) > CMDSTAT_NAME_MAX) return NAME_TOO_LONG;
  // Runs for every command: the first letter sorts out most names cheaply.
  for (int i = 0; i < timer_count; i++)
    if (timers[i].name[0] == name[0] && std::strcmp(timers[i].name, name) == 0) return i;
  if (timer_count >= CMDSTAT_MAX) {
    debugmsg("ncmd: stat problem %s \n", name);
    return -1;
  }
  cmd_timer& t = timers[timer_count];
  std::snprintf(t.name, sizeof t.name, "%s", name);
  t.elapsed_total = 0;
  t.clock_total = 0;
  t.calls = 0;
  return timer_count++;
}

// Starts the named timer as the current one; its index or a negative value.
int timer_start(const char* name) {
  int i = timer_find(name);
  if (i == NAME_TOO_LONG) return i;
  std::snprintf(current_name, sizeof current_name, "%s", name);
  current = i;
  if (i >= 0) clocks_both(&timers[i].start_ms, &timers[i].start_clock);
  return i;
}

void timer_add(cmd_timer& t, long start_ms, long start_clock) {
  long now_ms = 0, now_cpu = 0;
  clocks_both(&now_ms, &now_cpu);
  t.elapsed_total += static_cast<double>(now_ms - start_ms);
  long cpu = now_cpu - start_clock;
  t.clock_total += static_cast<double>(cpu > 0 ? cpu : 0);
  t.calls++;
}

string_object* kept(string_object*& s) {
  if (!s) s = str_new();
  return s;
}

// Header lines must stay one line whatever the text holds.
std::string one_line(const char* text, size_t max) {
  std::string out;
  for (const char* p = text; *p && out.size() < max; p++)
    if (*p != '\r' && *p != '\n') out += *p;
  return out;
}

}  // namespace

void cmdstat_set_clocks(long (*ms)(), long (*cpu)()) {
  ms_clock = ms ? ms : cached_msec;
  cpu_clock = cpu ? cpu : cached_cpu;
  cache.valid = false;
}

void cmdstat_set_read_clocks(long (*ms)(), long (*cpu)(), long (*coarse_ms)()) {
  read_ms = ms ? ms : msec_clock;
  read_cpu = cpu ? cpu : cpu_hundredths;
  pace = coarse_ms ? coarse_ms : mono_coarse_ms;
  ms_clock = cached_msec;
  cpu_clock = cached_cpu;
  cache.valid = false;
}

void cmdstat_enable(int on) { timing_on = on ? 1 : 0; }

long cmdstat_clock() {
  if (timing_on) return cpu_clock();
  return clock_fallback++;
}

void cmdstat_begin(const char* name) { timer_start(name); }

void cmdstat_continue(const char* name) {
  int i = timer_start(name);
  if (i >= 0) timers[i].calls--;
}

void cmdstat_end(const char* name) {
  if (!timing_on || current < 0) return;
  if (strnlen(name, CMDSTAT_NAME_MAX + 1) > CMDSTAT_NAME_MAX) return;
  if (std::strcmp(current_name, name) != 0) {
    imsg("stats mis match (%s) (%s) (not serious)\n", name, current_name);
    return;
  }
  current_name[0] = '+';  // a second end of the same run no longer matches
  cmd_timer& t = timers[current];
  timer_add(t, t.start_ms, t.start_clock);
}

void cmdstat_add(const char* name, long start_ms, long start_clock) {
  if (!timing_on) return;
  int i = timer_find(name);
  if (i >= 0) timer_add(timers[i], start_ms, start_clock);
}

void cmdstat_mark(int kind) {
  if (!timing_on || kind < 0 || kind >= TIMER_KINDS) return;
  clocks_both(&marks[kind].start_ms, &marks[kind].start_clock);
}

void cmdstat_done(int kind) {
  if (!timing_on || kind < 0 || kind >= TIMER_KINDS) return;
  // A name keeps its timer for the life of the process: looked up once.
  static int index[TIMER_KINDS];
  static bool indexed[TIMER_KINDS];
  if (!indexed[kind]) {
    index[kind] = timer_find(op_names[kind]);
    indexed[kind] = index[kind] >= 0;
  }
  if (indexed[kind]) timer_add(timers[index[kind]], marks[kind].start_ms, marks[kind].start_clock);
}

void cmdstat_clear() {
  for (int i = 0; i < timer_count; i++) {
    timers[i].elapsed_total = 0;
    timers[i].clock_total = 0;
    timers[i].calls = 0;
  }
}

string_object* cmdstat_report() {
  static string_object* report = nullptr;
  string_object* s = kept(report);
  str_reset(s);
  str_append(s, "       CMD      CPU        ELAP    CALLS CPUAVG   ELAPAVG\r\n");
  int order[CMDSTAT_MAX];
  for (int i = 0; i < timer_count; i++) order[i] = i;
  if (timer_count > 2)
    std::sort(order, order + timer_count, [](int a, int b) {
      return timers[a].elapsed_total < timers[b].elapsed_total;
    });
  for (int k = 0; k < timer_count; k++) {
    const cmd_timer& t = timers[order[k]];
    if (t.calls <= 0) continue;
    char name[CMDSTAT_NAME_MAX + 1];
    std::snprintf(name, sizeof name, "%s", t.name);
    for (char* p = name; *p; p++)
      if (!std::isprint(static_cast<unsigned char>(*p))) *p = '?';
    double cpu = t.clock_total / 100;
    double elapsed = t.elapsed_total / 1000;
    str_printf(s, "%10s  %9.2f %9.2f %7d %6.4f  %6.4f\r\n", name, cpu, elapsed, t.calls,
               cpu / t.calls, elapsed / t.calls);
  }
  str_append(s, xover_stats());
  long span = 0;
  long idle = nntp_wait_total(&span);
  if (span > 0)
    str_printf(s, "       Busy %.2g%% for the last %d seconds\r\n",
               static_cast<double>(span - idle) * 100 / span, static_cast<int>(span / 1000));
  if (!timing_on) str_append(s, "+++ Timing currently disabled, 'timing false' in torva.conf\r\n");
  return s;
}

const char* memory_status_line() {
  static char line[300];
  proc_memory_kb m;
  proc_memory(&m);
  db_map_figures maps = db_map_status();
  std::snprintf(line, sizeof line,
                "Memory %ldk resident: own %ldk, mapped files %ldk; spool buckets mapped %d (%lldk, at most "
                "%lldk)\r\n",
                m.resident, m.own, m.files, maps.mapped_count, maps.mapped / 1000, maps.budget / 1000);
  return line;
}

string_object* status_report() {
  static string_object* report = nullptr;
  string_object* s = kept(report);
  disk_space_check();
  str_reset(s);
  str_append_str(s, feed_status());
  // A copy first: growing the report may move the list's pooled text.
  std::string channels = str_data(chan_list());
  str_append(s, channels.c_str());
  if (db_piles_used()) {
    str_append(s, db_piles_report());
    str_append(s, "\r\n");
  }
  str_append_str(s, expire_status());
  str_append(s, nntp_lookup_warning());
  str_append(s, db_status_line());
  str_append(s, memory_status_line());
  str_append_str(s, hist_status_text());
  str_append(s, disk_space_text());
  if (*bsort_status()) {
    str_append(s, bsort_status());
    str_append(s, "\r\n");
  }
  str_append(s, group_status_line());
  str_append(s, nocem_status());
  str_append(s, expire_failed_text());
  str_append(s, conn_reject_list());
  str_append(s, part_status());
  str_append(s, tomail_status());
  str_append(s, getmail_status());
  return s;
}

void manager_report_mail(const char* subject) {
  if (!std::strstr(subject, "Pausing") && !std::strstr(subject, "Starting")) {
    std::string setting = config_str(cfg::REPORT);
    for (char& c : setting) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (setting.find("no") != std::string::npos || setting.find("false") != std::string::npos)
      return;
  }
  imsg("Generating Manager Report {%s}\n", subject);
  std::string title = one_line(subject, 200);
  string_object* text = str_new();
  if (*config_str(cfg::MAIL_FROM))
    str_printf(text, "From: %s\r\n", one_line(config_str(cfg::MAIL_FROM), 200).c_str());
  else
    str_printf(text, "From: %s@%s\r\n", "TORVA", config_str(cfg::MYNAME));
  str_printf(text, "Subject: %s\r\n", title.c_str());
  str_printf(text, "To: %s\r\n", one_line(config_str(cfg::MANAGER), 100).c_str());
  str_printf(text, "Date: %s\r\n", date_text_day());
  str_printf(text, "Message-ID: %s\r\n", make_message_id());
  str_append(text, "\r\n");
  str_printf(text, "%s Version %s, %s \r\n", config_str(cfg::MYNAME), "TORVA", "5.4c3");
  str_append_str(text, status_report());
  str_append_str(text, stats_feed_report());
  str_append_str(text, feed_stats_report());
  if (string_object* groups = stats_groups("")) str_append_str(text, groups);
  if (config_bool(cfg::REPORT_BUCKETS)) str_append_str(text, showdbn());
  std::string path = work_path("report.tmp");
  std::remove(path.c_str());
  if (!str_save_file(text, path.c_str())) emsg("Error writing %s \n", path.c_str());
  str_free(text);
  if (!mail_file_manager(title.c_str(), path.c_str()))
    emsg("torva: Failed to email report to manager\n");
  imsg("Report finished\n");
}

void busy_sample_at(long now) {
  static long last_sample = 0;
  static long last_compact = 0;
  if (last_sample == 0) last_sample = now;
  // The first compaction comes 500 s after the first call.
  if (last_compact == 0) last_compact = now;
  if (!config_bool(cfg::GSTAT)) return;
  if (now - last_sample > 8 && now % 10 == 0) {
    long span = 0;
    long idle = nntp_wait_total2(&span);
    if (span <= 0 || idle > span) return;
    long busy = (span - idle) * 100;
    debugmsg("ncmd: Busy %ld %ld %ld\n", busy / span, idle, span);
    gstat_sample("Busy %", static_cast<long>(static_cast<double>(busy) / span * 10));
    gstat_flush();
    last_sample = now;
  }
  if (now - last_compact > 500) {
    gstat_compact();
    last_compact = now;
  }
}

void busy_sample() { busy_sample_at(static_cast<long>(std::time(nullptr))); }
