// Posts that read-only servers leave in the work area: the spool owner
// takes whole .rdr files, stores each post, mails posts for moderated
// groups to the moderator instead, keeps refused posts in post.er, and never
// loses a post to a name clash or a half-written file.
#include "feeds/readonly_posts.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "feeds/feed.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// A post as a read-only server writes it: its lines, then ".".
std::string post(int k, const std::string& groups = "g1", const std::string& body = "") {
  // Callers that pass their own body must end it with CRLF, because the closing dot is appended
  // directly and would otherwise join the last text line. The default body has a doubled leading
  // dot, so a stored dot line sits right before the real end: post(1) finishes with "..stuffed",
  // CRLF, ".", CRLF.
  return "Path: reader.test!not-for-mail\r\nFrom: p@reader.test\r\nNewsgroups: " + groups +
         "\r\nSubject: post " + std::to_string(k) + "\r\nMessage-ID: <rdr" + std::to_string(k) +
         "@reader.test>\r\nDate: " + date_text_day() + "\r\n\r\n" +
         (body.empty() ? "body of " + std::to_string(k) + "\r\n..stuffed\r\n" : body) + ".\r\n";
}

// Each test gets its own work area below dir. start() has to come first, since it writes the
// settings, groups and feeds and loads them; the test then drops .rdr files there, calls
// readonly_posts() and judges the result by the files left, the history and the group's range.
class ReadonlyPostsTest : public ::testing::Test {
 public:
  temp_dir dir;

  // A function static, so one log directory serves the tests of this process and outlives each
  // fixture's own dir.
  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }
  void start(const std::string& settings = "") {
    test_config(dir, "NODNS true\nDEBUG_ROTATE 100000000\nLOGDIR " + logs().path +
                         "\nMYNAME down.test\n" + settings);
    // The group list must be on disk before news_db_start(), and the two feed files before
    // feed_load(). Only mod.a has the m flag, which the moderator test depends on.
    dir.write("t_WORKAREA/active.dat",
              "TORVA V4.0\ng1 0 1 y c 0 30\nlocal.a 0 1 y c 0 30\nmod.a 0 1 m c 0 30\n");
    news_db_start();
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    dir.write("t_CONFIG/moderators.conf", "mod.a %s@mods.test\n");
    feed_load();
    item_store_reset();
    torva_roles_reset();
    disk_space_reset();
  }
  // Runs before the dir member is destroyed, so feed files are closed while their directory still
  // exists.
  void TearDown() override { feed_close_files(1); }

  std::string work(const std::string& name) const { return dir.file("t_WORKAREA/" + name); }
  int stored(const char* group) { return getrange(group_find(group)); }
  bool has(int k) { return hist_exists(("<rdr" + std::to_string(k) + "@reader.test>").c_str()) != nullptr; }
};

TEST_F(ReadonlyPostsTest, a_file_of_three_posts_stores_three_and_is_removed) {
  start();
  log_capture log;
  dir.write("t_WORKAREA/post0_1_0.rdr", post(1) + post(2) + post(3));
  readonly_posts();
  EXPECT_TRUE(has(1) && has(2) && has(3));
  EXPECT_EQ(stored("g1"), 3);
  EXPECT_FALSE(file_exists(work("post0_1_0.rdr").c_str()));
  EXPECT_FALSE(file_exists(work("post0.do").c_str()));
  std::string text = log.text();
  // Three posts came from one file, so exactly one removal may be logged; a second match would
  // mean the file was handled twice.
  size_t first = text.find("Removed ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Removed ", first + 1), std::string::npos);
}

TEST_F(ReadonlyPostsTest, a_do_file_left_over_and_a_new_rdr_are_both_stored) {
  start();
  // The .do file is what an interrupted run leaves, and it shares the post0 prefix with both new
  // files. Taking either of them under that name before the old one is stored would overwrite post
  // 1.
  dir.write("t_WORKAREA/post0.do", post(1));
  dir.write("t_WORKAREA/post0_1_0.rdr", post(2));
  dir.write("t_WORKAREA/post0_1_1.rdr", post(3));
  readonly_posts();
  EXPECT_TRUE(has(1) && has(2) && has(3));
}

TEST_F(ReadonlyPostsTest, a_file_without_its_last_dot_waits_until_it_is_old) {
  start();
  std::string whole = post(1);
  // Dropping three characters removes just the final dot and its CRLF; the text still ends in a
  // complete line.
  std::string unfinished = whole.substr(0, whole.size() - 3);
  dir.write("t_WORKAREA/post0_1_0.rdr", unfinished);
  readonly_posts();
  EXPECT_TRUE(file_exists(work("post0_1_0.rdr").c_str()));
  EXPECT_FALSE(has(1));
  // Its writer died: after ten minutes unchanged it is taken as it is.
  utimbuf old{std::time(nullptr) - 700, std::time(nullptr) - 700};
  // 700 seconds is past the 600 of the ten-minute limit. The assertion matters, as a file that
  // kept its fresh time would simply be left waiting again.
  ASSERT_EQ(utime(work("post0_1_0.rdr").c_str(), &old), 0);
  readonly_posts();
  EXPECT_FALSE(file_exists(work("post0_1_0.rdr").c_str()));
  EXPECT_TRUE(has(1));
}

TEST_F(ReadonlyPostsTest, a_long_line_stays_inside_its_post) {
  start();
  // The dot after 3999 letters is character 4000 of its line. A reader that took lines in pieces
  // of that size could see the dot and CRLF as a piece of their own and end the post there,
  // turning the rest into a broken post.
  std::string dots(3999, 'x');
  dir.write("t_WORKAREA/post0_1_0.rdr",
            post(1, "g1", dots + ".\r\nafter the long line\r\n") + post(2));
  log_capture log;
  readonly_posts();
  EXPECT_TRUE(has(1) && has(2));
  EXPECT_EQ(stored("g1"), 2);
  EXPECT_FALSE(file_exists(work("post.er").c_str()));
}

TEST_F(ReadonlyPostsTest, a_refused_post_goes_to_post_er_with_its_dot) {
  start();
  // One text for both (its Date line would change between two builds).
  std::string whole = post(1);
  dir.write("t_WORKAREA/post0_1_0.rdr", whole);
  readonly_posts();
  // The same id again: refused as a duplicate.
  dir.write("t_WORKAREA/post0_1_0.rdr", whole);
  readonly_posts();
  std::string er = read_file(work("post.er"));
  // Equality with a single copy also shows that the accepted first round put nothing into post.er.
  EXPECT_EQ(er, whole);
  EXPECT_EQ(er.substr(er.size() - 3), ".\r\n");
}

TEST_F(ReadonlyPostsTest, a_post_to_a_moderated_group_goes_to_the_moderator) {
  start();
  log_capture log;
  dir.write("t_WORKAREA/post0_1_0.rdr", post(1, "g1,mod.a"));
  readonly_posts();
  EXPECT_FALSE(has(1));
  // The post names g1 as well, but one moderated group sends the whole post to the moderator, so
  // the open group gets no copy.
  EXPECT_EQ(stored("g1"), 0);
  EXPECT_NE(log.text().find("Processing moderated post from readonly server"), std::string::npos);
  // The %s of the moderators.conf line is filled with the group name, its dots turned into dashes:
  // mod.a gives mod-a.
  EXPECT_NE(log.text().find("post: Mail file to {mod-a@mods.test}"), std::string::npos);
}

TEST_F(ReadonlyPostsTest, diskio_min_leaves_the_files) {
  start("DISKIO_MIN true\n");
  dir.write("t_WORKAREA/post0_1_0.rdr", post(1));
  readonly_posts();
  // The file stays and the id is unknown to the history, so the post is put off and not lost.
  EXPECT_TRUE(file_exists(work("post0_1_0.rdr").c_str()));
  EXPECT_FALSE(has(1));
}

}  // namespace
