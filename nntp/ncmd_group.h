// Group selection and listings: the reader commands that choose a group and
// move inside it (GROUP, LISTGROUP, NEXT, LAST) and the group listings (LIST
// with its variants, XGTITLE).
//
// The channel's current group and article are the channel table's
// (chan_group, chan_artnum). GROUP and NEXT/LAST test the read permission of
// the group they select or reveal before anything changes; a refused GROUP
// leaves the current group as it was. The long listings of the active file
// (LIST, LIST ACTIVE), of the descriptions (LIST NEWSGROUPS) and of a
// group's article numbers (LISTGROUP) run as background states; every other
// listing is built within the command in the reply buffer, so its status
// line and text leave together.
//
// GROUP of an empty header-only group may start the download of the group
// and leave the channel waiting in background state GROUP_SUCK; the 211 line
// then comes from ncmd_group_ready, at once when the download is refused. A
// channel starts at most 200 downloads. A list file that cannot be read
// whole is refused with 503, never sent in part.
//
// Handlers take the channel and the command line without its line end and
// answer on the channel: 1 done, 0 refused. Single-threaded.
#pragma once

// Downloads a channel may start in its life.
inline constexpr int NCMD_GROUP_DOWNLOADS_MAX = 200;

int ncmd_group(int ch, const char* line);
int ncmd_listgroup(int ch, const char* line);
int ncmd_next(int ch, const char* line);
int ncmd_last(int ch, const char* line);
int ncmd_list(int ch, const char* line);
int ncmd_xgtitle(int ch, const char* line);

// A reader asked for a group that is not cached (GROUP and XOVER with their
// CACHE_ON* key): a slave asks its master to cache it; another process
// queues it upstream unless it is being fetched already.
void ncmd_cache_request(int group);
