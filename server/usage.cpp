// Usage statistics and channel listings (see usage.h).
#include "server/usage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "nntp/ncmd_bg.h"
#include "server/chan.h"

namespace {

// What one connection did since its slot was reset.
struct chan_usage {
  int64_t reads;
  int64_t overviews;
  int64_t bytes;
  int64_t groups;
  int64_t refused;
  int last_group;   // -1 none
};

// One slot per channel number, reused by later connections. Zeroed static storage is not a valid
// start here, because last_group has to begin at -1; usage_of fills the array before handing out a
// slot.
chan_usage counts[CHAN_SLOTS];
bool counts_ready = false;

// Entries are only appended or all cleared together, so an index kept in by_name stays right while
// the vector grows. A pointer to an entry does not survive that growth.
std::vector<usage_entry> table;                    // in the order first seen
std::unordered_map<std::string, size_t> by_name;  // index into table

// The way to a channel's counters: null for a number outside the array, which callers take as
// nothing to count. The first valid call sets up all slots.
chan_usage* usage_of(int ch) {
  if (ch < 0 || ch >= CHAN_SLOTS) return nullptr;
  if (!counts_ready) {
    for (chan_usage& u : counts) u = chan_usage{0, 0, 0, 0, 0, -1};
    counts_ready = true;
  }
  return &counts[ch];
}

// The table's key for a channel.
std::string usage_key(int ch) {
  char ipname[USAGE_NAME_MAX + 1], user[USAGE_NAME_MAX + 1];
  strncpy0(ipname, chan_ipname(ch), USAGE_NAME_MAX);
  strncpy0(user, chan_user(ch), USAGE_NAME_MAX);
  // Room for the longest join: 59 characters, a colon, 59 more and the final zero make 120.
  char key[2 * USAGE_NAME_MAX + 2];
  if (!user[0])
    std::snprintf(key, sizeof key, "%s", ipname);
  else if (config_bool(cfg::SHOWUSERS_BYUSER))
    std::snprintf(key, sizeof key, "%s", user);
  else
    std::snprintf(key, sizeof key, "%s:%s", ipname, user);
  // Cuts the key to the length an entry's name can hold, so the map key and the shown name agree.
  // An ip name of 40 characters and a user of 30 make 71; the cut at 59 leaves 18 of the user, and
  // keys alike up to there share one entry.
  key[USAGE_NAME_MAX] = 0;
  return key;
}

// Finds or creates the entry of a key. With the table full a new name gets null, while names
// already in it are still found.
usage_entry* entry_for(const std::string& key) {
  auto it = by_name.find(key);
  if (it != by_name.end()) return &table[it->second];
  if (table.size() >= size_t(USAGE_NAMES_MAX)) return nullptr;
  usage_entry e{};
  strncpy0(e.name, key.c_str(), USAGE_NAME_MAX);
  // The size before the push is the index the new entry will get, so this has to come before
  // push_back.
  by_name.emplace(key, table.size());
  table.push_back(e);
  return &table.back();
}

}  // namespace

// ---- Per-channel counters -------------------------------------------------------

void usage_count(int ch, long reads, long overviews, long bytes) {
  chan_usage* u = usage_of(ch);
  if (!u) return;
  u->reads += reads;
  u->overviews += overviews;
  u->bytes += bytes;
}

// Only the last group is remembered: entering 5, 5, 7, 5 counts 3, since the return to 5 differs
// from 7.
void usage_group(int ch, int group) {
  chan_usage* u = usage_of(ch);
  if (!u || u->last_group == group) return;
  u->last_group = group;
  u->groups++;
}

void chan_count_refused(int ch) {
  if (chan_usage* u = usage_of(ch)) u->refused++;
}

// ---- The usage table --------------------------------------------------------------

void usage_add(int ch) {
  chan_usage* u = usage_of(ch);
  if (!u) return;
  // The key is built from the channel's present ip name and user, so both must still be set at
  // this point. When the table is full the counts are dropped, yet the channel is cleared below
  // all the same.
  if (usage_entry* e = entry_for(usage_key(ch))) {
    e->reads += u->reads;
    e->overviews += u->overviews;
    e->bytes += u->bytes;
    e->refused += u->refused;
    e->groups += u->groups;
    // A start of 0 means no connected time is known, and none is added.
    time_t started = chan_get(ch)->usage_start;
    if (started) e->seconds += int64_t(nntp_loop_time() - started);
  }
  // Cleared along with the counters, so folding the same channel again adds neither time nor
  // counts twice.
  chan_get(ch)->usage_start = 0;
  *u = chan_usage{0, 0, 0, 0, 0, -1};
}

// The pointer is good only until the table next grows or is cleared.
const usage_entry* usage_find(const char* name) {
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : &table[it->second];
}

// Both go together, as indexes left in by_name would point past the emptied table. Counters of
// open channels are untouched and are still folded in later.
void usage_clear() {
  table.clear();
  by_name.clear();
}

string_object* usage_report_text() {
  std::vector<const usage_entry*> order;
  order.reserve(table.size());
  for (const usage_entry& e : table) order.push_back(&e);
  // Ascending by articles read, so the heaviest readers stand just above the totals; equal ones
  // keep the order in which they were first seen.
  std::stable_sort(order.begin(), order.end(),
                   [](const usage_entry* a, const usage_entry* b) { return a->reads < b->reads; });
  string_object* s = str_new();
  str_append(s, "  NGroup,   NRead,    NXov,  Nbytes,    Time,    NRej, Names\r\n");
  int64_t groups = 0, reads = 0, overviews = 0, kbytes = 0, seconds = 0, refused = 0;
  for (const usage_entry* e : order) {
    str_printf(s, "%8" PRId64 " %8" PRId64 " %8" PRId64 " %9" PRId64 "k %7" PRId64 "m %8" PRId64
                  " %s\r\n",
               e->groups, e->reads, e->overviews, e->bytes / 1000, e->seconds / 60, e->refused,
               e->name);
    groups += e->groups;
    reads += e->reads;
    overviews += e->overviews;
    // Sums the rounded-down kilobytes of the lines: two entries of 1999 bytes add 1 each and give
    // 2, not 3.
    if (e->bytes > 0) kbytes += e->bytes / 1000;
    seconds += e->seconds;
    refused += e->refused;
  }
  // The byte total is in megabytes here, not the k of the lines above, while the m after the time
  // means minutes. Seconds are summed before dividing: two entries of 90 s each show 1m, but their
  // total shows 3m.
  str_printf(s, "%8" PRId64 " %8" PRId64 " %8" PRId64 " %9" PRId64 "m %7" PRId64 "m %8" PRId64
                " %s\r\n",
             groups, reads, overviews, kbytes / 1000, seconds / 60, refused, "Grand Totals");
  return s;
}

void usage_report(int ch) {
  string_object* s = usage_report_text();
  chan_write(ch, s);
  str_free(s);
}

// ---- io counters --------------------------------------------------------------------

void io_bytes_read(int ch, long n) {
  if (chan_rec* c = chan_get(ch)) c->io_read += n;
}
void io_bytes_written(int ch, long n) {
  if (chan_rec* c = chan_get(ch)) c->io_written += n;
}
void io_count(int ch, long n) {
  if (chan_rec* c = chan_get(ch)) c->io_articles += n;
}
void io_reset(int ch) {
  chan_rec* c = chan_get(ch);
  if (!c) return;
  // Counts and start time restart together, so the counts cover the time since io_start.
  c->io_read = c->io_written = c->io_articles = 0;
  c->io_start = nntp_loop_time();
}

// ---- Views of the channel table --------------------------------------------------------

string_object* chan_list() {
  // The same object is returned each time: the caller must not free it, and the next call
  // overwrites its text.
  static string_object* list = nullptr;
  if (!list) list = str_new();
  str_reset(list);
  for (int ch = 0; ch < nntp_high_water(); ch++) {
    const chan_rec* c = chan_get(ch);
    if (!chan_isopen(ch)) {
      // A closed slot is normally passed over; one still marked as opened outward gets a line of
      // its own.
      if (c->opened_outward) str_printf(list, "Chan[%d]: Lost channel, never closed \r\n", ch);
      continue;
    }
    // Both texts go to %s below and must not be null there.
    if (!c->ipnum || !c->ipname) {
      str_printf(list, "Chan[%d:%d]: NULL???\r\n", ch, nntp_socket(ch));
      continue;
    }
    char limit[30] = "";
    // Shown only when a limit is set: a rate of 1200 with a limit of 5000 prints as
    // out=1200/5000/s.
    if (c->speed_out) std::snprintf(limit, sizeof limit, "/%ld", c->speed_out);
    std::string who = "Incoming";
    // The ident follows the user name with no separator.
    if (!c->feed) who = std::string(chan_user(ch)) + (c->ident ? c->ident : "");
    str_printf(list, "Chan[%d:%d] %s o=%d in=%ld/s out=%ld%s/s %.2g %s %s %s %s %s\r\n", ch,
               nntp_socket(ch), nntp_pending(ch) ? "B" : " ", nntp_outsz(ch), nntp_speed_in(ch),
               nntp_speed_out(ch), limit, c->wanted_ratio, c->ipnum, c->ipname,
               chan_state_name(c->state), ncmd_background_name(ch), who.c_str());
  }
  str_append(list, "\r\n");
  return list;
}

// Weak: a test of the background pass answers its own summary.
__attribute__((weak)) const char* chan_summary() {
  constexpr size_t DISTINCT_MAX = 2000;
  std::unordered_set<std::string> seen;
  int connections = 0, feeds_in = 0, feeds_out = 0;
  long total_in = 0, total_out = 0;
  for (int ch = 0; ch < nntp_high_water(); ch++) {
    if (!chan_isopen(ch)) continue;
    const chan_rec* c = chan_get(ch);
    seen.insert(chan_ipnum(ch));
    // The address past the 2000th ends the walk before its connection is counted, so the other
    // figures cover the channels up to there. The set then holds 2001, which the min below brings
    // back to 2000.
    if (seen.size() > DISTINCT_MAX) break;
    connections++;
    // The two feed counts are independent: a channel with feed set and in state C_LIVE adds to
    // both.
    if (c->feed || c->state == C_GETITEM) feeds_in++;
    if (c->state == C_LIVE) feeds_out++;
    total_in += nntp_speed_in(ch);
    total_out += nntp_speed_out(ch);
  }
  static char text[200];
  std::snprintf(text, sizeof text,
                "Con %d, Unique %d, Feeds_in %d, Feeds_out %d, Total_in %ldk/s, Total_out %ldk/s\n",
                connections, int(std::min(seen.size(), DISTINCT_MAX)), feeds_in, feeds_out,
                total_in / 1000, total_out / 1000);
  return text;
}
