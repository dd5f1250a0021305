// The spam filter: phrases, duplicate bodies, senders and subjects, their
// hourly aging and the kept copies of refused articles.
#include "filters/spam.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/control.h"
#include "feeds/feed_test.h"
#include "filters/chain3.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "manager/manager.h"
#include "newsdb/item_header.h"
#include "store/match_list.h"

namespace {

constexpr int CHAINS = 5000;          // chains of the duplicate and sender tables
// Stays below 32768 so that a hashed length fits the 16 bits of dup_entry::length.
constexpr int BODY_MAX = 32000;       // bytes of a body that are hashed
// Counted from the blank line, whose own four bytes are included, so a body needs at least 8 bytes
// of text to be tested.
constexpr int BODY_MIN = 12;
constexpr int COUNT_MAX = 32767;      // the 16-bit counts stop here
constexpr long AGE_EVERY = 3600;
constexpr int LINE_READ = 598;        // phrase lines of up to 597 characters
constexpr int SETTING_MAX = 599;
constexpr int BLOCK_SIZE = 200000;
constexpr int BLOCKS_MAX = 500;
constexpr long HELD_COPIES_MAX = 1 << 20;  // bytes of copies held before they are written at once

// Adds in long and clamps to 0..COUNT_MAX, so the result can be cast to int16_t without wrapping.
// Aging passes a negative n: 32760 + 10 gives 32767, and 3 - 5 gives 0.
int add_count(int count, int n) {
  long sum = long(count) + n;
  return sum > COUNT_MAX ? COUNT_MAX : sum < 0 ? 0 : int(sum);
}

// A setting as a count (its default for 0, from the key table).
int setting(cfg key) { return int(config_num(key)); }

// ---- Phrases -------------------------------------------------------------------

chain3_table phrases;

// ---- Duplicate bodies ------------------------------------------------------------

struct dup_entry {
  int32_t hash;
  int16_t length;
  int16_t hits;
  int16_t cross;
  int32_t next;  // index in the pool, -1 none
};

// Chains are linked by pool index, not by pointer, so the pool may grow while entries stay linked.
// A slot is either in one chain or in unused, and count equals the pool size less the unused
// slots.
struct dup_table {
  std::vector<int32_t> heads = std::vector<int32_t>(CHAINS, -1);
  std::vector<dup_entry> pool;
  std::vector<int32_t> unused;  // free pool slots
  int count = 0;
  int prune = 0;                // the next chain to free
};

dup_table dups;

// ---- Senders and subjects -------------------------------------------------------------

struct from_entry {
  // Points into froms.blocks, so the entry must be dropped before its block is refilled or freed;
  // from_empty clears the entries for that reason.
  const char* key;  // in a text block
  int16_t hits;
  int16_t cross;
  int32_t next;
};

// Entries are only appended and go away together in from_empty. The blocks outlive that and are
// filled again from block 0.
struct from_table {
  std::vector<int32_t> heads = std::vector<int32_t>(CHAINS, -1);
  std::vector<from_entry> entries;
  std::vector<std::unique_ptr<char[]>> blocks;
  int block = 0;       // the block being filled
  int used = 0;        // bytes used in it
  int block_size = BLOCK_SIZE;
  int blocks_max = BLOCKS_MAX;
};

from_table froms;

// ---- The rest ---------------------------------------------------------------------

struct spam_state {
  spam_counters counts;
  time_t aged = 0;  // 0: not yet
  std::string allow_hosts;
  std::string allow_ihave;
  std::string peer;  // the host of the article being accepted
  int spam_copy = 0;
  int rules_copy = 0;
};

spam_state ss;

// ---- Kept copies ---------------------------------------------------------------------

// A flood of refused articles must not cost a file per article on the
// loop: copies are held in memory, only the newest under each name (an
// older one would be overwritten anyway), and written out by
// spam_copies_flush once a second, or at once when they would hold more
// than HELD_COPIES_MAX bytes.
struct held_copy {
  // The path is also the key in held_copies::by_path; the text is owned here and released with
  // str_free by spam_copies_flush or spam_reset.
  std::string path;
  string_object* text = nullptr;
};

struct held_copies {
  std::vector<held_copy> copies;
  std::unordered_map<std::string, size_t> by_path;  // index in copies
  long bytes = 0;
};

held_copies held;

// Replaces the text already held under this path, or adds a new copy. The size limit is checked
// for new names alone, and a single article above the limit is still held, after the others were
// written out.
void copy_keep(const std::string& path, const string_object* item) {
  long n = str_len(item);
  auto found = held.by_path.find(path);
  if (found == held.by_path.end() && held.bytes + n > HELD_COPIES_MAX) spam_copies_flush();
  // The flush replaces the whole map, which invalidates the iterator, so the lookup is made again.
  found = held.by_path.find(path);
  if (found == held.by_path.end()) {
    found = held.by_path.emplace(path, held.copies.size()).first;
    held.copies.push_back(held_copy{path, str_new()});
  }
  string_object* text = held.copies[found->second].text;
  // Counts the difference, as the old text is overwritten: replacing 300 bytes by 500 adds 200. A
  // new copy starts empty and adds its full length.
  held.bytes += n - str_len(text);
  str_set_bytes(text, str_data(item), n);
}

// Keeps the allocated blocks for reuse. Heads and entries must be reset together, since a head
// left behind would index an entry that is gone.
void from_empty() {
  froms.heads.assign(CHAINS, -1);
  froms.entries.clear();
  froms.block = 0;
  froms.used = 0;
}

// A negative remainder is mirrored, which keeps the chain number within 0..CHAINS - 1.
int from_chain(const char* key) {
  int c = lib_crc16(key) % CHAINS;
  return c < 0 ? -c : c;
}

// The pointer returned goes into the entries vector and is good only until the next from_add,
// which may move or clear it.
from_entry* from_find(const char* key) {
  for (int32_t i = froms.heads[size_t(from_chain(key))]; i >= 0; i = froms.entries[size_t(i)].next)
    if (!std::strcmp(froms.entries[size_t(i)].key, key)) return &froms.entries[size_t(i)];
  return nullptr;
}

// Room for n bytes of key text; null when the key can never fit.
char* from_room(int n) {
  // Keys are packed one after another and do not span blocks: with 199990 bytes of 200000 used, a
  // key of 20 bytes opens the next block and the last 10 bytes stay unused. When the last block is
  // full the whole table is emptied, so a caller must not hold entries or chain heads across this
  // call.
  if (n > froms.block_size) return nullptr;
  if (froms.blocks.empty() || froms.used + n > froms.block_size) {
    if (!froms.blocks.empty()) {
      froms.block++;
      froms.used = 0;
    }
    if (froms.block >= froms.blocks_max) {
      // Articles from the network must not be able to stop the server.
      emsg("spam: sender table text blocks used up (%d), table emptied\n", froms.blocks_max);
      from_empty();
    }
    while (int(froms.blocks.size()) <= froms.block)
      froms.blocks.push_back(std::make_unique<char[]>(size_t(froms.block_size)));
  }
  char* room = froms.blocks[size_t(froms.block)].get() + froms.used;
  froms.used += n;
  return room;
}

// A new key starts with 0 hits, so the counts tell repeats and not the first sighting.
void from_add(const char* key) {
  int n = int(std::strlen(key)) + 1;
  char* room = from_room(n);
  if (!room) return;
  std::memcpy(room, key, size_t(n));
  int c = from_chain(key);
  // The chain head is read after from_room, which may have emptied the table; a head read earlier
  // could link to an entry that no longer exists.
  froms.entries.push_back(from_entry{room, 0, 0, froms.heads[size_t(c)]});
  froms.heads[size_t(c)] = int32_t(froms.entries.size()) - 1;
  debugmsg("spam: inserted from data [%d] (%s)\n", c, key);
  // The key just added goes too: with a total of 1000, the 1001st entry empties the table.
  if (long(froms.entries.size()) > setting(cfg::SPAM_FROM_TOTAL)) from_empty();
}

void dup_free_chain(int c) {
  for (int32_t i = dups.heads[size_t(c)]; i >= 0;) {
    int32_t next = dups.pool[size_t(i)].next;
    dups.unused.push_back(i);
    dups.count--;
    i = next;
  }
  dups.heads[size_t(c)] = -1;
}

// Takes a freed slot before growing the pool, and puts the entry at the head of its chain with 0
// hits.
void dup_add(int32_t hash, int length) {
  int32_t i;
  if (!dups.unused.empty()) {
    i = dups.unused.back();
    dups.unused.pop_back();
  } else {
    i = int32_t(dups.pool.size());
    dups.pool.push_back({});
  }
  int c = int(uint32_t(hash) % CHAINS);
  dups.pool[size_t(i)] = dup_entry{hash, int16_t(length), 0, 0, dups.heads[size_t(c)]};
  dups.heads[size_t(c)] = i;
  dups.count++;
  const int total = setting(cfg::SPAM_DUP_TOTAL);
  if (dups.count <= total) return;
  // Starts above the total but frees until the count is below it: with a total of 1000, the 1001st
  // entry frees whole chains until at most 999 are left. The prune position carries over between
  // calls, so chains are emptied in turn whatever their age, possibly with the new entry among
  // them. The limit of one round ends the loop when even an empty table is not below the total.
  for (int freed = 0; dups.count >= total && freed < CHAINS; freed++) {
    dup_free_chain(dups.prune);
    dups.prune = (dups.prune + 1) % CHAINS;
  }
}

// The value of a header, at most n characters (own buffer).
std::string header(string_object* item, const char* name, size_t n) {
  std::string v = item_header(item, name);
  if (v.size() > n) v.resize(n);
  return v;
}

// X-NNTP-Posting-Host wins over NNTP-Posting-Host when an article has both.
std::string posting_host(string_object* item) {
  std::string host = header(item, "X-NNTP-Posting-Host", 80);
  if (host.empty()) host = header(item, "NNTP-Posting-Host", 80);
  return host;
}

// control_address changes its text in place, hence the copy into a local buffer.
std::string address_of(const std::string& from) {
  char text[200];
  strncpy0(text, from.c_str(), sizeof text - 1);
  control_address(text);
  return text;
}

// Looks the body up by hash and length and counts a repeat, or enters it as new. The body text
// itself is not kept or compared. Article 1 is entered with 0 hits, so with SPAM_DUP_HITS at 3 the
// fourth copy reaches 3 and is refused.
int spam_dup_test(string_object* item, int groups, char* reason, int size) {
  const char* data = str_data(item);
  const char* body = std::strstr(data, "\r\n\r\n");
  if (!body) return 0;
  // The length runs from the first byte of the blank line, so its four bytes are hashed too.
  long length = str_len(item) - (body - data);
  if (length < BODY_MIN) return 0;
  // A longer body is hashed over its first 32,000 bytes.
  int len = int(length > BODY_MAX ? BODY_MAX : length);
  len = spam_skip_line(body, len);
  int32_t hash = word_hash_n(body, len);
  debugmsg("spam: body len=%d (%s)  \n", len, lib_cutn(body + 4, 30));
  int c = int(uint32_t(hash) % CHAINS);
  for (int32_t i = dups.heads[size_t(c)]; i >= 0; i = dups.pool[size_t(i)].next) {
    dup_entry& e = dups.pool[size_t(i)];
    if (e.hash != hash || e.length != len) continue;
    e.hits = int16_t(add_count(e.hits, 1));
    // Sums the groups of the repeats; those of the first copy are not in it. With SPAM_DUP_CROSS
    // at 20 and 8 groups a copy, the totals are 8, 16 and 24, and the fourth copy is refused.
    e.cross = int16_t(add_count(e.cross, groups));
    if (e.hits >= setting(cfg::SPAM_DUP_HITS)) {
      std::snprintf(reason, size_t(size), "spam_dup_hits, hits=%d cross=%d (%d:%d)", e.hits,
                    e.cross, hash, len);
      return 1;
    }
    if (e.cross > setting(cfg::SPAM_DUP_CROSS)) {
      std::snprintf(reason, size_t(size), "spam_dup_cross, hits=%d cross=%d (%d:%d)", e.hits,
                    e.cross, hash, len);
      return 1;
    }
    debugmsg("spam: [%d:%d] spam_dup hits %d cross %d\n", hash, len, e.hits, e.cross);
    return 0;
  }
  debugmsg("spam: crc=%d h=%d %d\n", hash, c, len);
  dup_add(hash, len);
  return 0;
}

// Uses the posting host as key when SPAM_HOST is set and the article names one, else the From
// address. The limits are compared with ">": with SPAM_FROM_HITS at 5, the seventh article of a
// key has 6 hits and is the first one refused.
int spam_from_test(string_object* item, int groups, char* reason, int size) {
  std::string key;
  bool have_host = false;
  if (config_bool(cfg::SPAM_HOST)) {
    key = posting_host(item);
    key = key.substr(0, key.find(' '));
    have_host = !key.empty();
    if (!have_host && config_bool(cfg::SPAM_NOHOST_REJECT)) {
      std::snprintf(reason, size_t(size), "No NNTP-Posting-Host defined");
      return 1;
    }
  }
  if (!have_host) key = address_of(header(item, "From", 80));
  // Splits a sender by article size, so that mostly articles of like length add up: 1234 bytes
  // append "34".
  if (config_bool(cfg::SPAM_LINES)) key += std::to_string(str_len(item) % 60);
  lib_lower(key.data());
  debugmsg("spam: using from data (%s)\n", key.c_str());
  from_entry* e = from_find(key.c_str());
  if (!e) {
    from_add(key.c_str());
    return 0;
  }
  e->hits = int16_t(add_count(e->hits, 1));
  e->cross = int16_t(add_count(e->cross, groups));
  if (e->hits > setting(cfg::SPAM_FROM_HITS)) {
    std::snprintf(reason, size_t(size), "spam_from_hits %d hits %d cross posts (%s)", e->hits,
                  e->cross, key.c_str());
    return 1;
  }
  if (e->cross > setting(cfg::SPAM_FROM_CROSS)) {
    std::snprintf(reason, size_t(size), "spam_from_cross, hits=%d cross=%d (%s)", e->hits,
                  e->cross, key.c_str());
    return 1;
  }
  debugmsg("spam: spam_from,  hits=%d cross=%d\n", e->hits, e->cross);
  return 0;
}

// The Subject without a part counter at its end ("... (3/7)"), or cut short.
std::string subject_cut(std::string subject) {
  // "holiday pics (3/7)" becomes "holiday pics ", so the parts of one posting share a key. This
  // needs a "/" somewhere and the last closing bracket beyond position 10; without a matching
  // opening bracket the cut is at the closing one.
  size_t bracket = subject.find_last_of(")]");
  if (bracket != std::string::npos && bracket > 10 && subject.find('/') != std::string::npos) {
    size_t open = subject.find_last_of(subject[bracket] == ')' ? '(' : '[', bracket);
    subject.resize(open != std::string::npos ? open : bracket);
    return subject;
  }
  // Otherwise the end is dropped by length: 50 characters keep 40, 60 keep 35, and 30 or fewer
  // stay whole.
  long n = long(subject.size()) - 10;
  if (n > 40) n = long(subject.size()) - 25;
  if (n > 20) subject.resize(size_t(n));
  return subject;
}

// Shares the sender table, with the address and the shortened subject joined as key. Replies are
// left out, since a busy thread repeats its subject. The cross-post count is not used here.
int spam_subject_test(string_object* item, char* reason, int size) {
  std::string from = header(item, "From", 60);
  std::string subject = header(item, "Subject", 130);
  lib_lower(subject.data());
  if (!subject.compare(0, 3, "re:")) return 0;
  std::string key = address_of(from) + subject_cut(subject);
  lib_lower(key.data());
  debugmsg("spam: using subject data (%s)\n", key.c_str());
  from_entry* e = from_find(key.c_str());
  if (!e) {
    from_add(key.c_str());
    return 0;
  }
  e->hits = int16_t(add_count(e->hits, 1));
  if (e->hits >= setting(cfg::SPAM_SUBJECT_HITS)) {
    std::snprintf(reason, size_t(size), "spam_subject_hits %d hits (%s)", e->hits, key.c_str());
    return 1;
  }
  debugmsg("spam: spam_subj,  hits=%d \n", e->hits);
  return 0;
}

// Runs with the hourly aging in spam_test, so a changed allow list takes effect at the next aging
// and not at once.
void settings_read() {
  ss.allow_hosts = config_str(cfg::SPAM_ALLOWHOSTS);
  ss.allow_hosts.resize(std::min(ss.allow_hosts.size(), size_t(SETTING_MAX)));
  ss.allow_ihave = config_str(cfg::SPAM_ALLOWIHAVE);
  ss.allow_ihave.resize(std::min(ss.allow_ihave.size(), size_t(SETTING_MAX)));
}

// The next of SPAM_KEEPN + 1 names; empty when no copies are kept.
std::string next_copy(int* counter, const char* format) {
  long keep = config_num(cfg::SPAM_KEEPN);
  if (keep < 0) return "";
  if (keep == 0) keep = 5;
  // Numbers run from 1 to keep + 1 and start over: a setting of 0 counts as 5 and gives 1 to 6,
  // then 1 again. The caller's counter is what keeps the spam and rules names apart.
  if (++*counter > keep + 1) *counter = 1;
  char name[40];
  std::snprintf(name, sizeof name, format, *counter);
  return work_path(name);
}

}  // namespace

void spam_set_host(const char* name) { ss.peer = name ? name : ""; }

void spam_phrases_clear() { chain3_clear(phrases); }

void spam_hash_add(const char* phrase) { chain3_add(phrases, phrase, 0); }

// With SPAM_STOP off no file is read, but phrases handed to spam_hash_add directly are still added
// and tested.
void spam_load_phrases(const char* path) {
  if (!config_bool(cfg::SPAM_STOP)) return;
  FILE* f = xfopen(path, "r");
  if (!f) {
    imsg("spam: Could not find %s\n", path);
    return;
  }
  char line[LINE_READ + 1];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    // The comment goes first, so the length check sees what is left of the phrase.
    chain3_strip_comment(line);
    if (std::strlen(line) > 2)
      spam_hash_add(line);
    else
      imsg("spam: spam reject rules must be more than 2 chars (%s) \n", line);
  }
  xfclose(f);
}

int spam_reject_test(const char* text, char* reason, int size) {
  if (!text) return 0;
  const long length = long(std::strlen(text));
  int found = 0;
  // The callback answers true to go on and false at the first match, so one article adds a hit to
  // one phrase per call.
  chain3_scan(phrases, text, length, setting(cfg::SPAM_REJ_SIZE), [&](long p) {
    int i = chain3_match(phrases, text + p, length - p);
    if (i < 0) return true;
    int hits = chain3_hit(phrases, i);
    std::snprintf(reason, size_t(size), "spam_reject keyword (%s) %d hits",
                  phrases.words[size_t(i)].text.c_str(), hits);
    found = 1;
    return false;
  });
  return found;
}

// Reads text[len], so that byte must be readable. A body cut at BODY_MAX has more text there and
// is hashed at its full length.
int spam_skip_line(const char* text, int len) {
  if (len <= 49) return len;
  if (text[len] != 0) {
    debugmsg("spam_skip_line: warning no terminating null\n");
    return len;
  }
  int p = len;
  auto line_end = [&] {
    while (p > 0 && (text[p - 1] == '\r' || text[p - 1] == '\n')) p--;
  };
  line_end();
  // Drops the lone dot that ends an article, and the line end before it, so that the line removed
  // next is the last line of text.
  if (p > 0 && text[p - 1] == '.') {
    p--;
    line_end();
  }
  while (p > 0 && text[p - 1] != '\r') p--;
  // The cut falls on the "\r" before the last line: 52 bytes followed by "\r\nend\r\n" make 59 and
  // give 52. Bodies that differ in that last line alone therefore hash alike.
  int cut = p > 0 ? p - 1 : 0;
  return cut >= 50 ? cut : len;
}

// Takes one full limit off each count and stops at 0, so 7 hits under a limit of 5 become 2.
// Entries stay in the tables even at 0.
void spam_age() {
  const int dup_hits = setting(cfg::SPAM_DUP_HITS);
  const int dup_cross = setting(cfg::SPAM_DUP_CROSS);
  for (int c = 0; c < CHAINS; c++) {
    // Walks the chains and not the pool, because the pool also holds freed slots.
    for (int32_t i = dups.heads[size_t(c)]; i >= 0; i = dups.pool[size_t(i)].next) {
      dup_entry& e = dups.pool[size_t(i)];
      e.hits = int16_t(add_count(e.hits, -dup_hits));
      e.cross = int16_t(add_count(e.cross, -dup_cross));
    }
  }
  const int from_hits = setting(cfg::SPAM_FROM_HITS);
  const int from_cross = setting(cfg::SPAM_FROM_CROSS);
  // Subject keys sit among these entries, so their hits fall by SPAM_FROM_HITS too, not by
  // SPAM_SUBJECT_HITS.
  for (from_entry& e : froms.entries) {
    e.hits = int16_t(add_count(e.hits, -from_hits));
    e.cross = int16_t(add_count(e.cross, -from_cross));
  }
}

// The first test that refuses ends the testing, so an article refused as a duplicate leaves no
// mark on the phrase, sender or subject counts.
int spam_test(string_object* item, int groups, char* reason, int size) {
  if (!item || !str_data(item)) return 0;
  // The first call gets here as well, which is how the allow lists are read before they are
  // needed.
  if (!ss.aged || now() - ss.aged > AGE_EVERY) {
    imsg("Age spam data\n");
    spam_age();
    settings_read();
    ss.aged = now();
  }
  ss.counts.tested++;
  if (!ss.allow_hosts.empty()) {
    std::string host = posting_host(item);
    // An allowed article counts as tested but leaves the tables untouched.
    if (match_list(ss.allow_hosts.c_str(), host.c_str())) return 0;
  }
  if (!ss.allow_ihave.empty() && match_list(ss.allow_ihave.c_str(), ss.peer.c_str())) return 0;

  // Paired with the str_unlock below; a return added between the two would leave the article
  // locked.
  str_lock(item);
  int spam = 0;
  if (!feed_skip_dup() && spam_dup_test(item, groups, reason, size)) {
    ss.counts.dup++;
    spam = 1;
  }
  if (!spam && !feed_skip_filter()) {
    // Subject and From are scanned separately, as they may lie beyond the SPAM_REJ_SIZE bytes
    // looked at in the whole article.
    if (spam_reject_test(str_data(item), reason, size) ||
        spam_reject_test(header(item, "Subject", 100).c_str(), reason, size) ||
        spam_reject_test(header(item, "From", 100).c_str(), reason, size)) {
      ss.counts.phrase++;
      spam = 1;
    }
  }
  // One flag skips both the sender and the subject test.
  if (!spam && !feed_skip_from()) {
    if (spam_from_test(item, groups, reason, size)) {
      ss.counts.from++;
      spam = 1;
    } else if (spam_subject_test(item, reason, size)) {
      ss.counts.subject++;
      spam = 1;
    }
  }
  str_unlock(item);
  if (!spam) return 0;

  std::string subject = header(item, "Subject", 40);
  std::string path = next_copy(&ss.spam_copy, "spam_%d.tmp");
  if (path.empty()) {
    imsg("reject spam (%s) (%.40s)\n", reason, subject.c_str());
  } else {
    copy_keep(path, item);
    imsg("reject spam (%s) (%.40s) stored as %s\n", reason, subject.c_str(), path.c_str());
  }
  return 1;
}

void rules_reject_save(string_object* item) {
  if (!item) return;
  std::string path = next_copy(&ss.rules_copy, "rules_%d.tmp");
  if (path.empty()) return;
  imsg("Rule rejected message stored as (%s)\n", path.c_str());
  copy_keep(path, item);
}

// Each copy is saved before it is freed, and the reset afterwards drops the freed pointers
// together with the path index and the byte count.
void spam_copies_flush() {
  for (held_copy& c : held.copies) {
    str_save_copy(c.text, c.path.c_str());
    str_free(c.text);
  }
  held = held_copies{};
}

// Lists the phrases chain by chain, so the order is not that of the phrase files.
void show_filter(int ch) {
  for (int c = 0; c < CHAIN3_COUNT; c++) {
    for (int i = phrases.heads[size_t(c)]; i >= 0; i = phrases.words[size_t(i)].next) {
      const chain3_word& w = phrases.words[size_t(i)];
      manager_replyf(ch, "%08d %s\r\n", w.hits, w.text.c_str());
    }
  }
}

spam_counters spam_counts() {
  spam_counters c = ss.counts;
  c.phrases = int(phrases.words.size());
  return c;
}

void spam_tested_floor() {
  if (ss.counts.tested == 0) ss.counts.tested = 1;
}

void spam_set_blocks(int block_size, int blocks) {
  // Blocks of the old size cannot be reused. The entries still point into them until from_empty
  // below clears the table, so nothing may look up a key in between.
  froms.blocks.clear();
  froms.block_size = block_size > 0 ? block_size : BLOCK_SIZE;
  froms.blocks_max = blocks > 0 ? blocks : BLOCKS_MAX;
  from_empty();
}

// Phrases, the peer name and the sender block sizes stay. Held copies are freed without being
// written, and the zero aging time makes the next spam_test read the settings again.
void spam_reset() {
  dups = dup_table{};
  from_empty();
  ss.counts = spam_counters{};
  ss.aged = 0;
  ss.spam_copy = ss.rules_copy = 0;
  for (held_copy& c : held.copies) str_free(c.text);
  held = held_copies{};
}
