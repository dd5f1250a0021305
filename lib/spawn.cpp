#include "lib/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/log.h"

extern char** environ;

namespace {

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads everything the pipe holds now; at the end of the file the pipe is
// closed.
void drain(spawn_child* child, std::string* out) {
  char buf[4096];
  while (child->out_fd >= 0) {
    ssize_t n = read(child->out_fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(&child->out_fd);
  }
}

// Default signal handling in the child, whatever the server installed.
void default_signals(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Starts the program with standard input from /dev/null and, when OUT is
// given, standard output and error into it; its pid, or -1 (logged).
pid_t run(const char* const* argv, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  }
  // The child keeps no socket, log or spool file of the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  default_signals(&attr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    emsg("spawn: cannot run %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

// A descriptor that becomes readable when the process ends; -1 on a
// system without process descriptors.
int exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

int spawn_start(const char* const* argv, spawn_child* child) {
  child->pid = -1;
  child->out_fd = -1;
  child->exit_fd = -1;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    emsg("spawn: no pipe for %s: %s\n", argv[0], std::strerror(errno));
    return 0;
  }
  pid_t pid = run(argv, pipe_fds[1]);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return 0;
  }
  fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  child->pid = pid;
  child->out_fd = pipe_fds[0];
  child->exit_fd = exit_descriptor(pid);
  return 1;
}

int spawn_poll(spawn_child* child, std::string* out, int* exit_code) {
  drain(child, out);
  if (child->pid < 0) {
    close_fd(&child->out_fd);
    close_fd(&child->exit_fd);
    *exit_code = -1;
    return 1;
  }
  int status = 0;
  pid_t got = waitpid(child->pid, &status, WNOHANG);
  if (got == 0) return 0;
  if (got < 0 && errno == EINTR) return 0;
  if (got < 0)
    *exit_code = -1;
  else if (WIFEXITED(status))
    *exit_code = WEXITSTATUS(status);
  else
    *exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  child->pid = -1;
  // What the child wrote just before it ended is in the pipe still.
  drain(child, out);
  close_fd(&child->out_fd);
  close_fd(&child->exit_fd);
  return 1;
}

void spawn_kill(spawn_child* child) {
  if (child->pid > 0) kill(child->pid, SIGKILL);
}

int spawn_process(const char* const* argv) {
  return run(argv, -1);
}

int spawn_bound(const char* const* argv, int* error) {
  // The child tells why its exec failed over this pipe; a successful exec
  // closes it (close-on-exec) and the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent may run threads.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int e = 0;
    if (getppid() != parent) _exit(1);
    if (report[1] > 3) syscall(SYS_close_range, 3u, unsigned(report[1] - 1), 0u);
    syscall(SYS_close_range, unsigned(report[1] + 1), ~0u, 0u);
    execve(argv[0], const_cast<char* const*>(argv), environ);
    e = errno;
    ssize_t ignored = write(report[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    *error = errno;
    close(report[0]);
    return -1;
  }
  int e = 0;
  ssize_t n;
  do n = read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof e)) {
    waitpid(pid, nullptr, 0);
    *error = e;
    return -1;
  }
  return int(pid);
}

int spawn_reap(int pid, int* exit_code) {
  if (pid <= 0) {
    *exit_code = -1;
    return 1;
  }
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return 0;
  if (got < 0)
    *exit_code = -1;
  else if (WIFEXITED(status))
    *exit_code = WEXITSTATUS(status);
  else
    *exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 1;
}

void spawn_signal(int pid, int signal_number) {
  if (pid > 0) kill(pid, signal_number);
}

int spawn_parent_watch() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return getppid() > 1;
}

std::string spawn_own_program() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = 0;
  return path;
}

int spawn_self_id() { return int(getpid()); }
int spawn_parent_id() { return int(getppid()); }
