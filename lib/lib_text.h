// Text and word functions: the small string helpers every line of the server
// passes through.
//
// All work on NUL-terminated byte strings in plain ASCII (no locale). Most
// functions return a pointer into a static buffer that belongs to the function
// and is overwritten by its next call: copy the result to keep it. The word
// functions and tokenizers allocate nothing (they run for every protocol
// line). Over-long input is cut at the buffer's capacity; nothing here fails.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- Bounded copies and cuts -------------------------------------------------

// Copies at most n characters of src and terminates the copy; also writes a
// NUL at dst[n], so dst must hold n + 1 bytes. Returns dst.
char* strncpy0(char* dst, const char* src, long n);
// Copies of at most 90, 80 or min(n, 300) characters (static buffers).
char* lib_cut90(const char* text);
char* lib_cut80(const char* text);
char* lib_cutn(const char* text, int n);
// At most 200 characters with CR and LF as blanks, for log lines (static).
char* lib_oneline(const char* text);
// In place: tabs become blanks; returns text.
char* tabs_to_blanks(char* text);
// In place: every blank becomes NUL (the text reads as its first piece).
char* cut_at_blank(char* text);
// In place: leading and trailing blanks and tabs removed; at most 599
// characters are kept. Returns text.
char* lib_trim(char* text);
// The first "<...>" of the text (to its end when no '>' follows); "" when the
// text has no '<' or that part is longer than 200 characters (static).
char* msgid_extract(const char* text);

// ---- Words of a line (n counts from 0; "" when the line has no word n) --------

// Word n, words separated by blanks and tabs (at most 499 characters).
char* lib_word(const char* line, int n);
// The same with buffers of 14000 and 14990 characters.
char* lib_word_long(const char* line, int n);
char* lib_word_big(const char* line, int n);
// The same with CR and LF also separating words.
char* lib_word_ws(const char* line, int n);
// The rest of the line from word n (at most 499 characters). A leading '!'
// is removed and remembered for lib_word_negated(); a text that then opens
// with a double quote gives what lies up to the next double quote.
char* lib_word_neg(const char* line, int n);
// 1 when the last lib_word_neg call removed a '!'.
int lib_word_negated();
// The rest of the line from word n (at most 399 characters). Leading blanks
// are not skipped: the line's first character always belongs to word 0.
char* lib_rest(const char* line, int n);
// lib_rest less its last character (a trailing CR, say).
char* lib_rest_chop(const char* line, int n);
// A copy with "\n", "\r" and "\\" turned into LF, CR and a backslash; any
// other escaped character stands for itself; a trailing backslash ends the
// copy (static, grows as needed).
char* lib_unescape(const char* text);

// ---- Case and search ---------------------------------------------------------

// ASCII lower-case map of a byte.
inline unsigned char lib_tolower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline unsigned char lib_toupper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
inline bool lib_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Difference of the lower-cased bytes at the first difference (0: equal).
int lib_strcasecmp(const char* a, const char* b);
// The same over at most n characters.
int lib_strncasecmp(const char* a, const char* b, long n);
// Equal texts, compared in time that depends on the given text's length
// only, so that the answer time tells nothing of how much of a guessed
// secret was right.
bool lib_secret_equal(const char* given, const char* expected);
// In place; return text.
char* lib_upper(char* text);
char* lib_lower(char* text);
// First byte c in text; null when absent (c = 0 is never found).
const char* lib_strchr(const char* text, int c);
char* lib_strchr(char* text, int c);
const char* lib_strcasechr(const char* text, int c);
char* lib_strcasechr(char* text, int c);
// First occurrence of pattern in text without (strcasestr) and with (mystrstr)
// regard to case; an empty pattern is never found.
const char* lib_strcasestr(const char* text, const char* pattern);
char* lib_strcasestr(char* text, const char* pattern);
const char* mystrstr(const char* text, const char* pattern);
char* mystrstr(char* text, const char* pattern);

// ---- Tokenizers ----------------------------------------------------------------
// Each splits the line in place by writing NUL bytes, fills vector with the
// tokens and a null pointer behind the last, and returns the count. At most
// size - 5 tokens are returned; when more follow, the info line "Too many
// tokens in this header line" is logged and the rest of the line is ignored.

// Tokens are runs of bytes not in separators.
int lib_tokenize(char* line, char** vector, const char* separators, int size);
// Blanks and tabs separate; a token opening with a double quote runs to the
// next one (quotes excluded, a backslash inside takes the next byte
// literally); every '=' is a token "=" of its own.
int lib_split_args(char* line, char** vector, int size);
// Fields between occurrences of separator[0]; empty fields count, but a
// separator at the very end adds no empty field; an empty line gives 0.
int lib_split_char(char* line, char** vector, const char* separator, int size);
// The text with its field n (from 0; fields end at sep) replaced by
// "XXXXX", written into out (cut to size - 1): how a password field is shown.
// An empty or missing field leaves the text as it is. Returns out.
const char* lib_mask_field(const char* text, char sep, int n, char* out, size_t size);

// ---- Paths and subjects ----------------------------------------------------------

// In place: '.' becomes '/', '&' and '\'' become '#' (a group's directory).
char* group_to_path(char* name);
// In place: '/' becomes '\'.
char* to_backslash(char* path);
// A copy with '+' as a blank and a backslash taking the next byte literally;
// null gives "" (static, grows as needed).
char* plus_decode(const char* text);
// Finds a part marker (n/m) or [n/m] in a subject: 1 with the text before the
// marker in before (room for 591 bytes), the file name (the word of before
// holding its last '.', else its first word; room for 101 bytes; "file.dat"
// when there is no marker) and n, m, when 0 <= n <= m and 1 <= m <= 1000; else 0.
int subject_parts(const char* subject, char* before, char* file, int* n, int* m);

// ---- Hashes -------------------------------------------------------------------------

// 0..k-1: sum of byte(i) * 8 * i in wrapping 32-bit arithmetic, remainder k,
// absolute value (the first byte weighs nothing). 0 when k <= 0.
int lib_hash_mod(const char* text, int k);
// 16-bit check value (start 0xFFFF) of subject and sender lines.
int lib_crc16(const char* text);
// Non-negative hash of at most max(1, n / 2) 16-bit words of the text.
int word_hash_n(const char* text, int n);

// ---- Copies ---------------------------------------------------------------------------

// Permanent copy in the never-freed area (keep.h), counted to "STRKEEP Str".
char* strkeep(const char* text);
// A copy in new memory (strdup kind LIB); release with mem_strfree(copy, SK_LIB).
char* lib_strdup(const char* text);
// Start-up check of the substring searches: 1 when they answer right, else 0
// after an error line.
int strstr_selftest();
// A copy through the raw allocator, and its release (null is ignored).
char* raw_strdup(const char* text);
void raw_strfree(char* copy);

// Leading decimal number as atoi reads it, saturated to the int range rather
// than overflowing.
int lib_atoi(const char* text);
// The same for a text that need not end in a NUL (a field inside a record).
int lib_atoi_n(std::string_view text);
// 1 with *value set when the whole text is decimal digits (no sign, no
// blank) whose number fits an int; else 0 and *value untouched. For values
// from outside that must be counts or article numbers.
int lib_whole_number(const char* text, int* value);
