// Signature checks: the signed text rebuilt from X-PGP-Sig into pgp.in byte
// for byte, the headers collected, the refusals, and nothing counted as
// verified without a verifier.
#include "feeds/pgp.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/config.h"
#include "lib/str.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// The leading tab makes each line a folded continuation of the X-PGP-Sig header above it, so the
// signature stays part of that one header.
const std::string signature_lines =
    "\tiHUEARYIAB0WIQTtIdEmvpQ7DHJGT9/IRQJaOtec5QUCayPWnQAKCRDIRQJaOtec\r\n"
    "\t5X7AAQDD8KqF7G4IuNRibDPp/pd3gKs5zgFKy/4Oi4ZV5c1rTQD/cUwi06t6sVkq\r\n"
    "\t=Jptv\r\n";

// The golden file depends on every byte here, so an edit to this text needs a matching
// pgp_in.golden. The signed list names its headers in another order than the article has them, and
// it includes Sender, which the article lacks. The body mixes lines that start with dashes, an
// indented line and a blank one.
const std::string signed_article =
    "Path: peer.example!not-for-mail\r\n"
    "From: Admin <admin@test.example>\r\n"
    "Newsgroups: news.announce.newgroups\r\n"
    "Subject: cmsg newgroup comp.test\r\n"
    "Control: newgroup comp.test\r\n"
    "Message-ID: <signed@test.example>\r\n"
    "Date: Thu, 17 Dec 2026 10:00:00 GMT\r\n"
    "X-A-Header-Name-Longer-Than-Thirty: not collected\r\n"
    "X-PGP-Sig: 2.6.3i Subject,Control,Message-ID,Date,From,Sender,"
    "X-A-Header-Name-Longer-Than-Thirty\r\n" +
    signature_lines +
    "Approved: admin@test.example\r\n"
    "\r\n"
    "comp.test is an unmoderated group.\r\n"
    "-x\r\n"
    "--- a rule\r\n"
    " indented\r\n"
    "\r\n"
    "For your newsgroups file:\r\n"
    "comp.test\tTests.\r\n";

struct Pgp : ::testing::Test {
  temp_dir dir;
  // The log keeps the file it opened first: one directory for the program.
  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }
  // Work files go to a directory that is new for each test, while LOGDIR stays the same
  // throughout. No PGPPATH is passed here, and the last test relies on that.
  void SetUp() override { test_config(dir, "LOGDIR " + logs().path + "\n"); }
  std::string work(const std::string& name) { return read_file(dir.file("t_WORKAREA/" + name)); }
};

TEST_F(Pgp, TheSignedTextIsRebuiltByteForByte) {
  string_object* a = str_new();
  str_set(a, signed_article.c_str());
  EXPECT_EQ(pgp_prepare(a), 1);
  EXPECT_EQ(work("pgp.in"), read_file(std::string(TORVA_TEST_DATA) + "/pgp_in.golden"));
  str_free(a);
}

TEST_F(Pgp, HeadersAreCollectedAsTheyCome) {
  // Collected headers outlive a single call, so leftovers from another test have to go first.
  pgp_headers_clear();
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  // A name of 30 characters is kept and one of 31 is not. An empty result can mean an empty value
  // or a header that was never stored.
  const Case cases[] = {
      {"Subject: hello", "Subject", "hello"},
      {"Control:newgroup x", "Control", "ewgroup x"},  // one character past the colon
      {"Empty:", "Empty", ""},
      {"Exactly-Thirty-Characters-Long: v", "Exactly-Thirty-Characters-Long", "v"},
      {"Thirty-One-Characters-Long-Name: v", "Thirty-One-Characters-Long-Name", ""},
      {"no colon here", "no colon here", ""},
  };
  // All lines go in before the first lookup, so each name has to be found among the others.
  for (const Case& c : cases) pgp_header_add(c.line);
  for (const Case& c : cases) EXPECT_STREQ(pgp_header_get(c.name), c.value) << c.line;
  EXPECT_STREQ(pgp_header_get("subject"), "");  // names compare with case
  pgp_header_add(("Long: " + std::string(400, 'v')).c_str());
  // The value of 400 characters is cut to 290.
  EXPECT_EQ(std::string(pgp_header_get("Long")).size(), 290u);
  // Headers stored above would use up room and shift the limit tested next.
  pgp_headers_clear();
  // H0 to H100 make 101 stored headers; H101 comes after the limit and is dropped.
  for (int i = 0; i < 120; i++) pgp_header_add(("H" + std::to_string(i) + ": v").c_str());
  EXPECT_STREQ(pgp_header_get("H100"), "v");
  EXPECT_STREQ(pgp_header_get("H101"), "");
}

TEST_F(Pgp, MessagesWithoutWhatASignatureNeedsAreRefused) {
  struct Case {
    std::string head;
    const char* line;
  };
  const Case cases[] = {
      {"Subject: x\r\n", "pgp: No PGP signature present in control message, rejecting"},
      {"X-PGP-Sig:  \r\n\tAAAA\r\n", "pgp: No PGP Version present in control message, rejecting"},
      {"X-PGP-Sig: 2.6.3i\r\n\tAAAA\r\n",
       "pgp: No PGP Headers present in control message, rejecting"},
      // The case of the header name counts.
      {"x-pgp-sig: 2.6.3i Subject\r\n\tAAAA\r\n",
       "pgp: No PGP signature present in control message, rejecting"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps a line logged by an earlier one from satisfying the
    // search.
    log_capture cap;
    string_object* a = str_new();
    str_set(a, (c.head + "\r\nbody\r\n").c_str());
    EXPECT_EQ(pgp_prepare(a), 0) << c.head;
    EXPECT_EQ(pgp_check(a, ""), 0) << c.head;
    EXPECT_NE(cap.text().find(c.line), std::string::npos) << c.head << cap.text();
    str_free(a);
  }
}

// Without PGPPATH nothing is verified, however well formed the message.
TEST_F(Pgp, WithoutAVerifierNothingCountsAsVerified) {
  log_capture cap;
  string_object* a = str_new();
  str_set(a, signed_article.c_str());
  EXPECT_EQ(pgp_check(a, ""), 0);
  EXPECT_EQ(pgp_pending(), 0);
  // A refused message also returns 0, so this log line is what shows that the article was well
  // formed and stopped only for want of a verifier.
  EXPECT_NE(cap.text().find("pgp: no signature verifier, not acting on <signed@test.example>"),
            std::string::npos)
      << cap.text();
  // The work files are there for the manager to look at.
  EXPECT_EQ(work("pgp.tst"), signed_article);
  EXPECT_NE(work("pgp.in").find("X-Signed-Headers: "), std::string::npos);
  str_free(a);
}

}  // namespace
