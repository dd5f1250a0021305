// The posters of local articles: the file, what counts as the same poster,
// lines other processes add, a line a crash cut, and the compaction.
#include "server/poster.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/config.h"
#include "newsdb/hist.h"
#include "server/torva_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

struct poster_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    test_config(dir);
    poster_reset();
  }
  void TearDown() override { poster_reset(); }
  std::string file() { return read_file(dir.file("t_WORKAREA/poster.dat")); }
  // One group and an empty history, which the compaction asks.
  void load_history() {
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\nmisc.test 0 1 y n\n");
    group_table_reset();
    ASSERT_GE(group_count(), 1);
    ASSERT_EQ(hist_load(), 1);
  }
};

TEST_F(poster_test, the_first_poster_of_an_id_counts_and_survives_a_new_process) {
  ASSERT_EQ(poster_note("<a@x>", "", "127.0.0.2", "<alice@example.org>"), 1);
  // A later post giving the same id takes nothing over.
  ASSERT_EQ(poster_note("<a@x>", "mallory", "127.0.0.3", "<m@example.org>"), 1);
  ASSERT_EQ(poster_note("<b@x>", "bob", "127.0.0.4", "<bob@example.org>"), 1);
  poster_reset();  // as another process reading the file
  const poster_rec* a = poster_find("<a@x>");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->user, "");
  EXPECT_EQ(a->address, "127.0.0.2");
  EXPECT_EQ(a->from, "<alice@example.org>");
  ASSERT_NE(poster_find("<b@x>"), nullptr);
  EXPECT_EQ(poster_find("<b@x>")->user, "bob");
  EXPECT_EQ(poster_find("<c@x>"), nullptr);
  EXPECT_EQ(poster_find("<A@x>"), nullptr);
}

TEST_F(poster_test, values_that_would_break_the_line_are_not_noted) {
  EXPECT_EQ(poster_note("<a@x>", "bo\tb", "127.0.0.2", "<b@x>"), 0);
  EXPECT_EQ(poster_note("<a@x>", "bob", "127.0.0.2", "<b@x>\n<c@x>\t1\t\t1.2.3.4\t<d@x>"), 0);
  EXPECT_EQ(poster_note("no-brackets", "bob", "127.0.0.2", "<b@x>"), 0);
  EXPECT_EQ(file(), "");
  EXPECT_EQ(poster_find("<a@x>"), nullptr);
}

TEST_F(poster_test, lines_added_since_are_read_and_a_cut_line_is_never_taken) {
  ASSERT_EQ(poster_note("<a@x>", "", "127.0.0.2", "<a@example.org>"), 1);
  ASSERT_NE(poster_find("<a@x>"), nullptr);
  // Another process appends; a crash cuts its second line inside the From.
  dir.write("t_WORKAREA/poster.dat",
            file() + "<b@x>\t1\tbob\t127.0.0.3\t<bob@example.org>\n<c@x>\t1\t\t127.0.0.4\t<carol@exa");
  ASSERT_NE(poster_find("<b@x>"), nullptr);
  EXPECT_EQ(poster_find("<c@x>"), nullptr);
  // The next line written starts a line of its own.
  ASSERT_EQ(poster_note("<d@x>", "", "127.0.0.5", "<d@example.org>"), 1);
  poster_reset();
  EXPECT_EQ(poster_find("<c@x>"), nullptr);
  ASSERT_NE(poster_find("<d@x>"), nullptr);
  EXPECT_EQ(poster_find("<d@x>")->address, "127.0.0.5");
}

TEST(poster_is, the_same_login_or_else_the_same_from_and_address) {
  poster_rec anonymous{0, "", "127.0.0.2", "<alice@example.org>"};
  poster_rec logged{0, "bob", "127.0.0.2", "<bob@example.org>"};
  struct Case {
    const poster_rec* rec;
    const char* user;
    const char* address;
    const char* from;
    bool same;
  } cases[] = {
      {&anonymous, "", "127.0.0.2", "<alice@example.org>", true},
      {&anonymous, "", "127.0.0.2", "<Alice@Example.ORG>", true},
      {&anonymous, "carol", "127.0.0.2", "<alice@example.org>", true},
      {&anonymous, "", "127.0.0.3", "<alice@example.org>", false},
      {&anonymous, "", "127.0.0.2", "<mallory@example.org>", false},
      {&logged, "bob", "127.0.0.9", "<other@example.org>", true},
      {&logged, "BOB", "127.0.0.9", "<other@example.org>", true},
      {&logged, "", "127.0.0.2", "<bob@example.org>", false},
      {&logged, "carol", "127.0.0.2", "<bob@example.org>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.address + " " + c.from);
    EXPECT_EQ(poster_is(*c.rec, c.user, c.address, c.from), c.same);
  }
}

TEST_F(poster_test, compaction_keeps_the_posters_of_articles_the_history_holds) {
  ASSERT_NO_FATAL_FAILURE(load_history());
  hist_add("<kept@x>", "1000000", "", "misc.test/1");
  ASSERT_EQ(poster_note("<kept@x>", "", "127.0.0.2", "<a@example.org>"), 1);
  ASSERT_EQ(poster_note("<gone@x>", "", "127.0.0.2", "<a@example.org>"), 1);
  ASSERT_NE(poster_find("<gone@x>"), nullptr);
  poster_compact();
  EXPECT_EQ(file().find("<gone@x>"), std::string::npos);
  EXPECT_EQ(poster_find("<gone@x>"), nullptr);
  ASSERT_NE(poster_find("<kept@x>"), nullptr);
  // A poster noted afterwards goes to the new file.
  ASSERT_EQ(poster_note("<after@x>", "", "127.0.0.2", "<a@example.org>"), 1);
  EXPECT_NE(file().find("<after@x>"), std::string::npos);
  ASSERT_NE(poster_find("<after@x>"), nullptr);
  hist_flush();
  hist_close();
}


// Appenders take no lock: a process whose file a compaction replaced after
// it opened it finds its file without a name after its write and writes
// the line again to the new file, so no poster is lost.
TEST_F(poster_test, an_appender_whose_file_a_compaction_replaced_writes_its_line_to_the_new_file) {
  ASSERT_NO_FATAL_FAILURE(load_history());
  hist_add("<early@x>", "1000000", "", "misc.test/1");
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A slave of the group: its file is open from its first post.
    set_slave_number(1);
    int rc = poster_note("<early@x>", "", "127.0.0.2", "<a@example.org>") == 1 ? 0 : 1;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    if (poster_note("<late@x>", "", "127.0.0.3", "<b@example.org>") != 1) rc = 1;
    _exit(rc);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  poster_compact();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  std::string text = file();
  EXPECT_NE(text.find("<early@x>\t"), std::string::npos) << text;
  EXPECT_NE(text.find("<late@x>\t"), std::string::npos) << text;
  poster_reset();
  ASSERT_NE(poster_find("<late@x>"), nullptr);
  EXPECT_EQ(poster_find("<late@x>")->address, "127.0.0.3");
  hist_flush();
  hist_close();
}

// A line a crash or a full disk cut is followed on the same line by the
// next one written (no lock keeps them apart): the whole line at its end
// counts, on reading and through a compaction.
TEST_F(poster_test, a_whole_line_written_after_a_cut_one_is_read_and_kept) {
  ASSERT_NO_FATAL_FAILURE(load_history());
  hist_add("<d@x>", "1000000", "", "misc.test/1");
  dir.write("t_WORKAREA/poster.dat", "<c@x>\t1\t\t127.0.0.4\t<carol@exa");
  ASSERT_EQ(poster_note("<d@x>", "dave", "127.0.0.5", "<d@example.org>"), 1);
  poster_reset();
  EXPECT_EQ(poster_find("<c@x>"), nullptr);
  ASSERT_NE(poster_find("<d@x>"), nullptr);
  EXPECT_EQ(poster_find("<d@x>")->user, "dave");
  poster_compact();
  EXPECT_EQ(file().rfind("<d@x>\t", 0), 0u) << file();
  EXPECT_EQ(file().find("<c@x>"), std::string::npos) << file();
  poster_reset();
  ASSERT_NE(poster_find("<d@x>"), nullptr);
  EXPECT_EQ(poster_find("<d@x>")->from, "<d@example.org>");
  hist_flush();
  hist_close();
}

}  // namespace
