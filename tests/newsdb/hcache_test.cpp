// The body cache of header-only groups: its size, its files and index, what
// survives a restart, trimming, reading a body while it grows, and the
// download marker.
#include "newsdb/hcache.h"
#include "newsdb/hdr_cache.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "tests/store/group_fixture.h"

namespace {

class BodyCache : public GroupTest {
 protected:
  void start(const std::string& settings) {
    fresh(settings);
    load("local.ho.test 20 1 y c 0 30 0 0 0 0 70 0 0\nmisc.plain 5 1 y c 0 30 0 0 0 0 71 0 0\n");
    hcache_init();
  }
  // A cache without the bodies an earlier start left.
  void start_empty(const std::string& settings) {
    std::filesystem::remove(work("bodies2.idx"));
    start(settings);
  }
  // A slot holding the complete article text.
  int present(int gid, int number, const std::string& text) {
    int slot = hcache_add(gid, number);
    EXPECT_GE(slot, 0);
    write_body(slot, text);
    hcache_set_state(slot, HC_REQUESTED);
    hcache_present(slot, int64_t(text.size()));
    return slot;
  }
  void write_body(int slot, const std::string& text) {
    std::string path = hcache_path(slot);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string size_field() {
    std::string s = hcache_status();
    return s.substr(s.find("Size "));
  }
};

TEST_F(BodyCache, SlotCountFollowsTheSettings) {
  struct Case {
    const char* settings;
    int slots;
  } cases[] = {
      {"", 4000},  // 20 MB
      {"HEADER_BODY_MB 50\n", 10000},
      {"HEADER_BODY_MB 51\n", 510},
      {"HEADER_BODY_MB 1000\n", 10000},
      {"HEADER_BODY_MB 20000\n", 100000},
      {"HEADER_BODY_MB 50\nHEADER_BODY_N 300\n", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    start(c.settings);
    EXPECT_EQ(hcache_count(), c.slots);
    EXPECT_EQ(size_field().substr(0, size_field().find(' ', 5)), "Size 0/" + std::to_string(c.slots));
  }
  start("HEADER_BODY_MB 50\n");
  EXPECT_STREQ(hcache_status(), "Header requests cached/remote  0/0  0k/0k, Size 0/10000  0MB/50MB\r\n");
}

// Slot 1234: its file in the subdirectory 12, its 32-byte record at byte
// 39488 of bodies2.idx.
TEST_F(BodyCache, FilesAndIndexRecords) {
  start("HEADER_BODY_N 2000\n");
  EXPECT_EQ(std::string(hcache_path(1234)), dir.file("t_WORKAREA/12/b_1234.itm"));
  int slot = -1;
  for (int n = 0; n <= 1234; n++) slot = hcache_add(70, n + 1);
  ASSERT_EQ(slot, 1234);
  const std::string text = "Message-ID: <a@b>\r\n\r\nbody\r\n";
  write_body(slot, text);
  hcache_set_state(slot, HC_REQUESTED);
  hcache_present(slot, int64_t(text.size()));
  std::string index = read_file(work("bodies2.idx"));
  ASSERT_EQ(index.size(), 39488u + 32);
  int32_t rec[8];
  std::memcpy(rec, index.data() + 39488, 32);
  EXPECT_EQ(rec[0], HC_PRESENT);
  EXPECT_EQ(rec[1], 70);
  EXPECT_EQ(rec[2], 1235);
  EXPECT_EQ(rec[4], int32_t(text.size()));
  EXPECT_EQ(rec[5], 0);

  std::string other = (dir.path + "/bodies");
  start("HEADER_BODY_N 2000\nHEADER_PATH " + other + "/\n");
  EXPECT_EQ(std::string(hcache_path(1234)), other + "/12/b_1234.itm");
}

TEST_F(BodyCache, ARestartKeepsOnlyWholePresentBodies) {
  start("HEADER_BODY_N 100\n");
  int kept = present(70, 1, "whole article\r\n");
  int cut = present(70, 2, "article cut later\r\n");
  int fetching = hcache_add(70, 3);
  hcache_set_state(fetching, HC_REQUESTED);
  hcache_save_slot(fetching);
  write_body(fetching, "half of it");
  int gone = present(70, 4, "file removed\r\n");
  write_body(cut, "article");
  std::filesystem::remove(hcache_path(gone));

  start("HEADER_BODY_N 100\n");
  EXPECT_EQ(hcache_in_use(), 1);
  EXPECT_EQ(hcache_find(70, 1), kept);
  EXPECT_EQ(hcache_state(kept), HC_PRESENT);
  for (int s : {cut, fetching, gone}) {
    EXPECT_EQ(hcache_state(s), HC_FREE) << s;
    EXPECT_FALSE(file_exists(hcache_path(s))) << s;
  }
  // The article whose fetch was running gets a new slot when asked again.
  EXPECT_EQ(hcache_find(70, 3), -1);

  // The old index's name at start empties the cache.
  dir.write("t_WORKAREA/bodies.idx", "old");
  start("HEADER_BODY_N 100\n");
  EXPECT_FALSE(file_exists(work("bodies.idx").c_str()));
  EXPECT_EQ(hcache_in_use(), 0);
  EXPECT_EQ(hcache_find(70, 1), -1);
}

// Trimming starts at 10 free slots or 105% of the bytes and stops at 20
// free slots and 110%; a requested slot survives it.
TEST_F(BodyCache, TrimmingHasHysteresis) {
  start("HEADER_BODY_N 100\n");
  int requested = hcache_add(70, 1);
  hcache_set_state(requested, HC_REQUESTED);
  for (int n = 2; n <= 89; n++) hcache_add(70, n);
  hcache_trim(-1);
  EXPECT_EQ(hcache_in_use(), 89);
  hcache_add(70, 90);
  hcache_trim(-1);
  EXPECT_EQ(hcache_in_use(), 80);
  EXPECT_EQ(hcache_state(requested), HC_REQUESTED);
  EXPECT_TRUE(has_log("Header: cache trimming item ["));

  start("HEADER_BODY_MB 1\nHEADER_BODY_N 1000\n");
  std::string body(100000, 'x');
  for (int n = 1; n <= 9; n++) present(70, n, body);
  hcache_trim(-1);
  EXPECT_EQ(hcache_total(), 900000);  // 945,000 with 5%: below 1 MB
  int last = present(70, 10, body);
  hcache_trim(last);
  EXPECT_LE(hcache_total() * 1.1, 1000000);
  EXPECT_EQ(hcache_total(), 900000);
  EXPECT_EQ(hcache_state(last), HC_PRESENT);
}

// Slots whose fetch is under way are never taken from it: a cache full of
// them refuses the next article (the reader is told to try later) instead of
// rebuilding itself; a finished body makes room. Small caches too.
TEST_F(BodyCache, AFullCacheRefusesANewArticleAndKeepsItsFetches) {
  for (int count : {5, 10, 20, 100}) {
    SCOPED_TRACE(count);
    start_empty("HEADER_BODY_N " + std::to_string(count) + "\n");
    std::vector<unsigned> generations;
    for (int n = 1; n <= count; n++) {
      int slot = hcache_add(70, n);
      ASSERT_EQ(slot, n - 1);
      hcache_set_state(slot, HC_REQUESTED);
      generations.push_back(hcache_generation(slot));
    }
    EXPECT_EQ(hcache_add(70, count + 1), -1);
    EXPECT_EQ(hcache_add(70, count + 2), -1);
    for (int n = 1; n <= count; n++) {
      int slot = n - 1;
      EXPECT_EQ(hcache_find(70, n), slot);
      EXPECT_EQ(hcache_state(slot), HC_REQUESTED) << slot;
      EXPECT_EQ(hcache_generation(slot), generations[size_t(slot)]) << slot;
    }
    EXPECT_EQ(hcache_in_use(), count);
    EXPECT_FALSE(has_log("REBUILDING CACHE INDEX"));

    // One fetch completes: its slot can go to the next article.
    write_body(2, "done\r\n");
    hcache_present(2, 6);
    EXPECT_EQ(hcache_add(70, count + 1), 2);
    EXPECT_EQ(hcache_find(70, 3), -1);
    for (int slot = 0; slot < count; slot++) {
      if (slot == 2) continue;
      EXPECT_EQ(hcache_generation(slot), generations[size_t(slot)]) << slot;
    }
  }
}

// Trimming walks the cache once at most: with fetches in flight it frees
// what is finished and stops. The margins shrink with the cache, so a small
// cache keeps most of its bodies.
TEST_F(BodyCache, TrimmingEndsAndKeepsSmallCachesUseful) {
  struct Case {
    int count;
    int requested;  // the first slots, fetches in flight
    int left;       // slots in use after the trim
  } cases[] = {
      {5, 0, 4}, {10, 0, 8}, {20, 0, 16}, {100, 0, 80}, {10, 6, 8}, {10, 10, 10}, {20, 19, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.requested));
    start_empty("HEADER_BODY_N " + std::to_string(c.count) + "\n");
    std::vector<unsigned> generations;
    for (int n = 1; n <= c.count; n++) {
      if (n <= c.requested) {
        int slot = hcache_add(70, n);
        hcache_set_state(slot, HC_REQUESTED);
        generations.push_back(hcache_generation(slot));
      } else {
        present(70, n, "article\r\n");
      }
    }
    hcache_trim(-1);
    EXPECT_EQ(hcache_in_use(), c.left);
    for (int slot = 0; slot < c.requested; slot++) {
      EXPECT_EQ(hcache_state(slot), HC_REQUESTED) << slot;
      EXPECT_EQ(hcache_generation(slot), generations[size_t(slot)]) << slot;
    }
  }
}

// A body being sent to a reader is held: trimming passes it by until the
// reader lets it go, and a cache of held bodies refuses the next article
// rather than cut a reader off. A release for a slot that changed hands
// since (deleted, given to another article) leaves the new holder alone.
TEST_F(BodyCache, ABodyBeingSentIsNotTrimmed) {
  start_empty("HEADER_BODY_N 10\n");
  for (int n = 1; n <= 10; n++) present(70, n, "article\r\n");
  for (int slot = 0; slot < 10; slot++) hcache_hold(slot);
  EXPECT_EQ(hcache_add(70, 11), -1);
  for (int slot = 0; slot < 10; slot++) EXPECT_EQ(hcache_state(slot), HC_PRESENT) << slot;

  // Two readers of slot 0: it stays held until both have gone.
  hcache_hold(0);
  hcache_release(0, hcache_generation(0));
  EXPECT_EQ(hcache_add(70, 11), -1);
  hcache_release(0, hcache_generation(0));
  EXPECT_EQ(hcache_add(70, 11), 0);
  for (int slot = 1; slot < 10; slot++) EXPECT_EQ(hcache_state(slot), HC_PRESENT) << slot;

  // Slot 1 deleted while held, and given to the next article: the old
  // reader's release does not free the new reader's hold.
  unsigned old = hcache_generation(1);
  hcache_forget(70, 2);
  EXPECT_EQ(hcache_add(70, 12), 1);
  hcache_present(1, 9);
  write_body(1, "article\r\n");
  hcache_hold(1);
  hcache_release(1, old);
  hcache_trim(-1);
  EXPECT_EQ(hcache_state(1), HC_PRESENT);
  EXPECT_EQ(hcache_find(70, 12), 1);
}

// A rebuild (the manager's, or after a missing body file) recounts the
// finished bodies and cleans what no fetch is behind; a fetch under way
// keeps its slot, its file so far and its article.
TEST_F(BodyCache, ARebuildKeepsTheFetchesInFlight) {
  start("HEADER_BODY_N 100\n");
  int kept = present(70, 1, "whole article\r\n");
  int fetching = hcache_add(70, 2);
  hcache_set_state(fetching, HC_REQUESTED);
  write_body(fetching, "half of it");
  unsigned generation = hcache_generation(fetching);
  int allocated = hcache_add(70, 3);
  int failed = hcache_add(70, 4);
  hcache_fail(failed, 1, "went wrong");
  int gone = present(70, 5, "file removed\r\n");
  std::filesystem::remove(hcache_path(gone));

  rebuild_hcache();
  EXPECT_EQ(hcache_state(kept), HC_PRESENT);
  EXPECT_EQ(hcache_state(fetching), HC_REQUESTED);
  EXPECT_EQ(hcache_generation(fetching), generation);
  EXPECT_EQ(hcache_find(70, 2), fetching);
  EXPECT_TRUE(file_exists(hcache_path(fetching)));
  for (int s : {allocated, failed, gone}) EXPECT_EQ(hcache_state(s), HC_FREE) << s;
  EXPECT_EQ(hcache_in_use(), 2);
  // The slots cleaned are taken first by the next articles, never the fetch.
  for (int n = 6; n <= 8; n++) {
    int slot = hcache_add(70, n);
    EXPECT_NE(slot, fetching);
    EXPECT_NE(slot, kept);
  }
}

TEST_F(BodyCache, ABodyIsReadWhileItArrives) {
  start("HEADER_BODY_N 100\nHEADER_TIMEOUT 5\n");
  int slot = hcache_add(70, 7);
  hcache_set_state(slot, HC_REQUESTED);
  hcache_touch(slot, HC_TOUCH_ACTIVITY, now());
  int next = 0;
  string_object* piece = hcache_read(slot, 0, 100, &next);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(str_len(piece), 0);  // nothing written yet
  EXPECT_EQ(next, 0);
  write_body(slot, "first part ");
  piece = hcache_read(slot, 0, 100, &next);
  EXPECT_EQ(std::string(str_data(piece), size_t(str_len(piece))), "first part ");
  EXPECT_EQ(next, 11);
  write_body(slot, "first part and the rest\r\n");
  hcache_present(slot, 25);
  piece = hcache_read(slot, next, 100, &next);
  EXPECT_EQ(std::string(str_data(piece), size_t(str_len(piece))), "and the rest\r\n");
  EXPECT_EQ(next, -1);

  // A fetch silent for HEADER_TIMEOUT fails when a reader looks.
  int silent = hcache_add(70, 8);
  hcache_set_state(silent, HC_REQUESTED);
  // Silent 3 seconds (4 when the clock's second turns before the read).
  hcache_touch(silent, HC_TOUCH_ACTIVITY, now() - 3);
  next = 0;
  EXPECT_NE(hcache_read(silent, 0, 100, &next), nullptr);  // not yet
  hcache_touch(silent, HC_TOUCH_ACTIVITY, now() - 6);
  EXPECT_EQ(hcache_read(silent, 0, 100, &next), nullptr);
  EXPECT_EQ(hcache_errcode(silent), 1);
  EXPECT_STREQ(hcache_error(silent), "Timeout waiting for body from upstream");
  const std::string timing_out = "Timing out header request [" + std::to_string(silent) + "] after ";
  EXPECT_TRUE(has_log(timing_out + "6 seconds (header_timeout)") || has_log(timing_out + "7 seconds (header_timeout)"));
  EXPECT_STREQ(hcache_error(slot), "No Error");
}

TEST_F(BodyCache, DownloadMarkersOfHeaderOnlyGroupsOnly) {
  struct Case {
    const char* settings;
    const char* body;
    bool result;
    const char* group;
    int number;
  } cases[] = {
      {"HEADER_GROUPS local.ho.*\n", ":torva_hdr_cache1923:local.ho.test:17:header_feed:-:-:\r\n", true,
       "local.ho.test", 17},
      {"HEADER_GROUPS local.ho.*\n", ":torva_hdr_cache1923:misc.plain:3:header_feed:-:-:\r\n", false, "", 0},
      {"HEADER_GROUPS local.ho.*\n", "text :torva_hdr_cache1923:local.ho.test:17:x:-:-:\r\n", false, "", 0},
      {"HEADER_GROUPS local.ho.*\n", ":torva_hdr_cache1923:no.such.group:17:x:-:-:\r\n", false, "", 0},
      {"HEADER_GROUPS local.ho.*\n", ":torva_hdr_cache1923:local.ho.test\r\n", false, "", 0},
      {"", ":torva_hdr_cache1923:local.ho.test:17:header_feed:-:-:\r\n", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + c.body);
    start(c.settings);
    int g = -1, n = 0;
    EXPECT_EQ(hdr_cache_parse(c.body, &g, &n), c.result);
    if (c.result) {
      EXPECT_EQ(g, group_find(c.group));
      EXPECT_EQ(n, c.number);
    }
  }
  // The marker the prefetch stores parses back.
  start("HEADER_GROUPS local.ho.*\n");
  const char* marker = hdr_cache_marker("header_feed", "local.ho.test", 42);
  EXPECT_STREQ(marker, "\r\n:torva_hdr_cache1923:local.ho.test:42:header_feed:-:-:\r\n");
  int g = -1, n = 0;
  EXPECT_TRUE(hdr_cache_parse(marker + 2, &g, &n));
  EXPECT_EQ(n, 42);
}

}  // namespace
