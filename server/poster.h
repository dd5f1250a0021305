// Who posted an article here: the record a reader's cancel is judged by.
//
// WORKAREA poster.dat, text, one line per article a reader posted here,
// only appended to:
//   <message-id> TAB <time> TAB <user> TAB <address> TAB <from> LF
// time in decimal seconds; user the login name ("" without one); address
// the client's address text; from the post's From address in angle
// brackets. A value holding a TAB, CR or LF is not noted. The first line of
// an id counts: a later post that gives the same id takes nothing over.
//
// Durability: poster_note appends its line with one write(2) to the file it
// keeps open (O_APPEND, no lock), so the record is in the file before the
// reader hears 240 and survives a kill of the process as the article does
// (neither is synced to the disk), and every process of the group (the
// master, its slaves, read-only servers sharing the work area) may add
// lines; one write never lands inside another's. A crash or a full disk may
// cut a line: the next one written then follows it on the same line, and
// the reader takes the whole line at its end.
//
// The writer compacts the file at start and when an expiry has rewritten
// the history (poster_compact): lines whose id the history no longer holds
// go, written to poster.new, which is renamed over the file. Appenders are
// not stopped: the compaction copies what they added to the old file
// meanwhile, before the rename and once more after it, and an appender of
// another process whose file has no name left after its write (the look,
// fstat) writes its line again to the new file. A line may so stand twice; the first counts.
// In memory each process keeps the lines read so far, by id; a lookup
// first reads what was added since, and reads the file afresh when it was
// replaced or shrank. Single-threaded.
#pragma once

#include <ctime>
#include <string>

struct poster_rec {
  time_t when = 0;
  std::string user;     // login name, "" when none
  std::string address;  // client address text
  std::string from;     // From address in angle brackets
};

// Records the poster of an article: 1 written, 0 not (a value that would
// break the line, or the file could not be written; logged).
int poster_note(const char* id, const char* user, const char* address, const char* from);
// A slave hands a post to its master and hears the answer later: the poster
// is held for the reader's channel and noted only when the master took it.
void poster_hold(int ch, const char* id, const char* user, const char* address,
                 const char* from);
void poster_posted(int ch, bool taken);
// The poster of the id, null when none was noted. Valid until the next call
// of this unit.
const poster_rec* poster_find(const char* id);
// Whether the reader now (login user, client address, From address of the
// new post) is the poster: the same login when the article was posted
// with one (letter case as AUTH_CASE says), else the same From address
// (any case) from the same address.
bool poster_is(const poster_rec& rec, const char* user, const char* address, const char* from);
// The writer, at start and after an expiry: drops the lines of ids the
// history forgot.
void poster_compact();
// Tests only: forgets what was read, as a new process.
void poster_reset();
