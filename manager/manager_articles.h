// The manager's article words: find an article by message-id or by group
// and number, show where it is stored, delete it (in one group, with its
// cross-posts, or a range), refuse or forget a message-id, post or store a
// cancel, copy or move articles into another group (one, a whole group, or
// a thread or subject), write chosen groups to a bag file, and remove the
// article and index files of an older spool layout.
//
// The word handlers (mw_*) and the copy, backup and tree functions are
// declared in manager_words.h with the word table. Everything runs inside
// the manager's select pass; the group, thread, subject and backup words
// hold the server while they walk. Copies are stored without feeding and
// without the age test, each under a Message-ID prefixed "<GID_" of the
// target group, so a copy never collides with its original.
//
// Texts returned by cancel_make and copy_replce are string objects of this
// unit, emptied at their next call. Single-threaded.
#pragma once

struct string_object;

// Where the article is: a name starting "<" through the history (no
// preferred group; a group that still holds it, item_find_id); otherwise the
// name is lower-cased in place, names the group and the number text gives
// the number. 1 found, 0 not.
int item_locate(char* name, const char* number_text, int* group, int* number);
// Builds a cancel of the article and stores it as a local post (a
// private group's cancel, which no peer would carry). Logs the outcome.
void cancelitem(int group, int number);
// The cancel's head: the article's head without Path and Message-ID, a new
// Message-ID made of the time and the old id, and "Control: cancel ID".
string_object* cancel_make(const string_object* head, const char* id);
// The copy's head for group `to`: Newsgroups set to it, Message-ID and every
// References id prefixed with the target group's gid.
string_object* copy_replce(const string_object* article, const char* to);
// The removal walk: the next file path of the spool tree to consider, a
// finished directory as its path with a '/' appended, or null at the end.
// Links are neither followed nor returned; the store's own names (db*,
// DB*, local*, hist*, HIST*) are passed over.
const char* spool_tree_next();
