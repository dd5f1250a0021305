// The history file and its index: see hist.h for the files and the rules.
#include "newsdb/hist.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_wait.h"
#include "lib/pool.h"
#include "lib/str.h"
#include "newsdb/hist_maint.h"
#include "newsdb/part.h"
#include "store/group_access.h"
#include "store/store_hooks.h"

// history.idx words are written as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

// ---- Constants ------------------------------------------------------------------

constexpr int BUCKETS_BEFORE_LOAD = 20000;
constexpr int BUCKETS_SANE = 60000000;  // a size record beyond this is damage

constexpr int FIRST_BLOCK = 10000;   // slots of the first node block
constexpr int BLOCK_MAX = 300000;    // blocks double up to this many slots
constexpr int PAGE = 10000;          // every block is whole pages of slots
constexpr uint32_t FREE_SLOT = HIST_FREE_SLOT;

constexpr int READ_BUF = 12000;      // reader buffer
constexpr int LONG_LINE = HIST_LINE_LONG;  // a line without LF past this is skipped
constexpr int CHUNK_DEFAULT = 400;
constexpr int CHUNK_MAX = 3999;
constexpr int IDX_BATCH_WORDS = 3000;  // index records written past this
constexpr int IDX_PIECE = 12000;       // bytes of history.idx read at a time
constexpr int LONG_WRITE = 10000;
constexpr int OFFER_RING = 200;
constexpr int SEEN_KEEP = 399;
constexpr time_t DATED_WINDOW = 25920000;  // 300 days
constexpr int OPEN_TRIES = 1200;           // one a second: 20 minutes

// A short-lived descriptor, closed when its holder goes.
struct fd_holder {
  int fd;
  explicit fd_holder(int handle) : fd(handle) {}
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
};

// Writes all bytes unless the system refuses; the count written.
size_t write_all(int fd, const char* bytes, size_t want) {
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::write(fd, bytes + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

// The line at the offset, for lookups and the index build: the held lines
// stay held (hist_seek shows them first).
const char* seek_line(int64_t offset);

// ---- The node allocator ---------------------------------------------------------
//
// A node is 12 bytes. Its links are slot numbers + 1 (0 ends a chain), so the
// chain heads are 4 bytes each. Blocks are never returned; a page table maps a
// slot number to its block in constant time. In the writer a block that
// history.shared has room for is that file's own nodes (see below).

struct node_block {
  hist_node* slots;
  int count;       // slots
  int used;        // slots in use
  int search;      // where the last search for a free slot stopped
  uint32_t first;  // slot number of slots[0]
  bool shared;     // slots are history.shared's own nodes, not memory of ours
};

struct node_allocator {
  node_block* blocks = nullptr;  // array of nblocks (room for block_room)
  int nblocks = 0;
  int block_room = 0;
  hist_node** pages = nullptr;  // page p: first slot of slot number p * PAGE
  int npages = 0;
  int page_room = 0;
  int last = 0;                 // block used last
  int64_t used_bytes = 0;       // 12 per node in use
  int64_t reserved_bytes = 0;   // bytes of all blocks
};
node_allocator nodes;

// Grows a MEM_ALLOC'd array to hold at least `need` elements.
template <typename T>
void array_grow(T*& array, int& room, int need) {
  if (need <= room) return;
  int grown = room ? room * 2 : 16;
  while (grown < need) grown *= 2;
  T* fresh = static_cast<T*>(MEM_ALLOC(long(sizeof(T)) * grown, MK_HIST));
  if (room) std::memcpy(fresh, array, sizeof(T) * size_t(room));
  if (array) MEM_FREE(array, MK_HIST);
  array = fresh;
  room = grown;
}

inline hist_node& node_at(uint32_t link) {
  uint32_t slot = link - 1;
  return nodes.pages[slot / PAGE][slot % PAGE];
}

// The writer's nodes in history.shared from slot `first` on, room for
// `count`; null when it maps none there.
hist_node* share_slots(uint32_t first, int count);

void block_add() {
  int count = FIRST_BLOCK;
  uint32_t first = 0;
  if (nodes.nblocks) {
    const node_block& prev = nodes.blocks[nodes.nblocks - 1];
    count = prev.count * 2 > BLOCK_MAX ? BLOCK_MAX : prev.count * 2;
    first = prev.first + uint32_t(prev.count);
  }
  long bytes = long(sizeof(hist_node)) * count;
  hist_node* shared = share_slots(first, count);
  auto* slots = shared ? shared : static_cast<hist_node*>(MEM_ALLOC(bytes, MK_HIST));
  if (!slots) {
    emsg("Memhistory\n");
    torva_exit("Memory", __FILE_NAME__, __LINE__);
    return;
  }
  for (int i = 0; i < count; ++i) slots[i].offset = FREE_SLOT;
  array_grow(nodes.blocks, nodes.block_room, nodes.nblocks + 1);
  nodes.blocks[nodes.nblocks++] = node_block{slots, count, 0, 0, first, shared != nullptr};
  array_grow(nodes.pages, nodes.page_room, nodes.npages + count / PAGE);
  for (int p = 0; p < count / PAGE; ++p) nodes.pages[nodes.npages++] = slots + p * PAGE;
  nodes.reserved_bytes += bytes;
  debugmsg("hist: malloc %ld total now %lld \n", bytes, (long long)nodes.reserved_bytes);
}

// A free slot's link; the search starts at the block used last.
uint32_t node_take() {
  int b = -1;
  for (int i = nodes.last; i < nodes.nblocks && b < 0; ++i)
    if (nodes.blocks[i].used < nodes.blocks[i].count) b = i;
  for (int i = 0; i < nodes.nblocks && b < 0; ++i)
    if (nodes.blocks[i].used < nodes.blocks[i].count) b = i;
  if (b < 0) {
    block_add();
    if (!nodes.nblocks) return 0;
    b = nodes.nblocks - 1;
  }
  node_block& block = nodes.blocks[b];
  int found = -1;
  for (int i = block.search; i < block.count && found < 0; ++i)
    if (block.slots[i].offset == FREE_SLOT) found = i;
  for (int i = 0; i < block.search && found < 0; ++i)
    if (block.slots[i].offset == FREE_SLOT) found = i;
  if (found < 0) {
    emsg("Shouldn't ever get here in hist_block\n");
    hist_block_report();
    torva_exit("Block logic", __FILE_NAME__, __LINE__);
    return 0;
  }
  block.used++;
  block.search = found + 1;
  nodes.last = b;
  return block.first + uint32_t(found) + 1;
}

// Points a block's slots and pages somewhere else.
void block_move(int b, hist_node* slots, bool shared) {
  node_block& block = nodes.blocks[b];
  if (!block.shared) MEM_FREE(block.slots, MK_HIST);
  block.slots = slots;
  block.shared = shared;
  int page = int(block.first / PAGE);
  for (int p = 0; p < block.count / PAGE; ++p) nodes.pages[page + p] = slots + p * PAGE;
}

// Writer: the blocks history.shared holds whole use its nodes from now on,
// so the index is page cache of that file instead of memory of its own.
void nodes_adopt() {
  for (int b = 0; b < nodes.nblocks; ++b) {
    const node_block& block = nodes.blocks[b];
    if (block.shared) continue;
    hist_node* shared = share_slots(block.first, block.count);
    if (shared) block_move(b, shared, true);
  }
}

// Writer: the blocks in history.shared are copied into memory of its own
// before the file is let go.
void nodes_unadopt() {
  for (int b = 0; b < nodes.nblocks; ++b) {
    const node_block& block = nodes.blocks[b];
    if (!block.shared) continue;
    long bytes = long(sizeof(hist_node)) * block.count;
    auto* slots = static_cast<hist_node*>(MEM_ALLOC(bytes, MK_HIST));
    if (!slots) {
      emsg("Memhistory\n");
      torva_exit("Memory", __FILE_NAME__, __LINE__);
      return;
    }
    std::memcpy(slots, block.slots, size_t(bytes));
    block_move(b, slots, false);
  }
}

// A slave that maps the writer's index gives its own blocks back.
void nodes_release() {
  for (int b = 0; b < nodes.nblocks; ++b)
    if (!nodes.blocks[b].shared) MEM_FREE(nodes.blocks[b].slots, MK_HIST);
  if (nodes.blocks) MEM_FREE(nodes.blocks, MK_HIST);
  if (nodes.pages) MEM_FREE(nodes.pages, MK_HIST);
  nodes = node_allocator{};
}

// Every node back to the allocator at once.
void nodes_free_all() {
  for (int b = 0; b < nodes.nblocks; ++b) {
    node_block& block = nodes.blocks[b];
    for (int i = 0; i < block.count; ++i) block.slots[i].offset = FREE_SLOT;
    block.used = 0;
    block.search = 0;
  }
  nodes.last = 0;
  nodes.used_bytes = 0;
}

// ---- The hash index --------------------------------------------------------------

uint32_t* hidx = nullptr;  // N chain heads (links); null while no index is loaded
int nbuckets = BUCKETS_BEFORE_LOAD;

void share_add(int bucket, uint32_t link);
void share_stop();
void seen_drop();

void index_free() {
  share_stop();
  imsg_flush("hist: Freeing old history indexes\n");
  nodes_free_all();
  if (hidx) dbg_free(hidx, "hist.c", __LINE__);
  hidx = nullptr;
  imsg_flush("hist: Freeing old history indexes, completed\n");
}

void index_alloc(int n) {
  nbuckets = n;
  hidx = static_cast<uint32_t*>(mem_calloc(n, long(sizeof(uint32_t)), "hist.c", __LINE__));
}

void index_add(int bucket, int64_t offset, int check) {
  uint32_t link = node_take();
  if (!link) return;
  hist_node& node = node_at(link);
  node.offset = uint32_t(offset);
  node.check = check;
  node.next = hidx[bucket];
  hidx[bucket] = link;
  nodes.used_bytes += int64_t(sizeof(hist_node));
  share_add(bucket, link);
}

hist_key key_of(std::string_view id, int n) {
  // Sums are reduced only when they grow large: the remainder is the same.
  uint64_t bucket = 0, check = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c == '>') break;
    bucket = uint64_t(c) * i + bucket * 8;
    check = uint64_t(c) * i + check * 64;
    if (bucket >= (uint64_t(1) << 56)) bucket %= uint64_t(n);
    if (check >= (uint64_t(1) << 56)) check %= HIST_CHECK_MOD;
  }
  return hist_key{int(bucket % uint64_t(n)), int(check % HIST_CHECK_MOD)};
}

int check_of(std::string_view id) { return key_of(id, 1).check; }

// ---- history.idx records waiting to be written -------------------------------------

std::vector<int32_t> idx_words;
size_t idx_retry_at = IDX_BATCH_WORDS;  // the next write is tried past this many words
int64_t idx_mark = 0;

std::string path_of(const char* name) { return history_path(name); }

// Only the writer changes the files.
bool is_writer() { return !is_reader() && !expire_mode(); }

// Appends the held records to history.idx. They stay held while the file
// cannot be opened or written; a partly written record is cut off again.
void idx_write() {
  if (idx_words.empty()) return;
  if (is_reader()) {
    idx_words.clear();
    return;
  }
  std::string path = path_of("history.idx");
  int done = hist_idx_append(path.c_str(), idx_words.data(), idx_words.size());
  if (done == 0) {
    emsg("fatal: can't write history index file {%s} \n", path.c_str());
    filemsg("History index flush:");
  } else if (done < 0) {
    filemsg("fatal: Error writing hist index \n");
  }
  if (done != 1) {
    idx_retry_at = idx_words.size() + IDX_BATCH_WORDS;
    return;
  }
  idx_words.clear();
  idx_retry_at = IDX_BATCH_WORDS;
}

void idx_append(hist_key key, int64_t offset) {
  if (is_reader()) return;  // its index lives in memory only
  hist_idx_put_record(&idx_words, key, offset);
  if (idx_words.size() > idx_retry_at) idx_write();
}

// ---- Opening history.dat --------------------------------------------------------------

int64_t hist_size_bytes = 0;  // length of history.dat as this process knows it
int append_fd = -1;           // the writer's append handle, kept between commits
int open_tries = OPEN_TRIES;

// The writer's exclusive lock on history.lock (lib_lock_file), taken once
// per directory and kept. Others need none. false when another process holds
// it.
bool writer_lock() {
  if (!is_writer()) return true;
  return lib_lock_file(path_of("history.lock").c_str()) == 1;
}

// Opens history.dat for reading or appending, creating it when missing and
// retrying once a second; past the limit the process ends with a failure.
int history_open(bool append) {
  std::string path = path_of("history.dat");
  bool created = false;
  for (int attempt = 1;; ++attempt) {
    if (writer_lock()) {
      int flags = append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
      int fd = ::open(path.c_str(), flags);
      debugmsg("hist: History opened, handle = %d\n", fd);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) hist_size_bytes = st.st_size;
        return fd;
      }
      if (errno == ENOENT) {
        // A new server has neither file; a history lost under its index is
        // a fault worth an error.
        if (file_exists(path_of("history.idx").c_str()))
          filemsg("hist: History file doesn't exist, trying create %s\n", path.c_str());
        else
          imsg("hist: History file doesn't exist, trying create %s\n", path.c_str());
        fd_holder fresh(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0770));
        if (fresh.fd >= 0 && !created) {
          created = true;
          --attempt;  // tried again at once
          continue;
        }
      }
    }
    filemsg("hist: Open failed, check there is only one TORVA running %s\n", path.c_str());
    filemsg("hist: Also check if a backup or other process has locked this file \n");
    if (attempt >= open_tries) {
      emsg("History open failed for 20 minutes ,exiting\n");
      emsg_close();
      // Not exit(): an exit handler would flush the history and land here again.
      std::_Exit(EXIT_FAILURE);
    }
    lib_sleep(1);
  }
}

// ---- The sequential reader ----------------------------------------------------------------

struct reader_state {
  int fd = -1;
  char buf[READ_BUF + 1];
  int held = 0;          // bytes in buf
  int consumed = 0;      // bytes of the line returned last, with its LF
  int64_t file_pos = 0;  // file offset of buf[held]
  int64_t tell = 0;      // just past the line returned last
  bool eof = false;      // the last read returned nothing
  int repositioned = 0;
  int chunk = CHUNK_DEFAULT;
};
reader_state reader;

// Closes the sequential reader; the next read opens history.dat again.
void reader_close() {
  if (reader.fd >= 0) {
    debugmsg("hist: History Close %d \n", reader.fd);
    ::close(reader.fd);
  }
  reader.fd = -1;
  reader.held = 0;
  reader.consumed = 0;
}

bool reader_open() {
  if (reader.fd < 0) reader.fd = history_open(false);
  return reader.fd >= 0;
}

// Reads the next piece after the held text; false at the end or on an error.
bool reader_fill() {
  ssize_t n;
  do {
    n = ::pread(reader.fd, reader.buf + reader.held, size_t(reader.chunk), reader.file_pos);
  } while (n < 0 && errno == EINTR);
  if (n < 0) filemsg("Error reading history file, PANIC\n");
  if (n <= 0) {
    reader.eof = true;
    return false;
  }
  reader.held += int(n);
  reader.file_pos += n;
  return true;
}

// Drops the rest of an over-long line, up to and including its LF.
bool reader_skip_long_line() {
  emsg("fatal: Error in history file - long too line - skipping line {%.50s}\n", reader.buf);
  int64_t skipped = 0;
  for (;;) {
    skipped += reader.held;
    reader.held = 0;
    if (!reader_fill()) return false;
    auto* lf = static_cast<char*>(std::memchr(reader.buf, '\n', size_t(reader.held)));
    if (lf) {
      int cut = int(lf - reader.buf) + 1;
      reader.tell += skipped + cut;
      std::memmove(reader.buf, reader.buf + cut, size_t(reader.held - cut));
      reader.held -= cut;
      return true;
    }
  }
}

// ---- The add buffer -------------------------------------------------------------------------

struct add_entry {
  char* line;  // the whole line with its LF (strdup kind HIST)
  char* id;    // the message-id (strdup kind HIST)
  int length;  // bytes of line
  int check;   // check value of the id, compared before the id
};
add_entry adds[HIST_ADD_MAX];
int nadds = 0;
int64_t held_bytes = 0;
bool write_stuck = false;  // the last write left lines held
bool added_since_seen = false;
std::string out;  // one write of the held lines

void add_drop(int k) {
  mem_strfree(adds[k].line, SK_HIST);
  mem_strfree(adds[k].id, SK_HIST);
  held_bytes -= adds[k].length;
}

// The held line of the id, or -1.
int add_find(const char* id) {
  int check = check_of(id);
  for (int k = 0; k < nadds; ++k)
    if (adds[k].check == check && std::strcmp(adds[k].id, id) == 0) return k;
  return -1;
}

// Writes the held lines with one write(2) and indexes those written; a partly
// written line is cut off and stays held with the lines after it. With
// with_index the held index records follow. true when nothing stays held.
bool write_out(bool with_index) {
  if (nadds == 0) return true;
  if (is_reader()) {
    emsg("slave tried to open history file\n");
    for (int k = 0; k < nadds; ++k) add_drop(k);
    nadds = 0;
    return false;
  }
  reader_close();
  // The append handle stays open between commits: the writer owns the file
  // under history.lock, and hist_close drops the handle whenever the file
  // may be replaced or cut (reload, expire switch, pause, shutdown).
  if (append_fd < 0) append_fd = history_open(true);
  int64_t start = hist_size_bytes;
  out.clear();
  for (int k = 0; k < nadds; ++k) {
    if (adds[k].length > LONG_WRITE) wmsg("hist: very long line in history %d \n", adds[k].length);
    out.append(adds[k].line, size_t(adds[k].length));
  }
  size_t done = write_all(append_fd, out.data(), out.size());
  if (done < out.size()) filemsg("History write failed\n");
  int written = 0;
  size_t whole = 0;
  for (; written < nadds && whole + size_t(adds[written].length) <= done; ++written) {
    add_entry& entry = adds[written];
    int64_t offset = start + int64_t(whole);
    if (hidx) {
      hist_key key = key_of(entry.id, nbuckets);
      idx_append(key, offset);
      index_add(key.bucket, offset, key.check);
    }
    whole += size_t(entry.length);
    add_drop(written);
  }
  if (whole < done && ::ftruncate(append_fd, start + int64_t(whole)) != 0)
    filemsg("hist: could not cut a partly written line from history.dat\n");
  hist_size_bytes = start + int64_t(whole);
  std::memmove(adds, adds + written, sizeof(add_entry) * size_t(nadds - written));
  nadds -= written;
  write_stuck = nadds > 0;
  if (with_index) idx_write();
  return nadds == 0;
}

// ---- The shared index ----------------------------------------------------------------------
//
// history.shared, in the HISTORY directory, is the writer's hash index laid
// out for the slaves to map, in little-endian words:
//   a 64-byte header: SHARE_MAGIC, the bucket count N, the node room R, 0,
//     then the device and the inode of the history.dat it indexes (64-bit
//     each), zeros to 64 bytes;
//   N chain heads (links, 32-bit);
//   R nodes of 12 bytes in slot order (link k is node k - 1).
// The writer makes it whole once its index is loaded (a temporary file
// renamed into place, made again with twice the room when the nodes pass
// R) and from then on writes each new node into it before it points the
// chain head at it, so a slave that reads a head finds the node whole. Its
// node blocks are then the file's nodes (same slot order), so the index
// costs the writer page cache of history.shared, not memory of its own;
// before the file is let go they are copied back into memory. A
// published node changes only in its check (hist_forget). A slave maps it
// read-only and looks ids up in it instead of keeping an index of its own,
// so the group keeps one index however many slaves it runs. One made for
// another history.dat (the writer has not loaded the file yet, or an
// expire's switch) is not used: the slave then indexes history.dat itself
// until the writer's next one appears. The file only mirrors the writer's
// index, which the writer's every load makes anew from history.idx and
// history.dat, so nothing is lost with it.

constexpr uint32_t SHARE_MAGIC = 0x31485354;  // "TSH1"
constexpr uint32_t SHARE_ROOM_MIN = 1u << 18;
constexpr size_t SHARE_HEAD = 64;

struct share_header {
  uint32_t magic;
  uint32_t buckets;
  uint32_t room;
  uint32_t zero;
  uint64_t dat_dev;
  uint64_t dat_ino;
  uint8_t pad[32];
};
static_assert(sizeof(share_header) == SHARE_HEAD);

struct share_map {
  char* base = nullptr;       // the mapping; null when none
  size_t length = 0;
  uint32_t* heads = nullptr;  // N chain heads
  hist_node* nodes = nullptr; // R nodes
  uint32_t buckets = 0;
  uint32_t room = 0;
  dev_t dat_dev = 0;          // the history.dat it indexes
  ino_t dat_ino = 0;
  ino_t file_ino = 0;         // of history.shared as mapped
};
share_map share;
bool share_writing = false;  // writer: new nodes go into the mapping
bool share_used = false;     // slave: lookups go to the mapping
ino_t share_refused = 0;     // slave: the history.shared last found unusable,
ino_t share_refused_dat = 0; // for this history.dat

void share_unmap() {
  if (share_writing) nodes_unadopt();
  if (share.base) ::munmap(share.base, share.length);
  share = share_map{};
  share_writing = false;
  share_used = false;
}

// The writer's index no longer matches the file: no more nodes go in. The
// file stays for the slaves until the next one is renamed over it.
void share_stop() {
  if (share_writing) share_unmap();
}

bool share_map_fd(int fd, size_t length, bool writable, share_map& out) {
  void* base = ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return false;
  auto* head = static_cast<share_header*>(base);
  out = share_map{};
  out.base = static_cast<char*>(base);
  out.length = length;
  out.buckets = head->buckets;
  out.room = head->room;
  out.dat_dev = dev_t(head->dat_dev);
  out.dat_ino = ino_t(head->dat_ino);
  out.heads = reinterpret_cast<uint32_t*>(out.base + SHARE_HEAD);
  out.nodes = reinterpret_cast<hist_node*>(out.base + SHARE_HEAD + 4 * size_t(head->buckets));
  return true;
}

size_t share_length(uint32_t buckets, uint32_t room) {
  return SHARE_HEAD + 4 * size_t(buckets) + sizeof(hist_node) * size_t(room);
}

uint32_t slots_total() {
  if (!nodes.nblocks) return 0;
  const node_block& last = nodes.blocks[nodes.nblocks - 1];
  return last.first + uint32_t(last.count);
}

// Writer: makes history.shared from the index in memory and maps it for the
// nodes to come. A failure is logged; the slaves then index for themselves.
void share_publish() {
  struct stat dat {};
  if (!is_writer() || !hidx || !reader_open() || ::fstat(reader.fd, &dat) != 0) {
    share_stop();
    return;
  }
  uint32_t slots = slots_total();
  uint32_t room = slots * 2 > SHARE_ROOM_MIN ? slots * 2 : SHARE_ROOM_MIN;
  std::string path = path_of("history.shared");
  std::string temp = path + "_new";
  fd_holder file(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
  share_header head{SHARE_MAGIC, uint32_t(nbuckets), room, 0, uint64_t(dat.st_dev), uint64_t(dat.st_ino), {}};
  size_t length = share_length(uint32_t(nbuckets), room);
  bool ok = file.fd >= 0 && write_all(file.fd, reinterpret_cast<const char*>(&head), sizeof head) == sizeof head;
  size_t heads = 4 * size_t(nbuckets);
  ok = ok && write_all(file.fd, reinterpret_cast<const char*>(hidx), heads) == heads;
  // The blocks are copied from where they are now, the mapping made before
  // included: it goes only once the new one has them.
  for (int b = 0; ok && b < nodes.nblocks; ++b) {
    size_t bytes = sizeof(hist_node) * size_t(nodes.blocks[b].count);
    ok = write_all(file.fd, reinterpret_cast<const char*>(nodes.blocks[b].slots), bytes) == bytes;
  }
  ok = ok && ::ftruncate(file.fd, off_t(length)) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
  share_map fresh;
  if (ok) ok = share_map_fd(file.fd, length, true, fresh);
  if (!ok) {
    filemsg("hist: could not write %s, each slave indexes the history itself\n", path.c_str());
    ::unlink(temp.c_str());
    share_stop();
    return;
  }
  share_map old = share;
  share = fresh;
  share_writing = true;
  for (int b = 0; b < nodes.nblocks; ++b)
    if (nodes.blocks[b].shared) block_move(b, share.nodes + nodes.blocks[b].first, true);
  nodes_adopt();
  if (old.base) ::munmap(old.base, old.length);
}

hist_node* share_slots(uint32_t first, int count) {
  if (!share_writing || count < 0 || uint64_t(first) + uint64_t(count) > share.room) return nullptr;
  return share.nodes + first;
}

// Writer: the node just linked at the head of its chain goes into the file
// too, before the head that points to it.
void share_add(int bucket, uint32_t link) {
  if (!share_writing) return;
  if (link > share.room || uint32_t(bucket) >= share.buckets) {
    share_publish();  // copies this node with the rest
    return;
  }
  share.nodes[link - 1] = node_at(link);
  std::atomic_ref<uint32_t>(share.heads[bucket]).store(link, std::memory_order_release);
}

void share_forget(uint32_t link) {
  if (!share_writing || link == 0 || link > share.room) return;
  std::atomic_ref<int32_t>(share.nodes[link - 1].check).store(node_at(link).check, std::memory_order_relaxed);
}

bool share_matches(const struct stat& dat) {
  return share.dat_dev == dat.st_dev && share.dat_ino == dat.st_ino;
}

// Slave: maps history.shared when it indexes the history.dat the reader has
// open; true when lookups go to it now.
bool share_attach() {
  if (!is_slave()) return false;
  std::string path = path_of("history.shared");
  struct stat st {};
  if (!share_used && ::stat(path.c_str(), &st) != 0) return false;
  // The file lookups read: the one the reader has open, else the one it
  // opens next (a slave never makes it).
  struct stat dat {};
  bool known = reader.fd >= 0 ? ::fstat(reader.fd, &dat) == 0 : ::stat(path_of("history.dat").c_str(), &dat) == 0;
  if (!known) return share_used;
  if (share_used && !share_matches(dat)) share_unmap();
  if (::stat(path.c_str(), &st) != 0) return share_used;
  if (share_used && st.st_ino == share.file_ino) return true;
  if (st.st_ino == share_refused && dat.st_ino == share_refused_dat) return share_used;
  fd_holder file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  share_header head{};
  bool ok = file.fd >= 0 && ::fstat(file.fd, &st) == 0 &&
            ::pread(file.fd, &head, sizeof head, 0) == ssize_t(sizeof head) && head.magic == SHARE_MAGIC &&
            head.buckets >= 1 && head.buckets <= uint32_t(BUCKETS_SANE) &&
            size_t(st.st_size) >= share_length(head.buckets, head.room) && head.dat_dev == uint64_t(dat.st_dev) &&
            head.dat_ino == uint64_t(dat.st_ino);
  if (ok) {
    share_unmap();
    ok = share_map_fd(file.fd, share_length(head.buckets, head.room), false, share);
  }
  if (!ok) {
    share_refused = st.st_ino;
    share_refused_dat = dat.st_ino;
    return share_used;
  }
  share.file_ino = st.st_ino;
  share_used = true;
  seen_drop();
  return true;
}

// ---- Building and catching up the index -------------------------------------------------------

// A slave's index follows history.dat as the master appends to it: the file
// it indexed (its identity) and the offset up to which its whole lines are
// indexed. Lines the master still holds it cannot see.
struct slave_view {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t indexed_end = 0;
};
slave_view view;

// Notes the file the reader has open as indexed up to end.
void view_note(int64_t end) {
  struct stat st {};
  view.known = reader_open() && ::fstat(reader.fd, &st) == 0;
  view.dev = st.st_dev;
  view.ino = st.st_ino;
  view.indexed_end = end;
}

// Indexes every line from the offset on; 0 at a line without a TAB.
int index_lines(int64_t from, int* count) {
  *count = 0;
  for (const char* line = seek_line(from); line; line = hist_next()) {
    int64_t offset = hist_tell() - int64_t(std::strlen(line)) - 1;
    if (offset >= HIST_OFFSET_LIMIT) {
      emsg("hist: history.dat passes %lld bytes, its later lines are not indexed\n",
           (long long)HIST_OFFSET_LIMIT);
      return 1;
    }
    const char* tab = std::strchr(line, '\t');
    if (!tab) {
      emsg("fatal: history file corrupt, no tab found \n");
      return 0;
    }
    size_t idlen = size_t(tab - line) < HIST_BUILD_ID_MAX ? size_t(tab - line) : HIST_BUILD_ID_MAX;
    hist_key key = key_of(std::string_view(line, idlen), nbuckets);
    idx_append(key, offset);
    index_add(key.bucket, offset, key.check);
    ++*count;
  }
  return 1;
}

int index_build() {
  // An empty history needs no index: nothing was lost.
  if (hist_size_bytes > 0)
    emsg("hist: No index found, building one from scratch\n");
  else
    imsg("hist: No index found, building one from scratch\n");
  if (hidx) index_free();
  int n = HIST_BUCKETS_NEW;
  index_alloc(n);
  if (!hidx) {
    emsg("fatal: Out of Memory in history");
    return 0;
  }
  idx_words.clear();
  if (is_writer()) ::unlink(path_of("history.idx").c_str());
  hist_idx_put_header(&idx_words, n);
  int count = 0;
  if (!index_lines(0, &count)) return 0;
  imsg("hist: Num records %d \n", count);
  idx_write();
  if (is_slave()) view_note(hist_tell());
  return 1;
}

// Loads history.idx; 1, or 0 when it is missing, empty, old or unusable.
// *last is the offset of its last record (-1 when it has none).
int index_read(int64_t* last) {
  *last = -1;
  index_free();
  debugmsg("hist: Just cleared it, should be nothing allocated\n");
  hist_block_report();
  std::string path = path_of("history.idx");
  fd_holder file(::open(path.c_str(), (is_writer() ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  int fd = file.fd;
  if (fd < 0) {
    imsg("History index doesn't exist yet, that's ok\n");
    return 0;
  }
  struct stat st {};
  int64_t length = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  idx_mark = length;
  debugmsg("hist: idx size %lld \n", (long long)length);
  int32_t head[6] = {};
  ssize_t got = ::pread(fd, head, 8, 0);
  if (got < 8) {
    imsg("History index is empty just now, that's ok\n");
    return 0;
  }
  if (head[0] != HIST_FORMAT_MARK || head[1] != HIST_FORMAT_MARK) {
    emsg("Upgrading history.idx to version 4.2t format, may take 2-10 minutes \n");
    if (is_writer()) ::unlink(path.c_str());
    return 0;
  }
  got = ::pread(fd, head + 2, 16, 8);
  int n = head[3];
  if (got < 16 || n < 1 || n > BUCKETS_SANE) {
    emsg("hist: history.idx has a bad size record (%d), rebuilding it\n", n);
    if (is_writer()) ::unlink(path.c_str());
    return 0;
  }
  imsg("hist: hist_hash %d\n", n);
  index_alloc(n);
  if (!hidx) {
    emsg("fatal: Out of Memory in history");
    return 0;
  }
  debugmsg("hist: hist_size %d \n", n);
  if (length % 12 && is_writer()) {
    emsg("hist: history.idx ends in a partial record, cutting %lld bytes\n",
         (long long)(length % 12));
    if (::ftruncate(fd, length - length % 12) == 0) idx_mark = length -= length % 12;
  }
  // A reader may find a record still being written: the catch-up starts
  // at it, not inside it.
  int added = 0;
  idx_mark = hist_idx_load(fd, 24, "fatal: History index corrupt [%d] #=%d f=%d \n", &added, last);
  imsg("hist: Just read in new history index, hash=%d\n", n);
  hist_block_report();
  return 1;
}

// Indexes the lines of history.dat that history.idx does not cover yet (a
// crash may leave the index behind the file).
int index_catch_up(int64_t last) {
  int64_t from = 0;
  if (last >= 0) {
    if (!hist_seek(last)) {
      emsg("hist: history.idx points past the end of history.dat, rebuilding it\n");
      return index_build();
    }
    from = hist_tell();
  }
  if (is_slave()) view_note(from);
  if (from >= hist_size_bytes) return 1;
  int count = 0;
  if (!index_lines(from, &count)) return 0;
  imsg("hist: Indexed %d lines past the end of history.idx\n", count);
  idx_write();
  if (is_slave()) view_note(hist_tell());
  return 1;
}

// A slave that maps the writer's index keeps none of its own.
void own_index_drop() {
  index_free();
  nodes_release();
  index_alloc(1);
  view = slave_view{};
}

// Slave: indexes the whole lines the master appended since the last time;
// a history.dat replaced meanwhile (an expire's switch: another file at the
// path, or a shorter one) is loaded anew. True when lines were added.
bool view_follow() {
  if (!is_slave() || !hidx) return false;
  if (share_used) {
    ino_t mapped = share.file_ino;
    if (share_attach()) return share.file_ino != mapped;
    imsg("hist: history.shared is not for this history.dat, indexing it here\n");
    return hist_reload() != 0;
  }
  if (share_attach()) {
    own_index_drop();
    return true;
  }
  struct stat st {};
  if (::stat(path_of("history.dat").c_str(), &st) != 0) return false;
  if (!view.known || st.st_dev != view.dev || st.st_ino != view.ino || st.st_size < view.indexed_end) {
    imsg("hist: history.dat was replaced, reading it again\n");
    return hist_reload() != 0;
  }
  if (st.st_size == view.indexed_end) return false;
  hist_size_bytes = st.st_size;
  int count = 0;
  index_lines(view.indexed_end, &count);
  view.indexed_end = hist_tell();
  return count > 0;
}

// A crash in a write may leave a last line without its LF: it was never
// reported written, and the next line would be glued to it.
void cut_partial_tail() {
  if (hist_size_bytes <= 0 || !reader_open()) return;
  int64_t end = hist_size_bytes;
  char c = 0;
  if (::pread(reader.fd, &c, 1, end - 1) != 1 || c == '\n') return;
  char piece[4096];
  int64_t keep = 0;
  for (int64_t pos = end; pos > 0 && !keep;) {
    int64_t from = pos > int64_t(sizeof piece) ? pos - int64_t(sizeof piece) : 0;
    ssize_t n = ::pread(reader.fd, piece, size_t(pos - from), from);
    if (n <= 0) return;
    for (ssize_t i = n - 1; i >= 0; --i)
      if (piece[i] == '\n') {
        keep = from + i + 1;
        break;
      }
    pos = from;
  }
  emsg("hist: history.dat ends in a partial line, cutting %lld bytes\n", (long long)(end - keep));
  std::string path = path_of("history.dat");
  if (::truncate(path.c_str(), keep) != 0) {
    filemsg("hist: could not cut the partial line of %s\n", path.c_str());
    return;
  }
  hist_size_bytes = keep;
}

// ---- Lookups ------------------------------------------------------------------------------

int parts_ignore = 0;
int fast_mode = 0;
int lookup_trace = 0;

std::string seen_id;
int seen_answer = 0;
bool seen_valid = false;

void seen_drop() { seen_valid = false; }

std::string held_copy;  // a held line returned by a lookup

bool line_is_of(const char* line, const char* id) {
  size_t n = std::strlen(id);
  return std::strncmp(line, id, n) == 0 && line[n] == '\t';
}

enum class walk { exists, find, forget };

// Walks the id's chain; the line found on disk (its node in *hit), or null.
// *unreadable tells that a candidate could not be read.
const char* chain_walk(const char* id, walk kind, uint32_t* hit, bool* unreadable) {
  *unreadable = false;
  hist_key key = key_of(id, share_used ? int(share.buckets) : nbuckets);
  uint32_t link = share_used ? std::atomic_ref<uint32_t>(share.heads[key.bucket]).load(std::memory_order_acquire)
                             : hidx[key.bucket];
  for (int steps = 0; link; ++steps) {
    uint32_t self = link;
    hist_node node{};
    if (share_used) {
      // A damaged or foreign file ends the walk rather than the process.
      if (link > share.room || steps > int(share.room)) break;
      node = share.nodes[link - 1];
      node.check = std::atomic_ref<int32_t>(share.nodes[link - 1].check).load(std::memory_order_relaxed);
    } else {
      node = node_at(link);
    }
    link = node.next;
    if (node.check != key.check) continue;
    if (kind == walk::exists && lookup_trace) imsg("History File lookup %d:%d\n", key.bucket, key.check);
    const char* line = seek_line(node.offset);
    if (!line) {
      if (kind == walk::exists) emsg("hist: Fatal error hist_exists NULL ptr  {%s}\n", id);
      if (kind == walk::find) emsg("hist: Fatal error hist_find NULL ptr EOF \n");
      if (kind == walk::forget) emsg("hist_forget: Fatal error hist_exists NULL ptr  {%s}\n", id);
      *unreadable = true;
      return nullptr;
    }
    if (line_is_of(line, id)) {
      if (hit) *hit = self;
      return line;
    }
  }
  return nullptr;
}

const char* held_line(const char* id) {
  int k = add_find(id);
  if (k < 0) return nullptr;
  held_copy.assign(adds[k].line, size_t(adds[k].length));
  return held_copy.c_str();
}

bool missing_index() {
  if (hidx) return false;
  emsg("hist: hidx is NULL, CRASHING");
  return true;
}

// ---- Group/number pairs --------------------------------------------------------------------

// The groups text of a line (after its second TAB), or null.
const char* groups_of(const char* line, const char* no_first, const char* no_second) {
  const char* tab = std::strchr(line, '\t');
  if (!tab) {
    emsg(no_first, line);
    return nullptr;
  }
  tab = std::strchr(tab + 1, '\t');
  if (!tab) {
    emsg(no_second, line);
    return nullptr;
  }
  return tab + 1;
}

struct pair_view {
  std::string_view name;
  int number;
};

// The next blank-separated pair holding a '/' at *p; false at the end.
bool pair_next(const char** p, pair_view* pair) {
  const char* s = *p;
  for (;;) {
    while (*s == ' ') ++s;
    if (!*s || *s == '\n') return false;
    size_t len = std::strcspn(s, " \n");
    const char* slash = static_cast<const char*>(std::memchr(s, '/', len));
    *p = s + len;
    if (slash) {
      pair->name = std::string_view(s, size_t(slash - s));
      pair->number = std::atoi(slash + 1);
      return true;
    }
    s += len;
  }
}

// Group number of a name of a pair, -1 when unknown or too long to be one.
int group_of(std::string_view name) {
  char copy[151];
  if (name.size() > 150) return -1;
  std::memcpy(copy, name.data(), name.size());
  copy[name.size()] = 0;
  return group_find(copy);
}

// Pair n of a line for hist_line_group and hist_line_number: its name (room
// for 151 bytes) and the text after its '/' (null without one); false when
// the line has no pair n or its name is too long.
bool pair_at(const char* line, int n, bool for_group, char* name, const char** number) {
  const char* p = for_group ? groups_of(line, "fatal: history file corrupt7 {%s}\n",
                                        "fatal: history file corrupt8 {%s}\n")
                            : groups_of(line, "fatal: history file corrupt9 {%s}\n",
                                        "fatal: history file corrupt a {%s}\n");
  if (!p) return false;
  for (int k = 0; k < n; ++k) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  const char* slash = std::strchr(p, '/');
  size_t len = slash ? size_t(slash - p) : std::strlen(p);
  if (len > 150) {
    emsg("fatal: history file corrupt, len %d \n", int(len));
    return false;
  }
  std::memcpy(name, p, len);
  name[len] = 0;
  *number = slash ? slash + 1 : nullptr;
  return true;
}

// ---- The pair iterator of hist_groupfirst ---------------------------------------------------

std::string pairs_text;
size_t pairs_pos = 0;
bool pairs_set = false;
int pairs_number = 0;

// ---- The offer ring ----------------------------------------------------------------------------

struct offer_entry {
  char* id;   // strdup kind HIST, or null
  int chan;
  int check;
};
offer_entry offers[OFFER_RING];
int offer_pos = 0;

// ---- Time fields ------------------------------------------------------------------------------

time_t number_at(const char* text) { return time_t(std::strtoll(text, nullptr, 10)); }

// The n-th '~' (1 or 2) after the first TAB, for expires and date.
time_t tilde_field(const char* line, int n) {
  const char* p = std::strchr(line, '\t');
  if (!p) {
    emsg("fatal: history file corrupt1 {%s}\n", line);
    return 0;
  }
  for (int k = 0; k < n && p; ++k) p = std::strchr(p + 1, '~');
  if (!p) {
    emsg("fatal: history file corrupt3 {%s}\n", line);
    return 0;
  }
  return number_at(p + 1);
}

int add_line(const char* id, const char* date_text, const char* expires_text, const char* groups,
             bool dated) {
  added_since_seen = true;
  if (!id) id = "";
  if (!groups) groups = "";
  time_t date = nntp_date_parse(date_text ? date_text : "");
  time_t expires = nntp_date_parse(expires_text ? expires_text : "");
  time_t clock = nntp_loop_time();
  time_t arrival = clock;
  if (dated && date >= clock - DATED_WINDOW && date <= clock + DATED_WINDOW) arrival = date;
  size_t idlen = std::strlen(id);
  if (idlen > HIST_ID_MAX) {
    emsg("hist: Message id too long %d \n", int(idlen));
    return 0;
  }
  if (!mid_check(id)) {
    emsg("hist: Message id bad format (%.100s)\n", id);
    return 0;
  }
  size_t glen = std::strlen(groups);
  if (glen > HIST_GROUPS_MAX) {
    emsg("hist: Groups too long %d \n", int(glen));
    return 0;
  }
  for (const char* g = groups; *g; ++g)
    if (static_cast<unsigned char>(*g) < ' ') {
      emsg("hist: Groups hold a control character, refused {%s}\n", id);
      return 0;
    }
  if (hist_size_bytes + held_bytes >= HIST_OFFSET_LIMIT) {
    emsg("hist: history.dat has reached %lld bytes, more than history.idx can index; "
         "expire the history. Refused {%s}\n",
         (long long)(hist_size_bytes + held_bytes), id);
    return 0;
  }
  if (nadds >= HIST_ADD_MAX && !write_out(true)) {
    emsg("hist: Held history lines cannot be written, refused {%s}\n", id);
    return 0;
  }
  char line[HIST_ID_MAX + HIST_GROUPS_MAX + 80];
  int length = std::snprintf(line, sizeof line, "%s\t%lld~%lld~%lld\t%s\n", id, (long long)arrival,
                             (long long)expires, (long long)date, groups);
  add_entry& entry = adds[nadds++];
  entry.line = mem_strdup(line, SK_HIST);
  entry.id = mem_strdup(id, SK_HIST);
  entry.length = length;
  entry.check = check_of(id);
  held_bytes += length;
  if (nadds >= HIST_ADD_WRITE) write_out(true);
  return 1;
}

}  // namespace

// ---- Public: the writer's lock ------------------------------------------------------------------

int hist_lock_writer(char* reason, size_t size) {
  if (!is_writer()) return 1;
  std::string path = path_of("history.lock");
  int r = lib_lock_file(path.c_str());
  if (r == 1) return 1;
  if (r == 0)
    std::snprintf(reason, size, "Another server is writing this history, %s is locked", path.c_str());
  else
    std::snprintf(reason, size, "Cannot lock %s: %s", path.c_str(), std::strerror(errno));
  return 0;
}

// ---- Public: hash and sizes -------------------------------------------------------------------

int hist_bucket_count(int n) {
  if (n <= 2) return 2;
  for (;; n++) {
    bool prime = n % 2 != 0;
    for (int d = 3; prime && d <= n / d; d += 2)
      if (n % d == 0) prime = false;
    if (prime) return n;
  }
}

hist_key str_hash(const char* id, int n) { return key_of(id ? id : "", n > 0 ? n : 1); }

// ---- Public: loading and writing ----------------------------------------------------------------

namespace {
// Loads history.idx and catches it up, or builds it from history.dat.
int index_setup() {
  seen_valid = false;
  if (is_writer()) cut_partial_tail();
  if (share_attach()) {
    own_index_drop();
    return 1;
  }
  int64_t last = -1;
  // The writer and the slaves index what history.idx does not cover yet; a
  // read-only server keeps what its history held at its start.
  int done = index_read(&last) ? (is_writer() || is_slave() ? index_catch_up(last) : 1) : index_build();
  if (done && is_writer()) share_publish();
  return done;
}

// A slave makes no file: before the master has made history.dat it starts
// with an empty index, and its lookups load the file once it is there.
bool slave_without_file() {
  if (!is_slave() || file_exists(path_of("history.dat").c_str())) return false;
  hist_close();
  index_free();
  index_alloc(HIST_BUCKETS_NEW);
  view = slave_view{};
  return true;
}

}  // namespace

int hist_load() {
  if (!nodes.nblocks) block_add();
  if (slave_without_file()) return 1;
  hist_close();
  if (!reader_open()) return 0;
  long chunk = config_num(cfg::HISTORY_CHUNK);
  reader.chunk = chunk >= 4000 ? CHUNK_MAX : int(chunk);
  if (expire_mode()) {
    imsg("Not reading history into memory as in expire mode\n");
    return 1;
  }
  return index_setup();
}

int hist_reload() {
  if (slave_without_file()) return 1;
  hist_close();
  if (!reader_open()) return 0;
  if (expire_mode()) return 1;
  return index_setup();
}

int hist_add(const char* id, const char* date, const char* expires, const char* groups) {
  return add_line(id, date, expires, groups, false);
}

int hist_add_dated(const char* id, const char* date, const char* expires, const char* groups) {
  return add_line(id, date, expires, groups, true);
}

void hist_follow() { view_follow(); }

int hist_commit() { return write_out(false) ? 1 : 0; }

int hist_commit_soon() {
  if (nadds < HIST_SOON_MAX && !write_stuck) return 1;
  return hist_commit();
}

int hist_held() { return nadds; }

void hist_flush() {
  write_out(true);
  idx_write();
}

void hist_close() {
  reader_close();
  if (append_fd >= 0) ::close(append_fd);
  append_fd = -1;
}

// ---- Public: questions ----------------------------------------------------------------------------

bool mid_check(const char* id) {
  if (!id) return false;
  bool inside = false, closed = false;
  size_t length = 0;
  for (const char* p = id; *p; ++p, ++length) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (closed) {
      imsg("mid: Embedded right bracket\n");
      return false;
    }
    if (c == '>') {
      closed = true;
    } else if (c < ' ' || c == 0x7f) {
      // A control byte would break the history line the id goes into.
      imsg("mid: Embedded control character\n");
      return false;
    } else if (inside && c == '<') {
      imsg("mid: Embedded left bracket\n");
      return false;
    } else if (inside && c == ' ') {
      imsg("mid: Embedded space\n");
      return false;
    } else if (c == '<') {
      inside = true;
    }
  }
  if (!closed) {
    imsg("mid: missing right bracket\n");
    return false;
  }
  if (length > MID_MAX) {
    imsg("mid: too long\n");
    return false;
  }
  return true;
}

const char* hist_exists(const char* id) {
  if (config_bool(cfg::HIST_NEVER)) return nullptr;
  if (missing_index()) {
    torva_exit("History index missing (hidx is NULL)", __FILE_NAME__, __LINE__);
    return nullptr;
  }
  bool unreadable = false;
  const char* line = chain_walk(id, walk::exists, nullptr, &unreadable);
  if (line || unreadable) return line;
  if (view_follow()) return chain_walk(id, walk::exists, nullptr, &unreadable);
  return held_line(id);
}

int hist_find(const char* id, int* group, int* number) {
  int preferred = *group;
  const char* placeholder = config_str(cfg::PLACEHOLDER_ID);
  if (placeholder && *placeholder && std::strcmp(id, placeholder) == 0) {
    *group = preferred < 0 ? 0 : preferred;
    *number = getstart_before(*group);
    return 1;
  }
  *group = 0;
  *number = 0;
  if (!hidx) return 0;
  bool unreadable = false;
  const char* line = chain_walk(id, walk::find, nullptr, &unreadable);
  if (!line && !unreadable && view_follow()) line = chain_walk(id, walk::find, nullptr, &unreadable);
  if (!line) line = held_line(id);
  if (!line) return 0;
  const char* groups = std::strchr(line, '\t');
  groups = groups ? std::strchr(groups + 1, '\t') : nullptr;
  if (!groups) return 0;
  ++groups;
  // The first pair whose group this server knows answers.
  int pairs = 0, known = -1, known_number = 0;
  pair_view pair;
  for (const char* p = groups; pair_next(&p, &pair); ++pairs)
    if (known < 0 && (known = group_of(pair.name)) >= 0) known_number = pair.number;
  if (known < 0) return 0;
  *group = known;
  *number = known_number;
  if (preferred < 0) {
    if (pairs > 1) group_nouse(1);
    return 1;
  }
  std::string_view wanted = group_name(preferred, __FILE_NAME__, __LINE__);
  for (const char* p = groups; !wanted.empty() && pair_next(&p, &pair);)
    if (pair.name == wanted) {
      *group = preferred;
      *number = pair.number;
      debugmsg("hist: Cross post matched old group :-)   %.*s %d %d \n", int(wanted.size()),
               wanted.data(), preferred, pair.number);
      return 1;
    }
  group_nouse(1);
  return 1;
}

int hist_seen(const char* id) {
  if (config_bool(cfg::HIST_NEVER) || fast_mode) return 0;
  if (added_since_seen) {
    seen_valid = false;
    added_since_seen = false;
  }
  size_t length = std::strlen(id);
  if (length > MID_MAX) {
    imsg("Rejecting message id that is too long %d\n", int(length));
    return 0;
  }
  if (!seen_valid || seen_id != id) {
    const char* close = std::strchr(id, '>');
    size_t keep = close ? size_t(close - id) + 1 : length;
    seen_id.assign(id, keep < SEEN_KEEP ? keep : SEEN_KEEP);
    seen_answer = hist_exists(seen_id.c_str()) ||
                  (!parts_ignore && part_has_id(seen_id.c_str()));
    seen_valid = true;
  }
  return seen_answer;
}

int hist_offer(const char* id, int chan) {
  if (config_bool(cfg::HIST_NEVER)) return HIST_OFFER_NEW;
  // The history first: an id stored by the channel that offered it is had,
  // whether or not that offer is still remembered.
  if (hist_seen(id)) return HIST_OFFER_SEEN;
  int check = check_of(id);
  for (const offer_entry& entry : offers)
    if (entry.id && entry.chan != chan && entry.check == check && std::strcmp(entry.id, id) == 0)
      return HIST_OFFER_ELSEWHERE;
  offer_pos = (offer_pos + 1) % OFFER_RING;
  offer_entry& entry = offers[offer_pos];
  mem_strfree(entry.id, SK_HIST);
  entry = offer_entry{mem_strdup(id, SK_HIST), chan, check};
  return HIST_OFFER_NEW;
}

void hist_offer_end(const char* id, int chan) {
  int check = check_of(id);
  for (offer_entry& entry : offers)
    if (entry.id && entry.chan == chan && entry.check == check && std::strcmp(entry.id, id) == 0) {
      mem_strfree(entry.id, SK_HIST);
      entry.id = nullptr;
    }
}

void hist_offer_drop(int chan) {
  for (offer_entry& entry : offers)
    if (entry.id && entry.chan == chan) {
      mem_strfree(entry.id, SK_HIST);
      entry.id = nullptr;
    }
}

int hist_forget(const char* id) {
  hist_flush();
  if (missing_index()) return 0;
  uint32_t link = 0;
  bool unreadable = false;
  if (share_used || !chain_walk(id, walk::forget, &link, &unreadable)) return 0;
  node_at(link).check += 1;
  share_forget(link);
  // The last answer of hist_seen may be this id's.
  seen_valid = false;
  return 1;
}

void hist_parts_ignore(int flag) {
  // The last answer may have counted a held set.
  if (flag != parts_ignore) seen_valid = false;
  parts_ignore = flag;
}

hist_parts_ignore_scope::hist_parts_ignore_scope() : before(parts_ignore) { hist_parts_ignore(1); }
hist_parts_ignore_scope::~hist_parts_ignore_scope() { hist_parts_ignore(before); }

// ---- Public: sequential reading ---------------------------------------------------------------------

namespace {

// A walk over history.dat sees every line added: the held ones go first.
void show_held() {
  if (nadds > 0 && is_writer()) write_out(false);
}

}  // namespace

const char* hist_seek(int64_t offset) {
  show_held();
  return seek_line(offset);
}

namespace {

const char* seek_line(int64_t offset) {
  if (!reader_open()) return nullptr;
  reader.repositioned = 1;
  reader.held = 0;
  reader.consumed = 0;
  reader.eof = false;
  if (offset < 0) {
    filemsg("hist: handle %d seek %lld \n", reader.fd, (long long)offset);
    return nullptr;
  }
  reader.file_pos = offset;
  reader.tell = offset;
  return hist_next();
}

}  // namespace

const char* hist_next() {
  if (reader.fd < 0) return nullptr;
  if (reader.consumed) {
    reader.held -= reader.consumed;
    std::memmove(reader.buf, reader.buf + reader.consumed, size_t(reader.held));
    reader.consumed = 0;
  }
  char* lf;
  while (!(lf = static_cast<char*>(std::memchr(reader.buf, '\n', size_t(reader.held))))) {
    if (reader.eof) return nullptr;
    if (reader.held > LONG_LINE) {
      reader.buf[reader.held] = 0;
      if (!reader_skip_long_line()) return nullptr;
      continue;
    }
    reader_fill();
  }
  *lf = 0;
  reader.consumed = int(lf - reader.buf) + 1;
  reader.tell += reader.consumed;
  return reader.buf;
}

int64_t hist_tell() { return reader.tell; }

const char* hist_read_at(int64_t offset) {
  static char text[READ_BUF + 1];
  if (!reader_open()) return nullptr;
  if (offset < 0) {
    filemsg("hist: seek %lld \n", (long long)offset);
    return nullptr;
  }
  int held = 0;
  for (;;) {
    ssize_t n;
    do {
      n = ::pread(reader.fd, text + held, size_t(reader.chunk), offset + held);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      filemsg("Error reading history file, PANIC\n");
      emsg("fatal: Reading history file, io error");
      return nullptr;
    }
    if (n == 0) return nullptr;
    held += int(n);
    text[held] = 0;
    const char* first = static_cast<const char*>(std::memchr(text, '\n', size_t(held)));
    if (first && std::memchr(first + 1, '\n', size_t(text + held - first - 1))) return text;
    if (held > LONG_LINE) {
      emsg("Error in history file - long line \n");
      return nullptr;
    }
  }
}

const char* hist_seek_time(time_t t) {
  show_held();
  if (!reader_open()) return nullptr;
  int64_t lo = 0, hi = hist_size_bytes;
  for (;;) {
    int64_t mid = hi / 2 + lo / 2;
    const char* text = hist_read_at(mid);
    if (!text) break;
    const char* start = std::strchr(text, '<');
    if (!start) {
      emsg("fatal: impossible history error \n");
      break;
    }
    mid += start - text;
    if (mid >= hi) break;
    if (t < hist_line_arrival(start)) {
      hi = mid;
    } else {
      if (lo == mid) break;
      lo = mid;
    }
  }
  for (const char* line = hist_seek(lo); line; line = hist_next())
    if (hist_line_arrival(line) > t) return line;
  return nullptr;
}

// ---- Public: fields ---------------------------------------------------------------------------------

time_t hist_line_arrival(const char* line) {
  const char* tab = std::strchr(line, '\t');
  if (!tab) {
    emsg("fatal: history file corrupt4 {%s}\n", line);
    return 0;
  }
  return number_at(tab + 1);
}

time_t hist_line_expires(const char* line) { return tilde_field(line, 1); }

time_t hist_line_date(const char* line) { return tilde_field(line, 2); }

const char* hist_groupfirst(const char* line) {
  pairs_set = false;
  const char* groups = groups_of(line, "fatal: history file corrupt5 {%s}\n",
                                 "fatal: history file corrupt6 {%s}\n");
  if (!groups) return nullptr;
  pairs_text.assign(groups);
  pairs_pos = 0;
  pairs_set = true;
  return hist_groupnext();
}

const char* hist_groupnext() {
  static char name[101];
  if (!pairs_set) {
    emsg("Hist_groupnext failed, gpoint null\n");
    return nullptr;
  }
  size_t slash = pairs_text.find('/', pairs_pos);
  if (slash == std::string::npos) return nullptr;
  size_t length = slash - pairs_pos;
  pairs_number = std::atoi(pairs_text.c_str() + slash + 1);
  if (length > 100) {
    emsg("Hist groupnext: len too long %d \n", int(length));
    return nullptr;
  }
  std::memcpy(name, pairs_text.data() + pairs_pos, length);
  name[length] = 0;
  size_t blank = pairs_text.find(' ', slash);
  pairs_pos = blank == std::string::npos ? pairs_text.size() : blank + 1;
  return name;
}

int hist_groupnum() { return pairs_number; }

int hist_line_group(const char* line, int n) {
  char name[151];
  const char* number;
  if (!pair_at(line, n, true, name, &number)) return -1;
  return group_find(name);
}

int hist_line_number(const char* line, int n) {
  char name[151];
  const char* number;
  if (!pair_at(line, n, false, name, &number) || !number) return 0;
  return std::atoi(number);
}

// ---- Public: status and maintenance ---------------------------------------------------------------

long hist_size_k() { return long(hist_size_bytes / 1000); }

const char* hist_status_line() {
  static char line[400];
  std::snprintf(line, sizeof line,
                "History: disk %lldk memory %lldk/%lldk, Str %s Malloc %lldk/%lldk/%lldk\r\n",
                (long long)(hist_size_bytes / 1000), (long long)(nodes.used_bytes / 1000),
                (long long)(nodes.reserved_bytes / 1000), pool_stats(),
                (long long)(mem_in_use() / 1000), (long long)(mem_peak() / 1000),
                (long long)(block_total() / 1000));
  return line;
}

string_object* hist_status_text() {
  static string_object* text = nullptr;
  if (!text) text = str_new();
  str_set(text, hist_status_line());
  return text;
}

void hist_set_fast(int on) { fast_mode = on; }
int hist_is_fast() { return fast_mode; }
void hist_set_trace(int on) { lookup_trace = on; }
int64_t hist_idx_mark() { return idx_mark; }
void hist_idx_mark_set(int64_t mark) { idx_mark = mark; }
int hist_repositioned() { return reader.repositioned; }
void hist_repositioned_clear() { reader.repositioned = 0; }

hist_index_stats hist_stats() {
  hist_index_stats stats{};
  if (!hidx) return stats;
  stats.buckets = nbuckets;
  stats.head_bytes = int64_t(nbuckets) * int64_t(sizeof(uint32_t));
  stats.node_bytes = nodes.reserved_bytes;
  for (int b = 0; b < nbuckets; ++b) {
    int length = 0;
    for (uint32_t link = hidx[b]; link; link = node_at(link).next) ++length;
    if (length) stats.buckets_used++;
    if (length > stats.longest) stats.longest = length;
    stats.nodes += length;
  }
  return stats;
}

void hist_set_open_tries(int tries) { open_tries = tries > 0 ? tries : OPEN_TRIES; }

// ---- Public: for history maintenance --------------------------------------------------------------

int hist_block_count() { return nodes.nblocks; }

hist_block_view hist_block_at(int b) {
  if (b < 0 || b >= nodes.nblocks) return hist_block_view{nullptr, 0, 0, 0};
  const node_block& block = nodes.blocks[b];
  return hist_block_view{block.slots, block.count, block.used, block.first};
}

int hist_buckets() { return hidx ? nbuckets : 0; }

int hist_chain_length(int bucket) {
  if (!hidx || bucket < 0 || bucket >= nbuckets) return 0;
  int length = 0;
  for (uint32_t link = hidx[bucket]; link; link = node_at(link).next) ++length;
  return length;
}

int hist_index_fresh(int n, bool header) {
  seen_valid = false;
  index_free();
  if (!nodes.nblocks) block_add();
  index_alloc(n > 0 ? n : 1);
  if (!hidx) return 0;
  if (header) hist_idx_put_header(&idx_words, nbuckets);
  // An empty index to go on with (not one a rebuild fills): the slaves
  // follow it.
  if (header && is_writer()) share_publish();
  return 1;
}

void hist_index_put(hist_key key, int64_t offset) {
  if (!hidx || key.bucket < 0 || key.bucket >= nbuckets) return;
  seen_valid = false;
  index_add(key.bucket, offset, key.check);
}

void hist_idx_held_drop() {
  idx_words.clear();
  idx_retry_at = IDX_BATCH_WORDS;
}

void hist_idx_put_header(std::vector<int32_t>* words, int n) {
  for (int32_t w : {HIST_FORMAT_MARK, HIST_FORMAT_MARK, HIST_FORMAT_MARK, n, 0, 0})
    words->push_back(w);
}

void hist_idx_put_record(std::vector<int32_t>* words, hist_key key, int64_t offset) {
  words->push_back(key.bucket);
  words->push_back(int32_t(uint32_t(offset)));
  words->push_back(key.check);
}

int hist_idx_append(const char* path, const int32_t* words, size_t count) {
  fd_holder file(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0770));
  if (file.fd < 0) return 0;
  struct stat st {};
  off_t before = ::fstat(file.fd, &st) == 0 ? st.st_size : -1;
  size_t want = count * sizeof(int32_t);
  size_t done = write_all(file.fd, reinterpret_cast<const char*>(words), want);
  if (done == want) return 1;
  int saved = errno;
  if (done && before >= 0 && ::ftruncate(file.fd, before) != 0)
    filemsg("hist: could not cut a partly written record from %s\n", path);
  errno = saved;
  return -1;
}

int64_t hist_idx_load(int fd, int64_t from, const char* corrupt_format, int* added, int64_t* last) {
  static int32_t piece[IDX_PIECE / 4];
  *added = 0;
  if (!hidx) return from;
  int64_t pos = from;
  int carry = 0;  // bytes of a record split between two pieces
  for (;;) {
    ssize_t n_read;
    do {
      n_read = ::pread(fd, reinterpret_cast<char*>(piece) + carry, size_t(IDX_PIECE - carry), pos);
    } while (n_read < 0 && errno == EINTR);
    if (n_read <= 0) break;
    pos += n_read;
    int bytes = carry + int(n_read);
    int records = bytes / 12;
    for (int r = 0; r < records; ++r) {
      int32_t bucket = piece[r * 3];
      uint32_t offset = uint32_t(piece[r * 3 + 1]);
      int32_t check = piece[r * 3 + 2];
      if (bucket < 0 || bucket >= nbuckets) {
        emsg(corrupt_format, r * 3, bucket, int32_t(offset));
        continue;
      }
      index_add(bucket, offset, check);
      ++*added;
      if (last && int64_t(offset) > *last) *last = offset;
    }
    carry = bytes - records * 12;
    std::memmove(piece, reinterpret_cast<char*>(piece) + records * 12, size_t(carry));
  }
  seen_valid = false;
  return pos - carry;
}
