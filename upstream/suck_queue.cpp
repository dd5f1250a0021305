// The group fetching queue: the upstream client's jobs, the requests other
// units leave for it, the retry times of feed sites and the status texts.
#include "upstream/suck_queue.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "maint/expire.h"
#include "manager/cmdq.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/match_list.h"
#include "upstream/pull.h"
#include "upstream/suck_client.h"

namespace {

constexpr int RETRY_SLOTS = 10;
constexpr time_t RETRY_SECONDS = 600;
constexpr int BULK_CHECK_LIMIT = 1000;  // a bulk update skips the duplicate test past this
constexpr int STATUS_LINES = 6;         // pending lines of each kind in the report

struct entry {
  std::string name;
  int kind;
  int site;
};

// An empty name marks a free slot. An expired slot keeps its name until feed_retry_set reuses it,
// so the time has to be compared with the clock before a held name counts as waiting.
struct retry_slot {
  std::string name;
  time_t until = 0;
};

// The entries, the present map and the kinds counts describe the same queue and have to change
// together. Single entries go through count_in and count_out, while suck_queue_init and
// suck_queue_clear empty all three at once.
struct queue_state {
  std::deque<entry> entries;
  // Entries per name and site, so the duplicate test costs no scan.
  std::unordered_map<std::string, int> present;
  int kinds[4] = {};  // entries of kinds 0, 1, 10, 11
  int capacity = 0;
  int bulk = 0;
  retry_slot retry[RETRY_SLOTS];
  string_object* status = nullptr;
};

queue_state q;

// Turns a queue kind into an index of the kinds array: 0, 1 and 10 give 0, 1 and 2, and 11 gives 3
// through the default case. A new kind needs its own slot here and a larger array, else it is
// counted as SMTP.
int kind_slot(int kind) {
  switch (kind) {
    case SUCK_READER: return 0;
    case SUCK_UPDATE: return 1;
    case SUCK_FEED_NNTP: return 2;
    default: return 3;
  }
}

// The separator byte keeps name and number apart: without it, group "a1" on site 2 and group "a"
// on site 12 would both give "a12".
std::string key_of(const char* name, int site) {
  std::string key = name;
  key += '\x01';
  key += std::to_string(site);
  return key;
}

// Zero means not read yet, so group_max is asked on first use and the value is kept until
// suck_queue_init or suck_queue_reset.
int capacity() {
  if (q.capacity == 0) q.capacity = group_max();
  return q.capacity;
}

void count_in(const entry& e) {
  q.present[key_of(e.name.c_str(), e.site)]++;
  q.kinds[kind_slot(e.kind)]++;
}

// Has to run while the entry still exists, as it reads its name, site and kind. The key is erased
// when its count reaches zero because queued tests for the key and not for its number. Counts
// above one can arise when a bulk update skips the duplicate test.
void count_out(const entry& e) {
  auto it = q.present.find(key_of(e.name.c_str(), e.site));
  if (it != q.present.end() && --it->second <= 0) q.present.erase(it);
  q.kinds[kind_slot(e.kind)]--;
}

// The kind is not part of the test: a group waiting as an update also counts as queued for a
// reader's request on the same site.
bool queued(const char* name, int site) { return q.present.count(key_of(name, site)) != 0; }

// Keeps ten places spare. With a capacity of 1000, an addition passes at 989 entries (999 < 1000)
// and is refused at 990.
bool overflows() {
  if (int(q.entries.size()) + 10 < capacity()) return false;
  emsg("fatal: Too many groups in update queue, panic\n");
  return true;
}

// SUCK_DISABLE stops group fetching, while feed kinds pass. Callers return 1 in this case, so a
// disabled job looks like a queued one to whoever asked for it.
bool disabled(const char* name, int kind) {
  if (!config_bool(cfg::SUCK_DISABLE) || (kind != SUCK_READER && kind != SUCK_UPDATE)) return false;
  debugmsg("suck: suck_disable'd so not fetching %s\n", name);
  return true;
}

// Counts first, since the erase destroys the entry that count_out reads.
void remove_at(size_t i) {
  count_out(q.entries[i]);
  q.entries.erase(q.entries.begin() + long(i));
}

// The site's groups take the group and its list file lets it through.
bool site_takes(int site, const char* name) {
  const char* groups = suck_site_groups(site);
  return site_group_file_match(site, name) && match_list(groups, name);
}

// Queues a cached group of a site (or hands it to the pull links) and lets
// its catch-up mark start from its upto mark.
void queue_update(int g, int site) {
  const char* name = group_name(g);
  if (pull_active(site))
    pull_suck_group(site, g, 0);
  else
    suck_que(name, SUCK_UPDATE, site);
  setcatchup(g, site, feedend(g, site));
}

// The retry slot holding the name, -1 when none does.
int retry_find(const char* name) {
  // Free slots have an empty name and are passed over, so looking up an empty name gives -1.
  for (int i = 0; i < RETRY_SLOTS; i++)
    if (!q.retry[i].name.empty() && q.retry[i].name == name) return i;
  return -1;
}

// First entry of the kind, from position 0; -1 none.
long first_of(int kind) {
  // The count saves a scan of the queue when no entry of the kind is waiting.
  if (q.kinds[kind_slot(kind)] == 0) return -1;
  for (size_t i = 0; i < q.entries.size(); i++)
    if (q.entries[i].kind == kind) return long(i);
  return -1;
}

bool mentions(const char* text, const char* group) {
  return group && *group && lib_strcasestr(text, group) != nullptr;
}

// The queue report; with a reader's group, other readers' groups are hidden.
void status_report(string_object* out, const char* group) {
  // An empty group still hides: it matches no real name, so pending groups appear under the
  // substitute name. A null group shows everything.
  const bool hide = group != nullptr;
  const int count = int(q.entries.size());
  // Each text is appended whole or left out whole. With hiding on, it has to contain the reader's
  // group name, in any letter case.
  auto texts = [&]() {
    for (const char* text : {sc.status_text, sc.info_text})
      if (!hide || mentions(text, group)) str_append(out, text);
  };
  // The short answer needs both an empty queue and an idle client, so a running job is still
  // reported after its entry has left the queue.
  if (count == 0 && sc.state == F_IDLE) {
    str_append(out, "Nothing is being sucked at present.\r\n");
    texts();
    return;
  }
  str_printf(out, "Contents of %s group fetching queue, %d entries:\r\n", NNTP_PRODUCT, count);
  texts();
  if (!disk_space_check()) str_append(out, " *** Feeds PAUSED due to disk space shortage *** \r\n");
  if (sc.state == F_EXPIRE) str_printf(out, "    Background process running job %s\r\n", expire_mode_text());
  if (sc.list_in_progress)
    str_printf(out, "    Getting list of news groups (%d bytes)\r\n", sc.list ? str_len(sc.list) : 0);
  if (sc.state == F_GENERATE)
    str_printf(out, "    Adding new groups from feeder %d/%d\r\n", sc.generate_position,
               sc.generate_total);
  if (sc.state != F_IDLE && *sc.current) {
    if (sc.feed_run || sc.mail_run) {
      str_printf(out, "    Feed %s    %s\r\n", sc.current, sc.mail_run ? "(SMTP)" : "(Feed)");
    } else {
      const char* shown = !hide || !lib_strcasecmp(sc.current, group) ? sc.current
                                                                      : "other.users.request";
      str_printf(out, "    Group %s    fetching, got %d items %s\r\n", shown, sc.group_count,
                 sc.connected_host);
    }
  }
  for (int i = 0; i < cmdq_count(); i++) str_printf(out, "    cmd: %s    pending\r\n", cmdq_item(i));
  int shown = 0;
  // The counter is reset before each of the three loops, so every section has its own limit of six
  // lines. Groups shown under the substitute name use up the limit too.
  for (const entry& e : q.entries) {
    if (e.kind != SUCK_READER || shown >= STATUS_LINES) continue;
    shown++;
    bool other = hide && lib_strcasecmp(e.name.c_str(), group);
    str_printf(out, "    Group %s    pending \r\n", other ? "other.users.request" : e.name.c_str());
  }
  shown = 0;
  for (const entry& e : q.entries) {
    // Both feed kinds share one limit of six lines, and their site names are shown even when
    // groups are hidden.
    if ((e.kind != SUCK_FEED_NNTP && e.kind != SUCK_FEED_SMTP) || shown >= STATUS_LINES) continue;
    shown++;
    str_printf(out, "    Feed %s    pending\r\n", e.name.c_str());
  }
  shown = 0;
  for (const entry& e : q.entries) {
    if (e.kind != SUCK_UPDATE || shown >= STATUS_LINES) continue;
    shown++;
    bool other = hide && lib_strcasecmp(e.name.c_str(), group);
    str_printf(out, "    Group %s    pending (%s)\r\n", other ? "other.users.request" : e.name.c_str(),
               suck_site_host(e.site));
  }
  str_append(out, "End of queue.\r\n\r\n");
}

}  // namespace

// ---- Adding ------------------------------------------------------------------------------

void suck_queue_init() {
  q.entries.clear();
  q.present.clear();
  for (int& k : q.kinds) k = 0;
  q.capacity = group_max();
}

// The result tells overflow from everything else: a disabled or duplicate job also gives 1
// although nothing was added.
int suck_que(const char* name, int kind, int site) {
  if (overflows()) return 0;
  if (disabled(name, kind)) return 1;
  // The test is skipped only while a bulk update runs and more than 1000 entries wait, so at
  // exactly 1000 it still applies.
  if (!(q.bulk && q.entries.size() > BULK_CHECK_LIMIT) && queued(name, site)) return 1;
  q.entries.push_back({name, kind, site});
  count_in(q.entries.back());
  suckmsg("Adding %s to queue entry %d\n", name, int(q.entries.size()) - 1);
  return 1;
}

// An equal job is one with the same name and site, whatever its kind, and the new kind replaces
// the old. A group waiting as an update at position 7 thus becomes a reader's job at position 0.
// The overflow test comes before the removal, so a nearly full queue refuses even a mere
// replacement.
int suck_queue_insert(const char* name, int kind, int site) {
  if (is_slave()) return 1;
  if (overflows()) return 0;
  if (disabled(name, kind)) return 1;
  for (size_t i = 0; i < q.entries.size(); i++) {
    if (q.entries[i].site == site && q.entries[i].name == name) {
      remove_at(i);
      break;
    }
  }
  q.entries.push_front({name, kind, site});
  count_in(q.entries.front());
  suckmsg("Insert %s to queue entry %d\n", name, 0);
  return 1;
}

int suck_queue(const char* name, int kind) {
  debugmsg("suck: suck_queue %s %d\n", name, kind);
  if (is_slave()) return 1;
  // For feed kinds the name is a site, not a group, so the group lookup and the pull links are
  // passed over.
  if (kind != SUCK_FEED_NNTP && kind != SUCK_FEED_SMTP) {
    int g = group_find(name);
    if (g < 0) {
      imsg("suck_queue (%s) group doesn't exist\n", name);
      return 1;
    }
    if (pull_take_group(0, g, 0)) return 1;
  }
  suck_que(name, kind, 0);
  return 1;
}

// Returns 1 on every path, so a caller can't tell from it whether the group was queued. The group
// being fetched now is refused first, then a group without a site, then SUCK_LATER and an unknown
// group. The pull links are offered the group before the queue is.
int suck_queue_anyone(const char* name, int kind, const char* file, int line) {
  int site = suck_site_of_group(name);
  if (is_slave()) return 1;
  if (!lib_strcasecmp(name, sc.fetch_group)) {
    imsg("Not requeuing group as we are still sucking it %s %s:%d\n", name, file, line);
  } else if (site < 0) {
    imsg("Cannot find site to suck (%s) from. (ignore if local group or ihave feed)\n", name);
  } else {
    debugmsg("suck: suck_queue_anyone %s %d %s:%d\n", name, kind, file, line);
    int g = group_find(name);
    if (config_bool(cfg::SUCK_LATER))
      imsg("Not sucking group %s right now because suck_later is set\n", name);
    else if (g < 0)
      imsg("suck_que_anyone(%s) group doesn't exist\n", name);
    else if (!pull_take_group(site, g, kind == SUCK_READER))
      suck_que(name, kind, site);
  }
  return 1;
}

void suck_queue_feeder(int group) {
  const char* name = group_name(group);
  if (!*name || !*suck_site_groups(0) || !*config_str(cfg::NNTP_FEEDER)) return;
  // The site's patterns are tested first, so the pull links are not offered a group that site 0
  // does not take.
  if (!site_takes(0, name) || pull_take_group(0, group, 0)) return;
  suck_que(name, SUCK_UPDATE, 0);
}

int suck_update_n(int n) {
  if (is_reader()) return 1;
  // The site number counts from 0, while the log lines count from 1. Numbers 16 to 40 pass this
  // test and are stopped by the next one with a different message.
  if (n < 0 || n > 40) {
    emsg("Suckn out of range %d\n", n);
    return 1;
  }
  if (n >= SUCK_SITES) {
    emsg("suck_update_n for suck that doesnt' exist (%d) \n", n);
    return 1;
  }
  debugmsg("suck: update%d\n", n);
  // Bulk mode starts only with fewer than five entries waiting. The loop below visits each group
  // number once, so there is little for the duplicate test to find.
  if (q.entries.size() < 5) q.bulk = 1;
  imsg("suck: suck%d %.80s\n", n + 1, suck_site_groups(n));
  int added = 0;
  const int groups = group_count();
  for (int g = 0; g < groups; g++) {
    if (!iscachedreal(g) || isdeleted(g) || !site_takes(n, group_name_lc(g))) continue;
    queue_update(g, n);
    added++;
  }
  // Has to be cleared on the way out, else later calls of suck_que would skip the duplicate test
  // on a long queue.
  q.bulk = 0;
  if (n > 0) imsg("suck: UPDATE_AT%d  Added %d groups to queue\n", n + 1, added);
  return 1;
}

int suck_update_cached() {
  const int groups = group_count();
  int cached = 0;
  for (int g = 0; g < groups; g++)
    if (iscached(g)) cached++;
  long max = config_num(cfg::SUCK_MAXGROUPS);
  // A limit of zero or less, or CACHEDALL, turns this off. The queue is emptied too, as it may
  // hold groups that have just been uncached.
  if (!config_bool(cfg::CACHEDALL) && max > 0 && max < cached) {
    emsg("suck: SUCK_MAXGROUPS exceeded %d>%d, uncaching groups\n", cached, int(max));
    group_uncache_short_lived();
    suck_queue_clear();
  }
  long list_min = config_num(cfg::LIST_MIN);
  // Uses the count taken before any uncaching: with 620 groups cached and LIST_MIN at 100 the
  // result is 0, and suck_update asks for a group list instead.
  if (cached > list_min) return 0;
  if (*config_str(cfg::NNTP_FEEDER)) {
    for (int g = 0; g < groups; g++) {
      if (!iscached(g) || isdeleted(g) || !site_takes(0, group_name_lc(g))) continue;
      queue_update(g, 0);
    }
  }
  return 1;
}

int suck_update() {
  if (!suck_update_cached()) suck_request_list(0);
  return 1;
}

// ---- Requests --------------------------------------------------------------------------------

void suck_request_list(int site) {
  sc.list_site = site;
  sc.list_wanted = 1;
  sc.list_in_progress = 1;
}

void suck_request_getactive(const char* host) {
  sc.getactive_wanted = 1;
  strncpy0(sc.getactive_host, host ? host : "", SUCK_TEXT - 1);
}

void suck_request_matchsite(const char* site, const char* groups) {
  strncpy0(sc.matchsite_host, site ? site : "", SUCK_TEXT - 1);
  strncpy0(sc.matchsite_groups, groups ? groups : "", SUCK_TEXT - 1);
  sc.list_in_progress = 1;
  sc.matchsite_active = 1;
  sc.matchsite_site = 0;
  sc.list_wanted = 1;
}

void suck_request_matchgroups(int site) {
  sc.list_site = site;
  sc.list_wanted = 1;
  sc.list_in_progress = 1;
  sc.matchsite_active = 1;
  sc.matchsite_site = site;
  // Cleared so that the host and patterns of an earlier matchsite request do not carry over into
  // this one.
  sc.matchsite_host[0] = 0;
  sc.matchsite_groups[0] = 0;
}

int getnames(int n) {
  int claimed = suck_claim(F_LIST);
  // Here n counts from 1: 3 gives site 2, while 1, 0 and negative numbers give site 0.
  sc.list_site = n - 1 > 0 ? n - 1 : 0;
  if (claimed) sc.names_wanted = 1;
  return claimed;
}

// ---- Taking -----------------------------------------------------------------------------------

const char* suck_queue_pop() {
  // Cleared before the empty test, so that a null result leaves no run flag from the job before.
  sc.feed_run = 0;
  sc.mail_run = 0;
  if (q.entries.empty()) return nullptr;
  // Each stage below runs only while pick is still -1, so their order is the priority order.
  long pick = -1;
  if (!disk_space_check()) pick = first_of(SUCK_FEED_SMTP);
  if (pick < 0 && q.kinds[kind_slot(SUCK_FEED_NNTP)] > 0) {
    for (size_t i = 0; i < q.entries.size(); i++) {
      const entry& e = q.entries[i];
      if (e.kind != SUCK_FEED_NNTP) continue;
      if (!feed_retry_wait(e.name.c_str())) {
        pick = long(i);
        break;
      }
      imsg("Skipping {%s} until retry time is up\n", e.name.c_str());
    }
  }
  if (pick < 0) pick = first_of(SUCK_READER);
  // This stage does not look at the retry time, so a feed site skipped above can be taken here,
  // ahead of the group updates.
  if (pick < 0 && q.kinds[kind_slot(SUCK_FEED_NNTP)] + q.kinds[kind_slot(SUCK_FEED_SMTP)] > 0) {
    for (size_t i = 0; i < q.entries.size() && pick < 0; i++)
      if (q.entries[i].kind == SUCK_FEED_NNTP || q.entries[i].kind == SUCK_FEED_SMTP) pick = long(i);
  }
  if (pick < 0) pick = 0;
  // This refers into the queue, so the name, site and kind have to be copied to the client record
  // before remove_at erases the entry.
  const entry& e = q.entries[size_t(pick)];
  strncpy0(sc.current, e.name.c_str(), SUCK_CURRENT - 1);
  sc.site = e.site;
  sc.feed_run = e.kind == SUCK_FEED_NNTP;
  sc.mail_run = e.kind == SUCK_FEED_SMTP;
  remove_at(size_t(pick));
  debugmsg("suck: Pop group {%.80s} \n", sc.current);
  return sc.current;
}

void suck_queue_clear() {
  // Only raises a flag for the client, and only when a group is being fetched. The retry slots are
  // left as they are.
  if (*sc.fetch_group) sc.stop_now = 1;
  // The whole queue: it holds up to MAX_GROUPS entries.
  q.entries.clear();
  q.present.clear();
  for (int& k : q.kinds) k = 0;
  while (cmdq_pop()) {
  }
}

int suck_queue_has_mail() { return q.kinds[kind_slot(SUCK_FEED_SMTP)] > 0; }

int suck_queue_count() { return int(q.entries.size()); }

const char* suck_queue_line(int i) {
  // Each call overwrites the line returned by the one before.
  static char line[800];
  line[0] = 0;
  if (i < 0 || i >= int(q.entries.size())) return line;
  const entry& e = q.entries[size_t(i)];
  if (e.kind == SUCK_READER)
    std::snprintf(line, sizeof line, "  Group %s    pending \r\n", e.name.c_str());
  else if (e.kind == SUCK_FEED_NNTP || e.kind == SUCK_FEED_SMTP)
    std::snprintf(line, sizeof line, "  Feed %s    pending \r\n", e.name.c_str());
  else
    std::snprintf(line, sizeof line, "  Group %s    pending (%s)\r\n", e.name.c_str(),
                  suck_site_host(e.site));
  return line;
}

// ---- Retry memory --------------------------------------------------------------------------------

void feed_retry_set(const char* name) {
  imsg("Won't retry sending feed to {%s} for 10 minutes\n", name);
  int slot = retry_find(name);
  // A site already held keeps its slot and just gets a new time. Otherwise the first free slot
  // ends the search, and with none free the earliest time wins: times 900, 700, 800 move the
  // choice from slot 0 to slot 1, where it stays.
  if (slot < 0) {
    slot = 0;
    for (int i = 0; i < RETRY_SLOTS; i++) {
      if (q.retry[i].name.empty()) {
        slot = i;
        break;
      }
      if (q.retry[i].until < q.retry[slot].until) slot = i;
    }
  }
  q.retry[slot].name = name;
  q.retry[slot].until = nntp_clock() + RETRY_SECONDS;
}

// A time set at clock 1000 ends at 1600: the site waits through 1599 and is free at 1600.
int feed_retry_wait(const char* name) {
  int slot = retry_find(name);
  return slot >= 0 && nntp_clock() < q.retry[slot].until;
}

// ---- Status --------------------------------------------------------------------------------------

const char* isbusy() {
  // A running expire job counts as not busy here, although the queue report does not treat that
  // state as idle.
  if (sc.state != F_IDLE && sc.state != F_EXPIRE) return "481 TORVA is still busy\r\n";
  return "181 TORVA is not busy\r\n";
}

void suck_status(string_object* out) { status_report(out, nullptr); }

void suck_status_long(string_object* out, const char* group) {
  // With site 0 on pull links, their status replaces the whole queue report.
  if (pull_active(0)) {
    str_append(out, pull_status());
    return;
  }
  status_report(out, group ? group : "");
}

string_object* suck_status_text() {
  // Created once and then reused, so the next call overwrites the text a caller still holds.
  if (!q.status) q.status = str_new();
  str_reset(q.status);
  suck_status(q.status);
  return q.status;
}

void suck_queue_reset() {
  suck_queue_init();
  // Has to follow suck_queue_init, which fills the capacity in. Zero makes the next use read
  // group_max again.
  q.capacity = 0;
  q.bulk = 0;
  for (retry_slot& r : q.retry) r = retry_slot{};
  suck_site_reset();
}
