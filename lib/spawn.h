// Child programs that the server runs and never waits for.
//
// The server starts one kind of program itself: a verifier (gpgv) whose
// answer it collects in a later pass of the select loop, so the loop never
// blocks on it. spawn_start runs the program from a fixed argument vector
// (no shell, no PATH search: argv[0] is the path), with standard input from
// /dev/null and standard output and error into a pipe the parent reads
// without blocking; the child inherits no other descriptor of the server.
// spawn_poll collects what the child wrote and reaps it once it ended.
//
// The caller owns the spawn_child record: after spawn_start succeeded it
// must be polled until it reports the end (or killed and then polled), so
// neither the pipe nor the process is left behind. Single-threaded.
#pragma once

#include <string>

struct spawn_child {
  int pid = -1;     // the running child, -1 when none
  int out_fd = -1;  // read end of its output pipe, -1 once closed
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
