// The master's side of the slave link: the slave table, the batch of
// notices for all slaves, and the xtslave words.
#include "server/slave.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/msgid.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "manager/manager.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_expire.h"
#include "server/chan.h"
#include "server/jorsil_link.h"
#include "server/login_fail.h"
#include "server/master.h"
#include "server/torva_start.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_dir.h"

namespace {

constexpr int BATCH_SIZE = 2000;
constexpr int BATCH_SEND = 1500;
// Group ranges wait up to this long for the ones that follow: the slaves
// are woken a few times a second however fast articles come.
constexpr long RANGES_WAIT_MS = 50;
// So many ranges go at once (about 60 KB), well below the output limit.
constexpr size_t RANGES_SEND = 1500;
// A slave's catch-up goes out in pieces while its link's queued output is
// below this: a table of many groups would pass the output limit at once.
constexpr int CATCH_UP_QUEUED = 256 * 1024;
constexpr int WAIT_LOG_ROUND = 3;
constexpr int WAIT_ROUNDS = 90;
constexpr int WAIT_KILL_ROUND = 480;

// One slave the master knows: its link channel (-1 once closed) and number.
struct slave_entry {
  int ch;
  int number;
  int blocked;      // background passes its output has waited, 0 when none
  int catch_up_next = -1;  // the next group of its catch-up, -1 when sent
  int catch_up_end = 0;    // the groups there were when it linked
};

slave_entry slaves[SLAVE_TABLE_MAX];
int slaves_used = 0;
// New groups and buckets, in the order they came.
std::string batch;
// The newest range of each group (by gid) changed since the last flush, in
// the order of their first change: a group that takes many articles is
// told once. They go after the lines of `batch`, which name what they may
// point into.
std::vector<int> ranged;
std::unordered_map<int, group_range_notice> ranges;
long flushed_ms = 0;  // mono_ms of the last flush
bool xactive_stopped = false;
// Groups made since this process started, with the status given. A slave
// reads the group table before it links, so one linking later is told of
// them again.
std::map<std::string, std::string> groups_made;

// A manager's answer held until every slave linked at the time has applied
// the notices sent before it: each slave answers the token on its link,
// which carries the lines in order.
struct sync_slave {
  int ch;         // the slave's link channel
  int number;     // its slave number
  bool answered;  // it confirmed
  bool gone;      // its link closed first; it is told again when it links
};
struct sync_wait {
  int manager;     // the manager's channel
  long token;
  time_t deadline;
  std::vector<sync_slave> slaves;
};
std::vector<sync_wait> sync_waits;
long sync_token = 0;

bool have_slaves() {
  for (int i = 0; i < slaves_used; i++)
    if (slaves[i].ch >= 0) return true;
  return false;
}

void batch_add(const char* line) {
  if (!have_slaves()) return;
  if (batch.size() + std::strlen(line) > BATCH_SIZE) slave_batch_flush();
  batch += line;
  if (batch.size() > BATCH_SEND) slave_batch_flush();
}

bool batch_waits() { return !batch.empty() || !ranged.empty(); }

// The words each side may send: the master's orders come only over a
// slave's own master link; a slave's requests never do.
enum class side { from_master, from_slave };

struct xtslave_word {
  const char* name;
  side from;
};

constexpr xtslave_word xtslave_words[] = {
    {"setslave", side::from_slave},   {"xhit", side::from_slave},
    {"xcached", side::from_slave},    {"buildxover", side::from_slave},
    {"db_flush", side::from_slave},   {"xsynced", side::from_slave},
    {"manager", side::from_slave},
    {"newgroup", side::from_master},  {"xbucket", side::from_master},
    {"shutdown", side::from_master},  {"flushstop", side::from_master},
    {"flushstart", side::from_master}, {"xsync", side::from_master},
    {"cancelreread", side::from_master},
};

// Ranges go to the slaves unless the manager stopped them or they read
// them from the group files.
bool ranges_told() { return !xactive_stopped && !config_bool(cfg::SLAVE_BYFILE); }

void xactive_line(char* line, size_t size, int gid, group_range_notice r) {
  unsigned char s = static_cast<unsigned char>(r.status);
  std::snprintf(line, size, "xactive %d %ld %ld %ld %c %c\r\n", gid, r.low, r.high, r.count,
                r.cached ? r.cached : 'n', s < 32 || s > 127 ? 'y' : r.status);
}

// The order to read the cancels and the index afresh.
void cancel_reread_line(char* line, size_t size) {
  std::snprintf(line, size, "xtslave %s cancelreread\r\n", manager_key());
}

void newgroup_line(char* line, size_t size, const char* name, const char* status, int gid) {
  std::snprintf(line, size, "xtslave %s newgroup %.300s %.20s %d\r\n", manager_key(), name,
                status, gid);
}

const xtslave_word* find_xtslave(const char* word) {
  for (const xtslave_word& w : xtslave_words)
    if (std::strcmp(w.name, word) == 0) return &w;
  return nullptr;
}

bool word_allowed(int ch, const xtslave_word& w) {
  bool on_link = master_is_link(ch) != 0;
  return w.from == side::from_master ? on_link : !on_link;
}

void xcached(const char* name) {
  int life = int(config_num(cfg::LIFE));
  int g = group_find(name);
  if (g < 0) {
    imsg("slave: xcached failed group (%s) \n", name);
    return;
  }
  if (!iscached(g)) {
    if (!inupdate(g)) {
      imsg("Starting an initial suck for group (%s) which slave wants to read\n", name);
      suck_queue_anyone(group_name(g), 0, __FILE_NAME__, __LINE__);
    }
    setinupdate(g, 1);
  }
  if (getlife(g) < life) setlife(g, life);
  setcached(g, 1);
}

// Ends a wait: the slaves that did not answer are named, then the closing
// line goes to the manager.
void sync_end(const sync_wait& w) {
  std::string silent, gone;
  int silent_n = 0, gone_n = 0;
  for (const sync_slave& s : w.slaves) {
    if (s.answered) continue;
    (s.gone ? gone : silent) += " " + std::to_string(s.number);
    (s.gone ? gone_n : silent_n)++;
  }
  char text[600];
  auto tell = [&] {
    wmsg("slave:%s\n", text);
    if (chan_isopen(w.manager)) manager_replyf(w.manager, "%s\r\n", text);
  };
  if (silent_n) {
    std::snprintf(text, sizeof text, " Slave%s%s did not confirm it within %d seconds",
                  silent_n > 1 ? "s" : "", silent.c_str(), SLAVE_SYNC_SECONDS);
    tell();
  }
  if (gone_n) {
    std::snprintf(text, sizeof text, " Slave%s%s lost the link to the master before confirming it",
                  gone_n > 1 ? "s" : "", gone.c_str());
    tell();
  }
  manager_answer_end(w.manager);
}

// Ends the waits that every slave has answered or left.
void sync_finish_answered() {
  for (size_t i = 0; i < sync_waits.size();) {
    bool all = true;
    for (const sync_slave& s : sync_waits[i].slaves) all = all && (s.answered || s.gone);
    if (!all) {
      i++;
      continue;
    }
    sync_wait done = sync_waits[i];
    sync_waits.erase(sync_waits.begin() + long(i));
    sync_end(done);
  }
}

// A slave's answer to a token.
void xsynced(int ch, long token) {
  for (sync_wait& w : sync_waits)
    if (w.token == token)
      for (sync_slave& s : w.slaves)
        if (s.ch == ch) s.answered = true;
  sync_finish_answered();
}

void flushstop() {
  db_close_all();
  db_caches_clear();
  emsg("slave: master process asked us to close database files, waiting...\n");
  emsg_flush();
  nntp_wait_read(master_link(), 300);
  emsg("slave: Starting again\n");
}

// A slave that links late read group files up to a minute old and missed
// the notices sent meanwhile: it is told the range of every group there was
// when it linked (later ones come with the notices), as each is when its
// piece goes, then to read the cancels again (cancel2.dat holds every
// cancel told so far that the index does not), then "xsync 0", after which
// it takes readers.
void catch_up_step(slave_entry& s) {
  if (s.catch_up_next < 0 || s.ch < 0 || !chan_isopen(s.ch) || nntp_outsz(s.ch) >= CATCH_UP_QUEUED) return;
  std::string text;
  char line[200];
  if (ranges_told() && s.catch_up_next < s.catch_up_end) {
    db_sync();  // the ranges point into index records the slave reads
    for (; s.catch_up_next < s.catch_up_end && text.size() < size_t(CATCH_UP_QUEUED); s.catch_up_next++) {
      group_range_notice r{};
      if (!group_range_now(s.catch_up_next, &r)) continue;
      xactive_line(line, sizeof line, group_gid(s.catch_up_next), r);
      text += line;
    }
  }
  if (!ranges_told() || s.catch_up_next >= s.catch_up_end) {
    cancel_reread_line(line, sizeof line);
    text += line;
    std::snprintf(line, sizeof line, "xtslave %s xsync 0\r\n", manager_key());
    text += line;
    s.catch_up_next = -1;
  }
  chan_puts(s.ch, text.c_str());
}

}  // namespace

// ---- The xtslave words -----------------------------------------------------------

int slave_command(int ch, const char* line) {
  // The processes of a group prove themselves with the manager key alone.
  if (manager_login_try(ch, lib_word(line, 1), manager_forms::link) != manager_login::key) {
    login_fail_log(login_kind::manager, "slave: xtslave password failed (%s)\n", "XXXXX");
    manager_password_failed(ch, "xtslave key");
    return 1;
  }
  char word[100];
  std::snprintf(word, sizeof word, "%s", lib_word(line, 2));
  char arg[300];
  std::snprintf(arg, sizeof arg, "%s", lib_word(line, 3));
  const xtslave_word* w = find_xtslave(word);
  if (!w) {
    imsg("xtslave unknown command (%s) \n", word);
    return 1;
  }
  if (!word_allowed(ch, *w)) {
    imsg("xtslave %s is not taken in this direction, ignored from chan %d\n", word, ch);
    return 1;
  }
  chan_set_auth(ch, 1);
  if (std::strcmp(word, "setslave") == 0) {
    slave_add(ch, line);
  } else if (std::strcmp(word, "flushstop") == 0) {
    flushstop();
  } else if (std::strcmp(word, "flushstart") == 0) {
    emsg("slave: Master said we can start again :-)\n");
  } else if (std::strcmp(word, "shutdown") == 0) {
    wmsg_flush("slave: Master asked us to shut down\n");
    master_relays_stop();
    torva_exit("Exit command", __FILE_NAME__, __LINE__);
  } else if (std::strcmp(word, "xhit") == 0) {
    int g = group_find(arg);
    if (g < 0) {
      imsg("slave: xhit failed group (%s) \n", arg);
    } else {
      imsg("Xover hit from slave (%s) \n", arg);
      hitxover(g);
    }
  } else if (std::strcmp(word, "xbucket") == 0) {
    db_bucket_from_master(std::atoi(arg), std::atoi(lib_word(line, 4)), std::atoi(lib_word(line, 5)));
  } else if (std::strcmp(word, "xcached") == 0) {
    xcached(arg);
  } else if (std::strcmp(word, "buildxover") == 0) {
    int g = group_find(arg);
    if (g < 0) {
      imsg("slave: buildxover failed group (%s) \n", arg);
    } else {
      imsg("slave: asked us to re-build xover data for (%s) \n", arg);
      xidle_queue(g);
    }
  } else if (std::strcmp(word, "db_flush") == 0) {
    db_close_files();
  } else if (std::strcmp(word, "cancelreread") == 0) {
    cancel_reread();
  } else if (std::strcmp(word, "xsync") == 0) {
    // The lines before it on the link have been applied; token 0 ends the
    // catch-up after linking (a manager's may come while it goes out).
    if (std::strcmp(arg, "0") == 0) master_caught_up();
    char answer[200];
    std::snprintf(answer, sizeof answer, "xtslave %s xsynced %.40s %d\r\n", manager_key(), arg,
                  slave_id());
    chan_puts(ch, answer);
  } else if (std::strcmp(word, "xsynced") == 0) {
    xsynced(ch, std::atol(arg));
  } else if (std::strcmp(word, "manager") == 0) {
    // A manager word a slave was sent, on a connection of its own.
    manager_relayed(ch, lib_rest(line, 3));
  } else if (std::strcmp(word, "newgroup") == 0) {
    int gid = std::atoi(lib_word(line, 5));
    char status[40];
    std::snprintf(status, sizeof status, "%s", lib_word(line, 4));
    imsg("Creating new group (%s) gid=%d\n", arg, gid);
    // A group told of again at the link is known already: its gid stays.
    if (group_find(arg) < 0) group_force_gid(gid);
    group_create(arg, "slave", status, "");
  }
  return 1;
}

int master_xhlookup(int ch, const char* line) {
  if (master_is_link(ch)) {
    imsg("slave: %s is only taken from a slave, ignored from chan %d\n", "xhlookup", ch);
    return 1;
  }
  char reader[40];
  std::snprintf(reader, sizeof reader, "%s", lib_word(line, 1));
  if (!reader[0] || reader[std::strspn(reader, "0123456789")] ||
      !master_reader_ok(std::atoi(reader), "xhlookup")) return 1;
  char id[MSGID_TEXT_MAX + 1];
  std::snprintf(id, sizeof id, "%s", lib_word(line, 2));
  int g = -1;
  int n = 0;
  char answer[1200];
  // The history keeps the id of a deleted article: the answer names only
  // one the master would serve itself.
  if (id[0] && item_find_id(id, &g, &n) && g >= 0 && !db_is_cancelled(g, n))
    std::snprintf(answer, sizeof answer, "xhresult %s %s %s %d\r\n", reader, id, group_name(g), n);
  else
    std::snprintf(answer, sizeof answer, "xhresult %s %s $unknown$ 0\r\n", reader, id);
  chan_puts(ch, answer);
  return 1;
}

// ---- The slave table ------------------------------------------------------------------

void slave_add(int ch, const char* line) {
  int number = std::atoi(lib_word(line, 3));
  int i = 0;
  while (i < slaves_used && slaves[i].ch >= 0) i++;
  if (i == SLAVE_TABLE_MAX) {
    emsg("slave: slave table full, refusing slave %d\n", number);
    chan_close_queue(ch);
    return;
  }
  if (i == slaves_used) slaves_used++;
  slaves[i] = slave_entry{ch, number, 0, 0, group_count()};
  torva_note_slave_connected();
  chan_set_trusted(ch, 1);
  // Lookups and their answers are small lines, each awaited by a reader.
  nntp_set_nodelay(ch);
  imsg("slave: Connection from slave on port %d, pid=%d\n", ch, number);
  chan_set_idle_limit(ch, MASTER_LINK_IDLE);
  for (const auto& [name, status] : groups_made) {
    int g = group_find(name.c_str());
    if (g < 0 || isdeleted(g)) continue;
    char notice[600];
    newgroup_line(notice, sizeof notice, name.c_str(), status.c_str(), group_gid(g));
    chan_puts(ch, notice);
  }
  catch_up_step(slaves[i]);
}

void slave_catch_up_steps() {
  for (int i = 0; i < slaves_used; i++) catch_up_step(slaves[i]);
}

void slave_lost(int ch) {
  for (int i = 0; i < slaves_used; i++) {
    if (slaves[i].ch != ch || ch < 0) continue;
    slaves[i].ch = -1;
    emsg("slave: Lost connection from SLAVE on channel %d\n", ch);
  }
  if (ch < 0) return;
  // Every channel that closes comes here: a manager that went away waits
  // for nobody, and its slot's next connection is none of its business.
  for (size_t i = 0; i < sync_waits.size();)
    if (sync_waits[i].manager == ch)
      sync_waits.erase(sync_waits.begin() + long(i));
    else
      i++;
  // A manager waiting on this slave hears so now, not at the deadline.
  for (sync_wait& w : sync_waits)
    for (sync_slave& s : w.slaves)
      if (s.ch == ch) s.gone = true;
  sync_finish_answered();
}

int slave_count() {
  int n = 0;
  for (int i = 0; i < slaves_used; i++)
    if (slaves[i].ch >= 0) n++;
  return n;
}

void slave_table_reset() {
  slaves_used = 0;
  batch.clear();
  ranged.clear();
  ranges.clear();
  flushed_ms = 0;
  xactive_stopped = false;
  groups_made.clear();
  sync_waits.clear();
}

// ---- Waiting for the slaves ------------------------------------------------------------

int slave_sync_begin(int manager, time_t now) {
  if (!have_slaves()) return 0;
  slave_batch_flush();
  sync_wait w{manager, ++sync_token, now + SLAVE_SYNC_SECONDS, {}};
  char line[200];
  std::snprintf(line, sizeof line, "xtslave %s xsync %ld\r\n", manager_key(), w.token);
  for (int i = 0; i < slaves_used; i++) {
    int ch = slaves[i].ch;
    if (ch < 0 || !chan_isopen(ch)) continue;
    chan_puts(ch, line);
    w.slaves.push_back(sync_slave{ch, slaves[i].number, false, false});
  }
  if (w.slaves.empty()) return 0;
  sync_waits.push_back(w);
  manager_answer_later(manager);
  return 1;
}

void slave_sync_sweep(time_t now) {
  for (size_t i = 0; i < sync_waits.size();) {
    if (now <= sync_waits[i].deadline) {
      i++;
      continue;
    }
    sync_wait late = sync_waits[i];
    sync_waits.erase(sync_waits.begin() + long(i));
    sync_end(late);
  }
}

// ---- Notices for the slaves ------------------------------------------------------------

void slave_tell_newgroup(const char* name, const char*, const char* status, const char*, int gid) {
  if (!is_reader()) groups_made[name] = status;
  // Without slaves nothing is sent: the password file is not read for each
  // new group of a long list.
  if (!have_slaves()) return;
  char line[600];
  newgroup_line(line, sizeof line, name, status, gid);
  batch_add(line);
}

void slave_tell_xbucket(int fid, int area, int pile) {
  if (!have_slaves()) return;
  char line[200];
  std::snprintf(line, sizeof line, "xtslave %s xbucket %d %d %d\r\n", manager_key(), fid, area,
                pile);
  batch_add(line);
}

void slave_tell_cancel(int group, int number, int flag) {
  if (!have_slaves()) return;
  char line[100];
  std::snprintf(line, sizeof line, "xcancel %d %d %d\r\n", group_gid(group), number, flag ? 1 : 0);
  batch_add(line);
}

void slave_tell_cancel_reread() {
  if (!have_slaves()) return;
  char line[200];
  cancel_reread_line(line, sizeof line);
  batch_add(line);
}

void slave_tell_xactive(int group, long low, long high, long count, char cached, char status) {
  if (!have_slaves() || !ranges_told()) return;
  int gid = group_gid(group);
  bool added = ranges.insert_or_assign(gid, group_range_notice{low, high, count, cached, status}).second;
  if (!added) return;
  ranged.push_back(gid);
  if (ranged.size() >= RANGES_SEND) slave_batch_flush();
}

void slave_xactive_stop(int on) { xactive_stopped = on != 0; }

std::string slave_batch_text() {
  std::string text = batch;
  char line[200];
  for (int gid : ranged) {
    xactive_line(line, sizeof line, gid, ranges[gid]);
    text += line;
  }
  return text;
}

namespace {

void batch_send(long now_ms) {
  if (!batch_waits()) return;
  flushed_ms = now_ms;
  db_sync();  // the ranges point into index records the slaves read
  std::string text = slave_batch_text();
  batch.clear();
  ranged.clear();
  ranges.clear();
  slave_broadcast(text.c_str());
}

}  // namespace

void slave_batch_flush() { batch_send(mono_ms()); }

void slave_batch_pass(long now_ms) {
  if (!batch_waits()) return;
  long due = flushed_ms + RANGES_WAIT_MS;
  if (now_ms >= due)
    batch_send(now_ms);
  else
    nntp_wake_by(due);
}

void slave_broadcast(const char* text) {
  for (int i = 0; i < slaves_used; i++) {
    int ch = slaves[i].ch;
    if (ch < 0) continue;
    if (chan_isopen(ch)) {
      chan_puts(ch, text);
      // Orders leave now, not at the end of a turn that may go on long
      // (an index rebuild, the shutdown's waits).
      nntp_flush(ch);
    } else {
      emsg("slave: Lost connection from SLAVE on channel %d\n", ch);
      slaves[i].ch = -1;
    }
  }
}

// One round per call (once a second): a slave whose output has waited too
// long is reported, and after 480 rounds the launcher is asked to kill it.
// The master never stops serving the others while it waits.
void slave_wait() {
  for (int i = 0; i < slaves_used; i++) {
    slave_entry& s = slaves[i];
    if (s.ch < 0 || !chan_isopen(s.ch)) continue;
    if (!nntp_pending(s.ch) || nntp_flush(s.ch)) {
      s.blocked = 0;
      continue;
    }
    s.blocked++;
    if (s.blocked >= WAIT_LOG_ROUND)
      emsg("Waiting on slave on chan %d, %d/%d\n", s.ch, s.blocked, WAIT_ROUNDS);
    if (s.blocked > WAIT_KILL_ROUND && i <= 100) {
      emsg("FATAL, Slave not responding, attempting to kill it %d, id=%d\n", i, s.number);
      int launcher = launcher_channel();
      if (launcher >= 0) {
        char line[200];
        std::snprintf(line, sizeof line, "xtslave %s kill %d\r\n", manager_key(), s.number);
        chan_puts(launcher, line);
      }
      s.blocked = 0;
    }
  }
}

void slaves_shutdown() {
  char line[200];
  std::snprintf(line, sizeof line, "xtslave %s shutdown\r\n", manager_key());
  slave_broadcast(line);
}

void slaves_run(const char* words) {
  if (!have_slaves()) return;
  std::string text = std::string("fcmd ") + manager_key() + " " + words + "\r\n";
  imsg("slave: every slave runs (%s)\n", manager_log_text(("fcmd - " + std::string(words)).c_str()));
  slave_batch_flush();
  slave_broadcast(text.c_str());
}

void slaves_reload() {
  imsg_flush("Reload slaves\n");
  slaves_run("reload");
}
