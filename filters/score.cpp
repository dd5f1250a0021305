// Score words of filter.scr and the two searches of the rules actions
// score_one and score_all.
#include "filters/score.h"

#include <cstdio>
#include <cstring>

#include "filters/chain3.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"

namespace {

constexpr int LINE_READ = 598;  // lines of up to 597 characters
constexpr int WORD_MAX = 590;

// Shared by the loader and both searches. It also holds the hit counts, which is why even a search
// changes it.
chain3_table words;

}  // namespace

void score_clear() { chain3_clear(words); }

int score_count() { return int(words.words.size()); }

void score_add(const char* word, int score) { chain3_add(words, word, score); }

// Adds to the words already loaded, so a reload must call score_clear first. A line "25:Free
// Money" stores "free money" with a score of 25; lines without a colon are reported and skipped.
void score_load(const char* path) {
  FILE* f = xfopen(path, "r");
  if (!f) {
    imsg("score: could not find score file %s\n", path);
    return;
  }
  char line[LINE_READ + 1];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    chain3_strip_comment(line);
    char* colon = std::strchr(line, ':');
    if (!colon) {
      imsg("score: score filter rules must be in the format score:word ignoring (%.40s)\n", line);
      continue;
    }
    char word[WORD_MAX + 1];
    // Takes everything after the first colon, so a word may itself contain colons and spaces.
    strncpy0(word, colon + 1, WORD_MAX);
    lib_lower(word);
    if (std::strlen(word) <= 2) {
      imsg("score: score filter rules must be more than 2 chars (%s) \n", word);
      continue;
    }
    int score = lib_atoi(line);
    debugmsg("score: adding word '%s' with score of %d\n", word, score);
    score_add(word, score);
  }
  xfclose(f);
}

// The first position in the text where a word matches decides, not the highest score. The report
// is written only on a match, so the caller must set it beforehand; it may be null. No match gives
// 0.
int score_one(const char* text, char* report, int size) {
  if (!text) return 0;
  const long length = long(std::strlen(text));
  int score = 0;
  chain3_scan(words, text, length, length, [&](long p) {
    int i = chain3_match(words, text + p, length - p);
    if (i < 0) return true;
    const chain3_word& w = words.words[size_t(i)];
    int hits = chain3_hit(words, i);
    if (report)
      std::snprintf(report, size_t(size), "score_one match word (%s) score (%d) hits (%d)",
                    w.text.c_str(), w.score, hits);
    score = w.score;
    // Returning false ends the scan; true moves on to the next position.
    return false;
  });
  return score;
}

int score_all(const char* text) {
  if (!text) return 0;
  const long length = long(std::strlen(text));
  int sum = 0;
  chain3_scan(words, text, length, length, [&](long p) {
    // Each further call passes the last index to get the next word matching at the same position,
    // until the result is negative. Repeats count again: a word scoring 5 that is found at three
    // positions adds 15.
    for (int i = chain3_match(words, text + p, length - p); i >= 0;
         i = chain3_match(words, text + p, length - p, i)) {
      const chain3_word& w = words.words[size_t(i)];
      int hits = chain3_hit(words, i);
      debugmsg("score: score_all match word (%s) score (%d) hits (%d)\n", w.text.c_str(), w.score,
               hits);
      sum += w.score;
    }
    return true;
  });
  return sum;
}
