/*
 * Adds up what each sending site delivered, in a fixed table searched by name. Each report of a
 * transfer is added to its site's entry, and the summary log and the manager's list compute their
 * rates from those totals. Clearing zeroes the totals but keeps the entries, while a reset empties
 * the table.
 */
#include "server/stats_feed.h"

#include <cstdio>
#include <string>

#include "feeds/feed.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/gstat.h"

namespace {

constexpr int POSTS_MAX = 100000000;

struct site_stats {
  std::string name;
  long seconds;
  int rejects;
  int posts;
  int dups;
  double bytes;
  double ratio;
  int logged;  // posts + rejects at the last summary line
};

site_stats sites[STATS_FEED_SITES];
int site_count = 0;

// Finds the entry or takes the next free one; null means the name is new and the table is full, so
// callers must check.
site_stats* find_site(const char* name) {
  for (int i = 0; i < site_count; i++)
    if (sites[i].name == name) return &sites[i];
  if (site_count >= STATS_FEED_SITES) return nullptr;
  site_stats& s = sites[site_count++];
  s = site_stats{name, 0, 0, 0, 0, 0, 0, 0};
  return &s;
}

// Keeps the report's divisions away from zero without changing the entry.
long seconds_of(const site_stats& s) { return s.seconds > 0 ? s.seconds : 1; }

}  // namespace

void stats_feed(const char* name, long seconds, int rejects, int posts, int duplicates,
                double bytes, double ratio) {
  if (posts < 0 || posts > POSTS_MAX) return;
  char series[300];
  std::snprintf(series, sizeof series, "%s bytes/s", name);
  gstat_sample(series, long(bytes));
  site_stats* s = find_site(name);
  if (!s) return;
  s->rejects += rejects;
  s->posts += posts;
  s->dups += duplicates;
  s->seconds += seconds;
  s->bytes += bytes;
  // The ratio is not summed: the last nonzero one stays, even through a clear.
  if (ratio != 0) s->ratio = ratio;
}

void stats_feed_log() {
  for (int i = 0; i < site_count; i++) {
    site_stats& s = sites[i];
    int total = s.posts + s.rejects;
    // Posts plus rejects decide; new duplicates or bytes alone print no line.
    if (total == s.logged) continue;
    s.logged = total;
    if (s.seconds == 0) s.seconds = 1;
    imsg("Feed in summary %s Posts=%d Rejects=%d Dup=%d  %.2f/s  %.2fk/s %dk\n", s.name.c_str(),
         s.posts, s.rejects, s.dups, double(total) / double(s.seconds),
         s.bytes / 1000 / double(s.seconds), int(s.bytes / 1000));
  }
  feed_summary_log();
}

// The logged total stays, so a site last logged at 12 gets one summary line of zeros if nothing
// arrives before the next summary.
void stats_feed_clear() {
  for (int i = 0; i < site_count; i++) {
    site_stats& s = sites[i];
    s.seconds = 0;
    s.rejects = s.posts = s.dups = 0;
    s.bytes = 0;
  }
}

string_object* stats_feed_report() {
  static string_object* report = nullptr;
  if (!report) report = str_new();
  str_reset(report);
  str_append(report, "Sites that have sent us articles since the last expire:\r\n");
  str_append(report, "  Posts Rejects     Dup   Total Articles/S  Kbytes/s         K Site\r\n");
  for (int i = 0; i < site_count; i++) {
    const site_stats& s = sites[i];
    // For example, 50 posts and 10 rejects in 20 seconds show as 3.00 articles a second.
    double seconds = double(seconds_of(s));
    int total = s.posts + s.rejects;
    char ratio[40] = "";
    if (s.ratio != 0) std::snprintf(ratio, sizeof ratio, "%.2f%% ", s.ratio);
    str_printf(report, "%7d %7d %7d %7d    %7.2f   %7.2f  %7dk %s%s\r\n", s.posts, s.rejects,
               s.dups, total, double(total) / seconds, s.bytes / 1000 / seconds,
               int(s.bytes / 1000), ratio, s.name.c_str());
  }
  return report;
}

// Old entries need no wiping, since find_site overwrites a slot in full when it is taken again.
void stats_feed_reset() { site_count = 0; }
