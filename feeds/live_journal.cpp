// The log of a live feed's offers in flight (see live_journal.h).
#include "feeds/live_journal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/live.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"

namespace {

constexpr int STREAM_BUFFER = 16384;
constexpr int QUEUE_LINE = 1200;

// One site's file.
struct flight_log {
  std::string site;
  int feed = -1;           // its index at the last lookup
  FILE* stream = nullptr;  // open for append
  int lines = 0;           // lines in the file since it was last rewritten
  bool taken = false;      // this process took the file over
  bool unwritten = false;  // lines in the stream's buffer
};

std::vector<std::unique_ptr<flight_log>> logs;  // every site's, for the process
bool any_unwritten = false;

std::string path_of(const flight_log& l, const char* suffix = ".flight") {
  return site_file_name(l.site.c_str(), suffix);
}

// The feed's log, made on first use; null for a feed that keeps none.
flight_log* log_of(int feed) {
  const feed_record* f = feed_get(feed);
  if (!f || !f->live || f->live_only) return nullptr;
  for (auto& l : logs)
    if (l->site == f->site) {
      l->feed = feed;
      return l.get();
    }
  auto l = std::make_unique<flight_log>();
  l->site = f->site;
  l->feed = feed;
  logs.push_back(std::move(l));
  return logs.back().get();
}

void stream_close(flight_log& l) {
  if (l.stream) xfclose(l.stream);
  l.stream = nullptr;
  l.unwritten = false;
}

bool stream_open(flight_log& l) {
  if (l.stream) return true;
  std::string path = path_of(l);
  l.stream = xfopen(path.c_str(), "a");
  if (!l.stream) {
    filemsg("live: Cannot append to %s\n", path.c_str());
    return false;
  }
  std::setvbuf(l.stream, nullptr, _IOFBF, STREAM_BUFFER);
  return true;
}

void write_line(FILE* out, const char* msgid, const char* location, int tries) {
  if (tries > 0)
    std::fprintf(out, "%s %s f:%d\n", msgid, location, tries);
  else
    std::fprintf(out, "%s %s\n", msgid, location);
}

// The file becomes the offers still on the feed's links. A failure keeps
// the long file: it holds those offers too.
void rewrite(flight_log& l) {
  const feed_record* f = feed_get(l.feed);
  if (!f) return;
  stream_close(l);
  std::string path = path_of(l), fresh = path_of(l, ".flight.tmp");
  FILE* out = xfopen(fresh.c_str(), "w");
  if (!out) {
    filemsg("live: Cannot write %s\n", fresh.c_str());
    return;
  }
  int lines = 0;
  for (int ch : f->live_links) {
    if (ch < 0 || live_link_feed(ch) != l.feed) continue;
    for (int i = 0; const live_slot* s = live_ring_slot(ch, i); i++) {
      if (s->msgid.empty()) continue;
      write_line(out, s->msgid.c_str(), s->location.c_str(), s->tries);
      lines++;
    }
  }
  if (xfclose(out) != 0 || std::rename(fresh.c_str(), path.c_str()) != 0) {
    filemsg("live: Cannot write %s\n", path.c_str());
    file_delete(fresh.c_str());
    return;
  }
  l.lines = lines;
}

}  // namespace

void live_journal_add(int feed, const char* msgid, const char* location, int tries) {
  flight_log* l = log_of(feed);
  if (!l) return;
  if (!l->taken) live_journal_recover(feed);
  if (!stream_open(*l)) return;
  write_line(l->stream, msgid, location, tries);
  l->lines++;
  l->unwritten = any_unwritten = true;
}

void live_journal_commit() {
  if (!any_unwritten) return;
  any_unwritten = false;
  for (auto& l : logs) {
    if (!l->unwritten) continue;
    l->unwritten = false;
    if (std::fflush(l->stream) != 0) filemsg("live: Cannot append to %s\n", path_of(*l).c_str());
    if (l->lines >= LIVE_JOURNAL_REWRITE) rewrite(*l);
  }
}

void live_journal_recover(int feed) {
  flight_log* l = log_of(feed);
  if (!l || l->taken) return;
  l->taken = true;
  std::string path = path_of(*l);
  FILE* in = xfopen(path.c_str(), "r");
  if (!in) return;
  int queued = 0;
  char line[QUEUE_LINE];
  while (std::fgets(line, sizeof line, in)) {
    line[std::strcspn(line, "\r\n")] = 0;
    char* words[10];
    int n = lib_tokenize(line, words, " \t", 9);
    if (n < 2) continue;
    int tries = n >= 3 && !std::strncmp(words[2], "f:", 2) ? lib_atoi(words[2] + 2) : 0;
    feed_queue(feed, words[0], words[1], tries);
    queued++;
  }
  xfclose(in);
  // The lines are in STEM.feed before the file that held them goes.
  feed_queue_commit();
  if (!file_delete(path.c_str())) filemsg("Remove failed %s\n", path.c_str());
  imsg("live: %d offers left on the links of %s by an earlier run queued again\n", queued,
       l->site.c_str());
}

void live_journal_close(int feed) {
  flight_log* l = log_of(feed);
  if (!l || !l->taken) return;
  stream_close(*l);
  l->lines = 0;
  std::string path = path_of(*l);
  if (file_exists(path.c_str()) && !file_delete(path.c_str()))
    filemsg("Remove failed %s\n", path.c_str());
}

void live_journal_reset() {
  for (auto& l : logs) stream_close(*l);
  logs.clear();
  any_unwritten = false;
}
