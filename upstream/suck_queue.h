// Upstream sites and the group fetching queue.
//
// Sites: up to 16 upstream servers, site 0 from NNTP_FEEDER (also spelt
// nntp_suck, nntp_suck1), sites 1..15 from NNTP_SUCK2..NNTP_SUCK16. A value
// holds up to four words separated by blanks, tabs, CR or LF:
//   host[:port] [groups [user [password]]]
// A missing groups word means "*"; site 0 takes NNTP_USER and NNTP_PASS for a
// missing user and password. Sites 0..3 may name a group list file in
// SUCK_FILE1..SUCK_FILE4 (work area): one wildcard pattern per line, "!"
// first makes the line refuse, the last matching line decides. A list file
// is read once and kept until its date changes. Logs never show a password:
// a site appears as "(user ****)".
//
// Queue: the jobs of the upstream client, at most MAX_GROUPS entries. An
// entry is a name (a group, or a feed site), a kind and a site number:
//   0 a group a reader asked for, 1 a group update,
//   10 an NNTP feed site with articles to send, 11 an SMTP feed site.
// suck_queue_pop takes, in order: with the disks short the first SMTP site;
// the first NNTP site whose retry time is up; the first reader-asked group;
// the first feed site of either kind; the first entry. Entries leave only by
// suck_queue_pop and suck_queue_clear (which empties the whole queue).
//
// Retry memory: 10 slots of (site, time before which it is not taken). A
// site not held takes a free slot, else the slot with the oldest time; a
// site not held is not waiting.
//
// Every queue change is noted in LOGDIR/suck.log ("Adding %s to queue entry
// %d"). Texts returned are static or owned here. Single-threaded.
#pragma once

struct string_object;

inline constexpr int SUCK_SITES = 16;

// Queue kinds.
enum suck_kind : int { SUCK_READER = 0, SUCK_UPDATE = 1, SUCK_FEED_NNTP = 10, SUCK_FEED_SMTP = 11 };

// ---- Sites ----------------------------------------------------------------------

// Fills the site table from the settings (first use and reload).
void suck_sites_load();
// The highest-numbered site whose groups patterns take the group; -1 none.
int suck_site_of_group(const char* name);
// 1 when the site has no list file, it cannot be read, or its last line
// matching the (lower-cased) group is positive; 0 otherwise.
int site_group_file_match(int site, const char* name);
// The current queue entry's site becomes the target of the next connection;
// logged "suck: group %s from %s (%s ****) ".
void suck_site_log(const char* name);
// Target of a feed run to host: the user and password of the highest site
// whose host equals it, else none.
void suck_site_login(const char* host);
// Site n's fields (static texts of the table); 1 for a site with a host.
// Declared also in lib/hooks.h.
int suck_site_get(int site, const char** host, const char** user, const char** password);
// Site n's groups patterns ("" outside the table).
const char* suck_site_groups(int site);
// Site n's host ("" outside the table).
const char* suck_site_host(int site);
// First word of NNTP_FEEDER (n = 1) or NNTP_SUCKn, or
// "NNTP_SUCKn_NOT_DEFINED_PROPERLY" (static).
const char* suck_host_n(int n);

// ---- Queue --------------------------------------------------------------------------

// Makes the queue (capacity MAX_GROUPS); called at start.
void suck_queue_init();
// Appends unless the same name is queued for the same site; 0 on overflow.
int suck_que(const char* name, int kind, int site);
// Puts the job first, removing an equal one; 0 on overflow.
int suck_queue_insert(const char* name, int kind, int site);
// Queues a job for site 0; 1.
int suck_queue(const char* name, int kind);
// Queues a group on the site that carries it; 1. Declared also in
// lib/hooks.h.
int suck_queue_anyone(const char* name, int kind, const char* file, int line);
// After a local post: queues the group for site 0 when site 0 carries it.
void suck_queue_feeder(int group);
// Queues every cached group of site n; 1.
int suck_update_n(int n);
// Queues site 0's cached groups: 1, or 0 when a group list should be
// fetched instead.
int suck_update_cached();
// suck_update_cached, else a list request for site 0; 1.
int suck_update();
// The next job's name (owned by the client record), or null.
const char* suck_queue_pop();
// Ends the group being fetched, empties the queue and the background
// commands.
void suck_queue_clear();
// 1 when an SMTP feed site is queued.
int suck_queue_has_mail();
int suck_queue_count();
// The showqueue line of entry i (static); "" outside the queue.
const char* suck_queue_line(int i);

// ---- Requests for the upstream client ------------------------------------------------

void suck_request_list(int site);
void suck_request_getactive(const char* host);
void suck_request_matchsite(const char* site, const char* groups);
void suck_request_matchgroups(int site);
// LIST NEWSGROUPS from site n - 1 (at least site 0), when the client is
// idle; 1 claimed, 0 busy.
int getnames(int n);

// ---- Feed retry memory -----------------------------------------------------------------

void feed_retry_set(const char* name);
// 1 while the site's retry time is not up.
int feed_retry_wait(const char* name);

// ---- Status -------------------------------------------------------------------------------

// "481 TORVA is still busy\r\n" or "181 TORVA is not busy\r\n" (static).
const char* isbusy();
// Appends the queue report. Declared also in lib/hooks.h.
void suck_status(string_object* out);
// The report as a reader waiting for the group sees it: other readers'
// groups as "other.users.request". Declared also in lib/hooks.h.
void suck_status_long(string_object* out, const char* group);
// The report in a string object kept here (status report).
string_object* suck_status_text();

// Forgets the queue, the retry memory, the list file caches and the site
// table (tests).
void suck_queue_reset();
