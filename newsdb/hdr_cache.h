// The download marker: the body a header-only article is stored with.
//
// An article of a group in HEADER_GROUPS is stored with its head only; its
// body is one line naming where the whole article is to be fetched:
//
//   CR LF ":torva_hdr_cache1923:" <group> ":" <number> ":" <source> ":-:-:" CR LF
//
// the group and source cut at 300 characters each, the source the upstream
// host or "header_feed". The marker is written by the upstream client and the
// header host when they store such an article, and read by the article
// commands, which then ask the body cache (hcache.h) for the article the
// marker names. The format is in the spool: it does not change.
//
// Texts returned lie in a static buffer of this unit, overwritten by the
// next call. Single-threaded.
#pragma once

// The marker for the article of that group and upstream number, its leading
// CR LF making the empty line after a head that ends in CR LF.
const char* hdr_cache_marker(const char* source, const char* group, int number);
// True when a body begins with the marker of an article of a header-only
// group the table holds (a marker copied into any other article is plain
// text); *group and *number get the article it names.
bool hdr_cache_parse(const char* body, int* group, int* number);
