#include "lib/text_find.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lib/lib_text.h"

namespace {

// Three bytes of the word a place must show before the whole word is
// compared there: (byte | fold) == want, fold 0x20 for a letter (both cases).
struct word_probes {
  size_t at[3];
  unsigned char fold[3];
  unsigned char want[3];
};

word_probes probes_of(const text_find_word &w) {
  size_t middle = w.anchor != 0 && w.anchor + 1 != w.length ? w.anchor : w.length / 2;
  word_probes p{{0, middle, w.length - 1}, {}, {}};
  for (int i = 0; i < 3; i++) {
    unsigned char c = static_cast<unsigned char>(w.text[p.at[i]]);
    p.fold[i] = (c >= 'a' && c <= 'z') ? 0x20 : 0;
    p.want[i] = c;
  }
  return p;
}

// A long search asks for the text this far ahead of where it compares: the
// processor's own prefetch stops at each 4 KB page, and a search of a whole
// overview file then waits on memory at every page. A prefetch is only a
// hint and never faults, past the text's end too.
constexpr size_t READ_AHEAD = 8192;

inline void read_ahead(const char *text, size_t i, bool far) {
  if (far) __builtin_prefetch(text + i + READ_AHEAD);
}

long tail(const char *text, size_t from, size_t starts, const text_find_word &w) {
  for (size_t i = from; i < starts; i++)
    if (text_find_at(text + i, w)) return long(i);
  return -1;
}

// 16 places at a time through the compiler's vectors (SSE2 on every
// x86-64).
typedef unsigned char bytes16 __attribute__((vector_size(16)));
typedef unsigned long long words2 __attribute__((vector_size(16)));

long first_by_16(const char *text, size_t starts, const text_find_word &w) {
  const word_probes p = probes_of(w);
  bytes16 fold[3], want[3];
  for (int q = 0; q < 3; q++)
    for (int k = 0; k < 16; k++) {
      fold[q][k] = p.fold[q];
      want[q][k] = p.want[q];
    }
  const bool far = starts > READ_AHEAD;
  size_t i = 0;
  for (; i + 16 <= starts; i += 16) {
    if ((i & 63) == 0) read_ahead(text, i, far);
    bytes16 m = ~bytes16{};
    for (int q = 0; q < 3; q++) {
      bytes16 v;
      std::memcpy(&v, text + i + p.at[q], sizeof v);
      m &= bytes16((v | fold[q]) == want[q]);
    }
    words2 any = words2(m);
    if ((any[0] | any[1]) == 0) continue;
    for (size_t k = 0; k < 16; k++)
      if (m[k] && text_find_at(text + i + k, w)) return long(i + k);
  }
  return tail(text, i, starts, w);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) long first_by_32(const char *text, size_t starts, const text_find_word &w) {
  const word_probes p = probes_of(w);
  const __m256i f0 = _mm256_set1_epi8(char(p.fold[0])), w0 = _mm256_set1_epi8(char(p.want[0]));
  const __m256i f1 = _mm256_set1_epi8(char(p.fold[1])), w1 = _mm256_set1_epi8(char(p.want[1]));
  const __m256i f2 = _mm256_set1_epi8(char(p.fold[2])), w2 = _mm256_set1_epi8(char(p.want[2]));
  const char *t1 = text + p.at[1];
  const char *t2 = text + p.at[2];
  const bool far = starts > READ_AHEAD;
  size_t i = 0;
  for (; i + 32 <= starts; i += 32) {
    if ((i & 63) == 0) read_ahead(text, i, far);
    __m256i m = _mm256_and_si256(
        _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + i)), f0), w0),
        _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(t1 + i)), f1),
                          w1));
    m = _mm256_and_si256(
        m, _mm256_cmpeq_epi8(
               _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(t2 + i)), f2), w2));
    for (uint32_t bits = uint32_t(_mm256_movemask_epi8(m)); bits; bits &= bits - 1) {
      size_t k = size_t(__builtin_ctz(bits));
      if (text_find_at(text + i + k, w)) return long(i + k);
    }
  }
  return tail(text, i, starts, w);
}

__attribute__((target("avx512bw"))) long first_by_64(const char *text, size_t starts,
                                                     const text_find_word &w) {
  const word_probes p = probes_of(w);
  const __m512i f0 = _mm512_set1_epi8(char(p.fold[0])), w0 = _mm512_set1_epi8(char(p.want[0]));
  const __m512i f1 = _mm512_set1_epi8(char(p.fold[1])), w1 = _mm512_set1_epi8(char(p.want[1]));
  const __m512i f2 = _mm512_set1_epi8(char(p.fold[2])), w2 = _mm512_set1_epi8(char(p.want[2]));
  const char *t1 = text + p.at[1];
  const char *t2 = text + p.at[2];
  const bool far = starts > READ_AHEAD;
  size_t i = 0;
  for (; i + 64 <= starts; i += 64) {
    read_ahead(text, i, far);
    __mmask64 m = _mm512_cmpeq_epi8_mask(_mm512_or_si512(_mm512_loadu_si512(text + i), f0), w0);
    m = _mm512_mask_cmpeq_epi8_mask(m, _mm512_or_si512(_mm512_loadu_si512(t1 + i), f1), w1);
    m = _mm512_mask_cmpeq_epi8_mask(m, _mm512_or_si512(_mm512_loadu_si512(t2 + i), f2), w2);
    for (uint64_t bits = m; bits; bits &= bits - 1) {
      size_t k = size_t(__builtin_ctzll(bits));
      if (text_find_at(text + i + k, w)) return long(i + k);
    }
  }
  return tail(text, i, starts, w);
}
#endif

}  // namespace

// The anchor: one that has no other case where there is one (a digit, '<',
// '@', '.'); else the word's rarest letter in English text; a blank, which
// every subject is full of, only in a word of blanks. It is looked for
// between the first and the last byte, which are compared anyway: in a
// message-id both ends are '<' and '>', and a byte of its own name picks
// it out of the other ids of its length.
text_find_word text_find_prepare(const char *lowered) {
  static constexpr std::string_view by_use = "etaoinshrdlcumwfgypbvkjxqz";
  text_find_word w{lowered, std::strlen(lowered), 0};
  size_t rank = 0;
  const size_t from = w.length >= 3 ? 1 : 0, to = w.length >= 3 ? w.length - 1 : w.length;
  for (size_t i = from; i < to; i++) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    if (c == ' ') continue;
    size_t r = (c >= 'a' && c <= 'z') ? by_use.find(char(c)) + 1 : by_use.size() + 1;
    if (r > rank) {
      w.anchor = i;
      rank = r;
    }
    if (r > by_use.size()) break;
  }
  return w;
}

// The last byte, which differs most often, first.
bool text_find_at(const char *text, const text_find_word &w) {
  auto byte = [text](size_t i) { return lib_tolower(static_cast<unsigned char>(text[i])); };
  auto want = [&w](size_t i) { return static_cast<unsigned char>(w.text[i]); };
  if (byte(w.length - 1) != want(w.length - 1)) return false;
  for (size_t i = 0; i + 1 < w.length; i++)
    if (byte(i) != want(i)) return false;
  return true;
}

long text_find_first_by(int places, const char *text, size_t starts, const text_find_word &w) {
  if (w.length == 0) return -1;
  switch (places) {
    case 1:
      return tail(text, 0, starts, w);
    case 16:
      return first_by_16(text, starts, w);
#if defined(__x86_64__)
    case 32:
      if (__builtin_cpu_supports("avx2")) return first_by_32(text, starts, w);
      break;
    case 64:
      if (__builtin_cpu_supports("avx512bw")) return first_by_64(text, starts, w);
      break;
#endif
    default:
      break;
  }
  return -2;
}

long text_find_first(const char *text, size_t starts, const text_find_word &w) {
  if (w.length == 0) return -1;
#if defined(__x86_64__)
  static const int places = __builtin_cpu_supports("avx512bw") ? 64
                            : __builtin_cpu_supports("avx2")   ? 32
                                                               : 16;
  if (places == 64) return first_by_64(text, starts, w);
  if (places == 32) return first_by_32(text, starts, w);
#endif
  return first_by_16(text, starts, w);
}

bool text_find_in(const char *text, size_t n, const text_find_word &w) {
  if (w.length == 0 || w.length > n) return false;
  return text_find_first(text, n - w.length + 1, w) >= 0;
}
