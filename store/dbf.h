// Store file handles: the table of 100 handles through which every file of
// the spool store is opened (bucket files, dbi.idx, dbfirst.idx, the purge
// output), plus the few file facts the store needs from the system.
//
// A handle is a slot number 0..99 holding a C stream with a 32000-byte
// buffer (memory kind DBF, freed at close) and the path (a buffer per slot,
// allocated once and kept). Files are opened in binary mode. A read-only
// process (is_reader) is refused every mode containing "a" or "w". Running out
// of slots ends the process with exit status 1.
//
// dbf_seek remembers a seek to the end with offset 0, so that a run of
// "seek to end, append" on one handle moves the stream only once; any other
// seek forgets it, reads and writes do not.
//
// dbf_changed serves the read-only processes' check for a replaced index: on
// Linux a file can be renamed over or removed while it is open, so besides a
// shorter length it also compares the identity (device and inode) of the file
// now at the path with that of the open stream.
//
// Single-threaded; no handle is shared between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct iovec;

constexpr int DBF_SLOTS = 100;
constexpr int DBF_STREAM_BUFFER = 32000;

// Opens path in mode ("r", "r+", "w+", "a+", ...); the two block-map sizes
// are accepted and have no effect. line is the caller's source line for the
// handle listing. Returns the handle or -1 (errno tells why).
int dbf_open(const char* path, const char* mode, int map_blocks, int map_size, int line);
// 1 closed, 0 when the close failed or the slot had no stream.
int dbf_close(int h, int line);
// Makes the handle's stream unbuffered (right after dbf_open): every read
// and write is one system call, and a seek reads nothing ahead. 1, or 0 for
// a bad handle.
int dbf_unbuffered(int h);
// Bytes read or written (0 on error).
long myread(int h, void* buffer, long n);
// n bytes from offset with one system call, the stream's position and
// buffer left alone (output still buffered is written first). Bytes read;
// fewer at the end of the file, 0 on error.
long dbf_pread(int h, void* buffer, long n, int64_t offset);
long mywrite(int h, const void* buffer, long n, const char* file, int line);
// n bytes at offset with one positioned write (pwrite; the rest of a short
// write with another), the stream's position left alone; output waiting in
// the stream's buffer goes first. Bytes written: n on success, fewer when
// the system refused the rest (errno tells why).
long dbf_pwrite(int h, const void* buffer, long n, int64_t offset);
// Rewrites n bytes that are all inside the file (offset + n no more than
// its length) through a shared writable mapping of it, made at the first
// call and kept until close: no system call, and the bytes are in the
// system's cache at once, as after dbf_pwrite, so they survive a kill of the
// process. 1 done; 0 when they cannot go this way (no mapping, or the file
// was cut shorter meanwhile: the write raised SIGBUS, caught as by
// dbf_map_copy): the caller then writes them with dbf_pwrite.
int dbf_write_in_place(int h, const void* buffer, long n, int64_t offset);
// Reads n bytes at offset through the same mapping (made or grown as
// needed), without a system call: 1 read; 0 when they lie past the file's
// end, in pages the file no longer has (SIGBUS, caught) - bytes past the end
// inside its last page read as zeros; -1 when the file cannot be mapped.
int dbf_read_in_place(int h, void* buffer, long n, int64_t offset);
// The pieces, one after the other, at the end of a file opened for
// appending ("a" modes), with one gathered write (writev; the rest of a
// short write with more); output waiting in the stream's buffer goes first.
// Bytes written, as dbf_pwrite.
long dbf_append_gather(int h, const struct iovec* pieces, int count);
// origin 0 start, 1 current, 2 end; 1 done, 0 failed.
int dbf_seek(int h, int64_t offset, int origin, const char* file, int line);
// Length of the open file (pending output included); 0 for handle -1.
int64_t dbf_len(int h);
int64_t dbf_tell(int h);
int dbf_eof(int h);
// 1 flushed (or no stream), 0 failed.
int dbf_flush(int h);
// Flushes the stream and makes the file's data durable (fdatasync): 1 done
// (or no stream), 0 failed.
int dbf_sync(int h);
// Cuts the file back to `length` bytes (pending output flushed first) and
// leaves the position at its new end: 1 done, 0 failed.
int dbf_truncate(int h, int64_t length);
// 1 when the file is shorter than at the previous call, or when the path now
// names another file (or none); else 0. One remembered length serves the
// process.
int dbf_changed(int h);
// Forgets the length remembered by dbf_changed (the whole-file index open).
void dbf_changed_reset();
// Number of free slots; each slot in use is listed on the debug log.
int test_files();
// "DBI Misses %d/%d, blocks %d=%dk": no store handle uses a block map, so
// the figures are 0. Static buffer.
const char* dbf_stats_text();
// Path of an open slot ("" for a free or bad one).
const char* dbf_name(int h);

// ---- Plain read descriptors -------------------------------------------------

// Bucket files read at random are held as plain descriptors, outside the
// slot table: no stream, no buffer, so that a server may keep one open on
// every bucket in use. Each read is one pread.
// Opens path read-only (close-on-exec): the descriptor, or -1 (errno kept).
int dbf_fd_open(const char* path);
// n bytes from offset, retried over short reads: the bytes read, fewer at
// the end of the file, 0 on error.
long dbf_fd_pread(int fd, void* buffer, long n, int64_t offset);
// Length of the open file, 0 when it cannot be told.
int64_t dbf_fd_length(int fd);
void dbf_fd_close(int fd);
// A descriptor of its own (close-on-exec) on the file of a read descriptor,
// or of a store handle's stream (output waiting in its buffer goes to the
// file first); -1 when the system has none left.
int dbf_fd_dup(int fd);
int dbf_fd_dup_of(int h);

// Read-only shared mappings of bucket files, so that a read costs no
// system call. The first `length` bytes of the file: the address, or null
// when it cannot be mapped (empty file, no address space or map count
// left). A mapping outlives a shortening of its file (purge cuts a bucket
// back, perhaps in another process): touching a page past the new end
// raises SIGBUS, which dbf_map_copy catches; bytes past the new end but
// inside its last page read as zeros.
const char* dbf_map(int fd, int64_t length);
void dbf_unmap(const char* map, int64_t length);
// Copies n bytes from a mapping: 1 done, 0 when they are no longer in the
// file (the copy raised SIGBUS; the buffer then holds some of them). The
// first call installs a SIGBUS handler that catches only faults of such a
// copy; any other SIGBUS goes to the action installed before it. A later
// sigaction for SIGBUS by someone else is noticed at the next dbf_map.
int dbf_map_copy(void* buffer, const char* from, long n);

#define DBF_WRITE(h, buffer, n) mywrite((h), (buffer), (n), __FILE_NAME__, __LINE__)
#define DBF_SEEK(h, offset, origin) dbf_seek((h), (offset), (origin), __FILE_NAME__, __LINE__)

// ---- File facts the store needs from the system --------------------------

// Identity of a file: device, inode and length.
struct dbf_file_id {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t length = -1;  // -1: no such file
};
// The file at path now; length -1 when it cannot be reached.
dbf_file_id dbf_identity(const char* path);
// The file an open stream reads.
dbf_file_id dbf_identity_of(FILE* f);

// Makes a file's data, or a directory's entries (renames into it), durable:
// 1 done, 0 it cannot be opened or synced.
int dbf_sync_path(const char* path, int directory);

// Replaces path by a file holding exactly the given bytes: they go to
// path + ".tmp" first, which is then renamed over path, so that a crash
// leaves either the old or the new file, never a missing or partial one.
// With durable set the bytes reach the disk before the rename.
// Returns 1 done; -1 the temporary file cannot be created; -2 a write,
// flush or the rename failed (the temporary file is removed; errno kept).
int dbf_write_whole(const char* path, const void* data, size_t n, int durable);
