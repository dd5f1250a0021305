// Read-only servers and the work-area signal files through which a writer
// and its readers follow each other.
//
// Files in WORKAREA:
//   pause%d.dat (0..READONLY_N)  the master's time ("%d") while it switches
//                                the index or the history; read-only server
//                                N waits while its file exists.
//   xhit.dat, setcached.dat      one group name a line, appended by readers
//                                and taken whole by the master. Both sides
//                                hold an exclusive lock of the file; an
//                                appender that finds the file removed under
//                                its lock opens it again, so no line is lost.
//   post%d_%d_%d.rdr             one post of a read-only server (slave
//                                number, READONLY_ID, count), the article
//                                followed by ".\r\n". Written as .tmp and
//                                linked into place, so the master never sees
//                                half a post and an existing post is never
//                                replaced.
//   flush.now                    "flushnow": a process's own slaves close
//                                their database files and wait.
// Single-threaded.
#pragma once

// Read-only server: waits while the master's pause file for it exists.
void reader_pause_wait();
// Slave or read-only server: closes the database files and waits while
// flush.now exists; a writer removes a flush.now it finds.
void slave_pause_wait();
// Master with read-only servers: applies the groups they listed in xhit.dat
// and setcached.dat, then removes the file.
void master_xhit_read();
void master_setcached_read();

struct string_object;
// Read-only server: writes a post for the master to pick up and answers the
// reader; 1 when written.
int reader_post(int ch, string_object* article);
// Appends "text\n" to the work-area file under its lock; 1 when written.
int readers_append(const char* file, const char* text);
// Forgets the post count and the pause state (tests).
void readers_reset();
