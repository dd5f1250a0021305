// Child programs that the server runs and never waits for.
//
// The server starts one kind of program itself: a verifier (gpgv) whose
// answer it collects in a later pass of the select loop, so the loop never
// blocks on it. spawn_start runs the program from a fixed argument vector
// (no shell, no PATH search: argv[0] is the path), with standard input from
// /dev/null and standard output and error into a pipe the parent reads
// without blocking; the child inherits no other descriptor of the server.
// spawn_poll collects what the child wrote and reaps it once it ended. A
// loop that waits on out_fd and exit_fd hears both the output and the end
// without polling on a timer.
//
// The caller owns the spawn_child record: after spawn_start succeeded it
// must be polled until it reports the end (or killed and then polled), so
// neither the pipe nor the process is left behind. Single-threaded.
#pragma once

#include <string>

struct spawn_child {
  int pid = -1;      // the running child, -1 when none
  int out_fd = -1;   // read end of its output pipe, -1 once closed
  int exit_fd = -1;  // readable once the child ended (a process descriptor);
                     // -1 when the system has none, or once reaped
};

// Starts argv[0] with the arguments (null-terminated). 1 started, 0 failed
// (the reason is logged).
int spawn_start(const char* const* argv, spawn_child* child);
// Appends the output waiting in the pipe to *out. 1 when the child has
// ended (*exit_code: its exit status, 128 + the signal when killed) and is
// reaped, 0 while it runs.
int spawn_poll(spawn_child* child, std::string* out, int* exit_code);
// Ends the child at once (SIGKILL); the next spawn_poll reaps it.
void spawn_kill(spawn_child* child);

// A long-lived child that logs for itself (the expire process): started
// from argv like spawn_start, but its output goes where the server's does.
// The process id, or -1 (logged) when it could not be started.
int spawn_process(const char* const* argv);
// 1 when the child has ended and is reaped (*exit_code as for spawn_poll),
// 0 while it runs.
int spawn_reap(int pid, int* exit_code);
// Sends the signal to the child; nothing for an id of 0 or less, which
// would reach a whole process group.
void spawn_signal(int pid, int signal_number);
// A process that must not outlive the one that starts it (a launcher's
// master and slaves): argv[0] run with the arguments, in a process group of
// its own, with this process's standard descriptors, signal dispositions
// and environment, and no other descriptor. It gets SIGTERM as soon as the
// thread that started it ends, however that ends (a SIGKILL too); one whose
// starter ended before it could be told so does not run. Safe to call with
// other threads running. The process id, or -1 with *error the system's
// reason (the program could not be run).
int spawn_bound(const char* const* argv, int* error);
// In a child: it gets SIGTERM when the parent ends. 0 when the parent had
// ended already.
int spawn_parent_watch();
// The path of this process's own program ("" when unknown).
std::string spawn_own_program();
// This process's id and its parent's.
int spawn_self_id();
int spawn_parent_id();
