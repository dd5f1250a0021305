// Operations of the command processor that the manager words run: the
// article listing of one group (showgroup), the read test of a group
// (test_read, test_group), the search test (test_search), the reload of the
// configuration files (reload) and the warning about access rules that let
// anyone in (status). The "FAKE GAP" switch of test_gap is test_gap_set in
// ncmd_article.h.
//
// Replies go to the manager's channel through ncmd_text_put, so a listing of
// a large group is never cut; the manager interpreter adds its closing line.
// showgroup and the read test read every article of a group and hold the
// server meanwhile; they stop after 160 s and 10 s. Single-threaded.
#pragma once

#include <ctime>

// "yyyy/mm/dd" (any of "-", ":", "/", "\" and "," between the fields) read
// as midnight GMT of that day; a year above 200 is a full year. -1 when a
// field is missing.
time_t showgroup_date(const char* text);
// Lists the group's articles dated within the window (either date may be
// empty), "N Missing, ..." for an article that cannot be read, and a
// summary line. 0 for an unknown group ("412 no such newsgroup"), else 1.
int showgroup_list(int ch, const char* group, const char* from, const char* to);
// Reads every article of the group and reports the rate and the articles
// lost; 0 for an unknown group, else 1.
int group_read_test(int ch, const char* group);
// Runs "xtsearch 0-100 WORDS" count times (at least once) on the channel.
int fts_search_test(int ch, const char* words, int count);
// Reads torva.conf, the spool areas, newsfeeds.conf, access.conf, the log
// settings, the upstream sites and the pile rules again, announcing each in
// the log.
void config_reload();
// Warns, in the log and on the channel, when the access rules let a host of
// no particular name read or post without a login.
void access_world_warning(int ch);
