// Parallel pull links: several connections per upstream site at once.
//
// When the pull module serves a site, the group fetching queue hands it the
// site's groups instead of the upstream client: each site keeps a bit mask
// of wanted groups, and up to con= links per site take groups from it,
// select them, walk them with STAT and NEXT and store every article the
// history does not know. Links are channels in state C_FN: every line the
// upstream sends steps the link's state machine through pull_read_link.
// pull_timers runs from the background pass every 10 seconds.
//
// A link sends MODE READER after the greeting (unless FEED_READER is
// "false"), as a reader server such as INN wants before any group. A group
// a link leaves unfinished (a failure answer other than "no such group" or
// "no such article", a lost or silent connection, a limit) keeps its mark
// and stays wanted: the next link takes it again.
//
// upto_%d.dat (one per site n, in the work area): a sequence of 32-bit
// little-endian integers; the one at byte offset 4 x gid (the group's
// permanent number) is the last article number fetched for that group from
// that site. Missing file or entry: 0. The mark is written at the end of a
// group and when corrected, never per article: an interrupted group is
// walked again from the old mark and the history check skips what was
// stored.
//
// Texts returned are static buffers, overwritten by the next call.
// Single-threaded.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

inline constexpr int PULL_SITES = 100;  // entries of the site table
inline constexpr int PULL_LOADED = 20;  // entries 0 .. 19 come from the settings

// One upstream site of the pull module.
struct pull_site {
  char name[91];         // upstream host, "" for an unused entry
  char groups[600];      // its group patterns
  char user[101];        // login, "" for none
  char password[101];
  int con;               // links at once
  int percent;           // share of a group's articles to fetch, 0 all
  int maxitems;          // newest articles a new group starts with, 0 default
  int maxage;            // too-old limit in days of its articles, 0 normal
  int speed;             // incoming bytes per second per link, 0 no own limit
  int mb;                // daily limit in megabytes, 0 none
  char disable[31];      // hours list during which the site is not used
  int enabled;           // its PULLn setting is not empty
  std::vector<uint8_t> mask;  // wanted groups by group number
  int queued;            // bits set in mask
  int last;              // group number taken last
  int links;             // links created
  int ok, dup, rej;      // articles stored, already held, refused
  int done;              // groups taken
  double bytes;          // received today
  char last_error[81];
  int rep_ok, rep_dup, rep_rej;  // values at the last statistics report
  double rep_bytes;
  time_t rep_time;
  int limited;           // held by its daily limit, disable time or a full disk
};

// Link states.
enum pull_state : int {
  PL_CLOSED = 0,
  PL_GREETING,      // waiting for the greeting
  PL_USER,          // send the user name
  PL_USER_WAIT,     // waiting for the answer to AUTHINFO USER
  PL_PASS_WAIT,     // waiting for the answer to AUTHINFO PASS
  PL_IDLE,          // between groups
  PL_GROUP_WAIT,    // waiting for the GROUP answer
  PL_GAP,           // searching the first article with STAT
  PL_STAT_WAIT,     // waiting for a STAT or NEXT answer
  PL_ASK,           // ask for the article
  PL_ARTICLE_WAIT,  // waiting for the ARTICLE answer
  PL_NEXT,          // ask for the next article
  PL_TEXT,          // receiving the article text
  PL_MODE_WAIT      // waiting for the answer to MODE READER
};

// One connection of a site.
struct pull_link {
  int channel = -1;  // -1 when closed
  int state = PL_CLOSED;
  int id = 0;        // running number for log lines
  int site = 0;
  int group_number = -1;
  char group_name[201] = "";  // "none" after the last group
  int position = 0;  // the article number asked for
  int low = 0, high = 0, count = 0;  // from the GROUP answer
  int upto = 0;      // the site's mark for the group
  char message_id[201] = "";
  time_t last_activity = 0;
  int too_big = 0;   // the article being received passed ITEM_MAX
};

// Closes the links that are open and loads sites 0 .. 19.
void pull_init();
// Loads site n: host, groups and login from NNTP_FEEDER (n 0) or
// NNTP_SUCK<n+1>, options from PULL<n+1>.
void pull_site_load(int n);
// 1 when the pull links fetch site n's groups.
int pull_active(int site);
// 1 when the pull links took the group (group number) of the site.
int pull_take_group(int site, int group, int flag);
// Adds the group to the site's wanted set and starts a link; 1. With flag
// set the group is taken next.
int pull_suck_group(int site, int group, int flag);
// The 10-second step of the pull links (nothing in a reader).
void pull_timers();
// Closes every pull link and empties every site's wanted groups.
void pull_clear();
// The status table of the links ("" when they serve no site).
const char* pull_status();
// The record handler of a link's channel; always 1.
int pull_read_link(int channel, const char* data, int length);
// Writes a formatted line to the link's channel (a password never reaches
// the log); -1 when the link has no channel.
int pull_write(pull_link* link, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One status line of the upstream through the link's state machine.
void pull_read(pull_link* link, const char* line);
// Starts a link of the site that takes its next wanted group.
void pull_start_link(int site);
// 1 when the site must not be used now: daily limit, disable time, disk.
int pull_limits(int site);

// The site's mark for the group (by group number); on a failed read the
// fallback (the group's high mark for a failed seek, else 0).
int pull_upto_get(int site, int group, int fallback);
void pull_upto_set(int site, int group, int value);

// Tests: the site entry, the links, and everything forgotten.
pull_site& pull_site_at(int n);
const std::vector<pull_link*>& pull_links();
void pull_reset();
