// Full-text search index: reading chains and searching.
#include "feeds/fts_search.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "feeds/fts_index.h"
#include "lib/log.h"
#include "lib/wildmat.h"

namespace {

// Answers word searches from the index files. fts_search turns the group patterns into a mask,
// looks up each word and has fts_read follow its chain of records; references that pass the mask
// and the date limits become candidates. Sorting these by group and number brings one article's
// references together, so a single pass can merge them into results, which are then ordered and
// copied out for the window asked for. Both methods use the shared state from fts_st, and fts_read
// has a static buffer, so searches must not run at the same time.
constexpr size_t READ_CHUNK = 64 * 1024;

// A candidate: the reference and the word it came from.
struct candidate {
  fts_ref ref;
  int word;
};

// A merged result: its reference (score summed) and how many words hit it.
struct result {
  fts_ref ref;
  int words;
};

}  // namespace

// Follows the chain from word.first and returns its references in chain order. A word without a
// chain or a closed file gives an empty list. A read error also gives an empty list, dropping what
// was gathered, whereas the end of the file keeps it.
std::vector<fts_ref> fts_read(const fts_word& word) {
  fts_state& st = fts_st();
  std::vector<fts_ref> refs;
  int fd = st.point_fd;
  if (word.first < 0 || fd < 0) return refs;
  int rs = st.recsize;
  static std::vector<unsigned char> buf(READ_CHUNK);
  int64_t pos = word.first, at = -1, len = 0;
  long records = 0;
  // The first read is sized to the word's count, so a rare word does not
  // copy a whole chunk; later reads take whole chunks.
  size_t want = std::min(READ_CHUNK, size_t(std::max(64, (word.count + 8) * 2 * rs)));
  for (;;) {
    // The buffer holds the bytes from at to at + len. A record cut off at its end is read again
    // whole: with 9-byte records a full chunk holds 7,281 of them, and the 7 bytes left over are
    // fetched anew from pos.
    if (at < 0 || pos < at || pos + rs > at + len) {
      ssize_t n = ::pread(fd, buf.data(), want, off_t(pos));
      want = READ_CHUNK;
      if (n < 0) {
        emsg("Seek failed in fts_read for {%lld} \n", static_cast<long long>(pos));
        return {};
      }
      if (n == 0) break;
      if (n < rs) {
        emsg("Read failed in fts_read %d!=%d {%lld} %ld\n", int(n), rs,
             static_cast<long long>(pos), records);
        return {};
      }
      at = pos;
      len = n;
    }
    const unsigned char* p = buf.data() + (pos - at);
    records++;
    // Link records count too, so a chain that loops back on itself still comes to an end.
    if (records > st.conf.word_total) {
      imsg("Stopping fts_read as %ld words are more than enough\n", records - 1);
      break;
    }
    // Records are little-endian: two bytes of group, four of number, one of score and, in 9-byte
    // records, two of date in days.
    int group = p[0] | p[1] << 8;
    int32_t number = int32_t(uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 |
                             uint32_t(p[5]) << 24);
    if (group == 0xFFFE) break;
    // This group value marks a link, not an article: the number is the file offset where the chain
    // goes on, or -1 at its end.
    if (group == 0xFFFF) {
      if (number == -1) break;
      pos = number;
      continue;
    }
    fts_ref r;
    r.group = group;
    r.number = number;
    r.score = p[6];
    r.date = rs == 9 ? p[7] | p[8] << 8 : 0;
    refs.push_back(r);
    pos += rs;
  }
  return refs;
}

// Returns the references found before filtering and merging. counts needs one entry more than the
// words used: the hits per word, then the number of merged results at counts[n]. The four output
// arrays need last - first + 1 entries each.
long fts_search(const char* const* words, int nwords, int all_words, const char* groups,
                time_t since, time_t before, int sort, int* counts, int first, int last,
                const char** names, int* numbers, int* scores, int* dates) {
  fts_state& st = fts_st();
  if (!st.readonly) fts_files_open();
  int max_groups = st.conf.max_groups;
  std::vector<char> mask;
  bool masked = false;
  if (groups && *groups && std::strcmp(groups, "*") != 0) {
    mask.assign(size_t(max_groups), 0);
    masked = true;
    std::string list = groups;
    std::vector<std::string> patterns;
    for (char* t = std::strtok(list.data(), ", "); t; t = std::strtok(nullptr, ", "))
      patterns.push_back(t);
    for (int g = 0; g < st.groupmax && g < int(st.names.size()); g++) {
      const std::string& name = st.names[size_t(g)];
      if (name.empty()) continue;
      // Patterns are alternatives: one match is enough to let a group in.
      for (const std::string& pat : patterns)
        if (pattern_match(pat.c_str(), name.c_str())) mask[size_t(g)] = 1;
    }
  }
  bool dated = st.conf.index_time;
  imsg("ismask=%d, isand=%d, wild=(%s), xsince=%d, xbefore=%d stype=%d\n", masked ? 1 : 0,
       all_words, groups ? groups : "", int(since), int(before), sort);
  int n = std::min(nwords, FTS_SEARCH_WORDS);
  long total = 0;
  std::vector<candidate> cand;
  bool full = false;
  long looked = 0, nbefore = 0, nsince = 0, nmask = 0;
  for (int i = 0; i < n; i++) {
    char word[600];
    std::snprintf(word, sizeof word, "%s", words[i]);
    fts_word rec;
    if (!fts_normalize(word) || !fts_hash_read(word, &rec)) {
      imsg("Word %.80s not in index\n", words[i]);
      counts[i] = 0;
      continue;
    }
    std::vector<fts_ref> refs = fts_read(rec);
    counts[i] = int(refs.size());
    total += long(refs.size());
    for (const fts_ref& r : refs) {
      if (full) break;
      looked++;
      if (masked && r.group >= 0 && r.group < max_groups && !mask[size_t(r.group)]) {
        nmask++;
        continue;
      }
      // Limits are compared in whole days and 0 means no limit. A before of 864005 is day 10, so
      // articles of day 10 stay and those of day 11 go.
      if (dated && before && before / 86400 < r.date) {
        nbefore++;
        continue;
      }
      if (dated && since && r.date < since / 86400) {
        nsince++;
        continue;
      }
      if (int(cand.size()) >= FTS_CANDIDATES) {
        imsg("Too many matches to sort all %d\n", FTS_CANDIDATES + 1);
        // Later words are still read, so that counts and total stay complete, but they add no more
        // candidates.
        full = true;
        break;
      }
      fts_ref s = r;
      // Earlier words weigh more: of three words, the first counts three times, the second twice
      // and the third once.
      s.score *= (n - i);
      cand.push_back(candidate{s, i});
    }
  }
  imsg("nbefore %ld nsince %ld nmask %ld\n", nbefore, nsince, nmask);
  imsg("Search, found total of %d/%ld %d %ld words\n", int(cand.size()), looked, n, total);
  std::sort(cand.begin(), cand.end(), [](const candidate& a, const candidate& b) {
    if (a.ref.group != b.ref.group) return a.ref.group < b.ref.group;
    return a.ref.number < b.ref.number;
  });
  // Merge one article's references; a word indexed twice for it (a
  // re-indexed article) counts once towards all words.
  std::vector<result> results;
  long dups = 0;
  for (size_t i = 0; i < cand.size();) {
    size_t j = i;
    result r{cand[i].ref, 0};
    // Zeroed because the loop below starts at i and adds that candidate's score itself.
    r.ref.score = 0;
    // One bit per word, rounded up to whole integers; word 33 is bit 1 of seen[1].
    unsigned seen[(FTS_SEARCH_WORDS + 31) / 32] = {};
    while (j < cand.size() && cand[j].ref.group == cand[i].ref.group &&
           cand[j].ref.number == cand[i].ref.number) {
      r.ref.score += cand[j].ref.score;
      int w = cand[j].word;
      if (!(seen[w / 32] & (1u << (w % 32)))) {
        seen[w / 32] |= 1u << (w % 32);
        r.words++;
      }
      j++;
    }
    dups += long(j - i - 1);
    i = j;
    // n includes words missing from the index, so one unknown word leaves an all-words search
    // without results.
    if (all_words && r.words < n) continue;
    results.push_back(r);
  }
  imsg("nu=%d, np=%d, ndup=%ld, isand=%d\n", int(results.size()), int(cand.size()), dups,
       all_words);
  auto by_score = [](const result& a, const result& b) { return a.ref.score > b.ref.score; };
  // Sort 2 puts the newest day first and 3 goes by group number, both with the higher score first
  // among equals; other values sort by score alone.
  if (sort == 2) {
    std::sort(results.begin(), results.end(), [&](const result& a, const result& b) {
      if (a.ref.date != b.ref.date) return a.ref.date > b.ref.date;
      return by_score(a, b);
    });
  } else if (sort == 3) {
    std::sort(results.begin(), results.end(), [&](const result& a, const result& b) {
      if (a.ref.group != b.ref.group) return a.ref.group < b.ref.group;
      return by_score(a, b);
    });
  } else {
    std::sort(results.begin(), results.end(), by_score);
  }
  counts[n] = int(results.size());
  // The window is zero-based and includes last. With five results, first 3 and last 6 fill two
  // entries and set the other two to a null name and zeros.
  for (int k = first; k <= last; k++) {
    size_t at = size_t(k - first);
    if (k < 0 || k >= int(results.size())) {
      names[at] = nullptr;
      numbers[at] = scores[at] = dates[at] = 0;
      continue;
    }
    const fts_ref& r = results[size_t(k)].ref;
    names[at] = fts_group_name(r.group);
    numbers[at] = r.number;
    scores[at] = r.score;
    dates[at] = r.date;
  }
  return total;
}
