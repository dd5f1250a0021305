// Group accessors: every part of the server reads and changes groups
// through these operations, by name (group_find), by number (names, article
// ranges, flags, marks) or by gid (group_gid, group_from_gid).
//
// Also here: the numbering of new articles (getnext, with the upstream list
// of replic.h), the range shown to newsreaders while a group is not cached
// (the group-download placeholder article), the list lines of LIST ACTIVE and
// of the web reader, and the by-name sort order.
//
// Shown range: while CACHED_HIDE is off, a group that an upstream site
// carries (suck_site_of_group) and that is not cached, or is being fetched
// whole, shows its range one article lower (shown low = low - 1, never below
// 0); that article is the placeholder whose reading starts the download. A
// group no upstream carries shows its stored articles alone, as with
// CACHED_HIDE on. getstart, getrange_shown, group_tlist_line and
// group_is_placeholder follow this one rule.
//
// A group holding more than MAX_ITEMS articles shows only its newest
// MAX_ITEMS numbers (the store's directory keeps no more): its shown low is
// high - MAX_ITEMS + 1, its shown count MAX_ITEMS, it has no placeholder and
// the article access serves nothing below that number. The stored low and
// count keep describing every stored article, so a raised MAX_ITEMS shows
// them all again.
//
// Bad group numbers never stop the server: an accessor logs an error line
// naming the operation and returns a neutral value (0, -1 or ""). The one
// exception is a stored gid outside the valid range (group_gid).
//
// Texts returned (names, list lines) are static buffers or permanent copies;
// each function's buffer is overwritten by its next call. Single-threaded.
#pragma once

#include "store/group.h"

// ---- Finding and counting -----------------------------------------------------

// ngroups, reading active.dat first when the table is empty.
int group_count();
// Group number of a name (case ignored; the text up to the first blank, so a
// whole active.dat line may be passed), or -1.
int group_find(const char* name);
// Group number holding the gid, -1 when free.
int group_from_gid(int gid);
// The gid; a corrupt stored gid stops the server.
int group_gid(int g);

// The stored name; "" for a bad number (the log line names the caller).
const char* group_name(int g, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Lower-cased copy of the name, static buffer.
const char* group_name_lc(int g, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE());

// ---- Article range -------------------------------------------------------------

int getend(int g);
int getstart(int g);  // shown low
int getstart_raw(int g);
int getstart_before(int g);
int getrange(int g);        // stored count, -1 = to be recounted
int getrange_shown(int g);  // count shown to readers
// The first number shown of a group over MAX_ITEMS, 0 for other groups.
int group_cut_low(int g);
void setstart(int g, int n);
void setend(int g, int n);
void setrange(int g, int n);
void addrange(int g, int n);
// Article numbers run from 1 to ARTNUM_MAX, one below the largest int, so
// that no count or range built on a number (high + 1) can overflow.
inline constexpr int ARTNUM_MAX = 2147483646;
// getnext's refusals of a number from the upstream list.
inline constexpr int GETNEXT_BAD_NUMBER = -2;   // outside 1..ARTNUM_MAX
inline constexpr int GETNEXT_NUMBER_USED = -3;  // the group holds or held an article there
// getnext's refusal when the group has given ARTNUM_MAX.
inline constexpr int GETNEXT_USED_UP = -4;
// The number of a new article in the group: the next one, or the upstream
// number while numbering from the upstream list. Negative refuses the
// article: -1 (no number for the group: not in the list, a bad group),
// GETNEXT_USED_UP, GETNEXT_BAD_NUMBER (also a peer's placement far above
// the high mark, replic_too_far) or GETNEXT_NUMBER_USED. A refused number
// changes nothing.
int getnext(int g);
// 1 when article n is the group-download placeholder of the group.
int group_is_placeholder(int g, int n);

// ---- Status ---------------------------------------------------------------------

// Marks the group dirty and, outside numbered slaves, tells the slaves.
// Every change of a group's low, high, count, cached or status letter comes
// here, from the accessor that makes it (getnext, setstart, addrange, setmod,
// removenow, a recount ...), so every process of a group serves the
// master's numbers whichever road changed them.
void group_changed(int g);
// What group_changed tells the slaves of group g: its range now, deleted
// and removed groups (status e, d, g) included. False for a group out of
// range or a slot without a name.
struct group_range_notice {
  long low, high, count;
  char cached, status;
};
bool group_range_now(int g, group_range_notice* out);
int ismod(int g);
int isdeleted(int g);
// The status becomes the first character of text; "" and "=" change
// nothing; "g" is refused.
void setmod(int g, const char* text);
void rmgroup(int g, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void undelete(int g);
// Status g and the name leaves the hash. 1.
int removenow(int g);
// 0 for a usable group number, else 1 (logged).
int group_bounds(int g);
// 1 for a group removed from the table (status g) or a slot without a
// group: it keeps its number until the next start but has no name to find.
int group_gone(int g);

// ---- Life, overview and cache --------------------------------------------------------

int getlife(int g);
void setlife(int g, int days);
int getxover(int g);
void setxover(int g, int days);
int isxover(int g);
int xover_group_count();
int getxsort(int g);
void setxsort(int g, int v);
// A reader read the group's overview; 1 while the overview is kept.
int hitxover(int g);
int iscached(int g);
int iscachedreal(int g);
void setcached(int g, int on);
void setcached_raw(int g, char letter);
void setcached_from_slave(int g);
void group_cache_on_slave(int g);
int inupdate(int g);
void setinupdate(int g, int v);
int group_ready(int g);
int group_cached_or_updating(int g);
int is_cached_hide();
int xover_days_get();
void group_nouse(int v);
void hitxover_suspend(int v);

// ---- Counters and marks -----------------------------------------------------------

int group_refused(int g);
void group_refused_add(int g);
// The fetch-started mark, then set.
int group_fetch_started(int g);
void group_add_received(int g, long bytes);
// Upto mark of an upstream feed column (columns above 3 use 3).
int feedend(int g, int col);
void setfeedend(int g, int col, int v);
void setfeedend_max(int g, int col, int v);
void setcatchup(int g, int col, int v);
void usecatchup(int g, int col);

// ---- Lists -------------------------------------------------------------------------

// "%s %d %d %c\r\n": name, high, shown low, status; "" for a deleted group.
const char* group_list_line(int g);
// The same plus the shown count.
const char* group_list_line_count(int g);
// The web reader's line: name, high, shown low, status, count.
const char* group_tlist_line(int g);
// By-name order, rebuilt when groups were added; group_sorted(i) is the
// group at position i (-1 outside).
void group_sort();
int group_sorted(int i);

// Group of a spool path (".../news/comp/lang/c/123" gives comp.lang.c); -1.
int group_from_path(const char* path);
// Whether the local site's feed takes the group.
int group_me_match(const char* name);
