// The loop's epoll set and the poll(2) answers made from it.
#include "lib/poll_set.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// What the set holds for one descriptor number.
struct entry {
  uint32_t events = 0;  // the epoll events registered
  uint32_t tag = 0;     // 0: not in the set; else the registration's tag
  uint32_t want = 0;    // the epoll events the current list asks for
  uint32_t round = 0;   // the last round of bringing the set in line that listed it
  uint32_t done = 0;    // the last round that brought it into the set
  short ready = 0;      // revents found in this wait
  bool plain = false;   // a regular file in this wait: ready at once, never in the set
};

int set_fd = -1;           // the epoll descriptor; -1 until the first wait
bool forked = false;       // this is a child of the process that made it
bool handler_set = false;  // the fork handler is registered
bool remake = false;       // a registration may outlive its descriptor: the set is made anew
bool failed = false;       // the kernel refused a change: this wait is a plain poll
uint32_t next_tag = 0;     // tags of registrations, never 0
uint32_t round_now = 0;    // rounds of bringing the set in line
long sets_made = 0;
std::vector<entry> table;  // by descriptor number
std::vector<int> members;  // the descriptors in the set
std::vector<epoll_event> events_out;

void after_fork_in_child() { forked = true; }

entry& at(int fd) {
  if (size_t(fd) >= table.size()) table.resize(size_t(fd) + 64);
  return table[size_t(fd)];
}

// The poll bits and their epoll twins.
struct bit_pair {
  short poll;
  uint32_t epoll;
};
constexpr bit_pair bit_pairs[] = {{POLLIN, EPOLLIN},     {POLLPRI, EPOLLPRI}, {POLLOUT, EPOLLOUT},
                                  {POLLRDHUP, EPOLLRDHUP}, {POLLERR, EPOLLERR}, {POLLHUP, EPOLLHUP}};

uint32_t epoll_events_of(short events) {
  uint32_t e = 0;
  for (const bit_pair& b : bit_pairs)
    if (events & b.poll) e |= b.epoll;
  return e;
}

short poll_events_of(uint32_t e) {
  short r = 0;
  for (const bit_pair& b : bit_pairs)
    if (e & b.epoll) r = short(r | b.poll);
  return r;
}

// A new, empty set. In a forked child the inherited one is the parent's:
// closing the child's copy leaves it as it is.
bool make_set() {
  if (set_fd >= 0) close(set_fd);
  for (int fd : members) table[size_t(fd)].tag = 0;
  members.clear();
  forked = false;
  remake = false;
  set_fd = epoll_create1(EPOLL_CLOEXEC);
  sets_made++;
  if (!handler_set) handler_set = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  return set_fd >= 0;
}

void leave_set(int fd) {
  entry& e = table[size_t(fd)];
  if (!e.tag) return;
  e.tag = 0;
  // Closed meanwhile: a copy of it may keep it registered.
  if (epoll_ctl(set_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) remake = true;
}

// One listed descriptor into the set with what the list asks of it.
void enter_set(int fd, entry& e) {
  if (e.tag && e.events == e.want) return;
  epoll_event ev{};
  ev.events = e.want;
  if (e.tag) {
    ev.data.u64 = (uint64_t(e.tag) << 32) | uint32_t(fd);
    if (epoll_ctl(set_fd, EPOLL_CTL_MOD, fd, &ev) == 0) {
      e.events = e.want;
      return;
    }
    // The number was closed, and maybe opened again, behind the set.
    e.tag = 0;
    remake = true;
    if (errno == EBADF) e.ready = POLLNVAL;
    return;
  }
  if (++next_tag == 0) next_tag = 1;
  ev.data.u64 = (uint64_t(next_tag) << 32) | uint32_t(fd);
  if (epoll_ctl(set_fd, EPOLL_CTL_ADD, fd, &ev) == 0) {
    e.tag = next_tag;
    e.events = e.want;
    members.push_back(fd);
  } else if (errno == EPERM) {
    e.plain = true;  // a regular file, which poll finds always ready
  } else if (errno == EBADF) {
    e.ready = POLLNVAL;
  } else if (errno == EEXIST) {
    remake = true;  // registered under a number the set lost track of
  } else {
    failed = true;  // no room for watches: this wait polls
  }
}

// Brings the set in line with the list: every listed descriptor in it
// with its events, the others out.
void sync_set(const pollfd* list, size_t count) {
  uint32_t r = ++round_now;
  for (size_t i = 0; i < count; i++) {
    if (list[i].fd < 0) continue;
    entry& e = at(list[i].fd);
    if (e.round != r) {
      e.round = r;
      e.want = 0;
    }
    // Two entries for one descriptor: it waits for what either asks.
    e.want |= epoll_events_of(list[i].events);
  }
  for (size_t i = 0; i < count; i++) {
    if (list[i].fd < 0) continue;
    entry& e = table[size_t(list[i].fd)];
    if (e.done == r) continue;
    e.done = r;
    enter_set(list[i].fd, e);
  }
  size_t kept = 0;
  for (int fd : members) {
    if (table[size_t(fd)].round == r && table[size_t(fd)].tag)
      members[kept++] = fd;
    else
      leave_set(fd);
  }
  members.resize(kept);
}

// sync_set, with the set made anew when a registration may have outlived
// its descriptor; false when this wait must be a plain poll.
bool bring_in_line(const pollfd* list, size_t count) {
  for (int attempt = 0; attempt < 2 && !failed; attempt++) {
    sync_set(list, count);
    if (!remake) return !failed;
    if (!make_set()) return false;
  }
  return false;
}

}  // namespace

int pset_wait(pollfd* list, size_t count, int timeout_ms) {
  failed = false;
  for (size_t i = 0; i < count; i++) {
    list[i].revents = 0;
    if (list[i].fd < 0) continue;
    entry& e = at(list[i].fd);
    e.ready = 0;
    e.plain = false;
  }
  if (((set_fd < 0 || forked) && !make_set()) || !bring_in_line(list, count))
    return poll(list, nfds_t(count), timeout_ms);
  // What is known already (a descriptor not open, a regular file) ends
  // the wait at once, as poll would.
  bool known = false;
  for (size_t i = 0; i < count && !known; i++)
    if (list[i].fd >= 0) {
      const entry& e = table[size_t(list[i].fd)];
      known = e.ready || (e.plain && (list[i].events & (POLLIN | POLLOUT)));
    }
  for (int attempt = 0;; attempt++) {
    events_out.resize(members.size() + 1);
    int n = epoll_wait(set_fd, events_out.data(), int(events_out.size()), known ? 0 : timeout_ms);
    if (n < 0) return -1;
    bool stale = false;
    for (int k = 0; k < n && !stale; k++) {
      int fd = int(uint32_t(events_out[size_t(k)].data.u64));
      uint32_t tag = uint32_t(events_out[size_t(k)].data.u64 >> 32);
      // A registration of a descriptor closed behind the set, kept by a copy.
      stale = size_t(fd) >= table.size() || table[size_t(fd)].tag != tag;
      if (!stale) table[size_t(fd)].ready |= poll_events_of(events_out[size_t(k)].events);
    }
    if (!stale) break;
    // Made anew and asked again without waiting: what is ready now is
    // answered, and the stale one is gone.
    for (size_t i = 0; i < count; i++)
      if (list[i].fd >= 0) table[size_t(list[i].fd)].ready &= POLLNVAL;
    if (attempt > 0 || !make_set() || !bring_in_line(list, count)) return poll(list, nfds_t(count), 0);
    known = true;
  }
  int ready = 0;
  for (size_t i = 0; i < count; i++) {
    if (list[i].fd < 0) continue;
    const entry& e = table[size_t(list[i].fd)];
    short r;
    if (e.ready & POLLNVAL)
      r = POLLNVAL;
    else if (e.plain)
      r = short(list[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
    else
      r = short(e.ready & (list[i].events | POLLERR | POLLHUP));
    list[i].revents = r;
    if (r) ready++;
  }
  return ready;
}

void pset_forget(int fd) {
  if (fd < 0 || size_t(fd) >= table.size() || set_fd < 0 || forked || !table[size_t(fd)].tag) return;
  leave_set(fd);
  for (size_t i = 0; i < members.size(); i++)
    if (members[i] == fd) {
      members[i] = members.back();
      members.pop_back();
      break;
    }
}

long pset_sets_made() { return sets_made; }
