// The spam filter of the feed test: phrases, duplicate bodies, senders.
#pragma once

struct string_object;

// 1 spam (reason set, room for size bytes), 0 not.
int spam_test(string_object* item, int groups, char* reason, int size);
void spam_load_phrases(const char* path);
void spam_phrases_clear();
void spam_hash_add(const char* phrase);
// Keeps a copy of an article refused by a rule set.
void rules_reject_save(string_object* item);
// Manager words: the phrase list with hit counts, and aging now.
void show_filter(int ch);
void spam_age();
