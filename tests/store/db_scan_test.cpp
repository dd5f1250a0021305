// The bucket record scanner: every record of a bucket read back in order,
// damage skipped to the next record, a bucket cut short told apart from its
// clean end, and records turned back into article texts.
#include "store/db_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/str.h"
#include "store/dbf.h"
#include "tests/store/store_fixture.h"

namespace {

// A bucket record as db_add writes it.
std::string record(int gid, int number, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(text.size()), number, gid);
  return head + text + "^";
}

// The older record without the gid field.
std::string old_record(int number, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof head, "~%08d:%010d:", static_cast<int>(text.size()), number);
  return head + text + "^";
}

struct scanned {
  int gid;
  int number;
  std::string bytes;
};

struct scan_test : store_test {
  // Reads the whole file with db_scanitem.
  std::vector<scanned> scan(const std::string& bytes, bool* failed = nullptr) {
    std::string path = dir.write("t_SPOOL/db_7.itm", bytes);
    int h = dbf_open(path.c_str(), "r", 0, 0, __LINE__);
    EXPECT_GE(h, 0);
    std::vector<scanned> out;
    db_scan_reset();
    int gid = 0, number = 0;
    while (string_object* s = db_scanitem(7, h, &gid, &number)) out.push_back({gid, number, std::string(str_view(s))});
    if (failed) *failed = db_scan_failed() != 0;
    dbf_close(h, __LINE__);
    return out;
  }
};

TEST_F(scan_test, EveryRecordIsReadInOrderWhateverItsSize) {
  std::string small = article_text("s", 5);
  std::string middle = article_text("m", 190);  // its record ends inside the first read
  std::string big = article_text("b", 70000);
  std::string bytes = record(3, 1, small) + record(4, 2, middle) + record(3, 99, big) + record(5, 7, small);
  bool failed = true;
  std::vector<scanned> got = scan(bytes, &failed);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ((std::vector<int>{3, 4, 3, 5}), (std::vector<int>{got[0].gid, got[1].gid, got[2].gid, got[3].gid}));
  EXPECT_EQ((std::vector<int>{1, 2, 99, 7}),
            (std::vector<int>{got[0].number, got[1].number, got[2].number, got[3].number}));
  EXPECT_EQ(record(4, 2, middle), got[1].bytes);
  EXPECT_EQ(record(3, 99, big), got[2].bytes);
  EXPECT_FALSE(failed);
}

TEST_F(scan_test, DamageIsSkippedToTheNextRecord) {
  std::string a = article_text("a", 50);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> numbers;  // of the records read back
    const char* logged;
  };
  const Case cases[] = {
      {"garbage first", "xxxxxxxxxx" + record(1, 1, a) + record(1, 2, a), {1, 2}, "Item file corrupt or out of sync 7"},
      {"length too small", "~00000003:0000000001:000001:abc^" + record(1, 2, a), {2}, "Lost sync3"},
      {"no second colon", "~00000099:0000000005" + std::string(300, 'z') + record(1, 3, a), {3}, "Lost sync2"},
      {"gid beyond the limit", record(999999, 4, a) + record(1, 5, a), {5}, "purge_one, invalid gid number 4 bucket=7"},
      {"marked removed", record(1, 6, "@" + a) + record(1, 7, a), {7}, nullptr},
      {"no gid field", old_record(8, a) + record(1, 9, a), {9}, "purge_one, invalid gid number 8 bucket=7"},
  };
  for (const Case& c : cases) {
    log_lines.clear();
    std::vector<scanned> got = scan(c.bytes);
    std::vector<int> numbers;
    for (const scanned& s : got) numbers.push_back(s.number);
    EXPECT_EQ(c.numbers, numbers) << c.name;
    if (c.logged) {
      EXPECT_TRUE(logged(c.logged)) << c.name;
    }
  }
}

TEST_F(scan_test, OldRecordsAreTakenWhileAnyGidIsAccepted) {
  std::string a = article_text("a", 30);
  db_scan_any_gid(1);
  std::vector<scanned> got = scan(old_record(8, a) + record(2, 9, a));
  db_scan_any_gid(0);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(-1, got[0].gid);
  EXPECT_EQ(8, got[0].number);
  EXPECT_EQ(old_record(8, a), got[0].bytes);
}

TEST_F(scan_test, ABucketCutShortIsAFailureNotAnEnd) {
  std::string a = article_text("a", 2000);
  std::string whole = record(1, 1, a) + record(1, 2, a);
  bool failed = false;
  std::vector<scanned> got = scan(whole.substr(0, whole.size() - 500), &failed);
  EXPECT_EQ(1u, got.size());
  EXPECT_TRUE(failed);
  EXPECT_TRUE(logged("Could not read entire item"));
  got = scan(whole, &failed);
  EXPECT_EQ(2u, got.size());
  EXPECT_FALSE(failed);
}

// A record cut short by a kill, with the records written after its torn
// bytes: each whole record is read where it begins, whether the torn
// record's length ends inside them or past the end of the file. A bucket
// that ends inside a torn record tells its offset, numbers and bytes, and
// where its last whole record ends.
TEST_F(scan_test, ATornRecordIsPassedOverAndTheRecordsAfterItAreRead) {
  const std::string a = article_text("a", 50);
  const std::string torn = record(2, 5, article_text("torn", 3000));
  const std::string cut = torn.substr(0, 1500);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> numbers;
    bool failed;
    long torn_at;        // -1: no torn record at the end
    long whole_end;
  } cases[] = {
      {"length ending inside the next records", record(1, 1, a) + cut + record(1, 6, a) + record(1, 7, a) +
                                                    std::string(2000, 'z') + record(1, 8, a),
       {1, 6, 7, 8}, false, -1, 0},
      {"length past the end of the file", record(1, 1, a) + cut + record(1, 6, a), {1, 6}, false, -1, 0},
      {"the file ending inside it", record(1, 1, a) + cut, {1}, true, long(record(1, 1, a).size()),
       long(record(1, 1, a).size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("t_SPOOL/db_7.itm", c.bytes);
    int h = dbf_open(path.c_str(), "r", 0, 0, __LINE__);
    ASSERT_GE(h, 0);
    db_scan_reset();
    std::vector<int> numbers;
    int gid = 0, number = 0;
    while (string_object* s = db_scanitem(7, h, &gid, &number)) {
      numbers.push_back(number);
      EXPECT_EQ('^', str_data(s)[str_len(s) - 1]);
    }
    EXPECT_EQ(c.numbers, numbers);
    EXPECT_EQ(c.failed, db_scan_failed() != 0);
    int64_t at = -1;
    string_object* rest = db_scan_torn(&at, &gid, &number);
    if (c.torn_at < 0) {
      EXPECT_EQ(nullptr, rest);
    } else {
      ASSERT_NE(nullptr, rest);
      EXPECT_EQ(c.torn_at, at);
      EXPECT_EQ(2, gid);
      EXPECT_EQ(5, number);
      EXPECT_EQ(cut, std::string(str_view(rest)));
      EXPECT_EQ(c.whole_end, db_scan_whole_end());
    }
    dbf_close(h, __LINE__);
  }
}

TEST_F(scan_test, TheLargestArticleTheStoreHoldsIsRead) {
  configure("ITEM_MAX 10000000\n");
  std::string big = article_text("big", 8000000);
  std::vector<scanned> got = scan(record(1, 1, big) + record(1, 2, article_text("x", 10)));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(record(1, 1, big), got[0].bytes);
  // Above what the configuration lets the store hold, the record is lost
  // sync: never read as an article.
  configure("ITEM_MAX 1000000\n");
  got = scan(record(1, 1, big) + record(1, 2, article_text("y", 10)));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(2, got[0].number);
  EXPECT_TRUE(logged("Lost sync3"));
}

TEST_F(scan_test, ImportModeCutsTrailingBytesAfterTheEndMark) {
  std::string a = article_text("a", 100);
  std::string rec = record(1, 1, a);
  // The length field counts three bytes too many: they follow the end mark.
  std::string longer = rec;
  longer.replace(1, 8, [&] {
    char n[16];
    std::snprintf(n, sizeof n, "%08d", static_cast<int>(a.size() + 3));
    return std::string(n);
  }());
  db_scan_import(1);
  std::vector<scanned> got = scan(longer + "\r\n\n" + record(1, 2, a));
  db_scan_import(0);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ('^', got[0].bytes.back());
  EXPECT_EQ(longer.size(), got[0].bytes.size());
}

TEST_F(scan_test, RecordStripGivesTheArticleText) {
  std::string a = article_text("a", 40);
  struct Case {
    std::string in;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {record(12, 34, a), 1, a},
      {old_record(34, a), 1, a},
      {"no header at all", 0, "no header at all"},
  };
  for (const Case& c : cases) {
    string_object* s = str_new();
    str_set_bytes(s, c.in.data(), static_cast<long>(c.in.size()));
    EXPECT_EQ(c.result, record_strip(s));
    EXPECT_EQ(c.out, std::string(str_view(s)));
    str_free(s);
  }
}

}  // namespace
