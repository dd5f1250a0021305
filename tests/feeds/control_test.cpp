// Control message helpers: the bare address of an address header, and the
// texts made safe to paste into a shell.
#include "feeds/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each text goes through control_address and must come back as the bare address. An address inside
// a leading comment in parentheses is passed over, and a text with no at sign comes back
// unchanged, the empty one included.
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
    // control_address rewrites its argument in place, so each literal is first copied into a
    // writable array.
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
    // Replacement is byte for byte: the two bytes of the accented letter become two underscores
    // here, while the quoted form keeps them, along with blanks, semicolons and parentheses.
    EXPECT_STREQ(control_shell_word(c.text), c.word) << c.text;
    EXPECT_STREQ(control_shell_quoted(c.text), c.quoted) << c.text;
  }
  // A run of blanks between words shrinks to one, and each word is then cleaned by itself.
  EXPECT_STREQ(control_shell_words("rmgroup  a.b;x  $y"), "rmgroup a.b_x _y");
}

}  // namespace
