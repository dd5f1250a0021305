/*
 * Runs parts of a test in forked processes: one whose exit code is handed back, one that does its
 * work and then stays alive, and one that holds a file lock. The last two report over a pipe with
 * one byte, 'y' or 'n', which the constructor waits for, and then block on a second pipe until
 * told to end. Children leave through _exit, so the parent's exit handlers do not run twice.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int child_exit_code(const std::function<int()>& work) {
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = work();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // Death by a signal gives 128 plus its number, so signal 9 reads as 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

waiting_child::waiting_child(const std::function<bool()>& work) {
  int ready[2];
  if (pipe(ready) != 0) return;
  if (pipe(go_) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // If the child kept this write end, its read below would never see end of file.
    close(go_[1]);
    char c = work() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    (void)!read(go_[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(go_[0]);
  go_[0] = -1;
  char c = 0;
  worked_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
}

void waiting_child::end() {
  if (go_[1] >= 0) {
    // Closing the pipe wakes the child, so it must come before the wait.
    close(go_[1]);
    go_[1] = -1;
  }
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

waiting_child::~waiting_child() { end(); }

foreign_lock::foreign_lock(const std::string& path, bool record) {
  if (pipe(ready_) != 0 || pipe(done_) != 0) return;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0660);
    // The zeroed start and length make the record lock cover the whole file.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool locked = fd >= 0 && (record ? fcntl(fd, F_SETLKW, &whole) == 0 : flock(fd, LOCK_EX) == 0);
    char c = locked ? 'y' : 'n';
    (void)!write(ready_[1], &c, 1);
    (void)!read(done_[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  held_ = pid_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'y';
}

void foreign_lock::release() {
  if (pid_ > 0) {
    char c = 'x';
    (void)!write(done_[1], &c, 1);
    // The lock ends with the child, so waiting ensures it is gone on return.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  for (int* fd : {&ready_[0], &ready_[1], &done_[0], &done_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  held_ = false;
}

foreign_lock::~foreign_lock() { release(); }
