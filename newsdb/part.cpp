// The multi-part collector: see part.h.
#include "newsdb/part.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "store/le_bytes.h"

namespace {

// Both hash tables use this one modulus, so a key and a message-id may share a chain number while
// living in separate arrays.
constexpr int CHAINS = 2000;
// Highest fill position of a bucket. part_create puts one byte at this offset, so a bucket file is
// one byte longer than this.
constexpr long BUCKET_SIZE = 100000000;
constexpr int KEY_MAX = 300;     // keys of this length or more are not collected
constexpr int GRACE = 900;       // seconds of the first start
constexpr int COMPLETE_AT = 900; // series claiming more parts pass one by one
// Eight 4-byte numbers, two 2-byte string lengths and one closing byte: 32 + 4 + 1 = 37.
constexpr int RECORD = 37;       // part.idx record without its two strings

// Bucket and offset locate the stored bytes, and the record is valid only until that bucket is
// reused. part_bucket_clear must therefore remove it before anything is written over those bytes.
struct part_rec {
  int32_t bucket;  // bucket file that holds it
  int32_t offset;  // where "{" is
  // The 2 is for the braces: an article of 1000 bytes has length 1002.
  int32_t length;  // article length + 2
  int32_t count;   // m of the marker
  int32_t number;  // n of the marker
  part_rec* next;
};

// A set owns its two strings and its part records. It is reachable both from its key chain and
// through one id_node, and must leave both before it is freed.
struct part_set {
  char* key;        // subject text before the marker
  char* msgid;      // Message-ID of the article that opened the set
  part_rec* parts;  // newest first
  part_set* next;   // key chain
};

// Points to a set without owning it; part_set_free removes the node together with the set, so no
// node outlives its set.
struct id_node {
  part_set* set;
  id_node* next;
};

struct collector {
  bool off = true;
  bool sending = false;  // storing a complete set ourselves
  // Holds until part_init puts the configured number here.
  int buckets = 3;
  int32_t current = 0;   // bucket being filled
  int32_t fill = 0;      // fill position in it
  int32_t reserved = 0;  // kept as read from part.idx
  FILE* bucket = nullptr;
  // -1 while no bucket stream is open.
  int bucket_number = -1;
  FILE* index = nullptr;  // append stream of part.idx
  // 0 means that no grace applies.
  time_t grace_end = 0;
  int index_limit = 0;    // 0 until first used
  part_set* chains[CHAINS] = {};
  id_node* ids[CHAINS] = {};
  int parts_held = 0, sets_held = 0;
  double bytes_held = 0;
  int parts_in = 0;
  double bytes_in = 0;
  int parts_sent = 0;
  double bytes_sent = 0;
  // Counts only sets thrown out by part_bucket_clear, not those released or undone after a failed
  // write.
  double bytes_dropped = 0;
  int partial_posts = 0;
};
collector pc;

// Flushed and on disk: a part answered as held must survive a crash.
bool sync_stream(FILE* f) { return fflush(f) == 0 && fdatasync(fileno(f)) == 0; }

// No separator is added between directory and name, so config_dir has to supply it.
std::string work_file(const char* name) { return std::string(config_dir(cfg::WORKAREA)) + name; }

// The result lives in one static buffer that the next call overwrites. Callers that need two names
// must copy the first or ask again.
const char* part_bucket_name(int b) {
  static char name[1200];
  if (!*config_str(cfg::PART_DIR)) {
    emsg("part_dir must be defined, and the directory must exist!\n");
    torva_exit("part_dir not defined", __FILE__, __LINE__);
    return "";
  }
  std::snprintf(name, sizeof name, "%spart%d.dat", config_dir(cfg::PART_DIR), b);
  return name;
}

// The setting is read once and cached. A setting of 0 is read anew at each call, and part_reset
// clears the cache.
int part_index_limit() {
  if (!pc.index_limit) {
    pc.index_limit = int(config_num(cfg::PART_INDEX));
  }
  return pc.index_limit;
}

// An existing bucket is left as it is, because records in part.idx may still point into it.
void part_create(int b) {
  const char* name = part_bucket_name(b);
  if (FILE* f = std::fopen(name, "rb")) {
    std::fclose(f);
    return;
  }
  createdir(part_bucket_name(0));
  // The call for bucket 0 has just overwritten the static buffer that name points to, so the name
  // must be built again. For b = 2 the file created would otherwise be part0.dat.
  name = part_bucket_name(b);
  wmsg("part: Creating part bucket, may take some time... %s\n", name);
  FILE* f = std::fopen(name, "w+b");
  if (!f) {
    emsg("part: Could not create %s\n (%s)\n", name, std::strerror(errno));
    torva_exit("part_create", __FILE__, __LINE__);
    return;
  }
  // Seeking to 100,000,000 and writing one byte gives the file its full length. On failure the
  // file is removed, or the next start would find it and take it for a finished bucket.
  if (std::fseek(f, BUCKET_SIZE, SEEK_SET) != 0 || std::fputc('1', f) == EOF) {
    emsg("part: Could not extend bucket to 100mb %s\n (%s)\n", name, std::strerror(errno));
    std::fclose(f);
    std::remove(name);
    torva_exit("part_extend_failed", __FILE__, __LINE__);
    return;
  }
  // The byte may still sit in the stream buffer until now, so a full disk can first show up at the
  // close.
  if (std::fclose(f) != 0) {
    emsg("part: 2 Could not extend bucket to 100mb %s\n (%s)\n", name, std::strerror(errno));
    std::remove(name);
    torva_exit("part_extend_failed", __FILE__, __LINE__);
    return;
  }
  imsg_flush("part: Created bucket successfully \n");
}

// ---- sets and the message-id index --------------------------------------------

part_set* part_set_find(int chain, const char* key, const char* msgid) {
  // Sets are matched by the whole key, not just by its hash. The message-id matters only when a
  // new set is made: later parts of a series do not add theirs, so part_has_id knows only the
  // first.
  for (part_set* s = pc.chains[chain]; s; s = s->next) {
    if (std::strcmp(s->key, key) == 0) {
      debugmsg("part: Found existing multi part index entry %d (%.90s)\n", chain, key);
      return s;
    }
  }
  // The new set has no parts yet. Callers add one straight away, and part_incoming drops the set
  // again if that first part cannot be held.
  auto* s = static_cast<part_set*>(MEM_ALLOC(sizeof(part_set), MK_PARTS));
  s->key = mem_strdup(key, SK_PARTS);
  s->msgid = mem_strdup(msgid, SK_PARTS);
  s->parts = nullptr;
  s->next = pc.chains[chain];
  pc.chains[chain] = s;
  debugmsg("part: Created new multi part index entry %d (%.90s)\n", chain, key);
  auto* node = static_cast<id_node*>(MEM_ALLOC(sizeof(id_node), MK_PARTS));
  int ichain = lib_hash_mod(msgid, CHAINS);
  node->set = s;
  node->next = pc.ids[ichain];
  pc.ids[ichain] = node;
  pc.sets_held++;
  return s;
}

part_rec* part_add(part_set* s, int32_t bucket, int32_t offset, int32_t length, int32_t count,
                   int32_t number) {
  // The record goes to the head of the list. parts_complete relies on this to find the newest copy
  // of a number first, and part_incoming to undo a failed part.
  auto* p = static_cast<part_rec*>(MEM_ALLOC(sizeof(part_rec), MK_PARTS));
  *p = part_rec{bucket, offset, length, count, number, s->parts};
  s->parts = p;
  pc.parts_held++;
  pc.bytes_held += length;
  return p;
}

// Frees the set (already out of its key chain); the sum of its parts' lengths.
double part_set_free(part_set* s) {
  // The id chain is found by hashing msgid again, so that string must stay unchanged and allocated
  // until the node is unlinked. Nodes are compared by set pointer, so two sets with equal ids are
  // not confused.
  int ichain = lib_hash_mod(s->msgid, CHAINS);
  id_node** at = &pc.ids[ichain];
  while (*at && (*at)->set != s) at = &(*at)->next;
  if (!*at) {
    emsg("Could not find history parts entry to free\n");
    torva_exit("no history parts entry", __FILE__, __LINE__);
    return 0;
  }
  id_node* node = *at;
  *at = node->next;
  MEM_FREE(node, MK_PARTS);
  double bytes = 0;
  for (part_rec* p = s->parts; p;) {
    // The link has to be saved before the record is freed.
    part_rec* next = p->next;
    pc.parts_held--;
    pc.bytes_held -= p->length;
    bytes += p->length;
    MEM_FREE(p, MK_PARTS);
    p = next;
  }
  mem_strfree(s->key, SK_PARTS);
  mem_strfree(s->msgid, SK_PARTS);
  MEM_FREE(s, MK_PARTS);
  pc.sets_held--;
  return bytes;
}

// chain must be the hash of the set's key. The set is unlinked here first because part_set_free
// does not touch the key chains; a set that is not found in the chain is not freed.
void part_set_drop(int chain, part_set* s) {
  part_set** at = &pc.chains[chain];
  while (*at && *at != s) at = &(*at)->next;
  if (!*at) {
    emsg("Unable to find part to free\n");
    return;
  }
  *at = s->next;
  part_set_free(s);
}

// Parts may disagree on the count, so the highest one decides: with 1/2, 2/2 and 3/4 held, part 4
// is still awaited. A number held twice just sets the same flag again.
bool part_set_complete(const part_set* s) {
  if (!s->parts) return false;
  int most = 0;
  for (const part_rec* p = s->parts; p; p = p->next) most = p->count > most ? p->count : most;
  // A series claiming 901 parts is released as soon as its first part arrives; one claiming 900
  // still waits for all of them.
  if (most > COMPLETE_AT) return true;
  // One slot more than the count lets the part number be the index. Slot 0 takes a part 0/m, which
  // is accepted but not required by the check below.
  std::string present(size_t(most) + 1, '\0');
  for (const part_rec* p = s->parts; p; p = p->next)
    if (p->number >= 0 && p->number <= most) present[size_t(p->number)] = 1;
  for (int j = 1; j <= most; j++)
    if (!present[size_t(j)]) return false;
  return true;
}

// ---- part.idx ------------------------------------------------------------------

bool part_index_put(FILE* f, const part_rec* p, const char* key, const char* msgid) {
  // The lengths written are the clamped ones and match the bytes that follow, so the reader finds
  // the next record. Keys from part_incoming are already shorter than KEY_MAX.
  int klen = int(std::strlen(key)), mlen = int(std::strlen(msgid));
  klen = klen > KEY_MAX ? KEY_MAX : klen;
  mlen = mlen > KEY_MAX ? KEY_MAX : mlen;
  unsigned char r[RECORD];
  le_put32(r, p->bucket);
  le_put32(r + 4, p->offset);
  le_put32(r + 8, p->length);
  le_put32(r + 12, p->count);
  le_put32(r + 16, p->number);
  // Every record also carries the collector's write position at that moment. The reader keeps the
  // values of the last record, so no separate header is needed.
  le_put32(r + 20, pc.fill);
  le_put32(r + 24, pc.reserved);
  le_put32(r + 28, pc.current);
  le_put16(r + 32, klen);
  le_put16(r + 34, mlen);
  // A constant closing byte; part_index_read reads it but does not check it.
  r[36] = 10;
  return std::fwrite(r, 1, RECORD, f) == RECORD &&
         std::fwrite(key, 1, size_t(klen), f) == size_t(klen) &&
         std::fwrite(msgid, 1, size_t(mlen), f) == size_t(mlen);
}

// Must run after part_write, which sets the bucket and offset in the record and moves pc.fill past
// the part. The stream stays open between calls until a rewrite or a reset closes it.
bool part_index_append(const part_rec* p, const char* key, const char* msgid) {
  if (!pc.index) {
    std::string name = work_file("part.idx");
    pc.index = std::fopen(name.c_str(), "ab");
    if (!pc.index) {
      emsg("couldn't open %s\n", name.c_str());
      return false;
    }
  }
  bool ok = part_index_put(pc.index, p, key, msgid) && sync_stream(pc.index);
  if (!ok) emsg("Writing part index failed - is workarea disk full? \n (%s)\n", std::strerror(errno));
  return ok;
}

// Rebuilds the sets through the same two functions that incoming parts use, so the chains, the id
// index and the held counters all agree. Without a file, the collector starts empty.
void part_index_read() {
  imsg("part: Reading part index\n");
  std::string name = work_file("part.idx");
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return;
  int records = 0;
  double bytes = 0;
  char key[600], msgid[600];
  unsigned char r[RECORD];
  // A record cut short, as by a crash during an append, ends the loop; the complete records before
  // it are kept.
  while (std::fread(r, 1, RECORD, f) == RECORD) {
    // The lengths come from the file, so they are limited to 0..599. That keeps the reads inside
    // the 600-byte buffers and leaves room for the terminator.
    int klen = int16_t(le_get16u(r + 32)), mlen = int16_t(le_get16u(r + 34));
    klen = klen < 0 ? 0 : klen > 599 ? 599 : klen;
    mlen = mlen < 0 ? 0 : mlen > 599 ? 599 : mlen;
    if (std::fread(key, 1, size_t(klen), f) != size_t(klen)) break;
    if (std::fread(msgid, 1, size_t(mlen), f) != size_t(mlen)) break;
    key[klen] = 0;
    msgid[mlen] = 0;
    part_set* s = part_set_find(lib_hash_mod(key, CHAINS), key, msgid);
    part_add(s, le_get32(r), le_get32(r + 4), le_get32(r + 8), le_get32(r + 12), le_get32(r + 16));
    // Overwritten by each record, so the last one in the file sets where writing resumes.
    pc.fill = le_get32(r + 20);
    pc.reserved = le_get32(r + 24);
    pc.current = le_get32(r + 28);
    records++;
    bytes += le_get32(r + 8);
  }
  std::fclose(f);
  if (pc.current < 0 || pc.current >= pc.buckets) pc.current = 0;  // fewer buckets now
  if (pc.fill < 0 || pc.fill > BUCKET_SIZE) pc.fill = 0;
  imsg("part: read %d parts into index total %.2fmb/%dmb\n", records, bytes / 1000000.0,
       int(pc.buckets * (BUCKET_SIZE / 1000000)));
}

// Writes the sets now in memory as a whole new index. This is how released and dropped sets leave
// part.idx, since appending can only add records.
void part_index_rewrite() {
  // The append stream must be closed first. After the rename it would still write to the replaced
  // file, and those records would be lost; the next append opens the new one.
  if (pc.index) {
    std::fclose(pc.index);
    pc.index = nullptr;
  }
  std::string name = work_file("part.idx"), fresh = work_file("part.idx_new");
  FILE* f = std::fopen(fresh.c_str(), "wb");
  if (!f) {
    emsg("Could not create (%s)\n (%s)\n", fresh.c_str(), std::strerror(errno));
    return;
  }
  int sets = 0, parts = 0;
  bool ok = true;
  for (int c = 0; c < CHAINS && ok; c++) {
    for (part_set* s = pc.chains[c]; s && ok; s = s->next) {
      sets++;
      for (part_rec* p = s->parts; p && ok; p = p->next, parts++)
        ok = part_index_put(f, p, s->key, s->msgid);
    }
  }
  // The calls stand left of && so that the sync and the close run even after a failed write. The
  // data must be on disk before the rename makes it the index.
  ok = sync_stream(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  // The previous part.idx stays in place; only the unfinished copy is removed.
  if (!ok) {
    emsg("Writing part index failed - is workarea disk full? \n (%s)\n", std::strerror(errno));
    std::remove(fresh.c_str());
    return;
  }
  // rename replaces the old file in one step: a crash leaves one or the other
  if (std::rename(fresh.c_str(), name.c_str()) != 0) {
    emsg("Writing part index failed - is workarea disk full? \n (%s)\n", std::strerror(errno));
    return;
  }
  imsg("part: Re-written file part index with %d items %d parts\n", sets, parts);
}

// ---- buckets -------------------------------------------------------------------

bool part_bucket_open(int b) {
  // The one stream serves both writing and reading, at any position. Each user must therefore seek
  // first, which C also requires when an update stream changes between writing and reading.
  if (pc.bucket && pc.bucket_number == b) return true;
  if (pc.bucket) std::fclose(pc.bucket);
  pc.bucket = nullptr;
  // Reset before the open, so that a failure does not leave the old number beside a null stream.
  pc.bucket_number = -1;
  const char* name = part_bucket_name(b);
  // This mode neither creates nor truncates: a missing bucket is an error, and the parts already
  // in the file survive the open.
  pc.bucket = std::fopen(name, "r+b");
  if (!pc.bucket) {
    emsg("Could not open (%s) \n (%s)\n", name, std::strerror(errno));
    return false;
  }
  pc.bucket_number = b;
  return true;
}

// A set goes as a whole if even one part lies in the bucket, since the series would have a gap.
// With parts in buckets 0 and 1, clearing 1 drops both. Only the records go; the bytes in the file
// are untouched.
void part_bucket_clear(int b) {
  for (int c = 0; c < CHAINS; c++) {
    for (part_set** at = &pc.chains[c]; *at;) {
      part_set* s = *at;
      bool hit = false;
      for (part_rec* p = s->parts; p && !hit; p = p->next) hit = p->bucket == b;
      if (!hit) {
        // The link advances only past a set that is kept; after a removal it already refers to the
        // following set.
        at = &s->next;
        continue;
      }
      *at = s->next;
      pc.bytes_dropped += part_set_free(s);
    }
  }
  part_index_rewrite();
}

// At fill 99,999,000 a length of 1000 still fits exactly, while 2000 moves on. With three buckets
// the order is 0, 1, 2, 0.
void part_bucket_next(long length) {
  if (pc.fill + length <= BUCKET_SIZE) return;
  // The new position is set before the clearing, because the rewrite inside it stores fill and
  // current in every record.
  pc.fill = 0;
  pc.current = pc.current + 1 >= pc.buckets ? 0 : pc.current + 1;
  imsg("part: Moving onto next bucket %d\n", int(pc.current));
  part_bucket_clear(pc.current);
}

// With fill 500 and a length of 1000, the brace goes to 500, the text to 501..1500, the closing
// brace to 1501, and fill becomes 1502. Fill moves only after the sync, so the next part reuses
// the space of a failed one.
bool part_write(part_rec* p, const char* text, int length) {
  if (!part_bucket_open(pc.current)) return false;
  p->bucket = pc.current;
  p->offset = pc.fill;
  p->length = length + 2;
  FILE* f = pc.bucket;
  if (std::fseek(f, pc.fill, SEEK_SET) != 0 || std::fputc('{', f) == EOF ||
      std::fwrite(text, 1, size_t(length), f) != size_t(length) || std::fputc('}', f) == EOF ||
      !sync_stream(f))
    return false;
  pc.fill += length + 2;
  return true;
}

// ---- releasing a complete set ---------------------------------------------------

// What became of one part of a released set.
enum class sent_as { stored, present, failed };

// Stores a part of a released set. Its set's ids are still held here and
// must not make it a duplicate of itself.
int store_released(string_object* item, const item_origin& origin) {
  hist_parts_ignore_scope own_ids;
  return item_store(item, origin);
}

// Reads one part back and checks both braces before storing it. For an article of 1000 bytes the
// record says 1002: one brace is read alone, then 1001 bytes, of which the last must be the other
// brace.
sent_as part_send(const part_rec* p, const item_origin& origin) {
  if (!part_bucket_open(p->bucket)) {
    imsg("part: Cannot send part as bucket file disappeared\n");
    part_error_log("part: Cannot send part as bucket file disappeared\n");
    return sent_as::failed;
  }
  FILE* f = pc.bucket;
  if (std::fseek(f, p->offset, SEEK_SET) != 0) {
    part_error_log("part: Cannot send part as seek failed\n");
    emsg("part: send seek failed\n (%s)\n", std::strerror(errno));
    return sent_as::failed;
  }
  int first = std::fgetc(f);
  if (first == EOF) {
    part_error_log("part: Cannot send part as fread failed\n");
    emsg("part: read byte failed\n");
    return sent_as::failed;
  }
  if (first != '{') {
    part_error_log("part: Cannot send part as item corrupt\n");
    emsg("part: read missing left brace item gone?\n");
    return sent_as::failed;
  }
  // The text plus its closing brace. Less than 1 means a recorded length below 2, which cannot
  // hold both braces.
  const long rest = long(p->length) - 1;
  if (rest < 1) {
    part_error_log("part: Cannot send part as end of message faulty\n");
    emsg("part: last byte wrong\n");
    return sent_as::failed;
  }
  string_object* item = str_new_size(rest);
  str_set_length(item, rest);
  sent_as result = sent_as::failed;
  if (std::fread(str_data(item), 1, size_t(rest), f) != size_t(rest)) {
    part_error_log("part: Cannot send part as fread2 failed\n");
    emsg("part: read item failed\n");
  } else if (str_data(item)[rest - 1] != '}') {
    part_error_log("part: Cannot send part as end of message faulty\n");
    emsg("part: last byte wrong\n");
  } else {
    // The closing brace was needed only for the check and must not become part of the article.
    str_truncate(item, rest - 1);
    int stored = store_released(item, origin);
    if (stored) {
      imsg("part: Sent part %d/%d ok\n", int(p->number), int(p->count));
      pc.parts_sent++;
      pc.bytes_sent += double(rest - 1);
      result = sent_as::stored;
    } else if (item_was_duplicate()) {
      // Already stored on its own (the first-start grace lets parts through).
      imsg("part: Part %d/%d already stored\n", int(p->number), int(p->count));
      result = sent_as::present;
    } else {
      imsg("part: One part of multi part message rejected %.200s\n", msg_reason());
      part_error_log("part: One part of multi part message rejected %.200s\n", msg_reason());
    }
  }
  // The item is freed here whether it was stored, already present or rejected.
  str_free(item);
  return result;
}

// Stores the parts of a complete set in number order; `passing` (or null) is
// a part that goes on to be stored by the acceptance itself, so it is left
// out here and counts as stored.
void parts_complete(part_set* s, const part_rec* passing, const item_origin& origin) {
  int most = 0;
  for (const part_rec* p = s->parts; p; p = p->next) most = p->count > most ? p->count : most;
  int found = 0, sent = 0;
  // Starts at 0 so that a part 0/m is stored too, ahead of part 1. If a number is held twice, only
  // the newest copy is sent, and found counts the number once.
  for (int j = 0; j <= most; j++) {
    const part_rec* newest = nullptr;
    for (const part_rec* p = s->parts; p && !newest; p = p->next)
      if (p->number == j) newest = p;
    if (!newest) continue;
    found++;
    // Compared by number, which is enough because each number is sent at most once.
    if (passing && newest->number == passing->number)
      sent++;
    else
      sent += part_send(newest, origin) != sent_as::failed;
  }
  imsg("part: parts_complete, Stored %d parts of %d\n", found, most);
  // Only a mixed result counts as partial: 3 of 5 does, none of 5 does not. Parts that were
  // already present count as sent.
  if (sent > 0 && sent < found) {
    pc.partial_posts++;
    imsg("part: Post only partially successful %d/%d/%d\n", sent, found, most);
    part_error_log("part: Post only partially successful %d/%d/%d %.80s\n", sent, found, most,
                   s->key);
  }
}

// Clears in ring order from the bucket after the current one, so the oldest parts go first: with
// four buckets and current 1, the order is 2, 3, 0. It stops once the limit is met and never picks
// the current bucket, so the count can stay above the limit.
void part_keep_within_limit() {
  const int limit = part_index_limit();
  for (int b = pc.current + 1; b < pc.buckets && pc.parts_held > limit; b++) {
    imsg("part: Too many parts in index %d, clearing bucket %d, In torva.conf part_index=%d\n",
         pc.parts_held, b, limit);
    part_bucket_clear(b);
  }
  for (int b = 0; b < pc.current && pc.parts_held > limit; b++) {
    imsg("part: Too many parts in index %d, clearing bucket %d\n", pc.parts_held, b);
    part_bucket_clear(b);
  }
}

}  // namespace

// ---- interface ------------------------------------------------------------------

int part_init() {
  // Starting from a clean state keeps a second call from adding the index to sets already held.
  part_reset();
  if (!*config_str(cfg::PART_DIR)) return 0;
  pc.off = false;
  // Must be set before part_index_read, which checks the stored bucket number against it.
  pc.buckets = int(config_num(cfg::PART_BUCKETS));
  for (int b = 0; b < pc.buckets; b++) part_create(b);
  part_index_read();
  imsg("part: after init, upto %d in bucket %d of %d\n", int(pc.fill), int(pc.current),
       pc.buckets);
  // This empty file marks that a start has already happened. While it exists no grace is given, so
  // the grace applies once per work area.
  std::string old = work_file("part.old");
  if (!file_exists(old.c_str())) {
    pc.grace_end = now() + GRACE;
    if (FILE* f = std::fopen(old.c_str(), "wb")) std::fclose(f);
  }
  return 1;
}

int part_incoming(const char* subject, const char* msgid, const char* text, int length,
                  const item_origin& origin) {
  if (pc.off || pc.sending) return 0;
  // In the first-start grace every part is also stored as it comes.
  const bool passes = pc.grace_end && now() < pc.grace_end;
  // Only the first 302 characters of the subject are looked at; a marker beyond them is not seen.
  char head[303];
  std::snprintf(head, sizeof head, "%s", subject ? subject : "");
  char before[600], file[110];
  int n = 0, m = 0;
  if (!subject_parts(head, before, file, &n, &m)) return 0;
  imsg("part: Incoming multi part message %d/%d  %.80s\n", n, m, head);
  if (std::strlen(before) >= size_t(KEY_MAX) || m < 2) return 0;

  // Must come before the set is looked up: moving to the next bucket can free sets, and a pointer
  // taken earlier could then dangle.
  part_bucket_next(long(length) + 2);
  const int chain = lib_hash_mod(before, CHAINS);
  part_set* s = part_set_find(chain, before, msgid ? msgid : "");
  part_rec* p = part_add(s, pc.current, pc.fill, length + 2, m, n);
  // A part that is not safely on disk is not held: the article goes on as
  // usual rather than being answered as stored and lost.
  if (!part_write(p, text, length) || !part_index_append(p, s->key, s->msgid)) {
    emsg("part: Could not hold part %d/%d, storing it normally\n", n, m);
    // part_add put the record at the head, so this unlinks it. A set left without parts has to go
    // as well, or part_has_id would report an article that is not held.
    s->parts = p->next;
    pc.parts_held--;
    pc.bytes_held -= p->length;
    MEM_FREE(p, MK_PARTS);
    if (!s->parts) part_set_drop(chain, s);
    return 0;
  }
  pc.parts_in++;
  pc.bytes_in += p->length;

  if (part_set_complete(s)) {
    pc.sending = true;
    cmdstat_mark(TIMER_PARTSND);
    // During the grace the completing part is left out because the caller will store it after the
    // 0 below. Earlier parts stored the same way come back as duplicates and count as present.
    parts_complete(s, passes ? p : nullptr, origin);
    cmdstat_done(TIMER_PARTSND);
    // This frees p as well as s, so neither may be used from here on.
    part_set_drop(chain, s);
    pc.sending = false;
    // the released set must not come back as held after a restart
    part_index_rewrite();
  }
  part_keep_within_limit();

  if (passes) {
    imsg("part: Letting multi part item thru still as we have just started %d, part_index=%d\n",
         int((pc.grace_end - now()) / 60), part_index_limit());
    return 0;
  }
  return 1;
}

int part_has_id(const char* id) {
  if (pc.off || !id) return 0;
  // The hash only selects the chain; the full string comparison decides.
  for (id_node* n = pc.ids[lib_hash_mod(id, CHAINS)]; n; n = n->next)
    if (std::strcmp(n->set->msgid, id) == 0) return 1;
  return 0;
}

long part_age() {
  int prev = pc.current - 1 < 0 ? 0 : pc.current - 1;
  int next = pc.current + 1 >= pc.buckets ? 0 : pc.current + 1;
  // Copied into a string because the later call for the next bucket reuses the static name buffer.
  std::string prev_name = part_bucket_name(prev);
  time_t prev_time = file_mtime_err(prev_name.c_str());
  imsg("part_age last,  %s %d\n", prev_name.c_str(), int(prev_time));
  std::string next_name = part_bucket_name(next);
  time_t next_time = file_mtime_err(next_name.c_str());
  imsg("part_age next, %s %d\n", next_name.c_str(), int(next_time));
  return long(prev_time - next_time);
}

const char* part_status() {
  static char text[600];
  text[0] = 0;
  if (pc.off) return text;
  // The + 1 avoids a division by zero before any part has come in. Sizes are in units of 1,000,000
  // bytes, and the age in seconds is divided by 60 for minutes.
  std::snprintf(text, sizeof text,
                "Parts %d:%d %.0fmb, In %d %.0fmb, Complete %d %.0fmb, %.0f%%, \r\n"
                "Drop %.0fmb, Err %d Rotated %d minutes ago, Upto %d %0.2f %d\r\n",
                pc.parts_held, pc.sets_held, pc.bytes_held / 1000000, pc.parts_in,
                pc.bytes_in / 1000000, pc.parts_sent, pc.bytes_sent / 1000000,
                pc.bytes_sent * 100 / (pc.bytes_in + 1), pc.bytes_dropped / 1000000,
                pc.partial_posts, int(part_age() / 60), int(pc.current),
                double(pc.fill) / double(BUCKET_SIZE), pc.buckets);
  return text;
}

// Sets appear in hash chain order, not by arrival, and the parts of each set in list order.
int part_showindex(int channel) {
  char line[400];
  for (int c = 0; c < CHAINS; c++) {
    for (const part_set* s = pc.chains[c]; s; s = s->next) {
      std::snprintf(line, sizeof line, "Item %.70s\r\n", s->key);
      chan_puts(channel, line);
      for (const part_rec* p = s->parts; p; p = p->next) {
        std::snprintf(line, sizeof line, "Part %d/%d at %d len %d bucket %d\r\n",
                      int(p->number), int(p->count), int(p->offset), int(p->length),
                      int(p->bucket));
        chan_puts(channel, line);
      }
    }
  }
  return 1;
}

void part_error_log(const char* format, ...) {
  char message[1000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  // The file is opened and closed on each call, so no stream is kept. If it cannot be opened, the
  // message is dropped silently.
  std::string name = std::string(config_dir(cfg::LOGDIR)) + "parterr.log";
  FILE* f = std::fopen(name.c_str(), "ab");
  if (!f) return;
  time_t t = now();
  char stamp[32];
  ctime_r(&t, stamp);
  // The first 19 characters of the ctime text end with the seconds, which leaves out the year and
  // the newline, as in "Thu Jan  1 00:00:00".
  std::fprintf(f, "%.19s: s%d %s", stamp, slave_id(), message);
  long size = std::ftell(f);
  std::fclose(f);
  // Past 200,000 bytes the whole log is removed, including the line just written; the next message
  // starts a new one.
  if (size > 200000) std::remove(name.c_str());
}

void part_reset() {
  for (int c = 0; c < CHAINS; c++) {
    while (pc.chains[c]) {
      // The head is unlinked before it is freed. part_set_free also removes the set's id node, so
      // both tables end up empty.
      part_set* s = pc.chains[c];
      pc.chains[c] = s->next;
      part_set_free(s);
    }
  }
  if (pc.bucket) std::fclose(pc.bucket);
  if (pc.index) std::fclose(pc.index);
  // The streams must be closed before this, as the assignment overwrites their pointers. It also
  // turns the collector off until part_init runs again.
  pc = collector{};
}
