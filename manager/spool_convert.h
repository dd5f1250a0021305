// Spool conversion: a tree of article files (one article per file, named by
// its number or containing ".nws") walked depth-first in slices of the
// background pass, each article stored with the group and number its path
// gives (news/comp/lang/c/12345 is comp.lang.c 12345). Stored files and
// duplicates are deleted unless the walk keeps files; a file that is too
// big, unreadable or refused stays. Counts go to the incoming statistics as
// "spool_convert".
//
// Process-wide state; single-threaded.
#pragma once

// One slice of the conversion (background pass): files until the second
// changes, and one more.
void spool_convert();
// Pushes a directory onto the walk (the manager's conversion words).
void spool_convert_start(const char* dir);
// 0: stored files are deleted (spool_convert); 1: every file is kept.
void convert_set_mode(int mode);
// The upgrade words: every name is visited and imported as a store file.
void convert_set_all_names();
// ms_import: only names with a dot are listed, an article ends at a line
// ".", and numbers are never taken from file names. Lasts for the process.
void convert_set_ms();
// The next article file of the walk, or nullptr. Static buffer.
const char* spool_convert_next();
// Stores one article file.
void spool_import(const char* path);
// Forgets the walk and its modes (tests).
void spool_convert_reset();
