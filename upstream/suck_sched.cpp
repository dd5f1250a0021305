/*
 * Compares local time with the values remembered from the previous call and starts the work that
 * falls due when the month, weekday, hour or minute has changed. suck_sched drives it: month and
 * weekday rollovers come first, then minute_changed goes through the schedule settings, then comes
 * the hourly expire test. The remembered values are updated after their tests, so one change
 * starts its work once. When is_reader or expire_mode holds, the pass ends after the weekday step.
 */
#include "upstream/suck_sched.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "feeds/feed_queue.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "mail/confirm.h"
#include "manager/cmdq.h"
#include "manager/expire_ctl.h"
#include "server/users.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/match_list.h"
#include "upstream/suck.h"
#include "upstream/suck_queue.h"

namespace {

constexpr int UPDATE_GROUPS_TEXT = 599;

// Remembered between calls; -1 until the first call records them.
struct sched_memory {
  int month = -1;
  int wday = -1;
  int hour = -1;
  int minute = -1;
  // Kept apart from hour, which suck_sched has already overwritten when it makes the hourly expire
  // test.
  int expire_hour = -1;
  bool sites_loaded = false;
};
sched_memory mem;

const cfg send_at_sites[] = {cfg::SEND_AT_SITE1, cfg::SEND_AT_SITE2, cfg::SEND_AT_SITE3,
                             cfg::SEND_AT_SITE4, cfg::SEND_AT_SITE5, cfg::SEND_AT_SITE6,
                             cfg::SEND_AT_SITE7, cfg::SEND_AT_SITE8, cfg::SEND_AT_SITE9};
// GROUPS_AT, GROUPS_AT2 .. GROUPS_AT12: getgroups 0 .. 11.
const cfg groups_at[] = {cfg::GROUPS_AT,   cfg::GROUPS_AT2,  cfg::GROUPS_AT3, cfg::GROUPS_AT4,
                         cfg::GROUPS_AT5,  cfg::GROUPS_AT6,  cfg::GROUPS_AT7, cfg::GROUPS_AT8,
                         cfg::GROUPS_AT9,  cfg::GROUPS_AT10, cfg::GROUPS_AT11, cfg::GROUPS_AT12};
const cfg update_groups_keys[] = {cfg::UPDATE_GROUPS1, cfg::UPDATE_GROUPS2, cfg::UPDATE_GROUPS3};

// NNTP_SUCKn and UPDATE_ATn for n = 2 .. 16.
cfg suck_key(int n) { return cfg(int(cfg::NNTP_SUCK2) + n - 2); }
// Both key functions count on the enumerators lying in sequence: n = 16 gives UPDATE_AT2 + 14.
cfg update_at_key(int n) { return cfg(int(cfg::UPDATE_AT2) + n - 2); }

bool matches(cfg key) {
  const char* value = config_str(key);
  return *value && schedule_match(value);
}

// The expire asked of the upstream client, or refused while an expire
// process runs. 1 when scheduled.
int scheduled_expire(const tm& t) {
  if (expire_spawned()) {
    imsg("suck: expire not scheduled because spawned expire already running hour=%d min=%d \n",
         t.tm_hour, t.tm_min);
    return 0;
  }
  suck_request_expire(1);
  imsg("suck: Scheduling EXPIRE hour=%d min=%d \n", t.tm_hour, t.tm_min);
  return 1;
}

void minute_changed(const tm& t) {
  if (!mem.sites_loaded) {
    suck_sites_load();
    mem.sites_loaded = true;
  }
  if (matches(cfg::GUP_AT)) gup_generate();
  if (schedule_match(config_str(cfg::SEND_AT))) feed_queue_all();
  for (cfg key : send_at_sites) send_at_site(config_str(key));
  // The index is the number in the command: a match of GROUPS_AT3 queues "getgroups 2".
  for (int i = 0; i < int(std::size(groups_at)); i++)
    if (matches(groups_at[i])) cmdq_getgroups(i);
  if (t.tm_hour == 11 && t.tm_min == 50) group_age();
  bool feeder = *config_str(cfg::NNTP_FEEDER) != 0;
  if (feeder && matches(cfg::UPDATE_AT)) {
    imsg("suck: Scheduling UPDATE hour=%d min=%d \n", t.tm_hour, t.tm_min);
    suck_update();
  }
  if (matches(cfg::USER_CACHE_CLEAR)) user_cache_flush();
  // Setting n belongs to site n - 1, as site 0 is NNTP_FEEDER: UPDATE_AT2 leads to
  // suck_update_n(1).
  for (int n = 2; n <= 16; n++)
    if (*config_str(suck_key(n)) && matches(update_at_key(n))) suck_update_n(n - 1);
  if (feeder)
    for (cfg key : update_groups_keys) update_groups(config_str(key));
  if (config_bool(cfg::EXPIRE_MINUTES) && matches(cfg::EXPIRE_AT)) scheduled_expire(t);
}

}  // namespace

void suck_sched() {
  time_t clock = now();
  tm t{};
  if (!localtime_r(&clock, &t)) return;
  bool reader = is_reader() != 0;
  bool expirer = expire_mode() != 0;
  // A remembered month of -1 gives nothing to compare with, so the first call does not count as a
  // change.
  if (mem.month >= 0 && t.tm_mon != mem.month && !reader && !expirer) group_write_mon();
  mem.month = t.tm_mon;
  if (mem.wday >= 0 && t.tm_wday != mem.wday) {
    if (!config_bool(cfg::LOG_NODAILY)) {
      imsg("Rotating log file as wday changed\n");
      slaves_pause(1);
      emsg_rotate();
      slaves_pause(0);
    }
    xsort_flags_clear();
    if (!reader) rej_rotate();
  }
  mem.wday = t.tm_wday;
  if (reader || expirer) return;
  // Both are compared, since 10:05 and 11:05 share a minute. A minute in which no call came is not
  // made up later.
  if (t.tm_hour != mem.hour || t.tm_min != mem.minute) {
    minute_changed(t);
    mem.hour = t.tm_hour;
    mem.minute = t.tm_min;
  }
  // The hour is recorded even when the expire was refused, so a refusal is not retried within that
  // hour. At the first call -1 differs from every hour, so a start inside a matching hour can
  // schedule an expire at once.
  if (!config_bool(cfg::EXPIRE_MINUTES) && t.tm_hour != mem.expire_hour) {
    const char* expire_at = config_str(cfg::EXPIRE_AT);
    if (*expire_at && schedule_match_hours(expire_at) && scheduled_expire(t)) group_write_bak();
    mem.expire_hour = t.tm_hour;
  }
}

// Splits at the first space: "alpha 30 4" gives the site alpha and the schedule "30 4". A value
// without a space is reported at each check, which from minute_changed means every minute it runs.
void send_at_site(const char* value) {
  if (!value || !*value) return;
  const char* blank = std::strchr(value, ' ');
  if (!blank) {
    emsg("Expecting \"site.name minutes hours \" %s\n", value);
    return;
  }
  std::string site(value, size_t(blank - value));
  if (!schedule_match(blank + 1)) return;
  imsg("Sending any que'd items due to sent_at_siteN rule (%s)\n", value);
  feed_queue_site(site.c_str());
}

void update_groups(const char* value) {
  if (!value || !*value) return;
  char text[UPDATE_GROUPS_TEXT + 1];
  // strtok_r writes into its text, so it works on a copy, cut at 599 characters.
  strncpy0(text, value, sizeof text - 1);
  char* words[3] = {nullptr, nullptr, nullptr};
  int count = 0;
  char* save = nullptr;
  for (char* w = strtok_r(text, " \t\r\n", &save); w && count < 3; w = strtok_r(nullptr, " \t\r\n", &save))
    words[count++] = w;
  if (count < 1) return;
  if (count < 2) {
    emsg("suck: update_groups didn't have time minutes \n");
    return;
  }
  if (count < 3) {
    emsg("suck: update_groups didn't have time hours \n");
    return;
  }
  std::string when = std::string(words[1]) + " " + words[2];
  if (!schedule_match(when.c_str())) return;
  const int groups = group_count();
  for (int g = 0; g < groups; g++) {
    if (group_gone(g) || !iscached(g) || !match_list(words[0], group_name_lc(g))) continue;
    imsg("suck: update_groupsN  {%s}\n", group_name(g));
    suck_queue(group_name(g), 1);
    // Site 0's catch-up value becomes its present feedend, set for each group as it is queued.
    setcatchup(g, 0, feedend(g, 0));
  }
}

int cmdq_getgroups(int n) {
  char line[40];
  std::snprintf(line, sizeof line, "getgroups %d", n);
  cmdq_add(line);
  return 1;
}

// The next suck_sched then acts as a first call: no month or weekday rollover, and the minute's
// work is due at once, with the sites loaded again before it.
void suck_sched_reset() { mem = sched_memory{}; }
