// Regular expressions of the filter rules.
//
// A small backtracking engine of our own. A pattern is compiled once into a
// singly linked list of reg_object elements and then searched in texts; the
// engine answers whether a text contains a match and keeps up to 30
// characters of the text from where the match starts. It reports no
// sub-matches.
//
// Syntax: a character matches itself; '.' any character; [class] with
// ranges x-y, '^' first to negate and the escapes \r \n \t \xHH (any other
// backslashed character stands for itself, so [\s] is 's'); "[]" and "[^]"
// are the empty class and its negation; \s \S (blank or tab), \w \W (letter,
// digit, '_'), \d \D; \b \B word boundary or not; \xHH \r \n \t; '\' before
// any other character for that character; ( ) and (?: ) groups; (?! )
// negative look-ahead; '|' alternatives; '^' the start of the text; '$' the
// end of the text or a CR or LF. Quantifiers * (0..9999), + (1..9999), ?,
// {n}, {n,m} and {n,} (n or more) follow any element except \b, \B and (?!.
// A quantifier character where an element is expected is a literal. A ')'
// outside any group ends the pattern; a group or class left open runs to the
// end of the pattern.
//
// Matching, on which the filter rules rely:
//  - a quantified element tries its smallest count first;
//  - a group's inside is matched on its own, the first way it matches is the
//    only one tried (so (a+) takes one 'a'), and alternatives are tried in
//    written order;
//  - a search starts only at a byte of the first-character mask, found at
//    compile time by matching each byte 1..254 as a one-character text and
//    marking those that some element consumed (\B holds before the trial
//    byte, which may follow a word character anywhere in a text). So an
//    empty text is never found, x* is found only at an 'x', and bytes 0 and
//    255 never start a match;
//  - with ignore case, characters and classes match both cases.
//
// Bounds: groups nest at most 400 deep (a deeper group is compiled empty,
// with the info line "r_comp_all stack overflow"); matching nests at most 500
// calls ("Stack overflow in reg_match()"), and a search makes at most a number
// of steps linear in text length times pattern size. Reaching either bound
// ends that search as not found. Positions where the rest of a list failed
// are remembered per element during a search, and so are the repetition
// chains of groups that failed, so quantifiers in a row and repeated groups
// cost about linear time and a crafted text cannot make a search exponential.
//
// State: one engine per process (single thread). Its 400-byte text buffer
// holds the last compile error or the last matched text ("None" after a
// search that found nothing); reg_matched_text returns it. Elements and
// masks are charged to MK_LIB and released by regfree.
#pragma once

#include <cstddef>
#include <cstdint>

// Element types, numbered 0..10 in this order.
enum class reg_type : uint8_t {
  CHAR,
  MASK,
  ANY,
  OR,
  OR_TOP,
  STARTOFLINE,
  EOL,
  NOT,
  GROUP,
  BOUNDARY,
  NBOUNDARY
};

// Bookkeeping of one search, valid while `stamp` equals the engine's.
struct reg_scratch {
  uint64_t stamp;
  long fail_lo, fail_hi;  // the rest of the list fails at every position here
  long run_lo, run_hi;    // bytes run_lo..run_hi-1 match the element, run_hi not
};

// A repetition chain of a group that failed during one search: the first
// repetition ended at `second`, and `count` repetitions ended at `end`.
// A search from `second` walks the same chain, so it can be decided from
// this record without repeating it.
struct reg_chain {
  uint64_t stamp;
  long second, end, count;
};
constexpr int REG_CHAINS = 8;  // per group, by `second` modulo this

// One compiled element. An expression is headed by the OR element of its last
// alternative (type OR_TOP for the whole expression): `next` chains that
// alternative's elements, `sub` points at the previous alternative's OR, and
// so on back to the first. Groups and look-aheads hold such a list in `sub`.
struct reg_object {
  reg_type type;
  unsigned char character;  // CHAR: the byte
  bool ignore_case;         // first object: the expression ignores case
  int minimum, maximum;     // repetition counts (1, 1 without a quantifier)
  uint8_t* mask;            // MASK: 256 flags of the class; first object: the
                            // first-character mask; else null
  reg_object* next;         // the following element
  reg_object* sub;          // GROUP, NOT: the inside; OR: previous alternative
  reg_object* later;        // OR: the following alternative (not owned)
  long count;               // first object: elements of the expression
  reg_chain* chains;        // GROUP repeated more than once: REG_CHAINS records
  reg_scratch scratch;
};

// Flag of reg_comp: match without regard to case.
constexpr int REG_IGNORE_CASE = 2;

// Compiles a pattern into *handle (set also on error; the previous value is
// not freed). 0 when it compiled; 1 when an error text was set ("No right
// brace found %s" with the rest of the pattern): the expression is then the
// part before the error.
int reg_comp(reg_object** handle, const char* pattern, int flags);

// Searches the text: 0 when it contains a match (note: 0 means found), 1 when
// not. The matched text (or "None") is left for reg_matched_text. A null
// handle or text is not found.
int reg_exec(reg_object** handle, const char* text);

// The engine's text buffer: up to 30 characters of the searched text from
// the start of the last match, or "None"; owned by the engine and changed by
// the next reg_comp error or reg_exec.
const char* reg_matched_text();

// Copies the engine's text buffer (the error text after a failed reg_comp)
// into buffer, at most size - 2 characters and a NUL. The status and handle
// of the call are not needed.
void reg_error(int status, reg_object** handle, char* buffer, size_t size);

// Frees every element of the expression with its masks, groups and
// alternatives, and clears the handle. A null handle or expression is fine.
void regfree(reg_object** handle);
