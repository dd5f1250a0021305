// End-to-end: a downstream server D fetches groups from an upstream server U
// (both real torva processes on loopback). A reader who opens a group that D
// does not hold yet gets it queued and fetched; every article then reads
// back from D as U has it (heads but for Path and Xref, which each server
// writes for itself, and bodies byte for byte); a second turn finds nothing
// new. The range rules, the streaming fetch and faulty upstreams are proved
// on the same road.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/inn_peer.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// U with the groups cached and the articles loaded.
void start_upstream(torva_server& u, const std::vector<std::string>& groups,
                    const std::string& extra = "") {
  u.configure(open_rules, "MYNAME upstream.test\nCACHEDALL true\n" + extra);
  u.dir.write("work/active.dat", active_of(groups, true));
  u.start();
}

// D with U as its site 0 and the groups known but not held.
void start_downstream(torva_server& d, const torva_server& u, const std::vector<std::string>& groups,
                      const std::string& extra = "") {
  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\n" + prompt_log +
                              "NNTP_FEEDER 127.0.0.1:" +
                              std::to_string(u.port) + "\n" + extra);
  d.dir.write("work/active.dat", active_of(downstream_groups(groups), false));
  d.start();
}

// Every article k of the group reads back from D as U has it, by
// message-id (and by number, which is U's: k + 1, when by_number).
void expect_same_articles(torva_server& u, torva_server& d, const std::string& group, int count,
                          bool by_number) {
  int fu = u.connect(), fd = d.connect();
  ASSERT_GE(fu, 0);
  ASSERT_GE(fd, 0);
  tcp_read_line(fu, 5000);
  tcp_read_line(fd, 5000);
  ask(fd, "GROUP " + group + "\r\n");
  for (int k = 1; k <= count; k++) {
    std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id(group, k) + "\r\n"));
    ASSERT_FALSE(at_u.empty()) << k;
    EXPECT_EQ(comparable(ask_all(fd, "ARTICLE " + article_id(group, k) + "\r\n")), at_u) << k;
    if (by_number) {
      EXPECT_EQ(comparable(ask_all(fd, "ARTICLE " + std::to_string(k + 1) + "\r\n")), at_u) << k;
    }
  }
  close(fu);
  close(fd);
}

// Opens the group as a reader: the request that queues its fetch.
void open_group(torva_server& d, const std::string& group) {
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "GROUP " + group + "\r\n").substr(0, 4), "211 ");
  close(fd);
}

TEST(suck_e2e, a_group_a_reader_opens_is_fetched_and_reads_back_as_upstream_has_it) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 100)), 100);
  start_downstream(d, u, {"g1"});
  open_group(d, "g1");
  ASSERT_TRUE(wait_log(d, "suck: Articles fetched g1 100 ")) << d.log();
  // A group's numbers start at 2 (active.dat keeps 1 for an empty group).
  EXPECT_NE(d.log().find("suck: Fetching group g1 100 new from 2 to 101"), std::string::npos);

  expect_same_articles(u, d, "g1", 100, true);
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "GROUP g1\r\n").substr(0, 14), "211 100 2 101 ");
  std::string xover = ask_all(fd, "XOVER 2-101\r\n");
  EXPECT_EQ(xover.substr(0, 4), "224 ");
  EXPECT_EQ(occurrences(xover, article_id("g1", 1)), 1);
  EXPECT_EQ(occurrences(xover, "\r\n"), 102);  // status, 100 lines, "."

  // A local post queues the group again: nothing new upstream.
  EXPECT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(fd, "From: r <r@down.test>\r\nNewsgroups: g1\r\nSubject: local\r\n\r\nhi\r\n.\r\n")
                .substr(0, 4),
            "240 ");
  close(fd);
  EXPECT_TRUE(wait_log(d, "suck: Skipping group g1 (no new items) "));
  ASSERT_TRUE(d.stop());
  std::string suck_log = log_of(d, "suck.log");
  EXPECT_NE(suck_log.find("Adding g1 to queue entry 0"), std::string::npos) << suck_log;
  EXPECT_NE(suck_log.find("suck: Fetching group g1 100 new from 2 to 101"), std::string::npos);
  EXPECT_NE(suck_log.find("suck: Articles fetched g1 100 "), std::string::npos);
}

// The lines D wrote to U, from its debug lines "suck: -->  ...".
std::vector<std::string> sent_lines(const torva_server& d) {
  std::vector<std::string> lines;
  const std::string log = d.log();
  const std::string mark = "suck: -->  ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    size_t from = at + mark.size();
    lines.push_back(log.substr(from, log.find('\n', from) - from));
  }
  return lines;
}

TEST(suck_e2e, without_suck_maxold_the_walk_fetches_the_newest_2000) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 3000, 300)), 3000);
  start_downstream(d, u, {"g1"}, "DEBUG suck:\nSUCK_BATCHN 5000\n");
  open_group(d, "g1");
  ASSERT_TRUE(wait_log(d, "suck: Articles fetched g1 2000 ", 120000)) << d.log();
  EXPECT_NE(d.log().find("suck: Fetching group g1 2000 new from 1002 to 3001"), std::string::npos);
  std::vector<std::string> sent = sent_lines(d);
  auto first_stat = std::find_if(sent.begin(), sent.end(),
                                 [](const std::string& l) { return l.rfind("stat", 0) == 0; });
  ASSERT_NE(first_stat, sent.end());
  EXPECT_EQ(*first_stat, "stat 1002");
  EXPECT_EQ(held(d, "g1"), 2000);
}

TEST(suck_e2e, suck_percent_cuts_the_range_by_the_count_shown_here) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(xreplic_in(u, "g1", {{5000, make_article("g1", 5000)}}), 1);
  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\n" + prompt_log +
                              "SUCK_PERCENT 25\nNNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) +
                              "\n");
  // 999 articles counted here, so a reader is shown 1000.
  std::string active = active_of(downstream_groups({"g0"}), false) + "g1 0 1 y n 0 0 999\n";
  d.dir.write("work/active.dat", active);
  d.start();
  open_group(d, "g1");
  EXPECT_TRUE(wait_log(d, "suck_percent, only sucking up to 4250 of 5000 (1000 items in group).\n"))
      << d.log();
}

TEST(suck_e2e, an_upstream_renumbered_below_the_mark_lowers_the_mark) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 10)), 10);
  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\n" + prompt_log +
                              "NNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) + "\n");
  // D's mark for site 0 is 500; U's high is 11.
  d.dir.write("work/active.dat",
              active_of(downstream_groups({"g0"}), false) + "g1 0 1 y n 500 0 0\n");
  d.start();
  open_group(d, "g1");
  ASSERT_TRUE(wait_log(d, "Adjusting upto counter for {g1} from 500 to 11\n")) << d.log();
  EXPECT_TRUE(wait_log(d, "suck: Skipping group g1 (no new items) "));
  ASSERT_TRUE(d.stop());
  // The next run starts after U's high.
  std::string saved = read_file(d.dir.file("work/active.dat"));
  size_t at = saved.find("\ng1 ");
  ASSERT_NE(at, std::string::npos);
  std::istringstream words(saved.substr(at + 1));
  std::string name, high, low, status, cached, upto;
  words >> name >> high >> low >> status >> cached >> upto;
  EXPECT_EQ(upto, "11");
}

TEST(suck_e2e, a_long_group_is_cut_into_turns_and_requeued) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 30)), 30);
  start_downstream(d, u, {"g1"}, "SUCK_BATCHN 10\nSUCK_REQUEUE true\n");
  open_group(d, "g1");
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 30; }, 60000)) << d.log();
  std::string log = d.log();
  EXPECT_NE(log.find("Requeuing the rest of {g1}  11 items"), std::string::npos) << log;
  EXPECT_GE(occurrences(log, "suck: Fetching group g1 "), 3);
}

TEST(suck_e2e, streaming_fetches_the_same_articles_in_batches_of_next) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 14)), 14);
  start_downstream(d, u, {"g1"}, "SUCK_STREAM true\nDEBUG suck:\n");
  open_group(d, "g1");
  ASSERT_TRUE(wait_log(d, "suck_stream: Articles fetched g1 14 ")) << d.log();
  expect_same_articles(u, d, "g1", 14, true);
  // 14 numbers: the closing stat and 9 "next" (its first batch one fewer),
  // then the last 4 "next" back to back.
  std::vector<int> runs;
  int run = 0;
  for (const std::string& line : sent_lines(d)) {
    if (line == "next") {
      run++;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (run > 0) runs.push_back(run);
  EXPECT_EQ(runs, (std::vector<int>{9, 4}));
  std::vector<std::string> sent = sent_lines(d);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "stat 2"), 2);  // the search and the closing stat
}

// Lines far longer than D's input buffer arrive whole by the walk and by
// streaming; an article over D's size limit because of one long line is
// refused as a whole (never stored cut), and the articles after it still
// come.
TEST(suck_e2e, long_lines_arrive_whole_and_an_article_over_the_limit_is_refused_whole) {
  for (const char* how : {"", "SUCK_STREAM true\n"}) {
    SCOPED_TRACE(*how ? "streaming" : "walk");
    torva_server u, d;
    start_upstream(u, {"g1"});
    std::vector<std::string> articles = {make_article("g1", 1), long_line_article("g1", 2),
                                         make_article("g1", 3), long_line_article("g1", 4),
                                         make_article("g1", 5, 400) + std::string(300000, 'z') + "\r\n",
                                         long_line_article("g1", 6)};
    ASSERT_EQ(stream_in(u, articles), 6);
    start_downstream(d, u, {"g1"}, std::string("ITEM_MAX 250000\n") + how);
    open_group(d, "g1");
    ASSERT_TRUE(wait_until([&] { return d.log().find("Articles fetched g1 6 ") != std::string::npos; }, 60000))
        << d.log();
    EXPECT_EQ(held(d, "g1"), 5);
    EXPECT_EQ(stat_code(d, article_id("g1", 5)), "430 ");
    EXPECT_TRUE(wait_log(d, "Item far too big, ignoring it", 20000, "torva.in"));
    int fu = u.connect(), fd = d.connect();
    ASSERT_GE(fu, 0);
    ASSERT_GE(fd, 0);
    tcp_read_line(fu, 5000);
    tcp_read_line(fd, 5000);
    for (int k : {1, 2, 3, 4, 6}) {
      std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id("g1", k) + "\r\n"));
      ASSERT_FALSE(at_u.empty()) << k;
      std::string at_d = comparable(ask_all(fd, "ARTICLE " + article_id("g1", k) + "\r\n"));
      EXPECT_TRUE(at_d == at_u) << k << ": " << at_d.size() << " against " << at_u.size();
    }
    close(fu);
    close(fd);
  }
}

// U imitates faulty servers: dummy holes answered to STAT (INN_BUG), every
// seventh NEXT refused (NEXT_BUG). The group has real holes at its start.
TEST(suck_e2e, faulty_upstreams_give_every_present_article_once) {
  for (const char* fault : {"INN_BUG true\n", "NEXT_BUG true\n"}) {
    SCOPED_TRACE(fault);
    torva_server u, d;
    start_upstream(u, {"g1"}, fault);
    std::vector<std::pair<int, std::string>> placed;
    for (int n = 8; n <= 40; n++) placed.push_back({n, make_article("g1", n)});
    ASSERT_EQ(xreplic_in(u, "g1", placed), 33);
    start_downstream(d, u, {"g1"});
    open_group(d, "g1");
    ASSERT_TRUE(wait_log(d, "suck: Articles fetched g1 33 ")) << d.log();
    EXPECT_EQ(held(d, "g1"), 33);
    std::string log = d.log();
    EXPECT_EQ(log.find("Already got"), std::string::npos);
    if (std::string(fault).rfind("NEXT", 0) == 0) {
      EXPECT_NE(log.find("Found gap from faulty news server"), std::string::npos);
    }
  }
}

TEST(suck_e2e, two_groups_from_one_host_share_one_connection) {
  torva_server u, d;
  start_upstream(u, {"g1", "g2"});
  std::vector<std::string> articles = articles_of("g1", 1, 5);
  // The second article of g2 is larger than D takes.
  articles.push_back(make_article("g2", 1));
  articles.push_back(make_article("g2", 2, 30000));
  articles.push_back(make_article("g2", 3));
  ASSERT_EQ(stream_in(u, articles), 8);
  start_downstream(d, u, {"g1", "g2"}, "ITEM_MAX 20000\n");
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  tcp_send(fd, "GROUP g1\r\nGROUP g2\r\n");
  tcp_read_line(fd, 5000);
  tcp_read_line(fd, 5000);
  close(fd);
  ASSERT_TRUE(wait_log(d, "suck: Articles fetched g2 3 ")) << d.log();
  EXPECT_EQ(occurrences(d.log(), "suck: Open channel"), 1) << d.log();
  EXPECT_EQ(held(d, "g1"), 5);
  EXPECT_EQ(held(d, "g2"), 2);
  EXPECT_TRUE(wait_log(d, "Item far too big, ignoring it", 20000, "torva.in"));
}

// A header-only group: its stored heads are checked against U's list
// first, then heads alone are fetched.
TEST(suck_e2e, a_header_only_group_fetches_heads) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 10)), 10);
  start_downstream(d, u, {"g1"}, "HEADER_GROUPS g1\nDEBUG suck:\n");
  open_group(d, "g1");
  ASSERT_TRUE(wait_log(d, "suck: Articles fetched g1 10 ")) << d.log();
  EXPECT_NE(d.log().find("Expiring items in header group g1"), std::string::npos);
  EXPECT_NE(d.log().find("suck: Only fetching headers for (g1)"), std::string::npos);
  std::vector<std::string> sent = sent_lines(d);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "mode reader");
  EXPECT_EQ(sent[1], "LISTGROUP g1");
  EXPECT_EQ(sent[2], "group g1");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "head"), 10);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "article"), 0);
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::string head = ask_all(fd, "HEAD " + article_id("g1", 4) + "\r\n");
  EXPECT_EQ(head.substr(0, 4), "221 ") << head;
  EXPECT_NE(head.find("Subject: article 4 of g1"), std::string::npos) << head;
  close(fd);
}

// While a group is on its way, the placeholder article a reader finds in
// it tells the queue: the reader's own group by name, other readers' groups
// as other.users.request. (The upstream here accepts the connection but
// never greets, so the first group stays on its way.)
TEST(suck_e2e, the_placeholder_article_shows_the_queue_to_its_reader) {
  int port = 0;
  int silent = tcp_listen_any(&port);
  ASSERT_GE(silent, 0);
  torva_server d;
  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\nNO_QUEUE true\nHIDE_QUEUE true\n" +
                              prompt_log + "NNTP_FEEDER 127.0.0.1:" + std::to_string(port) + "\n");
  d.dir.write("work/active.dat", active_of(downstream_groups({"g1", "g2"}), false));
  d.start();
  int a = d.connect(), b = d.connect();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  tcp_read_line(a, 5000);
  tcp_read_line(b, 5000);
  std::string group_a = ask(a, "GROUP g1\r\n");
  ASSERT_TRUE(wait_log(d, "suck: Open channel"));
  std::string group_b = ask(b, "GROUP g2\r\n");
  ASSERT_EQ(group_a.substr(0, 4), "211 ");
  ASSERT_EQ(group_b.substr(0, 4), "211 ");
  // The placeholder is the group's shown low article.
  auto low_of = [](const std::string& reply) {
    std::istringstream words(reply);
    std::string code, count, low;
    words >> code >> count >> low;
    return low;
  };
  std::string body_a = ask_all(a, "BODY " + low_of(group_a) + "\r\n");
  std::string body_b = ask_all(b, "BODY " + low_of(group_b) + "\r\n");
  EXPECT_NE(body_a.find("    Group g1    fetching, got 0 items"), std::string::npos) << body_a;
  EXPECT_NE(body_a.find("    Group other.users.request    pending \r\n"), std::string::npos) << body_a;
  EXPECT_EQ(body_a.find("g2"), std::string::npos) << body_a;
  EXPECT_NE(body_b.find("    Group other.users.request    fetching, got 0 items"), std::string::npos)
      << body_b;
  EXPECT_NE(body_b.find("    Group g2    pending \r\n"), std::string::npos) << body_b;
  EXPECT_EQ(body_b.find("g1"), std::string::npos) << body_b;
  close(a);
  close(b);
  close(silent);
}

// U carries 66,000 groups: its LIST answer passes 6,000,000 bytes. D, with
// almost no groups, asks for the list at start and cuts it.
TEST(suck_e2e, a_group_list_past_6mb_is_cut) {
  torva_server u, d;
  std::string active = "TORVA V4.0\n";
  const std::string stem(85, 'x');
  for (int i = 0; i < 66000; i++) active += "big." + stem + "." + std::to_string(i) + " 0 1 y c 0 30\n";
  u.configure(open_rules, "MYNAME upstream.test\nMAX_GROUPS 80000\n");
  u.dir.write("work/active.dat", active);
  u.start();
  int ready = u.connect();
  ASSERT_GE(ready, 0);
  close(ready);
  d.configure(open_rules, "MYNAME down.test\n" + prompt_log + "NNTP_FEEDER 127.0.0.1:" +
                              std::to_string(u.port) + "\n");
  d.dir.write("work/active.dat", active_of({"g1"}, false));
  d.start();
  ASSERT_TRUE(wait_log(d, "suck: End of list found, total size ", 120000)) << d.log();
  std::string log = d.log();
  EXPECT_NE(log.find("suck_getlist, exceeded 6mb, cleared, upstream site has bad active file"),
            std::string::npos)
      << log.substr(log.find("suck: End of list found"), 100);
}

// An upstream that answers as INN does lists its own control groups and
// junk among its groups. D, started with almost none, takes its list at
// start: the groups arrive, those names do not.
TEST(suck_e2e, a_group_list_from_an_inn_like_upstream_leaves_out_its_own_groups) {
  inn_peer inn;
  inn.groups = {{"comp.lang.c", {}}, {"rec.arts", {}}};
  inn.list_extra = {"control 0000000000 0000000001 n",          "control.cancel 0000000000 0000000001 n",
                    "control.checkgroups 0000000000 0000000001 n", "control.newgroup 0000000000 0000000001 n",
                    "control.rmgroup 0000000000 0000000001 n",  "junk 0000000000 0000000001 n"};
  ASSERT_TRUE(inn.start());
  torva_server d;
  d.configure(open_rules, "MYNAME down.test\n" + prompt_log + "NNTP_FEEDER 127.0.0.1:" +
                              std::to_string(inn.port) + "\n");
  d.dir.write("work/active.dat", active_of({"g1"}, false));
  d.start();
  ASSERT_TRUE(wait_log(d, "suck: Left 6 groups kept for local use out of the list")) << d.log();
  ASSERT_TRUE(wait_until(
      [&] { return read_file(d.dir.file("work/active.dat")).find("\nrec.arts ") != std::string::npos; }, 30000));
  std::string active = read_file(d.dir.file("work/active.dat"));
  EXPECT_NE(active.find("\ncomp.lang.c "), std::string::npos) << active;
  for (const char* name : {"control.checkgroups", "control.newgroup", "control.rmgroup", "junk"})
    EXPECT_EQ(active.find(std::string("\n") + name + " "), std::string::npos) << name << "\n" << active;
  EXPECT_EQ(inn.count("list"), 1);
  EXPECT_EQ(d.log().find("401 MODE-READER"), std::string::npos);
}

// U carries 20,000 groups: D, started with almost none, takes U's list at
// start in 50 slices of 400 lines. The slices follow each other without the
// idle loop's one-second wait (that alone would take 50 s; nothing else
// wakes D meanwhile, the test watches only its files), every group reaches
// active.dat and the list, and the upstream client is then free for a fetch
// from the list's last group.
TEST(suck_e2e, a_long_group_list_is_taken_in_slices_without_idle_waits) {
  torva_server u, d;
  const int count = 20000;
  std::vector<std::string> groups;
  for (int i = 0; i < count; i++) groups.push_back("many.g" + std::to_string(i));
  const std::string last = groups.back();
  start_upstream(u, groups);
  ASSERT_EQ(stream_in(u, articles_of(last, 1, 3)), 3);

  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\n" + prompt_log + "NNTP_FEEDER 127.0.0.1:" +
                              std::to_string(u.port) + "\n");
  d.dir.write("work/active.dat", active_of({"g1"}, false));
  d.start();
  ASSERT_TRUE(wait_log(d, "suck: End of list found, total size ")) << d.log();
  auto received = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] { return read_file(d.dir.file("work/active.dat")).find("\n" + last + " ") != std::string::npos; },
      90000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - received).count(), 25.0);

  int reader = d.connect();
  ASSERT_GE(reader, 0);
  tcp_read_line(reader, 5000);
  EXPECT_EQ(occurrences(ask_all(reader, "LIST\r\n"), "\r\nmany.g"), count);
  close(reader);
  open_group(d, last);
  EXPECT_TRUE(wait_log(d, "suck: Articles fetched " + last + " 3 ")) << d.log();
}

// U asks for a login: the site's user and password log D in; a wrong
// password is reported and the group refused; the password reaches no file
// of D's log directory, whatever is logged.
TEST(suck_e2e, an_upstream_login_takes_the_sites_user_and_password) {
  for (const char* password : {"secret", "wrongsecret"}) {
    SCOPED_TRACE(password);
    torva_server u, d;
    start_upstream(u, {"g1"});
    ASSERT_EQ(stream_in(u, articles_of("g1", 1, 5)), 5);
    ASSERT_TRUE(restart_with_login(u));
    start_downstream(d, u, {"g1"},
                     "LOGLVL debug\nCHAN_LOGALL true\nDEBUG suck:,chan:,chan_read:,chan_write:,"
                     "nntp:,cmd:,lib:,debug:,item:,group:,feed:\n");
    // The site's words: host, groups, user, password.
    std::string conf = read_file(d.conf_path());
    ASSERT_TRUE(d.stop());
    d.dir.write("torva.conf", conf + "NNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) +
                                  " * bob " + password + "\n");
    d.start();
    open_group(d, "g1");
    if (std::string(password) == "secret") {
      ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 5; }, 60000)) << d.log();
    } else {
      ASSERT_TRUE(wait_until(
          [&] { return d.log().find("suck: Group command failed use matchgroups") != std::string::npos; },
          60000))
          << d.log();
      EXPECT_NE(d.log().find("suck: Auth pass failed"), std::string::npos);
    }
    ASSERT_TRUE(d.stop());
    EXPECT_NE(d.log().find("authinfo pass XXXXX"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(d.dir.file("log")))
      EXPECT_EQ(read_file(entry.path().string()).find(password), std::string::npos)
          << entry.path();
  }
}

}  // namespace
