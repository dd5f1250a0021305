// Full-text search index: reading chains and searching.
#include "fts/fts_search.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "fts/fts_index.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/wildmat.h"

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;

// A candidate: the reference and the word it came from.
struct candidate {
  fts_ref ref;
  int word;
};

// A merged result: its reference (score summed), how many words hit it and
// the last word that did.
struct result {
  fts_ref ref;
  int words;
  int last;
};

}  // namespace

std::vector<fts_ref> fts_read(const fts_word& word) {
  std::vector<fts_ref> refs;
  fts_read_into(word, &refs);
  return refs;
}

void fts_read_into(const fts_word& word, std::vector<fts_ref>* out) {
  fts_state& st = fts_st();
  std::vector<fts_ref>& refs = *out;
  refs.clear();
  int fd = st.point_fd;
  if (word.first < 0 || fd < 0) return;
  int rs = st.recsize;
  // Through the mapping of the point file when there is one: a chain of
  // many blocks costs no copies. Else in chunks read.
  const unsigned char* map = st.point_map;
  int64_t limit = map ? fd_length(fd) : 0;
  static std::vector<unsigned char> buf(READ_CHUNK);
  int64_t at = -1, len = 0;
  long records = 0;
  // The first read is sized to the word's count, so a rare word does not
  // copy a whole chunk; later reads take whole chunks.
  size_t want = std::min(READ_CHUNK, size_t(std::max(64, (word.count + 8) * 2 * rs)));
  bool failed = false;
  // The bytes of the record at pos; null at the end of the file or on a
  // failure (then failed is set).
  auto record_at = [&](int64_t pos) -> const unsigned char* {
    if (pos < 0) {
      emsg("Seek failed in fts_read for {%lld} \n", static_cast<long long>(pos));
      failed = true;
      return nullptr;
    }
    if (map) return pos + rs <= limit ? map + pos : nullptr;
    if (at < 0 || pos < at || pos + rs > at + len) {
      ssize_t n = ::pread(fd, buf.data(), want, off_t(pos));
      want = READ_CHUNK;
      if (n < 0) {
        emsg("Seek failed in fts_read for {%lld} \n", static_cast<long long>(pos));
        failed = true;
        return nullptr;
      }
      if (n == 0) return nullptr;
      if (n < rs) {
        emsg("Read failed in fts_read %d!=%d {%lld} %ld\n", int(n), rs,
             static_cast<long long>(pos), records);
        failed = true;
        return nullptr;
      }
      at = pos;
      len = n;
    }
    return buf.data() + (pos - at);
  };
  for (int64_t pos = word.first;;) {
    const unsigned char* p = record_at(pos);
    if (failed) {
      refs.clear();
      return;
    }
    if (!p) break;
    records++;
    if (records > st.conf.word_total) {
      imsg("Stopping fts_read as %ld words are more than enough\n", records - 1);
      break;
    }
    int group = p[0] | p[1] << 8;
    int32_t number = int32_t(uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 |
                             uint32_t(p[5]) << 24);
    if (group == 0xFFFE) break;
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
}

namespace {

// The article key of a reference: group index, then number.
uint64_t ref_key(const fts_ref& r) {
  return uint64_t(uint32_t(r.group)) << 32 | uint32_t(r.number);
}

// The results by article: open addressing over result indexes (-1 empty),
// at most half full.
struct article_table {
  std::vector<int32_t>& slots;
  size_t mask = 0;
  article_table(std::vector<int32_t>& room, size_t n) : slots(room) {
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots.assign(size, -1);
    mask = size - 1;
  }
  // The slot of the key's result, or the free slot where it goes.
  int32_t& find(const std::vector<result>& results, uint64_t key) {
    for (size_t i = size_t((key * 0x9e3779b97f4a7c15ull) >> 20) & mask;; i = (i + 1) & mask) {
      int32_t at = slots[i];
      if (at < 0 || ref_key(results[size_t(at)].ref) == key) return slots[i];
    }
  }
};

// A search's working memory, kept from one search to the next: a search on
// common words fills megabytes, which fresh memory would fault in anew each
// time. Dropped after a search that made it bigger than SCRATCH_KEEP.
struct search_scratch {
  std::vector<fts_ref> refs;
  std::vector<std::vector<candidate>> lists;
  std::vector<result> results, kept;
  std::vector<int32_t> slots;
  size_t bytes() const {
    size_t n = refs.capacity() * sizeof(fts_ref) + results.capacity() * sizeof(result) +
               kept.capacity() * sizeof(result) + slots.capacity() * sizeof(int32_t);
    for (const auto& l : lists) n += l.capacity() * sizeof(candidate);
    return n;
  }
};
constexpr size_t SCRATCH_KEEP = 8 << 20;
search_scratch scratch;

// Any word: every article a word hits is a result; its score is the sum and
// words counts the distinct query words that hit it (an article indexed
// twice for a word, as after a killed run, counts that word once).
void merge_any(std::span<const std::vector<candidate>> lists, long* dups,
               std::vector<result>& results) {
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  article_table table(scratch.slots, total);
  results.clear();
  results.reserve(total);
  for (const auto& list : lists) {
    for (const candidate& c : list) {
      int32_t& at = table.find(results, ref_key(c.ref));
      if (at < 0) {
        at = int32_t(results.size());
        results.push_back(result{c.ref, 1, c.word});
        continue;
      }
      result& r = results[size_t(at)];
      r.ref.score += c.ref.score;
      (*dups)++;
      if (r.last != c.word) {
        r.last = c.word;
        r.words++;
      }
    }
  }
}

// All words: the articles of the rarest word, narrowed by each next rarer
// word to those it holds too. An article is still in after k words when k
// of them hit it; the work is one look-up per reference read.
void merge_all(std::span<const std::vector<candidate>> lists, long* dups,
               std::vector<result>& kept) {
  kept.clear();
  std::vector<size_t> order(lists.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return lists[a].size() < lists[b].size(); });
  if (order.empty()) return;
  std::vector<result>& results = scratch.results;
  merge_any(lists.subspan(order[0], 1), dups, results);
  article_table table(scratch.slots, results.size());
  for (size_t i = 0; i < results.size(); i++)
    table.find(results, ref_key(results[i].ref)) = int32_t(i);
  int in = 1;
  for (size_t k = 1; k < order.size(); k++) {
    long alive = 0;
    for (const candidate& c : lists[order[k]]) {
      int32_t at = table.find(results, ref_key(c.ref));
      if (at < 0) continue;
      result& r = results[size_t(at)];
      if (r.words == in) {
        r.words++;
        r.ref.score += c.ref.score;
        alive++;
      } else if (r.words == in + 1) {
        r.ref.score += c.ref.score;
        (*dups)++;
      }
    }
    in++;
    if (alive == 0) return;
  }
  for (const result& r : results)
    if (r.words == in) kept.push_back(r);
}

}  // namespace

long fts_search(const char* const* words, int nwords, int all_words, const char* groups,
                time_t since, time_t before, int sort, int* counts, int first, int last,
                const char** names, int* numbers, int* scores, int* dates) {
  fts_state& st = fts_st();
  if (st.readonly)
    fts_refresh();
  else
    fts_files_open();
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
      for (const std::string& pat : patterns)
        if (pattern_match(pat.c_str(), name.c_str())) mask[size_t(g)] = 1;
    }
  }
  bool dated = st.conf.index_time;
  imsg("ismask=%d, isand=%d, wild=(%s), xsince=%d, xbefore=%d stype=%d\n", masked ? 1 : 0,
       all_words, groups ? groups : "", int(since), int(before), sort);
  int n = std::min(nwords, FTS_SEARCH_WORDS);
  long total = 0;
  // Every word's references that pass the group and date filters, weighted
  // by the word's place: all of them take part, however many there are.
  std::vector<std::vector<candidate>>& lists = scratch.lists;
  if (lists.size() < size_t(FTS_SEARCH_WORDS)) lists.resize(FTS_SEARCH_WORDS);
  long looked = 0, nbefore = 0, nsince = 0, nmask = 0, kept = 0;
  for (int i = 0; i < n; i++) {
    lists[size_t(i)].clear();
    char word[600];
    std::snprintf(word, sizeof word, "%s", words[i]);
    fts_word rec;
    if (!fts_normalize(word) || !fts_hash_read(word, &rec)) {
      imsg("Word %.80s not in index\n", words[i]);
      counts[i] = 0;
      continue;
    }
    std::vector<fts_ref>& refs = scratch.refs;
    fts_read_into(rec, &refs);
    counts[i] = int(refs.size());
    total += long(refs.size());
    std::vector<candidate>& list = lists[size_t(i)];
    list.reserve(refs.size());
    for (const fts_ref& r : refs) {
      looked++;
      if (masked && r.group >= 0 && r.group < max_groups && !mask[size_t(r.group)]) {
        nmask++;
        continue;
      }
      if (dated && before && before / 86400 < r.date) {
        nbefore++;
        continue;
      }
      if (dated && since && r.date < since / 86400) {
        nsince++;
        continue;
      }
      fts_ref s = r;
      s.score *= (n - i);
      list.push_back(candidate{s, i});
    }
    kept += long(list.size());
  }
  imsg("nbefore %ld nsince %ld nmask %ld\n", nbefore, nsince, nmask);
  imsg("Search, found total of %ld/%ld %d %ld words\n", kept, looked, n, total);
  long dups = 0;
  std::span<const std::vector<candidate>> used(lists.data(), size_t(n > 0 ? n : 0));
  std::vector<result>& results = all_words ? scratch.kept : scratch.results;
  if (all_words)
    merge_all(used, &dups, results);
  else
    merge_any(used, &dups, results);
  imsg("nu=%d, np=%ld, ndup=%ld, isand=%d\n", int(results.size()), kept, dups, all_words);
  // Only the hits up to the window's end need their places.
  auto upto = results.begin() + std::clamp<long>(long(last) + 1, 0, long(results.size()));
  // Equal scores go by article, so that pages of one query agree.
  auto by_score = [](const result& a, const result& b) {
    if (a.ref.score != b.ref.score) return a.ref.score > b.ref.score;
    return ref_key(a.ref) < ref_key(b.ref);
  };
  if (sort == 2) {
    std::partial_sort(results.begin(), upto, results.end(), [&](const result& a, const result& b) {
      if (a.ref.date != b.ref.date) return a.ref.date > b.ref.date;
      return by_score(a, b);
    });
  } else if (sort == 3) {
    std::partial_sort(results.begin(), upto, results.end(), [&](const result& a, const result& b) {
      if (a.ref.group != b.ref.group) return a.ref.group < b.ref.group;
      return by_score(a, b);
    });
  } else {
    std::partial_sort(results.begin(), upto, results.end(), by_score);
  }
  counts[n] = int(results.size());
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
  if (scratch.bytes() > SCRATCH_KEEP) scratch = search_scratch{};
  return total;
}
