#include "server/master.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/server_addr.h"
#include "lib/str.h"
#include "manager/manager.h"
#include "newsdb/item_header.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_article.h"
#include "server/chan.h"
#include "server/handover.h"
#include "server/poster.h"
#include "server/readers.h"
#include "server/slave.h"
#include "store/db_cancel.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "store/group_dir.h"

namespace {

constexpr int MSGID_KEPT = 199;
constexpr int LINE_KEPT = 599;        // a command line re-run with the answer
constexpr long LINK_RETRY_MS = 1000;  // a link that is down is tried again after this

// What a reader channel waits for from the master.
struct master_request {
  char msgid[MSGID_KEPT + 1];
  char line[LINE_KEPT + 1];  // the command of an XHDR, XPAT or XOVER, re-run with the answer
  int type;                  // master_request_type; MASTER_NONE when nothing is pending
  long deadline_ms;          // answered as not found (or the post as failed) then
};

// A manager word on its way to the master: the manager's channel here, the
// connection to the master, whether the master's greeting came, and when the
// manager is told the master did not answer.
struct manager_relay {
  int manager;
  int chan;
  bool greeted;
  time_t deadline;
};
std::vector<manager_relay> relays;

int link = -1;  // the master link, -1 when none
time_t readers_held_until = 0;  // 0: readers are taken
master_request requests[CHAN_SLOTS];
int pending_lookups = 0;  // requests of the types 1-4 and 6-8 pending
long link_tried_ms = 0;   // when a link that was down was tried last
long (*clock_source)() = nullptr;

long clock_ms() { return clock_source ? clock_source() : mono_ms(); }

bool link_usable() { return link >= 0 && chan_isopen(link); }

bool is_lookup(int type) { return type != MASTER_NONE && type != MASTER_POST; }

// The text a missing article gets from the command of the type.
const char* missing_text(int type) {
  return type >= MASTER_XHDR ? "430 item not found\r\n" : "430 no such article found\r\n";
}

void request_clear(int ch) {
  master_request& r = requests[ch];
  if (is_lookup(r.type)) pending_lookups--;
  r.type = MASTER_NONE;
  nntp_set_deadline(ch, 0);
}

void lookup_send(int ch) {
  char line[400];
  std::snprintf(line, sizeof line, "xhlookup %d %.199s\r\n", ch, requests[ch].msgid);
  chan_puts(link, line);
}

master_request* request_of(int ch) { return ch >= 0 && ch < CHAN_SLOTS ? &requests[ch] : nullptr; }

// The master's answers and orders come only over this process's own link.
bool from_master(int ch, const char* word) {
  if (master_is_link(ch)) return true;
  imsg("slave: %s is only taken from the master link, ignored from chan %d\n", word, ch);
  return false;
}

void send_link(const char* format, const char* a, const char* b = nullptr) {
  char line[1200];
  std::snprintf(line, sizeof line, format, a, b);
  chan_puts(link, line);
}

}  // namespace

const char* slave_port_of(int n) {
  static char text[40];
  text[0] = 0;
  if (config_num(cfg::SLAVE_N) < 2) return text;
  std::snprintf(text, sizeof text, "%ld", config_num(cfg::SLAVE_PORTS) + n);
  return text;
}

const char* slave_listen_port() { return slave_port_of(slave_id()); }

int master_link() { return link; }
int master_is_link(int ch) { return ch >= 0 && ch == link && is_slave(); }

int master_reader_ok(int ch, const char* word) {
  if (ch >= 0 && ch < CHAN_SLOTS && ch < NNTP_CHAN_LIMIT) return 1;
  emsg("slave: %s names a bad channel %d, ignored\n", word, ch);
  return 0;
}

void master_set_clock(long (*clock)()) { clock_source = clock; }

namespace {

void release_readers() {
  readers_held_until = 0;
  nntp_accept_hold(false);
  handover_hold(false);
}

}  // namespace

void master_hold_readers(time_t now) {
  readers_held_until = now + MASTER_CATCH_UP_SECONDS;
  nntp_accept_hold(true);
  handover_hold(true);
  imsg("slave: readers wait for the master's group ranges\n");
}

void master_caught_up() {
  if (!readers_held_until) return;
  release_readers();
  imsg("slave: caught up with the master, taking readers\n");
}

void master_hold_sweep(time_t now) {
  if (!readers_held_until) return;
  if (now < readers_held_until) {
    // A master not listening yet is asked again.
    if (!link_usable()) master_link_check();
    return;
  }
  release_readers();
  wmsg("slave: no group ranges from the master within %d seconds, taking readers with the group files as read\n",
       MASTER_CATCH_UP_SECONDS);
}

bool master_readers_held() { return readers_held_until != 0; }

void master_reset() {
  if (readers_held_until) release_readers();
  link = -1;
  for (master_request& r : requests) r = master_request{};
  pending_lookups = 0;
  link_tried_ms = 0;
  relays.clear();
}

void master_open() {
  // The master's socket in the work area, which no other user may fill.
  std::string where = server_addr_own_process(0);
  const char* host = where.c_str();
  int ch = chan_open(host);
  if (ch < 0) {
    emsg("Could not open connection to master %s\n", host);
    return;
  }
  link = ch;
  // The link is ours: the master's lines never meet the reader gates.
  chan_set_auth(ch, 1);
  chan_set_trusted(ch, 1);
  chan_set_idle_limit(ch, MASTER_LINK_IDLE);
  // Lookups are small lines, each awaited by a reader.
  nntp_set_nodelay(ch);
  nntp_always_read(ch);
  char line[200];
  std::snprintf(line, sizeof line, "xtslave %s setslave %d\r\n", manager_key(), slave_id());
  chan_puts(ch, line);
  imsg("Opening connection to master %s\n", host);
  // The lookups that went out on a link that closed go again on this one.
  int again = 0;
  for (int c = 0; c < CHAN_SLOTS && pending_lookups > 0; c++)
    if (is_lookup(requests[c].type)) {
      lookup_send(c);
      again++;
    }
  if (again) imsg("slave: %d lookups sent again on the new link\n", again);
}

int master_link_check() {
  if (link_usable()) return 1;
  if (link >= 0) chan_close_clear(link);
  link = -1;
  nntp_always_read(-1);
  emsg("Slave channel to master closed, trying to re-open\n");
  master_open();
  return link_usable() ? 1 : 0;
}

void master_lookup(int ch, const char* msgid, int type, const char* line) {
  master_request* r = request_of(ch);
  if (!r || !is_lookup(type)) return;
  if (is_lookup(r->type)) pending_lookups--;
  nntp_set_noselect(ch, 1);
  strncpy0(r->msgid, msgid, MSGID_KEPT);
  strncpy0(r->line, line ? line : "", LINE_KEPT);
  r->type = type;
  r->deadline_ms = clock_ms() + MASTER_LOOKUP_MS;
  pending_lookups++;
  // Woken at the deadline, whatever comes or does not.
  nntp_set_deadline(ch, r->deadline_ms);
  if (link_usable())
    lookup_send(ch);
  else
    master_link_retry();  // a link opened now sends it with the others pending
}

void master_link_retry() {
  if (link_usable() || clock_ms() - link_tried_ms < LINK_RETRY_MS) return;
  link_tried_ms = clock_ms();
  master_link_check();
}

int master_request_held(int ch) {
  master_request* r = request_of(ch);
  if (!r || r->type == MASTER_NONE) return 0;
  if (clock_ms() < r->deadline_ms) {
    nntp_set_deadline(ch, r->deadline_ms);
    return 1;
  }
  slave_request_timeout(ch);
  return 1;
}

int master_post(int ch, string_object* article) {
  master_request* r = request_of(ch);
  if (!r || !is_slave() || !link_usable()) return 0;
  char id[MSGID_KEPT + 1];
  strncpy0(id, item_header(article, "Message-ID:"), MSGID_KEPT);
  char line[400];
  std::snprintf(line, sizeof line, "xttakethis %d %.300s\r\n", ch, id);
  chan_puts(link, line);
  chan_write(link, article);
  chan_puts(link, ".\r\n");
  // No db_flush behind it: the master answers once the article and its
  // index record are written, and a flush would close its bucket, to be
  // opened again for the next post.
  if (is_lookup(r->type)) pending_lookups--;
  nntp_set_noselect(ch, 1);
  strncpy0(r->msgid, id, MSGID_KEPT);
  r->type = MASTER_POST;
  r->deadline_ms = clock_ms() + MASTER_POST_SECONDS * 1000L;
  nntp_set_deadline(ch, r->deadline_ms);
  db_close_all();
  return 1;
}

int master_xcached(int group) {
  if (!is_slave() || !link_usable() || group < 0) return 0;
  imsg("Telling master to cache %s\n", group_name(group));
  send_link("xtslave %s xcached %s\r\n", manager_key(), group_name(group));
  return 1;
}

int master_buildxover(int group) {
  if (!is_slave() || !link_usable() || group < 0) return 0;
  imsg("Telling master to cache %s\n", group_name(group));
  send_link("xtslave %s buildxover %s\r\n", manager_key(), group_name(group));
  return 1;
}

int master_xhit(int group) {
  if (group < 0) return 0;
  if (is_readonly_master()) return readers_append("xhit.dat", group_name(group));
  if (!is_slave()) return 0;
  if (!link_usable()) {
    imsg("Cannot tell master about xover hit as link isn't open %s\n", group_name(group));
    return 0;
  }
  send_link("xtslave %s xhit %s\r\n", manager_key(), group_name(group));
  imsg("slave: tell master to xhit %s\n", group_name(group));
  return 1;
}

int master_db_flush() {
  if (!is_reader() || !link_usable()) return 0;
  db_close_all();
  send_link("xtslave %s db_flush\r\n", manager_key());
  return 1;
}

// ---- Manager words handed to the master -------------------------------------------

namespace {

manager_relay* relay_of_chan(int chan) {
  for (manager_relay& r : relays)
    if (r.chan == chan) return &r;
  return nullptr;
}

enum class relay_close { answered, failed, stopped };

// Ends the relay: the manager hears the closing line, after why when the
// master's answer did not come whole (as a refusal when the word may not
// have been done), and the master's connection goes.
void relay_end(int chan, relay_close how, const char* why = "") {
  for (size_t i = 0; i < relays.size(); i++) {
    if (relays[i].chan != chan) continue;
    manager_relay r = relays[i];
    relays.erase(relays.begin() + long(i));
    if (how == relay_close::failed) {
      emsg("slave: manager word not done, %s\n", why);
      if (chan_isopen(r.manager)) manager_refusef(r.manager, "%s\r\n", why);
    } else if (how == relay_close::stopped && chan_isopen(r.manager)) {
      manager_replyf(r.manager, " %s\r\n", why);
    }
    manager_answer_end(r.manager);
    if (chan_isopen(r.chan)) chan_close_clear(r.chan);
    return;
  }
}

// The master's answer, line by line.
void relay_read(int chan, const char* text, int length) {
  manager_relay* r = relay_of_chan(chan);
  if (!r) return;
  if (length < 0) {
    relay_end(chan, relay_close::failed, r->greeted ? "the master closed the connection before it answered"
                               : "the master could not be reached, nothing was done");
    return;
  }
  std::string line(text, size_t(length));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!r->greeted) {
    r->greeted = true;
    std::string why = "the master refused the connection: " + line;
    if (line.rfind("20", 0) != 0) relay_end(chan, relay_close::failed, why.c_str());
    return;
  }
  if (line == "281 Completed") {
    relay_end(chan, relay_close::answered);
    return;
  }
  if (chan_isopen(r->manager)) manager_replyf(r->manager, "%s\r\n", line.c_str());
}

}  // namespace

void master_manager_relay(int manager, const char* words) {
  std::string line = std::string("xtslave ") + manager_key() + " manager " + words + "\r\nquit\r\n";
  manager_answer_later(manager);
  std::string where = server_addr_own_process(0);
  const char* host = where.c_str();
  int ch = chan_open(host);
  if (ch < 0) {
    emsg("slave: could not reach the master at %s for a manager word\n", host);
    manager_refuse(manager, "the master could not be reached, nothing was done\r\n");
    manager_answer_end(manager);
    return;
  }
  imsg("slave: manager word handed to the master on channel %d\n", ch);
  relays.push_back(manager_relay{manager, ch, false, now() + MASTER_MANAGER_SECONDS});
  chan_set_handler(ch, relay_read);
  chan_set_idle_limit(ch, MASTER_MANAGER_SECONDS + 10);
  chan_puts(ch, line.c_str());
}

void master_relay_sweep(time_t now) {
  std::vector<int> late;
  for (const manager_relay& r : relays)
    if (now > r.deadline) late.push_back(r.chan);
  char why[100];
  std::snprintf(why, sizeof why, "the master did not answer within %d seconds", MASTER_MANAGER_SECONDS);
  for (int chan : late) relay_end(chan, relay_close::failed, why);
}

void master_relays_stop() {
  while (!relays.empty()) {
    int manager = relays.front().manager;
    char why[100];
    std::snprintf(why, sizeof why, "Slave %d stops as its master asked", slave_id());
    relay_end(relays.front().chan, relay_close::stopped, why);
    if (chan_isopen(manager)) nntp_flush(manager);
  }
}

void master_lost(int ch) {
  if (ch < 0) return;
  if (ch == link) {
    emsg("slave: the link to the master closed\n");
    link = -1;
    nntp_always_read(-1);
  }
  for (size_t i = 0; i < relays.size();) {
    if (relays[i].manager != ch) {
      i++;
      continue;
    }
    int chan = relays[i].chan;
    relays.erase(relays.begin() + long(i));
    if (chan_isopen(chan)) chan_close_clear(chan);
  }
}

// ---- The master's answers -------------------------------------------------------

int slave_xhresult(int ch, const char* line) {
  if (!from_master(ch, "xhresult")) return 1;
  int reader = std::atoi(lib_word(line, 1));
  if (!master_reader_ok(reader, "xhresult")) return 1;
  master_request& r = requests[reader];
  // A lookup sent again on a new link may be answered twice, and a reader
  // that gave up and asked anew must get the answer of its own id.
  if (!is_lookup(r.type) || std::strcmp(lib_word(line, 2), r.msgid) != 0) {
    emsg("Got response for timed out request on chan %d\n", reader);
    return 1;
  }
  int type = r.type;
  request_clear(reader);
  nntp_set_noselect(reader, 0);
  if (!chan_isopen(reader)) return 1;
  char group[300];
  std::snprintf(group, sizeof group, "%s", lib_word(line, 3));
  if (std::strcmp(group, "$unknown$") == 0) {
    chan_puts(reader, missing_text(type));
    return 1;
  }
  int number = std::atoi(lib_word(line, 4));
  char command[400];
  std::snprintf(command, sizeof command, "cmd %s:%d", group, number);
  ncmd_master_rerun(1);
  ncmd_master_rerun_id(r.msgid);
  ncmd_master_rerun_at(group_find(group), number);
  switch (type) {
    case MASTER_HEAD: ncmd_head(reader, command); break;
    case MASTER_BODY: ncmd_body(reader, command); break;
    case MASTER_ARTICLE: ncmd_article(reader, command); break;
    case MASTER_STAT: ncmd_stat(reader, command); break;
    case MASTER_XHDR: ncmd_xhdr(reader, r.line); break;
    case MASTER_XPAT: ncmd_xpat(reader, r.line); break;
    default: ncmd_xover(reader, r.line); break;
  }
  ncmd_master_rerun(0);
  return 1;
}

int slave_xtpost(int ch, const char* line) {
  if (!from_master(ch, "xtpost")) return 1;
  int reader = std::atoi(lib_word(line, 1));
  if (!master_reader_ok(reader, "xtpost")) return 1;
  // The reply is the rest of the line from its code on.
  const char* p = line;
  for (int w = 0; w < 2; w++) {
    while (*p == ' ' || *p == '\t') p++;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  char reply[600];
  strncpy0(reply, p, sizeof reply - 3);
  reply[std::strcspn(reply, "\n")] = 0;
  reply[std::strcspn(reply, "\r")] = 0;
  imsg("Got post response from [%d] %d %s\n", reader, std::atoi(reply), reply);
  master_request& r = requests[reader];
  if (r.type != MASTER_POST) {
    emsg("Got response for timed out post on chan %d\n", reader);
    return 1;
  }
  request_clear(reader);
  nntp_set_noselect(reader, 0);
  if (!chan_isopen(reader)) return 1;
  poster_posted(reader, std::atoi(reply) == 240);
  std::strcat(reply, "\r\n");
  chan_puts(reader, reply);
  return 1;
}

int slave_xcancel(int ch, const char* line) {
  if (!from_master(ch, "xcancel")) return 1;
  db_cancel_told(std::atoi(lib_word(line, 1)), std::atoi(lib_word(line, 2)), std::atoi(lib_word(line, 3)));
  return 1;
}

int slave_xactive(int ch, const char* line) {
  if (!from_master(ch, "xactive")) return 1;
  int gid = std::atoi(lib_word(line, 1));
  char status[2] = {lib_word(line, 6)[0], 0};
  // A group the master took out of its table (killgroup, purgegroups):
  // one this slave never read is no matter.
  bool removed = status[0] == 'g';
  int g = removed && (gid < 0 || gid >= gid_limit_get()) ? -1 : group_from_gid(gid);
  if (g < 0 || (removed && group_gone(g))) {
    if (!removed) emsg("slave: invalid gid %d, restart slaves\n", gid);
    return 1;
  }
  int low = std::atoi(lib_word(line, 2));
  int high = std::atoi(lib_word(line, 3));
  int count = std::atoi(lib_word(line, 4));
  char cached = lib_word(line, 5)[0];
  debugmsg("slave: xactive %s %d-%d, %d items, %c\n", group_name(g), low, high, count, cached);
  setstart(g, low);
  setend(g, high);
  setrange(g, count);
  setcached_raw(g, cached);
  if (removed)
    removenow(g);
  else if (status[0])
    setmod(g, status);
  // The master flushed its index before the notice, but this process's
  // cached index blocks may still hold the group's old chain end: the
  // index is read afresh, not only the group's slot.
  db_group_changed(g);
  return 1;
}

void slave_request_timeout(int ch) {
  master_request* r = request_of(ch);
  if (!r || r->type == MASTER_NONE || clock_ms() < r->deadline_ms) return;
  emsg("slave: request type %d timed out, master not responding\n", r->type);
  int type = r->type;
  request_clear(ch);
  nntp_set_noselect(ch, 0);
  chan_puts(ch, type == MASTER_POST ? "441 post failed, master did not respond\r\n" : missing_text(type));
}
