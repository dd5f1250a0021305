// Full-text search index: cutting, scoring and writing an article's words.
#include "fts/fts_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/date_parse.h"
#include "lib/log.h"

namespace {

constexpr int HEADER_WEIGHT = 15;
constexpr int SCORE_MAX = 200;
constexpr int HEADER_CUT = 200;
constexpr int16_t OPEN_BLOCK = 32000;  // a block at the end of the file grows
constexpr int TOKEN_KEEP = 22;          // a longer token normalises the same

unsigned char chars[256];
bool separators[256];

// The article being indexed: score per word index, and the words touched.
std::vector<int> art_score;
std::vector<int> art_words;
long words_taken = 0;

// The reference cache: references per word index, and the words cached.
std::vector<std::vector<fts_ref>> cache;
std::vector<int> cached_words;
long cached = 0;

fts_point_out out;

void separators_build() {
  for (const char* p = " \t\r\n,:\\/;!|$%*()@[]"; *p; p++)
    separators[static_cast<unsigned char>(*p)] = true;
}

void put_ref(unsigned char* p, int group, int32_t number, int score, int date, int recsize) {
  uint16_t g = uint16_t(group);
  uint32_t n = uint32_t(number);
  p[0] = g & 0xFF;
  p[1] = g >> 8;
  p[2] = n & 0xFF;
  p[3] = (n >> 8) & 0xFF;
  p[4] = (n >> 16) & 0xFF;
  p[5] = (n >> 24) & 0xFF;
  p[6] = uint8_t(score);
  if (recsize == 9) {
    p[7] = uint16_t(date) & 0xFF;
    p[8] = uint16_t(date) >> 8;
  }
}

// Appends one record at the end of the point file (buffered).
void append_rec(fts_point_out* o, int group, int32_t number, int score, int date) {
  int rs = fts_st().recsize;
  if (o->size + rs > FTS_OFFSET_MAX) {
    emsg("Point file would pass %lld bytes, its offsets are 32-bit\n",
         static_cast<long long>(FTS_OFFSET_MAX));
    fts_die("Writing to point file failed, fts will now die\n", "fts exiting\n");
  }
  size_t at = o->buf.size();
  o->buf.resize(at + size_t(rs));
  put_ref(o->buf.data() + at, group, number, score, date, rs);
  o->size += rs;
}

void check_ref(const fts_ref& r) {
  int gmax = fts_st().groupmax;
  if ((r.group > gmax && r.group < 65500) || r.group < 0 || r.number < -2)
    emsg("point write corrupt data %d %d groupmax %d\n", r.group, r.number, gmax);
}

// Records this far apart still go out in one write: rewriting the unchanged
// records between them costs less than a second write call.
constexpr int32_t WORDS_RUN_GAP = 8192;

// Rewrites the records of the given words: through the mapping of
// words.fts, else records near each other in one write (the table holds
// every record as it is on disk).
void words_update(std::vector<int>& indexes) {
  fts_state& st = fts_st();
  if (st.words_map) {
    unsigned char rec[FTS_WORD_REC];
    for (int i : indexes) {
      const fts_word& w = st.words[size_t(i)];
      fts_word_encode(w, rec);
      std::memcpy(st.words_map + w.offset, rec, 12);
    }
    return;
  }
  // A word's record lies at its table index times the record size.
  std::sort(indexes.begin(), indexes.end());
  std::vector<unsigned char> run;
  size_t i = 0;
  while (i < indexes.size()) {
    int32_t start = st.words[size_t(indexes[i])].offset;
    size_t j = i;
    // Records of one run follow each other in the table as in the file.
    while (j + 1 < indexes.size() &&
           st.words[size_t(indexes[j + 1])].offset - st.words[size_t(indexes[j])].offset <=
               WORDS_RUN_GAP)
      j++;
    int32_t end = st.words[size_t(indexes[j])].offset + FTS_WORD_REC;
    run.assign(size_t(end - start), 0);
    int first = indexes[i];
    for (int32_t off = start; off < end; off += FTS_WORD_REC) {
      size_t k = size_t(first) + size_t((off - start) / FTS_WORD_REC);
      fts_word_encode(st.words[k], run.data() + (off - start));
    }
    if (!fts_pwrite(st.words_fd, run.data(), run.size(), start))
      fts_die("Word UPDATE failed\n", "fts exiting\n");
    i = j + 1;
  }
}

// Adds a word of the article with the current weight.
void article_add(const char* word, int weight) {
  int w = fts_word_add(word);
  if (w < 0) return;
  if (size_t(w) >= art_score.size()) art_score.resize(size_t(w) + 1024, 0);
  int& s = art_score[size_t(w)];
  if (s == 0) art_words.push_back(w);
  s = std::min(SCORE_MAX, s + weight);
}

// Normalises a token and adds it; true when it was a word.
bool take_token(const char* p, size_t n, int weight) {
  char word[TOKEN_KEEP + 1];
  size_t k = std::min(n, size_t(TOKEN_KEEP));
  std::memcpy(word, p, k);
  word[k] = 0;
  if (!fts_normalize(word)) return false;
  article_add(word, weight);
  words_taken++;
  return true;
}

// Calls f(token, length) for every token of [p, end) until f returns false.
template <typename F>
void tokens(const char* p, const char* end, F f) {
  while (p < end) {
    while (p < end && separators[static_cast<unsigned char>(*p)]) p++;
    const char* s = p;
    while (p < end && !separators[static_cast<unsigned char>(*p)]) p++;
    if (p > s && !f(s, size_t(p - s))) return;
  }
}

// True when the line starts with one of the configured header prefixes.
bool indexed_header(const char* line, size_t n) {
  const std::string& h = fts_st().conf.headers;
  const char* p = h.c_str();
  while (*p) {
    p += std::strspn(p, ", \t");
    size_t k = std::strcspn(p, ", \t");
    if (k > 0 && k <= n && std::memcmp(line, p, k) == 0) return true;
    p += k;
  }
  return false;
}

// The article's references go to the cache; its word list is emptied.
void commit(const char* group, int32_t number, int date) {
  int g = fts_group_index(group);
  for (int w : art_words) {
    if (size_t(w) >= cache.size()) cache.resize(size_t(w) + 1024);
    std::vector<fts_ref>& list = cache[size_t(w)];
    if (list.empty()) cached_words.push_back(w);
    list.push_back(fts_ref{g, number, art_score[size_t(w)], date});
    art_score[size_t(w)] = 0;
    cached++;
  }
  art_words.clear();
  if (cached > FTS_CACHE_MAX) fts_cache_flush();
}

void article_drop() {
  for (int w : art_words) art_score[size_t(w)] = 0;
  art_words.clear();
}

// Writes the cache, the hash files and switch.fts.
void schedule_switch(time_t now) {
  fts_state& st = fts_st();
  long added = st.total_items - st.switch_total;
  fts_files_open();
  fts_cache_flush();
  fts_files_close();
  // The hash files first: a reader that switches must find the new words.
  fts_hash_write();
  char text[200];
  std::snprintf(text, sizeof text, "Time to switch to pickup new items %ld new of %ld \n", added,
                st.total_items);
  fts_write_text(fts_file_path("switch.fts"), text);
  emsg("Switch scheduled\n");
  st.switch_total = st.total_items;
  st.last_switch = now;
}

// Every 120 seconds: the total line, a switch when due, the background job.
void periodic_check() {
  fts_state& st = fts_st();
  time_t now = time(nullptr);
  if (st.last_check != 0 && now - st.last_check <= 120) return;
  fts_total_write();
  long added = st.total_items - st.switch_total;
  if (added > st.switch_total || now - st.last_switch > 600) schedule_switch(now);
  fts_expire();
  st.last_check = now;
}

}  // namespace

void fts_chars_build() {
  const fts_config& c = fts_st().conf;
  separators_build();
  for (int b = 0; b < 256; b++) {
    unsigned char m = 0;
    if (b >= 'A' && b <= 'Z') m = static_cast<unsigned char>(b - 'A' + 'a');
    if (b >= 'a' && b <= 'z') m = static_cast<unsigned char>(b);
    if (c.index_numbers && b >= '0' && b <= '9') m = static_cast<unsigned char>(b);
    if (c.index_asian) {
      m = b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a')
                               : static_cast<unsigned char>(b);
      if (std::strchr(" [],.:?()/;'\"", b) && b != 0) m = 0;
    }
    if (b == '.' || b == '_' || b == '-') m = '_';
    if (b == 255) m = 0;
    chars[b] = m;
  }
}

bool fts_normalize(char* word) {
  int n = 0;
  bool zero = false;
  for (char* p = word; *p; p++) {
    n++;
    unsigned char m = chars[static_cast<unsigned char>(*p)];
    *p = char(m);
    if (m == 0) {
      zero = true;
      break;
    }
  }
  if (n <= 1) return false;
  int len = zero ? n - 1 : n;
  if (!zero && len > 2 && word[len - 1] == '_') word[--len] = 0;
  if (len >= 21) return false;
  if (len > FTS_WORD_LEN) word[FTS_WORD_LEN] = 0;
  return true;
}

int fts_word_add(const char* word) {
  fts_state& st = fts_st();
  int found = fts_word_find(word);
  if (found >= 0) return found;
  if (st.words_fd < 0 && !fts_files_open()) return -1;
  fts_word w;
  std::memcpy(w.word, word, strnlen(word, FTS_WORD_LEN));
  w.offset = int32_t(st.words_size);
  unsigned char rec[FTS_WORD_REC];
  fts_word_encode(w, rec);
  if (!fts_pwrite(st.words_fd, rec, FTS_WORD_REC, st.words_size))
    fts_die("Word append failed\n", "Fts dieing because word append failed \n");
  st.words_size += FTS_WORD_REC;
  fts_word_enter(w.word, int(st.words.size()));
  st.words.push_back(w);
  return int(st.words.size()) - 1;
}

int fts_group_index(const char* name) {
  fts_state& st = fts_st();
  auto it = st.group_index.find(std::string_view(name));
  if (it != st.group_index.end()) return it->second;
  int index = st.groupmax++;
  if (size_t(index) >= st.names.size()) st.names.resize(size_t(index) + 1);
  st.names[size_t(index)] = name;
  st.group_index.emplace(name, index);
  FILE* f = std::fopen(fts_file_path("groups.fts"), "a");
  if (f) {
    std::fprintf(f, "%s:%d:%d\n", name, index, 0);
    std::fclose(f);
  } else {
    emsg("Cannot read groups\n");
  }
  return index;
}

void fts_point_flush(fts_point_out* o) {
  if (o->buf.empty()) return;
  if (!fts_pwrite(o->fd, o->buf.data(), o->buf.size(), o->disk))
    fts_die("Writing to point file failed, fts will now die\n", "fts exiting\n");
  o->disk += int64_t(o->buf.size());
  o->buf.clear();
}

void write_one(fts_point_out* o, int words_fd, fts_word* w, const fts_ref* refs, size_t n) {
  if (w->count >= FTS_COUNT_MAX || n == 0) return;
  int rs = fts_st().recsize;
  // Writes into a block of an earlier flush: its free slots and the link
  // that ends it lie next to each other, so they go out in one write.
  static std::vector<unsigned char> in_place;
  in_place.clear();
  int64_t in_place_at = -1;
  auto in_place_rec = [&](int group, int32_t number, int score, int date) {
    if (in_place_at < 0) in_place_at = w->wpos;
    size_t at = in_place.size();
    in_place.resize(at + size_t(rs));
    put_ref(in_place.data() + at, group, number, score, date, rs);
  };
  bool opened = false;
  long added = 0;
  for (size_t i = 0; i < n; i++) {
    if (w->wpos < 0 || w->free <= 0) {
      if (w->wpos >= 0) in_place_rec(-1, int32_t(o->size), 0, 0);
      w->wpos = int32_t(o->size);
      if (w->first < 0) w->first = w->wpos;
      w->free = OPEN_BLOCK;
      opened = true;
    }
    check_ref(refs[i]);
    if (opened)
      append_rec(o, refs[i].group, refs[i].number, refs[i].score, refs[i].date);
    else
      in_place_rec(refs[i].group, refs[i].number, refs[i].score, refs[i].date);
    w->wpos += rs;
    w->free--;
    if (w->count < FTS_COUNT_MAX) w->count++;
    added++;
  }
  if (opened) {
    long slots = (added + w->count) / 5;
    if (slots < 2) slots = 2;
    slots -= 1;
    for (long k = 0; k < slots; k++) append_rec(o, -2, 0, 0, 0);
    append_rec(o, -1, -1, 0, 0);
    w->free = int16_t(slots);
  }
  if (in_place_at >= 0) {
    if (o->map && in_place_at + int64_t(in_place.size()) <= o->disk)
      std::memcpy(o->map + in_place_at, in_place.data(), in_place.size());
    else if (!fts_pwrite(o->fd, in_place.data(), in_place.size(), in_place_at))
      fts_die("Writing to point file failed, fts will now die\n", "fts exiting\n");
  }
  if (words_fd >= 0) {
    fts_point_flush(o);
    unsigned char rec[FTS_WORD_REC];
    fts_word_encode(*w, rec);
    if (!fts_pwrite(words_fd, rec, 12, w->offset))
      fts_die("Word UPDATE failed\n", "fts exiting\n");
  }
}

long fts_cache_count() { return cached; }

void fts_publish() {
  fts_state& st = fts_st();
  if (st.readonly || !st.ready) return;
  if (st.total_items != st.switch_total) schedule_switch(time(nullptr));
  fts_expire();
}

void fts_checkpoint() {
  fts_state& st = fts_st();
  if (st.readonly || !st.ready) return;
  fts_cache_flush();
  fts_count_save();
  time_t now = time(nullptr);
  if (st.total_items != st.switch_total && now - st.last_publish >= FTS_PUBLISH_SECONDS) {
    schedule_switch(now);
    st.last_publish = now;
  }
}

void fts_cache_flush() {
  fts_state& st = fts_st();
  if (cached_words.empty()) return;
  emsg("Writing cache...%ld \n", cached);
  if (!fts_files_open()) return;
  out.fd = st.point_fd;
  out.map = st.point_map;
  out.size = out.disk = st.point_size;
  out.buf.clear();
  for (int w : cached_words) {
    std::vector<fts_ref>& list = cache[size_t(w)];
    write_one(&out, -1, &st.words[size_t(w)], list.data(), list.size());
    // The list keeps its room: the word is likely cached again.
    list.clear();
  }
  fts_point_flush(&out);
  st.point_size = out.size;
  words_update(cached_words);
  cached_words.clear();
  cached = 0;
  emsg("done\n");
}

int fts_index_item(const char* group, const char* number, const char* text) {
  fts_state& st = fts_st();
  periodic_check();
  if (!fts_files_open()) return 1;
  int32_t num = int32_t(std::atol(number));
  long taken_before = words_taken;
  const char* p = std::strchr(text, '\n');
  p = p ? p + 1 : text + std::strlen(text);
  time_t date = 0;
  bool body = false;
  // The head, from its second line to the empty line.
  while (*p) {
    const char* eol = std::strchr(p, '\n');
    const char* end = eol ? eol : p + std::strlen(p);
    const char* next = eol ? eol + 1 : end;
    size_t n = size_t(end - p);
    if (n > 0 && p[n - 1] == '\r') n--;
    if (n == 0) {
      body = true;
      p = next;
      break;
    }
    if (indexed_header(p, n)) {
      const char* cut = p + std::min(n, size_t(HEADER_CUT));
      bool first = true;
      tokens(p, cut, [&](const char* s, size_t k) {
        if (!first) take_token(s, k, HEADER_WEIGHT);
        first = false;
        return true;
      });
    }
    if (n > 6 && std::strncmp(p, "Date: ", 6) == 0) {
      std::string value(p + 6, n - 6);
      date = nntp_date_parse(value.c_str());
      if (date == 0) imsg("Date invalid? (%s)\n", value.c_str());
    }
    p = next;
  }
  if (!body) {
    if (words_taken > taken_before) st.total_items++;
    imsg("No body in article %s %s \n", group, number);
    article_drop();
    return 1;
  }
  if (date == 0) {
    date = time(nullptr);
    imsg("Invalid date, using todays date\n");
  }
  int weight = 5;
  long seen = 0;
  tokens(p, p + std::strlen(p), [&](const char* s, size_t k) {
    take_token(s, k, weight);
    seen++;
    if (seen > st.conf.item_words) {
      debugmsg("fts: Got %ld %d words\n", seen, st.conf.item_words);
      return false;
    }
    if (seen == 20) weight = 3;
    if (seen == 200) weight = 1;
    return true;
  });
  int days = int(date / 86400);
  if (words_taken > taken_before) st.total_items++;
  commit(group, num, st.conf.index_time ? days : 0);
  return 1;
}
