// Parallel pull links: the site table, the links' state machine, the
// article receiver, the upto marks and the 10-second step. See pull.h.
#include "upstream/pull.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/link_line.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "maint/expire.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "server/chan.h"
#include "server/stats_feed.h"
#include "store/group_access.h"
#include "upstream/suck.h"

namespace {

constexpr int LINK_SILENCE = 120;    // seconds a link may stay silent
constexpr int GREETING_GRACE = 300;  // extra seconds for the first line
constexpr int MAXOLD_DEFAULT = 2000;
constexpr int STATUS_MAX = 1900;
constexpr int OVER_SPAN = 500;         // numbers per XOVER request at first
constexpr int OVER_SPAN_MAX = 1 << 30; // and at most, over a sparse range
constexpr int OVER_KEEP = 2000;        // lines taken from one XOVER answer
constexpr int SPLIT_LEAST = 100;       // the least numbers a shared slice gets

pull_site sites[PULL_SITES];
// The links in creation order; a link lives until the process ends.
std::vector<std::unique_ptr<pull_link>> link_store;
std::vector<pull_link*> link_list;
pull_link* by_channel[CHAN_SLOTS];
int next_id = 0;
time_t aged_at = 0;          // the last zeroing of the daily byte counts
bool closing = false;        // a close of ours is running: its notice is ours
int upto_fd[PULL_SITES];     // open upto_%d.dat, -1 when not open
bool upto_fd_ready = false;

void upto_fds_init() {
  if (upto_fd_ready) return;
  for (int& fd : upto_fd) fd = -1;
  upto_fd_ready = true;
}

void upto_fds_close() {
  upto_fds_init();
  for (int& fd : upto_fd)
    if (fd >= 0) {
      xclose(fd);
      fd = -1;
    }
}

// The descriptor of the site's mark file; with create the file is made.
int upto_open(int site, bool create) {
  upto_fds_init();
  if (upto_fd[site] >= 0) return upto_fd[site];
  char name[40];
  std::snprintf(name, sizeof name, "upto_%d.dat", site);
  upto_fd[site] = xopen(work_path(name), O_RDWR | (create ? O_CREAT : 0), 0644);
  return upto_fd[site];
}

void level_msg(int level, const char* text) {
  switch (level) {
    case L_ERROR: emsg("%s", text); break;
    case L_WARN: wmsg("%s", text); break;
    case L_INFO: imsg("%s", text); break;
    default: debugmsg("%s", text); break;
  }
}

// "pull: [id] site group:position text"; an error also becomes the site's
// last error.
void link_msg(int level, const pull_link& l, const char* format, ...) LOG_PRINTF(3, 4);
void link_msg(int level, const pull_link& l, const char* format, ...) {
  if (level == L_DEBUG && !debug_on()) return;
  char text[801];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  char line[1200];
  std::snprintf(line, sizeof line, "pull: [%d] %.80s %.80s:%d %.180s", l.id, sites[l.site].name,
                l.group_name, l.position, text);
  level_msg(level, line);
  if (level == L_ERROR) {
    pull_site& s = sites[l.site];
    strncpy0(s.last_error, text, sizeof s.last_error - 1);
    if (char* end = std::strpbrk(s.last_error, "\r\n")) *end = 0;
  }
}

int word_int(const char* line, int n) { return lib_atoi(lib_word(line, n)); }

void over_line(pull_link& l, const char* text, int length, bool whole);
void advance(pull_link& l);

// A piece of a line too long for one record: of an article (never its
// end), or of an overview line, whose number is all that is taken.
void long_piece(int channel, const char* data, int length) {
  pull_link* l = channel >= 0 && channel < CHAN_SLOTS ? by_channel[channel] : nullptr;
  if (!l) return;
  l->last_activity = now();
  sites[l->site].bytes += length;
  if (l->state == PL_TEXT) {
    big_collect(channel, data, length, &l->too_big);
  } else if (l->state == PL_OVER_DATA) {
    if (!l->long_line) over_line(*l, data, length, false);
    l->long_line = length > 0 && data[length - 1] == '\n' ? 0 : 1;
  }
}

bool link_busy(const pull_link& l) { return l.state != PL_CLOSED && l.state != PL_IDLE; }

// The link leaves its group; a group left before its end may be queued
// again by a reader.
void group_leave(pull_link& l) {
  if (l.group_number >= 0) setinupdate(l.group_number, 0);
  l.group_number = -1;
}

// A group left before its end stays wanted: a link takes it again after
// the others, from its mark.
void want_again(int site, int g) {
  pull_site& s = sites[site];
  if (g < 0 || size_t(g >> 3) >= s.mask.size()) return;
  uint8_t& byte = s.mask[size_t(g >> 3)];
  const uint8_t bit = uint8_t(1u << (g & 7));
  if (byte & bit) return;
  byte |= bit;
  s.queued++;
}

pull_slice& slice_of(const pull_link& l) { return l.job->slices[size_t(l.slice)]; }

// The last number up to which the link's slice is settled: what is listed,
// short of the oldest article still asked for or waiting. The lines of an
// XOVER answer still arriving (above covered, in any order) settle nothing
// yet.
int link_done(const pull_link& l) {
  int done = l.covered;
  if (!l.waiting.empty() && l.waiting.front().number - 1 < done) done = l.waiting.front().number - 1;
  if (!l.asked.empty() && l.asked.front().number - 1 < done) done = l.asked.front().number - 1;
  return done;
}

// The job's frontier becomes the site's mark: at most once a second while
// it moves, at once with now_too.
void mark_write(const pull_link& l, pull_job& job, bool now_too) {
  const int f = pull_range_frontier(job);
  if (f == job.written) return;
  const time_t t = now();
  if (!now_too && t == job.written_at) return;
  pull_upto_set(l.site, job.group, f);
  job.written = f;
  job.written_at = t;
}

// Ends the jobs of the link's site that are complete, and gives back to
// the wanted set those no link works any more.
void jobs_sweep(const pull_link& l) {
  pull_site& s = sites[l.site];
  for (size_t i = 0; i < s.jobs.size();) {
    pull_job& job = *s.jobs[i];
    const bool complete = pull_range_complete(job);
    if (!complete && pull_range_owned(job)) {
      i++;
      continue;
    }
    mark_write(l, job, true);
    if (complete)
      imsg("pull: [%d] %.80s %.80s:%d Thats all we want from that group\r\n", l.id, s.name,
           group_name(job.group), job.high);
    else
      want_again(l.site, job.group);
    setinupdate(job.group, 0);
    s.jobs.erase(s.jobs.begin() + long(i));
  }
}

// The link lets go of its slice: settled up to where it got.
void job_leave(pull_link& l) {
  if (!l.job) return;
  pull_slice& sl = slice_of(l);
  const int done = link_done(l);
  if (done > sl.done) sl.done = done < sl.to ? done : sl.to;
  sl.owner = 0;
  l.job = nullptr;
  l.slice = -1;
  l.sent.clear();
  l.asked.clear();
  l.waiting.clear();
  l.listing_out = l.articles_out = 0;
  l.group_number = -1;
}

void link_close(pull_link& l) {
  if (l.channel >= 0) {
    int ch = l.channel;
    by_channel[ch] = nullptr;
    l.channel = -1;
    if (chan_multiline(ch)) chan_set_multiline(ch, 0);
    chan_set_pieces(ch, nullptr);
    big_clear(ch);
    closing = true;
    if (chan_isopen(ch) && chan_state(ch) != C_CLOSED) chan_close_clear(ch);
    closing = false;
  }
  l.state = PL_CLOSED;
  l.selected = -1;
  if (l.job) {
    job_leave(l);
    jobs_sweep(l);
  } else if (l.group_number >= 0) {
    want_again(l.site, l.group_number);
    group_leave(l);
  }
}

// Ends a group that needs no job with the mark at its high end.
void group_finish(pull_link& l) {
  pull_upto_set(l.site, l.group_number, l.high);
  group_leave(l);
  l.state = PL_IDLE;
}

void link_open(pull_link& l) {
  pull_site& s = sites[l.site];
  if (l.channel >= 0) {
    link_msg(L_ERROR, l, "Channel not cleared!!!\n");
    return;
  }
  int ch = chan_open(s.name);
  if (ch < 0) {
    link_msg(L_ERROR, l, "Open (%s) failed\n", s.name);
    return;
  }
  link_msg(L_DEBUG, l, "Opening channel %d %s\n", ch, s.name);
  if (s.speed > 0) {
    chan_set_speed_in(ch, s.speed);
    link_msg(L_INFO, l, "Limiting incoming speed to %d bytes per second\n", s.speed);
  }
  l.channel = ch;
  by_channel[ch] = &l;
  l.state = PL_GREETING;
  l.selected = -1;
  l.last_activity = now() + GREETING_GRACE;
  chan_set_handler(ch, [](int c, const char* text, int length) { pull_read_link(c, text, length); });
}

// A link of the site holds the group: it selects it or works on its job.
bool group_under_way(int site, int g) {
  for (const pull_link* o : link_list)
    if (o->site == site && o->group_number == g) return true;
  return false;
}

// The next wanted group after last, wrapping once; clears its bit. A group
// a link of the site still holds keeps its bit for later. -1: none.
int next_wanted(pull_site& s, int site) {
  const int bits = int(s.mask.size()) * 8;
  const int start = s.last + 1 > 0 && s.last + 1 < bits ? s.last + 1 : 0;
  for (int pass = 0; pass < 2; pass++) {
    const int from = pass == 0 ? start : 0;
    const int to = pass == 0 ? bits : start;
    for (int g = from; g < to;) {
      if (!s.mask[size_t(g >> 3)]) {
        g = (g | 7) + 1;  // a zero byte holds no wanted group
        continue;
      }
      if ((s.mask[size_t(g >> 3)] & (1u << (g & 7))) && !group_under_way(site, g)) {
        s.mask[size_t(g >> 3)] &= uint8_t(~(1u << (g & 7)));
        s.queued--;
        s.last = g;
        debugmsg("pull: Found group %d\n", g);
        return g;
      }
      g++;
    }
  }
  debugmsg("pull: No MORE groups wanted\n");
  // Only groups under way keep their bits.
  s.queued = 0;
  for (uint8_t byte : s.mask) s.queued += __builtin_popcount(byte);
  return -1;
}

// The link works slice i of the job from where it is settled; a link with
// another group selected selects the job's first.
void take_slice(pull_link& l, pull_job& job, int i) {
  pull_slice& sl = job.slices[size_t(i)];
  sl.owner = l.id;
  l.job = &job;
  l.slice = i;
  l.list_next = sl.done + 1;
  l.covered = sl.done;
  l.over_span = OVER_SPAN;
  l.group_number = job.group;
  strncpy0(l.group_name, group_name(job.group), sizeof l.group_name - 1);
  l.high = job.high;
  l.position = l.list_next;
  if (l.selected == job.group) {
    l.state = PL_FETCH;
    advance(l);
    return;
  }
  pull_write(&l, "GROUP %s\r\n", l.group_name);
  if (l.channel >= 0) l.state = PL_SELECT_WAIT;
}

// The working link of the site with the most numbers not listed yet, and
// how many; null when none.
pull_link* busiest(int site, long* left) {
  pull_link* best = nullptr;
  *left = 0;
  for (pull_link* o : link_list) {
    if (o->site != site || !o->job) continue;
    long n = pull_range_unlisted(*o->job, o->slice, o->list_next);
    if (n > *left) {
      *left = n;
      best = o;
    }
  }
  return best;
}

// The site has work for one more link: a wanted group, a slice left by a
// cut link, or a slice big enough to share.
bool site_has_work(int site) {
  const pull_site& s = sites[site];
  for (size_t i = 0; s.queued > 0 && i < s.mask.size(); i++) {
    if (!s.mask[i]) continue;
    for (int b = 0; b < 8; b++)
      if ((s.mask[i] & (1u << b)) && !group_under_way(site, int(i) * 8 + b)) return true;
  }
  for (const auto& job : s.jobs)
    if (pull_range_pending(*job) >= 0) return true;
  long left = 0;
  busiest(site, &left);
  return left >= 2L * SPLIT_LEAST;
}

// State 5: the link takes a slice a cut link left, else the site's next
// wanted group, else half of the biggest slice still to list; with none it
// closes.
void take_work(pull_link& l) {
  pull_site& s = sites[l.site];
  const bool any = s.queued > 0 || !s.jobs.empty();
  if (any && !pull_limits(l.site)) {
    for (const auto& job : s.jobs) {
      int i = pull_range_pending(*job);
      if (i >= 0) {
        const pull_slice& sl = job->slices[size_t(i)];
        link_msg(L_INFO, l, "Taking %d to %d of %.80s, left by a link that stopped\n", sl.done + 1, sl.to,
                 group_name(job->group));
        take_slice(l, *job, i);
        return;
      }
    }
    while (s.queued > 0) {
      int g = next_wanted(s, l.site);
      if (g < 0) break;
      if (!*group_name(g)) continue;  // removed since it was wanted
      l.group_number = g;
      strncpy0(l.group_name, group_name(g), sizeof l.group_name - 1);
      l.position = 0;
      link_msg(L_DEBUG, l, "Found new group (%d)\n", g);
      pull_write(&l, "GROUP %s\r\n", l.group_name);
      s.done++;
      if (l.channel >= 0) l.state = PL_GROUP_WAIT;
      return;
    }
    long left = 0;
    if (pull_link* from = busiest(l.site, &left)) {
      int i = pull_range_split(*from->job, from->slice, from->list_next, SPLIT_LEAST, l.id);
      if (i >= 0) {
        const pull_slice& sl = from->job->slices[size_t(i)];
        link_msg(L_INFO, l, "Taking %d to %d of %.80s from link %d\n", sl.from, sl.to,
                 group_name(from->job->group), from->id);
        take_slice(l, *from->job, i);
        return;
      }
    }
  }
  link_msg(L_DEBUG, l, "No groups queued to suck\n");
  link_close(l);
  std::strcpy(l.group_name, "none");
}

// Opens links of the site up to con= while it has work for them.
void more_links(int site) {
  const pull_site& s = sites[site];
  if (pull_limits(site)) return;
  for (int tries = 0; tries < s.con && site_has_work(site); tries++) {
    int open = 0;
    for (const pull_link* o : link_list)
      if (o->site == site && o->state != PL_CLOSED) open++;
    if (open >= s.con) return;
    pull_start_link(site);
    int after = 0;
    for (const pull_link* o : link_list)
      if (o->site == site && o->state != PL_CLOSED) after++;
    if (after <= open) return;  // the open failed
  }
}

// A line without a code and too short to be a status line.
bool blank_line(const pull_link& l, const char* line, const char* text) {
  if (lib_isdigit(static_cast<unsigned char>(*line)) || std::strlen(line) >= 3) return false;
  link_msg(L_ERROR, l, "%s", text);
  return true;
}

// The GROUP answer: the range to fetch.
bool on_group(pull_link& l, const char* line, int code) {
  if (blank_line(l, line, "Got blank line from weird news server\n")) return false;
  if (code == 411) {
    link_msg(L_ERROR, l, "GROUP response %s\n", line);
    group_leave(l);
    l.state = PL_IDLE;
    return true;
  }
  if (code != 211) {
    // Not an answer about the group: a busy or refusing upstream, or one
    // that wants something first. The group waits for a later link.
    link_msg(L_ERROR, l, "GROUP response %s\n", line);
    link_close(l);
    return false;
  }
  pull_site& s = sites[l.site];
  l.selected = l.group_number;
  l.count = word_int(line, 1);
  l.low = word_int(line, 2);
  l.high = word_int(line, 3);
  l.upto = pull_upto_get(l.site, l.group_number, l.high);
  link_msg(L_DEBUG, l, "pull: nitems = %d min=%d max=%d upto=%d\n", l.count, l.low, l.high,
           l.upto);
  if (l.upto < l.low) l.upto = l.low - 1;
  const int p = s.percent ? s.percent : 100;
  const int ignored = int(double(100 - p) / 100.0 * double(l.count));
  if (ignored) {
    link_msg(L_INFO, l, "Limiting to %d%% of items, ignoring %d items, sucking to %d of %d\n", p,
             ignored, l.high - ignored, l.count);
    l.high -= ignored;
    if (l.high < l.low) {
      link_msg(L_ERROR, l, "Limiting percent went below min %d-%d %d\n", l.low, l.high, ignored);
      l.high = l.low;
    }
  }
  if (l.high < l.upto) {
    // The upstream's numbers end below the mark: it numbered the group
    // anew. Its range is listed again from the start (within the limit
    // below); the history passes over what is held.
    const int again = l.low > 0 ? l.low - 1 : 0;
    link_msg(L_INFO, l, "Correcting upto from %d to %d\n", l.upto, again);
    l.upto = again;
    pull_upto_set(l.site, l.group_number, l.upto);
  }
  long m = s.maxitems;
  if (m <= 0) m = config_num(cfg::SUCK_MAXOLD);
  if (m <= 0) m = MAXOLD_DEFAULT;
  if (l.upto < l.high - m) {
    link_msg(L_INFO, l, "Correcting upto to limit maxold from %d to %d\n", l.upto,
             int(l.high - m));
    l.upto = int(l.high - m);
    pull_upto_set(l.site, l.group_number, l.upto);
  }
  if (l.upto >= l.high) {
    link_msg(L_INFO, l, "Nothing new\n");
    l.high = l.upto;
    group_finish(l);
    return true;
  }
  link_msg(L_WARN, l, "Pulling from %d to %d (up to %d new)\n", l.upto + 1, l.high, l.high - l.upto);
  s.jobs.push_back(std::make_unique<pull_job>(pull_range_new(l.group_number, l.upto, l.high, l.id)));
  pull_job& job = *s.jobs.back();
  job.written_at = now();
  const int site = l.site;
  take_slice(l, job, 0);
  if (l.high - l.upto >= 2 * SPLIT_LEAST) more_links(site);
  return false;
}

// The GROUP answer before a slice of a job under way.
bool on_select(pull_link& l, const char* line, int code) {
  if (blank_line(l, line, "Got blank line from weird news server\n")) return false;
  if (code != 211) {
    link_msg(L_ERROR, l, "GROUP response %s\n", line);
    link_close(l);
    return false;
  }
  l.selected = l.job->group;
  l.count = word_int(line, 1);
  l.low = word_int(line, 2);
  l.state = PL_FETCH;
  advance(l);
  return false;
}

// Takes the oldest request in flight off, answered.
void answered(pull_link& l) {
  const pull_request r = l.sent.front();
  l.sent.pop_front();
  if (r.kind == PR_ARTICLE) {
    l.asked.pop_front();
    l.articles_out--;
  } else {
    l.listing_out--;
  }
}

// One line of an XOVER answer (its CR LF cut or not): the number and the
// message-id of an article of the range asked for. A number out of the
// range is not taken; past OVER_KEEP lines the lowest number given is
// kept, as the point from which the range is listed again.
void over_line(pull_link& l, const char* text, int length, bool whole) {
  const pull_request& r = l.sent.front();
  if (length > 0 && text[0] == '.') {
    text++;
    length--;
  }
  long n = 0;
  int at = 0;
  while (at < length && lib_isdigit(static_cast<unsigned char>(text[at])) && n <= INT_MAX)
    n = n * 10 + (text[at++] - '0');
  if (at == 0 || n > INT_MAX) return;
  if (whole && at < length && text[at] != '\t' && text[at] != '\r' && text[at] != '\n') return;
  if (n < r.from || n > r.to) return;
  if (l.over_lines >= OVER_KEEP) {
    if (n < l.over_drop) l.over_drop = int(n);
    return;
  }
  pull_want w{int(n), ""};
  if (whole) {
    // Subject, From and Date come first; the message-id is the fifth field.
    int field = 0, start = at;
    for (int i = at; i <= length && field < 5; i++) {
      if (i == length || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') {
        if (field == 4) w.id.assign(text + start + 1, size_t(i - start - 1));
        field++;
        start = i;
        if (i == length || text[i] != '\t') break;
      }
    }
    if (!w.id.empty() && !mid_check(w.id.c_str())) w.id.clear();
  }
  l.over_lines++;
  l.waiting.push_back(std::move(w));
}

// The XOVER answer's range is listed: what it did not name is missing.
// Its articles are put in order of number, once each, whatever order the
// upstream gave. An answer with more lines than are taken is listed up to
// the lowest number not taken; the rest of its range is asked again.
void over_done(pull_link& l) {
  const pull_request r = l.sent.front();
  auto by_number = [](const pull_want& a, const pull_want& b) { return a.number < b.number; };
  const auto first = l.waiting.begin() + long(l.over_first);
  if (!std::is_sorted(first, l.waiting.end(), by_number)) std::stable_sort(first, l.waiting.end(), by_number);
  l.waiting.erase(std::unique(first, l.waiting.end(),
                              [](const pull_want& a, const pull_want& b) { return a.number == b.number; }),
                  l.waiting.end());
  // A sparse range (a group whose numbers run far beyond what it holds) is
  // listed in longer and longer steps, a full one in short steps.
  const long span = long(r.to) - r.from + 1;
  if (l.over_drop <= r.to) {
    l.covered = l.over_drop - 1;
    while (l.waiting.size() > l.over_first && l.waiting.back().number > l.covered) l.waiting.pop_back();
    l.list_next = l.over_drop;
    l.over_span = OVER_SPAN;
  } else {
    l.covered = r.to;
    if (l.over_lines * 4L < span)
      l.over_span = l.over_span < OVER_SPAN_MAX / 2 ? l.over_span * 2 : OVER_SPAN_MAX;
    else
      l.over_span = OVER_SPAN;
  }
  answered(l);
  l.state = PL_FETCH;
}

// A record of an XOVER answer: its lines, or the end.
void over_record(pull_link& l, const char* data, int length) {
  sites[l.site].bytes += length;
  if (length == 3 && std::memcmp(data, ".\r\n", 3) == 0) {
    chan_set_multiline(l.channel, 0);
    chan_set_pieces(l.channel, nullptr);
    over_done(l);
    advance(l);
    return;
  }
  for (const char* p = data; p < data + length;) {
    const char* end = static_cast<const char*>(std::memchr(p, '\n', size_t(data + length - p)));
    const char* stop = end ? end + 1 : data + length;
    over_line(l, p, int(stop - p), true);
    p = stop;
  }
}

bool on_over(pull_link& l, const char* line, int code) {
  const pull_request r = l.sent.front();
  l.position = r.from;
  l.over_lines = 0;
  l.over_drop = INT_MAX;
  l.over_first = l.waiting.size();
  if (code == 224) {
    l.state = PL_OVER_DATA;
    l.long_line = 0;
    chan_set_multiline(l.channel, 1);
    chan_set_pieces(l.channel, long_piece);
    return false;
  }
  if (code == 420 || code == 423) {  // nothing in that range
    over_done(l);
    advance(l);
    return false;
  }
  if (code == 500 || code == 501) {
    // It does not know XOVER: this range and all that follows are listed by
    // STAT instead, on every link of the site.
    link_msg(L_INFO, l, "XOVER not understood (%s), listing by STAT\n", line);
    sites[l.site].no_over = 1;
    l.list_next = r.from;
    answered(l);
    advance(l);
    return false;
  }
  if (code >= 200 && code < 300) {
    link_msg(L_ERROR, l, "Lost sync, will close connection\n");
  } else {
    link_msg(L_ERROR, l, "XOVER response %s\n", line);
  }
  link_close(l);
  return false;
}

// A STAT answer: the article's message-id, or a number missing upstream.
bool on_stat(pull_link& l, const char* line, int code) {
  const pull_request r = l.sent.front();
  l.position = r.from;
  if (code == 223) {
    pull_want w{r.from, lib_word(line, 2)};
    if (!mid_check(w.id.c_str())) w.id.clear();
    answered(l);
    l.covered = r.from;
    l.waiting.push_back(std::move(w));
  } else if (code == 423 || code == 430) {
    answered(l);
    l.covered = r.from;
  } else {
    // Not a missing article: the mark stays for a later walk.
    link_msg(L_ERROR, l, "Bad response to stat, closing link (%s)\n", line);
    link_close(l);
    return false;
  }
  advance(l);
  return false;
}

bool on_article(pull_link& l, const char* line, int code) {
  const pull_want& w = l.asked.front();
  l.position = w.number;
  strncpy0(l.message_id, w.id.empty() ? lib_word(line, 2) : w.id.c_str(), sizeof l.message_id - 1);
  if (code == 423 || code == 430) {
    link_msg(L_INFO, l, "Missing article %.80s %.80s %.80s\n", l.message_id, l.group_name, line);
    answered(l);
    advance(l);
    return false;
  }
  if (code != 220) {
    // The article is there but not given now: passing it over would lose it.
    if (code >= 200 && code < 300)
      link_msg(L_ERROR, l, "Lost sync, will close connection\n");
    else
      link_msg(L_ERROR, l, "ARTICLE response %s\n", line);
    link_close(l);
    return false;
  }
  l.state = PL_TEXT;
  big_clear(l.channel);
  big_start(l.channel);
  l.too_big = 0;
  // The text is joined into records up to its "." line; lines too long for
  // one record come in pieces.
  chan_set_multiline(l.channel, 1);
  chan_set_pieces(l.channel, long_piece);
  return false;
}

// A status line while requests are in flight: the answer to the oldest.
bool on_answer(pull_link& l, const char* line, int code) {
  if (blank_line(l, line, "Got blank line from weird news server\n")) return false;
  if (l.sent.empty()) {
    link_msg(L_ERROR, l, "Lost sync, will close connection\n");
    link_close(l);
    return false;
  }
  switch (l.sent.front().kind) {
    case PR_OVER: return on_over(l, line, code);
    case PR_STAT: return on_stat(l, line, code);
    default: return on_article(l, line, code);
  }
}

// Sends what the window has room for: ARTICLE requests for the articles
// listed that nobody holds or offers, and the next listing request.
void fill(pull_link& l) {
  pull_site& s = sites[l.site];
  while (l.articles_out < PULL_WINDOW && !l.waiting.empty()) {
    pull_want w = std::move(l.waiting.front());
    l.waiting.pop_front();
    // One another channel is offering is fetched all the same: that
    // transfer may still fail, and the store takes the id only once.
    if (!w.id.empty() && hist_offer(w.id.c_str(), l.channel) == HIST_OFFER_SEEN) {
      s.dup++;
      link_msg(L_DEBUG, l, "Already got %s\n", w.id.c_str());
      continue;
    }
    l.position = w.number;
    l.sent.push_back({PR_ARTICLE, w.number, w.number});
    l.asked.push_back(std::move(w));
    l.articles_out++;
    pull_write(&l, "ARTICLE %d\r\n", l.position);
    if (l.channel < 0) return;
  }
  const int to = slice_of(l).to;
  auto room = [&] {
    return s.no_over ? l.listing_out < PULL_WINDOW && int(l.waiting.size()) + l.listing_out < PULL_WINDOW
                     : l.listing_out == 0 && int(l.waiting.size()) < PULL_WINDOW;
  };
  if (l.list_next > to || !room()) return;
  // Before more is listed (by STAT, every hundredth number), a limit the
  // site reached ends the link's work however big its group: what is in
  // flight is asked again later.
  if ((!s.no_over || l.list_next % 100 == 0) && pull_limits(l.site)) {
    link_msg(L_INFO, l, "Closing link to enforce limit\n");
    link_close(l);
    return;
  }
  if (s.no_over) {
    while (l.list_next <= to && room()) {
      l.sent.push_back({PR_STAT, l.list_next, l.list_next});
      l.listing_out++;
      pull_write(&l, "STAT %d\r\n", l.list_next++);
      if (l.channel < 0) return;
    }
  } else {
    const long last = long(l.list_next) + l.over_span - 1;
    const int end = last < to ? int(last) : to;
    l.sent.push_back({PR_OVER, l.list_next, end});
    l.listing_out++;
    const int from = l.list_next;
    l.list_next = end + 1;
    pull_write(&l, "XOVER %d-%d\r\n", from, end);
  }
}

// After an answer: more requests, the slice's progress and the mark; a
// slice with nothing left to ask ends and the link takes more work.
void advance(pull_link& l) {
  fill(l);
  if (!l.job || l.channel < 0) return;
  pull_slice& sl = slice_of(l);
  const int done = link_done(l);
  if (done > sl.done) sl.done = done < sl.to ? done : sl.to;
  mark_write(l, *l.job, false);
  if (!l.sent.empty() || !l.waiting.empty() || l.list_next <= sl.to) return;
  sl.done = sl.to;
  job_leave(l);
  l.state = PL_IDLE;
  take_work(l);
  jobs_sweep(l);
}

// One step of the state machine; true to run the new state with the same
// line.
bool step(pull_link& l, const char* line, int code) {
  pull_site& s = sites[l.site];
  switch (l.state) {
    case PL_GREETING:
      if (code < 200 || code > 299) link_msg(L_ERROR, l, "Open responded (%s)\n", line);
      if (suck_feed_reader()) {
        pull_write(&l, "MODE READER\r\n");
        if (l.channel >= 0) l.state = PL_MODE_WAIT;
        return false;
      }
      l.state = *s.user ? PL_USER : PL_IDLE;
      return true;
    case PL_MODE_WAIT:
      if (code < 200 || code > 299) link_msg(L_ERROR, l, "MODE READER response %s\n", line);
      l.state = *s.user ? PL_USER : PL_IDLE;
      return true;
    case PL_USER:
      pull_write(&l, "AUTHINFO USER %s\r\n", s.user);
      if (l.channel >= 0) l.state = PL_USER_WAIT;
      return false;
    case PL_USER_WAIT:
      if (code != 381) {
        link_msg(L_ERROR, l, "pull: Fatal bad response to authinfo user (%s)\n", line);
        link_close(l);
        return false;
      }
      pull_write(&l, "AUTHINFO PASS %s\r\n", s.password);
      if (l.channel >= 0) l.state = PL_PASS_WAIT;
      return false;
    case PL_PASS_WAIT:
      if (code != 281) {
        link_msg(L_ERROR, l, "Fatal bad response to authinfo pass (%s)\n", line);
        link_close(l);
        return false;
      }
      l.state = PL_IDLE;
      return true;
    case PL_IDLE: take_work(l); return false;
    case PL_GROUP_WAIT: return on_group(l, line, code);
    case PL_SELECT_WAIT: return on_select(l, line, code);
    case PL_FETCH: return on_answer(l, line, code);
    default: return false;
  }
}

// Stores an article from the site, held to the site's age limit.
int store_pulled(const pull_site& s, string_object* article) {
  too_old_once_scope age(s.maxage);
  return item_store(article, item_origin{.from_peer = true});
}

// Stores the received article; settled unless the store failed for now.
void article_end(pull_link& l) {
  pull_site& s = sites[l.site];
  const int ch = l.channel;
  link_msg(L_DEBUG, l, "<--[%d] ...End of data\n", l.id);
  chan_set_multiline(ch, 0);
  chan_set_pieces(ch, nullptr);
  msg_set_peer(s.name);
  bool stop = false;
  if (l.too_big || big_length(ch) >= config_item_max()) {
    msg_reject("Item far too big, ignoring it");
    s.rej++;
  } else if (string_object* article = big_get(ch)) {
    if (store_pulled(s, article)) {
      link_msg(L_DEBUG, l, "Stored item ok %s\n", l.message_id);
      s.ok++;
      if (now() % 60 == 30) s.last_error[0] = 0;
    } else {
      link_msg(L_DEBUG, l, "Rejected (%s) %s\n", l.message_id, msg_reason());
      strncpy0(s.last_error, msg_reason(), sizeof s.last_error - 1);
      s.rej++;
      // Short of disk space the rest of the group waits for a later walk
      // from the old mark rather than being passed over; any other refusal
      // is for good (an article that can never be stored must not hold its
      // group for ever).
      stop = item_save_failed() && !disk_space_check();
    }
  } else {
    msg_reject("Item could not be read back from the buffer");
    s.rej++;
    stop = !disk_space_check();
  }
  big_clear(ch);
  if (stop) {
    link_msg(L_ERROR, l, "Store failed, closing link\n");
    link_close(l);
    return;
  }
  answered(l);
  l.state = PL_FETCH;
  advance(l);
}

// A record of the article text: its lines, or the end.
void article_record(pull_link& l, const char* data, int length) {
  sites[l.site].bytes += length;
  if (length == 3 && std::memcmp(data, ".\r\n", 3) == 0) {
    article_end(l);
    return;
  }
  big_collect(l.channel, data, length, &l.too_big);
}

// The site's counts since the last report go to the incoming statistics,
// while its links work or when anything changed.
void report_counts(int site, time_t t) {
  pull_site& s = sites[site];
  bool busy = false;
  for (pull_link* l : link_list)
    if (l->site == site && link_busy(*l)) busy = true;
  bool changed = s.ok != s.rep_ok || s.dup != s.rep_dup || s.rej != s.rep_rej || s.bytes != s.rep_bytes;
  if (busy || changed) {
    long seconds = long(t - s.rep_time);
    stats_feed(s.name, seconds > 0 ? seconds : 1, s.rej - s.rep_rej, s.ok - s.rep_ok, s.dup - s.rep_dup,
               s.bytes - s.rep_bytes, 0);
  }
  s.rep_ok = s.ok;
  s.rep_dup = s.dup;
  s.rep_rej = s.rej;
  s.rep_bytes = s.bytes;
  s.rep_time = t;
}

pull_link* link_new(int site) {
  link_store.push_back(std::make_unique<pull_link>());
  pull_link* l = link_store.back().get();
  l->site = site;
  l->id = ++next_id;
  link_list.push_back(l);
  sites[site].links++;
  return l;
}

void site_reset(pull_site& s) {
  s.name[0] = s.groups[0] = s.user[0] = s.password[0] = s.disable[0] = 0;
  s.con = 1;
  s.percent = s.maxitems = s.maxage = s.speed = s.mb = 0;
  s.enabled = 0;
  s.limited = 0;
  s.no_over = 0;
  s.rep_ok = s.ok;
  s.rep_dup = s.dup;
  s.rep_rej = s.rej;
  s.rep_bytes = s.bytes;
  s.rep_time = now();
}

// A numeric PULLn word: its field, the values it takes and what a refusal
// says.
struct option {
  const char* prefix;
  int pull_site::*field;
  int least, most;
  const char* takes;
};
constexpr option options[] = {
    {"con=", &pull_site::con, 1, INT_MAX, "con= takes a whole number of 1 or more"},
    {"percent=", &pull_site::percent, 0, 100, "percent= takes a whole number from 0 to 100"},
    {"maxitems=", &pull_site::maxitems, 0, INT_MAX, "maxitems= takes a whole number of 0 or more"},
    {"maxage=", &pull_site::maxage, 0, INT_MAX, "maxage= takes a whole number of 0 or more"},
    {"speed=", &pull_site::speed, 0, INT_MAX, "speed= takes a whole number of 0 or more"},
    {"mb=", &pull_site::mb, 0, INT_MAX, "mb= takes a whole number of 0 or more"},
};

// One word of the setting key. A value the word cannot take is refused,
// where it is written, and the site keeps its default (con=x would give no
// link at all, and the site's groups would silently never come).
void option_set(pull_site& s, const char* word, cfg key) {
  for (const option& o : options) {
    size_t n = std::strlen(o.prefix);
    if (!std::strncmp(word, o.prefix, n)) {
      int value = 0;
      if (lib_whole_number(word + n, &value) && value >= o.least && value <= o.most)
        s.*o.field = value;
      else
        emsg("Refused pull setting (%s) at %s line %d: %s\n", word, config_file_name(), config_line(key),
             o.takes);
      return;
    }
  }
  if (!std::strncmp(word, "disable=", 8)) {
    strncpy0(s.disable, word + 8, sizeof s.disable - 1);
    return;
  }
  emsg("Invalid pull setting (%s)\n", word);
}

cfg numbered_key(const char* format, int number) {
  char name[32];
  std::snprintf(name, sizeof name, format, number);
  return static_cast<cfg>(config_key(name));
}

// The "%d/%d" texts of the status table, padded to 7 characters.
const char* padded(char* buf, size_t size, const char* format, double a, int b, int c = -1) {
  if (c < 0)
    std::snprintf(buf, size, format, a, b);
  else
    std::snprintf(buf, size, format, int(a), b, c);
  size_t n = std::strlen(buf);
  while (n < 7 && n + 1 < size) buf[n++] = ' ';
  buf[n] = 0;
  return buf;
}

}  // namespace

// ---- Sites --------------------------------------------------------------------------

void pull_site_load(int n) {
  if (n < 0 || n >= PULL_SITES) return;
  pull_site& s = sites[n];
  site_reset(s);
  if (n >= PULL_LOADED) return;
  cfg key = n == 0 ? cfg::NNTP_FEEDER : numbered_key("NNTP_SUCK%d", n + 1);
  const char* value = static_cast<int>(key) >= 0 ? config_str(key) : "";
  strncpy0(s.name, lib_word_ws(value, 0), sizeof s.name - 1);
  strncpy0(s.groups, lib_word_ws(value, 1), sizeof s.groups - 1);
  strncpy0(s.user, lib_word_ws(value, 2), sizeof s.user - 1);
  strncpy0(s.password, lib_word_ws(value, 3), sizeof s.password - 1);
  if (*s.name) imsg("pull: initialized %s %.80s\n", s.name, s.groups);
  cfg pull = numbered_key("PULL%d", n + 1);
  const char* options_text = static_cast<int>(pull) >= 0 ? config_str(pull) : "";
  if (!*options_text) return;
  s.enabled = 1;
  char text[600];
  strncpy0(text, options_text, sizeof text - 1);
  lib_lower(text);
  for (int w = 0; w < 20; w++) {
    const char* word = lib_word_ws(text, w);
    if (!*word) break;
    option_set(s, word, pull);
  }
}

void pull_init() {
  for (pull_link* l : link_list)
    if (l->channel >= 0) link_close(*l);
  upto_fds_close();
  for (int n = 0; n < PULL_LOADED; n++) pull_site_load(n);
  if (!aged_at) aged_at = now();
}

int pull_active(int site) {
  if (site < 0 || site >= PULL_SITES) return 0;
  if (site > 0 && sites[site].enabled) return 1;
  if (!config_bool(cfg::PULL)) return 0;
  if (*config_str(cfg::HEADER_GROUPS)) {
    emsg("Cannot use pull module with header sucking\n");
    return 0;
  }
  return 1;
}

int pull_take_group(int site, int group, int flag) {
  if (is_reader() || !pull_active(site)) return 0;
  pull_suck_group(site, group, flag);
  return 1;
}

int pull_suck_group(int site, int group, int flag) {
  if (site < 0 || site >= PULL_SITES || group < 0) return 1;
  debugmsg("pull: suck group %s from suck%d\n", group_name(group), site);
  pull_site& s = sites[site];
  if (s.mask.empty()) {
    long max = config_num(cfg::MAX_GROUPS);
    s.mask.assign(size_t(max / 8 + 10), 0);
    debugmsg("pull: Created mask\n");
  }
  if (size_t(group >> 3) >= s.mask.size()) s.mask.resize(size_t(group >> 3) + 10, 0);
  uint8_t& byte = s.mask[size_t(group >> 3)];
  const uint8_t bit = uint8_t(1u << (group & 7));
  if (byte & bit) {
    debugmsg("pull: Already in sucking que\n");
    return 1;
  }
  s.queued++;
  if (flag) s.last = group - 1;
  byte |= bit;
  pull_start_link(site);
  return 1;
}

void pull_start_link(int site) {
  pull_site& s = sites[site];
  debugmsg("pull: Start link %d (%s)\n", site, s.name);
  int count = 0;
  for (pull_link* l : link_list) {
    if (l->site != site) continue;
    count++;
    if (l->state == PL_IDLE && l->channel >= 0) {
      debugmsg("pull: Existing link found %p\n", static_cast<void*>(l));
      debugmsg("Start the link %d %d \n", l->id, l->state);
      take_work(*l);
      return;
    }
  }
  for (pull_link* l : link_list) {
    if (l->site == site && l->state == PL_CLOSED) {
      link_msg(L_DEBUG, *l, "Found closed link to reopen\n");
      link_open(*l);
      return;
    }
  }
  if (count < s.con) {
    pull_link* l = link_new(site);
    link_msg(L_DEBUG, *l, "Creating new link structure\n");
    link_open(*l);
    return;
  }
  debugmsg("pull: All links busy %d %d\n", count, s.con);
}

int pull_limits(int site) {
  pull_site& s = sites[site];
  bool has_link = false;
  for (pull_link* l : link_list)
    if (l->site == site) has_link = true;
  if (s.mb > 0 && s.bytes / 1000000.0 > double(s.mb)) {
    if (!s.limited && has_link)
      emsg("Daily limit exceeded  %4.2gMB > %dMB\n", s.bytes / 1000000.0, s.mb);
    s.limited = 1;
    return 1;
  }
  if (*s.disable) {
    char spec[40];
    std::snprintf(spec, sizeof spec, "* %s", s.disable);
    if (schedule_match(spec)) {
      if (!s.limited) emsg("Disable time %s\n", s.disable);
      s.limited = 1;
      return 1;
    }
  }
  if (disk_space_check()) {
    s.limited = 0;
    return 0;
  }
  if (!s.limited) emsg("Disk full\n");
  s.limited = 1;
  return 1;
}

// ---- The links -------------------------------------------------------------------------

bool pull_write(pull_link* link, const char* format, ...) {
  char buf[LINK_LINE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  link_line_format(buf, "pull_write", format, ap);
  va_end(ap);
  if (!link || link->channel < 0) return false;
  if (debug_on()) {
    char shown[LINK_LINE_MAX + 1];
    if (!lib_strncasecmp(buf, "AUTHINFO PASS", 13))
      std::strcpy(shown, "AUTHINFO PASS XXXXX");
    else
      strncpy0(shown, buf, sizeof shown - 1);
    if (char* cr = std::strchr(shown, '\r')) *cr = 0;
    link_msg(L_DEBUG, *link, "-> %s\n", shown);
  }
  chan_puts(link->channel, buf);
  return true;
}

void pull_read(pull_link* link, const char* line) {
  pull_link& l = *link;
  const int code = lib_atoi(line);
  sites[l.site].bytes += double(std::strlen(line));
  l.last_activity = now();
  link_msg(L_DEBUG, l, "<--[%d] %s\n", l.id, line);
  while (l.state != PL_CLOSED && step(l, line, code)) {
  }
}

int pull_read_link(int channel, const char* data, int length) {
  pull_link* l = channel >= 0 && channel < CHAN_SLOTS ? by_channel[channel] : nullptr;
  if (!l) {
    debugmsg("pull: Unknown channel-link %d\n", channel);
    return 1;
  }
  if (length < 0) {
    if (closing) return 1;
    link_msg(L_ERROR, *l, "Channel closed s=%d\n", l->state);
    // The channel layer is closing it already.
    by_channel[channel] = nullptr;
    l->channel = -1;
    if (chan_multiline(channel)) chan_set_multiline(channel, 0);
    chan_set_pieces(channel, nullptr);
    big_clear(channel);
    link_close(*l);
    return 1;
  }
  l->last_activity = now();
  if (l->state == PL_TEXT) {
    article_record(*l, data, length);
    return 1;
  }
  if (l->state == PL_OVER_DATA) {
    over_record(*l, data, length);
    return 1;
  }
  char line[201];
  int n = length < 200 ? length : 200;
  std::memcpy(line, data, size_t(n));
  line[n] = 0;
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
  pull_read(l, line);
  return 1;
}

// ---- The 10-second step, the manager's words, the status --------------------------------

void pull_timers() {
  if (is_reader()) return;
  const time_t t = now();
  for (pull_link* l : link_list) {
    if (l->channel < 0) continue;
    if (!chan_isopen(l->channel) || chan_state(l->channel) != C_FN) {
      link_msg(L_DEBUG, *l, "Closing\n");
      link_close(*l);
    } else if (t - l->last_activity > LINK_SILENCE) {
      link_msg(L_INFO, *l, "Timeout link after %d seconds\n", int(t - l->last_activity));
      link_close(*l);
    }
  }
  for (int site = 0; site < PULL_SITES; site++) {
    pull_site& s = sites[site];
    // The links go on after the last wanted group was taken: what they did
    // is reported whether or not groups are still wanted.
    report_counts(site, t);
    // A limit holds the groups under way too, however big.
    if (s.queued <= 0 && s.jobs.empty()) continue;
    if (pull_limits(site)) {
      for (pull_link* l : link_list)
        if (l->site == site && l->channel >= 0) {
          link_msg(L_INFO, *l, "Closing link to enforce limit\n");
          link_close(*l);
        }
      continue;
    }
    int busy = 0;
    for (pull_link* l : link_list)
      if (l->site == site && link_busy(*l)) busy++;
    if (busy < s.con && site_has_work(site)) pull_start_link(site);
  }
  if (!aged_at) aged_at = t;
  if (t - aged_at > 86400) {
    imsg("pull: Aging pull mb data as one day has passed\n");
    for (pull_site& s : sites) {
      s.bytes = 0;
      s.rep_bytes = 0;
    }
    aged_at = t;
  }
}

void pull_clear() {
  for (pull_link* l : link_list)
    if (l->channel >= 0) {
      link_msg(L_INFO, *l, "Closing link pull_clear()\n");
      link_close(*l);
    }
  for (pull_site& s : sites) {
    if (!*s.name) continue;
    for (uint8_t& byte : s.mask) {
      s.queued -= __builtin_popcount(byte);
      byte = 0;
    }
    if (s.queued < 0) s.queued = 0;
  }
}

const char* pull_status() {
  static std::string text;
  text.clear();
  bool any = false;
  for (int n = 1; n < PULL_SITES; n++)
    if (sites[n].enabled) any = true;
  if (!any && !pull_active(0)) return "";
  text = "    Ok    Dup    Rej Qued/Busy/Done MB/MAX  Site\r\n";
  for (int n = 0; n < PULL_SITES && text.size() <= STATUS_MAX; n++) {
    const pull_site& s = sites[n];
    if (!*s.name) continue;
    int busy = 0;
    for (pull_link* l : link_list)
      if (l->site == n && link_busy(*l)) busy++;
    char mb[40], counts[60], line[600];
    padded(mb, sizeof mb, "%3.2f/%d", s.bytes / 1000000.0, s.mb);
    padded(counts, sizeof counts, "%d/%d/%d", s.queued, busy, s.done);
    std::snprintf(line, sizeof line, "%6d %6d %6d     %s    %s %.18s %.34s\r\n        %s\r\n", s.ok,
                  s.dup, s.rej, counts, mb, s.name, s.groups, s.last_error);
    text += line;
  }
  return text.c_str();
}

// ---- Marks ------------------------------------------------------------------------------

int pull_upto_get(int site, int group, int fallback) {
  if (site < 0 || site >= PULL_SITES || group < 0) return 0;
  const int gid = group_gid(group);
  if (gid < 0) {
    emsg("pull_upto_get seek failed %d\n", gid);
    return fallback;
  }
  int fd = upto_open(site, false);
  if (fd < 0) return 0;
  uint8_t b[4];
  ssize_t got = pread(fd, b, 4, off_t(gid) * 4);
  if (got < 0) {
    emsg("pull_upto_get read failed %d\n", gid);
    return 0;
  }
  if (got < 4) return 0;
  return int(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

void pull_upto_set(int site, int group, int value) {
  if (site < 0 || site >= PULL_SITES || group < 0) return;
  const int gid = group_gid(group);
  int fd = gid >= 0 ? upto_open(site, true) : -1;
  if (fd < 0) {
    emsg("pull_upto_set seek failed %d\n", gid);
    return;
  }
  const uint32_t v = uint32_t(value);
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  if (pwrite(fd, b, 4, off_t(gid) * 4) != 4) emsg("pull_upto_set write %d %d\n", gid, value);
}

// ---- Tests --------------------------------------------------------------------------------

pull_site& pull_site_at(int n) { return sites[n]; }
const std::vector<pull_link*>& pull_links() { return link_list; }

void pull_reset() {
  for (pull_link* l : link_list)
    if (l->channel >= 0) link_close(*l);
  link_list.clear();
  link_store.clear();
  for (pull_link*& l : by_channel) l = nullptr;
  upto_fds_close();
  for (pull_site& s : sites) {
    s.mask.clear();
    s.queued = s.last = s.links = s.ok = s.dup = s.rej = s.done = 0;
    s.bytes = 0;
    s.last_error[0] = 0;
    s.jobs.clear();
    site_reset(s);
  }
  next_id = 0;
  aged_at = 0;
}
