// Process services of the library.
#pragma once

// Logs "Dieing {text} " and ends the process with exit code 1; for string
// objects and arrays that cannot get memory.
[[noreturn]] void lib_die(const char* text);
// Frees a block under a memory kind when the pointer is not null.
void lib_free(void* p, int kind);

// The expire-process flag: set by the start-up code for the expire process
// (its main log is expire.log).
int expire_mode();
void set_expire_mode(int on);
