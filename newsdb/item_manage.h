// Manager article operations: deleting articles by group and number, by
// range and with every cross-post, cancelling one by a posted control
// message, and the head of the group-download placeholder article.
//
// Deletions are immediate in the store and are not undone; each empties the
// head cache. Replies go to the channel given (-1: the info log instead).
// Single-threaded.
#pragma once

struct string_object;

// Removes the article from the store at once, with its overview record, its
// cached body and the head cache; the group's count goes down by one when
// the article was still there. 1.
int item_delete(int group, int number);
// Deletes first..last, the range trimmed to the group's shown low and its
// high (each trim logged): 1 when any number was tried, 0 for an inverted
// range.
int item_delete_range(int ch, int group, int first, int last);
// Deletes the article and every article its Xref names ("Kill cross post
// %s:%d\r\n" for each, to the channel or, with -1, the info log). 0 when
// the article has no head.
int delete_all(int ch, int group, int number);
// Posts a cancel of the article through local posting from the channel
// (Approved: with the From value in a moderated group); the channel is told
// the article's headers and the outcome. The post's result; 0 without a
// head.
int item_cancel(int ch, int group, int number);
// Server start: the overview fields and the head cache. 1.
int item_init();
// Sets head to the made-up head of the placeholder article of group g: From,
// Subject (NOCACHED_SUBJECT or "Group download in progress..."), a Date 60
// days back, Path (PLACEHOLDER_PATH), Expires now, Message-ID
// (PLACEHOLDER_ID), Distribution local, Followup-To local.news and, for a
// group number of 0 or more, Newsgroups. Path and Message-ID only when set.
// Every line ends in CR LF; there is no blank line.
void item_placeholder(string_object* head, int g);
