// Store start-up, bucket check, shutdown and status.
#pragma once

// Compares the bucket table with the bucket files of the spool areas. 1.
int check_buckets();
// Flushes the index and closes the bucket and index side files. 1.
int db_close_files();
// Closes the store files and the index; the next use opens them again. 1.
int db_close_all();
// Per-group tables of the store (server start). 1.
int db_alloc_groups();
// Store start-up: spool areas, buckets, index (after groups and history).
void db_start();
// Writes dblast.idx and dbpile.idx and closes the index; a clean close
// removes dbi.chk (not in readers). 1 on success.
int db_shutdown();
