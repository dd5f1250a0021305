// The manager word tables: their sections and order, the work the words hand
// to the background queues (the lines queued, the fetching queue's head), the
// rebuild requests that are refused, the password rules and what reaches the
// log line of a word that carries a password.
#include "manager/manager_words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/log.h"
#include "lib/manager_password.h"
#include "lib/nntp_sock.h"
#include "manager/cmdq.h"
#include "server/chan.h"
#include "server/incoming.h"
#include "store/group_access.h"
#include "tests/nntp/ncmd_fixture.h"
#include "upstream/suck.h"

namespace {

const std::string done = "281 Completed\r\n";

struct manager_words_test : ncmd_test {
  void SetUp() override {
    setup("127.0.0.1:rp:::*\n",
          "rec.a 5 1 y c 7 30 5 0 0 0 1 0 0\n"
          "rec.b 9 1 y c 4 30 9 0 0 0 2 0 0\n"
          "rec.c 3 1 y n 0 0 3 0 0 0 3 0 0\n"
          "comp.x 2 1 y c 0 30 2 0 0 0 4 0 0\n",
          "NNTP_FEEDER 127.0.0.1:9 rec.*\nNNTP_SUCK2 news2.example.com comp.*\n");
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
    suck_queue_clear();
    incoming_pause(0, "");
  }
  void TearDown() override { incoming_pause(0, ""); }

  std::string word(const std::string& words) { return cmd("fcmd Pa55word " + words); }

  std::vector<std::string> queued() {
    std::vector<std::string> lines;
    for (int i = 0; i < cmdq_count(); i++) lines.push_back(cmdq_item(i));
    return lines;
  }
};

TEST(manager_tables, sections_hold_the_vocabulary_in_lookup_order) {
  int first = 0, rest = 0;
  const manager_word* a = manager_words_table(manager_section::first, &first);
  const manager_word* b = manager_words_table(manager_section::rest, &rest);
  int second = manager_maintenance_count();
  EXPECT_EQ(first, 131);
  EXPECT_EQ(second, 37);
  EXPECT_EQ(rest, 65);
  EXPECT_STREQ(a[0].name, "cancel");
  EXPECT_STREQ(a[first - 1].name, "upgrade");
  EXPECT_STREQ(manager_maintenance_word(0), "doupgrade");
  EXPECT_STREQ(manager_maintenance_word(second - 1), "hist_test");
  EXPECT_EQ(manager_maintenance_word(second), nullptr);
  EXPECT_STREQ(b[0].name, "stats");
  EXPECT_STREQ(b[rest - 2].name, "refeed");
  EXPECT_STREQ(b[rest - 1].name, "help");
  // No word stands twice, so the order decides only the cost of a lookup.
  std::set<std::string> names;
  for (int i = 0; i < first; i++) names.insert(a[i].name);
  for (int i = 0; i < second; i++) names.insert(manager_maintenance_word(i));
  for (int i = 0; i < rest; i++) names.insert(b[i].name);
  EXPECT_EQ(names.size(), 233u);
}


// In a group of processes a word that shows or tunes one process stays
// there; one that changes what the group serves goes to the master, as does
// one that lists the groups (the master's table is the one answer), and one
// each process reads files for runs in every process.
TEST(manager_tables, each_word_acts_where_its_work_is) {
  struct Case {
    const char* word;
    manager_reach reach;
  } cases[] = {
      {"status", manager_reach::own},      {"log", manager_reach::own},
      {"loglvl", manager_reach::own},      {"showcached", manager_reach::master},
      {"exit", manager_reach::own},        {"disconnect", manager_reach::own},
      {"showmod", manager_reach::master},  {"no_such_word", manager_reach::own},
      {"showgroups", manager_reach::master}, {"morethan", manager_reach::master},
      {"showover", manager_reach::master}, {"empty_count", manager_reach::master},
      {"newgroup", manager_reach::master}, {"rmgroup", manager_reach::master},
      {"cached", manager_reach::master},   {"cancel", manager_reach::master},
      {"expire", manager_reach::master},   {"update", manager_reach::master},
      {"password", manager_reach::master}, {"killslaves", manager_reach::master},
      {"shutdown", manager_reach::master},
      {"rebuild_index", manager_reach::master}, {"fixmod", manager_reach::master},
      {"reload", manager_reach::every},    {"reload_access", manager_reach::every},
      {"users_clear", manager_reach::every}, {"reload_fts", manager_reach::every},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_word_reach(c.word), c.reach) << c.word;
}
TEST_F(manager_words_test, queued_words_hand_their_lines_to_the_background_queue) {
  struct Case {
    std::string words;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"update", {"update 0"}},
      {"update 0", {"update 0"}},
      {"update 3", {"update 2"}},
      {"update2", {"update 1"}},
      {"update3", {"update 2"}},
      {"update4", {"update 3"}},
      {"getgroups 2", {"getgroups 1"}},
      {"getgroups", {"getgroups 0"}},
      {"getgroups news.example.com", {"getactive news.example.com"}},
      {"matchgroups 3", {"trimgroups 2"}},
      {"matchsite news.example.com rec.*", {"matchsite news.example.com rec.*"}},
      {"matchsite news.example.com", {}},
      {"expire", {"expire"}},
      {"expire_groups rec.*", {"expire_groups rec.*"}},
      {"resort_index", {"resort_index"}},
      {"rebuild_index", {"rebuild_index", "resort_index"}},
  };
  for (const Case& c : cases) {
    suck_queue_clear();
    word(c.words);
    EXPECT_EQ(queued(), c.lines) << c.words;
  }
  // update_clear drops them.
  word("update");
  EXPECT_EQ(word("update_clear"), "Cleared update queue\r\n" + done);
  EXPECT_EQ(cmdq_count(), 0);
}

// updateone puts the cached groups of the site that carry the pattern at
// the head of the fetching queue, where showqueue lists them first.
TEST_F(manager_words_test, updateone_queues_at_the_head) {
  suck_queue_insert("comp.x", 1, 1);
  EXPECT_EQ(word("updateone rec.*"),
            "Queueing rec.a from suck1 \r\nQueueing rec.b from suck1 \r\n" + done);
  EXPECT_EQ(word("showqueue"),
            "\r\n"
            "  Group rec.b    pending (127.0.0.1:9)\r\n"
            "  Group rec.a    pending (127.0.0.1:9)\r\n"
            "  Group comp.x    pending (news2.example.com)\r\n"
            ".\r\n" + done);
  // Site 2 carries only comp.*; rec.c is not cached.
  EXPECT_EQ(word("updateone * 2"), "Queueing comp.x from suck2 \r\n" + done);
  EXPECT_EQ(word("updateone rec.c"), done);
  EXPECT_EQ(suck_queue_count(), 3);
}

// A rebuild the expire process refuses leaves incoming articles flowing and
// the groups as they were, and says so.
// Refused because an expire runs in this process already.
TEST_F(manager_words_test, a_refused_rebuild_changes_nothing) {
  ASSERT_EQ(suck_claim(F_EXPIRE), 1);
  int end = getend(group_find("rec.a"));
  for (const char* w : {"rebuild_hist", "rebuild_control", "rebuild_index_fast", "remove_lost",
                        "index_scan", "rebuild_numbers", "rebuild_epoch", "rebuild_gids",
                        "rebuild_piles", "rebuild_rules", "reindex", "doupgrade"}) {
    EXPECT_EQ(word(w), "481 Already busy, sorry!\r\n" + done) << w;
    EXPECT_EQ(incoming_paused(), 0) << w;
  }
  EXPECT_EQ(getend(group_find("rec.a")), end);
  EXPECT_EQ(word("refeed me"), "481 Already busy, sorry!\r\n" + done);
  suck_set_idle();
}

TEST_F(manager_words_test, password_takes_1_to_19_characters) {
  const std::string refused = "500 Password not changed, it must be 1 to 19 characters without blanks\r\n";
  EXPECT_EQ(word("password " + std::string(20, 'x')), refused + done);
  EXPECT_EQ(word("password"), refused + done);
  EXPECT_STREQ(manager_password(), "Pa55word");
  EXPECT_EQ(word("password " + std::string(19, 'y')), done);
  EXPECT_EQ(manager_password(), std::string(19, 'y'));
  EXPECT_EQ(cmd("fcmd " + std::string(19, 'y') + " isbusy"), "181 TORVA is not busy\r\n" + done);
}

// The channel words take only channels they can act on: not this very
// connection for channel_read (it would hand its own line over again), and
// for disconnect an open slot or one still marked as opened outward.
TEST_F(manager_words_test, channel_words_check_the_slot) {
  std::string own = std::to_string(ch);
  EXPECT_EQ(word("channel_read " + own), "500 Channel " + own + " is this connection, not read\r\n" + done);
  const int closed = 700;
  ASSERT_FALSE(nntp_isopen(closed));
  EXPECT_EQ(word("disconnect 700"), "500 Channel 700 is not open\r\n" + done);
  chan_set_opened_outward(closed, 1);
  EXPECT_EQ(word("disconnect 700"), done);
  EXPECT_EQ(chan_opened_outward(closed), 0);
  EXPECT_EQ(word("logchan 700"), done);
  EXPECT_EQ(chan_get(closed)->trace, 1);
  EXPECT_EQ(word("logchan 700 OFF"), done);
  EXPECT_EQ(chan_get(closed)->trace, 0);
}

// sendlogx copies every later log line to the connection.
TEST_F(manager_words_test, sendlogx_turns_the_connection_into_a_listener) {
  EXPECT_EQ(word("sendlogx"), "ok\r\n" + done);
  imsg("a line for the listener\n");
  EXPECT_NE(drain().find("a line for the listener"), std::string::npos);
}

TEST(manager_log_text, password_arguments_are_masked) {
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"fcmd pw password NewSecret", "password XXXXX"},
      {"fcmd pw PASSWORD NewSecret ", "password XXXXX"},
      {"fcmd pw test_access host.example bob Secret", "test_access host.example bob XXXXX"},
      {"fcmd pw test_access host.example", "test_access host.example  XXXXX"},
      {"fcmd pw cached rec.* 30 ", "cached rec.* 30 "},
      {"fcmd pw", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(manager_log_text(c.line), c.logged) << c.line;
}

TEST_F(manager_words_test, group_words_change_the_table) {
  EXPECT_EQ(word("xcached rec.*"), "Setting {rec.*} to xover cached \r\n3 groups xover cached \r\n" + done);
  EXPECT_EQ(getxover(group_find("rec.a")), 0);
  EXPECT_EQ(word("xuncached rec.a"), "Setting {rec.a} to uncached \r\n1 groups xuncached \r\n" + done);
  EXPECT_EQ(getxover(group_find("rec.a")), 50);
  // fixmod takes groups that refused more unapproved posts than asked.
  int b = group_find("rec.b");
  setmod(b, "m");
  for (int i = 0; i < 3; i++) group_refused_add(b);
  EXPECT_EQ(word("showmod 2"),
            " rec.b has had at least 3 unapproved posts\r\n"
            "Use kestrick fixmod to set the above groups to non moderated \r\n"
            "or check the web manual page updates.htm for other ways to correct your active "
            "file\r\n" + done);
  EXPECT_EQ(word("fixmod 3"), done);
  EXPECT_EQ(ismod(b), 1);
  EXPECT_EQ(word("fixmod 2"),
            " Un moderating group rec.b which has had at least 3 unapproved posts\r\n" + done);
  EXPECT_EQ(ismod(b), 0);
  // real_resetall starts every group after its last article.
  EXPECT_EQ(word("real_resetall"), done);
  EXPECT_EQ(getstart_raw(b), getend(b) + 1);
}

// A word that changes the group table has written active.dat when it
// answers: a server killed right after comes back with the change.
TEST_F(manager_words_test, group_words_are_on_disk_when_answered) {
  struct Case {
    std::string words;
    std::string line;  // how rec.c's line in active.dat starts after it (its low
                       // is left out), "" none
  };
  const Case cases[] = {
      {"rmgroup rec.c", "rec.c 3 * d n"},
      {"undelete rec.c", "rec.c 3 * y n"},
      {"cached rec.c 20", "rec.c 3 * y c 0 20"},
      {"uncached rec.c", "rec.c 3 * y n 0 0"},
      {"setend rec.c 40", "rec.c 40 * y n"},
      {"rmgroup rec.c", "rec.c 40 * d n"},
      {"purgegroups rec.*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::string answer = word(c.words);
    EXPECT_EQ(answer.substr(answer.size() - done.size()), done) << answer;
    std::string file = read_file(work_path("active.dat"));
    size_t at = file.find("\nrec.c ");
    std::string line = at == std::string::npos ? "" : file.substr(at + 1, file.find('\n', at + 1) - at - 1);
    if (c.line.empty()) {
      EXPECT_EQ(line, "") << file;
      continue;
    }
    size_t star = c.line.find('*');
    size_t low_end = line.find(' ', star);
    ASSERT_NE(low_end, std::string::npos) << file;
    EXPECT_EQ(line.substr(0, star) + "*" + line.substr(low_end).substr(0, c.line.size() - star - 1), c.line)
        << file;
  }
}

}  // namespace
