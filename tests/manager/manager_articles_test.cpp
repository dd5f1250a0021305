// The heads the manager builds for cancels and copies: which header lines
// they keep (continuation lines follow their header), the ids they make and
// the References of a copy prefixed with the target group's gid.
#include "manager/manager_articles.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/str.h"
#include "tests/nntp/ncmd_fixture.h"

namespace {

struct manager_articles_test : ncmd_test {
  void SetUp() override { setup("127.0.0.1:rp:::*\n", "rec.a 5 1 y n 0 0 5 0 0 0 1 0 0\ncopy.to 0 1 y n 0 0 0 0 0 0 12 0 0\n", ""); }
  std::string text(const string_object* s) { return std::string(str_view(s)); }
  string_object* held(const std::string& t) {
    string_object* s = str_new();
    str_set(s, t.c_str());
    return s;
  }
};

const std::string head =
    "Path: a!b\r\n"
    "From: x@example.org\r\n"
    "message-id:\r\n <orig@x>\r\n"
    "Newsgroups: rec.a\r\n"
    "References: <r1@x>\r\n\t<r2@x> junk\r\n"
    "Subject: hello\r\n"
    "\tworld\r\n";

TEST_F(manager_articles_test, cancel_head_drops_path_and_id_and_names_the_target) {
  string_object* h = held(head);
  std::string out = text(cancel_make(h, "<orig@x>"));
  EXPECT_EQ(out.find("Path:"), std::string::npos) << out;
  EXPECT_EQ(out.find("message-id:"), std::string::npos) << out;
  EXPECT_NE(out.find("From: x@example.org\r\nNewsgroups: rec.a\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: hello\r\n\tworld\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("_orig@x>\r\nControl: cancel <orig@x>\r\n"), std::string::npos) << out;
  // A head without a Message-ID still gives a well-formed id.
  str_set(h, "From: y\r\n");
  EXPECT_NE(text(cancel_make(h, "<z@x>")).find("_nomidfound>\r\nControl: cancel <z@x>\r\n"),
            std::string::npos);
  str_free(h);
}

TEST_F(manager_articles_test, copy_head_prefixes_every_id_with_the_target_gid) {
  string_object* a = held(head + "\r\nbody\r\n");
  std::string out = text(copy_replce(a, "copy.to"));
  EXPECT_EQ(out.rfind("Newsgroups: copy.to\r\nPath: a!b\r\n", 0), 0u) << out;
  EXPECT_EQ(out.find("rec.a"), std::string::npos) << out;
  EXPECT_NE(out.find("Message-ID: <12_orig@x>\r\n"), std::string::npos) << out;
  // Folded References are read whole; words that are no ids are left out.
  EXPECT_NE(out.find("References: <12_r1@x> <12_r2@x>\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("body"), std::string::npos) << out;
  str_free(a);
}

}  // namespace
