// The upstream client's record and the steps its units share: the state
// machine (suck.cpp), the feed and mail runs (suck_feed.cpp, suck_mail.cpp),
// the group fetch (suck_fetch.cpp, suck_stream.cpp), the sites
// (suck_site.cpp), the queue and its status texts (suck_queue.cpp) and the
// background pass's entry points (suck_pass.cpp). Only these units and
// their tests include it. Single-threaded.
#pragma once

#include <ctime>
#include <vector>

#include "upstream/suck.h"

struct string_object;

inline constexpr int SUCK_TEXT = 600;       // hosts, groups, request texts
inline constexpr int SUCK_LOGIN = 101;      // host, user, password of the next open
inline constexpr int SUCK_CURRENT = 101;    // the queue entry in hand
inline constexpr int SUCK_REPLY = 201;      // the last status line
inline constexpr int EXPIRE_LIST_MAX = 29995;  // numbers kept by the header expiry

// Which kind of reply the SMTP dialogue awaits, so that a failure knows
// whether a mail is in hand.
enum class mail_step : int { none, helo, transaction, rset };

struct suck_client {
  int state = F_IDLE;
  int on_success = F_IDLE;   // state after a success line (code below 400)
  int on_failure = F_IDLE;   // state after a failure line
  int after_open = F_IDLE;   // the job's next state once the connection is ready
  int after_header_expire = F_FORGROUP2;
  int reply_kind = 0;        // channel state after a success line
  int reply_code = 0;
  char reply_line[SUCK_REPLY] = "";  // the last status line
  int last_failed = 0;       // the last awaited line was a failure

  // Connection.
  int chan = -1;
  int open = 0;
  char connected_host[SUCK_TEXT] = "";
  char host[SUCK_LOGIN] = "";      // target of the next open
  char user[SUCK_LOGIN] = "";
  char password[SUCK_LOGIN] = "";

  // The queue entry in hand.
  char current[SUCK_CURRENT] = "";
  int feed_run = 0;   // an NNTP feed site
  int mail_run = 0;   // an SMTP feed site
  int site = 0;       // the entry's upstream site
  char fetch_group[SUCK_TEXT] = "";  // the group being fetched; never requeued

  // Requests consumed in F_IDLE.
  int expire_wanted = 0;
  int expire_spawn_wanted = 0;
  int list_wanted = 0;
  int list_site = 0;
  int names_wanted = 0;
  int getactive_wanted = 0;
  char getactive_host[SUCK_TEXT] = "";
  int getactive_mode = 0;
  int list_in_progress = 0;
  int peer_disk_full = 0;
  int matchsite_active = 0;
  int matchsite_site = 0;
  char matchsite_host[SUCK_TEXT] = "";
  char matchsite_groups[SUCK_TEXT] = "";
  int generate_position = 0;
  int generate_total = 0;

  // Status report texts.
  char status_text[SUCK_TEXT + 200] = "";
  char info_text[SUCK_TEXT + 200] = "";

  // The fetched group list.
  string_object* list = nullptr;
  int list_overflowed = 0;

  // The article or mail being sent.
  string_object* head = nullptr;
  string_object* body = nullptr;
  int send_group = 0;
  int send_number = 0;
  int local_file = 0;
  int helo_sent = 0;
  int rcpt_count = 0;
  mail_step awaiting = mail_step::none;
  int mail_in_hand = 0;  // a mail's MAIL FROM was sent and it is not settled
  char sent_id[101] = "";
  char sent_from[101] = "";
  char sent_subject[101] = "";

  // The group being fetched.
  int group_number = -1;
  int next_article = 0;
  int high = 0;
  int group_high = 0;
  int upto = 0;
  int stat_position = -1;
  int gap_tries = 0;
  int first_item = 0;
  int missing_tries = 0;
  int header_only = 0;
  int stop_now = 0;
  int group_count = 0;
  double group_bytes = 0;
  time_t group_start = 0;
  int running_total = 0;
  // Since the last report to the incoming statistics: articles stored,
  // received but refused, known here and not asked for, and bytes received.
  int stats_stored = 0;
  int stats_refused = 0;
  int stats_held = 0;
  double stats_bytes = 0;
  time_t stats_since = 0;
  int too_big = 0;
  int first_number = 0;  // upstream number of the article being received

  // Streaming fetch.
  int batch_size = 0;
  int batch_replies = 0;
  int batch_misses = 0;
  std::vector<int> want_list;
  int want_count = 0;
  int items_answered = 0;
  int last_number = 0;
  int gap_search = 0;
  int stat_tries = 0;
  int dup_high = 0;  // a held article's number that waits for the batch's wanted ones

  // Header-only group expiry.
  int await_group_reply = 0;
  int await_first_line = 0;
  std::vector<int> expire_numbers;
  int expire_count = 0;
  int expire_cut = 0;  // the list had more numbers than were kept
};

extern suck_client sc;

// A state action: true to run the next state at once, false to wait.
using suck_action = bool (*)();

// ---- suck.cpp --------------------------------------------------------------------------

// The state loop (suck_run) and the lost-connection check (suck_lost_check).
void suck_client_run();
void suck_client_lost();

// Sends "quit" and closes the connection when one is open.
void suck_close();
// Closes the connection without a word.
void suck_drop_connection();
// The log and status form of the reply in hand: its line end cut.
const char* suck_reply_text();
// Copies a reply into a status text with its CR LF cut.
void suck_status_set(char* to, const char* format, const char* a, const char* b,
                     const char* c = "");
// Hours and minutes now, for the status texts.
const char* suck_clock_text();
// The channel of the connection when it is open, else -1.
int suck_channel();
// A new connection's channel becomes the client's, with the idle limit.
void suck_take_channel(int ch);
// "authinfo user|pass value".
void suck_send_login(const char* word, const char* value);

// ---- suck_fetch.cpp ----------------------------------------------------------------------

bool suck_state_get();          // F_GET
bool suck_state_groupnext();    // F_GROUPNEXT
bool suck_state_stream_next();  // F_STREAM_NEXT
bool suck_state_header_expire();  // F_HEADER_EXPIRE
// The counters of a new group.
void suck_group_begin();
// Raises the site's upto mark of the group to word 1 of the line.
void upto_raise(const char* line);
// Hands what the group brought since the last report to the incoming
// statistics of the upstream host: at the group's end and when its
// connection is lost, so every article counts once.
void suck_stats_report();
// The range cut by SUCK_PERCENT; logs the cut.
int suck_percent_cut(int high, int shown);
// An article's answer line was read: remember its number and start the big
// buffer (channel C_GETITEM).
void suck_item_begin(const char* line);

// ---- suck_stream.cpp ----------------------------------------------------------------------

void stream_stat(const char* line);
void stream_batch(int first);
void stream_get();

// ---- suck_feed.cpp, suck_mail.cpp ---------------------------------------------------------

bool suck_state_feed_open();
bool suck_state_feed_authuser();
bool suck_state_feed_authpass();
bool suck_state_feed_mode();
bool suck_state_feed_next();
bool suck_state_feed_send();
bool suck_state_feed_send2();
bool suck_state_feed_close();
bool suck_state_mail_open();
bool suck_state_mail_next();
bool suck_state_mail_from();
bool suck_state_mail_rcpt();
bool suck_state_mail_data();
bool suck_state_mail_send();
bool suck_state_mail_send2();
bool suck_state_mail_close();

// ---- suck_site.cpp -----------------------------------------------------------------------------

// Target of the next open from site n (host, user, password).
void suck_site_target(int site);
// Fills the site table (suck_sites_load runs it; lookups load on first use).
void suck_site_table_load();
// Forgets the table and the list files (tests).
void suck_site_reset();
