// Feed definitions: the outgoing sites of newsfeeds.conf in the feed table.
//
// Feed 0 is the me feed (site "me"): its groups, paths and rules decide which
// articles the server accepts at all. Every other feed decides whether an
// accepted article is queued, batched or offered on a live link for its site.
// The table is built whole by feed_load (start-up) and feed_reload (manager
// reload, which keeps the five counters sent, duplicates, queued, rejected
// and requeued by position). Between loads only counters, live-link fields,
// group masks and group lists (group files, new groups) change.
//
// Group masks hold one bit per group number: the feed takes the group (group
// mask) or the group matched only an "@" pattern (poison mask). They are
// built once the group table has been read and rebuilt whenever a group
// number beyond them is asked for, so a growing group table never reads
// outside a mask. With FEED_NOMASK true no masks are built.
//
// Records and their texts belong to the table; pointers from feed_get stay
// valid until the next load or reload. Slaves and read-only servers keep only
// the me feed. Single-threaded.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "feeds/feed_queue.h"
#include "feeds/feed_test.h"

struct rule_set;

// Slots of the table; a site is refused when the count plus 2 reaches it.
inline constexpr int FEED_SLOTS = 200;
inline constexpr int FEED_RULES_MAX = 200;
inline constexpr int FEED_LIVE_LINKS = 10;

// One accept or reject rule of newsfeeds.conf.
struct feed_rule {
  std::string place;    // "body", "header", "head", "article", "default", ">", "<" or a header
  std::string pattern;  // lower case, escapes resolved
  int reject = 0;       // 1 reject rule, 0 accept rule
  int negated = 0;      // written with a leading "!"
};

// One outgoing site. Texts are lower case except groups, which keeps the
// case it was written in. Flags are 0 or 1; times are seconds.
struct feed_record {
  std::string site;     // also the stem of the queue files
  std::string exclude;  // patterns tested against the Path entries
  std::string groups;   // match_list patterns; the file name of a group file until loaded
  std::string distrib;  // distributions; "!d" excludes d
  std::string to;       // host[:port] for NNTP links instead of site
  std::vector<feed_rule> rules;  // at most FEED_RULES_MAX
  int maxsize = 5000000;
  int maxcross = 100;
  int ignorepath = 0;
  int builtin = 0;       // the server's own sender works the queue
  int posting = 0;       // sent with POST; receives local posts
  int lines_queued = 0;  // lines written to STEM.feed since it was last closed
  int smtp = 0;          // a mail feed: the site is the mail host
  int live_only = 0;
  int onlyposts = 0;
  int path_max = 0;      // 0: no limit
  time_t last_run = 0;   // start of the last builtin or SMTP run
  int sent = 0;
  int duplicates = 0;
  int queued = 0;
  int rejected = 0;
  int requeued = 0;
  int spooled = 0;
  time_t count_start = 0;
  int volume = 0;        // hundreds of bytes sent on live links
  int uucp = 0;
  int uucp_size = 4000000;
  int uucp_n = 500;
  std::string uucp_dir;
  int live = 0;
  int delay = 0;
  int live_links[FEED_LIVE_LINKS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int live_nchan = 0;
  int live_nocheck = 0;
  int wanted = 100;
  int try_later = 0;
  time_t sleep_until = 0;
  int retry_pause = 0;   // seconds of the live feed's next pause, 0: the first
  int streaming = 0;
  int program = 0;
  int tfeed = 0;
  int xreplic = 0;
  int single = 0;
  std::string prog_name;
  std::string prog_args;
  int log = 0;
  long pending_max = 10000000;
  long deleted = 0;
  time_t group_file_date = 0;
  std::string group_file;
  std::string bind;
  std::string rules_file;
  std::vector<uint8_t> group_mask;   // bit per group: the site takes it
  std::vector<uint8_t> poison_mask;  // bit per group: refused by an "@" pattern
  int mask_bits = 0;                 // group numbers the masks cover; 0 = not built
  rule_set* rules_set = nullptr;     // the compiled rules file, or none
};

// ---- The table ----------------------------------------------------------------

int feed_count();
// The record of feed n; null outside the table.
feed_record* feed_get(int n);

// Loads the filter files and newsfeeds.conf into a fresh table; 1, 0 when
// newsfeeds.conf is refused. A file that cannot be read, or one with a word
// it does not know, a number that is none, an unknown type, or a first site
// other than me is refused whole, logged with its line, and the table in
// force stays (feed_refusal says why).
int feed_load();
// Why the last load refused newsfeeds.conf ("FILE line N: ..."), "" when
// it did not.
const char* feed_refusal();
// Reload for the manager: counters kept by position in the file.
int feed_reload();
// Feed whose site equals name exactly; -1 when none.
int feed_find(const char* name);
// NNTP host of a site: its `to` when set, else the site; other names as given.
const char* feed_host(const char* name);

// ---- Groups -------------------------------------------------------------------

// 1 when the me feed's groups take the group name.
int feed_me_accepts(const char* group);
// 1 when the feed takes group number g; else 0 with *poisoned = 1 when an
// "@" pattern refused it (poisoned may be null).
int feed_wants_group(int feed, int g, int* poisoned);
// The same by name through match_list (FEED_NOMASK).
int feed_wants_group_nomask(int feed, const char* name, int* poisoned);
void feed_mask_init(int feed);
void feed_mask_add_group(int g);
void feed_masks_reload();
// Every 10 s: group files whose date changed are read again; then the tfeed step.
void feed_group_files_check();
// Reads the feed's group file into its groups; 1 read (perhaps in part), 0 not.
int feed_group_file_reload(int feed);

// Bit n of a byte array: bit n % 8 of byte n / 8.
void mask_set(uint8_t* mask, int n);
void mask_put(uint8_t* mask, int n, int on);
int mask_test(const uint8_t* mask, int n);

// ---- Manager words and status --------------------------------------------------

// Sets the site's log flag; 0 with an error line for an unknown site.
int logfeed(const char* site, int flag);
// Zeroes the five counters of every feed but the me feed.
void feed_stats_clear();
// Once a minute: a summary line per outgoing feed whose counts moved.
void feed_summary_log();
// The feed table of the manager word stats_out (kept and reused).
struct string_object;
string_object* feed_stats_report();
// Some feed is live or tfeed.
int feed_any_live();
// A feed was marked with the posting flag word.
int feed_have_posting();
// The sendsys reply: this server and its me, live and uucp feeds. 1 written.
int sendsys_write(const char* file);
// At exit: live pools back to the queue files; program feeds logged.
void feed_close_programs();
