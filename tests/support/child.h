// Runs a piece of a test in a forked child, for settings that a process
// reads only once. The work's result is the child's exit code.
#pragma once

#include <functional>
#include <string>

// The exit code of work() in a child; 128 + the signal when it died.
int child_exit_code(const std::function<int()>& work);

// Another process that runs work() and then stays (holding what work
// took: counts, locks, memory) until end() or the end of the object.
class waiting_child {
 public:
  explicit waiting_child(const std::function<bool()>& work);
  ~waiting_child();
  waiting_child(const waiting_child&) = delete;
  waiting_child& operator=(const waiting_child&) = delete;
  // What work() returned in the child.
  bool worked() const { return worked_; }
  int pid() const { return pid_; }
  // Ends the child and reaps it.
  void end();

 private:
  int pid_ = -1;
  int go_[2] = {-1, -1};
  bool worked_ = false;
};

// Another process holding an exclusive lock on a file (created when
// missing) until release() or the end of the object: a flock, or with
// record a POSIX record lock (fcntl) on the whole file.
class foreign_lock {
 public:
  explicit foreign_lock(const std::string& path, bool record = false);
  ~foreign_lock();
  foreign_lock(const foreign_lock&) = delete;
  foreign_lock& operator=(const foreign_lock&) = delete;
  // Whether the other process got the lock.
  bool held() const { return held_; }
  void release();

 private:
  int pid_ = -1;
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  bool held_ = false;
};
