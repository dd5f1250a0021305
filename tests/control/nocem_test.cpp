// The NoCem queue: ids with their groups as nocem.que holds them, a
// nocem.bsy left by an earlier run read first and never replaced, and the
// status line.
#include "control/nocem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/config.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "store/db_cancel.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

struct taken {
  std::string id;
  std::vector<std::string> groups;
  bool operator==(const taken&) const = default;
};

struct NocemQueue : ::testing::Test {
  temp_dir dir;
  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }
  void SetUp() override { test_config(dir, "LOGDIR " + logs().path + "\nNOCEM true\n"); }
  void write(const std::string& name, const std::string& text) {
    dir.write("t_WORKAREA/" + name, text);
  }
  bool present(const std::string& name) { return file_present(dir.file("t_WORKAREA/" + name)); }
  // Everything the queue hands out, in order.
  std::vector<taken> take_all() {
    std::vector<taken> all;
    char id[300];
    std::vector<std::string> groups;
    while (nocem_queue_take(id, &groups)) all.push_back(taken{id, groups});
    return all;
  }
};

TEST_F(NocemQueue, IdsComeWithTheirGroupsOlderQueueFirst) {
  log_capture cap;
  write("nocem.bsy", ".\n<old@x> g.one\n.\n");
  write("nocem.que",
        ".\n<a@x> g.one g.two\ng.three\n\tg.four\n.\n"
        "# a comment\nnot-an-id g.x\n"
        ".\n<b@x>\n.\n");
  std::vector<taken> want = {
      {"<old@x>", {"g.one"}},
      {"<a@x>", {"g.one", "g.two", "g.three", "g.four"}},
      {"<b@x>", {}},
  };
  EXPECT_EQ(take_all(), want);
  EXPECT_FALSE(present("nocem.bsy"));
  EXPECT_FALSE(present("nocem.que"));
  EXPECT_NE(cap.text().find("NoCem: Invalid msgid (not-an-id)"), std::string::npos) << cap.text();
}

// A queue appended while the busy file is read is taken next; the busy
// file is never written over.
TEST_F(NocemQueue, AQueueThatGrowsMeanwhileIsTakenNext) {
  write("nocem.que", ".\n<first@x> g\n.\n.\n<second@x> g\n.\n");
  char id[300];
  std::vector<std::string> groups;
  ASSERT_EQ(nocem_queue_take(id, &groups), 1);
  EXPECT_STREQ(id, "<first@x>");
  EXPECT_TRUE(present("nocem.bsy"));
  write("nocem.que", ".\n<third@x> g\n.\n");
  std::vector<taken> want = {{"<second@x>", {"g"}}, {"<third@x>", {"g"}}};
  EXPECT_EQ(take_all(), want);
  EXPECT_EQ(nocem_queue_take(id, &groups), 0);
}

TEST_F(NocemQueue, TheStatusLineShowsTheCounters) {
  nocem_stats = nocem_counters{3, 1, 10, 4, false};
  EXPECT_STREQ(nocem_status(), "NoCem deleted 4, queued 6 From 3 posts, Rejected 1 posts\r\n");
  test_config(dir, "LOGDIR " + logs().path + "\n");
  EXPECT_STREQ(nocem_status(), "");
}

TEST_F(NocemQueue, TrustedIssuersAndTypes) {
  dir.write("t_CONFIG/nocem.conf",
            "# issuer type yes\n"
            "spam-police@example.net spam yes\n"
            "hippo@example.org * yes\n"
            "untrusted@example.org * no\n"
            "x * yes\n"
            "#comment@example.org * yes\n");
  ASSERT_EQ(nocem_load(), 1);
  struct Case {
    const char* issuer;
    const char* type;
    int allowed;
  };
  const Case cases[] = {
      {"Spam Police <SPAM-POLICE@example.net>", "spam", 1},
      {"spam-police@example.net", "SPAM", 1},
      {"spam-police@example.net", "binary", 0},
      {"hippo@example.org", "anything", 1},
      {"untrusted@example.org", "spam", 0},
      {"x", "spam", 0},  // a first word of one character trusts nobody
      {"#comment@example.org", "spam", 0},
      {"None", "None", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nocem_allowed(c.issuer, c.type), c.allowed) << c.issuer << " " << c.type;
}

struct NocemSlices : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    test_config(dir, "NODNS true\nNOCEM true\n");
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nalt.test 0 1 y\n");
    news_db_start();
    nocem_stats = nocem_counters{};
  }
  void TearDown() override {
    hist_flush();
    hist_close();
    db_close_all();
    item_store_reset();
  }
};

// A cancel pass still part-way through the index had its slice: the queue
// waits for the pass to end, then only the listed group loses the article.
TEST_F(NocemSlices, NoSliceWhileACancelPassIsPartWay) {
  ASSERT_EQ(hist_add("<a@x>", "1-Jan-95 1:01:01 GMT", "", "misc.test/5 alt.test/7"), 1);
  dir.write("t_WORKAREA/nocem.que", ".\n<a@x> alt.test\n.\n");
  nocem_stats.queue_pending = true;
  db_cancel_start();
  ASSERT_EQ(cancel_running(), 1);
  nocem_del();
  EXPECT_EQ(nocem_stats.handled, 0);
  EXPECT_TRUE(file_present(dir.file("t_WORKAREA/nocem.que")));
  EXPECT_EQ(cancel_process(), 0);
  EXPECT_EQ(cancel_running(), 0);
  nocem_del();
  EXPECT_EQ(nocem_stats.handled, 1);
  int flag = -1;
  EXPECT_EQ(cancel_lookup(group_find("alt.test"), 7, &flag), 1);
  EXPECT_EQ(flag, 1);  // misc.test keeps the article, so its bytes stay
  EXPECT_EQ(cancel_lookup(group_find("misc.test"), 5, &flag), 0);
}

}  // namespace
