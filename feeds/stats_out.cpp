/*
 * Turns the counters kept in the feed records into text: a log line per active feed, a table, and
 * a longer status listing. Rates divide a counter by the seconds since that feed's count_start.
 * Making the table or the listing also changes state, since both pass each feed they show through
 * the pending_max check, while the log lines only measure the queue. The sums of the last logged
 * lines are held by feed index, so that an unchanged feed is not logged again.
 */
#include "feeds/stats_out.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "feeds/feed.h"
#include "feeds/live.h"
#include "filters/spam.h"
#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "server/post_local.h"

namespace {

// sent + duplicates + queued at each feed's last summary line.
std::vector<long> summary_sums;

constexpr int TFEED_LINE = 200;

// The caller's static pointer is filled at first use and the same object is handed out from then
// on. Callers must not free it, and its text lasts only until the next call of the same report.
string_object* kept(string_object*& s) {
  if (!s) s = str_new();
  str_reset(s);
  return s;
}

// Seconds since the feed's counters started; at least 1 for the rates.
double span_of(const feed_record& f) {
  double span = double(now() - f.count_start);
  return span > 0 ? span : 1;
}

// The queue size with pending_max enforced: a queue above a positive limit
// is purged and counted as deleted.
long long pending_checked(int n, feed_record& f) {
  long long size = feed_pending_size(n);
  if (f.pending_max > 0 && size > f.pending_max) {
    feed_pending_purge(n);
    // Adds the size measured before the purge; the second measurement gives the report what is
    // left in the queue.
    f.deleted += long(size);
    size = feed_pending_size(n);
  }
  return size;
}

// Without the file the report simply ends after the feed table. A line over 200 characters comes
// out as several lines, because fgets returns it in pieces.
void tfeed_status_lines(string_object* s) {
  FILE* f = std::fopen(log_path("tfeed.status"), "r");
  if (!f) return;
  char line[TFEED_LINE + 1];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\n")] = 0;
    line[std::strcspn(line, "\r")] = 0;
    str_printf(s, "%s\r\n", line);
  }
  std::fclose(f);
}

}  // namespace

void feed_summary_log() {
  int count = feed_count();
  // Only grows, so known feeds keep their sums and new ones start at 0; a feed that has done
  // nothing yet therefore logs no line.
  if (int(summary_sums.size()) < count) summary_sums.resize(size_t(count), 0);
  for (int n = 1; n < count; n++) {
    feed_record& f = *feed_get(n);
    if (f.uucp) continue;
    const char* type = "";
    if (f.builtin) type = "Bultin ";
    if (f.posting) type = "Posting ";
    if (f.smtp) type = "SMTP ";
    if (f.live) type = "Live ";
    if (f.streaming) type = "LiveStrm ";
    long long size = feed_pending_size(n);
    // Skipped before its sum is stored, so the activity is still logged by a later call.
    if (now() - f.count_start < 1) continue;
    long sum = long(f.sent) + f.duplicates + f.queued;
    // Rejects and requeues are not in the sum: a feed where only those moved stays silent.
    if (sum == summary_sums[size_t(n)]) continue;
    summary_sums[size_t(n)] = sum;
    double span = span_of(f);
    imsg("Feed out summary %s Posts=%d Rejects=%d Dup=%d Queued=%d Requed=%d File=%dM "
         "Posts=%.2f/s Total=%.2f/s Total=%.0fk Type=%s\n",
         f.site.c_str(), f.sent, f.rejected, f.duplicates, f.queued, f.requeued,
         int(size / 1000000), f.sent / span,
         (double(f.sent) + f.rejected + f.duplicates + f.requeued) / span, f.volume / 10.0, type);
  }
}

void feed_summary_reset() { summary_sums.clear(); }

string_object* feed_stats_report() {
  static string_object* report = nullptr;
  string_object* s = kept(report);
  str_append(s, "Typ Posts Queued Rejects   Reque     Dup Post/s K/s  Tot MB File Del  Feed\r\n");
  for (int n = 1; n < feed_count(); n++) {
    feed_record& f = *feed_get(n);
    if (f.uucp) continue;
    // The tests run in rising priority and the last match wins, so a live feed that also streams
    // shows S.
    const char* type = "";
    if (f.builtin) type = "B ";
    if (f.posting) type = "P ";
    if (f.smtp) type = "M ";
    if (f.live) type = "L ";
    if (f.streaming) type = "S ";
    if (f.tfeed) type = "D ";
    str_append(s, type);
    long long size = pending_checked(n, f);
    double span = span_of(f);
    str_printf(s, "%7d %6d %7d %7d %7d ", f.sent, f.queued, f.rejected, f.requeued, f.duplicates);
    // Volume counts tenths of a k: 25000 over 100 seconds prints 25.00 K/s and 2 MB.
    str_printf(s, "%5.2f %5.2f %6d", f.sent / span, f.volume / span / 10, f.volume / 10000);
    // Each branch fills six characters, keeping later columns aligned. A queue of 500 bytes shows
    // 0k, an empty one blanks.
    if (size <= 0)
      str_append(s, "      ");
    else if (size > 1000000)
      str_printf(s, "%4dM ", int(size / 1000000));
    else
      str_printf(s, "%4dk ", int(size / 1000));
    if (f.deleted <= 0)
      str_append(s, "     ");
    else
      str_printf(s, "%3dM ", int(f.deleted / 1000000));
    str_printf(s, "%s\r\n", f.site.c_str());
  }
  str_append(s, "\r\n");
  tfeed_status_lines(s);
  return s;
}

string_object* feed_status() {
  static string_object* status = nullptr;
  string_object* s = kept(status);
  for (int n = 0; n < feed_count(); n++) {
    feed_record& f = *feed_get(n);
    str_printf(s, "Feed[%d]: %s ", n, f.site.c_str());
    if (f.onlyposts) str_append(s, "OP,");
    if (f.posting) str_append(s, "Posting ");
    if (f.builtin) str_append(s, "Builtin ");
    if (f.smtp) str_append(s, "SMTP ");
    double span = span_of(f);
    if (f.builtin || f.smtp || f.live || f.uucp)
      str_printf(s, "Posts=%d %.2f/s Rej=%d Req=%d Dup=%d  R=%d:%d:%d Tot=%.2f/s %.2fk/s ",
                 f.sent, f.sent / span, f.rejected, f.requeued, f.duplicates, f.wanted, f.queued,
                 f.spooled, (double(f.sent) + f.rejected + f.duplicates + f.requeued) / span,
                 f.volume / span / 10);
    long long size = pending_checked(n, f);
    if (size > 0) str_printf(s, "file=%dk ", int(size / 1000));
    if (f.deleted > 0) str_printf(s, "del=%dMB ", int(f.deleted / 1000000));
    if (f.streaming) str_append(s, "Strm ");
    if (!f.groups.empty()) str_append_sv(s, std::string_view(f.groups).substr(0, 60));
    str_append(s, "\r\n");
  }
  str_printf(s, "Live cache misses %d/%d\r\n", int(live_store_reads()), int(live_transmissions()));
  if (config_bool(cfg::SPAM_STOP)) {
    spam_counters c = spam_counts();
    spam_tested_floor();
    c = spam_counts();
    // With 200 tested and 10 from, 6 dup and 4 phrase hits this gives 90; subject hits are not
    // subtracted.
    double passed = 100 - 100.0 * (c.from + c.dup + c.phrase) / c.tested;
    str_printf(s,
               "Spam filter.dat(%d)=%d, body dup=%d, from=%d, subj=%d, accepted=%d %3.2g%% Lcl "
               "Rej %d\r\n",
               c.phrases, c.phrase, c.dup, c.from, c.subject, c.tested, passed,
               post_spam_rejects());
  }
  str_append(s, "\r\n");
  return s;
}
