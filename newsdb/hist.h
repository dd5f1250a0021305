// The history: the server's memory of message-ids.
//
// Two files in the HISTORY directory:
//
//   history.dat  text, one line per id in order of arrival, only appended to:
//                  <id> TAB <arrival>~<expires>~<date> TAB <group>/<n> <group>/<n> LF
//                the three times in decimal seconds (0 when unknown); every
//                pair followed by one blank; no pairs for an id remembered
//                without an article.
//   history.idx  little-endian 32-bit words in 12-byte records:
//                  (5, 5, 5)             format mark
//                  (N, 0, 0)             bucket count
//                  (bucket, offset, check) per line, in the order of adding
//                The offset word is read unsigned, so a line must start below
//                4 GiB - 1 (HIST_OFFSET_LIMIT); hist_add refuses ids once
//                history.dat reaches that. A file that does not begin 5, 5 is of
//                an old format and is rebuilt from history.dat.
//
// In memory: the hash index (N chain heads over 12-byte nodes taken from
// large blocks; links are 32-bit slot numbers), an add buffer of lines not yet
// written, the index records not yet appended to history.idx, one sequential
// reader of history.dat, a ring of ids being offered, and the last answer of
// hist_seen.
//
// Durability: hist_add only holds the line. hist_commit hands every held line
// to the system with write(2) and indexes it. The line of a stored article,
// whose index records are written already, may stay held a little longer
// (hist_commit_soon): until HIST_SOON_MAX lines are held, the next
// hist_commit (the background pass makes one each second, an orderly stop
// one) or the next walk over history.dat (hist_seek, hist_seek_time). A
// kill loses those lines; the start after it finds the newest articles of
// the store whose ids the history lacks and gives them their lines again
// (hist_recover_after_crash, newsdb/hist_maint.h), so a stored article is
// known by its id after any kill. Every other line is handed over at its
// hist_commit. Held lines answer lookups as if written. Index records are
// batched and may lag: loading indexes every line of history.dat past the
// last record of history.idx (and appends the records), and cuts a partial
// last line left by a crash.
//
// The writer also keeps its index in history.shared (layout in hist.cpp),
// a mirror whose nodes are the writer's own once it is made (page cache,
// not memory of the writer's) and that every slave maps: a slave looks ids
// up there, the ones the writer wrote a moment ago included, and keeps no
// index of its own, so the group holds one index however many slaves it
// runs. While that file is missing or made for another history.dat (the
// writer has not loaded yet, an expire's switch) a slave loads the index as
// the writer does and then follows history.dat: a lookup that misses, and
// hist_follow, first index the whole lines the writer appended since, and a
// history.dat replaced by another file or cut shorter is loaded anew; it
// goes back to the writer's index as soon as a fitting one appears. A slave
// cannot see the lines the writer still holds. A read-only server keeps the
// index its start loaded.
//
// Only the writer (not a slave or read-only server, not the expire process)
// changes the files; it holds an exclusive advisory lock on history.lock in
// the HISTORY directory from its first open to its end, so a second server on
// the same directories cannot append.
//
// Every text a lookup or the reader returns lies in a buffer of this unit and
// stays valid until the next history call. Offsets are 64-bit, times are
// time_t. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "lib/msgid.h"

struct string_object;

inline constexpr int HIST_ID_MAX = 200;          // longest id hist_add takes
// The index build and the history rebuild read ids back from history.dat
// and cut them only as a guard against a damaged line: both bounds lie past
// any id hist_add writes, so every id a line holds is taken whole.
inline constexpr int HIST_BUILD_ID_MAX = 500;    // the index build hashes at most this much of an id
inline constexpr int HIST_REBUILD_ID_MAX = 600;  // the rebuild looks up at most this much of an id
inline constexpr int HIST_GROUPS_MAX = 10000;    // longest groups text
inline constexpr int HIST_LINE_LONG = 8000;      // the reader skips longer lines
inline constexpr int MID_MAX = MSGID_MAX;        // longest id mid_check accepts
inline constexpr int HIST_CHECK_MOD = 98765;     // check values are below this
inline constexpr int HIST_ADD_MAX = 800;         // add buffer entries
inline constexpr int HIST_ADD_WRITE = 798;       // written out at this many
inline constexpr int HIST_SOON_MAX = 64;         // lines hist_commit_soon leaves held
inline constexpr int64_t HIST_OFFSET_LIMIT = 0xFFFFFFFFLL;  // first offset not indexable

// Bucket and check value of an id (bytes up to its first '>'), N buckets.
struct hist_key {
  int bucket;
  int check;
};
hist_key str_hash(const char* id, int n);
// Bucket count of an index built here: the most the format allows. A chain
// head costs 4 bytes (2.4 MB in all), and the count stays until expiry
// rewrites the history, so it must keep chains short while the history grows
// to millions of ids. A prime, since the hash multiplies by 8: with a count
// divisible by 8 the low bits depend only on the last bytes before '>',
// which ids of one domain share.
inline constexpr int HIST_BUCKETS_NEW = 599999;
// The smallest prime at or above n (n at most a few million): every bucket
// count the maintenance chooses goes through here, for the reason above.
int hist_bucket_count(int n);

// ---- Loading and writing -----------------------------------------------------

// The writer's lock on history.lock, taken at start before anything is
// written (it is kept to the end): 1, or 0 with the reason in `reason`;
// logs nothing. Other processes need none (1).
int hist_lock_writer(char* reason, size_t size);
// Loads history.idx (or builds it from history.dat) at start; 1, or 0 when
// history.dat is corrupt. The writer and a slave index the lines past the
// last record of history.idx (in memory only, for a slave); the expire
// process only opens history.dat.
int hist_load();
// Closes, reopens and loads the index again (built from history.dat when
// history.idx is missing or old); 1 or 0 as hist_load.
int hist_reload();
// Adds a line for the id to the add buffer; 1, or 0 refused (bad or too long
// id, groups text too long or with control bytes, history.dat full, or held
// lines that cannot be written filling the buffer).
int hist_add(const char* id, const char* date, const char* expires, const char* groups);
// As hist_add with the arrival taken from the date (when within 300 days of
// the loop clock).
int hist_add_dated(const char* id, const char* date, const char* expires, const char* groups);
// Writes every held line to history.dat (write(2)) and indexes it; records for
// history.idx stay batched. 1 when nothing is held any more, 0 when lines
// could not be written (they stay held and are tried again).
int hist_commit();
// hist_commit for the line of an article the store holds (its index records
// written): the held lines may wait while fewer than HIST_SOON_MAX are held
// and the last write left none behind. 1 held or written, 0 as hist_commit.
int hist_commit_soon();
// Lines held now.
int hist_held();
// Slave: indexes the whole lines the writer appended since the last look
// (the background pass, once a second); nothing elsewhere.
void hist_follow();
// Writes the held lines and the held index records.
void hist_flush();
// Closes the reader's handle (reopened at its next use).
void hist_close();

// ---- Questions ------------------------------------------------------------------

// True when the id is well formed: one <...> with no blank, control byte or
// second '<' inside, nothing after the '>', at most MID_MAX characters.
bool mid_check(const char* id);
// The history line of the id (a line still held keeps its LF), or null.
const char* hist_exists(const char* id);
// Where the article of the id was filed. *group on entry is the preferred
// group (negative: none); 1 with *group and *number set, 0 not found.
int hist_find(const char* id, int* group, int* number);
// 1 when the id is in the history or held by the multi-part collector.
int hist_seen(const char* id);
// What hist_offer answers. An id only offered elsewhere is wanted later:
// that offer may still fail, so the peer must not drop the id.
inline constexpr int HIST_OFFER_NEW = 0;        // remembered for this channel
inline constexpr int HIST_OFFER_SEEN = 1;       // in the history (or held in parts)
inline constexpr int HIST_OFFER_ELSEWHERE = 2;  // being offered on another channel
// The answer for the id offered on the channel; a new id is remembered for
// it until its transfer ends, the channel closes or the ring of the last 200
// offers passes it.
int hist_offer(const char* id, int chan);
// The channel's transfer of the id ended (stored, refused or failed): other
// channels may be offered it again.
void hist_offer_end(const char* id, int chan);
void hist_offer_drop(int chan);
// Makes the index entry of the id stop matching until the next load; 1 or 0.
int hist_forget(const char* id);
// While set, ids held by the multi-part collector do not count as seen.
void hist_parts_ignore(int flag);
// hist_parts_ignore set for a scope (the collector storing a completed
// series) and back to what it was after it, whatever way it is left.
struct hist_parts_ignore_scope {
  int before;
  hist_parts_ignore_scope();
  ~hist_parts_ignore_scope();
  hist_parts_ignore_scope(const hist_parts_ignore_scope&) = delete;
  hist_parts_ignore_scope& operator=(const hist_parts_ignore_scope&) = delete;
};

// ---- Sequential reading ---------------------------------------------------------

// The line starting at the offset (without LF), or null; the reader continues
// after it. The writer's held lines are written first.
const char* hist_seek(int64_t offset);
// The next line, or null at the end of the file.
const char* hist_next();
// File offset just past the last line returned.
int64_t hist_tell();
// Text of history.dat from the offset holding a whole line after the partial
// first one, or null.
const char* hist_read_at(int64_t offset);
// The first line whose arrival is later than t, or null (NEWNEWS). The
// writer's held lines are written first.
const char* hist_seek_time(time_t t);

// ---- Fields of a line (the line is not changed) ----------------------------------

time_t hist_line_arrival(const char* line);
time_t hist_line_expires(const char* line);
time_t hist_line_date(const char* line);
// Iterator over the group/number pairs: name of the first or next pair (null
// at the end; static buffer) and the number of the pair returned last. The
// pairs are copied at hist_groupfirst.
const char* hist_groupfirst(const char* line);
const char* hist_groupnext();
int hist_groupnum();
// Group number (-1 unknown here or malformed) and article number (0 when
// malformed) of pair n (from 0).
int hist_line_group(const char* line, int n);
int hist_line_number(const char* line, int n);

// ---- Status -----------------------------------------------------------------------

// Size of history.dat in thousands of bytes.
long hist_size_k();
// The status line in one string object of this unit, or a static buffer
// (hist_status_line is declared in lib/hooks.h).
string_object* hist_status_text();

// ---- For history maintenance and the benchmark ----------------------------------

// Fast mode: hist_seen answers 0 for every id. Lookup trace: every candidate
// of hist_exists is logged.
void hist_set_fast(int on);
int hist_is_fast();
void hist_set_trace(int on);
// Length of history.idx when it was last loaded (the catch-up starts there).
int64_t hist_idx_mark();
void hist_idx_mark_set(int64_t mark);
// Set by every hist_seek; a walker that looks ids up in between checks and
// clears it.
int hist_repositioned();
void hist_repositioned_clear();

struct hist_index_stats {
  int buckets;          // N; 0 when no index is loaded
  int buckets_used;     // buckets with a chain
  int64_t nodes;        // nodes in use
  int longest;          // longest chain
  int64_t node_bytes;   // bytes reserved by node blocks
  int64_t head_bytes;   // bytes of the chain heads
};
hist_index_stats hist_stats();

// Number of open attempts of history.dat before the process gives up (one
// second apart; 1200 unless set).
void hist_set_open_tries(int tries);

// ---- For history maintenance (newsdb/hist_maint) ---------------------------------

inline constexpr int HIST_FORMAT_MARK = 5;       // words of the first record
inline constexpr uint32_t HIST_FREE_SLOT = 0xFFFFFFFFu;

// A node of the index in memory. Links are slot numbers + 1; 0 ends a chain.
struct hist_node {
  uint32_t offset;  // start of the line in history.dat; HIST_FREE_SLOT when free
  int32_t check;    // check value of the id (raised by hist_forget)
  uint32_t next;    // link of the next node of the chain
};
static_assert(sizeof(hist_node) == 12);

// One block of the node allocator: slot i has the link first + i + 1. The
// slots belong to this unit and stay valid until the process ends.
struct hist_block_view {
  hist_node* slots;
  int count;       // slots
  int used;        // the block's count of slots in use
  uint32_t first;  // slot number of slots[0]
};
int hist_block_count();
hist_block_view hist_block_at(int b);

// Bucket count of the index in memory; 0 when none is loaded.
int hist_buckets();
// Nodes in the chain of a bucket (0 when out of range).
int hist_chain_length(int bucket);
// Frees the index and sets up an empty one of n buckets. With header the
// two header records of a fresh history.idx are held for writing. 1, or 0
// when memory ran out (no index is left in memory).
int hist_index_fresh(int n, bool header);
// Puts a node at the head of its chain, in memory only.
void hist_index_put(hist_key key, int64_t offset);
// Drops the records held for history.idx: they describe a history that is
// being replaced.
void hist_idx_held_drop();

// The history.idx format, for a new index written elsewhere.
void hist_idx_put_header(std::vector<int32_t>* words, int n);
void hist_idx_put_record(std::vector<int32_t>* words, hist_key key, int64_t offset);
// Appends words to an index file (created with mode 0770): 1 written, 0 the
// file could not be opened, -1 a short write (a partly written record is cut
// off again; errno tells why).
int hist_idx_append(const char* path, const int32_t* words, size_t count);
// Adds every whole record of the open index file fd from offset `from` on to
// the index in memory (which must be loaded). A record whose bucket is out
// of range is logged with corrupt_format (word index within the piece read,
// bucket, offset) and skipped. *added counts the nodes added; *last (when not
// null) is raised to the highest line offset seen. Returns the offset just
// past the last whole record.
int64_t hist_idx_load(int fd, int64_t from, const char* corrupt_format, int* added, int64_t* last);
