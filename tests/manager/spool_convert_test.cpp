// A spool tree of article files: each file is stored under the group and
// number its path gives; spool_import keeps the files, spool_convert
// deletes what it stored; store files and names with a dot are not taken.
#include "manager/spool_convert.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_store.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// Builds a small spool tree on disk, runs the conversion over it and asks the history and the
// article store what arrived. art makes an article with bare LF line ends, start brings up a news
// database with the one group comp.lang.c in dir, and where and body look the article up by the
// Message-ID made from the same short id. A test calls start before it imports.
std::string art(const std::string& id, const std::string& body) {
  return "Path: old.test!not-for-mail\nFrom: a@old.test\nNewsgroups: comp.lang.c\nSubject: s\n"
         "Message-ID: <" + id + "@old.test>\nDate: " + date_text_day() + "\n\n" + body;
}

class SpoolConvertTest : public ::testing::Test {
 public:
  temp_dir dir;
  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }
  // active.dat has to be on disk before news_db_start, and newsfeeds.conf before feed_load. The
  // resets are needed because one test calls start twice in the same process.
  void start() {
    test_config(dir, "NODNS true\nLOGDIR " + logs().path + "\nMYNAME down.test\n");
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\ncomp.lang.c 0 1 y c 0 30\n");
    news_db_start();
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    feed_load();
    item_store_reset();
    torva_roles_reset();
    disk_space_reset();
    spool_convert_reset();
  }
  void TearDown() override { feed_close_files(1); }

  // Where the article is stored: "group number", "" when it is not.
  std::string where(const std::string& id) {
    std::string key = "<" + id + "@old.test>";
    int g = -1, n = 0;
    if (!hist_find(key.c_str(), &g, &n)) return "";
    return std::string(group_name(g)) + " " + std::to_string(n);
  }
  std::string body(const std::string& id) { return stored_body("<" + id + "@old.test>"); }
};

TEST_F(SpoolConvertTest, files_are_stored_by_path_and_kept_or_deleted_by_the_word) {
  const std::string long_line(20000, 'L');
  for (int keep : {1, 0}) {
    SCOPED_TRACE(keep ? "spool_import" : "spool_convert");
    temp_dir fresh;
    // Each round works in an empty directory, so the second cannot find k1 from the first. The
    // swap at the end of the round gives dir its own path back before fresh goes out of scope.
    std::swap(dir.path, fresh.path);
    start();
    std::string file = dir.write("tree/news/comp/lang/c/12345", art("k1", ".dot\n" + long_line + "\nend\n"));
    std::string skipped_db = dir.write("tree/news/comp/lang/c/db_1", art("k2", "x\n"));
    std::string skipped_dot = dir.write("tree/news/comp/lang/c/7.txt", art("k3", "x\n"));
    convert_set_mode(keep);
    spool_convert_start(dir.file("tree/news/").c_str());
    for (int k = 0; k < 5; k++) spool_convert();
    item_write_behind();  // the background pass after it
    // active.dat gives the group a high number of 0, so 12345 can only come from the file's name.
    EXPECT_EQ(where("k1"), "comp.lang.c 12345");
    // The leading dot comes back doubled and each LF as CRLF, while the 20000-character line stays
    // in one piece.
    EXPECT_EQ(body("k1"), "..dot\r\n" + long_line + "\r\nend\r\n");
    EXPECT_EQ(file_exists(file.c_str()), keep == 1);
    EXPECT_EQ(where("k2"), "");
    EXPECT_EQ(where("k3"), "");
    EXPECT_TRUE(file_exists(skipped_db.c_str()));
    EXPECT_TRUE(file_exists(skipped_dot.c_str()));
    std::swap(dir.path, fresh.path);
  }
}

TEST_F(SpoolConvertTest, a_file_over_the_size_limit_is_left) {
  start();
  log_capture log;
  std::string file = dir.write("tree/news/comp/lang/c/5", art("b1", std::string(1100000, 'x') + "\n"));
  // Mode 0 deletes what was stored, so the file still being there shows that a refused article is
  // not deleted.
  convert_set_mode(0);
  spool_import(file.c_str());
  EXPECT_EQ(where("b1"), "");
  EXPECT_TRUE(file_exists(file.c_str()));
  EXPECT_NE(log.text().find("Article too big to convert {" + file + "}"), std::string::npos);
}

}  // namespace
