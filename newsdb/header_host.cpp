// The header host: bodies of header-only groups and group prefetches fetched
// over the server's own NNTP connections, driven line by line.
#include "newsdb/header_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/hcache.h"
#include "newsdb/hdr_cache.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/item_manage.h"
#include "newsdb/item_store.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/header_groups.h"
#include "store/replic.h"

namespace {

constexpr size_t QUEUE_MAX = 20000;
constexpr size_t QUEUE_SPARE = 100;
constexpr int RECORDS_MAX = 100;
constexpr int IDLE_LIMIT = 200;
constexpr int WAKE_BYTES = 2000;
constexpr int BLOCK = 5;
constexpr int LOG_LINE = 200;

enum { KIND_BODY = 0, KIND_GROUP = 2 };

enum state {
  S_CLOSED,
  S_IDLE,
  S_OPEN,
  S_MODE,
  S_USER,
  S_PASS,
  S_GROUP1,
  S_GROUP2,
  S_ARTICLE1,
  S_ARTICLE2,
  S_ARTICLE3,
  S_HDRSUCK_START,
  S_HDRSUCK_GROUP,
  S_HDRSUCK_BLOCK,
  S_HDRSUCK_HEAD,
  S_HDRSUCK_DATA,
  S_HDRSUCK_NEXT,
};
const char* const STATE_NAMES[] = {"S_CLOSED", "S_IDLE",   "S_OPEN",    "S_MODE",     "S_USER",    "S_PASS",
                                   "S_GROUP1", "S_GROUP2", "S_ARTICLE1", "S_ARTICLE2", "S_ARTICLE3"};

struct request {
  int id;    // slot, or group number
  int kind;
  int chan;  // reader waiting for a prefetch
  time_t queued;
  unsigned generation = 0;  // of a body's slot when it was queued
};

struct hchan {
  int chan = -1;
  time_t start = 0;
  int reader = -1;
  int nexts = 0;
  int end_mark = 0;
  int state = S_CLOSED;
  int after_login = S_IDLE;
  int slot = -1;
  unsigned generation = 0;  // of the slot when the fetch was handed out
  int gid = -1, number = 0;  // the slot's article then
  int group = -1;
  long bytes = 0;  // since the last wake-up (body) or heads received (prefetch)
  long written = 0;
  int upnum = 0;
  int kind = 0;
  int fd = -1;
  int too_big = 0;  // the prefetched article passed ITEM_MAX
};

std::deque<request> queue;
int groups_queued = 0;  // prefetches among the queue's entries
std::vector<hchan> records;
int open_count = 0;
char host_name[600];
char host_user[300];
char host_password[300];

const char* state_name(int s) { return s >= 0 && s <= S_ARTICLE3 ? STATE_NAMES[s] : "XX"; }

int reply_code(const char* line) { return std::atoi(line); }

// A received line without its line end, for logs and error texts.
const char* bare(const char* line) {
  static char text[LOG_LINE * 3 + 1];
  strncpy0(text, line, sizeof text - 1);
  text[std::strcspn(text, "\r\n")] = 0;
  return text;
}

long header_timeout() { return config_num(cfg::HEADER_TIMEOUT); }

hchan* record_of(int ch) {
  for (hchan& r : records)
    if (r.state != S_CLOSED && r.chan == ch) return &r;
  return nullptr;
}

void send(const hchan& r, const char* text) { chan_puts(r.chan, text); }

void close_file(hchan& r) {
  if (r.fd >= 0) ::close(r.fd);
  r.fd = -1;
}

// The fetch still owns its slot: nobody freed, failed, rebuilt or handed it
// to another article since.
bool owns_slot(const hchan& r) {
  return r.slot >= 0 && hcache_state(r.slot) == HC_REQUESTED && hcache_generation(r.slot) == r.generation &&
         hcache_gid(r.slot) == r.gid && hcache_number(r.slot) == r.number;
}

// The record is freed and its connection closed; no slot is touched.
void drop(hchan& r) {
  close_file(r);
  int ch = r.chan;
  r.state = S_CLOSED;
  r.slot = -1;
  r.chan = -1;
  open_count--;
  big_clear(ch);
  chan_close_clear(ch);
}

void answer_reader(hchan& r) {
  int reader = r.reader;
  r.reader = -1;
  if (reader >= 0) ncmd_group_ready(reader);
}

// A body fetch failed: the slot (when still ours) fails; the connection
// stays for the next request.
void body_failure_end(hchan& r) {
  bool ours = owns_slot(r);
  close_file(r);
  if (ours) {
    if (hcache_state(r.slot) != HC_FAILED) hcache_fail(r.slot, 1, "%s", hcache_error(r.slot));
    file_delete(hcache_path(r.slot));
  }
  r.slot = -1;
  r.state = S_IDLE;
}

void group_failure_end(hchan& r) {
  answer_reader(r);
  drop(r);
}

void group_finished(hchan& r) {
  imsg("hdr prefetch of group finished %s\n", group_name(r.group));
  answer_reader(r);
  r.state = S_IDLE;
  big_clear(r.chan);
}

// GROUP's reply "211 count low high": the low and high, only when the reply
// is that well formed.
bool group_range(const char* line, int* low, int* high) {
  long count = 0, lo = 0, hi = 0;
  char rest = 0;
  if (std::sscanf(line, "211 %ld %ld %ld%c", &count, &lo, &hi, &rest) < 3) return false;
  if (rest && rest != ' ' && rest != '\r' && rest != '\n') return false;
  if (count < 0 || lo < 1 || lo > hi + 1) return false;
  *low = int(lo);
  *high = int(hi);
  return true;
}

// The Message-ID word of a 220 reply against the local article's.
bool same_article(const hchan& r, const char* line) {
  char words[3][600] = {};
  std::sscanf(line, "%599s %599s %599s", words[0], words[1], words[2]);
  int g = group_from_gid(r.gid);
  string_object* head = g >= 0 ? item_head(g, r.number) : nullptr;
  if (!head) return true;  // nothing local to compare with
  const char* local = item_header(head, "Message-ID:");
  return !*local || !words[2][0] || std::strcmp(local, words[2]) == 0;
}

void article_failure(hchan& r, const char* line) {
  imsg("head: Bad article response (%s)\n", bare(line));
  int code = reply_code(line);
  // Only "no such article" means the upstream lost it; anything else may
  // pass and must not delete local articles.
  if (code == 423 || code == 430) {
    imsg("head: Deleting remote expired article from local index\n");
    int g = group_from_gid(r.gid);
    if (g >= 0) delete_all(-1, g, r.number);
    hcache_fail(r.slot, 0, "Expired on upstream machine (%s)", bare(line));
  } else {
    hcache_fail(r.slot, 1, "Error reading body from upstream site (%s)", bare(line));
    emsg("head: Error reading upstream item %s\n", bare(line));
  }
  body_failure_end(r);
}

bool open_body_file(hchan& r) {
  const char* path = hcache_path(r.slot);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    createdir(path);
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (fd < 0) {
    emsg("Could not write to %s\n", std::strerror(errno));
    hcache_fail(r.slot, 1, "Error writing cache file");
    body_failure_end(r);
    return false;
  }
  r.fd = fd;
  r.written = 0;
  r.bytes = 0;
  return true;
}

// The fetch still owns its slot; else its connection goes with the rest of
// the article.
bool body_owned(hchan& r) {
  if (owns_slot(r)) return true;
  // The slot went to someone else (or failed): the rest is not ours.
  imsg("header: fetch for [%d] lost its slot, dropping it\n", r.slot);
  drop(r);
  return false;
}

// Writes a line (or a piece of a long one) of the body being fetched to the
// cache file.
void body_write(hchan& r, const char* line, int length) {
  if (r.written + length > config_item_max()) {
    emsg("Error writing to cache file: article over %ld bytes\n", config_item_max());
    hcache_fail(r.slot, 1, "Error writing cache file");
    close_file(r);
    file_delete(hcache_path(r.slot));
    int slot = r.slot;
    r.slot = -1;
    // The rest of the article would still come: the connection goes.
    drop(r);
    ncmd_fetch_wakeup(slot);
    return;
  }
  ssize_t put = ::write(r.fd, line, size_t(length));
  if (put != length) {
    emsg("Error writing to cache file %s\n", std::strerror(errno));
    hcache_fail(r.slot, 1, "Error writing cache file");
    int slot = r.slot;
    body_failure_end(r);
    ncmd_fetch_wakeup(slot);
    return;
  }
  r.written += length;
  r.bytes += length;
  if (r.bytes > WAKE_BYTES) {
    r.bytes = 0;
    ncmd_fetch_wakeup(r.slot);
  }
}

void body_line(hchan& r, const char* line, int length) {
  if (!body_owned(r)) return;
  hcache_touch(r.slot, HC_TOUCH_ACTIVITY, now());
  if (std::strcmp(line, ".\r\n") == 0) {
    int64_t size = fd_length(r.fd);
    close_file(r);
    hcache_present(r.slot, size);
    int slot = r.slot;
    r.slot = -1;
    r.state = S_IDLE;
    ncmd_fetch_wakeup(slot);
    return;
  }
  body_write(r, line, length);
}

// A prefetched head (or article) complete: stored through the pipeline.
void store_prefetched(hchan& r) {
  r.bytes++;
  if (r.too_big) {
    imsg("hdrsuck: article too big, not stored\n");
    big_clear(r.chan);
    return;
  }
  const char* name = group_name(r.group);
  bool header_only = header_groups_match(name);
  if (header_only) {
    const char* marker = hdr_cache_marker("header_feed", name, r.upnum);
    big_add(r.chan, marker, int64_t(std::strlen(marker)));
  }
  msg_set_peer(host_name);
  string_object* article = big_get(r.chan);
  bool numbered = header_groups_on();
  if (numbered) {
    replic_clear();
    replic_set_one(r.group, r.upnum);
  }
  replic_use_scope upstream_numbers(numbered);
  const item_origin origin{.from_upstream = header_only, .from_peer = true, .noage = !r.end_mark};
  if (article) item_store(article, origin);
  big_clear(r.chan);
}

void prefetch_line(hchan& r, const char* line, int length);

void run(hchan& r, const char* line, int length);

void log_step(const hchan& r, const char* line) {
  char one[LOG_LINE + 1];
  strncpy0(one, bare(line), LOG_LINE);
  imsg("header: hchan_data(%d,%s) state=%s\n", r.chan, one, state_name(r.state));
}

void send_block(hchan& r) {
  imsg("hdrsuck: Ask for BLOCK items\n");
  r.nexts = 0;
  r.end_mark = 0;
  const char* word = header_groups_match(group_name(r.group)) ? "HEAD" : "ARTICLE";
  char block[200] = "";
  for (int i = 0; i < BLOCK; i++) {
    std::strcat(block, word);
    std::strcat(block, "\r\nNEXT\r\n");
  }
  send(r, block);
  r.state = S_HDRSUCK_HEAD;
}

void run(hchan& r, const char* line, int length) {
  int code = reply_code(line);
  char text[700];
  switch (r.state) {
    case S_IDLE:
    case S_CLOSED:
      return;
    case S_OPEN:
      if (code > 399) {
        emsg("head: Bad open status (%s)\n", bare(line));
        if (r.kind == 1) {
          group_failure_end(r);
        } else {
          int slot = r.slot;
          bool ours = owns_slot(r);
          drop(r);
          if (ours) hcache_fail(slot, 1, "Upstream site down (%s)", bare(line));
        }
        return;
      }
      imsg("header: Successfully connected to server - %s\n", bare(line));
      send(r, "MODE READER\r\n");
      r.state = S_MODE;
      return;
    case S_MODE:
      if (*host_user) {
        imsg("header: Sending username (%s)\n", host_user);
        std::snprintf(text, sizeof text, "AUTHINFO USER %s\r\n", host_user);
        send(r, text);
        r.state = S_USER;
        return;
      }
      r.state = r.after_login;
      run(r, line, length);
      return;
    case S_USER:
      imsg("header: Sending password\n");
      std::snprintf(text, sizeof text, "AUTHINFO PASS %s\r\n", host_password);
      send(r, text);
      r.state = S_PASS;
      return;
    case S_PASS:
      imsg("header: authinfo response %s\n", bare(line));
      r.state = r.after_login;
      run(r, line, length);
      return;
    case S_GROUP1: {
      int g = group_from_gid(r.gid);
      imsg("Fetching group  [%d] gid=%d (%s)\n", r.slot, r.gid, g >= 0 ? group_name(g) : "");
      if (g < 0 || !owns_slot(r)) {
        if (owns_slot(r)) hcache_fail(r.slot, 1, "Upstream group not available (%s)", "no such group");
        body_failure_end(r);
        return;
      }
      std::snprintf(text, sizeof text, "GROUP %s\r\n", group_name(g));
      send(r, text);
      r.state = S_GROUP2;
      return;
    }
    case S_GROUP2: {
      if (code > 300) {
        emsg("head: Bad group status (%s)\n", bare(line));
        int slot = r.slot;
        bool ours = owns_slot(r);
        drop(r);
        if (ours) hcache_fail(slot, 1, "Upstream group not available (%s)", bare(line));
        return;
      }
      if (!owns_slot(r)) {
        body_failure_end(r);
        return;
      }
      int low = 0, high = 0;
      if (group_range(line, &low, &high))
        header_purge_range(r.gid, low, high);
      else
        emsg("head: GROUP reply not understood, nothing purged (%s)\n", bare(line));
      r.state = S_ARTICLE1;
      run(r, line, length);
      return;
    }
    case S_ARTICLE1: {
      int g = group_from_gid(r.gid);
      imsg("Requesting article [%d](%s:%d)\n", r.slot, g >= 0 ? group_name(g) : "", r.number);
      std::snprintf(text, sizeof text, "ARTICLE %d\r\n", r.number);
      send(r, text);
      r.state = S_ARTICLE2;
      return;
    }
    case S_ARTICLE2:
      if (!owns_slot(r)) {
        // The reply (and any article after it) is no longer wanted.
        drop(r);
        return;
      }
      if (code > 299) {
        article_failure(r, line);
        return;
      }
      if (!same_article(r, line)) {
        emsg("head: upstream article is another one (%s)\n", bare(line));
        hcache_fail(r.slot, 1, "Error reading body from upstream site (%s)", bare(line));
        int slot = r.slot;
        // Its article text follows the reply: the connection goes.
        drop(r);
        ncmd_fetch_wakeup(slot);
        return;
      }
      if (!open_body_file(r)) return;
      hcache_touch(r.slot, HC_TOUCH_ACTIVITY, now());
      r.state = S_ARTICLE3;
      return;
    case S_ARTICLE3:
      body_line(r, line, length);
      return;
    default:
      prefetch_line(r, line, length);
      return;
  }
}

void prefetch_line(hchan& r, const char* line, int length) {
  int code = reply_code(line);
  const char* name = group_name(r.group);
  char text[700];
  switch (r.state) {
    case S_HDRSUCK_START:
      imsg("hdrsuck: Suck start for group %s %d\n", name, r.group);
      big_start(r.chan);
      r.start = now();
      std::snprintf(text, sizeof text, "GROUP %s\r\n", name);
      send(r, text);
      r.bytes = 0;
      r.state = S_HDRSUCK_GROUP;
      return;
    case S_HDRSUCK_GROUP:
      imsg("hdrsuck: group response (%s) \n", bare(line));
      if (code > 299) {
        emsg("Group response %s\n", bare(line));
        group_failure_end(r);
        return;
      }
      r.state = S_HDRSUCK_BLOCK;
      [[fallthrough]];
    case S_HDRSUCK_BLOCK:
      send_block(r);
      return;
    case S_HDRSUCK_HEAD:
      imsg("hdrsuck: head response (%s) \n", bare(line));
      big_start(r.chan);
      r.too_big = 0;
      if (code < 200 || code > 499) {
        emsg("head response %s\n", bare(line));
        group_failure_end(r);
        return;
      }
      if (code >= 400) {
        r.state = S_HDRSUCK_NEXT;
        return;
      }
      {
        char word[40] = "";
        std::sscanf(line, "%*s %39s", word);
        r.upnum = std::atoi(word);
      }
      imsg("hdrsuck: Setting upto on feed to %d\n", r.upnum);
      setfeedend_max(r.group, int(config_num(cfg::HEADER_HOST)), r.upnum);
      r.state = S_HDRSUCK_DATA;
      return;
    case S_HDRSUCK_DATA:
      if (std::strcmp(line, ".\r\n") == 0) {
        store_prefetched(r);
        r.state = S_HDRSUCK_NEXT;
        return;
      }
      // Stored as the wire has it, dot-stuffing and all, like every article.
      big_collect(r.chan, line, length, &r.too_big);
      return;
    case S_HDRSUCK_NEXT: {
      imsg("hdrsuck: next response (%s) \n", bare(line));
      if (code < 200 || code > 499) {
        emsg("head response %s\n", bare(line));
        group_failure_end(r);
        return;
      }
      r.nexts++;
      long wanted = header_prefetch_n();
      if (now() - r.start > header_timeout()) {
        imsg("hdrsuck: timeout only got %d of %d items\n", int(r.bytes), int(wanted));
        group_failure_end(r);
        return;
      }
      if (r.nexts >= BLOCK) {
        if (r.bytes >= wanted || code > 300 || r.end_mark) {
          group_finished(r);
          return;
        }
        r.state = S_HDRSUCK_BLOCK;
        send_block(r);
        return;
      }
      if (code > 300) r.end_mark = 1;
      r.state = S_HDRSUCK_HEAD;
      return;
    }
    default:
      return;
  }
}

// A record for a new connection: a free one, else a new one (at most 100).
hchan* free_record() {
  for (hchan& r : records)
    if (r.state == S_CLOSED) return &r;
  if (int(records.size()) >= RECORDS_MAX) return nullptr;
  records.emplace_back();
  return &records.back();
}

hchan* idle_record() {
  for (hchan& r : records)
    if (r.state == S_IDLE) return &r;
  return nullptr;
}

// Connections whose work has ended without them: a body fetch whose slot
// timed out or was taken, a prefetch past HEADER_TIMEOUT (its reader is
// answered). A silent header host holds nobody for long.
void check_stale() {
  time_t t = now();
  for (hchan& r : records) {
    if (r.state == S_CLOSED || r.state == S_IDLE) continue;
    if (r.kind == 1) {
      if (r.start > 0 && t - r.start > header_timeout()) {
        imsg("hdrsuck: timeout only got %d of %d items\n", int(r.bytes), header_prefetch_n());
        group_failure_end(r);
      }
    } else if (r.slot >= 0 && r.state >= S_GROUP1 && !owns_slot(r)) {
      imsg("header: dropping connection of a fetch that lost its slot [%d]\n", r.slot);
      drop(r);
    }
  }
}

// Body requests at the head of the queue whose slot was asked for again
// (a new generation, queued anew) or given up go: served, two connections
// would write one slot's file at once.
void drop_stale_bodies() {
  while (!queue.empty() && queue.front().kind == KIND_BODY &&
         (hcache_state(queue.front().id) != HC_REQUESTED ||
          hcache_generation(queue.front().id) != queue.front().generation))
    hque_pop();
}

// The queue's first request cannot be served: its reader is told.
void fail_first() {
  request q = queue.front();
  hque_pop();
  if (q.kind == KIND_GROUP) {
    if (q.chan >= 0) ncmd_group_ready(q.chan);
    return;
  }
  if (hcache_state(q.id) != HC_REQUESTED) return;
  hcache_fail(q.id, 1, "Cannot open connection to (%s)", host_name);
  ncmd_fetch_wakeup(q.id);
}

// Prefetches still queued past HEADER_TIMEOUT answer their readers.
void expire_queued_groups() {
  if (groups_queued <= 0) return;
  time_t t = now();
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->kind == KIND_GROUP && t - it->queued > header_timeout()) {
      int reader = it->chan;
      it = queue.erase(it);
      groups_queued--;
      imsg("hdrsuck: group request waited too long, answering reader %d\n", reader);
      if (reader >= 0) ncmd_group_ready(reader);
    } else {
      ++it;
    }
  }
}

// A piece of an article line too long for one record: never the end.
void hchan_piece(int ch, const char* bytes, int length) {
  hchan* r = record_of(ch);
  if (!r) return;
  if (r->state == S_ARTICLE3) {
    if (!body_owned(*r)) return;
    hcache_touch(r->slot, HC_TOUCH_ACTIVITY, now());
    body_write(*r, bytes, length);
  } else if (r->state == S_HDRSUCK_DATA) {
    big_collect(ch, bytes, length, &r->too_big);
  }
}

// While an article's text arrives, lines too long for one record come to
// hchan_piece.
void pieces_follow(const hchan& r) {
  bool text = r.state == S_ARTICLE3 || r.state == S_HDRSUCK_DATA;
  chan_set_pieces(r.chan, text ? hchan_piece : nullptr);
}

}  // namespace

int header_prefetch_n() { return int(config_num(cfg::HEADER_PREFETCH)); }

int hque_add_body(int slot) {
  if (queue.size() > QUEUE_MAX - QUEUE_SPARE) {
    emsg("Cannot fetch item, body queue is full\n");
    hcache_fail(slot, 1, "Body queue is full");
    return 0;
  }
  hcache_set_state(slot, HC_REQUESTED);
  hcache_touch(slot, HC_TOUCH_ACTIVITY, now());
  queue.push_back(request{slot, KIND_BODY, -1, now(), hcache_generation(slot)});
  hcache_trim(slot);
  imsg("header: queued request for item [%d]  id=%d \n", int(queue.size()), slot);
  file_delete(hcache_path(slot));
  return 1;
}

int header_request(int gid, int number) {
  hcache_count_request(0);
  int slot = hcache_find(gid, number);
  if (slot < 0)
    slot = hcache_add(gid, number);
  else
    hcache_take_up(slot);
  if (slot < 0) return -1;
  int state = hcache_state(slot);
  if (state != HC_PRESENT && state != HC_REQUESTED) {
    imsg("header: requesting article [%d] %d:%d\n", slot, gid, number);
    hcache_count_request(1);
    hque_add_body(slot);
    hcache_save_slot(slot);
    hcache_trim(slot);
  }
  hcache_touch(slot, HC_TOUCH_REQUEST, now());
  return slot;
}

int header_group_request(int g, int ch) {
  if (queue.size() > QUEUE_MAX - QUEUE_SPARE) {
    emsg("Cannot fetch group, body queue is full\n");
    return 0;
  }
  if (g < 0) {
    emsg("Cannot fetch group as grp is -1\n");
    return 0;
  }
  const char* host = "";
  const char* user = "";
  const char* password = "";
  suck_site_get(int(config_num(cfg::HEADER_HOST)), &host, &user, &password);
  // Without a header host the reader would wait for nothing.
  if (!host || !*host) return 0;
  queue.push_back(request{g, KIND_GROUP, ch, now()});
  groups_queued++;
  return 1;
}

void hque_pop() {
  imsg("Ppopped item off queue %d\n", int(queue.size()));
  if (queue.empty()) return;
  if (queue.front().kind == KIND_GROUP) groups_queued--;
  queue.pop_front();
}

int hque_length() { return int(queue.size()); }

void Hque_background() {
  check_stale();
  expire_queued_groups();
  drop_stale_bodies();
  if (queue.empty()) return;
  imsg("Hque_background\n");
  hchan* r = idle_record();
  bool was_idle = r != nullptr;
  if (!r) {
    long most = config_num(cfg::HEADER_CHAN_N);
    if (open_count >= std::min(most, long(RECORDS_MAX))) return;
    r = free_record();
    if (!r) return;
    const char* host = "";
    const char* user = "";
    const char* password = "";
    suck_site_get(int(config_num(cfg::HEADER_HOST)), &host, &user, &password);
    strncpy0(host_name, host ? host : "", sizeof host_name - 1);
    strncpy0(host_user, user ? user : "", sizeof host_user - 1);
    strncpy0(host_password, password ? password : "", sizeof host_password - 1);
    imsg("header: open connection to (%s) \n", host_name);
    int ch = *host_name ? chan_open(host_name) : -1;
    if (ch < 0) {
      emsg("Unable to open link to header host %s\n", host_name);
      r->state = S_CLOSED;
      // With no connection at all nobody would serve the request: it fails
      // now rather than at its time-out.
      if (open_count == 0) fail_first();
      return;
    }
    *r = hchan{};
    r->chan = ch;
    r->state = S_OPEN;
    chan_set_handler(ch, hchan_data);
    chan_set_idle_limit(ch, IDLE_LIMIT);
    open_count++;
  }
  request q = queue.front();
  if (q.kind == KIND_GROUP) {
    r->after_login = S_HDRSUCK_START;
    r->reader = q.chan;
    r->group = q.id;
    r->kind = 1;
    r->start = now();
    imsg("suck group %d %s\n", q.id, group_name(q.id));
  } else {
    r->after_login = S_GROUP1;
    r->slot = q.id;
    r->generation = q.generation;
    r->gid = hcache_gid(q.id);
    r->number = hcache_number(q.id);
    r->kind = 0;
    r->start = 0;
  }
  hque_pop();
  if (was_idle) {
    r->state = r->after_login;
    hchan_data(r->chan, "", 0);
  }
}

void hchan_data(int ch, const char* line, int length) {
  hchan* r = record_of(ch);
  if (!r) {
    emsg("Data for non existent header channel\n");
    return;
  }
  if (r->kind == 0 && r->slot >= hcache_count()) {
    emsg("Data for non existent cache entry\n");
    return;
  }
  if (r->kind == 1 && (r->group < 0 || r->group >= group_count())) {
    emsg("Can't fetch group grp=%d\n", r->group);
    return;
  }
  if (r->state != S_ARTICLE3 && r->state != S_HDRSUCK_DATA) log_step(*r, line);
  if (length < 0) {
    close_file(*r);
    int slot = r->slot;
    bool ours = r->kind == 0 && owns_slot(*r);
    r->state = S_CLOSED;
    r->slot = -1;
    r->chan = -1;
    open_count--;
    big_clear(ch);
    if (ours) hcache_fail(slot, 1, "Cannot open connection to (%s)", host_name);
    if (r->kind == 1) answer_reader(*r);
    if (ours) ncmd_fetch_wakeup(slot);
    chan_close_clear(ch);
    FILE* f = std::fopen(log_path("header.log"), "w");
    if (f) {
      std::fprintf(f, "After closing failed channel I have %d open\n", open_count);
      if (string_object* status = status_report()) std::fputs(str_data(status), f);
      std::fclose(f);
    }
    return;
  }
  int slot = r->slot;
  run(*r, line, length);
  if (r->state != S_CLOSED && r->chan == ch) pieces_follow(*r);
  // A failure on the way wakes the readers waiting for the slot.
  if (slot >= 0 && hcache_state(slot) == HC_FAILED) ncmd_fetch_wakeup(slot);
}

void header_purge_range(int gid, int low, int high) {
  int g = group_from_gid(gid);
  if (g < 0) return;
  imsg("Purging range for %s, now %d->%d\n", group_name(g), low, high);
  if (getstart(g) >= low) return;
  // Numbers above the upstream's high are left to ARTICLE's own 423/430.
  // The numbers the store holds (the directory walk would start at the
  // placeholder of a group still downloading).
  int lowest = 0, highest = 0;
  db_item_total(g, &lowest, &highest);
  if (lowest < 1) lowest = 1;
  int last = std::min(low - 1, highest);
  for (int n = lowest; n <= last; n++)
    if (item_head(g, n)) delete_all(-1, g, n);
  if (getstart(g) < low) setstart(g, low);
}
