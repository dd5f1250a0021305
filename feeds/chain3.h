// Word tables keyed by their first three characters: the score words of
// filter.scr and the spam filter's phrases.
//
// A word lives in the chain of its first three characters, each masked
// with 0x5F so that letters of either case meet (3,896 chains); a new word
// goes in front of the words already there, so a chain reads newest first.
// Words are kept in lower case and compared with a text without regard to
// case. A bit per chain tells whether it holds any word, so a scan over a
// text costs little more than one look per position. Each word counts its
// hits, stopping at 30000. Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int CHAIN3_COUNT = 3896;
inline constexpr int CHAIN3_HITS_MAX = 30000;

// Chain of the three characters at text: 0..3895.
inline int chain3_index(const char* text) {
  return (text[0] & 0x5F) + 8 * (text[1] & 0x5F) + 32 * (text[2] & 0x5F);
}

struct chain3_word {
  std::string text;  // lower case, at least three characters
  int score = 0;
  int hits = 0;      // at most CHAIN3_HITS_MAX
  int next = -1;     // the older word of the same chain
};

struct chain3_table {
  std::vector<int> heads = std::vector<int>(CHAIN3_COUNT, -1);
  std::vector<chain3_word> words;
  uint64_t used[(CHAIN3_COUNT + 63) / 64] = {};  // bit per chain that holds a word
};

void chain3_clear(chain3_table& t);
// Adds a word in front of its chain (lower-cased); a word under three
// characters has no chain and is not added (0), else 1.
int chain3_add(chain3_table& t, const char* word, int score);
// The first word, after word `after` of the same chain (-1: from the
// chain's newest), that the text at `at` begins with; `remain` bytes are
// readable there. -1 when none.
int chain3_match(const chain3_table& t, const char* at, long remain, int after = -1);
// Counts a hit of word i (stops at CHAIN3_HITS_MAX); the new count.
int chain3_hit(chain3_table& t, int i);

// Whether the chain of the text at `at` holds any word.
inline bool chain3_any(const chain3_table& t, const char* at) {
  int c = chain3_index(at);
  return (t.used[c >> 6] >> (c & 63)) & 1;
}

// Removes the first comment ("/*" to the next "*/") of a line of filter.scr,
// filter.dat or filter.net, in place; a comment left open stays.
char* chain3_strip_comment(char* line);
