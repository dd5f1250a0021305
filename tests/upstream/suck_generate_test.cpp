// Group lists from upstream: what a fetched LIST does to the local groups
// (new groups and their first numbers, status changes, site 0's cached
// groups queued), what matching a list or a list file removes and spares,
// and the descriptions of LIST NEWSGROUPS reaching readers.
#include "upstream/suck_generate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/lib_file.h"
#include "lib/manager_password.h"
#include "lib/str.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"
#include "upstream/suck.h"

namespace {

const std::string done = "281 Completed\r\n";

const char* const local_groups =
    "rec.a 5 1 y c 7 30 5 0 0 0 1 0 0\n"
    "rec.b 9 1 y c 4 30 9 0 0 0 2 0 0\n"
    "rec.c 3 1 y n 0 0 3 0 0 0 3 0 0\n"
    "comp.x 2 1 y c 0 30 2 0 0 0 4 0 0\n"
    "control 1 1 y n 0 0 1 0 0 0 5 0 0\n"
    "control.cancel 1 1 y n 0 0 1 0 0 0 6 0 0\n";

struct suck_generate_test : ncmd_test {
  void start(const std::string& settings = "") {
    setup("127.0.0.1:rp:::*\n", local_groups,
          "MAX_GROUPS 5000\nNNTP_FEEDER 127.0.0.1:9 rec.*\n" + settings);
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
    suck_client_reset();
    suck_queue_clear();
  }
  void TearDown() override { suck_client_reset(); }

  // The upstream's answer as the client collects it, "." line included.
  void list(const std::string& lines) {
    size_t pos = 0;
    while (pos < lines.size()) {
      size_t end = lines.find('\n', pos);
      if (end == std::string::npos) end = lines.size();
      std::string line = lines.substr(pos, end - pos) + "\r\n";
      suck_getlist(line.data(), int(line.size()));
      pos = end + 1;
    }
    std::string dot = ".\r\n";
    suck_getlist(dot.data(), 3);
  }
  // Generation to its end; the calls it took.
  int generate_all() {
    suck_generate_start();
    return generate_rest();
  }
  int generate_rest() {
    int calls = 0;
    while (suck_state() != F_IDLE && calls < 10000) {
      suck_generate();
      calls++;
    }
    return calls;
  }
  std::string word(const std::string& words) { return cmd("fcmd Pa55word " + words); }
  bool gone(const char* name) { return isdeleted(group_find(name)) != 0; }
};

TEST_F(suck_generate_test, new_groups_start_past_the_numbers_below_three) {
  struct Case {
    const char* settings;
    const char* line;
    int low, high;
  } cases[] = {
      {"", "rec.one 5 1 y", 3, 2},
      {"", "rec.two 9 2 y", 4, 3},
      {"", "rec.mid 80 50 m", 50, 49},
      {"", "rec.big 200000100 200000000 y", 10, 9},
      {"REPLICATE true\n", "rec.rep 5 1 y", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    start(c.settings);
    list(c.line);
    generate_all();
    std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
    int g = group_find(name.c_str());
    ASSERT_GE(g, 0);
    EXPECT_EQ(getstart_raw(g), c.low);
    EXPECT_EQ(getend(g), c.high);
    EXPECT_EQ(getrange(g), 0);
    // The site's upto mark sits below the upstream's first article.
    int listed_low = std::atoi(std::strchr(std::strchr(c.line, ' ') + 1, ' ') + 1);
    EXPECT_EQ(feedend(g, 0), listed_low - 1);
    EXPECT_EQ(suck_list(), nullptr);
  }
}

TEST_F(suck_generate_test, known_groups_take_the_list_status_unless_active_static) {
  struct Case {
    const char* settings;
    bool changed;
  } cases[] = {{"", true}, {"ACTIVE_STATIC true\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    start(c.settings);
    int g = group_find("rec.a");
    setcached(g, 1);
    setfeedend(g, 0, 5);
    list("rec.a 20 1 m\nrec.new 4 1 y\nrec.b 3 1 y\nbogus-line-of-two 1");
    generate_all();
    EXPECT_EQ(ismod(g) != 0, c.changed);
    EXPECT_EQ(group_find("rec.new") >= 0, c.changed);
    // New articles in a cached group of site 0: fetched either way.
    ASSERT_GE(suck_queue_count(), 1);
    EXPECT_NE(std::string(suck_queue_line(0)).find("rec.a"), std::string::npos);
  }
}

// INN lists its own control groups and junk as groups: a fetched list
// neither adds them nor changes the local control groups, by generation
// or by matching, and says so in one line per list.
TEST_F(suck_generate_test, an_inn_list_leaves_out_the_groups_kept_for_local_use) {
  const std::string inn_list =
      "rec.new 0000000004 0000000001 y\ncontrol 0000000000 0000000001 n\n"
      "control.cancel 0000000000 0000000001 n\ncontrol.checkgroups 0000000000 0000000001 n\n"
      "control.newgroup 0000000000 0000000001 n\ncontrol.rmgroup 0000000000 0000000001 n\n"
      "junk 0000000000 0000000001 n\n";
  for (bool matching : {false, true}) {
    SCOPED_TRACE(matching ? "matchsite" : "generation");
    start("NNTP_FEEDER 127.0.0.1:9 *\n");
    log_capture log;
    if (matching) {
      suck_request_matchsite("", "*");
      list(inn_list + "rec.a 1 1 y\nrec.b 1 1 y\nrec.c 1 1 y\ncomp.x 1 1 y");
      matchsite_step();
    } else {
      list(inn_list);
      generate_all();
    }
    EXPECT_GE(group_find("rec.new"), 0);
    for (const char* n : {"control.checkgroups", "control.newgroup", "control.rmgroup", "junk"})
      EXPECT_LT(group_find(n), 0) << n;
    // Their status stays "y", not the list's "n".
    for (const char* n : {"control", "control.cancel"}) {
      EXPECT_FALSE(gone(n)) << n;
      std::string listed = group_list_line(group_find(n));
      EXPECT_EQ(listed.substr(listed.size() - 4), " y\r\n") << listed;
    }
    const std::string line =
        "suck: Left 6 groups kept for local use out of the list: control control.cancel "
        "control.checkgroups control.newgroup control.rmgroup junk\n";
    const std::string text = log.text();
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
  }
}

// A list line whose high or low is not a plain article number (a negative
// low would give a group answering "211 -7 0 -8", whose numbers a restart
// takes for articles) changes nothing and is logged.
TEST_F(suck_generate_test, list_lines_with_bad_article_numbers_are_refused) {
  start("NNTP_FEEDER 127.0.0.1:9 *\n");
  int g = group_find("rec.a");
  setcached(g, 1);
  setfeedend(g, 0, 5);
  log_capture log;
  const char* const bad[] = {"rec.neg 5 -7 y", "rec.a 20 -3 m", "rec.b -1 1 m", "rec.huge 99999999999 1 y",
                             "rec.word ten 1 y"};
  std::string lines;
  for (const char* line : bad) lines += std::string(line) + "\n";
  list(lines + "rec.ok 4 1 y");
  generate_all();
  for (const char* n : {"rec.neg", "rec.huge", "rec.word"}) EXPECT_LT(group_find(n), 0) << n;
  EXPECT_FALSE(ismod(g));
  EXPECT_FALSE(ismod(group_find("rec.b")));
  EXPECT_EQ(suck_queue_count(), 0);
  EXPECT_EQ(feedend(g, 0), 5);
  EXPECT_GE(group_find("rec.ok"), 0);
  for (const char* line : bad)
    EXPECT_NE(log.text().find("suck: Refusing list line with a bad article number {" + std::string(line) + "}\n"),
              std::string::npos)
        << line << log.text();
}

TEST_F(suck_generate_test, an_upto_mark_past_the_upstream_high_comes_down) {
  start();
  int g = group_find("rec.a");
  setcached(g, 1);
  setfeedend(g, 0, 500);
  log_capture log;
  list("rec.a 20 1 y");
  generate_all();
  EXPECT_EQ(feedend(g, 0), 20);
  EXPECT_NE(log.text().find("Adjusting gen upto for {rec.a} from 500 to 20"), std::string::npos);
  EXPECT_EQ(suck_queue_count(), 0);
}

TEST_F(suck_generate_test, a_long_list_goes_in_slices_of_400_lines) {
  start();
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += "rec.many." + std::to_string(i) + " 1 1 y\n";
  list(lines);
  suck_generate_start();
  suck_generate();
  EXPECT_GE(group_find("rec.many.399"), 0);
  EXPECT_LT(group_find("rec.many.400"), 0);
  EXPECT_NE(suck_state(), F_IDLE);
  EXPECT_EQ(generate_rest(), 2);
  EXPECT_GE(group_find("rec.many.999"), 0);
  EXPECT_EQ(suck_state(), F_IDLE);
  EXPECT_EQ(suck_list(), nullptr);
}

TEST_F(suck_generate_test, matching_makes_the_groups_follow_the_list) {
  struct Case {
    const char* host;    // matchsite host ("" for site 0's matchgroups)
    const char* groups;  // matchsite groups
    const char* list;
    std::vector<const char*> removed, kept, added;
  } cases[] = {
      // Site 0 carries rec.*: only its groups follow the list.
      {nullptr, nullptr, "rec.a 1 1 y\nrec.new 1 1 m\ncomp.y 1 1 y",
       {"rec.b", "rec.c"}, {"rec.a", "comp.x", "control", "control.cancel"}, {"rec.new"}},
      // Every group: control and control.cancel stay all the same.
      {"", "*", "rec.a 1 1 y\nalt.new 1 1 y", {"rec.b", "rec.c", "comp.x"},
       {"rec.a", "control", "control.cancel"}, {"alt.new"}},
      // A list without a single group removes nothing.
      {nullptr, nullptr, "", {}, {"rec.a", "rec.b", "rec.c", "comp.x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    start();
    log_capture log;
    if (c.host)
      suck_request_matchsite(c.host, c.groups);
    else
      suck_request_matchgroups(0);
    list(c.list);
    matchsite_step();
    for (const char* n : c.removed) EXPECT_TRUE(gone(n)) << n;
    for (const char* n : c.kept) EXPECT_FALSE(gone(n)) << n;
    for (const char* n : c.added) EXPECT_GE(group_find(n), 0) << n;
    EXPECT_LT(group_find("comp.y"), 0);
    EXPECT_EQ(suck_state(), F_IDLE);
    EXPECT_EQ(suck_matchsite_mode().active, 0);
    EXPECT_NE(log.text().find("matchgroups completed, deleted " +
                              std::to_string(c.removed.size()) + ", added " +
                              std::to_string(c.added.size())),
              std::string::npos);
  }
  // A deleted group listed again comes back with the listed status.
  start();
  rmgroup(group_find("rec.b"));
  suck_request_matchgroups(0);
  list("rec.a 1 1 y\nrec.b 1 1 m\nrec.c 1 1 y");
  matchsite_step();
  EXPECT_FALSE(gone("rec.b"));
  EXPECT_TRUE(ismod(group_find("rec.b")));
}

TEST_F(suck_generate_test, matchfile_follows_a_configuration_file) {
  start();
  std::string reply = word("matchfile nosuch.lst");
  EXPECT_EQ(reply, "500 Cannot find (" + std::string(config_path("nosuch.lst")) + ")\r\n" + done);
  for (const char* bad : {"../active.dat", "/etc/passwd", "sub/x.lst"}) {
    EXPECT_EQ(word(std::string("matchfile ") + bad),
              std::string("500 Invalid file name (") + bad + ")\r\n" + done);
  }
  EXPECT_FALSE(gone("rec.b"));

  dir.write("t_CONFIG/keep.lst", "rec.a\nrec.z 0 0 m\nrec.c 1 1 x y\n");
  EXPECT_EQ(word("matchfile keep.lst"), "matchgroups completed, 2 groups deleted, 1 added\r\n" + done);
  for (const char* n : {"rec.b", "comp.x"}) EXPECT_TRUE(gone(n)) << n;
  for (const char* n : {"rec.a", "rec.c", "rec.z", "control", "control.cancel"})
    EXPECT_FALSE(gone(n)) << n;
  EXPECT_TRUE(ismod(group_find("rec.z")));
  // The trimfile word does the same.
  dir.write("t_CONFIG/empty.lst", "");
  EXPECT_EQ(word("trimfile empty.lst"), "matchgroups completed, 0 groups deleted, 0 added\r\n" + done);
  EXPECT_FALSE(gone("rec.a"));
}

TEST_F(suck_generate_test, descriptions_reach_active_names_and_xgtitle) {
  start();
  log_capture log;
  do_names();
  EXPECT_NE(log.text().find("'list newsgroups' failed"), std::string::npos);
  list("rec.a\tAll about a\nrec.b  Bees\nno.such.group Nothing");
  do_names();
  EXPECT_STREQ(group_description(group_find("rec.a")), "All about a");
  EXPECT_NE(read_file(work_path("active.names")).find("rec.b"), std::string::npos);
  std::string reply = cmd("xgtitle rec.a");
  EXPECT_NE(reply.find("rec.a\tAll about a\r\n"), std::string::npos) << reply;
  EXPECT_EQ(str_len(suck_list()), 0);
  do_names();
  EXPECT_NE(log.text().find("returned no names on upstream site"), std::string::npos);
}

}  // namespace
