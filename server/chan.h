// Channel table: the server's own record of every connection.
//
// A channel is a slot number 0..799 shared with the socket layer
// (lib/nntp_sock.h), which owns the socket and the output queue. This unit
// owns the rest: peer address and name, login, rights and group lists from
// access.conf, speed limits, the state that picks the handler of each input
// record, the input buffer, trace and statistics counters, and the idle and
// IHAVE time-out sweeps of the background pass.
//
// Texts of a channel are mem_strdup copies (kind CHAN) owned by the table;
// accessors return them (or a fixed text when unset) for reading only, valid
// until the field is replaced. Functions marked "slot-tested" end the process
// through torva_exit("Bad Channel") for a channel outside 0..799.
// chan_reset keeps the fields the table below calls "kept" (ip number and
// name, rights, lists): every accepted connection runs setipname before its
// first command, which replaces them. Single-threaded.
#pragma once

#include <ctime>
#include <string>

#include "lib/hooks.h"

inline constexpr int CHAN_SLOTS = 800;

// Channel states; the number picks the record handler (chan_input.h).
enum chan_state : int {
  C_CMD = 0,
  C_POST,
  C_GETITEM,
  C_CHECK,
  C_GETLIST,
  C_WAIT,
  C_IHAVE,
  C_GETITEM_STATUS,
  C_GETITEM_NEXT,
  C_STREAM_NEXT,
  C_STREAM_ITEM,
  C_STREAM_GROUP,
  C_LIVE,
  C_ID,
  C_CLOSED,
  C_POP_READ,
  C_FN,
  C_LISTGROUP,
  C_RADIUS,  // a RADIUS lookup's datagram socket: read by radius_input, not by lines
  C_STATE_COUNT
};

struct domain_entry;

// One channel's record. Fields marked kept survive chan_reset.
struct chan_rec {
  char* ipnum;            // peer address text (kept)
  char* ipname;           // peer host name, lower-cased (kept)
  char* rules_ipnum;      // address and name the access rules judge instead of
  char* rules_ipname;     //   the peer's (a web reader's client): null for the peer's
  char* user;             // login name
  char* password;         // AUTHINFO password, only for the article hook
  char* ident;            // ident answer (kept)
  char* read_list;        // group patterns it may read (kept)
  char* post_list;        // group patterns it may post to (kept)
  char* approve_list;     // groups its own Approved: counts in (kept)
  domain_entry* domain;   // virtual domain, null for none
  int can_read;           // rights from access.conf (kept)
  int can_post;
  int can_feed;
  int can_approve;        // a rule granted approving (kept)
  int authenticated;      // passed the login the rules ask for (kept)
  int trusted;            // proved the manager password (server link)
  int own_host;           // the peer is this host itself (chan_admit)
  long speed_in;          // own limits, 0 = the configured ones
  long speed_out;
  int state;              // chan_state
  chan_handler handler;   // record callback of C_FN
  chan_handler pieces;    // C_FN: takes long lines in pieces while set
  int multiline;          // join consecutive lines into one record
  int group;              // current group, -1 none
  int artnum;             // current article, -1 none
  int feed;               // the peer offers articles
  int rcvbuf_grown;       // receive buffer raised once for a feed
  int hash_code;          // drawn at every connection: tells one connection of the slot from the next
  char challenge[33];     // the manager login's, until an fcmd line uses it; "" none
  int opened_outward;     // chan_open made it; slot not reused (kept)
  int idle_limit;         // seconds of silence allowed
  time_t last_input;      // last successful read
  time_t line_start;      // an unfinished input line began then; 0 none
  char* input;            // unsplit input (MK_CHAN), NUL after the data
  int input_size;         // capacity of input
  int input_len;          // bytes in input
  int input_pending;      // the splitter left complete records (kept)
  int trace;              // write chan_%d.log
  long trace_bytes;       // raw trace bytes written (kept)
  int articles;           // per-feed statistics
  int failed;
  int offers;
  double article_bytes;
  time_t stats_start;
  double wanted_ratio;    // from the live feed sender (kept)
  long io_read;           // io log counters
  long io_written;
  long io_articles;
  time_t io_start;
  time_t usage_start;
};

// The record of a channel, null outside 0..799 (no process end).
chan_rec* chan_get(int ch);
// The record of a channel; slot-tested.
chan_rec& chan_checked(int ch, const char* file, int line);
// Name of a state ("C_CMD" ...), "C_UNKNOWN" outside the table.
const char* chan_state_name(int state);

// ---- Slots --------------------------------------------------------------------

int chan_isopen(int ch);
int chan_slot_count();
int chan_state(int ch);
void chan_set_state(int ch, int state);
int chan_multiline(int ch);
void chan_set_multiline(int ch, int on);
int chan_group(int ch);
void chan_set_group(int ch, int group);
int chan_artnum(int ch);
void chan_set_artnum(int ch, int n);

// ---- Peer, login, rights ------------------------------------------------------

void setuser(int ch, const char* name);
// From now on the access rules judge the connection by the address and name
// it has now, whatever client it later speaks for (chan_ipnum): a web
// reader's clients get its rights, not rules of their own. A second call
// keeps the first one's. chan_reset forgets them.
void chan_keep_rules_peer(int ch);
// The address and name the access rules judge: the kept ones, else the
// peer's.
const char* chan_rules_ipnum(int ch);
const char* chan_rules_ipname(int ch);
const char* chan_password(int ch);
void chan_set_password(int ch, const char* text);
const char* chan_ident(int ch);
void chan_set_ident(int ch, const char* text);
int chan_can_read(int ch);
int chan_can_ihave(int ch);
int chan_needs_auth(int ch);
void chan_set_auth(int ch, int on);
// A link between the server's own processes: opened by this server, or the
// peer proved the manager password. The link words need it.
int chan_is_trusted(int ch);
void chan_set_trusted(int ch, int on);
void chan_mark_feed(int ch, int on);
int chan_hash_code(int ch);
// The challenge "fcmd_login" gave the channel ("" none): the next fcmd line
// takes it (chan_take_challenge leaves none), so each serves one line.
void chan_set_challenge(int ch, const char* text);
std::string chan_take_challenge(int ch);
// The challenge as it stands, left in place.
const char* chan_challenge(int ch);
int chan_opened_outward(int ch);
void chan_set_opened_outward(int ch, int on);
void chan_set_wanted_ratio(int ch, double ratio);
void chan_set_speed_in(int ch, long n);
void chan_set_domain(int ch, domain_entry* d);
domain_entry* chan_domain(int ch);
void chan_domains_clear();

// ---- Statistics ---------------------------------------------------------------

void chan_count_offer(int ch);
void chan_count_article(int ch, int accepted, long bytes);
int chan_forced_end();
void chan_set_forced_end(int on);

// ---- Sweeps of the background pass ---------------------------------------------

void chan_idle_check();
void chan_ihave_timeout();
// Once a second: a client whose input line stays unfinished for longer
// than LINE_TIMEOUT seconds is told so
// and closed, however its bytes trickle in. The time counts only while
// the channel is being read.
void chan_line_timeout();
void slave_requests_timeout();
int chan_idle_hook();

// Slot test for the accessors: ends the process for a channel outside 0..799.
#define CHAN_CHECK(ch) chan_checked((ch), __FILE_NAME__, __LINE__)
