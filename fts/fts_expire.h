// Full-text search index: expiry and file rotation (write mode).
//
// The server's expiry lists expired articles in expire.del; the writer takes
// it as expire.do (an expire.do left by an interrupted run goes first and
// expire.del waits), marks the articles, rebuilds the point file without
// them into point_n (with word_max set, dropping words found in more than
// word_max percent of the articles, at least 100; without it no word is
// dropped), writes words_n and groups_n, and rotates:
// the three _n files are synced, rotate.fts is written, each current file
// is hard-linked to its _o name and the _n file renamed over it, the hash
// files are rewritten, rotate.fts goes and switch.fts tells the readers. A
// writer that finds rotate.fts finishes the rotation before it reads
// anything, so the current names always name whole files of one
// generation.
#pragma once

#include <cstdint>

void fts_expire_run();
void fts_mark_del(int group, int number);
// 1 when the reference is listed (the entry is then marked used), or is
// not a reference of a valid group and number.
int fts_is_del(int group, int number);
// Rebuilds and rotates; 1 when the new files are in place.
int fts_rewrite();
// After a killed rotation: every _n file left is moved into place.
void fts_rotation_pairs();
// The rest of a rotation once the tables are loaded: hash files, marker
// removed, switch.fts.
void fts_rotation_finish();
