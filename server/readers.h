// Read-only servers and the work-area signal files (flush.now, pause%d.dat,
// xhit.dat, setcached.dat) through which the writer and its readers follow
// each other.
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
