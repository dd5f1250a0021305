// System calls of a running server, counted by kind: a tracer thread
// attaches to the process with ptrace (it must be a child of the benchmark,
// or tracing otherwise allowed), counts every system call it enters until
// asked to stop, then lets the process go on untraced. A traced process runs
// several times slower: count on a run of its own, never while timing.
// One counter traces one thread: the process's first (the server has no
// other), or any thread of a process that has several (one counter each).
// Header-only; Linux.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct bench_syscalls {
  pid_t pid = -1;   // the thread traced
  pid_t tgid = -1;  // its process, when it is not the process's first thread
  std::thread tracer;
  std::atomic<bool> stop{false};
  std::atomic<int> state{0};  // 0 attaching, 1 counting, -1 could not attach
  std::map<long, long> counts;  // by system call number
  long total = 0;
};

// The name of a system call the server makes on its paths, else its number.
inline std::string bench_syscall_name(long nr) {
  static const std::pair<long, const char*> names[] = {
      {SYS_read, "read"},         {SYS_write, "write"},           {SYS_pread64, "pread64"},
      {SYS_pwrite64, "pwrite64"}, {SYS_readv, "readv"},           {SYS_writev, "writev"},
      {SYS_openat, "openat"},     {SYS_close, "close"},           {SYS_fstat, "fstat"},
      {SYS_newfstatat, "newfstatat"}, {SYS_statx, "statx"},       {SYS_lseek, "lseek"},
      {SYS_recvfrom, "recvfrom"}, {SYS_sendto, "sendto"},         {SYS_recvmsg, "recvmsg"},
      {SYS_sendmsg, "sendmsg"},   {SYS_poll, "poll"},             {SYS_ppoll, "ppoll"},
      {SYS_select, "select"},     {SYS_pselect6, "pselect6"},     {SYS_epoll_wait, "epoll_wait"},
      {SYS_clock_gettime, "clock_gettime"}, {SYS_gettimeofday, "gettimeofday"},
      {SYS_time, "time"},         {SYS_getrusage, "getrusage"},   {SYS_times, "times"},
      {SYS_brk, "brk"},           {SYS_mmap, "mmap"},             {SYS_munmap, "munmap"},
      {SYS_madvise, "madvise"},   {SYS_mremap, "mremap"},         {SYS_accept4, "accept4"},
      {SYS_fcntl, "fcntl"},       {SYS_ioctl, "ioctl"},           {SYS_futex, "futex"},
      {SYS_getpid, "getpid"},     {SYS_prlimit64, "prlimit64"},   {SYS_rt_sigprocmask, "rt_sigprocmask"},
      {SYS_fsync, "fsync"},       {SYS_fdatasync, "fdatasync"},   {SYS_rename, "rename"},
      {SYS_renameat, "renameat"}, {SYS_unlink, "unlink"},         {SYS_unlinkat, "unlinkat"},
      {SYS_setsockopt, "setsockopt"}, {SYS_getsockopt, "getsockopt"}, {SYS_shutdown, "shutdown"},
  };
  for (const auto& [number, name] : names)
    if (number == nr) return name;
  return "syscall " + std::to_string(nr);
}

inline void bench_syscalls_trace(bench_syscalls* c) {
  if (ptrace(PTRACE_SEIZE, c->pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
    c->state = -1;
    return;
  }
  int status = 0;
  ptrace(PTRACE_INTERRUPT, c->pid, nullptr, nullptr);
  if (waitpid(c->pid, &status, __WALL) != c->pid || !WIFSTOPPED(status)) {
    c->state = -1;
    return;
  }
  c->state = 1;
  int deliver = 0;
  for (;;) {
    if (c->stop) {
      ptrace(PTRACE_DETACH, c->pid, nullptr, deliver);
      return;
    }
    ptrace(PTRACE_SYSCALL, c->pid, nullptr, deliver);
    deliver = 0;
    if (waitpid(c->pid, &status, __WALL) != c->pid || !WIFSTOPPED(status)) return;  // it ended
    int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, c->pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        c->counts[long(info.entry.nr)]++;
        c->total++;
      }
    } else if (status >> 16 == 0 && !(c->stop && sig == SIGCONT)) {
      deliver = sig;  // a signal of the process's own, passed on
    }
  }
}

// Starts counting the system calls of pid (a thread of process tgid when
// given): true when the tracer attached.
inline bool bench_syscalls_start(bench_syscalls* c, pid_t pid, pid_t tgid = -1) {
  c->pid = pid;
  c->tgid = tgid;
  c->tracer = std::thread(bench_syscalls_trace, c);
  while (c->state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (c->state < 0) {
    c->tracer.join();
    return false;
  }
  return true;
}

// Stops counting and lets the process go on untraced. A SIGCONT, which the
// tracer swallows, wakes a process waiting in poll so that it stops once more.
inline void bench_syscalls_stop(bench_syscalls* c) {
  if (!c->tracer.joinable()) return;
  c->stop = true;
  if (c->tgid > 0)
    syscall(SYS_tgkill, c->tgid, c->pid, SIGCONT);  // this thread, not whichever takes it
  else
    kill(c->pid, SIGCONT);
  c->tracer.join();
}

// The kinds that make up at least `share` of the calls, most first.
inline std::vector<std::pair<long, long>> bench_syscalls_top(const bench_syscalls& c, double share) {
  std::vector<std::pair<long, long>> top(c.counts.begin(), c.counts.end());
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::pair<long, long>> out;
  for (const auto& kind : top)
    if (double(kind.second) >= share * double(c.total)) out.push_back(kind);
  return out;
}

// The threads of a process, from /proc: one counter each.
inline std::vector<pid_t> bench_threads(pid_t pid) {
  std::vector<pid_t> tids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* task = opendir(path.c_str());
  if (!task) return tids;
  while (dirent* e = readdir(task))
    if (int tid = std::atoi(e->d_name); tid > 0) tids.push_back(pid_t(tid));
  closedir(task);
  return tids;
}
