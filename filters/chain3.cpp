// Word tables keyed by their first three characters.
#include "filters/chain3.h"

#include <cstring>

#include "lib/lib_text.h"

// Fills a word table and finds the words a text begins with. Adding links a word to its chain by
// index, and matching returns that index, which the caller hands back as the starting point for
// the next match or to the hit counter. Clearing makes earlier indexes meaningless.
void chain3_clear(chain3_table& t) {
  t.heads.assign(CHAIN3_COUNT, -1);
  t.words.clear();
  std::memset(t.starts, 0, sizeof t.starts);
}

int chain3_add(chain3_table& t, const char* word, int score) {
  if (std::strlen(word) < 3) return 0;
  chain3_word w;
  w.text = word;
  lib_lower(w.text.data());
  w.score = score;
  w.key = chain3_key(w.text.c_str());
  int c = chain3_index(w.text.c_str());
  w.next = t.heads[size_t(c)];
  uint32_t b = w.text.size() == 3 ? chain3_key_bit(w.key)
                                   : chain3_key4_bit(chain3_key4(w.text.c_str()));
  t.starts[b >> 6] |= uint64_t(1) << (b & 63);
  t.words.push_back(std::move(w));
  t.heads[size_t(c)] = int(t.words.size()) - 1;
  return 1;
}

int chain3_match(const chain3_table& t, const char* at, long remain, int after) {
  int i = after >= 0 ? t.words[size_t(after)].next : t.heads[size_t(chain3_index(at))];
  // A stored word's three characters are nonzero, so key 0 matches none of them.
  const uint32_t key = remain >= 3 ? chain3_key(at) : 0;
  for (; i >= 0; i = t.words[size_t(i)].next) {
    const chain3_word& word = t.words[size_t(i)];
    if (word.key != key) continue;
    const std::string& w = word.text;
    if (long(w.size()) > remain) continue;
    // Equal keys already prove the first three characters.
    size_t k = 3;
    while (k < w.size() && chain3_lower[static_cast<unsigned char>(at[k])] ==
                               static_cast<unsigned char>(w[k]))
      k++;
    if (k == w.size()) return i;
  }
  return -1;
}

int chain3_hit(chain3_table& t, int i) {
  chain3_word& w = t.words[size_t(i)];
  if (w.hits < CHAIN3_HITS_MAX) w.hits++;
  return w.hits;
}

char* chain3_strip_comment(char* line) {
  char* open = std::strstr(line, "/*");
  if (!open) return line;
  char* close = std::strstr(open + 2, "*/");
  if (!close) return line;
  std::memmove(open, close + 2, std::strlen(close + 2) + 1);
  return line;
}
