// The manager words of the first table, the help text and the checkgroups
// file run. The group words are in manager_groups.cpp, the second table in
// manager_maintenance.cpp.
#include "manager/manager_words.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <ctime>
#include <string>

#include "control/checkgroups.h"
#include "control/control.h"
#include "control/nocem.h"
#include "control/pgp.h"
#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "filters/rules.h"
#include "filters/spam.h"
#include "fts/fts.h"
#include "lib/big.h"
#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/dns.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/manager_password.h"
#include "lib/mem.h"
#include "lib/msg.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "mail/confirm.h"
#include "mail/tomail.h"
#include "maint/expire.h"
#include "manager/cmdq.h"
#include "manager/expire_ctl.h"
#include "newsdb/expire_rule.h"
#include "newsdb/hcache.h"
#include "newsdb/head_cache.h"
#include "newsdb/hist_maint.h"
#include "newsdb/item_store.h"
#include "newsdb/part.h"
#include "newsdb/xover_file.h"
#include "nntp/ncmd_article.h"
#include "nntp/ncmd_manager.h"
#include "nntp/ncmd_text.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/chan_output.h"
#include "server/cmdstat.h"
#include "server/domain.h"
#include "server/file_show.h"
#include "server/incoming.h"
#include "server/jorsil_link.h"
#include "server/ml.h"
#include "server/pop.h"
#include "server/slave.h"
#include "server/spam_post.h"
#include "server/stats_feed.h"
#include "server/torva_start.h"
#include "server/usage.h"
#include "server/users.h"
#include "store/active_pat.h"
#include "store/bsort.h"
#include "store/db_append.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_purge.h"
#include "store/db_sort.h"
#include "store/db_start.h"
#include "store/dbf.h"
#include "store/group.h"
#include "store/group_dir.h"
#include "store/group_maint.h"
#include "store/match_list.h"
#include "store/pile_rule.h"
#include "upstream/pull.h"
#include "upstream/suck.h"
#include "upstream/suck_queue.h"

namespace {

int number(const char* text) { return lib_atoi(text); }

// Upstream site numbers are given from 1; 0 and below mean the first.
int site_of(const char* text) {
  // Argument 1 gives site 0 and 3 gives site 2. An argument of 0 would give -1, which is raised to
  // 0. Answers add the 1 again, so the manager reads the number as it is given on the line.
  int s = number(text) - 1;
  return s < 0 ? 0 : s;
}

// The format is filled with up to two texts; one with a single %s leaves b unused, which printf
// formatting allows. A line longer than 699 characters is cut by snprintf and still ends in a
// zero, so long arguments shorten the queued command and do not overrun the buffer.
void queue_command(const char* format, const char* a = "", const char* b = "") {
  char line[700];
  std::snprintf(line, sizeof line, format, a, b);
  cmdq_add(line);
}

// The same for commands with one number: the format must hold exactly one %d.
void queue_command_n(const char* format, int n) {
  char line[100];
  std::snprintf(line, sizeof line, format, n);
  cmdq_add(line);
}

// A report: an empty line, the text, then ".".
void send_report(int ch, const string_object* text) {
  // A null text still gives a complete answer, the empty line followed by the dot, so the reader
  // is not left waiting for the end. The text is only read and not freed here; a caller that makes
  // a string for its report has to free it itself, as mw_showblocks does.
  manager_reply(ch, "\r\n");
  if (text) ncmd_text_write_str(ch, text);
  manager_reply(ch, ".\r\n");
}

// A channel number the manager gave, within the table; else the refusal.
bool channel_in_range(int ch, int n) {
  // Accepts 0 to CHAN_SLOTS - 1. The refusal is sent from here, so callers return without a
  // further answer. A true result says only that the number lies within the table, not that the
  // channel is open.
  if (n >= 0 && n < CHAN_SLOTS) return true;
  manager_refusef(ch, "Channel %d is not open\r\n", n);
  return false;
}

// ---- Words that do nothing ----------------------------------------------------------

int mw_nothing(int, const manager_line&) { return 1; }

// ---- Upstream and the background queues ---------------------------------------------

int mw_update(int, const manager_line& m) {
  int n = number(m.arg1);
  // The queue counts sites from 0: an argument of 3 queues "update 2", the same command that
  // update3 queues without an argument. Numbers of 0 and below are passed on unchanged and not
  // raised to 0 as in site_of, so 0 and 1 both queue "update 0".
  queue_command_n("update %d", n > 0 ? n - 1 : n);
  return 1;
}
int mw_update2(int, const manager_line&) {
  cmdq_add("update 1");
  return 1;
}
int mw_update3(int, const manager_line&) {
  cmdq_add("update 2");
  return 1;
}
int mw_update4(int, const manager_line&) {
  cmdq_add("update 3");
  return 1;
}

// Two stores are emptied, the queue that showqueue lists and the state kept by the pull code; the
// log line is flushed between the two.
int mw_update_clear(int ch, const manager_line&) {
  suck_queue_clear();
  imsg_flush("Pull clear\n");
  pull_clear();
  manager_reply(ch, "Cleared update queue\r\n");
  return 1;
}

int mw_getnames(int ch, const manager_line& m) {
  // A zero result is the refusal. When the request is taken, nothing is sent from here.
  if (!getnames(number(m.arg1))) manager_reply(ch, "481 Already busy, sorry!\r\n");
  return 1;
}

int mw_getgroups(int ch, const manager_line& m) {
  // The length decides what the argument is. Up to two characters are a site number: "2" queues
  // "getgroups 1" and is answered as suck 2, and an empty argument goes this way too. Three or
  // more are a host name and queue getactive, so even "100" would be taken for a host.
  if (std::strlen(m.arg1) < 3) {
    int s = site_of(m.arg1);
    queue_command_n("getgroups %d", s);
    manager_replyf(ch, "Queueing active file update for suck %d\r\n", s + 1);
  } else {
    queue_command("getactive %s", m.arg1);
    manager_replyf(ch, "Queueing active file update from host (%s)\r\n", m.arg1);
  }
  return 1;
}

int mw_matchgroups(int ch, const manager_line& m) {
  int s = site_of(m.arg1);
  // The queued command is still called trimgroups. The manager word of that name no longer queues
  // it and only points to this one.
  queue_command_n("trimgroups %d", s);
  manager_replyf(ch, "Queueing active file matchgroups for suck %d\r\n", s + 1);
  return 1;
}

// Changes no group and queues nothing; it stays in the table to answer with the word that took its
// place.
int mw_trimgroups(int ch, const manager_line&) {
  manager_reply(ch, " OBSOLETE command\r\n");
  manager_reply(ch, " trimgroups has been replaced by matchgroups\r\n");
  manager_reply(ch, " which will also add and modify groups\r\n");
  return 1;
}

int mw_matchsite(int ch, const manager_line& m) {
  // Testing the second argument is enough, as it is empty both when the line has one argument and
  // when it has none. The refusal goes first and the example after it, because the example text
  // continues the refusal's sentence.
  if (!m.arg2[0]) {
    manager_refuse(ch, "You must specify the site and the groups or *\r\n");
    manager_reply(ch, ", e.g.  kestrick matchsite news.example.com \"comp.*,rec.*\"\r\n");
    return 1;
  }
  queue_command("matchsite %s %s", m.arg1, m.arg2);
  manager_replyf(ch, "Queueing matchsite site=%s groups=%s\r\n", m.arg1, m.arg2);
  return 1;
}

// The table leads here from trimfile as well as from matchfile.
int mw_matchfile(int ch, const manager_line& m) {
  matchfile(ch, m.arg1);
  return 1;
}

int mw_checkgroups(int ch, const manager_line& m) {
  // Sent before the file is looked at, so the way back from unwanted deletes is on the manager's
  // screen ahead of any result, and also when no file was named.
  manager_reply(ch, "You can use kestrick undelete \"group.names.*\" to undo any unwanted deletes\r\n");
  if (!m.arg1[0])
    manager_refuse(ch, "  You must specify the checkgroups file\r\n");
  else
    checkgroups_file(ch, m.arg1);
  return 1;
}

// Sends the queue lines as suck_queue_line returns them, between the empty line and the dot that
// send_report would write; an empty queue gives just those two.
int mw_showqueue(int ch, const manager_line&) {
  manager_reply(ch, "\r\n");
  int n = suck_queue_count();
  for (int i = 0; i < n; i++) manager_reply(ch, suck_queue_line(i));
  manager_reply(ch, ".\r\n");
  return 1;
}

int mw_isbusy(int ch, const manager_line&) {
  manager_reply(ch, isbusy());
  return 1;
}

// Starts nothing. It answers with the two words that do the work: doupgrade, from the table in
// manager_maintenance.cpp, and update.
int mw_upgrade(int ch, const manager_line&) {
  manager_refuse(ch, " ** WRONG COMMAND, use DOUPGRADE to upgrade the database\r\n");
  manager_reply(ch, " ** or use UPDATE to fetch new items\r\n");
  return 1;
}

// ---- Articles ---------------------------------------------------------------------------

int mw_showinfo(int ch, const manager_line& m) {
  item_info(ch, m.arg1, m.arg2);
  return 1;
}
int mw_copy_group(int ch, const manager_line& m) {
  group_copy(ch, m.arg1, m.arg2);
  return 1;
}
int mw_copy_item(int ch, const manager_line& m) {
  // The order changes here: the second word of the line is the number and goes last, while the
  // third goes before it as text.
  item_copy(ch, m.arg1, m.arg3, number(m.arg2));
  return 1;
}
// The thread and subject words: the text is the chopped rest of the line
// (kestrick ends it with a blank).
int mw_copy_thread(int ch, const manager_line& m) {
  // In all six words the last two texts are the subject and the thread text, and the one not in
  // use is empty. The closing flag is 0 for the copies and 1 for the moves and deletes. The number
  // for lib_rest_chop says where the text begins: 5 after two arguments, 4 after one.
  subject_copy(ch, m.arg1, m.arg2, "", lib_rest_chop(m.line, 5), 0);
  return 1;
}
int mw_move_thread(int ch, const manager_line& m) {
  subject_copy(ch, m.arg1, m.arg2, "", lib_rest_chop(m.line, 5), 1);
  return 1;
}
int mw_delete_thread(int ch, const manager_line& m) {
  // A delete is a move without a target: the flag is 1 and the second group is empty. With only
  // one argument ahead of it, the text begins one word earlier than in copy_thread.
  subject_copy(ch, m.arg1, "", "", lib_rest_chop(m.line, 4), 1);
  return 1;
}
int mw_copy_subject(int ch, const manager_line& m) {
  // The text gets a string of its own that lives until subject_copy has returned, so the pointer
  // from c_str stays valid throughout the call.
  std::string subject = lib_rest_chop(m.line, 5);
  subject_copy(ch, m.arg1, m.arg2, subject.c_str(), "", 0);
  return 1;
}
int mw_move_subject(int ch, const manager_line& m) {
  std::string subject = lib_rest_chop(m.line, 5);
  subject_copy(ch, m.arg1, m.arg2, subject.c_str(), "", 1);
  return 1;
}
int mw_delete_subject(int ch, const manager_line& m) {
  std::string subject = lib_rest_chop(m.line, 4);
  subject_copy(ch, m.arg1, "", subject.c_str(), "", 1);
  return 1;
}
int mw_backup_groups(int ch, const manager_line& m) {
  backup_groups(ch, m.arg1);
  return 1;
}
int mw_remove_tree(int ch, const manager_line&) {
  spool_remove_tree(ch);
  return 1;
}

// ---- Groups handled by the command processor ------------------------------------------

int mw_showgroup(int ch, const manager_line& m) {
  showgroup_list(ch, m.arg1, m.arg2, m.arg3);
  // The usage line is sent on each call, after the list, and not only when arguments are absent.
  manager_reply(ch, " Usage: showgroup group.name [yyyy/mm/dd yyyy/mm/dd]\n");
  return 1;
}

int mw_export_active(int ch, const manager_line&) {
  // Sent before the file is written, so it announces the start and says nothing of the result.
  manager_reply(ch, "Writing INN format active file to active.inn\r\n");
  export_active();
  return 1;
}

int mw_diskuse(int ch, const manager_line& m) {
  // Without an argument all groups are meant. The pattern used is repeated in the answer, so the
  // manager sees the "*" that was put in.
  const char* pattern = m.arg1[0] ? m.arg1 : "*";
  int groups = 0, articles = 0;
  // This call fills groups and articles through its pointers and so needs a statement of its own:
  // inside the reply below, the counts might be read before they were set, as the order in which
  // arguments are evaluated is not fixed. The total is in tenths of the k shown: 12345 prints as
  // 1234k, the remainder dropped.
  long hundreds = diskuse(ch, &groups, pattern, &articles);
  manager_replyf(ch, "%d groups matched {%s} total %ldk bytes %d articles\r\n", groups, pattern,
                 hundreds / 10, articles);
  return 1;
}

int mw_group_write(int, const manager_line&) {
  group_save();
  return 1;
}
int mw_cacheall(int, const manager_line& m) {
  cacheall(number(m.arg1));
  return 1;
}
int mw_fixnames(int ch, const manager_line&) {
  // The repair runs while the arguments of the reply are worked out, so by the time the line is
  // sent it is done and its count is known.
  manager_replyf(ch, "Fixed active.names file, %d deleted records\r\n", fixnames());
  return 1;
}
int mw_stats_groups(int ch, const manager_line& m) {
  send_report(ch, stats_groups(m.arg1));
  return 1;
}
int mw_stats_groups_clear(int ch, const manager_line&) {
  stats_groups_clear();
  manager_reply(ch, "stats_groups cleared\r\n");
  return 1;
}
int mw_too_old_ignore(int, const manager_line&) {
  too_old_ignore();
  return 1;
}
// Serves test_read and test_group alike.
int mw_test_read(int ch, const manager_line& m) {
  group_read_test(ch, m.arg1);
  return 1;
}
int mw_resetall(int ch, const manager_line&) {
  manager_reply(ch, " running check_index instead as it's safer\r\n");
  // The same call that check_index in the second table makes. real_resetall is a word of its own
  // with another handler.
  check_index();
  return 1;
}

// ---- Feeds, filters and gateways ---------------------------------------------------------

int mw_reque(int, const manager_line&) {
  feed_queue_all();
  return 1;
}

int mw_refeed(int ch, const manager_line& m) {
  int n = feed_find(m.arg1);
  // A negative number means that no feed has this name. It is answered and left here, so the
  // expire process is asked only with a number that feed_find gave.
  if (n < 0) {
    manager_replyf(ch, "500 Feed (%s) not found\r\n", m.arg1);
    return 1;
  }
  // A refused request (an expire runs already) is no refeed.
  if (!expire_request_refeed(n)) {
    manager_reply(ch, "481 Already busy, sorry!\r\n");
    return 1;
  }
  manager_reply(ch, "Refeed has been queued, watch progress with status.\r\n");
  return 1;
}

// 1, or 0 when the second argument says "off".
int on_unless_off(const char* word) {
  // One character more than the count given to strncpy0, for the closing zero.
  char lower[MANAGER_WORD_MAX + 1];
  strncpy0(lower, word, MANAGER_WORD_MAX);
  lib_lower(lower);
  // The word is lowered first, so "OFF" works as well. The search finds "off" anywhere in it, so
  // "office" also switches off, while an empty or any other word means on. Hence "logchan 5"
  // starts a trace and "logchan 5 off" ends it.
  return std::strstr(lower, "off") ? 0 : 1;
}

int mw_logfeed(int, const manager_line& m) {
  logfeed(m.arg1, on_unless_off(m.arg2));
  return 1;
}
int mw_stats_out(int ch, const manager_line&) {
  send_report(ch, feed_stats_report());
  return 1;
}
int mw_out_clear(int, const manager_line&) {
  feed_stats_clear();
  return 1;
}
int mw_show_filter(int ch, const manager_line&) {
  show_filter(ch);
  return 1;
}
int mw_spam_age(int, const manager_line&) {
  spam_age();
  return 1;
}
int mw_spam_postshow(int ch, const manager_line&) {
  manager_reply(ch, spam_post_show());
  return 1;
}
int mw_spam_postclear(int, const manager_line&) {
  spam_post_clear();
  return 1;
}
int mw_rules_reload(int ch, const manager_line&) {
  rules_reload(ch);
  return 1;
}
int mw_rules_trace(int ch, const manager_line& m) {
  rules_trace(ch, m.arg1, m.arg2);
  return 1;
}
int mw_rules_group(int ch, const manager_line& m) {
  rules_group(ch, m.arg1, m.arg2);
  return 1;
}
int mw_show_tomail(int ch, const manager_line&) {
  manager_reply(ch, "\r\n");
  show_tomail(ch);
  return 1;
}
int mw_reload_fts(int, const manager_line&) {
  fts_switch();
  return 1;
}

// ---- Expire, spool and store ------------------------------------------------------------

int mw_expire(int ch, const manager_line&) {
  // Goes through the command queue, unlike expire_xover, which asks the expire process at once.
  // The answer therefore speaks of a queued start and cannot tell whether an expire is already
  // running.
  cmdq_add("expire");
  manager_reply(ch, "    Expire queued to start\r\n");
  return 1;
}

int mw_expire_groups(int ch, const manager_line& m) {
  queue_command("expire_groups %s", m.arg1);
  manager_reply(ch, "    Expire_groups queued to start\r\n");
  return 1;
}

int mw_expire_xover(int ch, const manager_line&) {
  // The request is made here directly, so its result is known at once and selects the answer:
  // nonzero is taken, zero is busy.
  manager_reply(ch, expire_request_xover() ? "    Expire Xover queued to start\r\n"
                                           : "481 Already busy, sorry!\r\n");
  return 1;
}

int mw_resort_index(int, const manager_line&) {
  // The same command that rebuild_index in the second table queues behind its rebuild, so the sort
  // can also be run by itself.
  cmdq_add("resort_index");
  return 1;
}
int mw_rebuild(int, const manager_line&) {
  hist_rebuild();
  return 1;
}
int mw_bucket_sort(int, const manager_line& m) {
  bsort_queue(number(m.arg1));
  return 1;
}
int mw_buckets_sort(int, const manager_line&) {
  buckets_sort();
  return 1;
}
int mw_pile_sort(int, const manager_line& m) {
  bsort_queue_pile(number(m.arg1));
  return 1;
}
int mw_pile_move(int ch, const manager_line& m) {
  pile_move(ch, m.arg1, m.arg2);
  return 1;
}
int mw_purge_one(int, const manager_line& m) {
  purge_one(number(m.arg1));
  return 1;
}
int mw_purge_scan(int, const manager_line& m) {
  db_purge_scan_now(number(m.arg1));
  return 1;
}
int mw_purge_items(int, const manager_line&) {
  Purge_items();
  return 1;
}
int mw_setused(int ch, const manager_line&) {
  // The correction must come before the value is read for the answer below, or the manager would
  // be shown the old figure.
  db_correct_used();
  manager_reply(ch, "181 Use kestrick check_buckets if this value is still not right\r\n");
  // The stored figure is divided by 1000 for the MB shown, and the remainder is dropped: 2500
  // prints as 2 MB.
  manager_replyf(ch, "181 Setting diskuse to %ld MB\r\n", diskuse_get() / 1000);
  return 1;
}
int mw_showdbn(int ch, const manager_line&) {
  send_report(ch, showdbn());
  return 1;
}
int mw_showpiles(int ch, const manager_line&) {
  showpiles(ch);
  return 1;
}
int mw_showdisks(int ch, const manager_line&) {
  send_report(ch, showdisks());
  return 1;
}
int mw_choose(int, const manager_line&) {
  db_choose_bucket();
  return 1;
}
int mw_trim_range(int, const manager_line&) {
  trim_range();
  return 1;
}
int mw_check_group(int, const manager_line& m) {
  check_group(m.arg1);
  return 1;
}
int mw_debug_group(int, const manager_line& m) {
  debug_index_show(m.arg1);
  return 1;
}
int mw_free_gindex(int, const manager_line&) {
  free_gindex();
  return 1;
}
int mw_part_showindex(int ch, const manager_line&) {
  part_showindex(ch);
  return 1;
}
int mw_trace_expire(int, const manager_line& m) {
  trace_expire(m.arg1);
  return 1;
}
int mw_hcache_status(int ch, const manager_line&) {
  manager_reply(ch, hcache_status());
  return 1;
}
int mw_rebuild_hcache(int, const manager_line&) {
  rebuild_hcache();
  return 1;
}
int mw_clear_cache(int, const manager_line&) {
  head_cache_clear();
  return 1;
}
int mw_hist_analyze(int, const manager_line&) {
  hist_analyze();
  return 1;
}
int mw_fileonly(int, const manager_line&) {
  fileonly();
  return 1;
}

// Kept between commands because speed_test takes no argument to say on or off. It starts off, so
// the first use in a process begins junking and the second ends it.
bool junking = false;

int mw_speed_test(int, const manager_line&) {
  // Flipped before it is used, so that the log line and the call below both speak of the new
  // state.
  junking = !junking;
  emsg(junking ? "Speed test, junking articles\n" : "Speed test finished\n");
  speed_test(junking ? 1 : 0);
  return 1;
}

// ---- Server, channels, access and limits ---------------------------------------------------

// Each file a reload refused, as a refusal naming the file and why; 1
// when there was one.
bool refusals_answer(int ch) {
  // Takes the refusals collected since the last take. Each is answered on its own line, and the
  // result tells the caller whether it may still report success.
  std::vector<std::string> refused = conf_refusals_take();
  for (const std::string& why : refused)
    manager_refusef(ch, "not reloaded, the one in force stays: %s\r\n", why.c_str());
  return !refused.empty();
}

int mw_reload(int ch, const manager_line&) {
  // The result is dropped on purpose: refusals left over from an earlier load would otherwise be
  // answered as if this reload had caused them.
  conf_refusals_take();
  config_reload();
  // Loaded before the refusals are collected, so that a refusal met here is part of the answer
  // too.
  expire_rules_load();
  if (refusals_answer(ch))
    manager_reply(ch, " the other files reloaded \r\n");
  else
    manager_reply(ch,
                  " torva.conf, newsfeeds.conf, access.conf, control.conf, expire.conf, nocem.conf "
                  "reloaded \r\n");
  user_cache_flush();
  users_dat_check();
  control_conf_check();
  nocem_load();
  // The welcome text and the channel figure below are copied out of the configuration, so they
  // have to be set again after config_reload; until then the old values would stay in use.
  nntp_set_welcome(config_str(cfg::WELCOME));
  big_mem_channels(int(config_num(cfg::BIG_NGROW)));
  domain_load();
  pull_init();
  return 1;
}

int mw_reload_access(int ch, const manager_line&) {
  imsg_flush("Reload access.conf\n");
  // Emptied first for the same reason as in mw_reload: what refusals_answer reports must come from
  // the access_load that follows.
  conf_refusals_take();
  access_load();
  if (!refusals_answer(ch)) manager_reply(ch, " access.conf reloaded\r\n");
  return 1;
}

// exit ends the process it is sent to: in a group jorsil starts it again.
int mw_exit(int ch, const manager_line&) {
  // The answer depends on where the word was sent. A slave tells how to end the whole group, since
  // this word stops only the slave itself.
  if (is_slave())
    manager_reply(ch, "SLAVE EXITING, USE:\r\n    kestrick -s 0 shutdown \r\n to shutdown jorsil and "
                      "slaves.\r\n");
  else
    manager_reply(ch, " Exiting \r\n");
  wmsg_flush("ncmd: Exit requested, flushing files\n");
  // The false stands for this process alone; mw_shutdown makes the same call with true for the
  // whole group. In both, the stop waits for the answer, so the reply above must be sent first.
  torva_stop_after_answer(ch, false);
  return 1;
}

// shutdown ends the whole group (a slave hands it to its master): the
// answer leaves first.
int mw_shutdown(int ch, const manager_line&) {
  manager_reply(ch, is_master() ? " Shutting down jorsil, the master and the slaves \r\n"
                                : " Shutting down \r\n");
  wmsg_flush("ncmd: Shutdown requested, flushing files\n");
  torva_stop_after_answer(ch, true);
  // The slaves end: none will confirm anything.
  manager_answer_unsynced();
  return 1;
}

int mw_crash_exit(int, const manager_line&) {
  // Goes straight to torva_exit with its own place in the source. No answer is sent and no stop is
  // arranged for after one, as exit and shutdown do.
  torva_exit("crash_exit", __FILE_NAME__, __LINE__);
  return 1;
}

int mw_killslaves(int, const manager_line&) {
  slaves_shutdown();
  // The slaves end: none will confirm anything.
  manager_answer_unsynced();
  return 1;
}

// The password file keeps the first word of 19 characters: a longer one
// would be cut when read back and lock the manager out.
constexpr size_t PASSWORD_MAX = 19;

int mw_password(int ch, const manager_line& m) {
  size_t n = std::strlen(m.arg1);
  // A length of 19 is accepted and 20 refused. An empty argument is refused as well, so the word
  // sent alone cannot blank the password.
  if (n == 0 || n > PASSWORD_MAX) {
    manager_refuse(ch, "Password not changed, it must be 1 to 19 characters without blanks\r\n");
    return 1;
  }
  // Only a failed write is answered from here; a successful change sends no text.
  if (!manager_password_set(m.arg1))
    manager_refuse(ch, "Password not changed, kestrick.pass could not be written\r\n");
  return 1;
}

int mw_pause(int ch, const manager_line& m) {
  // The reason is the rest of the line and may hold several words. The answer shows what
  // incoming_pause_reason gives back, so the manager sees the reason now in force and not an echo
  // of the line.
  incoming_pause(1, lib_rest(m.line, 2));
  manager_replyf(ch, "Pausing incoming feeds, reason (%s) \r\n", incoming_pause_reason());
  return 1;
}
int mw_pause_ihave(int ch, const manager_line& m) {
  // Uses a switch separate from that of pause, which is why there is an unpause word for each.
  incoming_pause_ihave(1, lib_rest(m.line, 2));
  manager_replyf(ch, "Pausing incoming IHAVE feeds, reason (%s) \r\n", incoming_pause_reason());
  return 1;
}
int mw_unpause(int ch, const manager_line&) {
  // The same switch that the rebuild words of the second table set with 1, so this word acts on
  // their pause too and not only on one made by hand.
  incoming_pause(0, "");
  manager_reply(ch, "Un Pausing incoming feeds\r\n");
  return 1;
}
int mw_unpause_ihave(int ch, const manager_line&) {
  incoming_pause_ihave(0, "");
  manager_reply(ch, "Un Pausing incoming IHAVE feeds\r\n");
  return 1;
}
int mw_stop_xactive(int, const manager_line&) {
  slave_xactive_stop(1);
  return 1;
}
int mw_start_xactive(int, const manager_line&) {
  // The switch says stopped, so 0 is the start and 1, in the word above, the stop.
  slave_xactive_stop(0);
  return 1;
}

int mw_accept(int ch, const manager_line& m) {
  int socket = number(m.arg1);
  // The number is a socket and not a channel, so channel_in_range has no part here. A negative
  // result is the refusal; when the socket is taken, nothing is sent from here.
  if (nntp_adopt(socket, m.arg2, m.arg3) < 0) manager_refusef(ch, "Socket %d refused\r\n", socket);
  return 1;
}

// Reading the manager's own channel from inside its command would hand
// the same line over again, without end.
int mw_channel_read(int ch, const manager_line& m) {
  int n = number(m.arg1);
  // The range comes first, so that no number outside the table reaches chan_isopen or
  // chan_read_input. The refusal has been sent when this is false.
  if (!channel_in_range(ch, n)) return 1;
  if (!chan_isopen(n)) {
    manager_refusef(ch, "Channel %d is not open\r\n", n);
    return 1;
  }
  if (n == ch) {
    manager_refusef(ch, "Channel %d is this connection, not read\r\n", n);
    return 1;
  }
  chan_read_input(n);
  return 1;
}

int mw_disconnect(int ch, const manager_line& m) {
  int n = number(m.arg1);
  if (!channel_in_range(ch, n)) return 1;
  // One of the two states is enough: a channel opened outward can be closed even while chan_isopen
  // says no. The manager's own channel is not excluded, as it is in channel_read.
  if (!chan_isopen(n) && !chan_opened_outward(n)) {
    manager_refusef(ch, "Channel %d is not open\r\n", n);
    return 1;
  }
  chan_close_clear(n);
  return 1;
}

int mw_logchan(int ch, const manager_line& m) {
  int n = number(m.arg1);
  // Only the range is tested and not whether the channel is open, so tracing can also be set for a
  // channel that is not open now. Without a second argument tracing is switched on.
  if (channel_in_range(ch, n)) chan_set_trace(n, on_unless_off(m.arg2));
  return 1;
}

int mw_sendlogx(int ch, const manager_line&) {
  // Sent before the channel becomes a log listener, so that the answer stands ahead of the log
  // lines.
  manager_reply(ch, "ok\r\n");
  log_listener_add(ch);
  return 1;
}

int mw_showcon(int ch, const manager_line&) {
  manager_replyf(ch, "%s\r\n", chan_summary());
  return 1;
}
int mw_showusers(int ch, const manager_line&) {
  usage_report(ch);
  return 1;
}
int mw_users_clear(int, const manager_line&) {
  // Usage figures and the POP side's cache are kept apart, so each has to be cleared by its own
  // call.
  usage_clear();
  pop_cache_clear();
  return 1;
}
int mw_users_clearone(int ch, const manager_line& m) {
  usage_clear();
  // Both caches are asked in statements of their own. Written as one condition with ||, the second
  // call would be skipped whenever the first found the user, and the name would stay in the POP
  // cache.
  bool a = user_cache_forget(m.arg1);
  bool b = pop_cache_forget(m.arg1);
  manager_replyf(ch, a || b ? "User (%s) removed from cache\r\n" : "User (%s) not in cache\r\n",
                 m.arg1);
  return 1;
}

int mw_test_access(int ch, const manager_line& m) {
  access_grant grant;
  // The one domain argument fills the first two parameters. The outcome goes into the local grant,
  // which is only printed below: the manager's own channel gets no rights from it.
  access_check(m.arg1, m.arg1, m.arg2, m.arg3, &grant);
  manager_replyf(ch, "\tDomain (%s) User (%s) Password (%s)\r\n", m.arg1, m.arg2, m.arg3);
  manager_replyf(ch, "\tRead Groups (%s) (%s)\r\n", grant.can_read ? "true" : "false",
                 grant.read_list.c_str());
  manager_replyf(ch, "\tPost Groups (%s) (%s)\r\n", grant.can_post ? "true" : "false",
                 grant.post_list.c_str());
  manager_replyf(ch, "\t%s\n\t%s \r\n", grant.can_feed ? "Can Ihave" : "No Ihave",
                 grant.authenticated ? "Authorized Access OK" : "NOT Authorized");
  return 1;
}

// ml_login and ml_read leave their text here.
constexpr int ML_TEXT = 400;

int mw_ml_login(int ch, const manager_line& m) {
  int n = number(m.arg1);
  if (!channel_in_range(ch, n)) return 1;
  // Starts empty, so the reply below prints a proper text even if ml_login writes nothing. The
  // numbers 2, 4 and 100 in the call are fixed and cannot be given on the line.
  char text[ML_TEXT] = "";
  ml_login(n, m.arg2, m.arg3, 2, 4, 100, text);
  manager_replyf(ch, "ml: %s\n", text);
  return 1;
}
int mw_ml_add(int ch, const manager_line& m) {
  int n = number(m.arg1);
  if (!channel_in_range(ch, n)) return 1;
  char text[ML_TEXT] = "";
  ml_read(n, 1, number(m.arg2), text);
  manager_replyf(ch, "ml: %s\n", text);
  return 1;
}
int mw_ml_logout(int ch, const manager_line& m) {
  int n = number(m.arg1);
  // A number outside the table has been answered by channel_in_range; a good one is logged out
  // without any text from here.
  if (channel_in_range(ch, n)) ml_logout(n);
  return 1;
}
int mw_ml_flush(int, const manager_line&) {
  ml_flush();
  return 1;
}
int mw_ml_newday(int, const manager_line&) {
  ml_newday();
  return 1;
}
int mw_ml_show(int ch, const manager_line&) {
  ml_show(ch);
  manager_reply(ch,
                "ml_login chan user area, ml_read chan bytes, ml_logout chan, ml_flush, ml_newday, "
                "ml_show\r\n");
  return 1;
}
int mw_report_limit(int ch, const manager_line&) {
  ncmd_text_write_str(ch, ml_exceeded_report());
  return 1;
}
int mw_show_pf(int ch, const manager_line&) {
  pf_show(ch);
  return 1;
}
int mw_dns_show(int ch, const manager_line&) {
  send_report(ch, dns_cache_list());
  return 1;
}
int mw_dns_clear(int ch, const manager_line&) {
  manager_reply(ch, "All cached DNS entries removed.\r\n");
  dns_cache_clear();
  return 1;
}
int mw_loglvl(int, const manager_line& m) {
  log_level_set(m.arg1);
  return 1;
}
int mw_debug(int, const manager_line& m) {
  log_debug_classes_set(m.arg1);
  return 1;
}

// ---- Status, statistics and logs -----------------------------------------------------------

int mw_status(int ch, const manager_line&) {
  manager_reply(ch, "\r\n");
  ncmd_text_write_str(ch, status_report());
  // The warning has to come before the closing dot to belong to the answer, which is why this word
  // writes the empty line and the dot itself and does not use send_report. It goes to the channel
  // only and is not part of the text saved below.
  if (!config_bool(cfg::ALLOW_WORLD)) access_world_warning(ch);
  manager_reply(ch, ".\r\n");
  // The answer is complete by now, so a failed write of the copy shows in the log alone.
  if (!str_save_file(status_report(), log_path("status.log")))
    emsg("Error writing %s \n", log_path("status.log"));
  return 1;
}

int mw_report(int, const manager_line&) {
  manager_report_mail("Manager report");
  return 1;
}
int mw_stats(int ch, const manager_line&) {
  send_report(ch, cmdstat_report());
  return 1;
}
int mw_stats_in(int ch, const manager_line&) {
  send_report(ch, stats_feed_report());
  return 1;
}
int mw_in_clear(int, const manager_line&) {
  stats_feed_clear();
  return 1;
}
int mw_stats_clear(int, const manager_line&) {
  cmdstat_clear();
  return 1;
}
int mw_log(int ch, const manager_line& m) {
  log_tail_show(ch, m.arg1);
  return 1;
}
int mw_showfile(int ch, const manager_line& m) {
  file_show(ch, m.arg1);
  return 1;
}
int mw_speed(int ch, const manager_line&) {
  manager_reply(ch, post_stats());
  return 1;
}
int mw_speed_reset(int ch, const manager_line&) {
  manager_reply(ch, "Speed statistics zeroed\r\n");
  post_stats_reset();
  return 1;
}
int mw_rotate(int ch, const manager_line&) {
  emsg_rotate();
  manager_reply(ch, "Log files rotated, log,in,out.\r\n");
  return 1;
}
int mw_rotate_rej(int, const manager_line&) {
  rej_rotate();
  return 1;
}
int mw_showmem(int ch, const manager_line&) {
  manager_reply(ch, "\r\n");
  ncmd_text_write_str(ch, mem_report());
  // The copy is written before the closing dot goes out. A failure is only logged, and the answer
  // is ended properly in either case.
  if (!str_save_file(mem_report(), log_path("showmem.log")))
    emsg("Error writing %s \n", log_path("showmem.log"));
  manager_reply(ch, ".\r\n");
  return 1;
}
int mw_showblocks(int ch, const manager_line&) {
  manager_reply(ch, "\r\n");
  // block_report fills a string that the caller supplies, so it is made here and has to be freed
  // here once it has been written to the channel.
  string_object* text = str_new();
  block_report(text);
  ncmd_text_write_str(ch, text);
  str_free(text);
  manager_reply(ch, ".\r\n");
  return 1;
}
int mw_memlog(int, const manager_line&) {
  block_report_log();
  return 1;
}
int mw_memdebug_test(int, const manager_line&) {
  mem_check();
  return 1;
}

// ---- Test words ------------------------------------------------------------------------------

int mw_test_parts(int ch, const manager_line& m) {
  char before[600];
  char file[110];
  // Both start at 0, so the reply prints defined numbers even when subject_parts finds none. The
  // two text buffers are needed for the call but are not shown.
  int n = 0, of = 0;
  int r = subject_parts(lib_rest(m.line, 2), before, file, &n, &of);
  manager_replyf(ch, "r=%d, %d/%d\n", r, n, of);
  return 1;
}

int mw_test_parsedate(int ch, const manager_line& m) {
  char text[100];
  // strncpy0 is given one less than the buffer size, which leaves room for the closing zero: at
  // most 99 characters are kept. The date is the first argument, so its text begins at word 3.
  strncpy0(text, lib_rest_chop(m.line, 3), sizeof text - 1);
  time_t t = nntp_date_parse(text);
  struct tm local {};
  char shown[64] = "";
  // localtime_r returns null for a time it cannot express, and shown then stays empty. asctime_r
  // needs room for at least 26 characters and ends its text with a line feed, which appears inside
  // the braces of the answer.
  if (localtime_r(&t, &local)) asctime_r(&local, shown);
  manager_replyf(ch, "Time (%s) %d {%s} \r\n", text, int(t), shown);
  return 1;
}

int mw_test_search(int ch, const manager_line& m) {
  fts_search_test(ch, m.arg1, number(m.arg2));
  return 1;
}
int mw_test_null(int ch, const manager_line&) {
  test_null(ch);
  return 1;
}
int mw_test_xover(int ch, const manager_line&) {
  test_xover(ch);
  return 1;
}
int mw_test_idle(int, const manager_line&) {
  nntp_test_idle(1);
  return 1;
}
int mw_test_idle_off(int, const manager_line&) {
  nntp_test_idle(0);
  return 1;
}
int mw_test_files(int ch, const manager_line&) {
  // Run in a statement of its own so that the two tests follow each other in a fixed order; as
  // arguments of one call they could run either way round.
  int system = lib_test_files();
  manager_replyf(ch, "Max open files on this system %d dbf=%d\r\n", system, test_files());
  return 1;
}
int mw_test_sockets(int ch, const manager_line&) {
  manager_replyf(ch, "Max open sockets on this system %d \r\n", nntp_max_sockets());
  return 1;
}
int mw_test_match(int ch, const manager_line& m) {
  // match_list_at takes no arguments and speaks of the match just tried, so it has to be asked
  // directly after match_list has failed. When neither holds, nothing is answered.
  if (match_list(m.arg1, m.arg2))
    manager_replyf(ch, "Groups matched OK. (%s) (%s)\r\n", m.arg1, m.arg2);
  else if (match_list_at())
    manager_replyf(ch, "@ match detected. (%s) (%s)\r\n", m.arg1, m.arg2);
  return 1;
}
int mw_group_read(int, const manager_line&) {
  imsg("group_read started \n");
  // Twenty reads between two log lines, so the time of a single read can be judged over a longer
  // run.
  for (int i = 0; i < 20; i++) group_read_timed(0);
  imsg("group_read finished \n");
  return 1;
}

// test_idx takes a plain function that gets the text alone, so the channel reaches idx_reply
// through this variable. It is -1 while no test runs.
int idx_channel = -1;
void idx_reply(const char* text) { manager_reply(idx_channel, text); }

int mw_test_idx(int ch, const manager_line& m) {
  idx_channel = ch;
  test_idx(idx_reply, number(m.arg1), number(m.arg2));
  // Reset only after test_idx has returned, so every line it sends during the call still finds the
  // manager's channel.
  idx_channel = -1;
  return 1;
}
int mw_test_gap(int, const manager_line&) {
  test_gap_set();
  return 1;
}
int mw_test_nocem(int ch, const manager_line& m) {
  test_nocem(ch, m.arg1);
  return 1;
}
int mw_test_gup(int, const manager_line&) {
  gup_generate();
  return 1;
}
int mw_test_lastmb(int, const manager_line&) {
  test_lastmb();
  return 1;
}
int mw_test_str(int ch, const manager_line&) {
  manager_replyf(ch, "String test completed %d \r\n", test_str());
  return 1;
}
int mw_hist_corrupt(int, const manager_line&) {
  hist_corrupt();
  return 1;
}
int mw_pgp_test(int ch, const manager_line& m) {
  const char* name = m.arg1[0] ? m.arg1 : "pgp.tst";
  // Only the path is formed here, and nothing is opened until the three tests below have passed.
  // They stop at the first failure: the name, then that the path is a file, and last its length,
  // which is asked only of a real file. A file of exactly config_item_max still passes.
  std::string path = work_path(name);
  // Only a file of the work area itself, and no larger than an article.
  if (!lib_plain_name(name) || path_kind_of(path.c_str()) != path_kind::file ||
      file_length(path.c_str()) > config_item_max()) {
    emsg("pgp_test: {%s} refused, not an article-sized file of the work area\n", name);
    manager_reply(ch, "check torva.log to see if it worked\r\n");
    return 1;
  }
  string_object* text = str_new();
  str_load_file(text, path.c_str());
  // The result is not looked at. The answer is the same line as after a refusal, and both outcomes
  // are to be read in the log.
  pgp_check(text, "");
  str_free(text);
  manager_reply(ch, "check torva.log to see if it worked\r\n");
  return 1;
}

constexpr int TEST_MEM_MAX = 500;
constexpr int TEST_MEM_DEFAULT = 60;

int mw_test_mem(int ch, const manager_line& m) {
  int mb = number(m.arg1);
  // 900 becomes 500, while 0 or a negative number becomes the default of 60. The two limits cannot
  // disturb each other, as the default lies below the cap.
  if (mb > TEST_MEM_MAX) mb = TEST_MEM_MAX;
  if (mb <= 0) mb = TEST_MEM_DEFAULT;
  emsg("Testing memory %d mbytes \n", mb);
  int got = mem_test(mb);
  manager_replyf(ch, "Allocated %d of %d MB's attempted\r\n", got, mb);
  manager_reply(ch, "IT IS ESSENTIAL THAT YOU RESTART TORVA NOW\r\n");
  return 1;
}

int mw_help(int ch, const manager_line&) {
  manager_help(ch);
  return 1;
}

// ---- The table -----------------------------------------------------------------------------------

using enum manager_reach;

// From "cancel" through "upgrade", in lookup order.
constexpr manager_word first_words[] = {
    {"cancel", mw_cancel, master},
    {"update", mw_update, master},
    {"getold", mw_getold, master},
    {"getnames", mw_getnames, master},
    {"test_dofree", mw_nothing, own},
    {"test_parts", mw_test_parts, own},
    {"ml_login", mw_ml_login, own},
    {"ml_add", mw_ml_add, own},
    {"ml_logout", mw_ml_logout, own},
    {"ml_flush", mw_ml_flush, own},
    {"ml_newday", mw_ml_newday, every},
    {"ml_show", mw_ml_show, own},
    {"bucket_sort", mw_bucket_sort, master},
    {"buckets_sort", mw_buckets_sort, master},
    {"pile_sort", mw_pile_sort, master},
    {"debug_group", mw_debug_group, own},
    {"test_access", mw_test_access, own},
    {"export_active", mw_export_active, master},
    {"diskuse", mw_diskuse, own},
    {"getgroups", mw_getgroups, master},
    {"trimgroups", mw_trimgroups, own},
    {"matchgroups", mw_matchgroups, master},
    {"matchsite", mw_matchsite, master},
    {"trimfile", mw_matchfile, master},
    {"sendlogx", mw_sendlogx, own},
    {"matchfile", mw_matchfile, master},
    {"checkgroups", mw_checkgroups, master},
    {"remove_tree", mw_remove_tree, master},
    {"purge_one", mw_purge_one, master},
    {"purge_scan", mw_purge_scan, master},
    {"part_showindex", mw_part_showindex, own},
    {"test_parsedate", mw_test_parsedate, own},
    {"purge_items", mw_purge_items, master},
    {"disconnect", mw_disconnect, own},
    {"show_filter", mw_show_filter, own},
    {"show_pf", mw_show_pf, own},
    {"update_clear", mw_update_clear, master},
    {"update2", mw_update2, master},
    {"update3", mw_update3, master},
    {"update4", mw_update4, master},
    {"updateone", mw_updateone, master},
    {"delover", mw_delover, master},
    {"showover", mw_showover, master},
    {"showcached", mw_showcached, master},
    {"showgroup", mw_showgroup, own},
    {"spam_postshow", mw_spam_postshow, own},
    {"spam_postclear", mw_spam_postclear, own},
    {"showgroups", mw_showgroups, master},
    {"morethan", mw_morethan, master},
    {"spawn_exit", mw_nothing, own},
    {"reload_fts", mw_reload_fts, every},
    {"accept", mw_accept, own},
    {"channel_read", mw_channel_read, own},
    {"reload_access", mw_reload_access, every},
    {"reload", mw_reload, every},
    {"shutdown", mw_shutdown, master},
    {"exit", mw_exit, own},
    {"password", mw_password, master},
    {"showusers", mw_showusers, own},
    {"group_write", mw_group_write, master},
    {"showcon", mw_showcon, own},
    {"users_clear", mw_users_clear, every},
    {"users_clearone", mw_users_clearone, every},
    {"memlog", mw_memlog, own},
    {"cacheall", mw_cacheall, master},
    {"memdebug_test", mw_memdebug_test, own},
    {"memdebug_die", mw_memdebug_die, own},
    {"reject", mw_reject, master},
    {"killslaves", mw_killslaves, master},
    {"killitem", mw_killitem, master},
    {"delete_items", mw_delete_items, master},
    {"showinfo", mw_showinfo, own},
    {"rules_reload", mw_rules_reload, master},
    {"rules_trace", mw_rules_trace, master},
    {"rules_group", mw_rules_group, own},
    {"iteminfo", mw_showinfo, own},
    {"status_hcache", mw_hcache_status, own},
    {"report_limit", mw_report_limit, own},
    {"hcache_status", mw_hcache_status, own},
    {"rebuild_hcache", mw_rebuild_hcache, master},
    {"histforget", mw_histforget, master},
    {"cancelitem", mw_cancelitem, master},
    {"killone", mw_killone, master},
    {"logchan", mw_logchan, own},
    {"logfeed", mw_logfeed, master},
    {"rebuild", mw_rebuild, master},
    {"test_search", mw_test_search, own},
    {"test_null", mw_test_null, own},
    {"resort_index", mw_resort_index, master},
    {"clear_cache", mw_clear_cache, own},
    {"crash_exit", mw_crash_exit, own},
    {"crash_now", mw_crash_now, own},
    {"abort_now", mw_abort_now, own},
    {"expire", mw_expire, master},
    {"expire_groups", mw_expire_groups, master},
    {"expire_xover", mw_expire_xover, master},
    {"debug", mw_debug, own},
    {"fileonly", mw_fileonly, master},
    {"speed_test", mw_speed_test, master},
    {"copy_group", mw_copy_group, master},
    {"copy_item", mw_copy_item, master},
    {"pile_move", mw_pile_move, master},
    {"copy_thread", mw_copy_thread, master},
    {"move_thread", mw_move_thread, master},
    {"delete_thread", mw_delete_thread, master},
    {"copy_subject", mw_copy_subject, master},
    {"move_subject", mw_move_subject, master},
    {"delete_subject", mw_delete_subject, master},
    {"hist_corrupt", mw_hist_corrupt, master},
    {"test_idle", mw_test_idle, own},
    {"pgp_test", mw_pgp_test, master},
    {"spam_age", mw_spam_age, master},
    {"hist_analyze", mw_hist_analyze, own},
    {"test_strings3", mw_test_strings3, own},
    {"test_strings2", mw_test_strings2, own},
    {"test_strings", mw_test_strings, own},
    {"test_user", mw_nothing, own},
    {"test_idle_off", mw_test_idle_off, own},
    {"loglvl", mw_loglvl, own},
    {"cached", mw_cached, master},
    {"read_check", mw_read_check, own},
    {"too_old_ignore", mw_too_old_ignore, master},
    {"test_xover", mw_test_xover, own},
    {"backup_groups", mw_backup_groups, master},
    {"test_read", mw_test_read, own},
    {"test_group", mw_test_read, own},
    {"xcached", mw_xcached, master},
    {"uncached", mw_uncached, master},
    {"xuncached", mw_xuncached, master},
    {"rmgroup", mw_rmgroup, master},
    {"upgrade", mw_upgrade, own},};

// From "stats" through "help", in lookup order.
constexpr manager_word rest_words[] = {
    {"stats", mw_stats, own},
    {"stats_in", mw_stats_in, own},
    {"out_clear", mw_out_clear, master},
    {"in_clear", mw_in_clear, own},
    {"stats_clear", mw_stats_clear, own},
    {"stats_out", mw_stats_out, own},
    {"stats_groups", mw_stats_groups, own},
    {"stats_groups_clear", mw_stats_groups_clear, own},
    {"fixnames", mw_fixnames, master},
    {"test_files", mw_test_files, own},
    {"test_match", mw_test_match, own},
    {"test_sockets", mw_test_sockets, own},
    {"test_sleep", mw_nothing, own},
    {"group_read", mw_group_read, own},
    {"test_idx", mw_test_idx, own},
    {"test_gap", mw_test_gap, own},
    {"test_nocem", mw_test_nocem, master},
    {"test_gup", mw_test_gup, master},
    {"test_mem", mw_test_mem, own},
    {"stop_xactive", mw_stop_xactive, master},
    {"start_xactive", mw_start_xactive, master},
    {"test_lastmb", mw_test_lastmb, master},
    {"free_gindex", mw_free_gindex, own},
    {"check_group", mw_check_group, master},
    {"corrupt_mem", mw_corrupt_mem, own},
    {"test_stack", mw_test_stack, own},
    {"trace_expire", mw_trace_expire, master},
    {"test_str", mw_test_str, own},
    {"test_history", mw_nothing, own},
    {"setused", mw_setused, master},
    {"matchfeed", mw_matchfeed, master},
    {"undelete", mw_undelete, master},
    {"killgroup", mw_killgroup, master},
    {"purgegroups", mw_purgegroups, master},
    {"resetall", mw_resetall, master},
    {"real_resetall", mw_real_resetall, master},
    {"setend", mw_setend, master},
    {"pause", mw_pause, master},
    {"pause_ihave", mw_pause_ihave, master},
    {"trim_range", mw_trim_range, master},
    {"unpause", mw_unpause, master},
    {"unpause_ihave", mw_unpause_ihave, master},
    {"newgroup", mw_newgroup, master},
    {"showdbn", mw_showdbn, own},
    {"showpiles", mw_showpiles, own},
    {"showdisks", mw_showdisks, own},
    {"choose", mw_choose, master},
    {"status", mw_status, own},
    {"showqueue", mw_showqueue, own},
    {"showmem", mw_showmem, own},
    {"showblocks", mw_showblocks, own},
    {"isbusy", mw_isbusy, own},
    {"show_tomail", mw_show_tomail, own},
    {"dns_show", mw_dns_show, own},
    {"dns_clear", mw_dns_clear, own},
    {"speed", mw_speed, own},
    {"speed_reset", mw_speed_reset, own},
    {"log", mw_log, own},
    {"showfile", mw_showfile, own},
    {"rotate", mw_rotate, own},
    {"report", mw_report, own},
    {"rotate_rej", mw_rotate_rej, master},
    {"reque", mw_reque, master},
    {"refeed", mw_refeed, master},
    {"help", mw_help, own},};

// The lines are sent as they stand, each with its own line ending. The single dot closes the
// answer and must stay last. The list is kept by hand and not built from the tables, so a new word
// shows up in the help only when a line is added here.
constexpr const char* help_lines[] = {
    "100 Legal manager commands\r\n",
    "cached wild days                Set a group to cached  \r\n",
    "check_index                     Correct group ranges based on index\r\n",
    "checkgroups                     Process checkgroups file\r\n",
    "clear_cache                     Clear some of the internal caches\r\n",
    "debug chan_read:expire:lib:     Set specific debugging output\r\n",
    "delete_items group.name from to Deletes a range of items in a group\r\n",
    "disconnect n                    Disconnect the specified channel\r\n",
    "diskuse [groupwild]             Show approximate disk use of specified groups\r\n",
    "dns_clear                       Clear cache of ip names/numbers\r\n",
    "dns_show                        Show ip names/numbers in cache\r\n",
    "exit                            Closedown the daemon cleanly\r\n",
    "expire                          Run the expire process\r\n",
    "expire_groups                   Delete all contents of group(s) (runs an expire)\r\n",
    "fixnames                        Check the active.names file and repair\r\n",
    "fixtimes n                      Reset the active.times file to n days ago\r\n",
    "getgroups [n]                   Get any new groups from that suck feed\r\n",
    "getnames                        Get the active.names from our feeder \r\n",
    "getold wildgrp days             Get older news from the feeder\r\n",
    "group_age                       Age all groups one day\r\n",
    "group_merge                     Merge active.add into active.dat\r\n",
    "group_nodup                     Remove duplicate groups in the active file\r\n",
    "killgroup wild.group.name       Actually delete group from active.dat if empty \r\n",
    "killone grpname num             Delete a specific item\r\n",
    "killitem grpname num            Delete a specific item and cross posts\r\n",
    "killitem \"<message_id>\"         Delete by message id, quotes essential\r\n",
    "log                             Display last 50 lines of log file\r\n",
    "loglvl info|debug|flush         Set debug level on the fly\r\n",
    "logchan n                       Create file chan_n.log for channel [n]\r\n",
    "matchfeed                       Delete groups that don't match ME feed\r\n",
    "matchgroups                     Add and remove groups to match the place we suck from\r\n",
    "newgroup name y|m creator desc  Add a new group\r\n",
    "purgegroups                     Remove groups marked as deleted\r\n",
    "rebuild_index                   Delete db index and rebuild from item files, takes hours\r\n",
    "rebuild_hist                    Scan db for items not in the history file\r\n",
    "rebuild_hcache                  Rebuild header cache index\r\n",
    "check_index                     Scan index and correct group ranges\r\n",
    "check_buckets                   Scan buckets and find any missing ones\r\n",
    "refeed                          Send articles again, to create fts index\r\n",
    "reload                          Reload news.conf ...\r\n",
    "reload_fts                      Get a new fts index from disk\r\n",
    "reject                          Reject a specific item from Ihave feed\r\n",
    "remove_lost                     Removes items not in history (medium speed)\r\n",
    "report                          EMail status to manager\r\n",
    "reque                           Requeue builtin feeds \r\n",
    "resetall                        (ONLY FOR NEW SYSTEMS) Clears ALL item numbers\r\n",
    "rmgroup wild.group.name         Mark group as deleted\r\n",
    "rotate                          Rotate the .log files\r\n",
    "setused                         Set Megabytes used \r\n",
    "showcached [rec.*]              Show list of cached news groups \r\n",
    "showmem                         Show mem use in detail\r\n",
    "showqueue                       Show the contents of the update queue\r\n",
    "showusers                       Show users who have been connected and stats\r\n",
    "speed                           Show how fast articles are arriving\r\n",
    "speed_reset                     Reset the counters used above\r\n",
    "speed_test                      THROWS AWAY ARTICLES - TESTING ONLY\r\n",
    "stats_groups                    Show statistics on groups since startup\r\n",
    "stats_in                        Show statistics on incoming news since last expire\r\n",
    "stats_out                       Show statistics on outgoing feeds\r\n",
    "status                          Show what server is doing \r\n",
    "status_hcache                   Show status of body caching\r\n",
    "test_mem                        Check how much mem torva can allocate\r\n",
    "test_files                      Check number of file handles available\r\n",
    "test_sleep n                    Lock up Torva for n seconds\r\n",
    "test_sockets                    Check how many sockets torva can open\r\n",
    "trimgroups n                    Delete groups not on upstream site\r\n",
    "uncached wild                   Set a group to uncached  \r\n",
    "undelete wild.group             Mark deleted groups as normal again\r\n",
    "update                          Start a suck update\r\n",
    "update2                         Start a suck update for suck2\r\n",
    "update3                         Start a suck update for suck3\r\n",
    "updateone wild [n]              Get matching cached groups from suck n\r\n",
    "update_clear                    Clear current update queue\r\n",    "Usage: kestrick -s n            To send command to slave 'n'015\n",
    ".\r\n",
};

}  // namespace

// Gives one section of the words and its length; count must not be null, as it is always written.
// The lengths come from the arrays, so a new row needs no number changed. The rows last as long as
// the program, so callers may keep the pointer.
const manager_word* manager_words_table(manager_section section, int* count) {
  if (section == manager_section::first) {
    *count = int(std::size(first_words));
    return first_words;
  }
  *count = int(std::size(rest_words));
  return rest_words;
}

int manager_words(int ch, const manager_line& m, manager_section section) {
  int count = 0;
  const manager_word* table = manager_words_table(section, &count);
  for (int i = 0; i < count; i++) {
    // The comparison is exact, upper and lower case included, and the first row that fits wins, so
    // of two rows with one name the later would not be reached.
    if (std::strcmp(table[i].name, m.word) != 0) continue;
    // The handler's own result is dropped. The 1 returned below says that the word is known, even
    // when the handler refused it; a 0 leaves the caller free to look elsewhere.
    table[i].handler(ch, m);
    return 1;
  }
  return 0;
}

// Searches the two sections here first and the table of manager_maintenance.cpp last, in the way
// the words are spread over them. Thus "reload" gives every, "status" gives own, and "group_age",
// which only the last table holds, gives master.
manager_reach manager_word_reach(const char* word) {
  for (manager_section section : {manager_section::first, manager_section::rest}) {
    int count = 0;
    const manager_word* table = manager_words_table(section, &count);
    for (int i = 0; i < count; i++)
      if (std::strcmp(table[i].name, word) == 0) return table[i].reach;
  }
  // The default for a word that no table knows. The result of the call below can be ignored,
  // because it leaves reach untouched when it finds nothing.
  manager_reach reach = manager_reach::own;
  manager_maintenance_reach(word, &reach);
  return reach;
}

void manager_help(int ch) {
  for (const char* line : help_lines) manager_reply(ch, line);
}

void checkgroups_file(int ch, const char* file) {
  // The path is formed before the name is judged because the refusal below prints it too; forming
  // it opens nothing.
  const char* path = config_path(file);
  // The file must lie in the configuration directory itself.
  bool plain = !std::strpbrk(file, "/\\") && std::strcmp(file, "..") != 0;
  // A name that is not plain never reaches fopen. It leaves f null just as a failed open does, so
  // both cases share the refusal below.
  FILE* f = plain ? std::fopen(path, "r") : nullptr;
  if (!f) {
    // The log tells the two cases apart, while the manager gets the same line for both.
    if (plain)
      filemsg("Cannot read checkgroups file %s\n", path);
    else
      emsg("Checkgroups file {%s} refused, not in the config directory\n", file);
    manager_refusef(ch, "Cannot read {%s}, it must be in the config directory\r\n", path);
    return;
  }
  string_object* text = str_new();
  char line[600];
  // At most 594 characters are read at a time, which fits the buffer with room to spare. A longer
  // line comes in parts, each of which is ended as a line of its own: 1000 characters become lines
  // of 594 and 406.
  while (std::fgets(line, 595, f)) {
    // Cuts at the first CR or LF, so files with either kind of line ending give the same text once
    // the CR LF is added below. Where there is neither, as on a last line without an end, this
    // writes a zero over the zero already there.
    line[std::strcspn(line, "\r\n")] = 0;
    str_append(text, line);
    str_append(text, "\r\n");
  }
  std::fclose(f);
  // Has to be set before checkgroups_apply, which is handed the text alone and no sender with it.
  control_sender_any();
  checkgroups_apply(text);
  str_free(text);
  manager_reply(ch, "File processed ok, check check.log for details \r\n");
  // Comes last, so that the save takes in the group changes the run has made. The early return
  // above skips it, since nothing has been changed by then.
  manager_groups_save(ch);
}
