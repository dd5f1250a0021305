// Signature checks: the signed text rebuilt from X-PGP-Sig into pgp.in byte
// for byte, the headers collected, the refusals, and nothing counted as
// verified without a verifier.
#include "control/pgp.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/config.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "tests/e2e/gpg_keyring.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string signature_lines =
    "\tiHUEARYIAB0WIQTtIdEmvpQ7DHJGT9/IRQJaOtec5QUCayPWnQAKCRDIRQJaOtec\r\n"
    "\t5X7AAQDD8KqF7G4IuNRibDPp/pd3gKs5zgFKy/4Oi4ZV5c1rTQD/cUwi06t6sVkq\r\n"
    "\t=Jptv\r\n";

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
  void SetUp() override {
    pgp_reset();
    test_config(dir, "LOGDIR " + logs().path + "\n");
  }
  void TearDown() override { pgp_reset(); }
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
  pgp_headers_clear();
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Subject: hello", "Subject", "hello"},
      {"Control:newgroup x", "Control", "ewgroup x"},  // one character past the colon
      {"Empty:", "Empty", ""},
      {"Exactly-Thirty-Characters-Long: v", "Exactly-Thirty-Characters-Long", "v"},
      {"Thirty-One-Characters-Long-Name: v", "Thirty-One-Characters-Long-Name", ""},
      {"no colon here", "no colon here", ""},
  };
  for (const Case& c : cases) pgp_header_add(c.line);
  for (const Case& c : cases) EXPECT_STREQ(pgp_header_get(c.name), c.value) << c.line;
  EXPECT_STREQ(pgp_header_get("subject"), "");  // names compare with case
  pgp_header_add(("Long: " + std::string(400, 'v')).c_str());
  EXPECT_EQ(std::string(pgp_header_get("Long")).size(), 290u);
  pgp_headers_clear();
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
  EXPECT_NE(cap.text().find("pgp: no signature verifier, not acting on <signed@test.example>"),
            std::string::npos)
      << cap.text();
  // The work files are there for the manager to look at.
  EXPECT_EQ(work("pgp.tst"), signed_article);
  EXPECT_NE(work("pgp.in").find("X-Signed-Headers: "), std::string::npos);
  str_free(a);
}

// verify-NAME and a NoCem issuer name one key: the whole user id, or the
// whole address in its angle brackets, case ignored.
TEST(PgpSigner, TheNameIsTheWholeUserIdOrAddress) {
  struct Case {
    const char* user_id;
    const char* name;
    int is;
  };
  const Case cases[] = {
      {"Hierarchy Admin <control@hier.example>", "control@hier.example", 1},
      {"Hierarchy Admin <Control@Hier.Example>", "control@hier.example", 1},
      {"Hierarchy Admin <control@hier.example>", "hierarchy admin <control@hier.example>", 1},
      {"control@hier.example", "control@hier.example", 1},
      {"Mallory <control@hier.example.evil>", "control@hier.example", 0},
      {"Mallory <evil.control@hier.example>", "control@hier.example", 0},
      {"Hierarchy Admin <control@hier.example>", "hier.example", 0},
      {"Hierarchy Admin <control@hier.example>", "admin", 0},
      {"Hierarchy Admin <control@hier.example> (not really)", "control@hier.example", 0},
      {"Two <x@y> <control@hier.example>", "control@hier.example", 0},
      {"Hierarchy Admin <control@hier.example>", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pgp_signer_is(c.user_id, c.name), c.is) << c.user_id << " / " << c.name;
}

// The signed-header list must hold each header the caller names, with the
// value the caller acts on. Not covered: a Control: left out of the list,
// named in another case than the article's header (the value signed is
// then empty), or signed with another value than the one acted on; nor an
// unsigned Message-ID (the message could come again under a new id).
TEST_F(Pgp, AControlMessageMustBeSignedOverWhatIsActedOn) {
  if (access("/usr/bin/gpgv", X_OK) != 0) GTEST_SKIP() << "gpgv is not installed";
  test_config(dir, "LOGDIR " + logs().path + "\nPGPPATH " + dir.file("keys") + "\n");
  struct Case {
    std::string list;
    const char* control;  // the Control: text acted on
    const char* refusal;  // null: the check is queued
  };
  const Case cases[] = {
      {"Subject,From", "newgroup comp.test", "does not cover Control, not acting on <signed@"},
      {"Subject,Control,From", "newgroup comp.test",
       "does not cover Message-ID, not acting on <signed@"},
      {"Subject,Control,Message-ID", "rmgroup misc.two",
       "does not cover Control, not acting on <signed@"},
      {"Subject,control,Message-ID", "newgroup comp.test",
       "does not cover Control, not acting on <signed@"},
      {"Subject,Control,Message-ID", "newgroup comp.test", nullptr},
  };
  for (const Case& c : cases) {
    log_capture cap;
    std::string text = signed_article;
    size_t at = text.find("X-PGP-Sig: 2.6.3i ") + 18;
    text.replace(at, text.find("\r\n", at) - at, c.list);
    string_object* a = str_new();
    str_set(a, text.c_str());
    const pgp_cover cover[] = {{"Control", c.control}, {"Message-ID", "<signed@test.example>"}};
    int queued = pgp_verify(a, "", "<signed@test.example>", "log", "", cover);
    EXPECT_EQ(queued, c.refusal ? 0 : 1) << c.list << cap.text();
    if (c.refusal) {
      EXPECT_NE(cap.text().find(std::string("pgp: signature ") + c.refusal), std::string::npos)
          << c.list << cap.text();
    }
    str_free(a);
  }
  pgp_reset();
}

// Every check waits in the work area until it is decided: checks a stopped
// process left are picked up by the next one and decided in the order they
// came, none of them dropped while they fit the queue's bounds.
TEST_F(Pgp, ChecksWaitOnDiskAndSurviveARestart) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Tester <tester@test.example>");
  ASSERT_TRUE(keys.ok);
  test_config(dir, "LOGDIR " + logs().path + "\nPGPPATH " + keys.home + "\n");
  std::string good = keys.clearsign("@@BEGIN NCM HEADERS\nIssuer: tester\n");
  ASSERT_FALSE(good.empty());
  std::string bad = good;
  bad.replace(bad.find("tester\n"), 6, "tamper");
  dir.write("t_WORKAREA/good.asc", good);
  dir.write("t_WORKAREA/bad.asc", bad);
  log_capture cap;
  constexpr int CHECKS = 120;
  for (int i = 0; i < CHECKS; i++) {
    string_object* path = str_new();
    str_set(path, dir.file(i % 3 == 1 ? "t_WORKAREA/bad.asc" : "t_WORKAREA/good.asc").c_str());
    std::string label = "<job" + std::to_string(i) + "@x>";
    EXPECT_EQ(pgp_verify(path, "tester", label.c_str(), "log", ""), 1) << i;
    str_free(path);
  }
  EXPECT_EQ(pgp_pending(), CHECKS);
  // As if the process ended here: what ran is stopped, the memory is gone.
  pgp_reset();
  EXPECT_EQ(pgp_pending(), 0);
  pgp_poll();
  EXPECT_EQ(pgp_pending(), CHECKS);
  for (int waited = 0; pgp_pending() > 0 && waited < 120000; waited += 5) {
    usleep(5000);
    pgp_poll();
  }
  ASSERT_EQ(pgp_pending(), 0);
  std::string log = cap.text();
  size_t last = 0;
  for (int i = 0; i < CHECKS; i++) {
    std::string label = "<job" + std::to_string(i) + "@x>";
    std::string line = i % 3 == 1 ? "pgp: Signature not verified, not acting on " + label
                                  : "pgp: Good signature from {Tester <tester@test.example>} on " + label;
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << log;
    EXPECT_GT(at, last) << "out of order: " << label;
    last = at;
  }
  EXPECT_EQ(log.find("waiting already"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("t_WORKAREA/pgpq"))) << "jobs left behind";
}

// A job a process of the first layout (no peer line) left is still
// decided; the jobs left count for the bounds of the process that picks
// them up, so that a restart does not open the queue to a flood again.
TEST_F(Pgp, JobsLeftByAnEarlierProcessAreDecidedAndCountForTheBounds) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Tester <tester@test.example>");
  ASSERT_TRUE(keys.ok);
  test_config(dir, "LOGDIR " + logs().path + "\nPGPPATH " + keys.home + "\nPGP_QUEUE_PEER 4\n");
  std::string good = keys.clearsign("@@BEGIN NCM HEADERS\nIssuer: tester\n");
  ASSERT_FALSE(good.empty());
  std::string path = dir.write("t_WORKAREA/good.asc", good);
  log_capture cap;
  msg_set_peer("peer.flood");
  int queued = 0;
  for (int i = 0; i < 40; i++) {
    string_object* text = str_new();
    str_set(text, path.c_str());
    std::string label = "<flood" + std::to_string(i) + "@x>";
    queued += pgp_verify(text, "tester", label.c_str(), "log", "");
    str_free(text);
  }
  EXPECT_GT(queued, 2);
  EXPECT_LT(queued, 40);
  EXPECT_NE(cap.text().find("pgp: the signature checks queued from peer.flood hold "), std::string::npos);
  pgp_reset();
  // The next process: the peer is still over its bound; another is not.
  std::filesystem::create_directories(dir.file("t_WORKAREA/pgpq"));
  dir.write("t_WORKAREA/pgpq/000000000999.job",
            "torva pgp 1\nlog\n<old@x>\n" + std::to_string(good.size()) + "\n" + good);
  string_object* text = str_new();
  str_set(text, path.c_str());
  EXPECT_EQ(pgp_verify(text, "tester", "<late@x>", "log", ""), 0);
  msg_set_peer("peer.quiet");
  EXPECT_EQ(pgp_verify(text, "tester", "<quiet@x>", "log", ""), 1);
  str_free(text);
  for (int waited = 0; pgp_pending() > 0 && waited < 60000; waited += 5) {
    usleep(5000);
    pgp_poll();
  }
  ASSERT_EQ(pgp_pending(), 0);
  EXPECT_NE(cap.text().find("pgp: Good signature from {Tester <tester@test.example>} on <old@x>"),
            std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("on <quiet@x>"), std::string::npos);
  EXPECT_EQ(cap.text().find("on <late@x>"), std::string::npos);
  // Drained: the peer's checks are queued again.
  msg_set_peer("peer.flood");
  text = str_new();
  str_set(text, path.c_str());
  EXPECT_EQ(pgp_verify(text, "tester", "<again@x>", "log", ""), 1);
  str_free(text);
}

}  // namespace
