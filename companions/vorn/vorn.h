// vorn: the feed transmitter of one site.
//
// vorn asks the local server to move the site's queue into its send file
// (flushsite), reads that file record by record, fetches each article from
// the local server by group and number, and hands it to the offering side
// (vorn_slot.h), which offers it to the peer. Everything runs in the
// library's select loop: the input hook chan_read_input splits what a link
// sends into records and hands each to the handler of the link's state; the
// background hook suck_do is the tick that ends a run and drives sending.
//
// Work files, all in WORKAREA named by site_file_name(STEM, suffix), STEM
// being -name or the site:
//   STEM.log    the run's log (vorn_hooks.h)
//   STEM.send   the queue being sent: queue lines of the feeds, one record a
//               line; vorn takes the message-id (first word), the group and
//               the article number ("<id> group:number[:location...]")
//   STEM.reque  records to retry in a later run, appended exactly as read;
//               the server appends them to the next send file
//   STEM.upto   the restart point: the message-id of a record up to which
//               every record of STEM.send is finished ("NOMSGID": none),
//               and a newline; in UUCP mode a second line names the open
//               batch and its length (vorn_uucp.h). Replaced whole.
//
// Invariants: nget + nsendque <= VORN_INFLIGHT (VORN_FTS_INFLIGHT in a
// full-text run, which uses no send slot), so a free send slot exists
// whenever an article arrives; the fetch FIFO holds the records whose
// articles were asked for, in request order, so the article arriving is the
// FIFO head's. A run that ends by its end test removes STEM.send and
// STEM.upto; a run that fails keeps them and the next run resumes after the
// restart point. Single-threaded; one run state per process (vorn_run()).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/cmdline.h"
#include "lib/nntp_sock.h"

struct string_object;

inline constexpr int VORN_RECORD = 600;      // a queue record: 599 characters
inline constexpr int VORN_FIFO = 64;         // fetch FIFO entries
inline constexpr int VORN_INFLIGHT = 5;      // fetched or held articles
// A full-text run indexes as fast as its CPU allows: it keeps this many
// articles asked for and asks for half of them again, in one write, once
// half have come.
inline constexpr int VORN_FTS_INFLIGHT = 64;
// A full-text run takes its restart point every this many records: each
// costs a flush of the index and two file replacements (about 2 ms on a
// busy disk), which every 50 records would take half the run's time; a
// killed run indexes again at most this many articles.
inline constexpr int VORN_FTS_CHECKPOINT = 1000;
inline constexpr int VORN_CHECKPOINT = 50;   // records between restart points
inline constexpr int VORN_INBUF = 30000;     // input buffer of a link at first
inline constexpr int VORN_READ = 2000;       // bytes read per call
inline constexpr int VORN_FTS_READ = 65536;  // per call in a full-text run
// Seconds the end of a run waits for the peers to answer QUIT or hang up.
inline constexpr int VORN_QUIT_WAIT = 4;
// The exit status of a run that lost nothing and sent nothing: the peer
// asked for a later try of every article it did not refuse.
inline constexpr int VORN_NONE_SENT = 3;

// The state of a link; the handler of an incoming record is chosen by it.
enum class link_state : int {
  closed = 0,
  article_status = 1,  // local: status line of ARTICLE
  article_text = 2,    // local: article lines up to "."
  local_greeting = 3,  // local: greeting
  flush_reply = 4,     // local: reply to flushsite
  ihave_reply = 5,     // destination: reply to IHAVE
  ihave_done = 6,      // destination: reply after the IHAVE article text
  dest_greeting = 7,   // destination: NNTP greeting
  mode_stream = 8,     // destination: reply to MODE STREAM
  check_replies = 9,   // destination: replies to CHECK
  takethis_replies = 10,  // destination: replies to TAKETHIS
  mail_greeting = 11,     // mail: the SMTP greeting
  helo_reply = 12,        // mail: reply to HELO or RSET
  from_reply = 13,        // mail: reply to MAIL FROM
  rcpt_reply = 14,        // mail: reply to RCPT TO
  data_reply = 15,        // mail: reply to DATA
  body_reply = 16,        // mail: reply after the mail text
};

// The command line.
struct vorn_options {
  std::string site;       // the feed site, or the peer as "host" or "host:port"
  std::string stem;       // -name, else the site
  std::string smtp_host;  // -smtp: connect here instead of the site
  std::string at_spec;    // -at MINS HOURS as "MINS HOURS"; "" without -at
  std::string mail;       // -mail: the recipient (mail mode)
  std::string uucp;       // -uucp: the batch directory (local-only)
  bool fts = false;       // -fts: index the articles (local-only)
  bool nostream = false;  // -nostream
  bool crlf = false;      // -crlf (UUCP batches only)
};

// UUCP and full-text runs open no destination link.
bool vorn_local_only();

// Parses argv (argv[0] the program): the site and the switches, matched
// whole. The scan's verdict: help, or the fault of a line that is refused
// (no site, a second word, an unknown switch, a switch without its values).
cmdline vorn_parse_args(int argc, char** argv, vorn_options* out);
// The peer of a site: the value of its to in the newsfeeds.conf at path
// (names compared in any case), "" when the file, the site or its to is
// missing. Only the words site and to are read: a site begins at "site
// NAME", and "to HOST" anywhere in its lines names its peer.
std::string vorn_site_to(const char* path, const std::string& site);
// The words of the first line of path, when it is a file of this user that
// nobody else may write; empty otherwise. The first word stands for the
// program name.
std::vector<std::string> vorn_debug_args(const char* path);

// The three fields vorn uses of a queue record; "NOMSGID" for a missing one
// (logged "No message id ? ", "No group ? ", "No number id ? ").
struct vorn_fields {
  std::string msgid, group, number;
};
vorn_fields vorn_record_fields(const char* record);

// A record whose article was asked for: the line as read (newline kept) and
// its place among the records read in this run (1 for the first).
struct fifo_entry {
  std::string record;
  long seq = 0;
};

// The run state.
struct vorn_state {
  vorn_options opt;
  std::string peer;  // the destination: the site's to, else the site
  std::string send_path, reque_path, upto_path, log_path;
  FILE* send = nullptr;   // STEM.send while open
  FILE* reque = nullptr;  // STEM.reque while open
  time_t start = 0;       // links opened
  // Records read; of them: taken by the peer, refused for good, written to
  // STEM.reque for a later run. Records the local server could not deliver
  // and lines too short to hold a record are in none of the three.
  long read = 0, sent = 0, rejected = 0, requeued = 0;
  // A record could not be written to STEM.reque: the restart point stays
  // where it was and the run keeps its queue files, so nothing is lost.
  bool requeue_failed = false;
  int nget = 0;      // articles asked for and not yet received
  int nsendque = 0;  // send slots in use
  int ncheck = 0;    // CHECKs outstanding
  int nsending = 0;  // IHAVE or TAKETHIS outstanding
  bool ready = false;      // the destination protocol is set up
  bool streaming = false;  // the peer took MODE STREAM
  fifo_entry fifo[VORN_FIFO];
  int fifo_count = 0;
  int local = -1, dest = -1;  // link channels, -1 when closed
  link_state state[NNTP_SLOTS] = {};
  string_object* article = nullptr;  // the article being received
  int runs = 0;                      // links opened so far; a handler's run
  // Restart point: every record up to done_seq is finished; done_id is its
  // message-id. Records finished out of order wait in done_ahead.
  long done_seq = 0;
  std::string done_id;
  long fts_saved_seq = 0;  // -fts: done_seq at the last index checkpoint
  std::vector<fifo_entry> done_ahead;
  time_t last_schedule = 0;  // start of the last scheduled run
  std::string local_site, dest_site;  // the links' addresses, as connected
  std::string fault;        // why the run ends short; "" while it goes well
  bool fault_said = false;  // fault is on standard error already
};

vorn_state& vorn_run();

// Full-text mode: indexes the complete article of the FIFO head; every
// VORN_FTS_CHECKPOINT records finished, the index takes a checkpoint (its
// references written, its count saved, new words published to readers)
// before the restart point moves, so a killed run run again from there
// neither skips nor counts twice an article.
void vorn_fts_article(const string_object* article);
// Why a full-text run cannot write its index ("" when it can): the index
// directory (FTS_DIR, else WORKAREA) is not there, is no directory or may
// not be written. Checked before anything is taken from the queue.
std::string vorn_fts_problem();
// Start: options, files, links; enters the select loop. Returns only after
// a usage (0), a refused command line (2) or, for a full-text run, an index
// directory it cannot write (2).
int vorn_main(int argc, char** argv);
// Opens STEM.reque for append and STEM.send for reading, positioned after
// the restart point when STEM.upto names a record of it. 0 when STEM.send
// cannot be opened.
int vorn_open_queue();
void vorn_close_queue();
// Connects the local link and, unless local-only, the destination; both
// send their small segments at once (no delayed-acknowledgement stalls).
void vorn_open_links();
// The local server: the master of torva.conf, over its socket in the work
// area, else where it listens by TCP (lib/server_addr.h).
std::string vorn_local_site();
// Reads and fetches records while fewer than VORN_INFLIGHT are in flight
// (a full-text run: up to VORN_FTS_INFLIGHT, once half of them have come).
void vorn_fill();
// Asks the local server for the record's article; a record shorter than 3
// characters is finished at once.
void vorn_fetch(const char* record);
// Appends the record, as read, to STEM.reque and counts it in requeued;
// false (requeue_failed set) when it could not be written.
bool vorn_requeue(int slot, const char* record);
// A run the peer or a link cut short: every record read and not yet
// answered (in a send slot, or asked of the local server) goes to
// STEM.reque and counts as finished, so the restart point passes every
// record read and the next run offers none twice.
void vorn_requeue_unanswered();
// Notes the record of place seq as finished (sent, refused, requeued or
// skipped), moving the restart point over every record finished in order.
void vorn_finished(long seq, const char* record);
// Rewrites STEM.upto with the restart point (nothing before the first
// record is finished; nothing either once a requeue failed).
void vorn_checkpoint();
void vorn_stats();
// Ends a run: done (the queue read to its end, every record answered)
// removes STEM.send and STEM.upto; a run cut short requeues what was not
// answered and keeps them. Each open link is sent QUIT and closed once the
// peer answers or hangs up (VORN_QUIT_WAIT seconds at most). Exits without
// -at: status 0 after a done run, 1 after one cut short or one that could
// not requeue; with -at waits for the next scheduled time and opens the
// links again.
void vorn_finish(bool done);
// With -at, at a moment the schedule matches: true (noting the time in
// *last) when no scheduled run started in the 70 seconds before, so a run
// that ends within its matching minute does not start again in it. The
// first match always qualifies.
bool vorn_schedule_due(time_t now, time_t* last);
// Ends the process: statistics, "Exiting", "Exit completed", and the
// status (0 for a run that did all it should, 1 for one that failed,
// VORN_NONE_SENT for one whose peer took nothing; the fault or the
// reason is then on standard error).
[[noreturn]] void vorn_exit(int status);
// Notes why the run ends short, for the terminal (the log has its own
// lines): the first reason of a run counts. A run that fails says
// "vorn: REASON" on standard error as it ends.
void vorn_fault(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The leading decimal number of a reply line.
int vorn_reply_code(const char* text);
// A reply line as the messages show it: at most 200 characters.
std::string vorn_shown(const char* text);
// The same without its line end, for the terminal.
std::string vorn_said(const char* text);
// The same with the message-id after the code, as streaming replies carry
// it ("435 <id> Duplicate"), unless the reply names it already: an IHAVE
// reply does not say which article it answers.
std::string vorn_shown_with_id(const char* text, const std::string& msgid);
// Formats a command and writes it to the channel, or adds it to the
// channel's open batch.
void nntpcmd(int chan, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A batch of commands for one channel: the commands nntpcmd formats for it
// between begin and end leave in one write at the end, so a pipelined batch
// is one segment. Beginning a batch ends the one that is open.
void vorn_batch_begin(int chan);
void vorn_batch_end();
// One record of a link, by the link's state.
void vorn_record(int chan, const char* text, int length);
// The longest line the input splitter takes: an article line of any length
// the local server may send passes whole; a longer one (a broken peer) is
// thrown away.
long vorn_line_limit();
// The input buffer of a channel is dropped (the channel closed).
void vorn_input_reset(int chan);
