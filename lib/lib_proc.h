// Process services of the library: the end of a process that cannot get
// string memory, the expire-process flag, the role mark that keeps names made
// by concurrent processes apart, MD5, and the process-control calls.
//
// The server starts no program itself (its launcher starts the slaves), so
// lib_spawn, proc_alive, proc_kill and proc_note are empty and answer as if
// nothing had been started. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

// Logs "Dieing {text} " and ends the process with exit code 1; for string
// objects and arrays that cannot get memory.
[[noreturn]] void lib_die(const char* text);
// Frees a block under a memory kind when the pointer is not null.
void lib_free(void* p, int kind);

// The expire-process flag: set by the start-up code for the expire process
// (its main log is expire.log).
int expire_mode();
void set_expire_mode(int on);

// What tells this process apart from the master and from the slave of the
// same number when they share a work area: "_r<READONLY_ID>" in a read-only
// server, "_e" in the expire process, else "". Static buffer.
const char* proc_role_mark();

// The 16-byte MD5 digest (RFC 1321) of a buffer.
void md5_buffer(unsigned char digest[16], const void* data, size_t length);

// The process's resident memory in KB as the system counts it: all of it,
// its own (heap, stacks: anonymous pages) and the pages of files it maps
// (the spool's buckets, the program and its libraries). 1, or 0 with every
// figure 0 when the system does not tell.
struct proc_memory_kb {
  long resident = 0;
  long own = 0;
  long files = 0;
};
int proc_memory(proc_memory_kb* out);

// When the process started, in the system's clock ticks after boot: with
// its id, it tells a process apart from a later one given the same id. 0
// when no such process runs (or the system does not tell).
unsigned long long proc_start_ticks(int pid);

// The stack use figure of the status report; nothing measures it: 0.
long stack_used();

// Starts nothing: process id 0.
int lib_spawn(const char* command_line);
// 0: no started process is ever known to run.
int proc_alive(int id);
// Do nothing; 1.
int proc_kill(int id);
int proc_note(int id);
// Called by the background pass about every 10 s outside slaves; does
// nothing; 1.
int lib_tick_hook();
// Called at start-up after the library's own checks; does nothing.
void lib_platform_init();

// Fills buf with n bytes from the system's secure random source; 1, or 0
// when the source fails. For passwords, challenges and salts.
int lib_random(void* buf, unsigned long n);
// 128 random bits as 32 lower-case hexadecimal digits and a NUL in out (33
// bytes): a token no one can guess. 1, or 0 (out empty) when the source
// fails.
int lib_random_hex(char* out);
