// Manager article operations: deleting articles by group and number, and the
// head of the group-download placeholder article.
#pragma once

struct string_object;

// Removes the article from the store at once, with its overview record and
// the head cache. 1.
int item_delete(int group, int number);
// Sets head to the made-up head of the placeholder article of group g: From,
// Subject (NOCACHED_SUBJECT or "Group download in progress..."), a Date 60
// days back, Path (PLACEHOLDER_PATH), Expires now, Message-ID
// (PLACEHOLDER_ID), Distribution local, Followup-To local.news and, for a
// group number of 0 or more, Newsgroups. Path and Message-ID only when set.
// Every line ends in CR LF; there is no blank line.
void item_placeholder(string_object* head, int g);
