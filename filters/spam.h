// The spam filter of the me-feed test: whether an article the server is
// about to accept is spam.
//
// Four tests, in this order: a duplicate-body table, forbidden phrases (from
// WORKAREA/filter.dat and filter.net and the "hash" rules of newsfeeds.conf),
// a sender table and a subject table. The me feed's rule set can skip the
// duplicate, phrase and sender tests (the flags skip_dup, skip_filter and
// skip_from). Posting hosts in SPAM_ALLOWHOSTS and peers in SPAM_ALLOWIHAVE
// are never spam.
//
// Duplicate bodies: 5,000 chains by hash; an entry is a body's hash and
// length (the body from the blank line, at most its first 32,000 bytes,
// without its last line) with its hits and cross-post total. The table is
// pruned chain by chain beyond SPAM_DUP_TOTAL entries. The SPAM_DUP_HITS +
// 1st copy within the hour is spam.
//
// Senders and subjects: one table of 5,000 chains by CRC-16 of the key (the
// From address, or the posting host with SPAM_HOST; the address and the
// Subject without a trailing part counter); keys sit in text blocks of
// 200,000 bytes. Beyond SPAM_FROM_TOTAL entries, or when its 500 blocks are
// used up, the table is emptied and starts again.
//
// Both tables lose SPAM_*_HITS and SPAM_*_CROSS of every count once an hour
// (and on the manager word spam_age); counts stop at 32767. Nothing is
// written to disk but the kept copies: WORKAREA/spam_%d.tmp for spam,
// rules_%d.tmp for rule-set refusals, SPAM_KEEPN + 1 of each in turn. The
// copies are held in memory and written by spam_copies_flush (once a
// second, and at shutdown; at once when they hold more than 1 MB), so a
// flood costs no file per article; a crash loses the copies held.
// Single-threaded.
#pragma once

struct string_object;

// 1 spam (reason set, room for size bytes), 0 not. groups: the article's
// number of groups.
int spam_test(string_object* item, int groups, char* reason, int size);
// The posting host (the peer's name) of the next article.
// (Declared in lib/hooks.h: void spam_set_host(const char* name).)
// Loads a phrase file (only with SPAM_STOP true); a missing file is one line.
void spam_load_phrases(const char* path);
void spam_phrases_clear();
void spam_hash_add(const char* phrase);
// Keeps a copy of an article refused by a rule set.
void rules_reject_save(string_object* item);
// Writes the copies held since the last call, each under its name.
void spam_copies_flush();
// Manager words: the phrase list with hit counts, and aging now.
void show_filter(int ch);
void spam_age();

// The counters of the status lines.
struct spam_counters {
  int tested = 0;   // articles tested
  int phrase = 0;   // verdicts of each test
  int dup = 0;
  int from = 0;
  int subject = 0;
  int phrases = 0;  // phrases loaded
};
spam_counters spam_counts();
// The status lines divide by the tested count: one of 0 becomes 1 and
// counts on from there.
void spam_tested_floor();

// The phrase test over a text: 1 with the reason when a phrase is found
// within the first SPAM_REJ_SIZE bytes.
int spam_reject_test(const char* text, char* reason, int size);
// The body length the duplicate test hashes: the last line left out when at
// least 50 bytes stay and len reaches the end of the text.
int spam_skip_line(const char* text, int len);
// Sizes of the sender table's text blocks (default 200,000 bytes, 500
// blocks); the table is emptied. For tests.
void spam_set_blocks(int block_size, int blocks);
// Forgets the counting tables, the counters, the aging time and the copies
// held. For tests.
void spam_reset();
