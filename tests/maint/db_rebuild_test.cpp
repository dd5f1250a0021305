// The index rebuild: dbi.idx and the history made again from the buckets,
// articles re-added from their own headers, and a rebuild cut short by a
// crash that the next start requests again before any purge.
#include "maint/db_rebuild.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/crash_point.h"
#include "lib/lib_time.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/item_store.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_del.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_purge.h"
#include "store/db_rebuild_mark.h"
#include "store/dbi.h"
#include "tests/newsdb/expire_fixture.h"
#include "tests/support/child.h"

namespace {

// Commands put on the manager's queue.
std::vector<std::string> queued;
// Ids handed to the feeds.
std::vector<std::string> fed;

std::string article(const std::string& id, const std::string& groups, const std::string& extra = "") {
  return "Path: test\r\nFrom: a@b.example\r\nNewsgroups: " + groups + "\r\nSubject: s " + id +
         "\r\nMessage-ID: " + id + "\r\n" + extra + "\r\nbody of " + id + "\r\n";
}

int add(int group, int number, const std::string& text) {
  string_object* s = str_new();
  str_set_bytes(s, text.data(), long(text.size()));
  int rc = db_add(group, number, s);
  str_free(s);
  return rc;
}

// The stored text of group:number, "" when the index has no record.
std::string read_article(const std::string& group, int number) {
  int len = 0;
  string_object* s = db_get(group_find(group.c_str()), number, 0, 20000000, &len);
  if (!s) return "";
  // The store's own buffer: copied, not freed.
  return std::string(str_data(s), size_t(str_len(s)));
}

// Every bucket through the rebuild, as the expire process's mode drives it;
// stop_after > 0 ends (as a crash would) after that many steps, < 0 right
// after the old index was deleted.
void run_rebuild(int stop_after = 0) {
  rebuild_index_start();
  if (stop_after < 0) return;
  int steps = 0;
  for (int fid = rebuild_next_bucket(-1); fid >= 0; fid = rebuild_next_bucket(fid))
    while (rebuild_bucket(fid) == 0)
      if (stop_after > 0 && ++steps >= stop_after) return;
  rebuild_index_finish();
}

struct rebuild_test : expire_fixture {
  std::vector<group_def> groups = {{"a.one", 1, 10}, {"a.two", 2, 10}, {"b.three", 3, 10}};
  void start_with(const std::vector<group_def>& gs) { start("", gs, "", ""); }
  void start_default() { start_with(groups); }
};

TEST_F(rebuild_test, EveryArticleIsReadableAndHasAHistoryLineAfterTheRebuild) {
  start_default();
  const std::string cross = article("<x@t>", "a.one,a.two", "Xref: news.test a.one:1 a.two:5 gone.group:3\r\n");
  const std::string plain = article("<p@t>", "a.one");
  const std::string third = article("<t@t>", "b.three");
  ASSERT_GT(add(group_find("a.one"), 1, cross), 0);
  ASSERT_GT(add(group_find("a.one"), 2, plain), 0);
  ASSERT_GT(add(group_find("b.three"), 4, third), 0);
  // Stored under a group its Newsgroups does not name: not indexed again.
  ASSERT_GT(add(group_find("a.two"), 7, article("<m@t>", "b.three")), 0);

  rebuild_set_index(1);
  run_rebuild();
  EXPECT_FALSE(rebuild_mark_present());
  EXPECT_FALSE(file_present(dir.file("t_WORKAREA/rebuild.dat")));

  struct Case {
    const char* group;
    int number;
    std::string text;
  };
  const Case cases[] = {
      {"a.one", 1, cross}, {"a.two", 5, cross}, {"a.one", 2, plain}, {"b.three", 4, third},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + ":" + std::to_string(c.number));
    std::string got = read_article(c.group, c.number);
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
  EXPECT_EQ(read_article("a.two", 7), "");
  EXPECT_TRUE(logged("Gid/group deleted? gid=2 a.two"));
  for (const char* id : {"<x@t>", "<p@t>", "<t@t>"}) EXPECT_NE(hist_exists(id), nullptr) << id;
  std::string line = hist_exists("<x@t>");
  EXPECT_NE(line.find("a.one/1 a.two/5"), std::string::npos) << line;
}

// What the expiry recorded in the history holds over the buckets: a
// cross-post's listing it took stays gone, an article it took whole is
// listed for the purge, and the ids it remembers stay remembered.
TEST_F(rebuild_test, TheRebuildKeepsWhatTheExpiryRecorded) {
  const std::string history = hist_line_of("<x@t>", 48, 0, "a.one/1") + "\n" +  // a.two's listing expired
                              hist_line_of("<gone@t>", 48, 0, "") + "\n" +     // remembered, no article
                              hist_line_of("<old@t>", 48, 0, "") + "\n";       // expired, bytes not listed
  start("", groups, "", history);
  const std::string cross = article("<x@t>", "a.one,a.two", "Xref: news.test a.one:1 a.two:5\r\n");
  const std::string fresh = article("<new@t>", "a.one,b.three", "Xref: news.test a.one:3 b.three:7\r\n");
  ASSERT_GT(add(group_find("a.one"), 1, cross), 0);
  ASSERT_GT(add(group_find("a.one"), 2, article("<old@t>", "a.one")), 0);
  ASSERT_GT(add(group_find("a.one"), 3, fresh), 0);
  ASSERT_EQ(1, db_add_link(group_find("b.three"), 7));
  // Stored under a.one, whose listing went first; a.two's listing went last
  // with the bytes, and history has forgotten the id since.
  ASSERT_GT(add(group_find("a.one"), 4, article("<y@t>", "a.one,a.two", "Xref: news.test a.one:4 a.two:6\r\n")), 0);
  {
    std::FILE* f = std::fopen(del_name(rebuild_next_bucket(-1)), "a");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%d 6 100\n", group_gid(group_find("a.two")));
    std::fclose(f);
  }

  rebuild_set_index(1);
  run_rebuild();

  struct Case {
    const char* group;
    int number;
    const char* id;  // null: not listed
  };
  const Case cases[] = {
      {"a.one", 1, "<x@t>"},   {"a.two", 5, nullptr}, {"a.one", 2, nullptr}, {"a.one", 3, "<new@t>"},
      {"b.three", 7, "<new@t>"}, {"a.one", 4, nullptr}, {"a.two", 6, nullptr},
  };
  for (const Case& c : cases) {
    std::string got = read_article(c.group, c.number);
    if (c.id)
      EXPECT_NE(got.find(c.id), std::string::npos) << c.group << ":" << c.number;
    else
      EXPECT_EQ(got, "") << c.group << ":" << c.number;
  }
  EXPECT_TRUE(logged("Removing expired item"));
  int fid = rebuild_next_bucket(-1);
  // Listed under its own gid and number for the purge.
  std::string del = "\n" + read_file(del_name(fid));
  EXPECT_NE(del.find("\n" + std::to_string(group_gid(group_find("a.one"))) + " 2 "), std::string::npos) << del;
  for (const char* id : {"<x@t>", "<gone@t>", "<old@t>", "<new@t>"}) EXPECT_NE(hist_exists(id), nullptr) << id;
  EXPECT_EQ(hist_exists("<y@t>"), nullptr);
  EXPECT_EQ(std::string(hist_exists("<x@t>")).find("a.two"), std::string::npos);
  std::string added = hist_exists("<new@t>");
  EXPECT_NE(added.find("a.one/3 b.three/7"), std::string::npos) << added;
  // One line per id.
  std::string text = file("t_HISTORY/history.dat");
  EXPECT_EQ(text.find("<x@t>"), text.rfind("<x@t>")) << text;
  EXPECT_EQ(text.find("<new@t>"), text.rfind("<new@t>")) << text;
}

TEST_F(rebuild_test, MissingHistoryLinesAreAddedForOneBucket) {
  start_default();
  ASSERT_GT(add(group_find("a.one"), 1, article("<h@t>", "a.one")), 0);
  int fid = rebuild_next_bucket(-1);
  ASSERT_GE(fid, 0);
  EXPECT_EQ(rebuild_ahist(fid), 1);
  EXPECT_TRUE(logged("db: Adding missing (<h@t>)"));
  EXPECT_NE(hist_exists("<h@t>"), nullptr);
  // Known now: a second pass adds nothing.
  log_lines.clear();
  rebuild_ahist(fid);
  EXPECT_FALSE(logged("db: Adding missing"));
}

// A re-added control article goes to control.cancel (cancels) or control,
// and is dropped when neither exists. Each case has a spool of its own.
struct control_case {
  const char* what;
  std::vector<expire_fixture::group_def> groups;
  std::string headers;
  std::string subject;    // replaces the Subject when set
  const char* stored_in;  // null: dropped
};

struct readd_control_test : rebuild_test, ::testing::WithParamInterface<control_case> {};

TEST_P(readd_control_test, GoesToItsControlGroup) {
  const control_case& c = GetParam();
  start_with(c.groups);
  std::string text = article("<c@t>", "a.one", c.headers);
  if (!c.subject.empty()) text.replace(text.find("Subject: s <c@t>"), 16, "Subject: " + c.subject);
  string_object* s = str_new();
  str_set_bytes(s, text.data(), long(text.size()));
  EXPECT_EQ(readd_item(s, 12), 1);
  str_free(s);
  if (c.stored_in) {
    EXPECT_NE(read_article(c.stored_in, 12).find("<c@t>"), std::string::npos);
  }
  EXPECT_EQ(read_article("a.one", 12), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, readd_control_test,
    ::testing::Values(
        control_case{"cancel", {{"a.one", 1}, {"control", 2}, {"control.cancel", 3}}, "Control: Cancel <z@t>\r\n", "",
                     "control.cancel"},
        control_case{"no_cancel_group", {{"a.one", 1}, {"control", 2}}, "Control: cancel <z@t>\r\n", "", "control"},
        control_case{"cmsg_subject", {{"a.one", 1}, {"control", 2}, {"control.cancel", 3}}, "", "cmsg newgroup x",
                     "control"},
        control_case{"no_control_group", {{"a.one", 1}}, "Control: newgroup x\r\n", "", nullptr}),
    [](const ::testing::TestParamInfo<control_case>& info) { return std::string(info.param.what); });

TEST_F(rebuild_test, ReaddedArticleIsLinkedToItsXrefGroups) {
  start_default();
  std::string text = article("<r@t>", "nowhere,a.two,a.one", "Xref: news.test a.two:8 a.one:9\r\n");
  string_object* s = str_new();
  str_set_bytes(s, text.data(), long(text.size()));
  EXPECT_EQ(readd_item(s, 8), 1);
  str_free(s);
  EXPECT_NE(read_article("a.two", 8).find("<r@t>"), std::string::npos);
  EXPECT_NE(read_article("a.one", 9).find("<r@t>"), std::string::npos);

  s = str_new();
  std::string orphan = article("<o@t>", "nowhere");
  str_set_bytes(s, orphan.data(), long(orphan.size()));
  EXPECT_EQ(readd_item(s, 3), 0);
  str_free(s);
  EXPECT_TRUE(logged("convert: Can't find groups this item is in"));
}

// A crash after dbi.idx was deleted (before any record or after part of a
// bucket was indexed, the new index still held in memory): the next
// start finds rebuild.dat, queues the rebuild and runs no purge; the rebuild
// run again leaves every article readable.
TEST_F(rebuild_test, InterruptedRebuildIsRequestedAgainAndCompletes) {
  start_default();
  for (int n = 1; n <= 6; ++n)
    ASSERT_GT(add(group_find("a.one"), n, article("<k" + std::to_string(n) + "@t>", "a.one")), 0);
  db_close_all();
  hist_close();
  for (int stop_after : {-1, 1, 3}) {
    SCOPED_TRACE(stop_after);
    int code = child_exit_code([&] {
      news_db_start();
      rebuild_set_index(1);
      run_rebuild(stop_after);
      _exit(0);  // the crash: nothing closed, nothing finished
      return 0;
    });
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(file_present(dir.file("t_WORKAREA/rebuild.dat")));
    log_lines.clear();
    news_db_start();
    EXPECT_TRUE(rebuild_mark_present());
    EXPECT_TRUE(logged("an index rebuild was interrupted"));
    EXPECT_EQ(queued, std::vector<std::string>{"rebuild_index"});
    queued.clear();
    // No purge while the mark stands.
    int fid = rebuild_next_bucket(-1);
    ASSERT_GE(fid, 0);
    log_lines.clear();
    db_purge_bucket(fid);
    EXPECT_TRUE(log_lines.empty());
    db_close_all();
    hist_close();
  }
  news_db_start();
  rebuild_set_index(1);
  run_rebuild();
  EXPECT_FALSE(file_present(dir.file("t_WORKAREA/rebuild.dat")));
  for (int n = 1; n <= 6; ++n) {
    std::string id = "<k" + std::to_string(n) + "@t>";
    EXPECT_NE(read_article("a.one", n).find(id), std::string::npos) << n;
    EXPECT_NE(hist_exists(id.c_str()), nullptr) << id;
  }
}

// The rebuild writes its index with write-back: blocks reach the file when
// their cache slot is wanted, not in file order. A link into an old block
// (a group met again after thousands of records) evicts a block while older
// ones still wait, and a kill then leaves zeros between good records. The
// next start must take that as the rebuild's unfinished work, not as
// damage: it drops the index, asks for the rebuild again, and the rebuild
// serves every article.
int rebuild_items_left = 0;
void kill_at_rebuild_item(const char* name) {
  if (std::string(name) == "rebuild_item" && --rebuild_items_left == 0) raise(SIGKILL);
}

TEST_F(rebuild_test, AKillDuringTheRebuildLeavingZerosInTheIndexIsRebuiltAtTheNextStart) {
  start_default();
  // b.three's second article comes once its first record's block has left
  // the cache, three blocks past what the cache holds.
  const int far = (dbi_nbuffer() + 3) * FX_BLOCK / FREC_SIZE;
  std::vector<std::pair<std::string, int>> stored;  // group, number
  int next_one = 1;
  auto put = [&](const std::string& group, int number) {
    std::string id = "<z" + group + std::to_string(number) + "@t>";
    ASSERT_GT(add(group_find(group.c_str()), number, article(id, group)), 0);
    stored.emplace_back(group, number);
  };
  put("b.three", 1);
  for (int k = 1; k < far; ++k) put("a.one", next_one++);
  put("b.three", 2);
  for (int k = 0; k < 20; ++k) put("a.one", next_one++);
  db_close_all();
  hist_close();

  int code = child_exit_code([&] {
    news_db_start();
    rebuild_set_index(1);
    rebuild_items_left = far + 1;  // killed right after b.three:2
    crash_point_set(kill_at_rebuild_item);
    run_rebuild();
    return 0;
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  // What the kill left: a run of zero records with good ones after it.
  const std::string idx = file("t_WORKAREA/dbi.idx");
  size_t zero_at = std::string::npos, good_after = 0;
  for (size_t at = 0; at + FREC_SIZE <= idx.size(); at += FREC_SIZE) {
    bool zero = idx.compare(at, FREC_SIZE, std::string(FREC_SIZE, '\0')) == 0;
    if (zero && zero_at == std::string::npos) zero_at = at;
    if (!zero && zero_at != std::string::npos) good_after++;
  }
  ASSERT_NE(zero_at, std::string::npos) << idx.size();
  ASSERT_GT(good_after, 0u);
  ASSERT_TRUE(file_present(dir.file("t_WORKAREA/rebuild.dat")));

  log_lines.clear();
  queued.clear();
  news_db_start();
  EXPECT_TRUE(logged("the index an interrupted rebuild was making; it is made again from the buckets"));
  EXPECT_FALSE(logged("invalid"));
  EXPECT_EQ(queued, std::vector<std::string>{"rebuild_index"});
  queued.clear();
  rebuild_set_index(1);
  run_rebuild();
  EXPECT_FALSE(file_present(dir.file("t_WORKAREA/rebuild.dat")));
  for (const auto& [group, number] : stored) {
    std::string id = "<z" + group + std::to_string(number) + "@t>";
    ASSERT_NE(read_article(group, number).find(id), std::string::npos) << group << ":" << number;
    ASSERT_NE(hist_exists(id.c_str()), nullptr) << id;
  }
}

// Where the history says the article of the id is, and whether that
// article is the id's: "group:number", "" when it is not found there.
std::string filed_at(const std::string& id) {
  int g = -1, n = 0;
  if (!hist_find(id.c_str(), &g, &n)) return "";
  if (read_article(group_name(g), n).find("Message-ID: " + id) == std::string::npos) return "";
  return std::string(group_name(g)) + ":" + std::to_string(n);
}

// The road that made such spools: a kill between an article's bucket write
// and its index record. The start after it takes the group's numbers past
// the killed article, the next article gets a fresh number, and a rebuild
// later finds two articles with two numbers: the killed one comes back
// under its own, the acknowledged one keeps its own.
TEST_F(rebuild_test, AfterAKillBetweenBucketAndIndexTheNextArticleGetsAFreshNumber) {
  start_default();
  const std::string dated = "Date: " + std::string(date_text_at(-60)) + "\r\n";
  auto store = [&](const std::string& id) {
    std::string text = article(id, "a.one", dated);
    string_object* s = str_new();
    str_set_bytes(s, text.data(), long(text.size()));
    int rc = item_store(s, item_origin{});
    str_free(s);
    return rc;
  };
  ASSERT_EQ(store("<s1@t>"), 1) << msg_reason();
  ASSERT_EQ(store("<s2@t>"), 1) << msg_reason();
  ASSERT_EQ(filed_at("<s2@t>"), "a.one:12");
  hist_commit();
  db_close_all();
  hist_close();
  int code = child_exit_code([&] {
    news_db_start();
    crash_point_set([](const char* name) {
      if (std::string(name) == "item_written") raise(SIGKILL);
    });
    store("<killed@t>");
    return 0;
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  ASSERT_NE(file("t_SPOOL/db_0.itm").find("Message-ID: <killed@t>"), std::string::npos);

  log_lines.clear();
  news_db_start();
  EXPECT_TRUE(
      logged("group: a.one high mark 12 is below number 13 of an article the index lacks (bucket 0), raised"));
  ASSERT_EQ(store("<next@t>"), 1) << msg_reason();
  EXPECT_EQ(filed_at("<next@t>"), "a.one:14");
  hist_commit();

  rebuild_set_index(1);
  run_rebuild();
  EXPECT_FALSE(logged("is held by two articles"));
  for (auto [id, at] : {std::pair{"<s1@t>", "a.one:11"}, {"<s2@t>", "a.one:12"}, {"<killed@t>", "a.one:13"},
                        {"<next@t>", "a.one:14"}})
    EXPECT_EQ(filed_at(id), at) << id;
}

// A kill in the middle of the bucket write leaves the killed article's
// record cut short at the bucket's end (here inside its body). The start
// cuts the bucket back to its last whole record and keeps the killed
// article's number, so the next article follows the good records under a
// fresh number, and the rebuild reads every record in step.
TEST_F(rebuild_test, AKillInTheMiddleOfTheBucketWriteLeavesNoTornRecordForTheRebuild) {
  start_default();
  const std::string dated = "Date: " + std::string(date_text_at(-60)) + "\r\n";
  std::string body;
  for (int k = 0; k < 60; k++) body += "line " + std::to_string(k) + " of the killed article's body\r\n";
  auto store = [&](const std::string& id, const std::string& extra_body) {
    std::string text = article(id, "a.one", dated) + extra_body;
    string_object* s = str_new();
    str_set_bytes(s, text.data(), long(text.size()));
    int rc = item_store(s, item_origin{});
    str_free(s);
    return rc;
  };
  ASSERT_EQ(store("<s1@t>", ""), 1) << msg_reason();
  ASSERT_EQ(store("<s2@t>", ""), 1) << msg_reason();
  hist_commit();
  db_close_all();
  hist_close();
  const std::string bucket = dir.file("t_SPOOL/db_0.itm");
  const auto whole = std::filesystem::file_size(bucket);
  int code = child_exit_code([&] {
    news_db_start();
    crash_point_set([](const char* name) {
      if (std::string(name) == "item_written") raise(SIGKILL);
    });
    store("<killed@t>", body);
    return 0;
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  // What the system leaves of a write it gives up: the record up to a
  // point inside its body.
  std::filesystem::resize_file(bucket, whole + 700);
  ASSERT_NE(file("t_SPOOL/db_0.itm").find("Message-ID: <killed@t>"), std::string::npos);

  log_lines.clear();
  news_db_start();
  EXPECT_EQ(std::filesystem::file_size(bucket), whole);
  EXPECT_TRUE(
      logged("group: a.one high mark 12 is below number 13 of an article the index lacks (bucket 0), raised"));
  ASSERT_EQ(store("<next@t>", ""), 1) << msg_reason();
  EXPECT_EQ(filed_at("<next@t>"), "a.one:14");
  hist_commit();

  log_lines.clear();
  rebuild_set_index(1);
  run_rebuild();
  for (const char* line : {"Item file corrupt or out of sync", "Could not read entire item", "does not end in"})
    EXPECT_FALSE(logged(line)) << line;
  for (auto [id, at] : {std::pair{"<s1@t>", "a.one:11"}, {"<s2@t>", "a.one:12"}, {"<next@t>", "a.one:14"}})
    EXPECT_EQ(filed_at(id), at) << id;
  EXPECT_EQ(filed_at("<killed@t>"), "");
}

// A spool an older release left: a record cut short by a kill, and the
// articles stored after the restart right behind its torn bytes (the first
// of them under the killed one's number). Read by its declared length the
// torn record would swallow the start of the next one; the rebuild passes
// the torn record over as it lacks its end mark and finds the next record
// where it begins, past the "~" bytes of the torn text.
TEST_F(rebuild_test, ATornRecordInsideABucketIsPassedOverAndTheRecordsAfterItKept) {
  start_default();
  const int one = group_find("a.one");
  ASSERT_GT(add(one, 11, article("<s1@t>", "a.one")), 0);
  std::string killed = article("<killed@t>", "a.one");
  for (int k = 0; k < 40; k++) killed += "see ~user" + std::to_string(k) + "/page and ~12:34: there\r\n";
  ASSERT_GT(add(one, 12, killed), 0);
  db_close_all();
  const std::string bucket = dir.file("t_SPOOL/db_0.itm");
  std::filesystem::resize_file(bucket, std::filesystem::file_size(bucket) - 120);
  ASSERT_GT(add(one, 12, article("<acked@t>", "a.one")), 0);
  ASSERT_GT(add(one, 13, article("<after@t>", "a.one")), 0);
  db_close_all();
  // The torn record's length reaches into the records after it.
  const size_t killed_end = article("<s1@t>", "a.one").size() + 29 + killed.size() + 29;
  ASSERT_GT(std::filesystem::file_size(bucket), killed_end);

  log_lines.clear();
  rebuild_set_index(1);
  run_rebuild();
  EXPECT_TRUE(logged("does not end in its end mark")) << file("t_LOGDIR/torva.log");
  EXPECT_EQ(filed_at("<s1@t>"), "a.one:11");
  EXPECT_EQ(filed_at("<acked@t>"), "a.one:12");
  EXPECT_EQ(filed_at("<after@t>"), "a.one:13");
  EXPECT_EQ(filed_at("<killed@t>"), "");
}

// A spool a kill left before the start raised the high marks past an
// article it cut out of the index: the killed article and the next one
// stored after the restart side by side in one bucket under one number,
// only the second (acknowledged) in the history, or, after a rebuild of an
// older release, both. The rebuild keeps both: the article the history
// lists under the number keeps it (with both listed, the first met), the
// other is stored again under a number above every other of the group and
// its old record removed in place; it is logged, every id reads its own
// article, and a second rebuild changes nothing.
TEST_F(rebuild_test, TwoArticlesUnderOneNumberAreBothKeptAndTheHistorysOneKeepsIt) {
  struct Case {
    const char* what;
    bool killed_listed;  // the killed article has a history line too
    const char* keeper;  // the id that keeps a.one:5
    const char* moved;
  } cases[] = {
      {"only the acknowledged one in the history", false, "<acked@t>", "<killed@t>"},
      {"both in the history", true, "<killed@t>", "<acked@t>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string history = hist_line_of("<acked@t>", 1, 0, "a.one/5 b.three/2") + "\n" +
                          hist_line_of("<before@t>", 1, 0, "a.one/4") + "\n" +
                          hist_line_of("<after@t>", 1, 0, "a.one/6") + "\n";
    if (c.killed_listed) history += hist_line_of("<killed@t>", 1, 0, "a.one/5") + "\n";
    db_close_all();
    hist_close();
    for (const char* sub : {"t_SPOOL", "t_WORKAREA", "t_HISTORY"}) std::filesystem::remove_all(dir.file(sub));
    start("", groups, "", history);
    const std::string killed = article("<killed@t>", "a.one");
    const std::string acked = article("<acked@t>", "a.one,b.three", "Xref: news.test a.one:5 b.three:2\r\n");
    ASSERT_GT(add(group_find("a.one"), 4, article("<before@t>", "a.one")), 0);
    ASSERT_GT(add(group_find("a.one"), 5, killed), 0);
    ASSERT_GT(add(group_find("a.one"), 5, acked), 0);
    ASSERT_EQ(1, db_add_link(group_find("b.three"), 2));
    ASSERT_GT(add(group_find("a.one"), 6, article("<after@t>", "a.one")), 0);
    const int fid = rebuild_next_bucket(-1);

    rebuild_set_index(1);
    run_rebuild();
    EXPECT_TRUE(logged(std::string("rebuild: a.one:5 is held by two articles, ") + c.moved +
                       " is stored again as a.one:11"));
    EXPECT_EQ(filed_at(c.keeper), "a.one:5");
    EXPECT_EQ(filed_at(c.moved), "a.one:11");
    EXPECT_EQ(filed_at("<before@t>"), "a.one:4");
    EXPECT_EQ(filed_at("<after@t>"), "a.one:6");
    EXPECT_NE(read_article("b.three", 2).find("<acked@t>"), std::string::npos);
    EXPECT_EQ(getend(group_find("a.one")), 11);
    // The copy stored again names its new numbers; the old record is
    // passed over by every reader of the bucket.
    const std::string copy = read_article("a.one", 11);
    if (std::string(c.moved) == "<acked@t>") {
      EXPECT_NE(copy.find("Xref: news.test a.one:11 b.three:2\r\n"), std::string::npos) << copy;
    }
    const std::string bucket = read_file(FID_NAME(fid));
    const std::string old_text = std::string(c.moved) == "<acked@t>" ? acked : killed;
    EXPECT_NE(bucket.find(":@" + old_text.substr(1)), std::string::npos);

    log_lines.clear();
    rebuild_set_index(1);
    run_rebuild();
    EXPECT_FALSE(logged("is held by two articles"));
    EXPECT_EQ(filed_at(c.keeper), "a.one:5");
    EXPECT_EQ(filed_at(c.moved), "a.one:11");
    db_close_all();
    hist_close();
  }
}

// A rebuild that stores the articles again runs in slices across the
// server's loop passes. Its own articles go to no feed (they were fed when
// they came); an article that comes meanwhile by another road is fed as
// ever.
TEST_F(rebuild_test, ARenumberingRebuildFeedsNothingOfItsOwnButLeavesOtherArticlesFed) {
  start_default();
  const std::string dated = "Date: " + std::string(date_text_at(-3600)) + "\r\n";
  for (int n = 1; n <= 3; ++n)
    ASSERT_GT(add(group_find("a.one"), n, article("<n" + std::to_string(n) + "@t>", "a.one", dated)),
              0);
  fed.clear();
  rebuild_set_renumber(1);
  rebuild_index_start();
  int fid = rebuild_next_bucket(-1);
  ASSERT_GE(fid, 0);
  ASSERT_EQ(rebuild_bucket(fid), 0);
  std::string text = article("<between@t>", "a.two", dated);
  string_object* s = str_new();
  str_set_bytes(s, text.data(), long(text.size()));
  EXPECT_EQ(item_store(s, item_origin{}), 1) << msg_reason();
  str_free(s);
  for (; fid >= 0; fid = rebuild_next_bucket(fid))
    while (rebuild_bucket(fid) == 0) {
    }
  rebuild_index_finish();
  EXPECT_EQ(fed, std::vector<std::string>{"<between@t>"});
  for (int n = 1; n <= 3; ++n) {
    std::string id = "<n" + std::to_string(n) + "@t>";
    EXPECT_NE(hist_exists(id.c_str()), nullptr) << id;
  }
}

}  // namespace

// The manager's queue: the start requests the rebuild through it.
void cmdq_add(const char* command) { queued.emplace_back(command); }
int feed_article(const char* msgid, const char*, char**, const int*, const char*, long, const char*,
                 string_object*) {
  fed.emplace_back(msgid);
  return 1;
}
