#include "server/master.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/item_header.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_article.h"
#include "server/chan.h"
#include "server/handover.h"
#include "server/poster.h"
#include "server/readers.h"
#include "server/slave.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "store/group_dir.h"

namespace {

constexpr int MSGID_KEPT = 199;

enum request_type : int { NONE = 0, HEAD = 1, BODY = 2, ARTICLE = 3, STAT = 4, POST = 5 };

// What a reader channel waits for from the master.
struct master_request {
  char msgid[MSGID_KEPT + 1];
  int type;         // request_type; NONE when nothing is pending
  time_t deadline;  // the sweep answers after this second
};

int link = -1;  // the master link, -1 when none
time_t readers_held_until = 0;  // 0: readers are taken
master_request requests[CHAN_SLOTS];
time_t (*clock_source)() = nullptr;

time_t clock_now() { return clock_source ? clock_source() : now(); }

bool link_usable() { return link >= 0 && chan_isopen(link); }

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

void master_set_clock(time_t (*clock)()) { clock_source = clock; }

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
}

void master_open() {
  char host[400];
  // The processes of the group listen on loopback only.
  std::snprintf(host, sizeof host, "127.0.0.1:%s", slave_port_of(0));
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

void master_lookup(int ch, const char* msgid, int type) {
  master_request* r = request_of(ch);
  if (!r) return;
  nntp_set_noselect(ch, 1);
  strncpy0(r->msgid, msgid, MSGID_KEPT);
  r->type = type;
  r->deadline = clock_now() + MASTER_LOOKUP_SECONDS;
  if (!link_usable()) return;
  char line[400];
  std::snprintf(line, sizeof line, "xhlookup %d %s\r\n", ch, r->msgid);
  chan_puts(link, line);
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
  nntp_set_noselect(ch, 1);
  strncpy0(r->msgid, id, MSGID_KEPT);
  r->type = POST;
  r->deadline = clock_now() + MASTER_POST_SECONDS;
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

// ---- The master's answers -------------------------------------------------------

int slave_xhresult(int ch, const char* line) {
  if (!from_master(ch, "xhresult")) return 1;
  int reader = std::atoi(lib_word(line, 1));
  if (!master_reader_ok(reader, "xhresult")) return 1;
  nntp_set_noselect(reader, 0);
  if (!chan_isopen(reader)) return 1;
  master_request& r = requests[reader];
  if (r.type < HEAD || r.type > STAT) {
    emsg("Got response for timed out request on chan %d\n", reader);
    return 1;
  }
  char group[300];
  std::snprintf(group, sizeof group, "%s", lib_word(line, 3));
  int type = r.type;
  r.type = NONE;
  if (std::strcmp(group, "$unknown$") == 0) {
    chan_puts(reader, "430 no such article found\r\n");
    return 1;
  }
  char command[400];
  std::snprintf(command, sizeof command, "cmd %s:%d", group, std::atoi(lib_word(line, 4)));
  ncmd_master_rerun(1);
  ncmd_master_rerun_id(r.msgid);
  switch (type) {
    case HEAD: ncmd_head(reader, command); break;
    case BODY: ncmd_body(reader, command); break;
    case ARTICLE: ncmd_article(reader, command); break;
    default: ncmd_stat(reader, command); break;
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
  nntp_set_noselect(reader, 0);
  if (!chan_isopen(reader)) return 1;
  master_request& r = requests[reader];
  if (r.type != POST) {
    emsg("Got response for timed out post on chan %d\n", reader);
    return 1;
  }
  r.type = NONE;
  poster_posted(reader, std::atoi(reply) == 240);
  std::strcat(reply, "\r\n");
  chan_puts(reader, reply);
  return 1;
}

int slave_xactive(int ch, const char* line) {
  if (!from_master(ch, "xactive")) return 1;
  int gid = std::atoi(lib_word(line, 1));
  int g = group_from_gid(gid);
  if (g < 0) {
    emsg("slave: invalid gid %d, restart slaves\n", gid);
    return 1;
  }
  int low = std::atoi(lib_word(line, 2));
  int high = std::atoi(lib_word(line, 3));
  int count = std::atoi(lib_word(line, 4));
  char cached = lib_word(line, 5)[0];
  char status[2] = {lib_word(line, 6)[0], 0};
  debugmsg("slave: xactive %s %d-%d, %d items, %c\n", group_name(g), low, high, count, cached);
  setstart(g, low);
  setend(g, high);
  setrange(g, count);
  setcached_raw(g, cached);
  if (status[0]) setmod(g, status);
  // The master flushed its index before the notice, but this process's
  // cached index blocks may still hold the group's old chain end: the
  // index is read afresh, not only the group's slot.
  db_group_changed(g);
  return 1;
}

void slave_request_timeout(int ch) {
  master_request* r = request_of(ch);
  if (!r || r->type == NONE || clock_now() <= r->deadline) return;
  emsg("slave: request type %d timed out, master not responding\n", r->type);
  chan_puts(ch, r->type == POST ? "441 post failed, master did not respond\r\n"
                                : "430 no such article found\r\n");
  nntp_set_noselect(ch, 0);
  r->type = NONE;
}
