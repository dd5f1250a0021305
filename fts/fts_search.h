// Full-text search index: searching.
//
// Words are found through the hash files (a reader's generation, renewed
// first when the writer has published a newer one) and their chains read
// through the mapping of the point file; references are filtered by group
// patterns and dates and merged per article (scores summed), sorted and
// paged. Every reference read takes part, so the result is exact: any word
// merges all words' references; all words starts from the rarest word's
// articles and keeps those each next rarer word holds too. Work and memory
// are bounded by the references read (at most word_total records a word, 20
// words).
#pragma once

#include <ctime>
#include <vector>

#include "fts/fts.h"

inline constexpr int FTS_SEARCH_WORDS = 20;

// sort: 2 by date (newest first, then score), 3 by group then score, else
// by score. counts[i] for each word used, counts[n] the number of results;
// hits first..last (both included, counted from 0) fill names, numbers,
// scores and dates at [k - first]; names are null past the results. The
// arrays hold last - first + 1 entries. Returns the references read.
long fts_search(const char* const* words, int nwords, int all_words, const char* groups,
                time_t since, time_t before, int sort, int* counts, int first, int last,
                const char** names, int* numbers, int* scores, int* dates);
// The word's references in chain order (at most word_total records read).
std::vector<fts_ref> fts_read(const fts_word& word);
// The same into a vector the caller keeps (emptied first), whose memory
// serves again for the next word.
void fts_read_into(const fts_word& word, std::vector<fts_ref>* refs);
