// Full-text search index: indexing an article (write mode).
//
// An article's words are cut at the separators, normalised, scored by where
// they stand (15 in a configured header line, 5 for the first 20 body
// words, 3 up to the 200th, then 1; at most 200 per article) and collected
// per article; its references wait in a cache per word until the cache
// passes FTS_CACHE_MAX references, a checkpoint or switch comes, the
// background job runs or the index closes. A flush writes each word's
// references as one run into its chain (write_one): into free slots of
// blocks already on disk through the shared mapping of the point file (a
// memory copy, no write call per word), new blocks appended with one write.
// Then it rewrites the changed word records (through the shared mapping of
// words.fts): a kill never leaves a record pointing at unwritten
// references, since both kinds of write are in the page cache once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fts/fts.h"

// References cached before a flush: a flush costs a write into each cached
// word's block wherever it lies, so a big batch, in which common words
// gather many references each, costs far less per article (1.6 MB).
inline constexpr int FTS_CACHE_MAX = 100000;

// The point file being written: references appended at its end wait in a
// buffer; size is the append position with them.
struct fts_point_out {
  int fd = -1;
  int64_t size = 0;  // append position (buffer included)
  int64_t disk = 0;  // bytes on disk
  unsigned char* map = nullptr;  // the file mapped, or null: in-place writes
  std::vector<unsigned char> buf;
};

// Indexes one article (head and body, lines ended by CR LF or LF). 1.
int fts_index_item(const char* group, const char* number, const char* text);
// Normalises the word in place (lower case, '.', '_' and '-' to '_', cut
// to 12); true when it is a word to index.
bool fts_normalize(char* word);
// Builds the character table for the current settings.
void fts_chars_build();
// Appends the references to the word's chain; with a words file (not -1)
// the word's record is rewritten after the references are written.
void write_one(fts_point_out* point, int words_fd, fts_word* word, const fts_ref* refs, size_t n);
// Writes the buffered end of the point file.
void fts_point_flush(fts_point_out* point);
// Writes every cached reference, then the changed word records.
void fts_cache_flush();
// References waiting in the cache.
long fts_cache_count();
// A checkpoint of the writer (vorn's restart point): every cached
// reference is written and the count saved in count.fts, so that a writer
// killed afterwards and run again from the checkpoint neither loses nor
// counts twice an article. When articles came since the last publication
// and FTS_PUBLISH_SECONDS have passed, the hash files are rewritten and
// switch.fts written, so readers find the new words at their next search.
void fts_checkpoint();
// End of a writer's run: the cached references and the count are written
// and, when articles were added since the last switch, the hash files are
// rewritten and switch.fts tells the readers.
void fts_publish();
// The group's index, adding the group to the table and groups.fts.
int fts_group_index(const char* name);
// The writer's word entry for a normalised word, created (and appended to
// words.fts) when new; its index in the table.
int fts_word_add(const char* word);
