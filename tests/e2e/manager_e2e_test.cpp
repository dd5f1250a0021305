// End-to-end: the manager words answered by a real torva on loopback, over a
// raw NNTP connection and through kestrick. The manager adds and deletes
// groups, caches them, lists them, pauses the incoming feed, queues upstream
// work, reloads the configuration, reads a group article by article and
// checks the access rules; numbers and file names he gives are checked
// before use; a long listing arrives whole; exit ends the server in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string& PW = manager_password;
const std::string& done = manager_done;



std::string article(const std::string& group, const std::string& id, const std::string& date) {
  return "From: tester <t@example.org>\r\nNewsgroups: " + group + "\r\nSubject: subject " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date + "\r\nPath: peer!not-for-mail\r\n\r\nbody of " +
         id + "\r\n";
}

// Offers the article by IHAVE; true when it was taken.
bool offer(int fd, const std::string& group, const std::string& id) {
  return ihave(fd, id, article(group, id, date_now())) == "235 article transferred ok\r\n";
}

// The low and high numbers GROUP gives for the group ("" when refused).
std::pair<std::string, std::string> group_range(int fd, const std::string& group) {
  std::string reply = ask(fd, "GROUP " + group + "\r\n");
  std::vector<std::string> w;
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find_first_of(" \r\n", at);
    if (end == std::string::npos) end = reply.size();
    if (end > at) w.push_back(reply.substr(at, end - at));
    at = end + 1;
  }
  if (w.size() < 4 || w[0] != "211") return {"", ""};
  return {w[2], w[3]};
}

// A server with the manager password and the groups (active.dat lines).
struct manager_server : torva_server {
  int fd = -1;

  void begin(const std::string& access, const std::string& groups, const std::string& extra = "") {
    configure(access, extra);
    dir.write("work/active.dat", "TORVA V4.0\n" + groups);
    dir.write_private("work/kestrick.pass", PW + "\n");
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 2), "20");
  }
  // A further connection, its greeting read.
  int another() {
    int c = connect();
    if (c >= 0) tcp_read_line(c, 5000);
    return c;
  }
  ~manager_server() {
    if (fd >= 0) close(fd);
  }
};

// kestrick's torva.conf for the server's port (or slave ports from base).
std::string client_conf(const temp_dir& client, const manager_server& s,
                        const std::string& extra = "") {
  return client.write("client.conf", "MYNAME 127.0.0.1\nPORT " + std::to_string(s.port) +
                                         "\nWORKAREA " + s.dir.file("work") + "\nLOGDIR " +
                                         client.path + "\n" + extra);
}

// The status letter of the group's line in a LIST answer, 0 when absent.
char list_status(const std::string& list, const std::string& group) {
  size_t at = list.find("\r\n" + group + " ");
  if (at == std::string::npos) return 0;
  size_t end = list.find("\r\n", at + 2);
  return end == std::string::npos ? 0 : list[end - 1];
}

// The text without its CRs, as kestrick prints it.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The log once written out: the word log flushes it before it reads it.
std::string flushed_log(int fd, const torva_server& s) {
  manager_fcmd(fd, "log 1");
  return s.log();
}

// The active lines of the four groups most tests start with: rec.a cached
// with upstream mark 20 and life 30, rec.b and comp.lang.c, and the
// deleted alt.old.
const std::string four_groups =
    "rec.a 0 1 y c 20 30 0 0 0 0 1 0 0\n"
    "rec.b 0 1 y n 0 0 0 0 0 0 2 0 0\n"
    "comp.lang.c 0 1 y n 0 0 0 0 0 0 3 0 0\n"
    "alt.old 0 1 d n 0 0 0 0 0 0 4 0 0\n";

const char* const help_lines[] = {
    "cached wild days                Set a group to cached  ",
    "check_index                     Correct group ranges based on index",
    "checkgroups                     Process checkgroups file",
    "clear_cache                     Clear some of the internal caches",
    "debug chan_read:expire:lib:     Set specific debugging output",
    "delete_items group.name from to Deletes a range of items in a group",
    "disconnect n                    Disconnect the specified channel",
    "diskuse [groupwild]             Show approximate disk use of specified groups",
    "dns_clear                       Clear cache of ip names/numbers",
    "dns_show                        Show ip names/numbers in cache",
    "exit                            Closedown the daemon cleanly",
    "expire                          Run the expire process",
    "expire_groups                   Delete all contents of group(s) (runs an expire)",
    "fixnames                        Check the active.names file and repair",
    "fixtimes n                      Reset the active.times file to n days ago",
    "getgroups [n]                   Get any new groups from that suck feed",
    "getnames                        Get the active.names from our feeder ",
    "getold wildgrp days             Get older news from the feeder",
    "group_age                       Age all groups one day",
    "group_merge                     Merge active.add into active.dat",
    "group_nodup                     Remove duplicate groups in the active file",
    "killgroup wild.group.name       Actually delete group from active.dat if empty ",
    "killone grpname num             Delete a specific item",
    "killitem grpname num            Delete a specific item and cross posts",
    "killitem \"<message_id>\"         Delete by message id, quotes essential",
    "log                             Display last 50 lines of log file",
    "loglvl info|debug|flush         Set debug level on the fly",
    "logchan n                       Create file chan_n.log for channel [n]",
    "matchfeed                       Delete groups that don't match ME feed",
    "matchgroups                     Add and remove groups to match the place we suck from",
    "newgroup name y|m creator desc  Add a new group",
    "purgegroups                     Remove groups marked as deleted",
    "rebuild_index                   Delete db index and rebuild from item files, takes hours",
    "rebuild_hist                    Scan db for items not in the history file",
    "rebuild_hcache                  Rebuild header cache index",
    "check_index                     Scan index and correct group ranges",
    "check_buckets                   Scan buckets and find any missing ones",
    "refeed                          Send articles again, to create fts index",
    "reload                          Reload news.conf ...",
    "reload_fts                      Get a new fts index from disk",
    "reject                          Reject a specific item from Ihave feed",
    "remove_lost                     Removes items not in history (medium speed)",
    "report                          EMail status to manager",
    "reque                           Requeue builtin feeds ",
    "resetall                        (ONLY FOR NEW SYSTEMS) Clears ALL item numbers",
    "rmgroup wild.group.name         Mark group as deleted",
    "rotate                          Rotate the .log files",
    "setused                         Set Megabytes used ",
    "showcached [rec.*]              Show list of cached news groups ",
    "showmem                         Show mem use in detail",
    "showqueue                       Show the contents of the update queue",
    "showusers                       Show users who have been connected and stats",
    "speed                           Show how fast articles are arriving",
    "speed_reset                     Reset the counters used above",
    "speed_test                      THROWS AWAY ARTICLES - TESTING ONLY",
    "stats_groups                    Show statistics on groups since startup",
    "stats_in                        Show statistics on incoming news since last expire",
    "stats_out                       Show statistics on outgoing feeds",
    "status                          Show what server is doing ",
    "status_hcache                   Show status of body caching",
    "test_mem                        Check how much mem torva can allocate",
    "test_files                      Check number of file handles available",
    "test_sleep n                    Lock up Torva for n seconds",
    "test_sockets                    Check how many sockets torva can open",
    "trimgroups n                    Delete groups not on upstream site",
    "uncached wild                   Set a group to uncached  ",
    "undelete wild.group             Mark deleted groups as normal again",
    "update                          Start a suck update",
    "update2                         Start a suck update for suck2",
    "update3                         Start a suck update for suck3",
    "updateone wild [n]              Get matching cached groups from suck n",
    "update_clear                    Clear current update queue",};

std::string help_text() {
  std::string text = "100 Legal manager commands\r\n";
  for (const char* line : help_lines) text += std::string(line) + "\r\n";
  text += "Usage: kestrick -s n            To send command to slave 'n'015\n";
  return text + ".\r\n" + done;
}

// The manager vocabulary in lookup order.
const char* const all_words[] = {
    "cancel", "update", "getold", "getnames", "test_dofree", "test_parts", "ml_login", "ml_add",
    "ml_logout", "ml_flush", "ml_newday", "ml_show", "bucket_sort", "buckets_sort", "pile_sort",
    "debug_group", "test_access", "export_active", "diskuse", "getgroups", "trimgroups",
    "matchgroups", "matchsite", "trimfile", "sendlogx", "matchfile", "checkgroups", "remove_tree",
    "purge_one", "purge_scan", "part_showindex", "test_parsedate", "purge_items", "disconnect",
    "show_filter", "show_pf", "update_clear", "update2", "update3", "update4", "updateone",
    "delover", "showover", "showcached", "showgroup", "spam_postshow", "spam_postclear",
    "showgroups", "morethan", "spawn_exit", "reload_fts", "accept", "channel_read",
    "reload_access", "reload", "shutdown", "exit", "password", "showusers", "group_write",
    "showcon", "users_clear", "users_clearone", "memlog", "cacheall", "memdebug_test",
    "memdebug_die", "reject", "killslaves", "killitem", "delete_items", "showinfo",
    "rules_reload", "rules_trace", "rules_group", "iteminfo", "status_hcache", "report_limit",
    "hcache_status", "rebuild_hcache", "histforget", "cancelitem", "killone", "logchan",
    "logfeed", "rebuild", "test_search", "test_null", "resort_index", "clear_cache", "crash_exit",
    "crash_now", "abort_now", "expire", "expire_groups", "expire_xover", "debug", "fileonly",
    "speed_test", "copy_group", "copy_item", "pile_move", "copy_thread", "move_thread",
    "delete_thread", "copy_subject", "move_subject", "delete_subject", "hist_corrupt",
    "test_idle", "pgp_test", "spam_age", "hist_analyze", "test_strings3", "test_strings2",
    "test_strings", "test_user", "test_idle_off", "loglvl", "cached", "read_check",
    "too_old_ignore", "test_xover", "backup_groups", "test_read", "test_group", "xcached",
    "uncached", "xuncached", "rmgroup", "upgrade", "doupgrade", "group_age", "rebuild_hist",
    "rebuild_ahist", "rebuild_control", "rebuild_index", "rebuild_index_fast", "empty_count",
    "empty_hide", "empty_unhide", "remove_lost", "index_scan", "rebuild_numbers", "rebuild_epoch",
    "rebuild_gids", "rebuild_piles", "rebuild_rules", "addlost", "reindex", "upgrade_check",
    "upgrade_scan", "spool_convert", "spool_import", "ms_import", "fixrange", "check_index",
    "check_buckets", "check_bucket_ages", "group_merge", "groupmerge", "groups_merge",
    "group_nodup", "fixtimes", "fixmod", "showmod", "hist_fast", "hist_test", "stats", "stats_in",
    "out_clear", "in_clear", "stats_clear", "stats_out", "stats_groups", "stats_groups_clear",
    "fixnames", "test_files", "test_match", "test_sockets", "test_sleep", "group_read",
    "test_idx", "test_gap", "test_nocem", "test_gup", "test_mem", "stop_xactive", "start_xactive",
    "test_lastmb", "free_gindex", "check_group", "corrupt_mem", "test_stack", "trace_expire",
    "test_str", "test_history", "setused", "matchfeed", "undelete", "killgroup", "purgegroups",
    "resetall", "real_resetall", "setend", "pause", "pause_ihave", "trim_range", "unpause",
    "unpause_ihave", "newgroup", "showdbn", "showpiles", "showdisks", "choose", "status",
    "showqueue", "showmem", "showblocks", "isbusy", "show_tomail", "dns_show", "dns_clear",
    "speed", "speed_reset", "log", "showfile", "rotate", "report", "rotate_rej", "reque",
    "refeed", "help",};

}  // namespace

TEST(manager_e2e, help_answers_the_whole_text) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  EXPECT_EQ(manager_fcmd(s.fd, "help"), help_text());

  temp_dir client;
  kestrick_result r = kestrick_run(client, {"-c", client_conf(client, s), "help"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(without_cr(help_text())), std::string::npos) << r.out;
}

// The answers of the group, queue and server words, in the order given (each
// row may depend on the rows before it).
TEST(manager_e2e, words_answer_their_lines) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  for (const char* id : {"<a1@peer>", "<a2@peer>", "<a3@peer>"}) ASSERT_TRUE(offer(s.fd, "rec.a", id));
  auto [low, high] = group_range(s.fd, "rec.a");
  ASSERT_FALSE(high.empty());
  const std::string range = "start " + low + " end " + high;
  const int above = std::stoi(high) - 1;

  struct Case {
    std::string words;
    std::string answer;
  };
  const Case cases[] = {
      {"newgroup alt.mod M me Moderated test group",
       "New group {alt.mod}, Modflag {M}, Creator {me}  Description {Moderated test group} \r\n"},
      {"newgroup alt.plain", "New group {alt.plain}, Modflag {}, Creator {}  Description {} \r\n"},
      {"newgroup alt.plain x",
       "New group {alt.plain}, Modflag {x}, Creator {}  Description {} \r\n"
       "Modifying group that already exists\r\n"},
      {"rmgroup REC.B",
       "Setting {rec.b} to deleted state \r\nGroup Marked for delete {rec.b} \r\n"
       "1 groups marked for delete \r\n"},
      {"rmgroup no.such.*",
       "Setting {no.such.*} to deleted state \r\n0 groups marked for delete \r\n500 NO GROUPS MATCHED\r\n"},
      {"undelete rec.b", "Setting {rec.b} to undeleted state \r\n1 groups marked for undelete \r\n"},
      {"killgroup",
       "Setting {} to deleted state \r\n"
       "0 groups killed, we recommend you shutdown and restart torva now. \r\n"},
      {"purgegroups",
       "Purging deleted groups matching {*} \r\nGroup deleted {alt.old} \r\n"
       "1 groups killed, we recommend you shutdown and restart torva now! \r\n"},
      // A group taken out of the table is not found again.
      {"purgegroups",
       "Purging deleted groups matching {*} \r\n"
       "0 groups killed, we recommend you shutdown and restart torva now! \r\n"},
      {"cached rec.*", "Setting {rec.*} to cached 100 days \r\n2 groups cached \r\n"},
      {"uncached rec.b", "Setting {rec.b} to uncached \r\n1 groups uncached \r\n"},
      {"showcached", "rec.a " + range + ", upto on feed 20, days 100 \r\n"},
      {"getold rec.a 5", ""},
      {"showcached rec.a", "rec.a " + range + ", upto on feed 15, days 100 \r\n"},
      // The upstream mark is an article number: it stops at 0.
      {"getold rec.a 30", ""},
      {"showcached rec.a", "rec.a " + range + ", upto on feed 0, days 100 \r\n"},
      {"morethan 2 rec.*", "[0:1]  rec.a start=" + low + " end=" + high +
                               " items=3, upto on feed 0, days 100 Pile 0 0\r\n"},
      {"morethan 3", ""},
      {"showover " + std::to_string(above), "Group rec.a " + high + " \r\n"},
      {"delover 0", ""},
      {"delover", ""},
      {"setend comp.* 50", "Set end for groups {comp.*} to at least 50 \r\n"},
      {"trimgroups 2",
       " OBSOLETE command\r\n trimgroups has been replaced by matchgroups\r\n"
       " which will also add and modify groups\r\n"},
      {"upgrade",
       "500 ** WRONG COMMAND, use DOUPGRADE to upgrade the database\r\n"
       " ** or use UPDATE to fetch new items\r\n"},
      {"addlost",
       " ** Command replaced with \r\n"
       " check_index     Check consistency of index, fix group ranges etc. (fast - 30 sec)\r\n"
       " check_buckets   Find any lost bucket files, correct disk usage (fast - 30 sec)\r\n"
       " rebuild_hist    Add any missing items to history database (slow - 1 hours)\r\n"
       " rebuild_index   Deletes index and rebuilds from bucket files (Destructive! very slow - 8 "
       "hours )\r\n"},
      {"refeed nosuch", "500 Feed (nosuch) not found\r\n"},
      {"update", ""},
      {"update3", ""},
      {"update2", ""},
      {"getgroups 2", "Queueing active file update for suck 2\r\n"},
      {"getgroups", "Queueing active file update for suck 1\r\n"},
      {"getgroups news.example.com",
       "Queueing active file update from host (news.example.com)\r\n"},
      {"matchgroups 3", "Queueing active file matchgroups for suck 3\r\n"},
      {"matchsite news.example.com",
       "500 You must specify the site and the groups or *\r\n"
       ", e.g.  kestrick matchsite news.example.com \"comp.*,rec.*\"\r\n"},
      {"matchsite news.example.com comp.*",
       "Queueing matchsite site=news.example.com groups=comp.*\r\n"},
      {"expire", "    Expire queued to start\r\n"},
      {"update_clear", "Cleared update queue\r\n"},
      {"isbusy", "181 TORVA is not busy\r\n"},
      {"reload_access", " access.conf reloaded\r\n"},
      {"test_access 127.0.0.1",
       "\tDomain (127.0.0.1) User () Password ()\r\n\tRead Groups (true) (*)\r\n"
       "\tPost Groups (true) (*)\r\n\tCan Ihave\n\tAuthorized Access OK \r\n"},
      {"test_access 10.1.1.1",
       "\tDomain (10.1.1.1) User () Password ()\r\n\tRead Groups (false) (*)\r\n"
       "\tPost Groups (false) (*)\r\n\tNo Ihave\n\tNOT Authorized \r\n"},
      {"test_match rec.*,@rec.b rec.b", "@ match detected. (rec.*,@rec.b) (rec.b)\r\n"},
      {"test_match rec.* rec.a", "Groups matched OK. (rec.*) (rec.a)\r\n"},
      {"test_match comp.* rec.a", ""},
      {"test_dofree any words", ""},
      {"dns_clear", "All cached DNS entries removed.\r\n"},
      {"speed_reset", "Speed statistics zeroed\r\n"},
      {"rotate", "Log files rotated, log,in,out.\r\n"},
      {"stats_groups_clear", "stats_groups cleared\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_fcmd(s.fd, c.words), c.answer + done) << c.words;

  // The flags of the new groups and the raised end.
  std::string list = ask_all(s.fd, "LIST\r\n");
  EXPECT_EQ(list_status(list, "alt.mod"), 'm') << list;
  EXPECT_EQ(list_status(list, "alt.plain"), 'y') << list;
  EXPECT_EQ(list_status(list, "alt.old"), 0) << list;
  EXPECT_NE(ask(s.fd, "GROUP comp.lang.c\r\n").find(" 50 comp.lang.c"), std::string::npos);

  // Framed reports.
  for (const char* word : {"showqueue", "dns_show", "stats", "stats_in", "showdbn"}) {
    std::string answer = manager_fcmd(s.fd, word);
    EXPECT_EQ(answer.substr(0, 2), "\r\n") << word;
    ASSERT_GE(answer.size(), 3 + done.size()) << word;
    EXPECT_EQ(answer.substr(answer.size() - done.size() - 3), ".\r\n" + done) << word;
  }
  std::string con = manager_fcmd(s.fd, "showcon");
  EXPECT_EQ(con.substr(0, 4), "Con ") << con;
}

TEST(manager_e2e, pause_holds_the_incoming_feed_with_its_reason) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  EXPECT_EQ(manager_fcmd(s.fd, "pause disk work"),
            "Pausing incoming feeds, reason (pause disk work) \r\n" + done);
  EXPECT_EQ(ask(s.fd, "IHAVE <p1@peer>\r\n"), "436 Sorry Paused (pause disk work) \r\n");
  EXPECT_EQ(manager_fcmd(s.fd, "unpause"), "Un Pausing incoming feeds\r\n" + done);
  EXPECT_TRUE(offer(s.fd, "rec.a", "<p1@peer>"));
}

// The status report with a rule that lets any host read and post: the
// warning follows the report unless ALLOW_WORLD says it is meant.
TEST(manager_e2e, status_warns_about_a_world_open_access_file) {
  const char* warning =
      "\r\nWARNING: your access.conf appears to allow \r\nanyone to read and post to your server\r\n"
      "If this is ok set in torva.conf    allow_world true\r\n"
      "Otherwise examine ACCESS.CONF and remove lines like '*:read,post:::*'\r\n";
  struct Case {
    std::string access;
    std::string extra;
    bool warned;
  };
  const Case cases[] = {
      {"*:rp:::*\n", "", true},
      {"*:rp:::*\n", "ALLOW_WORLD true\n", false},
      {"127.0.0.1:rpi:::*\n", "", false},
  };
  for (const Case& c : cases) {
    manager_server s;
    s.begin(c.access, four_groups, c.extra);
    std::string answer = manager_fcmd(s.fd, "STATUS");
    EXPECT_EQ(answer.substr(0, 2), "\r\n") << answer;
    EXPECT_NE(answer.find("History: "), std::string::npos) << answer;
    EXPECT_EQ(answer.find(warning) != std::string::npos, c.warned) << c.access << answer;
    ASSERT_GE(answer.size(), 3 + done.size());
    EXPECT_EQ(answer.substr(answer.size() - done.size() - 3), ".\r\n" + done);
    std::string saved = read_file(s.dir.file("log/status.log"));
    EXPECT_NE(saved.find("History: "), std::string::npos);
    EXPECT_EQ(s.log().find("WARNING: your access.conf appears to allow anyone") != std::string::npos,
              c.warned);
  }
}

TEST(manager_e2e, a_wrong_password_gets_two_lines) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  tcp_send(s.fd, "fcmd Wrong status\r\n");
  EXPECT_EQ(manager_answer(s.fd),
            "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n" + done);
  EXPECT_EQ(manager_fcmd(s.fd, "NoSuchWord"), "181 Unknown Manager command, try HELP\r\n" + done);
}

// reload reads the files again in order; a changed rule counts for the
// next connection.
TEST(manager_e2e, reload_reads_the_configuration_again) {
  manager_server s;
  s.begin("127.0.0.1:r:::*\n", four_groups);
  int reader = s.another();
  ASSERT_GE(reader, 0);
  EXPECT_EQ(ask(reader, "POST\r\n").substr(0, 4), "440 ");
  close(reader);

  s.dir.write("conf/access.conf", "127.0.0.1:rp:::*\n");
  EXPECT_EQ(manager_fcmd(s.fd, "reload"),
            " torva.conf, newsfeeds.conf, access.conf, control.conf, expire.conf, nocem.conf "
            "reloaded \r\n" + done);
  std::string log = s.log();
  size_t at = log.find("Manager Command (fcmd PASSWORD reload)");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char* line : {"Reload torva.conf", "Reload newsfeeds.conf", "Reload access.conf",
                           "Reinit debug mode", "Reload expire.conf", "Reload Done",
                           "Reload slaves"}) {
    size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << log;
    at = next;
  }
  reader = s.another();
  ASSERT_GE(reader, 0);
  EXPECT_EQ(ask(reader, "POST\r\n").substr(0, 4), "340 ");
  close(reader);

  // reload_access alone does the same for the rules.
  s.dir.write("conf/access.conf", "127.0.0.1:r:::*\n");
  EXPECT_EQ(manager_fcmd(s.fd, "reload_access"), " access.conf reloaded\r\n" + done);
  reader = s.another();
  ASSERT_GE(reader, 0);
  EXPECT_EQ(ask(reader, "POST\r\n").substr(0, 4), "440 ");
  close(reader);
}

// The levels and debug classes of the log change on the fly.
TEST(manager_e2e, loglvl_and_debug_set_the_log) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  EXPECT_EQ(manager_fcmd(s.fd, "loglvl debug"), done);
  EXPECT_EQ(manager_fcmd(s.fd, "debug cmd:"), done);
  ask(s.fd, "DATE\r\n");
  EXPECT_NE(flushed_log(s.fd, s).find("cmd: DONE DATE"), std::string::npos);
  EXPECT_EQ(manager_fcmd(s.fd, "debug nothing:"), done);
  ask_all(s.fd, "HELP\r\n");
  EXPECT_EQ(manager_fcmd(s.fd, "loglvl info"), done);
  ask(s.fd, "DATE\r\n");
  std::string log = flushed_log(s.fd, s);
  size_t info = log.find("Manager Command (fcmd PASSWORD loglvl info)");
  ASSERT_NE(info, std::string::npos) << log;
  EXPECT_EQ(log.find("cmd: DONE HELP"), std::string::npos);
  EXPECT_EQ(log.find("cmd: DONE DATE", info), std::string::npos);
}

TEST(manager_e2e, showgroup_lists_a_groups_articles) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  for (const char* id : {"<s1@peer>", "<s2@peer>", "<s3@peer>"}) ASSERT_TRUE(offer(s.fd, "rec.a", id));
  const std::string usage = " Usage: showgroup group.name [yyyy/mm/dd yyyy/mm/dd]\n";
  int low = std::stoi(group_range(s.fd, "rec.a").first);

  EXPECT_EQ(manager_fcmd(s.fd, "showgroup no.such"), "412 no such newsgroup\r\n" + usage + done);
  std::string all = manager_fcmd(s.fd, "showgroup rec.a");
  for (int i = 1; i <= 3; i++) {
    std::string id = "<s" + std::to_string(i) + "@peer>";
    std::string line = std::to_string(low + i - 1) + " subject " + id + " tester <t@example.org> " + id + "\r\n";
    EXPECT_NE(all.find(line), std::string::npos) << all;
  }
  EXPECT_NE(all.find("Read 3 items 0k bytes, "), std::string::npos) << all;
  EXPECT_NE(all.find(", lost 0\r\n" + usage + done), std::string::npos) << all;

  std::string none = manager_fcmd(s.fd, "showgroup REC.A 2001/01/01 2001/01/02");
  EXPECT_EQ(none.rfind("Read 0 items 0k bytes, 0.00 items/sec 0.00 k/sec, lost 0\r\n", 0), 0u)
      << none;

  std::string read = manager_fcmd(s.fd, "test_read rec.a");
  EXPECT_EQ(read.rfind("Read 3 items 0k bytes, ", 0), 0u) << read;
  EXPECT_NE(read.find(", lost 0\r\n" + done), std::string::npos) << read;
  EXPECT_EQ(manager_fcmd(s.fd, "test_group no.such"), "412 no such newsgroup\r\n" + done);

  // test_gap: the next ARTICLE finds a gap; the one after reads again.
  ASSERT_EQ(ask(s.fd, "GROUP rec.a\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(manager_fcmd(s.fd, "test_gap"), done);
  const std::string second = std::to_string(low + 1);
  EXPECT_EQ(ask(s.fd, "ARTICLE " + second + "\r\n"), "423 no such article found (FAKE GAP)\r\n");
  EXPECT_EQ(ask(s.fd, "STAT " + second + "\r\n").substr(0, 4), "223 ");
}

// An article whose bucket was cut short is listed as missing and counted
// as lost.
TEST(manager_e2e, showgroup_reports_an_article_it_cannot_read) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  for (const char* id : {"<m1@peer>", "<m2@peer>"}) ASSERT_TRUE(offer(s.fd, "rec.a", id));
  int low = std::stoi(group_range(s.fd, "rec.a").first);
  close(s.fd);
  s.fd = -1;
  ASSERT_TRUE(s.stop());

  std::string bucket;
  for (auto& e : std::filesystem::recursive_directory_iterator(s.dir.file("spool")))
    if (e.path().extension() == ".itm") bucket = e.path();
  ASSERT_FALSE(bucket.empty());
  std::string text = read_file(bucket);
  size_t second = text.find("Message-ID: <m2@peer>");
  ASSERT_NE(second, std::string::npos);
  std::filesystem::resize_file(bucket, second);

  s.start();
  s.fd = s.another();
  ASSERT_GE(s.fd, 0);
  std::string answer = manager_fcmd(s.fd, "showgroup rec.a");
  EXPECT_NE(answer.find(std::to_string(low) + " subject <m1@peer> "), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n" + std::to_string(low + 1) + " Missing, "), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("Read 1 items "), std::string::npos) << answer;
  EXPECT_NE(answer.find(", lost 1\r\n"), std::string::npos) << answer;
}

// Channel numbers, socket numbers and file names the manager gives are
// checked before anything uses them; the server keeps serving.
TEST(manager_e2e, numbers_and_names_are_checked) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int inherited = 60;
  manager_server s;
  s.inherit.push_back({pair[1], inherited});
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  close(pair[1]);

  struct Case {
    std::string words;
    std::string answer;
  };
  const Case cases[] = {
      {"channel_read 900", "500 Channel 900 is not open\r\n"},
      {"channel_read -1", "500 Channel -1 is not open\r\n"},
      {"channel_read 700", "500 Channel 700 is not open\r\n"},
      {"disconnect 900", "500 Channel 900 is not open\r\n"},
      {"disconnect 700", "500 Channel 700 is not open\r\n"},
      {"logchan 799", ""},
      {"logchan 800", "500 Channel 800 is not open\r\n"},
      {"ml_login 900 bob area", "500 Channel 900 is not open\r\n"},
      {"ml_add 900 100", "500 Channel 900 is not open\r\n"},
      {"ml_logout 900", "500 Channel 900 is not open\r\n"},
      {"accept 2", "500 Socket 2 refused\r\n"},
      {"accept 5000", "500 Socket 5000 refused\r\n"},
      {"checkgroups ../torva.conf",
       "You can use kestrick undelete \"group.names.*\" to undo any unwanted deletes\r\n"
       "500 Cannot read {" + s.dir.file("conf/../torva.conf") +
           "}, it must be in the config directory\r\n"},
      {"checkgroups",
       "You can use kestrick undelete \"group.names.*\" to undo any unwanted deletes\r\n"
       "500 You must specify the checkgroups file\r\n"},
      {"showfile config:../torva.conf", "500 Could not read " + s.dir.file("conf/../torva.conf") + "\r\n"},
      {"showfile workarea:..", "500 Could not read " + s.dir.file("work/..") + "\r\n"},
      {"showfile other:access.conf", "500 Could not read none\r\n"},
      {"showfile access.conf", "127.0.0.1:rpi:::*\r\n.\r\n"},
      {"password 12345678901234567890",
       "500 Password not changed, it must be 1 to 19 characters without blanks\r\n"},
      {"password", "500 Password not changed, it must be 1 to 19 characters without blanks\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_fcmd(s.fd, c.words), c.answer + done) << c.words;
  EXPECT_EQ(ask(s.fd, "DATE\r\n").substr(0, 4), "111 ");
  std::string log = flushed_log(s.fd, s);
  EXPECT_NE(log.find("Manager Command (fcmd PASSWORD password XXXXX)"), std::string::npos);
  EXPECT_EQ(log.find("PANIC"), std::string::npos);
  EXPECT_EQ(log.find("12345678901234567890"), std::string::npos);

  // The history file's descriptor is refused.
  std::string history_fd;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.filename() == "history.dat") history_fd = e.path().filename();
  }
  ASSERT_FALSE(history_fd.empty());
  EXPECT_EQ(manager_fcmd(s.fd, "accept " + history_fd), "500 Socket " + history_fd + " refused\r\n" + done);

  // The inherited socket becomes a channel and is greeted.
  EXPECT_EQ(manager_fcmd(s.fd, "accept " + std::to_string(inherited) + " 127.0.0.1 127.0.0.2"), done);
  EXPECT_EQ(tcp_read_line(pair[0], 5000).substr(0, 4), "200 ");
  EXPECT_EQ(ask(pair[0], "DATE\r\n").substr(0, 4), "111 ");
  // Taken once: the same number is now a channel.
  EXPECT_EQ(manager_fcmd(s.fd, "accept " + std::to_string(inherited)),
            "500 Socket " + std::to_string(inherited) + " refused\r\n" + done);
  close(pair[0]);

  // The old password still works; a new one of 19 characters is taken.
  EXPECT_EQ(manager_fcmd(s.fd, "isbusy"), "181 TORVA is not busy\r\n" + done);
  tcp_send(s.fd, "fcmd " + PW + " password 1234567890123456789\r\n");
  EXPECT_EQ(manager_answer(s.fd), done);
  tcp_send(s.fd, "fcmd 1234567890123456789 isbusy\r\n");
  EXPECT_EQ(manager_answer(s.fd), "181 TORVA is not busy\r\n" + done);
}

// A manager can disconnect another connection, and read it.
TEST(manager_e2e, disconnect_closes_another_connection) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  int other = s.another();
  ASSERT_GE(other, 0);
  ask(other, "DATE\r\n");
  // The other connection's channel: the open one that is not this one.
  int channel = -1;
  for (int c = 0; c < 10 && channel < 0; c++) {
    std::string answer = manager_fcmd(s.fd, "channel_read " + std::to_string(c));
    if (answer == done) channel = c;
  }
  ASSERT_GE(channel, 0);
  EXPECT_EQ(manager_fcmd(s.fd, "disconnect " + std::to_string(channel)), done);
  EXPECT_TRUE(tcp_closed(other, 10000));
  close(other);
}

// exit and shutdown end the server in order once their answer is out (the
// client's quit closes the connection first); crash_exit ends it with its
// reason and no closing line.
TEST(manager_e2e, exit_ends_the_server_in_order) {
  struct Case {
    const char* word;
    const char* answer;  // "" for none
    const char* reason;
  } cases[] = {
      {"exit", " Exiting \r\n281 Completed\r\n", "torva_exit Exit command "},
      {"shutdown", " Shutting down \r\n281 Completed\r\n", "torva_exit Exit command "},
      {"crash_exit", "", "torva_exit crash_exit "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    manager_server s;
    s.begin("127.0.0.1:rpi:::*\n", four_groups);
    tcp_send(s.fd, "fcmd " + PW + " " + c.word + "\r\nquit\r\n");
    std::string rest = tcp_read(s.fd, 100000, 30000);
    EXPECT_TRUE(s.wait_exit(30000));
    EXPECT_EQ(s.exit_code, 1);
    if (*c.answer) {
      EXPECT_EQ(rest.substr(0, std::strlen(c.answer)), c.answer) << rest;
      EXPECT_NE(rest.find("\r\n205 "), std::string::npos) << rest;
    } else {
      EXPECT_EQ(rest.find("281"), std::string::npos) << rest;
    }
    std::string log = s.log();
    EXPECT_NE(log.find("Exit completed"), std::string::npos);
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
}

// The listings stop at their limits; SHOW_ALL_OUTPUT lifts that of
// showgroups, and a listing far larger than the output queue arrives whole.
TEST(manager_e2e, listings_stop_at_their_limits) {
  std::string groups;
  for (int i = 0; i < 1001; i++)
    groups += "big.g" + std::to_string(i) + " 0 1 y c 0 10 0 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
  struct Case {
    std::string extra;
    std::string words;
    int lines;
    std::string last;
  };
  const Case cases[] = {
      {"", "showcached", 1000, "Only first 1000 shown\r\n"},
      {"", "showcached big.g1*", 112, ""},
      {"", "showgroups", 999, "Only first 999 shown\r\n"},
      {"SHOW_ALL_OUTPUT true\n", "showgroups", 1003, ""},
  };
  for (const Case& c : cases) {
    manager_server s;
    s.begin("127.0.0.1:rpi:::*\n", groups, c.extra);
    std::string answer = manager_fcmd(s.fd, c.words);
    ASSERT_GE(answer.size(), done.size());
    EXPECT_EQ(answer.substr(answer.size() - done.size()), done) << c.words;
    std::string body = answer.substr(0, answer.size() - done.size());
    if (!c.last.empty()) {
      ASSERT_GE(body.size(), c.last.size());
      EXPECT_EQ(body.substr(body.size() - c.last.size()), c.last) << c.words;
      body.resize(body.size() - c.last.size());
    }
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), c.lines) << c.extra << c.words;
  }
}

// Every word of the vocabulary is answered and closed by "281 Completed",
// and the server goes on serving. Only the words that end the server and
// sendlogx (which turns the connection into a log listener) are left out.
TEST(manager_e2e, every_word_is_answered) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  ASSERT_TRUE(offer(s.fd, "rec.a", "<w1@peer>"));
  // Arguments that keep a word from touching this very connection or from
  // taking long.
  const std::vector<std::pair<std::string, std::string>> args = {
      {"disconnect", "900"}, {"channel_read", "900"}, {"logchan", "900"}, {"ml_login", "900"},
      {"ml_add", "900"},     {"ml_logout", "900"},    {"test_mem", "1"},  {"accept", "900"},
  };
  int count = 0;
  for (const char* word : all_words) {
    count++;
    std::string w = word;
    if (w == "exit" || w == "shutdown" || w == "crash_exit" || w == "sendlogx") continue;
    // The crash tests end the process on purpose.
    if (w == "test_stack" || w == "crash_now" || w == "abort_now" || w == "memdebug_die") continue;
    std::string line = w;
    for (auto& [name, value] : args)
      if (name == w) line += " " + value;
    std::string answer = manager_fcmd(s.fd, line, 60000);
    ASSERT_GE(answer.size(), done.size()) << w;
    EXPECT_EQ(answer.substr(answer.size() - done.size()), done) << w;
    EXPECT_EQ(answer.find("181 Unknown Manager command"), std::string::npos) << w;
  }
  EXPECT_EQ(count, 233);
  EXPECT_EQ(ask(s.fd, "DATE\r\n").substr(0, 4), "111 ");
}

// kestrick drives the words: its arguments, the slave port, the exit status.
TEST(manager_e2e, kestrick_drives_the_words) {
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups);
  temp_dir client;
  std::string conf = client_conf(client, s, "SLAVE_PORTS " + std::to_string(s.port - 2) + "\n");

  kestrick_result cached = kestrick_run(client, {"-c", conf, "cached", "rec.*", "30"});
  EXPECT_EQ(cached.status, 0);
  EXPECT_NE(cached.out.find("Setting {rec.*} to cached 30 days \n2 groups cached \n281 Completed\n"),
            std::string::npos)
      << cached.out;

  kestrick_result idle = kestrick_run(client, {"-c", conf, "isbusy"});
  EXPECT_EQ(idle.status, 0);
  EXPECT_NE(idle.out.find("181 TORVA is not busy\n281 Completed\n"), std::string::npos) << idle.out;

  // -s2 goes to SLAVE_PORTS + 2, which is the server's port here.
  for (std::vector<std::string> args : {std::vector<std::string>{"-s", "2", "status"},
                                        std::vector<std::string>{"-s2", "status"}}) {
    args.insert(args.begin(), {"-c", conf});
    kestrick_result status = kestrick_run(client, args);
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("History: "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(".\n281 Completed\n"), std::string::npos) << status.out;
  }

  kestrick_result rm = kestrick_run(client, {"-c", conf, "rmgroup", "rec.b"});
  EXPECT_NE(rm.out.find("Group Marked for delete {rec.b} \n1 groups marked for delete \n"),
            std::string::npos)
      << rm.out;
  kestrick_result queue = kestrick_run(client, {"-c", conf, "showqueue"});
  EXPECT_EQ(queue.out, "\n.\n281 Completed\n");
  kestrick_result reload = kestrick_run(client, {"-c", conf, "reload"});
  EXPECT_NE(reload.out.find(" reloaded \n281 Completed\n"), std::string::npos) << reload.out;
}

// While the upstream client waits on an upstream that never greets, the
// server is busy: isbusy answers so, and kestrick's isbusy exits 1, the
// server refusing work while it is busy.
TEST(manager_e2e, isbusy_while_a_group_is_being_fetched) {
  int upstream_port = 0;
  int upstream = tcp_listen_any(&upstream_port);  // connections wait in its backlog, unanswered
  ASSERT_GE(upstream, 0);
  manager_server s;
  s.begin("127.0.0.1:rpi:::*\n", four_groups,
          "NNTP_FEEDER 127.0.0.1:" + std::to_string(upstream_port) + "\n");
  temp_dir client;
  std::string conf = client_conf(client, s);

  // A reader opening a group this server does not hold asks for it.
  int reader = s.another();
  ASSERT_GE(reader, 0);
  tcp_send(reader, "GROUP rec.b\r\n");
  std::string busy;
  for (int i = 0; i < 200 && busy != "481 TORVA is still busy\r\n" + done; i++) {
    busy = manager_fcmd(s.fd, "isbusy");
    if (busy != "481 TORVA is still busy\r\n" + done) usleep(50 * 1000);
  }
  EXPECT_EQ(busy, "481 TORVA is still busy\r\n" + done);
  kestrick_result result = kestrick_run(client, {"-c", conf, "isbusy"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("481 TORVA is still busy\n"), std::string::npos) << result.out;
  close(reader);
  close(upstream);
}

// A group the manager makes is on disk when he is told it is done: the
// server killed right after the reply, and again right after the last of
// twenty articles in the group was acknowledged, comes back with the group
// and every article, by number and by id. Making the group again changes
// nothing, and new articles are numbered above the old ones.
TEST(manager_e2e, a_new_group_and_its_articles_survive_a_kill_right_after_the_replies) {
  manager_server s;
  // The new group is the only one that will hold articles.
  s.begin("127.0.0.1:rpi:::*\n", "");
  std::string made = manager_fcmd(s.fd, "newgroup alt.fresh y manager");
  ASSERT_TRUE(has(made, "New group {alt.fresh}, Modflag {y}, Creator {manager}  Description {} \r\n" + done)) << made;
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));

  auto reconnect = [&] {
    close(s.fd);
    s.start();
    s.fd = s.connect();
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(tcp_read_line(s.fd, 60000).substr(0, 2), "20");
  };
  reconnect();
  ASSERT_EQ(group_range(s.fd, "alt.fresh").second, "2");
  std::vector<std::string> ids;
  for (int k = 0; k < 20; k++) {
    ids.push_back("<fresh" + std::to_string(k) + "@peer>");
    ASSERT_TRUE(offer(s.fd, "alt.fresh", ids.back())) << ids.back();
  }
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));

  reconnect();
  EXPECT_EQ(group_range(s.fd, "alt.fresh").second, "22");
  for (int k = 0; k < 20; k++) {
    const std::string said = "223 " + std::to_string(3 + k) + " " + ids[size_t(k)] + " ";
    EXPECT_EQ(ask(s.fd, "STAT " + std::to_string(3 + k) + "\r\n").substr(0, said.size()), said);
    EXPECT_TRUE(has(ask_all(s.fd, "HEAD " + ids[size_t(k)] + "\r\n"), "Message-ID: " + ids[size_t(k)] + "\r\n"))
        << ids[size_t(k)];
  }
  std::string again = manager_fcmd(s.fd, "newgroup alt.fresh");
  EXPECT_TRUE(has(again, "Modifying group that already exists\r\n")) << again;
  ASSERT_TRUE(offer(s.fd, "alt.fresh", "<fresh.after@peer>"));
  EXPECT_EQ(ask(s.fd, "STAT 23\r\n").substr(0, 26), "223 23 <fresh.after@peer> ");
  EXPECT_TRUE(has(ask_all(s.fd, "HEAD <fresh.after@peer>\r\n"), "Message-ID: <fresh.after@peer>\r\n"));
  EXPECT_TRUE(has(ask_all(s.fd, "HEAD " + ids[0] + "\r\n"), "Message-ID: " + ids[0] + "\r\n"));
}
