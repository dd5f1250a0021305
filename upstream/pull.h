// Parallel pull links: several connections per upstream site at once.
//
// When the pull module serves a site, the group fetching queue hands it the
// site's groups instead of the upstream client: each site keeps a bit mask
// of wanted groups, and up to con= links per site take groups from it.
// Links are channels in state C_FN: every line the upstream sends steps the
// link's state machine through pull_read_link. pull_timers runs from the
// background pass every 10 seconds.
//
// A link sends MODE READER after the greeting (unless FEED_READER is
// "false"), as a reader server such as INN wants before any group. It
// selects a group with GROUP; the numbers to fetch form a job
// (pull_range.h). The link works its slice of the job without waiting for
// each answer: it lists the numbers with XOVER (or, from an upstream that
// does not know XOVER, with STAT by number), passes over the articles the
// history knows or another channel is offering, and keeps up to
// PULL_WINDOW ARTICLE requests by number in flight. A big group's numbers
// are shared: a link with nothing else to do takes the upper half of what
// another link of the site has not listed yet, and more links are opened
// up to con= for it.
//
// An article is settled when it was stored, refused for good, or found
// missing (423 or 430); anything else (a failure answer, a lost or silent
// connection, a full disk, a limit) leaves it unsettled and closes the
// link. The slice then waits for another link of the site; when no link
// works the job any more, the group is wanted again and the next link
// selects it anew from the mark.
//
// upto_%d.dat (one per site n, in the work area): a sequence of 32-bit
// little-endian integers; the one at byte offset 4 x gid (the group's
// permanent number) is the number up to which every article of that group
// from that site is settled. Missing file or entry: 0. The mark follows the
// job's frontier (pull_range.h) while the links work, written at most once
// a second, and at the end of a job, when a link leaves it and when
// corrected: a cut or a kill never loses an article, and the links walk
// again only what was in flight or settled in the last second (the history
// check passes over what was stored).
//
// Texts returned are static buffers, overwritten by the next call.
// Single-threaded.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "upstream/pull_range.h"

inline constexpr int PULL_SITES = 100;  // entries of the site table
inline constexpr int PULL_LOADED = 20;  // entries 0 .. 19 come from the settings
inline constexpr int PULL_WINDOW = 16;  // ARTICLE requests a link keeps in flight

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
  int no_over;           // answered XOVER as unknown: its links list by STAT
  std::vector<std::unique_ptr<pull_job>> jobs;  // groups its links work on
};

// Link states.
enum pull_state : int {
  PL_CLOSED = 0,
  PL_GREETING,      // waiting for the greeting
  PL_USER,          // send the user name
  PL_USER_WAIT,     // waiting for the answer to AUTHINFO USER
  PL_PASS_WAIT,     // waiting for the answer to AUTHINFO PASS
  PL_IDLE,          // between groups
  PL_GROUP_WAIT,    // waiting for the GROUP answer of a group taken
  PL_SELECT_WAIT,   // waiting for the GROUP answer before a slice of a job
  PL_FETCH,         // the next line answers the oldest request in flight
  PL_OVER_DATA,     // receiving the lines of an XOVER answer
  PL_TEXT,          // receiving the article text
  PL_MODE_WAIT      // waiting for the answer to MODE READER
};

// What a request in flight asked for.
enum pull_request_kind : int { PR_OVER, PR_STAT, PR_ARTICLE };

struct pull_request {
  int kind;      // pull_request_kind
  int from, to;  // the numbers asked about
};

// An article listed and not yet settled.
struct pull_want {
  int number;
  std::string id;  // "" when the listing gave none: no history check
};

// One connection of a site.
struct pull_link {
  int channel = -1;  // -1 when closed
  int state = PL_CLOSED;
  int id = 0;        // running number for log lines
  int site = 0;
  int group_number = -1;      // the group it holds, -1 none
  char group_name[201] = "";  // "none" after the last group
  int position = 0;  // the article number asked about last
  int low = 0, high = 0, count = 0;  // from the GROUP answer
  int upto = 0;      // the site's mark for the group
  char message_id[201] = "";
  time_t last_activity = 0;
  int too_big = 0;   // the article being received passed ITEM_MAX
  int selected = -1;  // the group the upstream has selected, -1 none
  // The slice it works (pull_range.h), and the state of its window.
  pull_job* job = nullptr;
  int slice = -1;
  int list_next = 0;   // the next number to list
  int covered = 0;     // every number up to it is listed
  int over_span = 0;   // numbers per XOVER request
  int over_lines = 0;  // lines taken from the XOVER answer being read
  int over_drop = 0;   // the lowest number it gave past the lines taken
  size_t over_first = 0;  // where its articles begin in waiting
  int long_line = 0;   // an overview line is arriving in pieces
  std::deque<pull_request> sent;  // requests in flight, oldest first
  std::deque<pull_want> asked;    // articles asked for, in request order
  std::deque<pull_want> waiting;  // articles listed, not asked for yet
  int listing_out = 0;  // XOVER or STAT requests in flight
  int articles_out = 0;  // ARTICLE requests in flight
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
// the log); false, nothing sent, when the link has no channel.
bool pull_write(pull_link* link, const char* format, ...) __attribute__((format(printf, 2, 3)));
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
