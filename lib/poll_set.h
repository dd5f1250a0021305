// The loop's wait: poll(2) answered from an epoll set kept from one wait
// to the next.
//
// pset_wait takes the same list a poll(2) would and fills in the same
// revents: what was asked for and is ready, POLLERR and POLLHUP always,
// POLLNVAL for a descriptor that is not open, and a regular file ready at
// once for what it was asked. The kernel keeps the set, so a wait costs
// the descriptors that are ready and those whose events changed since the
// last wait, not every descriptor listed; a descriptor left out of a list
// leaves the set at that wait.
//
// The set knows a descriptor by its number. The owner gives it to
// pset_forget when its number starts to name a new descriptor for the loop
// (accepted, opened, watched) and before it closes it: the kernel keeps a
// registration as long as any copy of the descriptor lives (a child's, a
// dup), under a number that may name another file by then. A report that
// belongs to no registration of this set, or a change or removal that finds
// the descriptor gone, makes the set anew from the list, so a stale
// registration neither wakes a wait nor keeps one awake. A forked child
// that waits gets a set of its own.
//
// One set per process, used from the loop's thread.
#pragma once

#include <poll.h>

#include <cstddef>

// As poll(list, count, timeout_ms): the number of entries with revents,
// -1 with errno on a failed wait (EINTR for a signal).
int pset_wait(pollfd* list, size_t count, int timeout_ms);
// Takes a descriptor number out of the set (before a close, or when it is
// new to the loop).
void pset_forget(int fd);
// Sets made since the process started (the first counts): the tests see a
// set made anew.
long pset_sets_made();
