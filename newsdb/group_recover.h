// Groups the index holds articles for that active.dat does not name.
//
// A group can leave active.dat while its articles stay in the index: on
// purpose (killgroup, purgegroups, a duplicate name: the articles go at the
// next expiry), or by accident (a group made and filled between two writes
// of active.dat by an older server and lost in a crash, an older active.dat
// put back, a damaged file). At the writer's start every gid holding live
// articles that no group has is named again: from the line of active.old
// that carries the gid, else from the history line of the gid's newest
// article (its Message-ID read from its bucket record, the pair of its
// number). A group removed on purpose stays removed; any other is recreated
// under its gid, with marks above every number the index or the history
// holds for it, and logged at error level so that the operator can check
// its status (one named from the history starts as "y").
//
// File active.gone (WORKAREA, text): one line "%d %s\n" (gid, name) per
// group removed on purpose whose articles the index may still hold. The
// full write of active.dat rewrites it (aside, synced, renamed) before
// active.dat itself, so a crash never leaves a removed group out of both.
// At start an entry is dropped once its gid holds no record or is a
// group's again.
//
// Writer only; runs at start, the checks before the index is opened.
// Single-threaded.
#pragma once

#include <vector>

struct idx_survey;

// Reads active.gone at start and drops the entries the survey shows stale.
void group_recover_gone_read(const idx_survey& survey);
// Rewrites active.gone when it changed: the entries kept from the start and
// every group removed in this run. 1 done (or nothing to do), 0 failed.
int group_recover_gone_write();
// Names the gids of *lost (gids with live records that no group has) and
// recreates their groups. On return *lost holds the gids left without a
// group and *removed counts the gids of groups removed on purpose. The
// number of groups recreated.
int group_recover_lost(const idx_survey& survey, std::vector<int>* lost, int* removed);

// After a crash the index check may lower a group's high mark below the
// one active.dat gave (its newest articles are no longer in the index): each
// of these groups takes the highest number the history holds for it (one
// pass over history.dat), so that no number an article was filed under is
// handed out again.
void group_marks_from_history(const std::vector<int>& groups);

// Tests only: forgets the entries read.
void group_recover_reset();
