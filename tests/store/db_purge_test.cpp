// The purge: buckets with deleted articles are copied without them, the
// index is patched to the new places, and a bucket goes only once no live
// index record names it. Small buckets (BUCKET_SIZE 200000), so that a pass
// copies several; every surviving article must read back byte for byte by
// each of its groups.
#include "store/db_purge.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/config.h"
#include "maint/expire.h"
#include "store/db_cancel.h"
#include "store/db_del.h"
#include "store/db_get.h"
#include "store/db_patch.h"
#include "store/diskuse.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/mcache.h"
#include "tests/store/store_fixture.h"

namespace {

constexpr const char* SMALL = "BUCKET_SIZE 200000\nDISKSPACE 100\nEXPIRE_MIN 1\nMCACHE_DISABLE true\n";

// An article stored: its groups and numbers (the first holds the copy) and
// the record the bucket holds.
struct stored {
  std::vector<std::pair<int, int>> at;
  std::string record;
};

struct purge_test : store_test {
  std::map<std::string, stored> articles;  // by id
  std::vector<test_group> groups;

  void SetUp() override { start(SMALL); }

  // A store of n groups alt.g0 .. (gids 1 ..), with the extra settings.
  void start(const std::string& extra, int n = 6, const std::vector<int>& absent = {}) {
    configure(extra);
    groups.clear();
    for (int g = 0; g < n; g++)
      if (std::find(absent.begin(), absent.end(), g) == absent.end())
        groups.push_back({"alt.g" + std::to_string(g), g + 1, 1, 0});
    load_groups(groups);
    ASSERT_EQ(1, db_start());
  }
  // The same files started again with the groups given (a crash or a restart).
  void restart(const std::string& extra, int n = 6, const std::vector<int>& absent = {}) {
    db_close_all();
    clear_tables();
    start(extra, n, absent);
  }

  // Stores an article in the groups (first the stored copy), numbered by the
  // groups' next numbers, with an Xref naming them all when there are more
  // than one.
  std::string put(const std::string& id, const std::vector<int>& in, size_t body) {
    std::vector<std::pair<int, int>> at;
    std::string xref = "Xref: test";
    for (int g : in) {
      int number = getend(g) + 1;
      setend(g, number);
      addrange(g, 1);
      at.emplace_back(g, number);
      xref += " " + std::string(group_name(g)) + ":" + std::to_string(number);
    }
    std::string text = article_text(id, body);
    if (in.size() > 1) text.insert(text.find("\r\n\r\n") + 2, xref + "\r\n");
    EXPECT_EQ(1, store_text(at[0].first, at[0].second, text)) << id;
    for (size_t i = 1; i < at.size(); i++) EXPECT_EQ(1, db_add_link(at[i].first, at[i].second)) << id;
    char head[64];
    std::snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(text.size()), at[0].second,
                  group_gid(at[0].first));
    articles[id] = stored{at, head + text + "^"};
    return id;
  }
  // Deletes an article as the cancel of its stored copy does.
  void drop(const std::string& id) {
    for (auto [g, n] : articles.at(id).at) db_remove_item(g, n);
    articles.erase(id);
  }
  static std::string read_back(int group, int number) {
    int length = 0;
    string_object* s = db_get(group, number, 0, 20000000, &length);
    return s ? std::string(str_view(s)) : std::string();
  }
  // Every kept article reads back byte for byte in each of its groups.
  void expect_all_readable() {
    db_caches_clear();
    for (const auto& [id, a] : articles)
      for (auto [g, n] : a.at) EXPECT_EQ(a.record, read_back(g, n)) << id << " in " << group_name(g) << ":" << n;
  }
  // Runs the store's expire work (kill list empty) to its end: the calls.
  static int run_expire() {
    int calls = 0;
    while (calls < 100000 && doexpire() >= 0) calls++;
    return calls;
  }
  // The bytes of every bucket file of the spool.
  std::string buckets_text() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(spool("")))
      if (entry.path().extension() == ".itm") all += read_file(entry.path());
    return all;
  }
  static int fid_of(int group, int number) {
    db_caches_clear();
    const mrec* m = fast_read(group, number);
    return m ? m->fid : -1;
  }
  // Fills buckets with articles of group 0 until `count` buckets are full.
  std::vector<std::string> fill(int count, size_t body, const std::string& prefix) {
    std::vector<std::string> ids;
    int first = -1;
    for (int i = 0;; i++) {
      std::string id = put(prefix + std::to_string(i), {0}, body);
      ids.push_back(id);
      int fid = fid_of(0, articles[id].at[0].second);
      if (first < 0) first = fid;
      if (fid - first >= count) break;
    }
    return ids;
  }
};

TEST_F(purge_test, ACopiedBucketWaitsForThePatchThenGoesWithItsDelFile) {
  std::vector<std::string> ids = fill(2, 5000, "a");
  int fid = fid_of(0, articles[ids[0]].at[0].second);
  for (size_t i = 0; i < ids.size(); i += 3) drop(ids[i]);
  ASSERT_TRUE(file_present(del_name(fid)));
  std::string path = FID_NAME(fid);
  ASSERT_EQ(1, doexpire());  // kill pass
  ASSERT_EQ(3, doexpire());  // .del lines
  purge_skip_marks_clear();
  // One step copies the bucket with the most freed bytes.
  int steps = 0;
  while (dbn(fid)->used != 1 && steps++ < 100) ASSERT_EQ(0, db_purge_step());
  EXPECT_EQ(0, dbn(fid)->freed);
  EXPECT_TRUE(file_present(path));
  expect_all_readable();  // still from the old bucket until the patch
  while (db_purge_step() == 0) {
  }
  EXPECT_TRUE(logged("Removing squeezed bucket " + path));
  EXPECT_FALSE(file_present(path));
  EXPECT_FALSE(file_present(del_name(fid)));
  EXPECT_EQ(0, dbn(fid)->inuse);
  expect_all_readable();
}

TEST_F(purge_test, TheSlackLimitEndsThePassAndHalvesOnAFullDisk) {
  start("BUCKET_SIZE 200000\nDISKSPACE 100\nMCACHE_DISABLE true\n");
  std::vector<std::string> ids = fill(2, 4000, "s");
  int fid = fid_of(0, articles[ids[0]].at[0].second);
  struct Case {
    double slack;   // percent of the candidates' bytes marked freed
    long use;       // disk use in units of 100 bytes of DISKSPACE 100 MB
    bool purges;
    const char* logged;
  };
  const Case cases[] = {
      {10, 0, false, "db: Slack down to 10% which should be less than expire_min 10%"},
      {7, 0, false, "which should be less than expire_min 10%"},
      {7, 910000, true, "which should be less than expire_min 5%"},
  };
  for (const Case& c : cases) {
    // Only bucket fid and the next full one are candidates.
    int next = fid + 1;
    // A total that ten divides, so that 10 percent is exact.
    dbn(next)->used -= (dbn(fid)->used + dbn(next)->used) % 10;
    double total = dbn(fid)->used + dbn(next)->used;
    dbn(fid)->freed = static_cast<int32_t>(total * c.slack / 100);
    dbn(next)->freed = 0;
    diskuse_set(c.use);
    log_lines.clear();
    purge_skip_marks_clear();
    purge_done_marks_clear();
    while (db_purge_step() == 0) {
    }
    EXPECT_EQ(c.purges, logged("dbk: Purging file")) << c.slack;
    EXPECT_TRUE(logged(c.logged)) << c.slack;
    if (c.purges) break;
  }
  expect_all_readable();
}

TEST_F(purge_test, AWhollyFreedBucketGoesWithoutCopyingOnceNoLiveRecordNamesIt) {
  std::vector<std::string> ids = fill(2, 5000, "e");
  int fid = fid_of(0, articles[ids[0]].at[0].second);
  std::string path = FID_NAME(fid);
  for (const std::string& id : ids)
    if (fid_of(0, articles[id].at[0].second) == fid) drop(id);
  ASSERT_EQ(dbn(fid)->used, dbn(fid)->freed);
  run_expire();
  EXPECT_TRUE(logged("Removing empty bucket " + path));
  EXPECT_FALSE(logged("dbk: Purging file " + std::to_string(fid) + ","));
  EXPECT_FALSE(file_present(path));
  expect_all_readable();
}

TEST_F(purge_test, ABucketThatLooksEmptyButHoldsALiveArticleIsKept) {
  std::vector<std::string> ids = fill(2, 5000, "k");
  int fid = fid_of(0, articles[ids[0]].at[0].second);
  std::string path = FID_NAME(fid);
  // The .del list names an article whose record is live: a kill cut short.
  std::string keep = ids[1];
  for (const std::string& id : ids) {
    if (fid_of(0, articles[id].at[0].second) != fid) continue;
    if (id == keep) {
      db_caches_clear();
      mrec m = *fast_read(0, articles[id].at[0].second);
      db_del_item(0, m.number, &m);
    } else {
      drop(id);
    }
  }
  ASSERT_GE(dbn(fid)->freed, dbn(fid)->used);
  run_expire();
  EXPECT_TRUE(logged("purge: keeping bucket " + std::to_string(fid) + ", 1 records not moved"));
  EXPECT_TRUE(file_present(path));
  EXPECT_EQ(1, dbn(fid)->inuse);
  expect_all_readable();
  // The start-up check keeps it too.
  restart(SMALL);
  EXPECT_TRUE(logged("Keeping bucket " + path + ", 1 index records still name it"));
  EXPECT_TRUE(file_present(path));
  expect_all_readable();
}

TEST_F(purge_test, RepeatedDelLinesCountOnce) {
  std::vector<std::string> ids = fill(1, 5000, "d");
  int fid = fid_of(0, articles[ids[0]].at[0].second);
  drop(ids[0]);
  std::string line = read_file(del_name(fid));
  dir.write(std::string(del_name(fid)).substr(dir.path.size() + 1), line + line + line);
  EXPECT_EQ(1, del_load(fid));
  EXPECT_EQ(1, del_count());
  restart(SMALL);
  int length = std::atoi(line.substr(line.rfind(' ') + 1).c_str());
  EXPECT_EQ(length, dbn(fid)->freed);
}

TEST_F(purge_test, AnArticleOfAGroupThatIsGoneIsDroppedUnlessACrossPostLives) {
  for (bool seek : {false, true}) {
    reset_dirs();
    articles.clear();
    start(SMALL);
    put("only-gone", {5}, 3000);
    put("gone-and-one", {5, 1}, 3000);
    put("plain", {0}, 3000);
    std::vector<std::string> ids = fill(1, 5000, "f");
    drop(ids[2]);
    std::string gone_record = articles["only-gone"].record;
    std::string dropped = "Removing item from deleted group 6:" + std::to_string(articles["only-gone"].at[0].second);
    articles.erase("only-gone");
    // alt.g5 (gid 6) was removed on purpose: active.dat no longer names it,
    // active.gone does, so its gid maps to no group.
    articles["gone-and-one"].at.erase(articles["gone-and-one"].at.begin());
    dir.write("t_WORKAREA/active.gone", "6 alt.g5\n");
    restart(std::string(SMALL) + (seek ? "PURGE_SEEK true\n" : ""), 6, {5});
    int fid = fid_of(1, articles["gone-and-one"].at[0].second);
    run_expire();
    EXPECT_TRUE(logged(dropped)) << seek;
    EXPECT_FALSE(logged("Invalid group number")) << seek;
    EXPECT_FALSE(file_present(FID_NAME(fid))) << seek;
    expect_all_readable();
    // The dropped article is in no bucket any more.
    EXPECT_EQ(std::string::npos, buckets_text().find(gone_record)) << seek;
  }
}

// A cross-post whose stored copy's group gave up its listing first (a link
// kill, the bytes kept) and whose last listing then went with the bytes:
// the .del line names that group's pair, which the purge finds by the
// record's Xref.
TEST_F(purge_test, ACrossPostFreedByItsLastListingIsDroppedByItsXref) {
  for (bool seek : {false, true}) {
    reset_dirs();
    articles.clear();
    start(std::string(SMALL) + (seek ? "PURGE_SEEK true\n" : ""));
    put("cross", {1, 2}, 3000);
    std::vector<std::string> ids = fill(1, 5000, "c");
    drop(ids[2]);
    std::string record = articles["cross"].record;
    auto [stored_group, stored_number] = articles["cross"].at[0];
    auto [link_group, link_number] = articles["cross"].at[1];
    int fid = fid_of(stored_group, stored_number);
    articles.erase("cross");
    ASSERT_EQ(1, kill_add(stored_group, stored_number, 1));
    ASSERT_EQ(1, kill_add(link_group, link_number, 0));
    run_expire();
    EXPECT_FALSE(file_present(FID_NAME(fid))) << seek;
    expect_all_readable();
    EXPECT_EQ(std::string::npos, buckets_text().find(record)) << seek;
  }
}

TEST_F(purge_test, EveryGroupOfAWideCrossPostIsPatched) {
  start(SMALL, 121);
  std::vector<int> in;
  for (int g = 1; g <= 120; g++) in.push_back(g);
  put("wide", in, 2000);
  std::vector<std::string> ids = fill(1, 5000, "w");
  drop(ids[0]);
  int fid = fid_of(1, articles["wide"].at[0].second);
  run_expire();
  EXPECT_FALSE(file_present(FID_NAME(fid)));
  EXPECT_FALSE(logged("records not moved"));
  expect_all_readable();
}

TEST_F(purge_test, AnEightMegabyteArticleSurvives) {
  start(std::string(SMALL) + "ITEM_MAX 10000000\n");
  for (int i = 0; i < 30; i++) put("small" + std::to_string(i), {0}, 5000);
  put("big", {0}, 8000000);
  put("after", {0}, 3000);
  int fid = fid_of(0, articles["big"].at[0].second);
  for (int i = 0; i < 30; i++) drop("small" + std::to_string(i));
  run_expire();
  EXPECT_FALSE(file_present(FID_NAME(fid)));
  expect_all_readable();
}

// Clears (or sets again) the capabilities that let root read any file.
void file_override(bool on) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &head, data) != 0) return;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (on)
      data[0].effective |= data[0].permitted & (1u << cap);
    else
      data[0].effective &= ~(1u << cap);
  }
  syscall(SYS_capset, &head, data);
}

TEST_F(purge_test, ABucketThatCannotBeReadWholeIsKeptAndNothingIsLost) {
  enum { UNREADABLE, TRUNCATED };
  for (int damage : {UNREADABLE, TRUNCATED}) {
    reset_dirs();
    articles.clear();
    start(SMALL);
    std::vector<std::string> ids = fill(2, 5000, "u");
    int fid = fid_of(0, articles[ids[0]].at[0].second);
    std::string path = FID_NAME(fid);
    for (size_t i = 0; i < ids.size(); i += 2)
      if (fid_of(0, articles[ids[i]].at[0].second) == fid) drop(ids[i]);
    if (damage == UNREADABLE) {
      std::filesystem::permissions(path, std::filesystem::perms::none);
      file_override(false);
    } else {
      // The last article of the bucket loses its end: it was lost already.
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
      for (auto it = articles.begin(); it != articles.end();)
        it = read_back(it->second.at[0].first, it->second.at[0].second) == it->second.record ? std::next(it)
                                                                                                : articles.erase(it);
    }
    run_expire();
    file_override(true);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(logged("purge: bucket " + std::to_string(fid) + " kept")) << damage;
    EXPECT_TRUE(file_present(path)) << damage;
    EXPECT_EQ(1, dbn(fid)->inuse) << damage;
    expect_all_readable();
  }
}

TEST_F(purge_test, AnOutputThatCannotBeWrittenFailsThePassAndLosesNothing) {
  std::vector<std::string> ids = fill(3, 5000, "o");
  for (size_t i = 0; i < ids.size(); i += 2) drop(ids[i]);
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 60000;
  setrlimit(RLIMIT_FSIZE, &small);
  run_expire();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(logged("Fatal error during purge.  You must leave enough space for torva to rewrite it's files, "
                     "decrease diskspace setting"));
  EXPECT_TRUE(logged("the purge output could not be written"));
  EXPECT_NE(std::string::npos, std::string(expire_failed_text()).find("Writing new bucket file"));
  expect_all_readable();
  // The same holds after a restart (the index on disk, the buckets kept).
  restart(SMALL);
  expect_all_readable();
}

TEST_F(purge_test, TheSeekPurgeKeepsTheSameArticles) {
  std::map<std::string, std::string> survivors[2];
  for (bool seek : {false, true}) {
    reset_dirs();
    articles.clear();
    start(std::string(SMALL) + (seek ? "PURGE_SEEK true\n" : ""));
    for (int i = 0; i < 120; i++) {
      std::vector<int> in = {i % 4};
      if (i % 5 == 0) in.push_back(4);
      put("p" + std::to_string(i), in, 1000 + (i * 137) % 6000);
    }
    for (int i = 0; i < 120; i += 3) drop("p" + std::to_string(i));
    run_expire();
    EXPECT_TRUE(logged("Removing squeezed bucket")) << seek;
    expect_all_readable();
    for (const auto& [id, a] : articles) survivors[seek][id] = read_back(a.at[0].first, a.at[0].second);
  }
  EXPECT_EQ(survivors[0], survivors[1]);
}

TEST_F(purge_test, ABucketNoRecordNamesIsRemovedByThePatch) {
  std::vector<std::string> ids = fill(2, 5000, "n");
  int fid = fid_of(0, articles[ids[0]].at[0].second);
  std::string path = FID_NAME(fid);
  // Its records point elsewhere now: the bytes are a crashed purge's copy.
  for (const std::string& id : ids) {
    if (fid_of(0, articles[id].at[0].second) != fid) continue;
    db_caches_clear();
    mrec m = *fast_read(0, articles[id].at[0].second);
    m_zero(&m);
    articles.erase(id);
  }
  drop(ids.back());
  run_expire();
  EXPECT_TRUE(logged("purge: bucket " + std::to_string(fid) + " holds no article the index names"));
  EXPECT_FALSE(file_present(path));
  expect_all_readable();
}

TEST_F(purge_test, TheManagerCommandsPurgeOneBucketNow) {
  for (bool seek : {false, true}) {
    reset_dirs();
    articles.clear();
    start(SMALL);
    std::vector<std::string> ids = fill(2, 5000, "m");
    int fid = fid_of(0, articles[ids[0]].at[0].second);
    drop(ids[1]);
    if (seek)
      db_purge_scan_now(fid);
    else
      purge_one(fid);
    EXPECT_FALSE(file_present(FID_NAME(fid))) << seek;
    expect_all_readable();
  }
}

}  // namespace
