// The library's file layer: counted opens and closes, file facts, directory
// creation and listing, path splitting, the work-area names of feed sites,
// the names of the older per-group spool layout, and disk space.
//
// xopen/xfopen and their closes keep two process-wide counters (descriptors
// and streams) so that the manager sees how many files the process holds;
// lib_fopen/lib_fclose are the uncounted opens of long-lived files (logs,
// traces, the store's files). Paths use '/' throughout. Functions that return
// a path return a static buffer of their own, overwritten by their next call.
// Single-threaded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <ctime>
#include <string>

struct string_array;

// ---- Counted opens --------------------------------------------------------

// open(2); the descriptor or a negative value. Debug line of class "lib:".
int xopen(const char* name, int access, int mode);
int file_open(const char* name, int access, int mode);
// close(2) of a descriptor from xopen; its result.
int xclose(int handle);
// fopen(3); the stream or null.
FILE* xfopen(const char* name, const char* mode);
FILE* file_fopen(const char* name, const char* mode);
// fclose(3) of a stream from xfopen; its result. A null stream is logged
// and refused (EOF).
int xfclose(FILE* stream);
// Descriptors and streams open through the calls above.
int xopen_count();
int xfopen_count();

// Uncounted open, and a close that clears the caller's variable; closing a
// null stream is logged and refused (EOF).
FILE* lib_fopen(const char* name, const char* mode);
int lib_fclose(FILE** stream);
// Opens for writing ("w", "a", "wb", "ab") a file for the news user's eyes
// alone: made with mode 0600, and one made before under a wider mode is
// narrowed to it. lib_fopen_private is uncounted (close with lib_fclose or
// fclose), xfopen_private counted (close with xfclose). Null, errno kept.
FILE* lib_fopen_private(const char* name, const char* mode);
FILE* xfopen_private(const char* name, const char* mode);
// xopen of such a file (access with O_CREAT): made 0600, narrowed to it.
int xopen_private(const char* name, int access);

// ---- Secret files -------------------------------------------------------------

// A secret file (the manager key, the manager password) that others than
// its owner may read or write is refused: "" when the file open on fd is
// for its owner alone, else the text saying so, which names the path and
// the chmod that mends it.
std::string secret_file_fault(int fd, const char* path);
// The same for the file at the path; "" when there is none (or it is no
// plain file, which its reader refuses in its own way).
std::string secret_path_fault(const char* path);
// Takes the group's and others' rights off a directory the process owns
// (the log directory: the logs hold what readers asked for). 1 when it is
// the owner's alone afterwards.
int dir_keep_private(const char* path);

// ---- File facts -------------------------------------------------------------

// 1 when the file can be opened for reading.
int file_exists(const char* name);
// Size in bytes; 0 (file_length_err: -1) when the file cannot be reached.
int64_t file_length(const char* name);
int64_t file_length_err(const char* name);
// Size of an open file; 0 with an error line when the system cannot tell.
int64_t fd_length(int handle);
// 1 when the path names the file open on the descriptor (not one put in
// its place, nor none).
int file_same(int handle, const char* name);
// Modification time; 0 (file_mtime_err: -1) when the file cannot be reached.
time_t file_mtime(const char* name);
time_t file_mtime_err(const char* name);
// 1 when the file was removed.
int file_delete(const char* name);
// Waits until the file exists (present 1) or is gone (present 0), at most
// ms milliseconds; 1 when it is so. Woken by the directory's changes, so
// the answer comes as soon as another process creates or removes it.
int file_wait(const char* name, int present, long ms);
// Creates the file when it is missing; an existing file keeps its contents.
void file_touch(const char* name);
// Writes the text to name + ".tmp" and renames that over name, so a reader
// (or a crash) finds the old file or the new one whole. 1 done; 0 when a
// step failed (the temporary file is removed, the old file stays).
int file_replace(const char* name, const char* text);
// Renames a file only when the new name is free: 1 moved, 0 when the target
// exists or the move failed (an existing target is never replaced).
int file_move_new(const char* from, const char* to);

// ---- Directories --------------------------------------------------------------

// Creates every directory named by the path up to its last separator, so
// "/a/b/c" makes /a and /a/b, and "/a/b/c/" makes c too. Failures (an
// existing directory among them) are only logged at debug level.
void createdir(const char* path);
// Empties the array, then adds the name of every entry of the directory that
// matches the wildcard pattern, "." and ".." excepted. An unreadable
// directory leaves the array empty.
void read_dir_matching(string_array* names, const char* directory, const char* pattern);
// The listing collects no sizes: 0.
long dir_listing_size();

// ---- Paths ------------------------------------------------------------------------

// Room the outputs of path_split need (the terminating NUL included).
constexpr int PATH_SPLIT_DIR = 600;
constexpr int PATH_SPLIT_NAME = 101;
// Splits a path at its last '/', ':', '\' or ']' (the ']' stays with the
// directory): dir gets up to 599 characters, name up to 100. name is emptied
// first; a path without a separator logs the failure, leaves dir unchanged
// and returns 0; else 1.
int path_split(const char* path, char* dir, char* name);
// The path (at most 200 characters) with everything after its last '/' or
// '\' replaced by name; name itself when the path has no separator. Static.
const char* path_replace_file(const char* path, const char* name);
// 1 when the name stays in its directory: no '/', '\' or "..".
int lib_plain_name(const char* name);
// Appends the file source to destination; 1 when done, 0 when source cannot
// be opened (silently), destination cannot be opened or a write fails.
int copy_file(const char* source, const char* destination);
// WORKAREA, then the site name (at most 200 characters) with every '.' and
// ':' turned into '_', then the suffix (at most 20): the queue files of a
// feed site. Static.
const char* site_file_name(const char* site, const char* suffix);
// How many files the process can hold open: creates test%d.tmp files in the
// work area until one fails (at most 1000), then removes them all.
int lib_test_files();

// ---- Names of the older per-group spool layout ---------------------------------

// number / 100 and number mod 100; the _base form gives the bucket x 100.
void bucket_split(long number, long* bucket, long* slot);
void bucket_split_base(long number, long* base, long* slot);
// SPOOL/<group name lower-cased, '.' as '/'>. Static.
const char* group_dir_path(int group);
// SPOOL/<group path>/<number / 100>00.itm (.idx); with DIRFAST the flat
// SPOOL/<gid>_<number / 100>00.itm. Static, each its own buffer.
const char* bucket_itm_name(int group, long number);
const char* bucket_idx_name(int group, long number);

// ---- Disk ---------------------------------------------------------------------------

// The spool size the use is taken of while no DISKSPACE sets one.
inline constexpr long DISK_UNSET_MB = 30;
// Spool use in percent of the configured spool size (DISK_UNSET_MB when none).
int disk_use_percent();
// Free space, in thousands of bytes, of the file system that holds the
// directory ("" means the current directory); 0 when it cannot be asked.
int64_t disk_free(const char* directory);
// The space files of these sizes take in that file system: each rounded up
// to whole blocks (a 1 KB file takes a 4 KB block on most).
int64_t disk_footprint(const char* directory, std::initializer_list<int64_t> sizes);

// ---- Process limits and writer locks --------------------------------------------------

// Raises the limit of open descriptors to at least `wanted` (within the hard
// limit); never lowers it. The limit in force afterwards.
int file_limit_raise(int wanted);
// The writer's lock: an exclusive advisory lock (flock) on the file, created
// when missing and held until the process ends, so that a second server
// started on the same directories cannot change the files the lock guards.
// A file this process holds already is not opened again. 1 locked, 0 another
// process holds it, -1 the file cannot be opened (errno kept).
int lib_lock_file(const char* name);
// 1 while another process holds the writer's lock on the file (lib_lock_file
// would answer 0), 0 when none does or there is no such file, -1 when it
// cannot be opened (errno kept). Takes nothing: the lock is tried and let go.
int lib_lock_busy(const char* name);
// A short exclusive lock (flock, waited for) of a directory, around a read
// and rewrite of a file in it that other processes rewrite too: the
// descriptor for lib_unlock_dir, or -1 when the directory cannot be opened
// (the caller goes on unlocked).
int lib_lock_dir(const char* directory);
void lib_unlock_dir(int handle);
// Opens the file at path (open flags, mode 0660 when created) and holds a
// waited exclusive advisory lock on it, opening again while the descriptor
// no longer names the file at the path (another process renamed a new file
// over it meanwhile): appends and rewrites of a file that is replaced by
// rename then never go to the old one. The descriptor (close it with
// file_unlock_close), or -1 (errno kept).
int file_open_locked(const char* path, int flags);
void file_unlock_close(int fd);
// Renames from to to unless to exists, even when another process makes it
// meanwhile: 1 done, 0 to exists, -1 failed (errno kept).
int file_rename_new(const char* from, const char* to);

// ---- Walking a tree without following links --------------------------------------

// What the name itself is (lstat: a symbolic link is never followed).
enum class path_kind { none, file, directory, other };
path_kind path_kind_of(const char* name);
// Removes an empty directory: 1 done, 0 not.
int dir_delete(const char* name);
// Makes the directory the process's current one: 1 done, 0 not (errno says
// why).
int dir_change(const char* name);
