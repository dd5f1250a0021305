// Bodies of header-only groups: the body cache.
#pragma once

void hcache_init();

struct string_object;

// Up to length bytes of the article being fetched into a body-cache slot,
// from byte offset; *next gets the offset after them, -1 after the last
// piece. Empty while nothing more has arrived; null on failure.
string_object* hcache_read(int slot, int offset, int length, int* next);
// The slot's article number (0 for a bad slot).
int hcache_number(int slot);
// Non-zero for an error that asks the reader to try later (0 for a bad slot).
int hcache_errcode(int slot);
// The slot's error text, "No Error" when none.
const char* hcache_error(int slot);
// 1 when a body is the download marker of a header-only article; *group and
// *number get the article to fetch.
int hdr_cache_parse(const char* body, int* group, int* number);
// The body cache's status line for the manager.
const char* hcache_status();
// Builds the body cache's index again from its files.
void rebuild_hcache();
// The body of a stored header-only article: the download marker naming the
// source (the upstream host, or "header_feed"), the group and the upstream
// number, in a static buffer. Appended to a head ending in CR LF, its
// leading CR LF makes the empty line.
const char* hdr_cache_marker(const char* source, const char* group, int number);
