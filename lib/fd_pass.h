// Descriptors passed between processes over a Unix socket of sequenced
// packets: each record is a short text with at most a few descriptors
// beside it (SCM_RIGHTS). Used by jorsil to hand client connections to the
// processes of its group.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr int FD_PASS_MAX = 4;  // descriptors taken from one record

// Sends one record, the descriptor beside it unless it is -1; never raises
// SIGPIPE. The bytes sent, or -1 with errno.
ssize_t fd_pass_send(int socket, const char* text, size_t length, int fd, int flags);

// Receives one record into text (size bytes at most, not terminated) and the
// descriptors that came with it (close-on-exec), at most FD_PASS_MAX; more,
// or a record longer than size, sets *cut (the extra descriptors are closed
// by the system). The bytes received (0 at the end), or -1 with errno.
ssize_t fd_pass_receive(int socket, char* text, size_t size, int* fds, int* nfds, bool* cut, int flags);
