// Full-text search index: configuration, opening, the hash files, the group
// table and the background job.
#include "fts/fts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fts/fts_expire.h"
#include "fts/fts_index.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"

namespace {

// The one index of the process, shared by reader and writer code; fts_st hands it out to the other
// fts sources.
fts_state state;

constexpr int CONF_LINE = 590;

// The keys of fts.conf.
constexpr const char* conf_keys[] = {"headers",   "item_words", "word_max",      "word_total",
                                     "index_time", "max_groups", "index_numbers", "index_asian"};

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

// A missing or empty setting gives the fallback, while a value that is not a number gives 0, from
// atoi.
int conf_number(const char* key, int fallback) {
  const char* text = fts_conf_str(key);
  return *text ? std::atoi(text) : fallback;
}

// Reads a whole file into out; false when it cannot be opened.
bool read_whole(int fd, std::vector<char>* out) {
  // The size is taken once, so bytes appended meanwhile are not read. When a read fails or ends
  // early, out shrinks to what was read and the result is still true.
  out->clear();
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  out->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::pread(fd, out->data() + got, out->size() - got, off_t(got));
    if (n <= 0) break;
    got += size_t(n);
  }
  out->resize(got);
  return true;
}

// Gives 0 for a closed descriptor, as path_ino does for a missing file. A file absent both at
// opening and at the check thus counts as unchanged.
ino_t fd_ino(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t path_ino(const char* name) {
  struct stat st {};
  return ::stat(fts_file_path(name), &st) == 0 ? st.st_ino : 0;
}

// Opens and maps a file of the reader's generation; a missing one stays
// closed.
void held_open(const char* name, fts_held* h) {
  *h = fts_held{};
  // The steps may stop early and leave a partly filled h, which held_close can release: the
  // descriptor without a map, or neither. An empty file is not mapped, since mmap refuses a length
  // of 0.
  h->fd = ::open(fts_file_path(name), O_RDONLY | O_CLOEXEC);
  if (h->fd < 0) return;
  struct stat st {};
  if (fstat(h->fd, &st) != 0) return;
  h->ino = st.st_ino;
  if (st.st_size <= 0) return;
  void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, h->fd, 0);
  if (map == MAP_FAILED) return;
  h->data = static_cast<const unsigned char*>(map);
  h->size = size_t(st.st_size);
}

void held_close(fts_held* h) {
  if (h->data) ::munmap(const_cast<unsigned char*>(h->data), h->size);
  if (h->fd >= 0) ::close(h->fd);
  *h = fts_held{};
}

// Releases what a reader holds of its generation.
void reader_release(fts_state& st) {
  // The point and words files are released here for a reader alone; a writer's are closed by
  // fts_files_close. The length given to munmap must match the one used in reader_generation_open.
  if (st.readonly) {
    if (st.point_map) ::munmap(st.point_map, size_t(FTS_OFFSET_MAX) + 1);
    st.point_map = nullptr;
    if (st.point_fd >= 0) ::close(st.point_fd);
    if (st.words_fd >= 0) ::close(st.words_fd);
    st.point_fd = st.words_fd = -1;
  }
  held_close(&st.hash1);
  held_close(&st.hash2);
}

// count.fts: "total_items:N:N" with both numbers equal; false when missing
// or damaged.
bool count_load(long* total) {
  FILE* f = std::fopen(fts_file_path("count.fts"), "r");
  if (!f) return false;
  char line[100];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  long a = -1, b = -2;
  char end = 0;
  // The third conversion is the newline, so a line cut off in writing fails: "total_items:120:120"
  // without its end yields 2 conversions, and "total_items:120:12" fails on the unequal numbers.
  if (!ok || std::sscanf(line, "total_items:%ld:%ld%c", &a, &b, &end) != 3 || end != '\n' ||
      a != b || a < 0)
    return false;
  *total = a;
  return true;
}

// The count of indexed articles: count.fts, else the total of groups.fts
// that the groups load set.
void count_take(fts_state& st) {
  // Must follow fts_groups_load, whose total stands when count.fts is unusable. A saved total of
  // -1 matches no real count, so the next fts_count_save writes the file.
  long saved = 0;
  if (count_load(&saved)) {
    st.total_items = saved;
    st.total_saved = saved;
  } else {
    st.total_saved = -1;
  }
}

// A reader's generation: the group table, words and point held open and the
// hash files mapped. A rotation or hash rewrite that ran while the files
// were opened shows as a changed inode: the opening is tried again.
bool reader_generation_open() {
  fts_state& st = state;
  // Copied into a string, because fts_file_path reuses one static buffer that the calls below
  // overwrite.
  std::string marker_path = fts_file_path("rotate.fts");
  const char* marker = marker_path.c_str();
  for (int attempt = 0; attempt < 5; attempt++) {
    if (exists(marker)) {
      imsg("FTS files are being rotated, index not opened yet\n");
      return false;
    }
    // Cleared on each attempt, as the group load only adds to the tables and a failed attempt may
    // have left names of an older generation.
    st.names.assign(size_t(st.conf.max_groups), std::string());
    st.group_index.clear();
    st.groupmax = 0;
    st.total_items = 0;
    // groups.fts is not held open, so its inode is noted before the load and compared afterwards.
    ino_t groups_ino = path_ino("groups.fts");
    fts_groups_load(fts_file_path("groups.fts"));
    count_take(st);
    st.words_fd = ::open(fts_file_path("words.fts"), O_RDONLY | O_CLOEXEC);
    st.point_fd = ::open(fts_file_path(st.point_name.c_str()), O_RDONLY | O_CLOEXEC);
    if (st.point_fd >= 0) {
      // Maps a fixed FTS_OFFSET_MAX + 1 bytes whatever the file's length. Touching a page beyond
      // the end of the file raises SIGBUS, so offsets must be within the file.
      void* map =
          ::mmap(nullptr, size_t(FTS_OFFSET_MAX) + 1, PROT_READ, MAP_SHARED, st.point_fd, 0);
      st.point_map = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
    }
    held_open("hash1.fts", &st.hash1);
    held_open("hash2.fts", &st.hash2);
    // The marker is looked at again because a rotation may have begun after the first check. The
    // inodes show a file that was replaced between its opening and this point.
    bool same = !exists(marker) && fd_ino(st.words_fd) == path_ino("words.fts") &&
                fd_ino(st.point_fd) == path_ino(st.point_name.c_str()) &&
                st.hash1.ino == path_ino("hash1.fts") && st.hash2.ino == path_ino("hash2.fts") &&
                groups_ino == path_ino("groups.fts");
    if (same) return true;
    // Closes this attempt's files and maps before the next one overwrites their descriptors.
    reader_release(st);
  }
  imsg("FTS files keep changing, index not opened yet\n");
  return false;
}

// The writer's word table from words.fts.
void words_load() {
  // The table position, the slot index and the file offset of a word follow from its record
  // number: record 3 becomes words[3] at 3 * FTS_WORD_REC. A missing file leaves an empty table.
  fts_state& st = state;
  st.words.clear();
  fts_word_table_clear();
  imsg("Reading words\n");
  int fd = ::open(fts_file_path("words.fts"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> bytes;
  read_whole(fd, &bytes);
  ::close(fd);
  // Rounds down, so an incomplete record at the end is reported and left out.
  size_t n = bytes.size() / FTS_WORD_REC;
  if (bytes.size() % FTS_WORD_REC) emsg("Couldn't read word in word file\n");
  st.words.reserve(n + 50000);
  for (size_t i = 0; i < n; i++) {
    fts_word w;
    fts_word_decode(reinterpret_cast<const unsigned char*>(bytes.data()) + i * FTS_WORD_REC, &w);
    w.offset = int32_t(i * FTS_WORD_REC);
    // Entered before the push, so the index is the place the word is about to take. Should a word
    // occur twice in the file, the later record is the one found.
    fts_word_enter(w.word, int(st.words.size()));
    st.words.push_back(w);
  }
}

// The files hold numbers low byte first on any machine: 0x01020304 is stored as 04 03 02 01, and
// -1 as four FF bytes.
int32_t get32(const unsigned char* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}

void put32(unsigned char* p, int32_t v) {
  uint32_t u = uint32_t(v);
  p[0] = u & 0xFF;
  p[1] = (u >> 8) & 0xFF;
  p[2] = (u >> 16) & 0xFF;
  p[3] = (u >> 24) & 0xFF;
}

// Writes the numbers to name_n, syncs it and renames it over name.
bool ints_replace(const char* name, const char* temp, const std::vector<int32_t>& values) {
  // Kept as a string, since fts_file_path is called again for the target name.
  std::string path = fts_file_path(temp);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    filemsg("Couldn't write {%s}\n", path.c_str());
    return false;
  }
  std::vector<unsigned char> bytes(values.size() * 4);
  for (size_t i = 0; i < values.size(); i++) put32(bytes.data() + 4 * i, values[i]);
  // Synced before the rename, so the final name does not come to stand for data that has not
  // reached the disk.
  bool ok = fts_pwrite(fd, bytes.data(), bytes.size(), 0) && ::fsync(fd) == 0;
  ::close(fd);
  // A failed write ends the process, unlike a failed open or rename, which returns false and
  // leaves the old file in place.
  if (!ok) fts_die("Error writing index\n", "exiting due to disk problem\n");
  if (::rename(path.c_str(), fts_file_path(name)) != 0) {
    filemsg("Couldn't write {%s}\n", fts_file_path(name));
    return false;
  }
  return true;
}

}  // namespace

fts_state& fts_st() { return state; }

// Sums each byte times its position, so the first character adds nothing: "cat" gives 97 * 1 + 116
// * 2 = 329, and "bat" lands in the same bucket. The order of hash1.fts rests on this function, so
// a change needs the hash files written anew.
int fts_hash(const char* text, int size) {
  long sum = 0;
  for (int i = 0; i < size && i < FTS_WORD_LEN && text[i]; i++)
    sum += long(static_cast<unsigned char>(text[i])) * i;
  if (sum < 0) sum = -sum;
  return int(sum % FTS_HASH);
}

// The result is overwritten by the next call; keep it in a string when another path is needed
// before it is used.
const char* fts_file_path(const char* name) {
  static char path[1300];
  std::snprintf(path, sizeof path, "%s/%s", state.dir.c_str(), name);
  return path;
}

// The pointer belongs to the settings map and ends with the next fts_conf_read.
const char* fts_conf_str(const char* key) {
  auto it = state.conf.values.find(key);
  return it == state.conf.values.end() ? "" : it->second.c_str();
}

// Looks for "true" anywhere in the value, in any case; a missing key is false.
int fts_conf_bool(const char* key) {
  std::string v = fts_conf_str(key);
  lib_lower(v.data());
  return v.find("true") != std::string::npos;
}

// An index outside the configured range gives the dud name, a valid index without a group gives an
// empty one.
const char* fts_group_name(int index) {
  if (index < 0 || index >= state.conf.max_groups) return "fts_dud_gid";
  if (size_t(index) >= state.names.size()) return "";
  return state.names[size_t(index)].c_str();
}

void fts_conf_read() {
  fts_config& c = state.conf;
  // Starts from the struct's own defaults, which are what remains when the file is missing; the
  // fallbacks further down apply once a file was read.
  c = fts_config{};
  const char* path = fts_file_path("fts.conf");
  FILE* f = std::fopen(path, "r");
  if (!f) {
    imsg("Unable to find ini file {%s} ok if not running FTS \n", path);
    return;
  }
  char line[CONF_LINE + 2];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    if (line[0] == '#') continue;
    char* p = line + std::strspn(line, " \t");
    size_t klen = std::strcspn(p, " \t");
    if (klen == 0) continue;
    // The first word in lower case is the key and the rest of the line its value. A key given
    // twice keeps its last value.
    std::string key(p, klen);
    lib_lower(key.data());
    const char* value = p + klen;
    value += std::strspn(value, " \t");
    bool known = false;
    for (const char* k : conf_keys) known = known || key == k;
    if (!known) {
      emsg("Unknown fts.conf key word {%s}\n", key.c_str());
      emsg("Unknown ini file setting {%s} \n", key.c_str());
      continue;
    }
    c.values[key] = value;
  }
  std::fclose(f);
  c.headers = fts_conf_str("headers");
  c.item_words = conf_number("item_words", FTS_ITEM_WORDS);
  c.word_max = conf_number("word_max", 0);
  c.word_total = conf_number("word_total", 30000);
  if (c.word_total <= 0) c.word_total = 30000;
  c.index_time = fts_conf_bool("index_time");
  c.max_groups = conf_number("max_groups", 60000);
  // A number out of range falls back to 60000 and is not clamped: 70000 gives 60000, not 65500.
  if (c.max_groups <= 0 || c.max_groups > 65500) c.max_groups = 60000;
  c.index_numbers = fts_conf_bool("index_numbers");
  c.index_asian = fts_conf_bool("index_asian");
}

// Adds to the tables without clearing them, so callers reset names, group_index, groupmax and
// total_items first. A line "alt.test:12" sets names[12] and raises groupmax to at least 13.
void fts_groups_load(const char* path) {
  fts_state& st = state;
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  char line[CONF_LINE + 2];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    char* name = line;
    char* colon = std::strchr(line, ':');
    if (!colon || colon == line) continue;
    *colon = 0;
    char* second = colon + 1;
    char* third = std::strchr(second, ':');
    if (third) *third++ = 0;
    if (std::strcmp(name, "total_items") == 0) {
      // fts_total_write appends a new total line at each change, so the last one in the file
      // holds.
      if (third) st.total_items = std::atol(third);
      continue;
    }
    int index = std::atoi(second);
    if (index < 0 || index >= st.conf.max_groups) continue;
    if (size_t(index) >= st.names.size()) st.names.resize(size_t(index) + 1);
    st.names[size_t(index)] = name;
    st.group_index[name] = index;
    if (st.groupmax < index + 1) st.groupmax = index + 1;
  }
  std::fclose(f);
  // Marks the loaded total as already in the file, which keeps fts_total_write from appending it
  // again.
  st.total_written = st.total_items;
}

// ---- The writer's word table --------------------------------------------------------

namespace {

// The word's 12 stored bytes, NUL-padded whatever followed its end.
void word_key(const char* word, char* key) {
  // Keys are compared over the full FTS_WORD_LEN bytes, so the bytes after a shorter word must be
  // zero. A longer word is cut and shares the key of its first FTS_WORD_LEN bytes.
  std::memset(key, 0, FTS_WORD_LEN);
  std::memcpy(key, word, strnlen(word, FTS_WORD_LEN));
}

size_t key_hash(const char* key) {
  uint64_t a = 0;
  uint32_t b = 0;
  // The 8 and 4 bytes cover a key of 12; a change of FTS_WORD_LEN must be followed here. The table
  // lives in memory alone, so the machine's byte order does not reach the files.
  std::memcpy(&a, key, 8);
  std::memcpy(&b, key + 8, 4);
  // Every byte reaches the low bits the table uses.
  uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (uint64_t(b) + 0x632be59bd9b4e019ull);
  h ^= h >> 32;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return size_t(h);
}

// The slot holding the key, or the free slot where it would go.
fts_word_slot& key_slot(std::vector<fts_word_slot>& slots, const char* key) {
  // The mask needs a power of two as the table size, which 1024 and growth by 4 provide. The loop
  // has no other end than a match or a free slot, so the table must not become full.
  size_t mask = slots.size() - 1;
  for (size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
    fts_word_slot& s = slots[i];
    if (s.index < 0 || std::memcmp(s.word, key, FTS_WORD_LEN) == 0) return s;
  }
}

}  // namespace

int fts_word_find(const char* word) {
  // With no slots the mask would wrap around and index outside the vector.
  if (state.word_slots.empty()) return -1;
  char key[FTS_WORD_LEN];
  word_key(word, key);
  return key_slot(state.word_slots, key).index;
}

void fts_word_enter(const char* word, int index) {
  std::vector<fts_word_slot>& slots = state.word_slots;
  // Kept at most half full: probes stay short.
  if (2 * (state.words.size() + 1) > slots.size()) {
    std::vector<fts_word_slot> bigger(std::max<size_t>(1024, 4 * slots.size()));
    for (const fts_word_slot& s : slots)
      if (s.index >= 0) key_slot(bigger, s.word) = s;
    slots.swap(bigger);
  }
  char key[FTS_WORD_LEN];
  word_key(word, key);
  fts_word_slot& s = key_slot(slots, key);
  std::memcpy(s.word, key, FTS_WORD_LEN);
  s.index = index;
}

// Swapping with an empty vector gives the memory back, which clear would keep.
void fts_word_table_clear() { std::vector<fts_word_slot>().swap(state.word_slots); }

// Fills 12 + FTS_WORD_LEN bytes: first at 0, wpos at 4, free at 8, count at 10 and the word at 12.
// The offset is not stored, as it follows from the record's place. fts_word_decode and the
// comparison in fts_hash_read depend on this layout.
void fts_word_encode(const fts_word& w, unsigned char* out) {
  put32(out, w.first);
  put32(out + 4, w.wpos);
  out[8] = uint16_t(w.free) & 0xFF;
  out[9] = uint16_t(w.free) >> 8;
  out[10] = uint16_t(w.count) & 0xFF;
  out[11] = uint16_t(w.count) >> 8;
  std::memcpy(out + 12, w.word, FTS_WORD_LEN);
}

void fts_word_decode(const unsigned char* in, fts_word* w) {
  w->first = get32(in);
  w->wpos = get32(in + 4);
  w->free = int16_t(uint16_t(in[8] | in[9] << 8));
  w->count = int16_t(uint16_t(in[10] | in[11] << 8));
  std::memcpy(w->word, in + 12, FTS_WORD_LEN);
}

// Continues after a short write, and leaves the descriptor's file position alone. A result of 0
// counts as a failure, or the loop might not end.
bool fts_pwrite(int fd, const void* data, size_t n, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off_t(offset));
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return true;
}

bool fts_write_text(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fputs(text, f) >= 0;
  // The text may reach the file no sooner than at fclose, so its result counts too. It stands
  // first in the condition so that the file is closed even after a failed fputs.
  return std::fclose(f) == 0 && ok;
}

void fts_remove(const char* path) {
  if (::unlink(path) != 0 && errno != ENOENT) imsg("Warning only, Unable to remove {%s} \n", path);
}

void fts_die(const char* first, const char* second) {
  emsg("%s", first);
  emsg("%s", second);
  emsg_flush();
  // The reason names what failed, for whoever ran the writer.
  std::string reason = "the full-text index cannot be written: " + std::string(first);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  torva_exit(reason.c_str(), __FILE__, __LINE__);
  // Callers such as ints_replace go on as if the write had succeeded, so control must not come
  // back to them, even if torva_exit returns.
  std::exit(1);
}

namespace {

// A writer that cannot open its index files can index nothing: it ends as
// for a failed write, so that its queue stays for the next run.
[[noreturn]] void writer_open_failed(const char* path) {
  char why[800];
  std::snprintf(why, sizeof why, "Could not open %s: %s\n", path, std::strerror(errno));
  fts_die(why, "fts exiting\n");
}

}  // namespace

// ---- Opening and closing ---------------------------------------------------------

void fts_init(const char* directory, int readonly) {
  // The close must come first: it flushes and saves with the old directory and mode.
  if (state.ready) fts_close();
  state.dir = std::string(directory ? directory : "").substr(0, 599);
  state.readonly = readonly != 0;
  fts_open();
}

void fts_open() {
  fts_state& st = state;
  imsg("Initializing FTS system {%s} %d \n", st.dir.c_str(), st.readonly ? 1 : 0);
  // The settings come first, because the record size, the point file's name and the size of the
  // group table depend on them.
  fts_conf_read();
  st.recsize = st.conf.index_time ? 9 : 7;
  fts_chars_build();
  // The two record sizes, 9 bytes with index_time and 7 without, have a file each, so records of
  // different length do not mix.
  st.point_name = st.conf.index_time ? "pointx.fts" : "point.fts";
  if (st.readonly) {
    st.ready = reader_generation_open();
  } else {
    // A killed expiry's rotation is finished before anything reads the files.
    bool rotating = exists(fts_file_path("rotate.fts"));
    // The marker was looked at once, so both halves of the rotation run or neither: the pairs
    // before the words are read, the finish after words, groups and count are loaded.
    if (rotating) fts_rotation_pairs();
    words_load();
    st.names.assign(size_t(st.conf.max_groups), std::string());
    st.group_index.clear();
    st.groupmax = 0;
    st.total_items = 0;
    fts_groups_load(fts_file_path("groups.fts"));
    count_take(st);
    if (rotating) fts_rotation_finish();
    st.last_check = st.last_switch = st.last_publish = 0;
    st.switch_total = 0;
    st.ready = true;
  }
  imsg("Total items in database %ld\n", st.total_items);
  imsg("FTS system ready.\n");
}

void fts_close() {
  fts_state& st = state;
  // The cache and the count are saved while the word table and the files are still there;
  // everything below discards them. The directory and settings stay, so fts_open can follow.
  if (!st.readonly && st.ready) {
    fts_cache_flush();
    fts_count_save();
  }
  fts_files_close();
  reader_release(st);
  st.words.clear();
  fts_word_table_clear();
  st.names.clear();
  st.group_index.clear();
  st.groupmax = 0;
  st.ready = false;
}

// Weak: the background pass's test records the call in its place.
__attribute__((weak)) void fts_switch() {
  if (state.dir.empty()) return;
  if (exists(fts_file_path("rotate.fts"))) {
    imsg("FTS files are being rotated, switch later\n");
    return;
  }
  imsg("Switching to latest fts database\n");
  fts_close();
  fts_open();
  // Removed only after a successful opening, so that a failed one leaves the request standing.
  if (state.ready) fts_remove(fts_file_path("switch.fts"));
}

void fts_refresh() {
  fts_state& st = state;
  if (!st.readonly || st.dir.empty()) return;
  // fts_hash_write renames hash1.fts last, so its inode tells whether a newer generation has been
  // completed.
  if (st.ready && path_ino("hash1.fts") == st.hash1.ino) return;
  if (exists(fts_file_path("rotate.fts"))) return;
  // The new generation opens beside the one in hand, which stays in use
  // when it cannot be opened.
  fts_state old = std::move(st);
  // Moving copies plain descriptors and pointers, so st would still name the old files. A fresh
  // state keeps a failed opening from releasing what old holds.
  st = fts_state{};
  st.dir = old.dir;
  st.readonly = true;
  fts_open();
  if (st.ready) {
    reader_release(old);
    return;
  }
  reader_release(st);
  st = std::move(old);
}

int fts_files_open() {
  fts_state& st = state;
  // A reader's files were opened with its generation, so this just reports whether they are there.
  // A writer opens what is closed, may call this repeatedly, and ends the process when a file
  // cannot be opened.
  if (st.readonly) return st.point_fd >= 0 && st.words_fd >= 0;
  if (st.point_fd < 0) {
    const char* path = fts_file_path(st.point_name.c_str());
    st.point_fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (st.point_fd < 0) writer_open_failed(path);
    st.point_size = fd_length(st.point_fd);
    if (st.point_size == 0) {
      // The scratch record: offset 0 starts no chain.
      unsigned char rec[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
      // Writes recsize bytes of the nine, so later records start at a multiple of the record size.
      if (!fts_pwrite(st.point_fd, rec, size_t(st.recsize), 0))
        fts_die("Writing to point file failed, fts will now die\n", "fts exiting\n");
      st.point_size = st.recsize;
    }
    void* map = ::mmap(nullptr, size_t(FTS_OFFSET_MAX) + 1, PROT_READ | PROT_WRITE, MAP_SHARED,
                       st.point_fd, 0);
    // A failed mapping is not fatal here: the pointer stays null and the descriptor remains open.
    st.point_map = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
  }
  if (st.words_fd < 0) {
    const char* path = fts_file_path("words.fts");
    if (!exists(path)) imsg("Creating %s\n", path);
    st.words_fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (st.words_fd < 0) writer_open_failed(path);
    // Records are appended after the last whole one the table holds.
    st.words_size = int64_t(st.words.size()) * FTS_WORD_REC;
    void* map = ::mmap(nullptr, size_t(FTS_OFFSET_MAX) + 1, PROT_READ | PROT_WRITE, MAP_SHARED,
                       st.words_fd, 0);
    st.words_map = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
  }
  return 1;
}

void fts_files_close() {
  fts_state& st = state;
  // A reader keeps its files for as long as its generation; reader_release closes them.
  if (st.readonly) return;
  for (unsigned char** map : {&st.point_map, &st.words_map}) {
    if (*map) ::munmap(*map, size_t(FTS_OFFSET_MAX) + 1);
    *map = nullptr;
  }
  if (st.point_fd >= 0) ::close(st.point_fd);
  if (st.words_fd >= 0) ::close(st.words_fd);
  // The -1 is what makes fts_files_open open the files again.
  st.point_fd = st.words_fd = -1;
}

// ---- Hash files ----------------------------------------------------------------------

void fts_hash_write() {
  fts_state& st = state;
  std::vector<std::vector<int32_t>> buckets(FTS_HASH);
  for (const fts_word& w : st.words)
    buckets[size_t(fts_hash(w.word, FTS_WORD_LEN))].push_back(w.offset);
  std::vector<int32_t> h1(FTS_HASH), h2;
  h2.reserve(st.words.size() + FTS_HASH);
  for (int b = 0; b < FTS_HASH; b++) {
    // Holds the byte position in hash2.fts where the bucket's list starts. With offsets 48 and 96
    // in bucket 0 and none in bucket 1, hash2 begins 48, 96, -1, -1 and hash1 begins 0, 12, 16.
    h1[size_t(b)] = int32_t(h2.size() * 4);
    for (int32_t off : buckets[size_t(b)]) h2.push_back(off);
    h2.push_back(-1);
  }
  // The positions in hash1 fit the new hash2 alone, so hash1.fts is left as it is when hash2.fts
  // could not be replaced.
  if (!ints_replace("hash2.fts", "hash2_n.fts", h2)) return;
  crash_point("fts_hash2");
  ints_replace("hash1.fts", "hash1_n.fts", h1);
  crash_point("fts_hash1");
}

// Returns 1 with out filled, or 0. A writer answers from its word table, which also knows words
// added since the hash files were written.
int fts_hash_read(const char* word, fts_word* out) {
  fts_state& st = state;
  char key[FTS_WORD_LEN + 1] = {};
  std::strncpy(key, word, FTS_WORD_LEN);
  if (!st.readonly) {
    int w = fts_word_find(key);
    if (w < 0) return 0;
    *out = st.words[size_t(w)];
    return 1;
  }
  // A missing, empty or short hash1.fts means no word is found, and the read below stays inside
  // the map.
  if (st.hash1.size < size_t(FTS_HASH) * 4 || st.words_fd < 0) return 0;
  int32_t at = get32(st.hash1.data + 4 * fts_hash(key, FTS_WORD_LEN));
  if (at < 0 || at % 4) {
    emsg("Couldn't seek in hash2 file\n");
    return 0;
  }
  // Ends at the -1 of the bucket, or at the end of the map should that mark be absent.
  for (size_t i = size_t(at); i + 4 <= st.hash2.size; i += 4) {
    int32_t offset = get32(st.hash2.data + i);
    if (offset == -1) break;
    unsigned char rec[FTS_WORD_REC];
    if (::pread(st.words_fd, rec, FTS_WORD_REC, offset) != FTS_WORD_REC) continue;
    // A bucket mixes words with the same sum, so the word in the record itself decides.
    if (std::memcmp(rec + 12, key, FTS_WORD_LEN) != 0) continue;
    fts_word_decode(rec, out);
    out->offset = offset;
    return 1;
  }
  return 0;
}

void fts_count_save() {
  fts_state& st = state;
  // After a failed write total_saved keeps its old value, so the next call tries again.
  if (st.readonly || st.total_items == st.total_saved) return;
  std::string path = fts_file_path("count.fts");
  char text[80];
  std::snprintf(text, sizeof text, "total_items:%ld:%ld\n", st.total_items, st.total_items);
  // Replaced whole: a writer killed meanwhile leaves the last count.
  if (file_replace(path.c_str(), text))
    st.total_saved = st.total_items;
  else
    filemsg("Couldn't write {%s}\n", path.c_str());
}

void fts_total_write() {
  fts_state& st = state;
  fts_count_save();
  // groups.fts grows by one line per changed total; an unchanged total adds nothing, and a failed
  // close leaves total_written behind so that the line is tried again.
  if (st.total_items == st.total_written) return;
  FILE* f = std::fopen(fts_file_path("groups.fts"), "a");
  if (!f) {
    emsg("Cannot read groups\n");
    return;
  }
  std::fprintf(f, "total_items:%ld:%ld\n", st.total_items, st.total_items);
  if (std::fclose(f) == 0) st.total_written = st.total_items;
}

// ---- Background job ----------------------------------------------------------------

void fts_expire() {
  fts_state& st = state;
  if (st.dir.empty()) return;
  // The reader's part waits out a rotation, opens an index that is not open yet, or reopens when
  // switch.fts asks for it. It returns before the writer's part below.
  if (st.readonly) {
    bool rotating = exists(fts_file_path("rotate.fts"));
    if (rotating) return;
    if (!st.ready) {
      fts_open();
      if (st.ready) fts_remove(fts_file_path("switch.fts"));
      return;
    }
    if (!exists(fts_file_path("switch.fts"))) return;
    emsg("Time to switch to the new .fts files\n");
    fts_close();
    fts_open();
    if (st.ready) fts_remove(fts_file_path("switch.fts"));
    return;
  }
  if (exists(fts_file_path("expire.del")) || exists(fts_file_path("expire.do"))) {
    imsg("Starting FTS expire job\n");
    fts_expire_run();
    imsg("Expire completed\n");
    imsg("Written new index file\n");
  }
  if (fts_cache_count() > 0) {
    // The flush needs the point and words files, which the end of the previous pass closed.
    fts_files_open();
    fts_cache_flush();
  }
  fts_total_write();
  fts_files_close();
}
