// Control message helpers: the bare address of an address header, the
// texts made safe to paste into a shell, and the cancel of a superseded
// article by its id.
#include "control/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/hooks.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "store/db_cancel.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

TEST(ControlAddress, TheFirstWordWithAnAtSign) {
  struct Case {
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"Joe Bloggs <joe@example.org>", "joe@example.org"},
      {"joe@example.org (Joe Bloggs)", "joe@example.org"},
      {"(joe@comment.org) <joe@example.org>", "joe@example.org"},
      {"\"Joe\" <joe@example.org> (x@y)", "joe@example.org"},
      {"Evil <evil$(id)@example.org>", "@example.org"},  // later words split at ( and )
      {"no address here", "no address here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char text[600];
    std::strcpy(text, c.text);
    control_address(text);
    EXPECT_STREQ(text, c.address) << c.text;
  }
}

TEST(ControlShell, PastedWordsCarryNoShellSyntax) {
  struct Case {
    const char* text;
    const char* word;
    const char* quoted;
  };
  const Case cases[] = {
      {"comp.lang.c++", "comp.lang.c++", "comp.lang.c++"},
      {"joe_b-x%y@example.org", "joe_b-x%y@example.org", "joe_b-x%y@example.org"},
      {"a;rm -rf /", "a_rm_-rf__", "a;rm -rf /"},
      {"$(id) `id` \"q\" \\ !h", "__id___id___q_____h", "_(id) _id_ _q_ _ _h"},
      {"Talk (Moderated)", "Talk__Moderated_", "Talk (Moderated)"},
      {"tab\there\r\n", "tab_here__", "tab_here__"},
      {"caf\xc3\xa9", "caf__", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(control_shell_word(c.text), c.word) << c.text;
    EXPECT_STREQ(control_shell_quoted(c.text), c.quoted) << c.text;
  }
  EXPECT_STREQ(control_shell_words("rmgroup  a.b;x  $y"), "rmgroup a.b_x _y");
}

struct CancelById : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    test_config(dir, "NODNS true\n");
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nalt.test 0 1 y\n");
    news_db_start();
  }
  void TearDown() override {
    hist_flush();
    hist_close();
    db_close_all();
    item_store_reset();
  }
};

// Every pair of the history line whose group is here, the first one
// freeing the bytes; an unknown id changes nothing.
TEST_F(CancelById, CancelsEachGroupOfTheHistoryLine) {
  ASSERT_EQ(hist_add("<old@x>", "1-Jan-95 1:01:01 GMT", "", "misc.test/5 gone.group/6 alt.test/7"),
            1);
  cancel_by_id("<old@x>");
  cancel_by_id("<unknown@x>");
  int misc = group_find("misc.test"), alt = group_find("alt.test");
  int flag = -1;
  EXPECT_EQ(cancel_lookup(misc, 5, &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(cancel_lookup(alt, 7, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(cancel_count(), 2);
}

}  // namespace
