// The manager's article operations, called as the manager words call them
// with a reader channel to answer on: deleting one article, a range and an
// article with all its cross-posts, and cancelling an article by a posted
// control message. The real channel and posting are needed, so the program
// links the server (tests/CMakeLists.txt).
#include "newsdb/item_manage.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/str.h"
#include "newsdb/hcache.h"
#include "newsdb/head_cache.h"
#include "newsdb/header_host.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/xover_cache.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/group_access.h"
#include "tests/nntp/nntp_channel.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char* GROUPS =
    "misc.a 0 1 y c 0 30 0 0 0 0 50 0 0\n"
    "misc.b 0 1 y c 0 30 0 0 0 0 51 0 0\n"
    "misc.c 0 1 y c 0 30 0 0 0 0 52 0 0\n"
    "misc.mod 0 1 m c 0 30 0 0 0 0 53 0 0\n"
    "control.cancel 0 1 y c 0 30 0 0 0 0 54 0 0\n";
enum { A, B, C, MOD, CANCELS };

const std::string POSTER = "127.0.0.1:rp:::*\n";

// The log keeps the file it opened first: one log directory for the whole
// program. No placeholder article, which an emptied group would show, unless
// asked for (an upstream then carries the groups).
std::string settings(bool placeholder = false) {
  static temp_dir logs;
  return std::string(placeholder ? "NNTP_FEEDER 127.0.0.1:1\n" : "CACHED_HIDE true\n") +
         "POST_LOG true\nLOGDIR " + logs.path + "\n";
}

class ManagerArticles : public NntpChannel {
 protected:
  void SetUp() override { start(settings(), POSTER, GROUPS); }

  // Posts the article and returns its number in the group.
  int put(const std::string& groups, const std::string& id, int g) {
    EXPECT_EQ(post(groups, id, "body of " + id + "\r\n"), 1);
    return getend(g);
  }
  std::string said(const std::string& line) { return command(line); }
  // The text the channel wrote, once everything is out.
  std::string answer() { return reply(); }
};

TEST_F(ManagerArticles, DeletingAnArticleRemovesItEverywhereAtOnce) {
  int n = put("misc.a", "<one@test>", A);
  ASSERT_NE(item_head(A, n), nullptr);  // now in the head cache
  string_object* record = str_new();
  str_set(record, "record");
  xover_cache_put(A, n, record);
  str_free(record);
  EXPECT_NE(head_cache_get(A, n), nullptr);

  EXPECT_EQ(item_delete(A, n), 1);
  EXPECT_EQ(xover_cache_get(A, n), nullptr);
  EXPECT_EQ(head_cache_get(A, n), nullptr);
  EXPECT_EQ(said("GROUP misc.a").substr(0, 4), "211 ");
  EXPECT_EQ(said("ARTICLE " + std::to_string(n)).substr(0, 4), "423 ");
  EXPECT_EQ(said("ARTICLE <one@test>").substr(0, 4), "430 ");
  EXPECT_EQ(said("XHDR Subject <one@test>"), "430 item not found\r\n");
  // Its bytes are listed once for the purge, even when deleted again.
  EXPECT_EQ(item_delete(A, n), 1);
  std::string dels;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("t_SPOOL")))
    if (e.path().extension() == ".del") dels += read_file(e.path().string());
  EXPECT_EQ(std::count(dels.begin(), dels.end(), '\n'), 1) << dels;
}

// A body kept in the cache of header-only groups goes with its article,
// so nobody is served it again; a fetch of it under way fails as gone.
TEST_F(ManagerArticles, DeletingAnArticleDropsItsCachedBody) {
  hcache_init();
  int kept = put("misc.a", "<kept@test>", A);
  int fetching = put("misc.a", "<fetching@test>", A);
  int other = put("misc.a", "<other@test>", A);
  auto cached = [&](int n) {
    int slot = hcache_add(group_gid(A), n);
    std::filesystem::create_directories(std::filesystem::path(hcache_path(slot)).parent_path());
    FILE* f = std::fopen(hcache_path(slot), "wb");
    std::fputs("the body\r\n", f);
    std::fclose(f);
    hcache_set_state(slot, HC_REQUESTED);
    hcache_present(slot, 10);
    return slot;
  };
  int slot = cached(kept);
  int slot_other = cached(other);
  int slot_fetching = hcache_add(group_gid(A), fetching);
  hcache_set_state(slot_fetching, HC_REQUESTED);
  std::string path = hcache_path(slot);
  int in_use = hcache_in_use();

  item_delete(A, kept);
  delete_all(-1, A, fetching);
  EXPECT_EQ(hcache_find(group_gid(A), kept), -1);
  EXPECT_EQ(hcache_state(slot), HC_FREE);
  EXPECT_FALSE(file_exists(path.c_str()));
  EXPECT_EQ(hcache_state(slot_fetching), HC_FAILED);
  EXPECT_EQ(hcache_errcode(slot_fetching), 0);
  EXPECT_EQ(hcache_in_use(), in_use - 1);
  EXPECT_EQ(hcache_state(slot_other), HC_PRESENT);
  EXPECT_EQ(hcache_find(group_gid(A), other), slot_other);
}

TEST_F(ManagerArticles, DeleteAllKillsEveryCrossPost) {
  int a = put("misc.a,misc.b,misc.c", "<cross@test>", A);
  int b = getend(B), c = getend(C);
  int single = put("misc.a", "<single@test>", A);
  int other = put("misc.b", "<other@test>", B);

  EXPECT_EQ(delete_all(ch, B, b), 1);
  std::string got = answer();
  EXPECT_EQ(got, "Kill cross post misc.a:" + std::to_string(a) + "\r\nKill cross post misc.b:" +
                     std::to_string(b) + "\r\nKill cross post misc.c:" + std::to_string(c) + "\r\n");
  for (auto [g, n] : {std::pair{A, a}, {B, b}, {C, c}}) EXPECT_EQ(item_head(g, n), nullptr) << g;
  EXPECT_EQ(said("ARTICLE <cross@test>").substr(0, 4), "430 ");

  // Without an Xref only the article goes; the info log takes the lines of
  // a deletion without a channel.
  log_capture log;
  EXPECT_EQ(delete_all(-1, A, single), 1);
  EXPECT_EQ(answer(), "");
  EXPECT_EQ(item_head(A, single), nullptr);
  EXPECT_NE(item_head(B, other), nullptr);
  EXPECT_NE(log.text().find("delete_all 0 misc.a:" + std::to_string(single)), std::string::npos);
  EXPECT_EQ(delete_all(-1, A, single), 0);  // no head any more
}

TEST_F(ManagerArticles, ARangeIsTrimmedToTheGroup) {
  for (int k = 0; k < 11; k++) put("misc.a", "<r" + std::to_string(k) + "@test>", A);
  int low = getstart(A), high = getend(A);
  ASSERT_EQ(high - low, 10);
  int keep = put("misc.b", "<keep@test>", B);
  log_capture log;
  EXPECT_EQ(item_delete_range(ch, A, 1, high + 80), 1);
  EXPECT_NE(log.text().find("item_delete_range : trimmed from 1->" + std::to_string(low)), std::string::npos);
  EXPECT_NE(log.text().find("item_delete_range : trimmed to " + std::to_string(high + 80) + "->" +
                            std::to_string(high)),
            std::string::npos);
  for (int n = low; n <= high; n++) EXPECT_EQ(item_head(A, n), nullptr) << n;
  EXPECT_NE(item_head(B, keep), nullptr);
  EXPECT_EQ(item_delete_range(ch, A, 20, 10), 0);
}

// The last article local posting was handed (post.log).
std::string last_posted() {
  std::string log = read_file(log_path("post.log"));
  const std::string mark = "---TORVA Posted Article Begins---\r\n";
  size_t at = log.rfind(mark);
  return at == std::string::npos ? "" : log.substr(at + mark.size());
}

// The cancel is built from the article's own headers and posted like a
// reader's post; only a moderated group's cancel carries Approved. The
// channel hears the headers and what posting made of it.
TEST_F(ManagerArticles, CancelPostsAControlMessageForTheArticle) {
  struct Case {
    const char* group;
    int g;
    bool approved;
  } cases[] = {{"misc.a", A, false}, {"misc.mod", MOD, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    std::string id = std::string("<victim.") + c.group + "@test>";
    std::string text = "Path: x!y\r\nFrom: Poster <poster@example.org>\r\nNewsgroups: " + std::string(c.group) +
                       "\r\nSubject: the victim\r\nMessage-ID: " + id + "\r\nApproved: mod@example.org\r\nDate: " +
                       date_text_at(-3600) + "\r\n\r\nbody\r\n";
    string_object* item = str_new();
    str_set(item, text.c_str());
    ASSERT_EQ(item_store(item), 1);
    str_free(item);
    int n = getend(c.g);

    int posted = item_cancel(ch, c.g, n);
    EXPECT_EQ(last_posted(), "From: Poster <poster@example.org>\r\nSubject: Re: the victim\r\nNewsgroups: " +
                                 std::string(c.group) + "\r\nControl: cancel " + id + "\r\n" +
                                 (c.approved ? "Approved: Poster <poster@example.org>\r\n" : "") +
                                 "\r\nCancelling message " + id + "\r\n");
    std::string got = answer();
    EXPECT_EQ(got.find("\t\tFrom: Poster <poster@example.org>\r\n\t\tSubject: the victim\r\n\t\tNewsgroups: " +
                       std::string(c.group) + "\r\n\t\tMessage-ID: " + id + "\r\n"),
              0u)
        << got;
    // Whether the cancel is taken is the control rules' business; the
    // answer follows the post's result.
    std::string outcome = posted ? "\tArticle " + id + " cancelled\r\n" : "Unable to cancel article " + id + "\r\n";
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), outcome.size())), outcome) << got;
  }
}

TEST_F(ManagerArticles, ARefusedCancelIsReported) {
  start(settings(), "127.0.0.1:r:::*\n", GROUPS);
  int n = put("misc.a", "<kept2@test>", A);
  EXPECT_EQ(item_cancel(ch, A, n), 0);
  std::string got = answer();
  EXPECT_NE(got.find("Unable to cancel article <kept2@test>\r\n"), std::string::npos) << got;
  EXPECT_EQ(item_cancel(ch, A, n + 50), 0);  // no such article: nothing said
  EXPECT_EQ(answer(), "");
}

// A reader's report of an article that the master reads fine deletes
// nothing, now that deleting is real.
TEST_F(ManagerArticles, ALostReportOfAReadableArticleDeletesNothing) {
  int n = put("misc.a", "<fine@test>", A);
  FILE* f = std::fopen(dir.file("t_WORKAREA/lostidx.dat").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "misc.a %d\n", n);
  std::fclose(f);
  lost_index_process();
  EXPECT_NE(item_head(A, n), nullptr);
  EXPECT_EQ(said("ARTICLE <fine@test>").substr(0, 4), "220 ");
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/lostidx.dat").c_str()));
}

}  // namespace

namespace {

// Deleting a gap's neighbours one by one, lowest first, takes each.
TEST_F(ManagerArticles, DeletionsAroundAGapTakeEveryArticle) {
  int n[6];
  for (int k = 0; k < 6; k++) n[k] = put("misc.a", "<gap" + std::to_string(k) + "@test>", A);
  item_delete(A, n[1]);
  for (int k : {0, 2}) EXPECT_EQ(delete_all(-1, A, n[k]), 1) << k;
  for (int k : {0, 1, 2}) EXPECT_EQ(item_head(A, n[k]), nullptr) << k;
  for (int k : {3, 4, 5}) EXPECT_NE(item_head(A, n[k]), nullptr) << k;
}

}  // namespace

namespace {

// A group not cached shows a placeholder just below its low. Deleted
// articles go from the store whatever the path, also while the group is not
// in the store's directory, and a low moved past them (as when the header
// host's low moves on) puts the placeholder on the number of one of them:
// none of them reads again, by number or by message-id, and a cancelled one
// neither.
TEST_F(ManagerArticles, DeletedArticlesOfAnUncachedGroupStayDeleted) {
  start(settings(true), POSTER,
        std::string(GROUPS) + "misc.u 0 1 y n 0 30 0 0 0 0 55 0 0\n");
  const int U = CANCELS + 1;
  ASSERT_EQ(group_find("misc.u"), U);
  int n[6];
  for (int k = 0; k < 6; k++) n[k] = put("misc.u", "<u" + std::to_string(k) + "@test>", U);
  ASSERT_EQ(item_is_placeholder(U, getstart(U)), 1);

  const std::function<void(int)> deletions[] = {
      [&](int k) { item_delete(U, n[k]); },
      [&](int k) { delete_all(-1, U, n[k]); },
      [&](int k) { item_delete_range(ch, U, n[k], n[k]); },
      [&](int k) { db_cancel(U, n[k], "test", 0); },
  };
  for (int k = 0; k < 4; k++) {
    db_caches_clear();  // the store finds the record without its directory
    head_cache_clear();
    deletions[k](k);
  }
  answer();
  header_purge_range(group_gid(U), n[4], n[5]);
  ASSERT_EQ(getstart(U), n[3]);
  ASSERT_EQ(item_is_placeholder(U, n[3]), 1);

  for (int k = 0; k < 6; k++) {
    SCOPED_TRACE(k);
    std::string id = "<u" + std::to_string(k) + "@test>";
    if (k < 4) {
      for (const char* command : {"ARTICLE ", "HEAD ", "BODY ", "STAT "})
        EXPECT_EQ(said(command + id).substr(0, 4), "430 ") << command;
      std::string by_number = said("ARTICLE misc.u:" + std::to_string(n[k]));
      if (k < 3) {
        EXPECT_EQ(by_number.substr(0, 4), "423 ") << by_number;
        EXPECT_EQ(said("XHDR Subject " + id).substr(0, 4), "430 ");
      } else {  // the placeholder, nothing of the article
        EXPECT_EQ(by_number.find(id), std::string::npos) << by_number;
        EXPECT_EQ(said("XHDR Subject " + id).substr(0, 4), "430 ");
      }
    } else {
      EXPECT_EQ(said("ARTICLE " + id).substr(0, 4), "220 ");
      EXPECT_EQ(said("STAT misc.u:" + std::to_string(n[k])).substr(0, 4), "223 ");
    }
  }
}

}  // namespace

namespace {

// A delete takes its article off the group's count at once, and only once,
// whichever way it goes; an uncached group, whose shown count includes its
// placeholder, too. The count never shows the deleted article's number as a
// gap still counted.
TEST_F(ManagerArticles, ADeleteCountsTheGroupDownOnce) {
  start(settings(true), POSTER, std::string(GROUPS) + "misc.u 0 1 y n 0 30 0 0 0 0 55 0 0\n");
  const int U = CANCELS + 1;
  for (int g : {int(A), U}) {
    SCOPED_TRACE(group_name(g));
    int n[7];
    for (int k = 0; k < 7; k++) {
      std::string id = "<count" + std::to_string(k) + "." + std::to_string(g) + "@test>";
      n[k] = put(group_name(g), id, g);
    }
    int shown = getrange_shown(g);
    const std::function<void()> deletions[] = {
        [&] { item_delete(g, n[1]); },
        [&] { item_delete(g, n[1]); },  // again: nothing left to count
        [&] { delete_all(-1, g, n[2]); },
        [&] { item_delete_range(ch, g, n[3], n[4]); },
        [&] { item_delete(g, n[4]); },
    };
    const int drops[] = {1, 0, 1, 2, 0};
    for (int k = 0; k < 5; k++) {
      deletions[k]();
      shown -= drops[k];
      EXPECT_EQ(getrange_shown(g), shown) << k;
    }
    answer();
    // A new article after the deletes counts up from there.
    put(group_name(g), "<count.after." + std::to_string(g) + "@test>", g);
    EXPECT_EQ(getrange_shown(g), shown + 1);
  }
}

// An article deleted from the first group of its cross-post (killone) is
// still read by message-id from the groups that hold it.
TEST_F(ManagerArticles, ACrossPostDeletedInItsFirstGroupIsReadByIdFromTheOthers) {
  int a = put("misc.a,misc.b,misc.c", "<spread@test>", A);
  int b = getend(B), c = getend(C);
  item_delete(A, a);
  EXPECT_EQ(said("ARTICLE misc.a:" + std::to_string(a)).substr(0, 4), "423 ");
  std::string stat = said("STAT <spread@test>");
  EXPECT_EQ(stat,
            "223 " + std::to_string(b) + " <spread@test> article retrieved - request text separately\r\n");
  EXPECT_EQ(said("ARTICLE <spread@test>").substr(0, 4), "220 ");
  EXPECT_EQ(said("XHDR Subject <spread@test>").substr(0, 4), "221 ");
  item_delete(B, b);
  EXPECT_EQ(said("HEAD <spread@test>").substr(0, 6 + std::to_string(c).size()),
            "221 " + std::to_string(c) + " <");
  item_delete(C, c);
  for (const char* command : {"ARTICLE ", "HEAD ", "BODY ", "STAT "})
    EXPECT_EQ(said(command + std::string("<spread@test>")).substr(0, 4), "430 ") << command;
}

}  // namespace
