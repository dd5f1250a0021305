// Disk-use accounting: a running count of the bytes the spool holds, so that
// the disk-use percentage, the expiry urgency and the status need no scan.
// Every write and free of spool space reports its bytes here.
//
// diskuse.dat (work area), one line "megs %d bytes %d\n": the count is
// megs x 1000000 + bytes (bytes 0..1000000). An older form holds one number,
// the count in units of 100 bytes; the first word is compared without case.
// The writing process reads it at start and then only writes it: at most
// once a second and only when megs changed, through a temporary file renamed
// over the old one. Read-only processes never write it and re-read it every
// 100 seconds when asked. Single-threaded.
#pragma once

// Spool use in thousands of bytes (readers re-read the file when due).
long diskuse_get();
long diskuse_read();
// Adds a signed byte count.
void diskuse_add(long n);
// Sets the count from a total in units of 100 bytes.
void diskuse_set(long total);
// Writes the file now (writing process).
void diskuse_sync();
void diskuse_write();
// Entries per expire step: EXPIRE_CHUNK, else from the spool size; fixed at
// the first call.
int expire_chunk_size();
