// Append buckets: the bucket each new article is appended to.
//
// Without piles there is one current bucket (named by the current word of
// dbpile.idx). With piles (db_piles_used) each pile 0..sort_piles()-1 has an
// append bucket of its own, opened at start-up by the master and marked busy
// while open. A bucket is left for a new one once its append offset exceeds
// the bucket size. Once a running master has used piles they may not
// disappear until it restarts.
//
// The store-wide append state (db_append) is shared with the writer and the
// readers of articles; the append handles stay open between articles.
// Read-only processes open buckets read-only and never choose or fill one.
// Single-threaded.
#pragma once

#include <cstdint>

constexpr int DB_PILES = 100;

struct db_append_state {
  int handle = -1;            // store handle of the append bucket
  int64_t offset = 0;         // where the next record goes
  int fid = -1;               // the append bucket
  int pile = -1;              // pile whose bucket is the append bucket
  int last_len = 0;           // record length of the article stored last
  char current_path[600] = {};  // the single current bucket's path
  int out_opened = 0;         // out_init has run
  int piles_were_used = 0;    // a running master used piles
  int read_handle = -1;       // handle on the bucket read last (readers of articles)
  int read_fid = -1;
};
db_append_state& db_append();

// The append bucket of one pile.
struct db_pile_bucket {
  int handle = -1;
  int64_t offset = 0;
  int fid = -1;
};
db_pile_bucket* db_pile_bucket_of(int pile);  // null outside 0..99

void out_init();
int pile_bucket_open(int pile);
void pile_bucket_close(int pile);
// Makes the append bucket ready for an article of the group: 1 ready, 0 not.
int db_open_n_g(int group);
int db_open_current();
int db_choose_bucket();
void pile_offset_set(int64_t offset);
int pile_buckets_flush();
int pile_bucket_flush_fid(int fid);
int pile_bucket_close_fid(int fid);
int pile_buckets_close();
int pile_buckets_reset();
int pile_buckets_next();
// Opens a bucket file for appending ("a+"), read-only in readers.
int bucket_open_append(const char* path, int line);
