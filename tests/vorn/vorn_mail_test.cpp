// The rewrite of an article for mail: the recipient's To: line first, the
// head's To: lines dropped, the body kept, gateway loops refused.
#include <gtest/gtest.h>

#include <string>

#include "companions/vorn/vorn_mail.h"
#include "lib/str.h"

namespace {

TEST(vorn_mail, mangle_rewrites_the_head_for_one_recipient) {
  struct Case {
    const char* article;
    bool mailed;
    const char* result;
  };
  const Case cases[] = {
      {"From: a@b\r\nTo: one@x\r\nSubject: s\r\nTo: two@x\r\n\r\nTo: body\r\n..dot\r\n", true,
       "To: list@l\r\nFrom: a@b\r\nSubject: s\r\n\r\nTo: body\r\n..dot\r\n"},
      {"From: a@b\r\nX-Gateway-From: gw@x\r\n\r\nbody\r\n", false, ""},
      // Only the head is looked at, with case.
      {"From: a@b\r\nto: low@x\r\n\r\nX-Gateway-From: in body\r\n", true,
       "To: list@l\r\nFrom: a@b\r\nto: low@x\r\n\r\nX-Gateway-From: in body\r\n"},
  };
  for (const Case& c : cases) {
    string_object* s = str_new();
    str_set(s, c.article);
    EXPECT_EQ(mangle(s, "list@l"), c.mailed) << c.article;
    if (c.mailed) {
      EXPECT_EQ(std::string(str_data(s), size_t(str_len(s))), c.result);
    }
    str_free(s);
  }
}

}  // namespace
