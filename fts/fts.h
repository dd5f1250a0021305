// Full-text search index: files, configuration, opening and switching.
//
// One library serves the writer (vorn -fts, write mode) and the readers
// (server processes, read-only). The index lives in one directory; every
// number that is not text is little-endian:
//   fts.conf     settings: headers, item_words, word_max, word_total,
//                index_time, max_groups, index_numbers, index_asian
//   words.fts    24-byte word records, appended; a record's offset names
//                the word: int32 first block (-1 none), int32 write position
//                (-1 none), int16 free slots, int16 count (-1 for a new
//                word, kept below 30000), 12 bytes word, NUL-padded
//   point.fts    7-byte references: int16 group index (-1 link or end, -2
//                free slot), int32 article number (link: next block, end:
//                -1), uint8 score; pointx.fts (index_time) adds uint16 days
//                since 1970. The first record is a scratch end record that
//                no chain starts at. A word's chain is blocks of references,
//                free slots, then a link or end record.
//   hash1.fts    20000 int32: where each word-hash bucket starts in hash2
//   hash2.fts    per bucket the words.fts offsets of its words, then -1
//   groups.fts   "name:index:0" lines and "total_items:N:N" lines
//   count.fts    "total_items:N:N\n": the number of indexed articles,
//                replaced whole (temp + rename) at each writer checkpoint;
//                it wins over the total lines of groups.fts, which an index
//                without it (or with a damaged one) goes by
//   switch.fts   readers must reopen (text for people only)
//   rotate.fts   an expiry is rotating the files: readers do not open or
//                switch; a writer that finds it completes the rotation
//   expire.del, expire.do   articles to remove ("group number" lines)
//   words_n, groups_n, point_n (new versions), words_o, groups_o, point_o
//   (replaced by the last expiry), hash1_n, hash2_n (being written).
//
// Durability: the hash files are written as _n files, synced and renamed
// over the live ones, so a reader never finds them half written. The writer
// writes references into the point file before it rewrites the word
// records that point at them. Offsets are 32-bit: the point file never grows
// past 2,147,483,647 bytes.
//
// A reader holds one generation: hash1 and hash2 (open and mapped), words
// and point (open descriptors) and the group table. Each search first looks
// whether hash1.fts is still the generation's file (one stat); when the
// writer has published new hash files since, the new generation is opened
// (the old one stays in use while a rotation is marked or the opening
// fails). References the writer adds to known words are visible at once,
// since words and point are read live; new words and groups come with the
// next published generation. The writer publishes at its checkpoints (at
// most every FTS_PUBLISH_SECONDS), at its switch rule and at the end of a
// run. Write failures end the program, and so does a writer's index file
// that cannot be opened (a directory not there or not writable): its queue
// stays for the next run. Single-threaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr int FTS_HASH = 20000;        // buckets of the hash files
inline constexpr int FTS_WORD_LEN = 12;       // stored bytes of a word
inline constexpr int FTS_WORD_REC = 24;       // a words.fts record
inline constexpr int FTS_COUNT_MAX = 30000;   // references a word takes
inline constexpr int64_t FTS_OFFSET_MAX = 2147483647;
inline constexpr int FTS_PUBLISH_SECONDS = 2;  // least time between checkpoint publications
// Body words taken from an article when fts.conf does not say: a long text
// article (some 60 KB) whole, while an article of encoded data adds a
// bounded number of references.
inline constexpr int FTS_ITEM_WORDS = 10000;

// fts.conf.
struct fts_config {
  std::string headers;              // header-line prefixes indexed (with case)
  int item_words = FTS_ITEM_WORDS;  // body words looked at, beyond the first
  int word_max = 0;                 // percent bound of an expiry (bound >= 100)
  int word_total = 30000;           // records read for one word
  bool index_time = false;
  int max_groups = 60000;
  bool index_numbers = false;
  bool index_asian = false;
  std::unordered_map<std::string, std::string> values;  // key (lower) -> text
};

// A word of the writer's table: its record and where it lies in words.fts.
struct fts_word {
  int32_t first = -1;   // first block in the point file
  int32_t wpos = -1;    // where the next reference goes
  int16_t free = -1;    // free slots left in the current block
  int16_t count = -1;   // references written (-1 for a new word)
  char word[FTS_WORD_LEN] = {};
  int32_t offset = 0;   // in words.fts
};

// A reference (group index, article number, score, date in days).
struct fts_ref {
  int32_t group = 0;
  int32_t number = 0;
  int32_t score = 0;
  int32_t date = 0;
};

// Transparent string hashing so a word is found by a string_view.
struct fts_text_hash {
  using is_transparent = void;
  // FNV-1a: words and group names are short, a cheap hash wins.
  size_t operator()(std::string_view s) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return size_t(h);
  }
};
using fts_name_map = std::unordered_map<std::string, int, fts_text_hash, std::equal_to<>>;

// A slot of the writer's word table: a word's stored 12 bytes (NUL-padded)
// and its index in the table, -1 for a free slot. Open addressing keeps a
// look-up, done for every word of every article, to one cache line.
struct fts_word_slot {
  char word[FTS_WORD_LEN] = {};
  int32_t index = -1;
};

// A file a reader holds for its generation: open, and mapped whole when it
// is not empty. Holding it keeps its inode number from a later file.
struct fts_held {
  int fd = -1;
  ino_t ino = 0;  // 0: the file was missing
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// The library's state (one index per process).
struct fts_state {
  std::string dir;           // the index directory
  bool readonly = true;
  bool ready = false;        // tables loaded, files of this generation open
  fts_config conf;
  int recsize = 7;           // 7, or 9 with index_time
  std::string point_name;    // "point.fts" or "pointx.fts"
  // Groups: names by index, and index by name.
  std::vector<std::string> names;
  fts_name_map group_index;
  int groupmax = 0;
  long total_items = 0;
  long total_written = 0;    // total_items at the last total line
  long total_saved = -1;     // total_items in count.fts, -1 unknown
  // The writer's word table (write mode only).
  std::vector<fts_word> words;
  std::vector<fts_word_slot> word_slots;  // a power of two, at most half used
  // Files for work: the writer opens them per operation; a reader opens
  // them with its generation and keeps them until the next switch.
  int point_fd = -1, words_fd = -1;
  int64_t point_size = 0, words_size = 0;
  // The point file mapped shared over the whole 32-bit offset range (null
  // when it could not be): the writer's flush rewrites references in blocks
  // already on disk by memory copy instead of one write call each; chains
  // are read through it (a reader's mapping is read-only). Only bytes below
  // the file's length may be touched.
  unsigned char* point_map = nullptr;
  // words.fts mapped the same way: a flush rewrites the 12 changing bytes of
  // a word's record by memory copy. Records lie below the file's length
  // from their creation on.
  unsigned char* words_map = nullptr;
  // The reader's hash files.
  fts_held hash1, hash2;
  // Indexing: the switch rule.
  time_t last_check = 0, last_switch = 0;
  long switch_total = 0;
  time_t last_publish = 0;   // the last checkpoint that published, 0 none yet
};

fts_state& fts_st();

void fts_init(const char* directory, int readonly);
// Reads fts.conf and opens the index. A reader does not open while an
// expiry rotates the files (rotate.fts); it tries again in fts_expire.
void fts_open();
void fts_close();
void fts_switch();
// A reader's check before each search: opens the generation the writer
// published since this one was opened; nothing when there is none.
void fts_refresh();
// The background job: a reader switches when switch.fts appears; the
// writer runs a pending expiry and writes its cached references and total.
void fts_expire();
// "%s/%s" with the directory, static buffer.
const char* fts_file_path(const char* name);
const char* fts_conf_str(const char* key);
int fts_conf_bool(const char* key);
const char* fts_group_name(int index);

// ---- Shared by the units of the library ------------------------------------

// Hash of a word or group name over its first 12 bytes.
int fts_hash(const char* text, int size);
// Reads fts.conf into st.conf (defaults when missing).
void fts_conf_read();
// Opens the point and words files for work (writer: created when missing;
// a file it cannot open ends it as fts_die does). 1 when both are open.
int fts_files_open();
void fts_files_close();
// The writer's hash files: hash1_n and hash2_n synced and renamed over.
void fts_hash_write();
// A word's record through the hash files; 1 when found.
int fts_hash_read(const char* word, fts_word* out);
// Appends the total line to groups.fts when total_items changed (count.fts
// is saved first).
void fts_total_write();
// Saves total_items in count.fts when it changed (writer).
void fts_count_save();
// Loads groups.fts (path) into the group table.
void fts_groups_load(const char* path);
// The writer's table index of a word (up to 12 bytes, NUL-ended when
// shorter), -1 when it is not there; entering one; emptying the table.
int fts_word_find(const char* word);
void fts_word_enter(const char* word, int index);
void fts_word_table_clear();
// Encodes a word record's 24 bytes, and decodes them.
void fts_word_encode(const fts_word& w, unsigned char* out);
void fts_word_decode(const unsigned char* in, fts_word* w);
// Removes a file; a failure other than a missing file is logged.
void fts_remove(const char* path);
// A write failure of the index: logs the lines and ends the program.
[[noreturn]] void fts_die(const char* first, const char* second);
// Writes all of n bytes at offset (pwrite); false on a short write.
bool fts_pwrite(int fd, const void* data, size_t n, int64_t offset);
// Writes a small file whole (mode "w"); false when it cannot.
bool fts_write_text(const char* path, const char* text);
