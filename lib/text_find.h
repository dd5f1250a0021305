// Finding a lower-cased word in text, letters in any case (ASCII), without
// copying or lower-casing the text: the searches of the overview (xtfind)
// look through whole overview files with it.
#pragma once

#include <cstddef>

// A lower-cased word and the byte of it that is rarest in news text.
struct text_find_word {
  const char *text;
  size_t length;
  size_t anchor;
};

// The word's form for the searches; the word is not copied.
text_find_word text_find_prepare(const char *lowered);
// The bytes at text are the word, letters in any case.
bool text_find_at(const char *text, const text_find_word &w);
// The first of `starts` places in text where the word starts, or -1; the
// text holds the word's length past the last place. Looks at a place only
// where the word's first, rarest and last bytes are, as many places at a
// time as the processor compares at once (64 with AVX-512, 32 with AVX2,
// else 16).
long text_find_first(const char *text, size_t starts, const text_find_word &w);
// The same, `places` (1, 16, 32 or 64) at a time; -2 where the processor
// cannot (so each way can be held to the one-place way).
long text_find_first_by(int places, const char *text, size_t starts, const text_find_word &w);
// The first n characters of text hold the word.
bool text_find_in(const char *text, size_t n, const text_find_word &w);
