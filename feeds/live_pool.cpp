// Live feed pool: windows of STEM.send handed out to a live feed's links.
#include "feeds/live_pool.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/live.h"
#include "feeds/live_journal.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/nntp_wait.h"
#include "newsdb/hist.h"

namespace {

constexpr int LINE_KEEP = 199;  // characters of a queue line looked at

struct pool_item {
  std::string msgid;
  std::string location;
  int tries = 0;
};

struct feed_pool {
  std::string site;
  std::vector<pool_item> items;  // the window, POOL_SIZE allocated
  int count = 0;                 // items read by the last fill
  int position = 0;              // items handed out since then
  long long offset = 0;          // in STEM.send after the fill; -1 end, -2 removed
  bool checkpointed = true;      // the window handed out was checkpointed
  time_t nofile_until = 0;       // no fill before this after one found no file
  time_t delay_until = 0;        // the delay file does not move on before this
};

std::vector<std::unique_ptr<feed_pool>> pools;  // every site's, for the process
feed_pool* bound[FEED_SLOTS] = {};               // by feed index, at the last load

feed_pool* pool_of(int feed) { return feed >= 0 && feed < FEED_SLOTS ? bound[feed] : nullptr; }

time_t clock_now() { return nntp_clock(); }

std::string stem(const feed_record& f, const char* suffix) {
  return site_file_name(f.site.c_str(), suffix);
}

bool rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  filemsg("feed: Rename failed {%s}->{%s}\n", from.c_str(), to.c_str());
  return false;
}

// The file a fill sends. True when STEM.send is there to read.
// The queue streams are closed before STEM.feed is renamed, so its last
// lines are in the file that moves.
bool choose_send_file(feed_pool& p, const feed_record& f) {
  const std::string send = stem(f, ".send"), wat = stem(f, ".wat"), queue = stem(f, ".feed");
  if (file_exists(send.c_str())) {
    feed_set_leftover();
    return true;
  }
  const bool have_wat = file_exists(wat.c_str());
  if (!have_wat && !file_exists(queue.c_str())) {
    p.nofile_until = clock_now() + POOL_NOFILE_WAIT;
    imsg("pool: No feed file {%s} , nothing to send, tryagain 180 seconds\n", queue.c_str());
    return false;
  }
  if (!have_wat && f.delay <= 0) {
    feed_close_files(1);
    if (!rename_file(queue, send)) return false;
    imsg("pool_fill rename %s %s\n", queue.c_str(), send.c_str());
  } else {
    time_t t = clock_now();
    if (t < p.delay_until) return false;
    p.delay_until = t + f.delay;
    feed_close_files(1);
    if (have_wat) {
      if (!rename_file(wat, send)) return false;
      imsg("Renamed delay file to send file (%s)\n", send.c_str());
    }
    if (!rename_file(queue, wat)) return false;
    imsg("Renamed feed file to delay file (%s)\n", wat.c_str());
    // The first batch has only begun its wait.
    if (!have_wat) return false;
  }
  feed_close_files(1);
  file_delete(stem(f, ".at").c_str());
  p.offset = 0;
  return true;
}

// Where the fill starts reading: the offset of the last fill, else STEM.at.
long long start_offset(const feed_pool& p, const feed_record& f) {
  if (p.offset >= 0) return p.offset;
  FILE* at = xfopen(stem(f, ".at").c_str(), "r");
  if (!at) return 0;
  char text[64] = "";
  if (!std::fgets(text, sizeof text, at)) text[0] = 0;
  xfclose(at);
  long long n = std::atoll(text);
  return n > 0 ? n : 0;
}

// One queue line into the window; false when it is skipped.
bool take_line(feed_pool& p, char* line) {
  line[std::strcspn(line, "\r\n")] = 0;
  if (std::strlen(line) > size_t(LINE_KEEP)) line[LINE_KEEP] = 0;
  char* words[10];
  int n = lib_tokenize(line, words, " \t", 9);
  if (n < 1) return false;
  const char* id = words[0];
  if (std::strlen(id) > size_t(MSGID_LIVE_MAX) || !mid_check(id)) {
    emsg("Rejecting bad message id %s\n", id);
    return false;
  }
  if (n < 2) return false;
  int tries = 0;
  if (n >= 3 && std::strlen(words[2]) > 2) {
    tries = lib_atoi(words[2] + 2);
    debugmsg("live: retry = %d\n", tries);
  }
  if (tries > POOL_TRIES) {
    imsg("Dropping item after 5 attempts to send %s %s\n", id, words[1]);
    return false;
  }
  pool_item& item = p.items[size_t(p.count)];
  item.msgid = id;
  item.location = words[1];
  item.tries = tries;
  debugmsg("live: Pool Add [%d]  {%s} {%s} r=%d\n", p.count, id, words[1], tries);
  p.count++;
  return true;
}

// Reads the rest of a line longer than the buffer.
void skip_rest(FILE* in, const char* buffer) {
  if (std::strchr(buffer, '\n')) return;
  for (int c; (c = std::getc(in)) != EOF && c != '\n';) {
  }
}

void checkpoint_if_due(int feed, feed_pool& p) {
  if (!p.checkpointed && (p.count > 0 || p.offset == -1)) pool_checkpoint(feed);
}

}  // namespace

void pool_attach(int feed) {
  if (feed < 0 || feed >= FEED_SLOTS) return;
  bound[feed] = nullptr;
  const feed_record* f = feed_get(feed);
  if (!f || !f->live) return;
  for (auto& p : pools)
    if (p->site == f->site) bound[feed] = p.get();
  if (bound[feed]) return;
  auto p = std::make_unique<feed_pool>();
  p->site = f->site;
  p->items.resize(POOL_SIZE);
  bound[feed] = p.get();
  pools.push_back(std::move(p));
}

void pool_fill(int feed) {
  feed_pool* p = pool_of(feed);
  const feed_record* f = feed_get(feed);
  if (!p || !f) return;
  // Before anything is offered: what a killed run had on its links.
  live_journal_recover(feed);
  debugmsg("feed: pool_fill[%d] %d\n", feed, f->live_only);
  if (f->live_only) return;
  if (clock_now() < p->nofile_until || p->position < p->count) return;
  checkpoint_if_due(feed, *p);
  if (!choose_send_file(*p, *f)) return;

  const std::string send = stem(*f, ".send");
  FILE* in = xfopen(send.c_str(), "r");
  if (!in) {
    filemsg("feed: Can't open-read feeding file %s \n", send.c_str());
    return;
  }
  debugmsg("pool: Opened {%s} \n", send.c_str());
  if (std::fseek(in, long(start_offset(*p, *f)), SEEK_SET) != 0) std::rewind(in);
  p->count = 0;
  char line[1200];
  for (int lines = 0; lines < POOL_SIZE && std::fgets(line, sizeof line, in); lines++) {
    skip_rest(in, line);
    take_line(*p, line);
  }
  // The end is the end even when the window ended on the last line.
  int next = std::getc(in);
  if (next == EOF) {
    p->offset = -1;
  } else {
    std::ungetc(next, in);
    p->offset = std::ftell(in);
  }
  xfclose(in);
  p->position = 0;
  p->checkpointed = false;
}

void pool_checkpoint(int feed) {
  feed_pool* p = pool_of(feed);
  const feed_record* f = feed_get(feed);
  if (!p || !f) return;
  debugmsg("pool: checkpoint %d at %d\n", feed, int(p->offset));
  p->checkpointed = true;
  const std::string at = stem(*f, ".at");
  if (p->offset >= 0) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld\n", p->offset);
    if (!file_replace(at.c_str(), text)) filemsg("Unable to write {%s}\n", at.c_str());
  } else if (p->offset == -1) {
    const std::string send = stem(*f, ".send");
    if (!file_delete(send.c_str()))
      filemsg("Remove failed %s\n", send.c_str());
    else
      imsg("Removing completed send file {%s}\n", send.c_str());
    file_delete(at.c_str());
    p->offset = -2;
  }
}

void pool_wake(int feed) {
  if (feed_pool* p = pool_of(feed)) p->nofile_until = 0;
}

int feed_pool_next(int feed) {
  feed_pool* p = pool_of(feed);
  if (!p) return -1;
  // Past the end it stays one past, however often it is asked.
  if (p->position <= p->count) p->position++;
  debugmsg("live: feed_pool_next [%d] %d %d\n", feed, p->position, p->count);
  if (p->position <= p->count) return p->position - 1;
  checkpoint_if_due(feed, *p);
  pool_fill(feed);
  return -1;
}

void feed_pool_get(int feed, std::string* msgid, std::string* location, int* tries) {
  feed_pool* p = pool_of(feed);
  if (!p || p->position < 1 || p->position > p->count) {
    emsg("feed_pool_get() in wrong state %d\n", p ? p->position : -1);
    msgid->clear();
    location->clear();
    *tries = 0;
    return;
  }
  const pool_item& item = p->items[size_t(p->position - 1)];
  *msgid = item.msgid;
  *location = item.location;
  *tries = item.tries;
}

void live_pool_flush() {
  for (int feed = 0; feed < feed_count(); feed++) {
    feed_pool* p = pool_of(feed);
    if (!p) continue;
    while (p->position < p->count) {
      p->position++;
      const pool_item& item = p->items[size_t(p->position - 1)];
      debugmsg("live: pool_flushing [%d] {%s} {%s} \n", feed, item.msgid.c_str(),
               item.location.c_str());
      feed_queue(feed, item.msgid.c_str(), item.location.c_str(), item.tries);
    }
  }
  feed_queue_commit();
}

void feed_reque(int link, int slot, bool count_try) {
  const live_slot* s = live_ring_slot(link, slot);
  int feed = live_link_feed(link);
  if (!s || s->msgid.empty() || feed <= 0) return;
  debugmsg("feed: Reque {%s} {%s} retry=%d\n", s->location.c_str(), s->msgid.c_str(), s->tries);
  feed_queue(feed, s->msgid.c_str(), s->location.c_str(), s->tries + (count_try ? 1 : 0));
  // A pool that found no file must not leave the line waiting three minutes.
  pool_wake(feed);
}

int pool_count(int feed) {
  feed_pool* p = pool_of(feed);
  return p ? p->count : 0;
}

int pool_position(int feed) {
  feed_pool* p = pool_of(feed);
  return p ? p->position : 0;
}

void pool_reset_all() {
  for (feed_pool*& p : bound) p = nullptr;
  pools.clear();
}
