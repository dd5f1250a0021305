// Head rewriting: the head under which an accepted article is stored, and
// the swap of an article's head in place.
//
// item_head_rewrite keeps the article's own header lines (with their
// continuation lines) except Xref, Path and Relay-Version, which this server
// sets itself, spells a "Message-ID:" name written in another case as
// "Message-ID:" in the article itself, and appends the new Path line, the
// Xref line and, with LINES_ADD, a Lines header. The result ends in the
// empty line ("\r\n\r\n"), which is what head_replace looks for.
//
// Ownership: item_head_rewrite returns a string of this unit that its next
// call overwrites. Single-threaded.
#pragma once

struct string_object;

// The new head of `item`; `xref` and `path` are whole header lines ending in
// CR LF, and an empty `xref` adds no Xref line.
string_object* item_head_rewrite(string_object* item, const char* xref, const char* path);

// Replaces the head of `item` (up to its first empty line) by the part of
// `new_head` before its first empty line, keeping the item's empty line and
// body byte for byte. 0, with the item unchanged, when either has no empty
// line; else 1.
int head_replace(string_object* item, const string_object* new_head);
