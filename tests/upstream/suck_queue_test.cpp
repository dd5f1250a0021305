// Upstream sites and the group fetching queue, over the real queue: which
// site carries a group, the list files, duplicates, the order in which jobs
// are taken, clearing, the feed retry memory and the status texts.
#include "upstream/suck_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck.h"
#include "upstream/suck_client.h"

namespace {

// Runs the upstream site table and the group fetching queue against real code, with settings and
// an active.dat written to a temporary directory. Each test loads a configuration, puts jobs in
// through the queue's own calls, and then looks at the queue lines, the popped names, the log text
// or the shared client state sc. Popping a job fills in sc, which the status texts read later, so
// the order of calls inside a test matters. Time comes from fake_now, so retry waits pass without
// sleeping.
time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

class SuckQueueTest : public ::testing::Test {
 protected:
  temp_dir dir;

  // One log directory serves the whole run, while dir is made anew for every test, so LOGDIR stays
  // the same from one load to the next.
  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }

  // Settings and groups; a fresh queue, client and site table.
  void load(const std::string& settings, const std::string& groups =
                                             "comp.lang.c 0 1 y c 0 30\ncomp.os.x 0 1 y c 0 30\n"
                                             "alt.x 0 1 y c 0 30\nmisc.test 0 1 y n 0 0\n") {
    test_config(dir, "NODNS true\nLOGDIR " + logs().path + "\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    // Tests may load two or three times, so groups, sites, client state and queue are all reset
    // here; otherwise a later check would see jobs from the previous configuration. active.dat is
    // written first because the group table is built from it.
    group_table_reset();
    group_init();
    group_count();
    torva_roles_reset();
    disk_space_reset();
    suck_client_reset();
    suck_queue_reset();
    suck_queue_init();
  }

  void SetUp() override {
    // Set again for each test, since the retry test moves the clock forward and the next test must
    // not start from there.
    fake_now = 1800000000;
    nntp_set_clock(fake_clock);
    // NNTP_FEEDER is site 0 and NNTP_SUCKn is site n-1, so a.test is site 0 and b.test is site 2.
    // Site 1 stays undefined.
    load("NNTP_FEEDER a.test:119 comp.*\nNNTP_SUCK3 b.test comp.lang.* bob pw\n");
  }
  void TearDown() override {
    nntp_set_clock(nullptr);
    suck_queue_reset();
    disk_space_reset();
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (int i = 0; i < suck_queue_count(); i++) out.push_back(suck_queue_line(i));
    return out;
  }
  // An empty queue gives a null name, turned into "" here so that tests can compare strings.
  std::string pop() {
    const char* name = suck_queue_pop();
    return name ? name : "";
  }
  // Without a group this is the full status; with one it is the view of a reader waiting for that
  // group, which hides other readers' groups.
  std::string status(const char* group = nullptr) {
    string_object* s = str_new();
    if (group)
      suck_status_long(s, group);
    else
      suck_status(s);
    // The text is copied before str_free releases the object that holds it.
    std::string text = str_data(s);
    str_free(s);
    return text;
  }
};

TEST_F(SuckQueueTest, sites_come_from_the_settings_with_their_defaults) {
  // Covers a host without patterns (it gets "*"), user and password for site 0 from their own
  // settings, and a line with a tab between its words and a carriage return at its end, neither of
  // which may end up in the host or the patterns.
  load("NNTP_FEEDER a.test:119\nNNTP_USER u0\nNNTP_PASS p0\nNNTP_SUCK2 b.test\t"
       "comp.*\r\nNNTP_SUCK16 z.test * zu zp\n");
  struct Case {
    int site;
    const char* host;
    const char* groups;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {0, "a.test:119", "*", "u0", "p0"},
      {1, "b.test", "comp.*", "", ""},
      {2, "", "", "", ""},
      {15, "z.test", "*", "zu", "zp"},
  };
  for (const Case& c : cases) {
    const char *host, *user, *password;
    // An undefined site returns 0 but still sets its strings to "", so callers can read them.
    EXPECT_EQ(suck_site_get(c.site, &host, &user, &password), *c.host ? 1 : 0) << c.site;
    EXPECT_STREQ(host, c.host) << c.site;
    EXPECT_STREQ(suck_site_groups(c.site), c.groups) << c.site;
    EXPECT_STREQ(user, c.user) << c.site;
    EXPECT_STREQ(password, c.password) << c.site;
  }
  // suck_host_n counts from 1, as the setting names do: 1 is site 0 and 2 is site 1. An undefined
  // number yields a placeholder text, not null.
  EXPECT_STREQ(suck_host_n(1), "a.test:119");
  EXPECT_STREQ(suck_host_n(2), "b.test");
  EXPECT_STREQ(suck_host_n(5), "NNTP_SUCK5_NOT_DEFINED_PROPERLY");
}

TEST_F(SuckQueueTest, the_highest_site_whose_patterns_take_the_group_carries_it) {
  // comp.lang.c fits both comp.* of site 0 and comp.lang.* of site 2, and the higher site wins.
  // alt.x fits neither, hence -1.
  EXPECT_EQ(suck_site_of_group("comp.lang.c"), 2);
  EXPECT_EQ(suck_site_of_group("comp.os.x"), 0);
  EXPECT_EQ(suck_site_of_group("alt.x"), -1);
}

TEST_F(SuckQueueTest, the_last_matching_line_of_a_list_file_decides) {
  load("NNTP_FEEDER a.test *\nSUCK_FILE1 list1.txt\nSUCK_FILE4 missing.txt\n");
  // comp.lang.c matches both patterns and the later one, negated by "!", gives 0; comp.os.x
  // matches only the first and gives 1. A group that no line matches is refused, but a site with
  // no readable list accepts everything. Blank lines and text after the pattern are ignored, and
  // so is case.
  dir.write("t_WORKAREA/list1.txt", "comp.*\n\n!comp.lang.*  a comment\n");
  struct Case {
    int site;
    const char* group;
    int match;
  };
  const Case cases[] = {
      {0, "comp.lang.c", 0}, {0, "comp.os.x", 1}, {0, "Comp.OS.x", 1}, {0, "alt.x", 0},
      // Site 5 has no list file; site 3's cannot be read.
      {5, "alt.x", 1},       {3, "alt.x", 1},
  };
  log_capture log;
  for (const Case& c : cases) EXPECT_EQ(site_group_file_match(c.site, c.group), c.match) << c.group;
  EXPECT_NE(log.text().find("Unable to read ("), std::string::npos);
}

TEST_F(SuckQueueTest, a_group_is_queued_once_per_site) {
  EXPECT_EQ(suck_que("comp.os.x", SUCK_UPDATE, 0), 1);
  // A duplicate also returns 1: the result says that the job is in the queue, not that this call
  // added it.
  EXPECT_EQ(suck_que("comp.os.x", SUCK_UPDATE, 0), 1);
  EXPECT_EQ(suck_queue_count(), 1);
  EXPECT_EQ(suck_que("comp.os.x", SUCK_UPDATE, 2), 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"  Group comp.os.x    pending (a.test:119)\r\n",
                                               "  Group comp.os.x    pending (b.test)\r\n"}));
  // A reader's request goes to the site that carries the group.
  suck_queue_anyone("comp.lang.c", SUCK_READER, "here", 1);
  // Two requests from different places make one entry, so the count goes from 2 to 3. Readers'
  // entries are listed without a host.
  suck_queue_anyone("comp.lang.c", SUCK_READER, "here", 2);
  EXPECT_EQ(suck_queue_count(), 3);
  EXPECT_EQ(lines()[2], "  Group comp.lang.c    pending \r\n");
}

TEST_F(SuckQueueTest, requests_that_are_not_queued) {
  log_capture log;
  // Pretends that the client is fetching the group, in capitals to show that the comparison
  // ignores case.
  strncpy0(sc.fetch_group, "COMP.OS.X", SUCK_TEXT - 1);
  suck_queue_anyone("comp.os.x", SUCK_READER, "f.cpp", 7);
  suck_queue_anyone("alt.x", SUCK_READER, "f.cpp", 8);
  // comp.gone fits site 0's comp.* but is not in active.dat, so the pattern alone is not enough.
  suck_queue_anyone("comp.gone", SUCK_READER, "f.cpp", 9);
  EXPECT_EQ(suck_queue_count(), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("Not requeuing group as we are still sucking it comp.os.x f.cpp:7"),
            std::string::npos);
  EXPECT_NE(text.find("Cannot find site to suck (alt.x) from."), std::string::npos);
  EXPECT_NE(text.find("suck_que_anyone(comp.gone) group doesn't exist"), std::string::npos);

  load("NNTP_FEEDER a.test *\nSUCK_LATER true\n");
  suck_queue_anyone("alt.x", SUCK_READER, "f.cpp", 1);
  load("NNTP_FEEDER a.test *\nSUCK_DISABLE true\n");
  suck_queue("alt.x", SUCK_UPDATE);
  // SUCK_DISABLE stops group fetching only; an outgoing feed is still queued.
  suck_queue("peer.test", SUCK_FEED_NNTP);
  EXPECT_EQ(lines(), std::vector<std::string>{"  Feed peer.test    pending \r\n"});
}

TEST_F(SuckQueueTest, jobs_are_taken_in_their_order_of_urgency) {
  // Queued out of order on purpose: NNTP feeds come out first, then readers' groups, then SMTP
  // feeds, then updates. Jobs of equal urgency keep their queue order, so comp.os.x precedes
  // alt.x.
  suck_que("comp.os.x", SUCK_UPDATE, 0);
  suck_que("mail.test", SUCK_FEED_SMTP, 0);
  suck_que("comp.lang.c", SUCK_READER, 2);
  suck_que("peer.test", SUCK_FEED_NNTP, 0);
  suck_que("alt.x", SUCK_UPDATE, 0);
  EXPECT_EQ(pop(), "peer.test");
  EXPECT_EQ(sc.feed_run, 1);
  EXPECT_EQ(pop(), "comp.lang.c");
  EXPECT_EQ(sc.site, 2);
  // Taking a group job clears the flag that the feed before it had set.
  EXPECT_EQ(sc.feed_run + sc.mail_run, 0);
  EXPECT_EQ(pop(), "mail.test");
  EXPECT_EQ(sc.mail_run, 1);
  EXPECT_EQ(pop(), "comp.os.x");
  EXPECT_EQ(pop(), "alt.x");
  EXPECT_EQ(pop(), "");
}

TEST_F(SuckQueueTest, a_site_waiting_for_its_retry_time_is_passed_over) {
  suck_que("peer.test", SUCK_FEED_NNTP, 0);
  suck_que("comp.lang.c", SUCK_READER, 2);
  // An NNTP feed would normally go first, so only the retry time lets the reader's group pass it.
  feed_retry_set("peer.test");
  log_capture log;
  EXPECT_EQ(pop(), "comp.lang.c");
  EXPECT_NE(log.text().find("Skipping {peer.test} until retry time is up"), std::string::npos);
  // Nothing else is left: a waiting site is still taken before nothing.
  EXPECT_EQ(pop(), "peer.test");
}

TEST_F(SuckQueueTest, with_the_disks_short_an_smtp_site_goes_first) {
  // SPOOL_MIN is set high enough for the disks to count as short, which lifts SMTP feeds above
  // NNTP feeds and readers.
  load("NNTP_FEEDER a.test:119 *\nSPOOL_MIN 900000000\n");
  suck_que("comp.lang.c", SUCK_READER, 0);
  suck_que("peer.test", SUCK_FEED_NNTP, 0);
  suck_que("mail.test", SUCK_FEED_SMTP, 0);
  EXPECT_EQ(suck_queue_has_mail(), 1);
  EXPECT_EQ(pop(), "mail.test");
  EXPECT_EQ(suck_queue_has_mail(), 0);
  EXPECT_EQ(pop(), "peer.test");
  EXPECT_EQ(pop(), "comp.lang.c");
}

TEST_F(SuckQueueTest, insert_puts_the_job_first_once) {
  suck_que("comp.os.x", SUCK_UPDATE, 0);
  suck_que("alt.x", SUCK_UPDATE, 0);
  // alt.x is already second in the queue; it moves to the front and leaves no second copy behind.
  suck_queue_insert("alt.x", SUCK_UPDATE, 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"  Group alt.x    pending (a.test:119)\r\n",
                                               "  Group comp.os.x    pending (a.test:119)\r\n"}));
}

TEST_F(SuckQueueTest, clearing_empties_a_queue_of_thirty_thousand) {
  load("NNTP_FEEDER a.test *\nMAX_GROUPS 40000\n");
  // These names are not in active.dat: suck_que does not check that a group exists, unlike
  // suck_queue_anyone.
  for (int i = 0; i < 30000; i++) ASSERT_EQ(suck_que(("g" + std::to_string(i)).c_str(), 1, 0), 1);
  EXPECT_EQ(suck_queue_count(), 30000);
  suck_queue_clear();
  EXPECT_EQ(suck_queue_count(), 0);
  EXPECT_EQ(pop(), "");
  // And it takes jobs again.
  EXPECT_EQ(suck_que("g1", 1, 0), 1);
  EXPECT_EQ(suck_queue_count(), 1);
}

TEST_F(SuckQueueTest, a_full_queue_refuses_more) {
  load("NNTP_FEEDER a.test *\nMAX_GROUPS 1000\n");
  int capacity = group_max();
  log_capture log;
  int taken = 0;
  for (int i = 0; i < capacity; i++) taken += suck_que(("g" + std::to_string(i)).c_str(), 1, 0);
  // The queue stops ten entries short of group_max(), and each refused call adds 0 to the sum.
  EXPECT_EQ(taken, capacity - 10);
  EXPECT_NE(log.text().find("fatal: Too many groups in update queue, panic"), std::string::npos);
}

TEST_F(SuckQueueTest, the_retry_memory_keeps_a_time_per_site) {
  EXPECT_EQ(feed_retry_wait("a.test"), 0);
  feed_retry_set("a.test");
  fake_now += 300;
  feed_retry_set("b.test");
  EXPECT_EQ(feed_retry_wait("a.test"), 1);
  EXPECT_EQ(feed_retry_wait("b.test"), 1);
  EXPECT_EQ(feed_retry_wait("c.test"), 0);
  fake_now += 301;
  // a.test was set 601 seconds ago and is free again; b.test, at 301 seconds, still waits.
  EXPECT_EQ(feed_retry_wait("a.test"), 0);
  EXPECT_EQ(feed_retry_wait("b.test"), 1);
  // Ten slots: an eleventh site takes the slot with the oldest time.
  for (int i = 0; i < 9; i++) feed_retry_set(("s" + std::to_string(i)).c_str());
  EXPECT_EQ(feed_retry_wait("b.test"), 1);
  // a.test's slot went to s8; the oldest now is b.test's.
  feed_retry_set("s9");
  EXPECT_EQ(feed_retry_wait("s9"), 1);
  // b.test is free before its time is up, because a site that lost its slot counts as never having
  // failed.
  EXPECT_EQ(feed_retry_wait("b.test"), 0);
  EXPECT_EQ(feed_retry_wait("s0"), 1);
}

TEST_F(SuckQueueTest, an_update_queues_the_sites_cached_groups) {
  load("NNTP_FEEDER a.test *\nNNTP_SUCK2 b.test comp.*\nSUCK_FILE2 list2.txt\n");
  dir.write("t_WORKAREA/list2.txt", "*\n!comp.os.*\n");
  log_capture log;
  EXPECT_EQ(suck_update_n(1), 1);
  // A group must pass both the site's patterns and its list file: alt.x fits the list's "*" but
  // not comp.*, and comp.os.x is struck out by the list.
  EXPECT_EQ(lines(), std::vector<std::string>{"  Group comp.lang.c    pending (b.test)\r\n"});
  EXPECT_NE(log.text().find("suck: UPDATE_AT2  Added 1 groups to queue"), std::string::npos);
  // Site 0 takes every cached group (misc.test is not cached).
  EXPECT_EQ(suck_update_n(0), 1);
  // One job from before plus three for site 0. comp.lang.c is now queued twice, once per site.
  EXPECT_EQ(suck_queue_count(), 4);
  EXPECT_EQ(suck_update_n(41), 1);
  EXPECT_NE(log.text().find("Suckn out of range 41"), std::string::npos);
}

TEST_F(SuckQueueTest, an_update_of_many_cached_groups_asks_for_the_list_instead) {
  // Three cached groups exceed LIST_MIN 2, so nothing is queued and site 0's group list is
  // requested instead.
  load("NNTP_FEEDER a.test *\nLIST_MIN 2\n");
  EXPECT_EQ(suck_update_cached(), 0);
  EXPECT_EQ(suck_queue_count(), 0);
  EXPECT_EQ(suck_update(), 1);
  EXPECT_EQ(sc.list_wanted, 1);
  EXPECT_EQ(sc.list_site, 0);

  load("NNTP_FEEDER a.test *\n");
  EXPECT_EQ(suck_update_cached(), 1);
  EXPECT_EQ(suck_queue_count(), 3);
  EXPECT_EQ(sc.list_wanted, 0);

  load("NNTP_FEEDER a.test *\nSUCK_MAXGROUPS 2\n");
  suck_que("leftover", SUCK_UPDATE, 0);
  log_capture log;
  suck_update_cached();
  // The 3 counts the cached groups; the leftover job already queued is not part of it.
  EXPECT_NE(log.text().find("suck: SUCK_MAXGROUPS exceeded 3>2, uncaching groups"), std::string::npos);
}

TEST_F(SuckQueueTest, getnames_claims_an_idle_client) {
  EXPECT_EQ(getnames(2), 1);
  EXPECT_EQ(suck_state(), F_LIST);
  EXPECT_EQ(sc.names_wanted, 1);
  EXPECT_EQ(sc.list_site, 1);
  // The client is already claimed, so the call returns 0, yet list_site still changes to the new
  // site.
  EXPECT_EQ(getnames(1), 0);
  EXPECT_EQ(sc.list_site, 0);
}

TEST_F(SuckQueueTest, status_texts) {
  EXPECT_EQ(status(), "Nothing is being sucked at present.\r\n");
  EXPECT_STREQ(isbusy(), "181 TORVA is not busy\r\n");
  suck_que("comp.lang.c", SUCK_READER, 2);
  suck_que("alt.x", SUCK_READER, 0);
  suck_que("peer.test", SUCK_FEED_NNTP, 0);
  suck_que("comp.os.x", SUCK_UPDATE, 0);
  std::string text = status();
  EXPECT_EQ(text.rfind("Contents of TORVA group fetching queue, 4 entries:\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("    Group comp.lang.c    pending \r\n    Group alt.x    pending \r\n"
                      "    Feed peer.test    pending\r\n    Group comp.os.x    pending (a.test:119)\r\n"
                      "End of queue.\r\n\r\n"),
            std::string::npos)
      << text;
  // A reader waiting for comp.lang.c sees no other reader's group.
  text = status("comp.lang.c");
  EXPECT_NE(text.find("    Group comp.lang.c    pending \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    Group other.users.request    pending \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    Group other.users.request    pending (a.test:119)\r\n"),
            std::string::npos);
  EXPECT_EQ(text.find("alt.x"), std::string::npos) << text;
  // A group being fetched; the last result quoted one line.
  EXPECT_EQ(pop(), "peer.test");
  EXPECT_EQ(pop(), "comp.lang.c");
  // State and count are set by hand in place of a running transfer; the group name comes from the
  // pop above.
  sc.state = F_WAIT;
  sc.group_count = 7;
  // The count arrives with its own line end, which must be dropped to keep the result on one line.
  suck_status_set(sc.status_text, "      Group %s    completed, got %s items\r\n", "alt.x", "3\r\n");
  text = status("alt.x");
  EXPECT_NE(text.find("    Group other.users.request    fetching, got 7 items"), std::string::npos)
      << text;
  EXPECT_NE(text.find("      Group alt.x    completed, got 3 items\r\n    "), std::string::npos)
      << text;
  // The last result is shown only to a reader asking about that group, here alt.x.
  EXPECT_EQ(status("comp.os.x").find("completed"), std::string::npos);
  EXPECT_STREQ(isbusy(), "481 TORVA is still busy\r\n");
  // An expire run does not count as busy, though the client is not idle.
  sc.state = F_EXPIRE;
  EXPECT_STREQ(isbusy(), "181 TORVA is not busy\r\n");
  EXPECT_NE(std::string(str_data(suck_status_text())).find("    Background process running job"),
            std::string::npos);
}

}  // namespace
