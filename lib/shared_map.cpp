// A table shared by the processes of a server (see shared_map.h).
#include "lib/shared_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/lib_proc.h"
#include "lib/log.h"

namespace {

// Cut to nothing and grown again: zeros, no pages.
bool zeroed(int fd, size_t size) { return ftruncate(fd, 0) == 0 && ftruncate(fd, off_t(size)) == 0; }

}  // namespace

// The lock is taken before the size is read and kept until init has run, so a second process
// opening the same path waits and then finds a file of the right size with a finished head.
bool shared_map_file(shared_map* m, const std::string& path, size_t size, shared_map_fits fits,
                     shared_map_init init) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX) == 0;
  struct stat st {};
  if (ok) ok = fstat(fd, &st) == 0;
  // A file just created has size 0, so it takes the same path as one of another size.
  bool fresh = ok && size_t(st.st_size) != size;
  if (fresh) ok = zeroed(fd, size);
  void* base = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (base == MAP_FAILED) {
    close(fd);  // the lock goes with it
    return false;
  }
  if (!fresh && !fits(base)) {
    // The mapping made above stays in use: the file gets its size back, and its pages read as
    // zeros. If cutting fails, the zeros are written by hand, fresh stays false and fits is asked
    // again below.
    fresh = zeroed(fd, size);
    if (!fresh) std::memset(base, 0, size);
  }
  if (fresh || !fits(base)) init(base);
  flock(fd, LOCK_UN);
  m->path = path;
  m->fd = fd;
  m->base = base;
  m->size = size;
  return true;
}

bool shared_map_memory(shared_map* m, size_t size, shared_map_init init) {
  // Anonymous pages start as zeros, so init can write its head without clearing first.
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  init(base);
  m->path.clear();
  m->fd = -1;
  m->base = base;
  m->size = size;
  return true;
}

void shared_map_close(shared_map* m) {
  if (m->base) munmap(m->base, m->size);
  if (m->fd >= 0) close(m->fd);
  *m = shared_map{};
}

void shared_map_clear(shared_map* m, shared_map_init init) {
  if (!m->base) return;
  if (m->fd < 0 || !zeroed(m->fd, m->size)) std::memset(m->base, 0, m->size);
  init(m->base);
}

// flock belongs to the open descriptor, so a second lock on the same map in this process succeeds
// at once, and its end releases the first one too. Don't nest them.
shared_map_lock::shared_map_lock(const shared_map& m) : fd(m.fd) {
  held = fd >= 0 && flock(fd, LOCK_EX) == 0;
}

shared_map_lock::~shared_map_lock() {
  if (held) flock(fd, LOCK_UN);
}

bool shared_owner_alive(const shared_owner& o) {
  if (o.pid <= 0) return false;
  // Signal 0 only probes. An error other than ESRCH, such as EPERM, still means that the process
  // exists.
  if (kill(o.pid, 0) != 0 && errno == ESRCH) return false;
  unsigned long long start = proc_start_ticks(o.pid);
  // A start of 0 counts as alive, so an entry is not freed on doubt. With pid 500 stored at start
  // 9000, a process 500 started at 12000 is a different one.
  return start == 0 || start == o.start;
}

void shared_owners_sweep(shared_owner* owners, int count, int keep) {
  for (int i = 0; i < count; i++) {
    if (owners[i].pid == 0 || i == keep || shared_owner_alive(owners[i])) continue;
    owners[i].pid = 0;
    owners[i].start = 0;
    owners[i].gen++;
  }
}

int shared_owner_take(shared_owner* owners, int count) {
  int pid = int(getpid());
  unsigned long long start = proc_start_ticks(pid);
  int free_entry = -1;
  for (int i = 0; i < count; i++) {
    if (owners[i].pid == pid && owners[i].start == start) return i;
    // The scan goes on past a free entry, since this process's own may lie further on.
    if (owners[i].pid == 0 && free_entry < 0) free_entry = i;
  }
  if (free_entry < 0) return -1;
  owners[free_entry].pid = int32_t(pid);
  owners[free_entry].start = start;
  return free_entry;
}

int shared_map_join(shared_map* m, const std::string& path, size_t size, shared_map_fits fits,
                    shared_map_init init, void (*point)(), int (*join)(), const char* prefix, const char* what,
                    int owners) {
  if (!shared_map_file(m, path, size, fits, init)) {
    emsg("%s: cannot count %s in %s (%s), counting in this process alone\n", prefix, what, path.c_str(),
         std::strerror(errno));
    if (!shared_map_memory(m, size, init)) return -1;
  }
  // join takes no arguments and works through the pointers set here, so point must come first.
  point();
  int me = -1;
  {
    // The block ends the lock before shared_map_close can close the descriptor it uses.
    shared_map_lock lock(*m);
    me = join();
  }
  if (me >= 0) return me;
  emsg("%s: %d processes count %s in %s already, counting in this process alone\n", prefix, owners, what,
       path.c_str());
  shared_map_close(m);
  if (!shared_map_memory(m, size, init)) return -1;
  point();
  return join();
}
