// The upstream client's state machine: the record, the state table and its
// loop, the connection with its login, the group list, the in-process
// expire, the choice of the next job, and the status line handler.
//
// A state action returns true to run the next state at once (the table's
// "continue") and false to wait for a reply or the next background pass.
// Replies move the machine through suck_check (C_CHECK), whose success and
// failure states each job sets with suck_expect before it writes.
#include "upstream/suck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "feeds/feed_queue.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "maint/expire.h"
#include "manager/cmdq.h"
#include "manager/expire_ctl.h"
#include "server/chan.h"
#include "store/group_access.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"
#include "upstream/suck_generate.h"

// Drives one upstream connection at a time through a table of state actions that share this
// record. suck_client_run calls the action of sc.state until one returns false; an action that
// sends a command leaves F_WAIT behind, and the reply handler picks the follow-up state. A job
// that needs a connection sets its target and on_success, then enters F_OPEN, which comes back to
// that state after login and reader mode. F_IDLE ends a job and chooses the next.
suck_client sc;

namespace {

// Compared before a record is added, so the list can pass it by one record.
constexpr int LIST_LIMIT = 6000000;  // bytes of a group list before it is cut
constexpr int LOOP_LIMIT = 100000;   // state steps in one run, against a cycle

// ---- Connection -------------------------------------------------------------------

bool usable(int ch) { return ch >= 0 && chan_isopen(ch) && chan_state(ch) != C_CLOSED; }

// Empty user and password, as given for a matchsite or getactive host, make state_open skip the
// login.
void set_target(const char* host, const char* user, const char* password) {
  strncpy0(sc.host, host, SUCK_LOGIN - 1);
  strncpy0(sc.user, user, SUCK_LOGIN - 1);
  strncpy0(sc.password, password, SUCK_LOGIN - 1);
}

// ---- The states of this unit --------------------------------------------------------

bool state_wait() { return false; }

// The caller sets sc.on_success first: it is the state to reach once the connection is ready. No
// host, or a failed open, ends in F_IDLE instead.
bool state_open() {
  if (!*sc.host) {
    sc.state = F_IDLE;
    return true;
  }
  // A live connection to the same host is used again as it is, without another greeting, login or
  // mode reader, so successive groups of one site share it.
  if (sc.open && usable(sc.chan) && !std::strcmp(sc.connected_host, sc.host)) {
    sc.state = sc.on_success;
    return true;
  }
  // The record holds a single channel, so the one to the former host has to go before sc.chan is
  // overwritten.
  suck_close();
  int ch = chan_open(sc.host);
  sc.peer_disk_full = 0;
  strncpy0(sc.connected_host, sc.host, SUCK_TEXT - 1);
  imsg("suck: Open channel %d to {%s} \n", ch, sc.host);
  if (ch < 0) {
    sc.state = F_IDLE;
    suck_status_set(sc.status_text, "last error: NNTP open of {%s} failed, check torva.log\r\n",
                    sc.host, "");
    return false;
  }
  suck_take_channel(ch);
  chan_set_state(ch, C_CHECK);
  // on_success keeps the caller's state, so with neither login nor mode reader the greeting leads
  // straight to it.
  sc.state = F_WAIT;
  sc.on_failure = F_IDLE;
  sc.reply_kind = C_CHECK;
  if (*sc.user) {
    // Saved before suck_expect overwrites on_success; the login states return to the caller's goal
    // through after_open. Both outcomes lead to the login, so even a refusing greeting is followed
    // by it.
    sc.after_open = sc.on_success;
    suck_expect(F_OPEN_AUTHUSER, C_WAIT, F_OPEN_AUTHUSER);
  } else if (suck_feed_reader() && !sc.getactive_mode) {
    sc.after_open = sc.on_success;
    sc.on_success = F_OPEN_DOMODE;
  }
  return false;
}

// Runs on the greeting, good or bad; last_failed tells which. With SUCK_NOAUTH1 set the first
// login is left out and the mode reader step comes next.
bool state_open_authuser() {
  if (sc.last_failed) emsg("suck: Auth open failed %s \n", sc.reply_line);
  if (config_bool(cfg::SUCK_NOAUTH1)) {
    sc.state = F_OPEN_MODE;
    return true;
  }
  suck_send_login("user", sc.user);
  suck_expect(F_OPEN_AUTHPASS, C_WAIT, F_OPEN_AUTHPASS);
  return false;
}

// 381 asks for the password. Any other code is logged and the password is sent all the same,
// because both outcomes of the user name lead here.
bool state_open_authpass() {
  if (sc.reply_code != 381) emsg("suck: Auth user failed %s \n", sc.reply_line);
  suck_send_login("pass", sc.password);
  suck_expect(F_OPEN_MODE, C_WAIT, F_OPEN_MODE);
  return false;
}

bool state_open_mode() {
  if (sc.reply_code != 281) emsg("suck: Auth pass failed %s \n", sc.reply_line);
  if (suck_feed_reader()) {
    suck_write(sc.chan, "mode reader\r\n");
    // The second login needs a user and SUCK_NOAUTH2 unset. Otherwise the answer to mode reader,
    // good or bad, leads on to the job.
    if (*sc.user && !config_bool(cfg::SUCK_NOAUTH2))
      suck_expect(F_OPEN_AUTHUSER2, C_WAIT, F_OPEN_AUTHUSER2);
    else
      suck_expect(sc.after_open, C_WAIT, sc.after_open);
    return false;
  }
  sc.state = sc.after_open;
  // Nothing was sent, so no reply will move the channel. After a 4xx suck_check leaves it in
  // C_CHECK, so the state is set here explicitly.
  chan_set_state(sc.chan, C_WAIT);
  return true;
}

bool state_open2() {
  suck_expect(sc.after_open, C_WAIT, sc.after_open);
  return false;
}

// Reached from the greeting when there is no login, so reply_line still holds the greeting here.
// Both outcomes are after_open: a server that refuses mode reader is used anyway.
bool state_open_domode() {
  imsg("suck: %s Connected: %.80s\n", sc.host, sc.reply_line);
  suck_write(sc.chan, "mode reader\r\n");
  chan_set_state(sc.chan, C_CHECK);
  sc.state = F_WAIT;
  sc.on_success = sc.on_failure = sc.after_open;
  sc.reply_kind = C_WAIT;
  return false;
}

bool state_open_end() {
  if (sc.reply_code != 281) emsg("suck: Auth pass failed %s \n", sc.reply_line);
  sc.state = sc.after_open;
  chan_set_state(sc.chan, C_WAIT);
  return true;
}

// The second login has states of its own. Going back through F_OPEN_AUTHPASS would end in
// F_OPEN_MODE, which sends mode reader and asks for this login again, without end.
bool state_open_authuser2() {
  imsg("Logging in again after mode reader command\n");
  suck_send_login("user", sc.user);
  suck_expect(F_OPEN_AUTHPASS2, C_WAIT, F_OPEN_AUTHPASS2);
  return false;
}

bool state_open_authpass2() {
  if (sc.reply_code != 381) emsg("suck: Auth user failed2 %s \n", sc.reply_line);
  suck_send_login("pass", sc.password);
  suck_expect(F_OPEN_END, C_WAIT, F_OPEN_END);
  return false;
}

// ---- Group list ----------------------------------------------------------------------

bool state_list() {
  sc.list_wanted = 0;
  // A matchsite run names its own host and goes without a login; otherwise the list comes from the
  // configured site list_site.
  if (sc.matchsite_active && *sc.matchsite_host)
    set_target(sc.matchsite_host, "", "");
  else
    suck_site_target(sc.list_site);
  sc.on_success = F_LIST2;
  sc.state = F_OPEN;
  return true;
}

bool state_list2() {
  if (!sc.list) sc.list = str_new();
  str_reset(sc.list);
  sc.list_overflowed = 0;
  chan_set_state(sc.chan, C_CHECK);
  sc.state = F_WAIT;
  sc.on_success = F_LIST3;
  sc.on_failure = F_IDLE;
  // Once the status line is accepted, suck_check puts the channel in C_GETLIST, so the lines after
  // it go to the list and are not read as replies.
  sc.reply_kind = C_GETLIST;
  if (sc.names_wanted) {
    wmsg("suck: Sending command: list newsgroups \n");
    suck_write(sc.chan, "list newsgroups\r\n");
  } else {
    imsg("suck: list sent\n");
    suck_write(sc.chan, "list\r\n");
  }
  return false;
}

// Reached when the list command was accepted, while the lines are still arriving. The state stays
// F_LIST3 and each run stops here until suck_getlist sees the end and sets F_DOLIST.
bool state_list3() {
  sc.on_success = F_DOLIST;
  return false;
}

bool state_dolist() {
  if (sc.names_wanted) {
    sc.state = F_IDLE;
    do_names();
  } else {
    // F_GENERATE stays in force between runs: state_generate makes one call per run and returns
    // false, until something else changes the state.
    sc.state = F_GENERATE;
    suck_generate_start();
  }
  return true;
}

bool state_generate() {
  if (!sc.matchsite_active) {
    suck_generate();
    return false;
  }
  // A cut list misses groups: matching it would remove groups the
  // upstream still carries.
  if (sc.list_overflowed) {
    emsg("suck: matchgroups not run, the group list passed 6mb and was cut\n");
    suck_matchsite_clear();
    suck_list_free();
    sc.state = F_IDLE;
    return false;
  }
  matchsite_step();
  return false;
}

// ---- Group fetch -----------------------------------------------------------------------

bool state_update() {
  suck_site_log(sc.current);
  // F_OPEN jumps to on_success, at once when the connection can be used again, so it must be set
  // before the state changes.
  sc.on_success = F_FORGROUP;
  sc.state = F_OPEN;
  return true;
}

bool state_forgroup() {
  strncpy0(sc.fetch_group, sc.current, SUCK_TEXT - 1);
  // The state that sends the group command after the header expire. SUCK_STREAM chooses between
  // the streaming fetch and the one that goes on to F_GET.
  sc.after_header_expire = config_bool(cfg::SUCK_STREAM) ? F_STREAM_GROUP2 : F_FORGROUP2;
  return suck_state_header_expire();
}

bool state_stream_group() {
  sc.after_header_expire = F_STREAM_GROUP2;
  return suck_state_header_expire();
}

// Starts a group's counters; false when the me feed does not take it.
bool group_wanted() {
  suck_group_begin();
  if (group_me_match(sc.current)) return true;
  imsg("Skipping group which is not in 'me' feed {%s}\n", sc.current);
  // The callers return true on a refusal, so state_idle takes the next queue entry in the same
  // run, with no command sent and the connection still open.
  sc.state = F_IDLE;
  return false;
}

void send_group() {
  char line[SUCK_CURRENT + 20];
  std::snprintf(line, sizeof line, "group %s\r\n", sc.current);
  suck_write(sc.chan, line);
}

bool state_forgroup2() {
  if (!group_wanted()) return true;
  send_group();
  chan_set_state(sc.chan, C_CHECK);
  sc.state = F_WAIT;
  // suck_check also looks at this value: a failure while F_GET is the success state is reported as
  // a missing group.
  sc.on_success = F_GET;
  sc.on_failure = F_IDLE;
  sc.reply_kind = C_WAIT;
  return false;
}

bool state_stream_group2() {
  strncpy0(sc.fetch_group, sc.current, SUCK_TEXT - 1);
  if (!group_wanted()) return true;
  send_group();
  // The answer goes to the handler of C_STREAM_GROUP, not to suck_check, so no success state is
  // set here.
  chan_set_state(sc.chan, C_STREAM_GROUP);
  sc.state = F_WAIT;
  sc.on_failure = F_IDLE;
  return false;
}

// ---- Expire --------------------------------------------------------------------------------

bool state_expire() {
  if (sc.open) {
    suck_close();
    sc.fetch_group[0] = 0;
    // Closing the connection cuts off a mail delivery, so its site is marked for another try.
    if (sc.mail_run) feed_retry_set(sc.current);
  }
  sc.expire_wanted = 0;
  sc.expire_spawn_wanted = 0;
  // The state is left at F_EXPIRE, so each run calls expire_do again until something else, such as
  // suck_set_idle, ends it.
  expire_do();
  return false;
}

bool state_feed() {
  sc.state = F_FEED_OPEN;
  return true;
}

// ---- The next job ----------------------------------------------------------------------------

bool state_idle() {
  // These belong to the job that just ended. A getactive flag left standing would keep mode reader
  // from being sent on later connections.
  sc.names_wanted = 0;
  sc.list_in_progress = 0;
  sc.getactive_mode = 0;
  sc.fetch_group[0] = 0;
  if (!sc.expire_wanted) cmdq_next();
  // A spawned expire clears both wishes and this step goes on to look for work. If spawning is not
  // possible now, the wish stays and the expire runs in this process through F_EXPIRE.
  if (sc.expire_wanted && sc.expire_spawn_wanted && spawn_expire_ok()) {
    expire_spawn();
    sc.expire_wanted = 0;
    sc.expire_spawn_wanted = 0;
  }
  if (sc.expire_wanted) {
    sc.expire_spawn_wanted = 0;
    sc.state = F_EXPIRE;
    return false;
  }
  // Without disk space the step goes on only when mail is queued. Otherwise the state stays idle
  // and the next run checks again.
  if (!disk_space_check()) {
    if (!suck_queue_has_mail()) return false;
    imsg("Attempting to send email despite disk shortage\n");
  }
  if (sc.getactive_wanted) {
    sc.getactive_wanted = 0;
    // Forces a new connection: state_open would otherwise reuse one to the same host, which may
    // already have been switched to reader mode.
    suck_close();
    sc.getactive_mode = 1;
    sc.list_wanted = 0;
    set_target(sc.getactive_host, "", "");
    sc.on_success = F_LIST2;
    sc.state = F_OPEN;
    return false;
  }
  // feed_run and mail_run tell what kind of entry was taken. If the feed or mail cannot start, the
  // state is still F_IDLE and the next run takes another entry.
  if (const char* name = suck_queue_pop()) {
    debugmsg("suck: idle {%s} \n", name);
    strncpy0(sc.fetch_group, name, SUCK_TEXT - 1);
    if (sc.feed_run) {
      suck_feed_begin(name);
      return false;
    }
    if (sc.mail_run) {
      suck_mail_begin(name);
      return false;
    }
    sc.state = F_UPDATE;
    return true;
  }
  // The connection is closed only once the queue is empty, so that groups waiting in a row need no
  // new login.
  suck_close();
  // expire_wanted was 0 further up, so a request found here came in during the steps since then.
  // The group list comes last, when nothing else waits.
  if (sc.expire_wanted) {
    sc.state = F_EXPIRE;
  } else if (sc.list_wanted) {
    sc.state = F_LIST;
    sc.list_in_progress = 1;
  }
  return false;
}

// The actions by state number.
constexpr suck_action actions[F_STATE_COUNT] = {
    state_idle,                   // F_IDLE
    state_wait,                   // F_WAIT
    state_open,                   // F_OPEN
    state_open_authuser,          // F_OPEN_AUTHUSER
    state_open_authpass,          // F_OPEN_AUTHPASS
    state_open_mode,              // F_OPEN_MODE
    state_open2,                  // F_OPEN2
    state_list,                   // F_LIST
    state_list2,                  // F_LIST2
    state_list3,                  // F_LIST3
    state_dolist,                 // F_DOLIST
    state_update,                 // F_UPDATE
    state_forgroup,               // F_FORGROUP
    suck_state_get,               // F_GET
    suck_state_groupnext,         // F_GROUPNEXT
    state_expire,                 // F_EXPIRE
    state_feed,                   // F_FEED
    suck_state_feed_open,         // F_FEED_OPEN
    suck_state_feed_authuser,     // F_FEED_AUTHUSER
    suck_state_feed_authpass,     // F_FEED_AUTHPASS
    suck_state_feed_mode,         // F_FEED_MODE
    suck_state_feed_next,         // F_FEED_NEXT
    suck_state_feed_send,         // F_FEED_SEND
    suck_state_feed_send2,        // F_FEED_SEND2
    suck_state_feed_close,        // F_FEED_CLOSE
    suck_state_mail_open,         // F_MAIL_OPEN
    suck_state_mail_next,         // F_MAIL_NEXT
    suck_state_mail_from,         // F_MAIL_FROM
    suck_state_mail_rcpt,         // F_MAIL_RCPT
    suck_state_mail_data,         // F_MAIL_DATA
    suck_state_mail_send,         // F_MAIL_SEND
    suck_state_mail_send2,        // F_MAIL_SEND2
    suck_state_mail_close,        // F_MAIL_CLOSE
    state_generate,               // F_GENERATE
    state_stream_group,           // F_STREAM_GROUP
    suck_state_stream_next,       // F_STREAM_NEXT
    state_forgroup2,              // F_FORGROUP2
    suck_state_header_expire,     // F_HEADER_EXPIRE
    state_stream_group2,          // F_STREAM_GROUP2
    state_open_domode,            // F_OPEN_DOMODE
    state_open_end,               // F_OPEN_END
    state_open_authuser2,         // F_OPEN_AUTHUSER2
    state_open_authpass2,         // F_OPEN_AUTHPASS2
};

// The run loop logs the name before it checks the state, so a number outside the table must be
// caught here as well.
const char* state_name(int state) {
  return state >= 0 && state < F_STATE_COUNT ? suck_state_names[state] : "?";
}

// The reply line without its line end, at most 200 characters.
void keep_reply(const char* record) {
  strncpy0(sc.reply_line, record, SUCK_REPLY - 1);
  sc.reply_line[std::strcspn(sc.reply_line, "\r\n")] = 0;
}

}  // namespace

// ---- The loop and the lost connection -------------------------------------------------------

void suck_client_run() {
  for (int step = 0; step < LOOP_LIMIT; step++) {
    if (is_reader()) return;
    debugmsg("lib: suck_do, State {%s} \n", state_name(sc.state));
    // Copied because the action usually changes sc.state while it runs.
    int state = sc.state;
    if (state < 0 || state >= F_STATE_COUNT) {
      emsg("suck: bad state %d, going idle\n", state);
      sc.state = F_IDLE;
      return;
    }
    if (!actions[state]()) return;
  }
  // The state is kept, so the next run carries on from it.
  emsg("suck: state loop did not settle in %s\n", state_name(sc.state));
}

void suck_client_lost() {
  // Acts only when the record says open but the channel is gone; a connection closed on purpose
  // has sc.open at 0.
  if (!sc.open || usable(sc.chan)) return;
  imsg("suck: Drat channel closed or failed to open properly or timed out\n");
  // What the cut group brought counts all the same.
  suck_stats_report();
  // Expire and list processing need no connection, so they carry on; a job that was talking to the
  // upstream is given up.
  if (sc.state != F_EXPIRE && sc.state != F_GENERATE) sc.state = F_IDLE;
  suck_drop_connection();
  sc.fetch_group[0] = 0;
  suck_status_set(sc.status_text, "info: (%s) NNTP closed unexpectedly {%s} check torva.log\r\n",
                  suck_clock_text(), sc.connected_host);
  if (*sc.current) {
    int g = group_find(sc.current);
    // Takes back the group's update mark, which the cut job can no longer clear itself.
    if (g >= 0) setinupdate(g, 0);
  }
  if (sc.mail_run) feed_retry_set(sc.current);
}

// ---- Helpers shared by the client's units ---------------------------------------------------

void suck_write(int channel, const char* text) {
  if (log_level_get() >= L_DEBUG) {
    char line[240];
    // Only this copy is cut short and masked; chan_puts sends the full text.
    strncpy0(line, text, sizeof line - 1);
    line[std::strcspn(line, "\r\n")] = 0;
    // The log masks a password word only at a line's start; here it
    // follows the prefix.
    if (!lib_strncasecmp(line, "authinfo pass", 13)) std::snprintf(line, sizeof line, "authinfo pass XXXXX");
    debugmsg("suck: -->  %s\n", line);
  }
  chan_puts(channel, text);
}

// For the command about to be written: reply_kind is the channel state after an accepted reply.
// Passing the same state twice, as the login steps do, means the machine moves on whatever the
// answer.
void suck_expect(int success_state, int reply_kind, int failure_state) {
  if (sc.chan >= 0) chan_set_state(sc.chan, C_CHECK);
  sc.state = F_WAIT;
  sc.on_success = success_state;
  sc.on_failure = failure_state;
  sc.reply_kind = reply_kind;
}

// Lets another unit start a job only from idle; 0 means one is running and nothing was changed.
int suck_claim(int state) {
  if (sc.state != F_IDLE) return 0;
  sc.state = state;
  return 1;
}

void suck_set_idle() { sc.state = F_IDLE; }

int suck_state_expire() { return sc.state == F_EXPIRE; }

// When feed_start refuses, the state is left alone and 0 is returned, so the caller stays where it
// was.
int suck_feed_begin(const char* site) {
  if (!feed_start(site)) return 0;
  sc.state = F_FEED;
  return 1;
}

int suck_mail_begin(const char* site) {
  if (!feed_start(site)) return 0;
  sc.state = F_MAIL_OPEN;
  return 1;
}

// Only the word false, in any case, turns reader mode off; an empty setting counts as on.
int suck_feed_reader() {
  char value[20];
  strncpy0(value, config_str(cfg::FEED_READER), sizeof value - 1);
  return lib_strcasecmp(value, "false") != 0;
}

void suck_request_expire(int spawn) {
  sc.expire_wanted = 1;
  // A later request without spawn does not withdraw an earlier wish to spawn.
  if (spawn) sc.expire_spawn_wanted = 1;
}

void suck_expire_taken() { sc.expire_wanted = 0; }

// Says quit only on a channel that still works, and does not wait for the answer. Does nothing
// when no connection is open.
void suck_close() {
  if (!sc.open) return;
  if (usable(sc.chan)) suck_write(sc.chan, "quit\r\n");
  suck_drop_connection();
}

void suck_drop_connection() {
  if (sc.chan >= 0) {
    if (usable(sc.chan))
      chan_close_clear(sc.chan);
    else
      chan_set_opened_outward(sc.chan, 0);
  }
  sc.open = 0;
  sc.chan = -1;
}

int suck_channel() { return sc.open ? sc.chan : -1; }

void suck_take_channel(int ch) {
  sc.chan = ch;
  sc.open = 1;
  chan_set_idle_limit(ch, suck_timeout());
}

void suck_send_login(const char* word, const char* value) {
  char line[SUCK_LOGIN + 40];
  std::snprintf(line, sizeof line, "authinfo %s %s\r\n", word, value);
  suck_write(sc.chan, line);
}

const char* suck_reply_text() { return sc.reply_line; }

// The target must have room for SUCK_TEXT + 200 bytes, and the format may use up to three %s. Null
// arguments become empty text, and each argument ends at its first line end; the line end of the
// format itself stays.
void suck_status_set(char* to, const char* format, const char* a, const char* b, const char* c) {
  // A quoted reply keeps the text one line: the readers' placeholder shows it.
  char one[3][SUCK_REPLY + 400];
  const char* args[3] = {a, b, c};
  for (int i = 0; i < 3; i++) {
    strncpy0(one[i], args[i] ? args[i] : "", sizeof one[i] - 1);
    one[i][std::strcspn(one[i], "\r\n")] = 0;
  }
  std::snprintf(to, SUCK_TEXT + 200, format, one[0], one[1], one[2]);
}

// Local time as HH:MM in a static buffer, overwritten by the next call.
const char* suck_clock_text() {
  static char text[16];
  time_t t = nntp_clock();
  struct tm local {};
  localtime_r(&t, &local);
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

// ---- Handlers -----------------------------------------------------------------------------------

int suck_check(char* record, int length) {
  (void)length;
  keep_reply(record);
  debugmsg("suck: check -- %s\n", sc.reply_line);
  // A dash after the code marks a line with more to follow: 250-SIZE changes nothing, and the 250
  // line without a dash that ends the answer decides.
  if (std::strlen(sc.reply_line) > 3 && sc.reply_line[3] == '-') {
    imsg("Ignoring comment from mail server %s\n", sc.reply_line);
    return 1;
  }
  sc.state = sc.on_success;
  sc.last_failed = 0;
  sc.reply_code = lib_atoi(sc.reply_line);
  // A greeting of 400 before mode reader is taken as success: the peer refuses incoming articles,
  // but this client wants to read. The flag remembers it.
  if (sc.reply_code == 400 && sc.on_success == F_OPEN_DOMODE) {
    imsg("Ignoring disk full error as we want to suck\n");
    sc.peer_disk_full = 1;
  } else if (sc.reply_code >= 400) {
    sc.last_failed = 1;
    // A refusal returns before the channel state is set below. For example, 411 to a group command
    // leads to F_IDLE with the channel still in C_CHECK.
    sc.state = sc.on_failure;
    if (sc.on_success == F_GET) {
      emsg("suck: Group command failed use matchgroups  {%s} {%s}, \n", sc.reply_line,
           sc.connected_host);
      suckmsg("suck: Group command failed use matchgroups  {%s} {%s}, \n", sc.reply_line,
              sc.connected_host);
      suck_status_set(sc.info_text, "info: (%s) {%s} Missing group? use matchfeed {%s}\r\n",
                      suck_clock_text(), sc.connected_host, sc.reply_line);
    }
    // 423 means no article has that number, so the count moves past the gap and no warning is
    // logged.
    if (sc.reply_code == 423)
      sc.next_article++;
    else
      wmsg("suck: BAD status code returned {%s} {%s} {%s}\n", sc.reply_line,
           *sc.current ? sc.current : "nocurrentgroup", sc.connected_host);
    return 1;
  }
  debugmsg("suck: check set cstate to [%d] %d \n", sc.chan, sc.reply_kind);
  debugmsg("suck: check set fstate {%s} \n", state_name(sc.state));
  if (sc.chan >= 0) chan_set_state(sc.chan, sc.reply_kind);
  return 1;
}

int suck_getlist(char* record, int length) {
  if (!sc.list) sc.list = str_new();
  // Only a record of exactly a dot and a line end closes the list; a longer line that begins with
  // a dot is kept as data.
  if (length == 3 && !std::memcmp(record, ".\r\n", 3)) {
    imsg("suck: End of list found, total size %d bytes\n", str_len(sc.list));
    sc.state = F_DOLIST;
    if (sc.chan >= 0) chan_set_state(sc.chan, C_WAIT);
    return length;
  }
  if (str_len(sc.list) > LIST_LIMIT) {
    emsg("suck_getlist, exceeded 6mb, cleared, upstream site has bad active file\n");
    // Lines are still taken up to the final dot, to keep the connection in step. The list then
    // holds just the part after the cut, and the flag lets state_generate refuse to match against
    // it.
    str_reset(sc.list);
    sc.list_overflowed = 1;
  }
  str_append_bytes(sc.list, record, length);
  return length;
}

// ---- The group list for its processing ----------------------------------------------------------

string_object* suck_list() { return sc.list; }

void suck_list_free() {
  if (sc.list) str_free(sc.list);
  // Cleared so that a second call is harmless and the next list command makes a new string.
  sc.list = nullptr;
}

int suck_list_overflowed() { return sc.list_overflowed; }

suck_matchsite suck_matchsite_mode() {
  return {sc.matchsite_active, sc.matchsite_site, sc.matchsite_host, sc.matchsite_groups};
}

void suck_matchsite_clear() {
  sc.matchsite_active = 0;
  sc.matchsite_site = 0;
  // With the mode off and the host empty, state_list goes back to list_site.
  sc.matchsite_host[0] = 0;
  sc.matchsite_groups[0] = 0;
}

int suck_getactive_mode() { return sc.getactive_mode; }

int suck_list_site() { return sc.list_site; }

void suck_generate_progress(int position, int total) {
  sc.generate_position = position;
  sc.generate_total = total;
}

void suck_client_reset() {
  if (sc.open && usable(sc.chan)) chan_close_now(sc.chan);
  // Must happen before the record is replaced, which forgets the channel number.
  if (sc.chan >= 0) chan_set_opened_outward(sc.chan, 0);
  string_object* head = sc.head;
  string_object* body = sc.body;
  string_object* list = sc.list;
  // Overwrites the pointers too, so the three strings were saved above: head and body are put back
  // and emptied for further use, the list is freed.
  sc = suck_client{};
  sc.head = head;
  sc.body = body;
  if (list) str_free(list);
  if (sc.head) str_reset(sc.head);
  if (sc.body) str_reset(sc.body);
}
