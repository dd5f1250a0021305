// Word tables keyed by their first three characters: the score words of
// filter.scr and the spam filter's phrases.
//
// A word lives in the chain of its first three characters, each masked
// with 0x5F so that letters of either case meet (3,896 chains); a new word
// goes in front of the words already there, so a chain reads newest first.
// Words are kept in lower case and compared with a text without regard to
// case. A bit table over the exact (lower-cased) first three characters of
// the three-letter words and first four of the longer ones tells at once
// whether a position of a text can begin any word, so a scan costs little
// more than two looks per position. Each word counts its
// hits, stopping at 30000. Single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int CHAIN3_COUNT = 3896;
inline constexpr int CHAIN3_HITS_MAX = 30000;

// Chain of the three characters at text: 0..3895.
inline int chain3_index(const char* text) {
  return (text[0] & 0x5F) + 8 * (text[1] & 0x5F) + 32 * (text[2] & 0x5F);
}

// ASCII lower case of every byte.
inline constexpr std::array<unsigned char, 256> chain3_lower = [] {
  std::array<unsigned char, 256> map{};
  for (int c = 0; c < 256; c++) map[size_t(c)] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return map;
}();

// The first three characters of a text, lower-cased, in one number.
inline uint32_t chain3_key(const char* text) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  return chain3_lower[u[0]] | uint32_t(chain3_lower[u[1]]) << 8 | uint32_t(chain3_lower[u[2]]) << 16;
}
inline uint32_t chain3_key_bit(uint32_t key) { return (key * 2654435761u) >> 16; }
// The first four characters, lower-cased, in one number.
inline uint32_t chain3_key4(const char* text) {
  return chain3_key(text) | uint32_t(chain3_lower[static_cast<unsigned char>(text[3])]) << 24;
}
inline uint32_t chain3_key4_bit(uint32_t key4) { return (key4 * 0x9E3779B1u + 0x7F4A7C15u) >> 16; }

struct chain3_word {
  std::string text;  // lower case, at least three characters
  uint32_t key = 0;  // chain3_key of the text
  int score = 0;
  int hits = 0;      // at most CHAIN3_HITS_MAX
  int next = -1;     // the older word of the same chain
};

struct chain3_table {
  std::vector<int> heads = std::vector<int>(CHAIN3_COUNT, -1);
  std::vector<chain3_word> words;
  // chain3_key_bit of each three-letter word's key, chain3_key4_bit of the
  // first four characters of each longer word
  uint64_t starts[1024] = {};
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

// Calls visit(p) for each position p of the text, below `limit`, where at
// least four characters remain and a word may begin; stops when visit
// returns false. Positions where no word can begin cost one table look.
template <typename Visit>
void chain3_scan(const chain3_table& t, const char* text, long length, long limit, Visit visit) {
  if (t.words.empty() || length < 4) return;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  const long end = length - 3 < limit ? length - 3 : limit;
  uint32_t key4 = chain3_key4(text);
  for (long p = 0; p < end; p++) {
    if (p > 0) key4 = key4 >> 8 | uint32_t(chain3_lower[u[p + 3]]) << 24;
    uint32_t b4 = chain3_key4_bit(key4);
    uint32_t b3 = chain3_key_bit(key4 & 0xFFFFFF);
    if (!((t.starts[b4 >> 6] >> (b4 & 63)) & 1) && !((t.starts[b3 >> 6] >> (b3 & 63)) & 1))
      continue;
    if (!visit(p)) return;
  }
}

// Removes the first comment ("/*" to the next "*/") of a line of filter.scr,
// filter.dat or filter.net, in place; a comment left open stays.
char* chain3_strip_comment(char* line);
