// Named crash points: the long passes that rewrite the spool and the history
// (expire, kill, purge, index patch) call crash_point at each place where a
// crash leaves a different set of files behind. In the programs the call does
// nothing; a crash-safety test installs a hook that ends the process there
// (SIGKILL at its Nth call), then checks what a restart finds.
// Single-threaded.
#pragma once

// The name is a short constant text, the same at every call of one place.
void crash_point(const char* name);
// Installs the hook (null: none).
void crash_point_set(void (*hook)(const char* name));
