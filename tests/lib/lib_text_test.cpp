/*
 * Pins down the text helpers: bounded copies, word and token splitting, escapes, case handling,
 * hashes, permanent copies and number parsing. Most tests run a table of inputs through one helper
 * and compare the returned text. Helpers that edit in place get a writable array or a string's own
 * buffer, while those that take a const text are given literals. The tokenizer tests share
 * tokens_of, which copies the line, runs the splitter and turns its pointers into strings. The
 * limit test also needs a test configuration, because the tokenizers report an overfull line
 * through the log.
 */
#include "lib/lib_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/mem.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// The 'z' fill shows which bytes a call writes. A copy of at most n characters needs n + 1 bytes
// of room, because dst[n] is written too.
TEST(Strncpy0, CopiesBoundedAndTerminates) {
  char dst[8];
  std::memset(dst, 'z', sizeof dst);
  EXPECT_EQ(strncpy0(dst, "abcdef", 3), dst);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(dst[3], 0);

  std::memset(dst, 'z', sizeof dst);
  strncpy0(dst, "ab", 5);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(dst[5], 0);  // the NUL at dst[n] is written even for a short source
  EXPECT_EQ(dst[6], 'z');
}

TEST(Cuts, BoundedCopies) {
  std::string long_text(400, 'x');
  EXPECT_EQ(std::strlen(lib_cut90(long_text.c_str())), 90u);
  EXPECT_EQ(std::strlen(lib_cut80(long_text.c_str())), 80u);
  EXPECT_EQ(std::strlen(lib_cutn(long_text.c_str(), 10)), 10u);
  // The requested length has a ceiling of its own: asking for 1000 yields 300 characters.
  EXPECT_EQ(std::strlen(lib_cutn(long_text.c_str(), 1000)), 300u);
  EXPECT_STREQ(lib_cutn("short", 300), "short");
  // CR and LF each become one blank, so the text keeps its length and ends in two blanks.
  EXPECT_STREQ(lib_oneline("GROUP x\r\n"), "GROUP x  ");
  EXPECT_EQ(std::strlen(lib_oneline(long_text.c_str())), 200u);
}

TEST(InPlace, TabsBlanksTrim) {
  char a[] = "a\tb\t";
  EXPECT_STREQ(tabs_to_blanks(a), "a b ");
  char b[] = "first second third";
  EXPECT_STREQ(cut_at_blank(b), "first");
  // The second and third words stay in the buffer behind the result. The blank at index 12 has
  // become a NUL as well, so the cut is made at later blanks too, not just at the first.
  EXPECT_EQ(b[6], 's');
  EXPECT_EQ(b[12], 0);

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b \t", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {" x", "x"}, {"x ", "x"},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(lib_trim(buf.data()), c.out) << '"' << c.in << '"';
  }
  std::string big = " " + std::string(700, 'y');
  // Trimming also limits the length: 700 letters behind one blank come back as 599.
  EXPECT_EQ(std::strlen(lib_trim(big.data())), 599u);
}

TEST(MsgidExtract, FirstBracketedPart) {
  struct Case {
    std::string in;
    const char* out;
  };
  // A part without its closing bracket is returned up to the end of the text. An id one character
  // over the limit gives an empty text, not a shortened id.
  const Case cases[] = {
      {"ref <x1> <x2>", "<x1>"},
      {"no id here", ""},
      {"tail <open", "<open"},
      {"<" + std::string(198, 'a') + ">", nullptr},  // exactly 200: kept
      {"<" + std::string(199, 'a') + ">", ""},       // 201: refused
  };
  for (const Case& c : cases) {
    // A null expectation means that the whole input must come back, which saves spelling out the
    // 200 character id twice.
    const char* want = c.out ? c.out : c.in.c_str();
    EXPECT_STREQ(msgid_extract(c.in.c_str()), want) << c.in;
  }
}

TEST(Words, LibWordFamily) {
  struct Case {
    const char* line;
    int n;
    const char* word;
  };
  // Words count from 0, runs of blanks and tabs separate them, and a number past the last word
  // gives an empty text. CR and LF do not separate here: word 1 of "a b\r\n" is "b\r\n".
  const Case cases[] = {
      {"  alpha beta", 1, "beta"},  {"  alpha beta", 0, "alpha"}, {"alpha", 1, ""},
      {"a\tb  c", 2, "c"},          {"a b ", 2, ""},              {"", 0, ""},
      {"a b\r\n", 1, "b\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(lib_word(c.line, c.n), c.word) << c.line << " " << c.n;
    EXPECT_STREQ(lib_word_long(c.line, c.n), c.word);
    EXPECT_STREQ(lib_word_big(c.line, c.n), c.word);
  }
  // In contrast to the three functions above, lib_word_ws takes CR and LF as separators, so a line
  // ending does not stick to the last word.
  EXPECT_STREQ(lib_word_ws("a b\r\n", 1), "b");
  EXPECT_STREQ(lib_word_ws("a\r\nb", 1), "b");
  EXPECT_STREQ(lib_word_ws("\r\n x", 0), "x");
}

// The three functions give the same words and differ in how much of a long one they return. A word
// of 20000 characters shows each limit.
TEST(Words, LongWordsCutAtBufferCapacity) {
  std::string word(20000, 'w');
  std::string line = "cmd " + word;
  EXPECT_EQ(std::strlen(lib_word(line.c_str(), 1)), 499u);
  EXPECT_EQ(std::strlen(lib_word_long(line.c_str(), 1)), 14000u);
  EXPECT_EQ(std::strlen(lib_word_big(line.c_str(), 1)), 14990u);
}

// A leading '!' is taken off and reported by lib_word_negated, which speaks of the latest
// lib_word_neg call and so must be read before the next one. A quoted word ends at its closing
// quote, or at the end of the line if there is none. Without quotes the result runs to the end of
// the line: "x a b" gives "a b" for word 1.
TEST(Words, Negated) {
  EXPECT_STREQ(lib_word_neg("x !\"two words\" tail", 1), "two words");
  EXPECT_EQ(lib_word_negated(), 1);
  EXPECT_STREQ(lib_word_neg("x a b", 1), "a b");
  EXPECT_EQ(lib_word_negated(), 0);
  EXPECT_STREQ(lib_word_neg("!comp.*", 0), "comp.*");
  EXPECT_EQ(lib_word_negated(), 1);
  EXPECT_STREQ(lib_word_neg("x \"open quote", 1), "open quote");
  EXPECT_STREQ(lib_word_neg("x", 1), "");
  EXPECT_EQ(lib_word_negated(), 0);
}

TEST(Words, RestKeepsFirstCharacterInWordZero) {
  struct Case {
    const char* line;
    int n;
    const char* rest;
  };
  // One leading separator is skipped, and a second one acts as the end of an empty word 0. So " a
  // b c" gives "b c" for word 1, but "  a b c" gives "a b c". This differs from lib_word, which
  // skips the whole run of leading blanks.
  const Case cases[] = {
      {"a b c", 1, "b c"},  {" a b c", 1, "b c"}, {"  a b c", 1, "a b c"}, {"a b c", 2, "c"},
      {"a b c", 3, ""},     {"a b ", 2, ""},      {" a b", 0, "a b"},      {"  a", 0, " a"},
      {"a b", 0, "a b"},    {"", 0, ""},          {"", 1, ""},             {"\ta\tb", 1, "b"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(lib_rest(c.line, c.n), c.rest) << '"' << c.line << "\" " << c.n;
  // lib_rest_chop also takes off the CR at the end of the line.
  EXPECT_STREQ(lib_rest_chop("cmd arg\r", 1), "arg");
  EXPECT_STREQ(lib_rest_chop("cmd", 1), "");
  std::string long_line = "w " + std::string(500, 'r');
  // The rest is cut as well: 399 of the 500 characters come back.
  EXPECT_EQ(std::strlen(lib_rest(long_line.c_str(), 1)), 399u);
}

TEST(Escapes, UnescapeAndPlusDecode) {
  struct Case {
    const char* in;
    const char* unescaped;
    const char* plus_decoded;
  };
  // lib_unescape turns \n and \r into control characters, whereas plus_decode merely drops the
  // backslash and keeps the character behind it. That is how "\+" stays a plus while a bare '+'
  // becomes a blank. An unknown escape loses its backslash, and so does a lone one at the end.
  const Case cases[] = {
      {"a\\nb", "a\nb", "anb"},
      {"a\\r\\\\", "a\r\\", "ar\\"},
      {"x\\qy", "xqy", "xqy"},
      {"end\\", "end", "end"},
      {"a+b", "a+b", "a b"},
      {"a\\+b", "a+b", "a+b"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(lib_unescape(c.in), c.unescaped) << c.in;
    EXPECT_STREQ(plus_decode(c.in), c.plus_decoded) << c.in;
  }
  EXPECT_STREQ(plus_decode(nullptr), "");
}

TEST(Case, CompareAndConvert) {
  EXPECT_EQ(lib_strcasecmp("ABC", "abc"), 0);
  EXPECT_LT(lib_strcasecmp("abc", "ABD"), 0);
  EXPECT_GT(lib_strcasecmp("abcd", "ABC"), 0);
  EXPECT_EQ(lib_strcasecmp("", ""), 0);
  EXPECT_EQ(lib_strncasecmp("Comp.Lang", "COMP.misc", 5), 0);
  // The first five characters, "Comp.", match without regard to case. The sixth compares 'L' with
  // 'm'.
  EXPECT_NE(lib_strncasecmp("Comp.Lang", "COMP.misc", 6), 0);
  EXPECT_EQ(lib_strncasecmp("ab", "AB", 10), 0);  // both end together before n
  // One text ends where the other still has a 'c', so they differ although n has not been reached.
  EXPECT_NE(lib_strncasecmp("ab", "ABc", 10), 0);
  // Bytes above 127 are not letters: no locale folding.
  EXPECT_NE(lib_strcasecmp("\xc9", "\xe9"), 0);

  char t[] = "MiXed-1\xc9";
  // Both conversions work on t itself, so lib_upper starts from the lowered text. The byte 0xc9
  // passes through both unchanged.
  EXPECT_STREQ(lib_lower(t), "mixed-1\xc9");
  EXPECT_STREQ(lib_upper(t), "MIXED-1\xc9");
}

TEST(Case, Searches) {
  const char* text = "Subject: Hello World";
  EXPECT_EQ(lib_strchr(text, 'o'), text + 13);
  // Searching for the NUL finds nothing, where the standard strchr would return a pointer to the
  // terminator.
  EXPECT_EQ(lib_strchr(text, 0), nullptr);
  EXPECT_EQ(lib_strchr(text, 'z'), nullptr);
  EXPECT_EQ(lib_strcasechr(text, 'W'), text + 15);
  EXPECT_EQ(lib_strcasechr(text, 'h'), text + 9);
  EXPECT_EQ(lib_strcasestr(text, "WORLD"), text + 15);
  EXPECT_EQ(lib_strcasestr(text, "worlds"), nullptr);
  // An empty search text finds nothing, unlike the standard strstr, which would return the start
  // of the text.
  EXPECT_EQ(lib_strcasestr(text, ""), nullptr);
  EXPECT_EQ(mystrstr(text, "World"), text + 15);
  EXPECT_EQ(mystrstr(text, "world"), nullptr);
  EXPECT_EQ(mystrstr(text, ""), nullptr);
  const char* repeat = "aab";
  EXPECT_EQ(mystrstr(repeat, "ab"), repeat + 1);  // a false start at the first 'a'
  EXPECT_EQ(lib_strcasestr(repeat, "AB"), repeat + 1);
}

// Runs a tokenizer over a copy of the line and returns its tokens; checks
// the null entry behind the last one.
template <typename Split>
std::vector<std::string> tokens_of(const char* line, int size, Split split) {
  // The tokenizers take a writable line, so they get a copy.
  std::string buf = line;
  // The slots start out as a non-null value. A null at vec[n] can then come from nowhere but the
  // tokenizer itself.
  std::vector<char*> vec(static_cast<size_t>(size), reinterpret_cast<char*>(1));
  int n = split(buf.data(), vec.data(), size);
  EXPECT_EQ(vec[static_cast<size_t>(n)], nullptr);
  // The tokens are copied into strings here because the pointers may lead into buf, which ends
  // with this function.
  return std::vector<std::string>(vec.begin(), vec.begin() + n);
}

using Tokens = std::vector<std::string>;

TEST(Tokenizers, Tokenize) {
  // Each character of the list separates, and a run of them counts as one: ", " and ",," both lie
  // between two tokens without an empty one.
  auto split = [](char* l, char** v, int s) { return lib_tokenize(l, v, ", ", s); };
  EXPECT_EQ(tokens_of("a, b,,c ", 10, split), (Tokens{"a", "b", "c"}));
  EXPECT_EQ(tokens_of(",,", 10, split), Tokens{});
  EXPECT_EQ(tokens_of("", 10, split), Tokens{});
}

TEST(Tokenizers, SplitArgs) {
  // Blanks and tabs separate, and each '=' is a token of its own, with or without blanks around
  // it. Quotes keep blanks inside one token, \" stands for a quote within them, and a missing
  // closing quote ends the token at the end of the line.
  auto split = [](char* l, char** v, int s) { return lib_split_args(l, v, s); };
  EXPECT_EQ(tokens_of("key = \"a b\" x=y", 20, split), (Tokens{"key", "=", "a b", "x", "=", "y"}));
  EXPECT_EQ(tokens_of("a==b", 20, split), (Tokens{"a", "=", "=", "b"}));
  EXPECT_EQ(tokens_of("\"say \\\"hi\\\"\" z", 20, split), (Tokens{"say \"hi\"", "z"}));
  EXPECT_EQ(tokens_of("\"open ended", 20, split), (Tokens{"open ended"}));
  EXPECT_EQ(tokens_of("\t \t", 20, split), Tokens{});
}

TEST(Tokenizers, SplitChar) {
  // Here each separator ends a field, so empty fields are kept: "a,,b," gives "a", "" and "b". A
  // separator at the very end does not open another empty field.
  auto split = [](char* l, char** v, int s) { return lib_split_char(l, v, ",", s); };
  EXPECT_EQ(tokens_of("a,,b,", 10, split), (Tokens{"a", "", "b"}));
  EXPECT_EQ(tokens_of(",a", 10, split), (Tokens{"", "a"}));
  EXPECT_EQ(tokens_of("", 10, split), Tokens{});
  EXPECT_EQ(tokens_of("one", 10, split), (Tokens{"one"}));
}

// A password field shown as XXXXX; nothing to hide, nothing changed.
TEST(Tokenizers, MaskField) {
  struct Case {
    const char* text;
    int field;
    const char* shown;
  };
  // Fields count from 0. The mask is five X whatever the length of the field, so it does not give
  // the length away. An empty or absent field leaves the text as it is.
  const Case cases[] = {
      {"host:rp:bob:pw:*:con=2", 3, "host:rp:bob:XXXXX:*:con=2"},
      {"bob:$1salt.hash", 1, "bob:XXXXX"},
      {"host:rp:bob::*", 3, "host:rp:bob::*"},
      {"host:rp:bob", 3, "host:rp:bob"},
      {"pw:rest", 0, "XXXXX:rest"},
      {"", 0, ""},
  };
  char out[64];
  for (const Case& c : cases)
    EXPECT_STREQ(lib_mask_field(c.text, ':', c.field, out, sizeof out), c.shown) << c.text;
  char small[8];
  // Eight bytes hold seven characters and the NUL, so the result is cut within the mask.
  EXPECT_STREQ(lib_mask_field("ab:secret:tail", ':', 1, small, sizeof small), "ab:XXXX");
}

TEST(Tokenizers, LimitOfSizeMinusFive) {
  temp_dir dir;
  test_config(dir);  // the message goes through the log
  struct Case {
    const char* name;
    int (*split)(char*, char**, int);
    const char* line;  // eight tokens
  };
  const Case cases[] = {
      {"tokenize", [](char* l, char** v, int s) { return lib_tokenize(l, v, " ", s); },
       "a b c d e f g h"},
      {"split_args", [](char* l, char** v, int s) { return lib_split_args(l, v, s); },
       "a b c d e f g h"},
      {"split_char", [](char* l, char** v, int s) { return lib_split_char(l, v, ",", s); },
       "a,b,c,d,e,f,g,h"},
  };
  // With size 8 the limit is 8 - 5 = 3 tokens. The other five of the eight are dropped and the log
  // names the reason.
  for (const Case& c : cases) {
    std::string log;
    Tokens got;
    {
      // This capture sits in a block of its own, so it has ended before the quiet one below
      // begins.
      log_capture capture;
      got = tokens_of(c.line, 8, c.split);
      log = capture.text();
    }
    EXPECT_EQ(got, (Tokens{"a", "b", "c"})) << c.name;
    EXPECT_NE(log.find("Too many tokens in this header line"), std::string::npos) << c.name;

    // Exactly size - 5 tokens fit without a word in the log, also with a
    // separator behind the last one.
    log_capture quiet;
    // Six characters are three tokens and the separator behind the third, "a b c " or "a,b,c,".
    std::string three = std::string(c.line).substr(0, 6);
    EXPECT_EQ(tokens_of(three.c_str(), 8, c.split), (Tokens{"a", "b", "c"})) << c.name;
    EXPECT_EQ(quiet.text(), "") << c.name;
  }
}

TEST(Paths, GroupToPathAndBackslash) {
  char g[] = "alt.fan.r&b.it's";
  // Dots become slashes, while '&' and the apostrophe each become '#'. The array is changed in
  // place.
  EXPECT_STREQ(group_to_path(g), "alt/fan/r#b/it#s");
  char p[] = "a/b/c";
  EXPECT_STREQ(to_backslash(p), "a\\b\\c");
}

TEST(SubjectParts, Markers) {
  struct Case {
    const char* subject;
    int found;
    int n, m;
    const char* before;
    const char* file;
  };
  // A marker is n/m in round or square brackets. Part 0 is accepted, but n above m, a total of 0
  // and a total of 1001 are refused. The file name is a word with a dot in it, or the first word
  // if there is none: "holiday photos (1/3)" gives "holiday".
  const Case cases[] = {
      {"pics file.zip (2/5)", 1, 2, 5, "pics file.zip ", "file.zip"},
      {"pics file.zip [0/5] yEnc", 1, 0, 5, "pics file.zip ", "file.zip"},
      {"holiday photos (1/3)", 1, 1, 3, "holiday photos ", "holiday"},
      {"a.b c.d.e more (4/4)", 1, 4, 4, "a.b c.d.e more ", "c.d.e"},
      {"x.jpg(1/1)", 1, 1, 1, "x.jpg", "x.jpg"},
      {"pics (6/5)", 0, 6, 5, nullptr, nullptr},
      {"pics (1/1001)", 0, 1, 1001, nullptr, nullptr},
      {"pics (0/0)", 0, 0, 0, nullptr, nullptr},
      {"no marker here", 0, 0, 0, nullptr, nullptr},
      {"a/b without bracket", 0, 0, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char before[591] = "unchanged";
    char file[101] = "";
    int n = -9, m = -9;
    EXPECT_EQ(subject_parts(c.subject, before, file, &n, &m), c.found) << c.subject;
    if (c.found) {
      EXPECT_EQ(n, c.n) << c.subject;
      EXPECT_EQ(m, c.m) << c.subject;
      EXPECT_STREQ(before, c.before) << c.subject;
      EXPECT_STREQ(file, c.file) << c.subject;
    } else {
      // A refused subject still sets a file name, the fallback "file.dat". The numbers in the
      // table are not compared for these cases.
      EXPECT_STREQ(file, "file.dat") << c.subject;
    }
  }
}

TEST(SubjectParts, MarkerTooFarIn) {
  char before[591], file[101];
  int n, m;
  // A text of 590 characters and its NUL just fill before[591]. One character more and the marker
  // is not accepted, so the buffer is not overrun.
  std::string at590 = std::string(590, 's') + "(1/2)";
  EXPECT_EQ(subject_parts(at590.c_str(), before, file, &n, &m), 1);
  EXPECT_EQ(std::strlen(before), 590u);
  std::string at591 = std::string(591, 's') + "(1/2)";
  EXPECT_EQ(subject_parts(at591.c_str(), before, file, &n, &m), 0);
}

TEST(Hashes, HashMod) {
  // The value equals 98 * 8 + 99 * 16 = 2368, the codes of 'b' and 'c' with a weight that grows
  // with the position. Modulo 1000 this leaves 368.
  EXPECT_EQ(lib_hash_mod("abc", 100000), 2368);
  EXPECT_EQ(lib_hash_mod("abc", 1000), 368);
  EXPECT_EQ(lib_hash_mod("xbc", 1000), lib_hash_mod("abc", 1000));  // first byte weighs nothing
  EXPECT_NE(lib_hash_mod("acb", 100000), lib_hash_mod("abc", 100000));
  EXPECT_EQ(lib_hash_mod("", 7), 0);
  // A modulus of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(lib_hash_mod("abc", 0), 0);
  // Wrapping sums stay within 0..k-1.
  std::string big(100000, '\xff');
  int h = lib_hash_mod(big.c_str(), 997);
  EXPECT_GE(h, 0);
  EXPECT_LT(h, 997);
}

TEST(Hashes, Crc16) {
  EXPECT_EQ(lib_crc16("abc"), 0x40F8);
  EXPECT_EQ(lib_crc16(""), 0xFFFF);
  // Every byte and its place count.
  EXPECT_NE(lib_crc16("acb"), lib_crc16("abc"));
  EXPECT_NE(lib_crc16("abd"), lib_crc16("abc"));
  // Bytes above 127 may be negative as plain char. The result must stay within 16 bits for them as
  // well.
  for (const char* t : {"a", "Re: hello", "\xff\x80\xff\x80"}) {
    EXPECT_GE(lib_crc16(t), 0) << t;
    EXPECT_LE(lib_crc16(t), 0xFFFF) << t;
  }
}

TEST(Hashes, WordHash) {
  EXPECT_EQ(word_hash_n("", 100), 0);
  // Only the first max(1, n/2) words count.
  EXPECT_EQ(word_hash_n("abcdXXXX", 4), word_hash_n("abcdYYYY", 4));
  EXPECT_NE(word_hash_n("abcdXXXX", 8), word_hash_n("abcdYYYY", 8));
  // Both 0 / 2 and 1 / 2 are 0, so the minimum of one word applies and "ab" is all that is hashed.
  EXPECT_EQ(word_hash_n("abZZ", 0), word_hash_n("abYY", 1));
  EXPECT_NE(word_hash_n("abZZ", 4), word_hash_n("abYY", 4));
  // A lone last byte pairs with the terminator; the hash stops there.
  EXPECT_EQ(word_hash_n("abc", 100), word_hash_n(std::string("abc\0zz", 6).c_str(), 100));
  for (const char* t : {"a", "ab", "body text of an article", "\xff\xff\xff\xff"})
    EXPECT_GE(word_hash_n(t, 1000), 0) << t;
  // One word by hand: h = ~0; w = 0xFFFF ^ 0x6261 = 0x9D9E; w ^= w >> 8 -> 0x9D03;
  // t = ((0xFFFF ^ 0x0300) << 16) | 0x9D03 = 0xFCFF9D03; h = (0x9D03 << 10) ^ t.
  uint32_t h = (0x9D03u << 10) ^ 0xFCFF9D03u;
  int32_t v = static_cast<int32_t>(h);
  // Here h is 0xFE8B9103, negative as a signed number, so the expected result is 24407805.
  EXPECT_EQ(word_hash_n("ab", 2), v < 0 ? -v : v);
}

TEST(Copies, StrkeepIsPermanentAndCounted) {
  int64_t before = mem_kind_use(MK_STRKEEP_STR);
  char* a = strkeep("comp.lang.c");
  char* b = strkeep("alt.test");
  EXPECT_STREQ(a, "comp.lang.c");
  EXPECT_STREQ(b, "alt.test");
  EXPECT_NE(a, b);
  // The count includes the NUL: 11 + 1 and 8 + 1 bytes. The difference is taken because other
  // strings may have been kept earlier in the process.
  EXPECT_EQ(mem_kind_use(MK_STRKEEP_STR) - before, 12 + 9);
}

TEST(Copies, RawStrdup) {
  char* c = raw_strdup("raw text");
  EXPECT_STREQ(c, "raw text");
  raw_strfree(c);
  // A null pointer is accepted and does nothing.
  raw_strfree(nullptr);
}

TEST(LeadingNumber, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(lib_atoi("  42abc"), 42);
  EXPECT_EQ(lib_atoi("-7"), -7);
  EXPECT_EQ(lib_atoi("x"), 0);
  EXPECT_EQ(lib_atoi("99999999999999999999"), 2147483647);
  // The smallest int is written as a difference because 2147483648 does not fit an int literal.
  EXPECT_EQ(lib_atoi("-99999999999999999999"), -2147483647 - 1);
}

// A field inside a record ends where its view ends, not at a NUL: the digits
// after it are another field's.
TEST(LeadingNumber, ViewStopsAtItsEnd) {
  const std::string record = "~00002271:0000012345:000042:Path: x";
  struct Case {
    std::string_view text;
    int value;
  };
  // The third row views three digits, "000", of a ten digit field. Reading on past the view would
  // give 12345 instead of 0.
  const Case cases[] = {
      {std::string_view(record).substr(1, 8), 2271},
      {std::string_view(record).substr(10, 10), 12345},
      {std::string_view(record).substr(10, 3), 0},
      {std::string_view(record).substr(21, 6), 42},
      {" \t-17:9", -17},
      {"", 0},
      {"+", 0},
      {"99999999999999999999", 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(lib_atoi_n(c.text), c.value) << c.text;
}

}  // namespace

namespace {
TEST(LeadingNumber, WholeNumbersAreDigitsOnlyWithinTheIntRange) {
  struct Case {
    const char* text;
    int ok, value;
  };
  const Case cases[] = {{"0", 1, 0},         {"0000000001", 1, 1}, {"2147483647", 1, 2147483647},
                        {"2147483648", 0, 9}, {"-7", 0, 9},         {"+7", 0, 9},
                        {"7 ", 0, 9},        {"", 0, 9},           {"x", 0, 9},
                        {"9x", 0, 9}};
  for (const Case& c : cases) {
    // The 9 is a marker: where the text is refused, the caller's variable must still hold it.
    int value = 9;
    EXPECT_EQ(lib_whole_number(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(LibText, StrdupAndSearchSelfTest) {
  char* c = lib_strdup("copy me");
  EXPECT_STREQ(c, "copy me");
  // A copy from lib_strdup goes back through mem_strfree under the kind SK_LIB.
  mem_strfree(c, SK_LIB);
  EXPECT_EQ(strstr_selftest(), 1);
}
}  // namespace
