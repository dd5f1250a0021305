// Score words: the weighted words of WORKAREA/filter.scr that the rules
// actions score_one and score_all look for in an article.
//
// filter.scr holds lines "score:word"; one comment ("/*" to "*/") is taken
// out of each line, the word is kept in lower case and must be longer than
// two characters. Words sit in chains by their first three characters (case
// folded), newest first, so each position of a text looks at one short
// chain. Each word counts its hits (at most 30000); the counts survive
// across articles until the next load. Single-threaded.
#pragma once

void score_clear();
// Loads a score file on top of the words held; a missing file is one info line.
void score_load(const char* path);
// Adds a word (kept in lower case); words under three characters are ignored.
void score_add(const char* word, int score);
// The score of the first word found, scanning the text from its start (a
// word is looked for wherever at least four characters remain); 0 when none.
// report (room for size bytes) tells which word matched; may be null.
int score_one(const char* text, char* report, int size);
// The sum of the scores of every word found at every position.
int score_all(const char* text);
// Words held.
int score_count();
