// The server's own search and listing words: xtsearch (the full-text
// index), xtfind (overview lines of a range filtered by words), tlist and
// xtlist (one level of the group hierarchy), xtomail (the news-to-mail
// gateway's rules) and xtistorva (an identity handshake). Handlers are declared in ncmd.h; they take the channel and
// the line without its line end and answer on the channel.
//
// xtsearch sends only hits the channel may read; its window is at most 50
// hits, the numbers clamped before any arithmetic. Single-threaded.
#pragma once

// The identity answer of xtistorva for a number: never negative.
long ncmd_istorva_answer(long number);
// The window of an xtsearch range, counted from 0: hits first..last - 1.
void ncmd_search_range(const char* range, int* first, int* last);
