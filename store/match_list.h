// Pattern lists: the comma lists of wildcard patterns that name groups in
// the configuration (feeds, access rules, expire rules, header-only groups).
//
// Both the name and the patterns are lower-cased; the last pattern that
// matches decides. "!" before a pattern makes it exclude; "@" (also after
// "!") makes it exclude and refuse, which match_list_at reports. Elements
// are separated by commas; blanks and tabs around an element are skipped
// ("*, !alt.*" excludes alt.*); a list that ends in a comma adds no pattern,
// and an empty list matches nothing.
// Names are taken up to 590 characters and patterns up to 100. Works on
// stack copies; allocates nothing. Single-threaded.
#pragma once

// 1 when the name matches the list.
int match_list(const char* patterns, const char* name);
// 1 when the last match_list call was decided by an "@" pattern.
int match_list_at();
