// The NoCem queue worker: nocem.que taken over as nocem.bsy and worked
// through in background slices. Beside the notice unit so that the
// background pass links it on its own.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control/nocem.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "newsdb/hist.h"
#include "store/db_cancel.h"
#include "store/group_access.h"

namespace {

constexpr int QUEUE_LINE = 200;  // nocem.bsy lines, with the NUL
constexpr int SLICE_MIN = 20;    // ids a slice handles at least
constexpr int PAIRS_MAX = 200;
constexpr const char* OLD_DATE = "1-Jan-95 1:01:01 GMT";

// nocem.bsy being read, and a line read ahead of its time.
struct queue_reader {
  FILE* file = nullptr;
  char ahead[QUEUE_LINE];
  bool has_ahead = false;
};
queue_reader qr;

bool next_line(char* line) {
  if (qr.has_ahead) {
    std::memcpy(line, qr.ahead, QUEUE_LINE);
    qr.has_ahead = false;
    return true;
  }
  return std::fgets(line, QUEUE_LINE, qr.file) != nullptr;
}

void words_of(char* line, std::vector<std::string>* out) {
  char* words[100];
  int n = lib_tokenize(line, words, "\r\n \t", 100);
  for (int i = 0; i < n; i++) out->push_back(words[i]);
}

// Opens nocem.bsy, taking nocem.que over first when no earlier one waits.
bool open_queue() {
  std::string busy = work_path("nocem.bsy");
  std::string que = work_path("nocem.que");
  file_move_new(que.c_str(), busy.c_str());
  qr.file = std::fopen(busy.c_str(), "r");
  qr.has_ahead = false;
  return qr.file != nullptr;
}

// The end of nocem.bsy: what it held is on disk, so it goes.
void close_queue() {
  std::fclose(qr.file);
  qr.file = nullptr;
  hist_commit();
  file_delete(work_path("nocem.bsy"));
}

// Cancels the article of the history line in the listed groups only. Its
// bytes are freed (flag 0 on the first pair) only when no group keeps it.
void cancel_listed(const char* id, const char* history,
                   const std::vector<std::string>& groups) {
  struct pair {
    int group;
    int number;
    bool listed;
  };
  std::vector<pair> pairs;
  std::string line = history;
  bool all_listed = true;
  for (int k = 0; k < PAIRS_MAX; k++) {
    int number = hist_line_number(line.c_str(), k);
    if (number <= 0) break;
    int g = hist_line_group(line.c_str(), k);
    bool listed = false;
    if (g >= 0)
      for (const std::string& name : groups)
        if (lib_strcasecmp(name.c_str(), group_name(g)) == 0) listed = true;
    if (g >= 0 && !listed) all_listed = false;
    pairs.push_back(pair{g, number, listed});
  }
  for (size_t k = 0; k < pairs.size(); k++) {
    if (!pairs[k].listed) continue;
    debugmsg("nocem_del: Deleting %.80s\n", id);
    db_cancel(pairs[k].group, pairs[k].number, "NoCem", k == 0 && all_listed ? 0 : 1);
  }
}

}  // namespace

int nocem_queue_take(char* msgid, std::vector<std::string>* groups) {
  groups->clear();
  char line[QUEUE_LINE];
  for (;;) {
    if (!qr.file && !open_queue()) return 0;
    if (!next_line(line)) {
      close_queue();
      // A queue that grew meanwhile is next.
      if (!file_exists(work_path("nocem.que"))) return 0;
      continue;
    }
    if (line[0] == '.') continue;
    char first[HIST_ID_MAX + 1];
    strncpy0(first, lib_word(line, 0), sizeof first - 1);
    first[std::strcspn(first, "\r\n")] = 0;
    if (!first[0] || first[0] == '#') continue;
    if (first[0] != '<') {
      imsg("NoCem: Invalid msgid (%.80s)\n", first);
      continue;
    }
    std::strcpy(msgid, first);
    std::vector<std::string> words;
    words_of(line, &words);
    for (size_t i = 1; i < words.size(); i++) groups->push_back(words[i]);
    while (next_line(line)) {
      if (line[0] == '.' || line[0] == '<') {
        std::memcpy(qr.ahead, line, QUEUE_LINE);
        qr.has_ahead = true;
        break;
      }
      words_of(line, groups);
    }
    return 1;
  }
}

int nocem_del() {
  if (!nocem_stats.queue_pending) return 1;
  // A cancel pass that yielded at the turn of the second ran a whole slice
  // already: a NoCem slice on top would hold readers for two seconds.
  if (cancel_running()) return 1;
  const time_t start = now();
  int slice = 0;
  char id[HIST_ID_MAX + 1];
  std::vector<std::string> groups;
  while (slice < SLICE_MIN || now() == start) {
    // A full cancel table would drop cancels: the rest waits for the
    // cancel pass to make room.
    if (cancel_room() < PAIRS_MAX) {
      db_cancel_start();
      break;
    }
    if (!nocem_queue_take(id, &groups)) {
      nocem_stats.queue_pending = false;
      break;
    }
    nocem_stats.handled++;
    slice++;
    if (const char* history = hist_exists(id)) {
      cancel_listed(id, history, groups);
    } else {
      hist_add(id, OLD_DATE, "", "");
      debugmsg("nocem_del: Wont accept %.80s\n", id);
    }
  }
  if (slice > 0) {
    hist_commit();
    if (nocem_stats.queued < nocem_stats.handled) nocem_stats.queued = nocem_stats.handled;
    imsg("NoCem Processed %d, total done %d, still queued %d\n", slice, nocem_stats.handled,
         nocem_stats.queued - nocem_stats.handled);
  }
  return 1;
}
