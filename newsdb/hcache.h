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
