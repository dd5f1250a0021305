/*
 * These tests send mail through lib_mail, mail_file and mail_file_manager and check both what is
 * written to disk and what is handed on for posting. A replacement post_to_file records each
 * hand-off in posts and returns post_answer, so a test can play a feed that accepts or refuses.
 * The fixture points the configuration at a temporary directory and resets both variables before
 * each test. lib_mail's message is read back from report2.tmp in the work area and compared with
 * the recorded text.
 */
#include "lib/lib_mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/str.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// The posting feed's hand-off as these tests see it.
namespace {
struct handed {
  std::string text;
  std::string recipient;  // "(none)" for a null recipient
  int flag;
};
std::vector<handed> posts;
int post_answer = 1;
}  // namespace
// Defined outside the unnamed namespace so that it has external linkage and the library's call
// reaches it. The text is copied into the record, which therefore stays valid whatever happens to
// the string object later.
int post_to_file(string_object* text, const char* recipient, int flag) {
  posts.push_back({std::string(str_view(text)), recipient ? recipient : "(none)", flag});
  return post_answer;
}

namespace {

class LibMail : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string work;
  std::string body;
  void configure(const std::string& more = "") {
    test_config(dir, "MYNAME News.Example.COM\n" + more);
  }
  void SetUp() override {
    work = dir.file("t_WORKAREA");
    configure();
    body = dir.write("body.txt", "line one\nline two\n");
    posts.clear();
    post_answer = 1;
  }
  std::string report() const { return read_file(work + "/report2.tmp"); }
};

// The host keeps the capitals of MYNAME here, while the default From address has it in lower case.
const std::regex message_id("<[0-9a-f]+(\\$[0-9]+)?@News\\.Example\\.COM>");

// Returns the whole line without its CRLF, or "" if there is none. Searching with the CRLF in
// front keeps a name inside another header's value from matching; the first line has no CRLF
// before it and is tested apart. In "From: a\r\nTo: b\r\n", "To" is found at 7, starts at 9 and
// gives "To: b".
std::string header_line(const std::string& message, const std::string& name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (message.rfind(name + ": ", 0) == 0) at = 0;
  else if (at == std::string::npos) return "";
  else at += 2;
  return message.substr(at, message.find("\r\n", at) - at);
}

TEST_F(LibMail, WritesTheMessageAndHandsItToThePostingFeed) {
  ASSERT_EQ(lib_mail("manager@example.org", "Daily report", body.c_str()), 1);
  std::string message = report();
  std::string head = message.substr(0, message.find("\r\n\r\n") + 4);
  EXPECT_EQ(message.substr(head.size()), "line one\r\nline two\r\n");
  EXPECT_EQ(header_line(message, "From"), "From: torva@news.example.com");
  EXPECT_EQ(header_line(message, "Subject"), "Subject: Daily report");
  EXPECT_EQ(header_line(message, "To"), "To: manager@example.org");
  std::string id = header_line(message, "Message-ID").substr(12);
  EXPECT_TRUE(std::regex_match(id, message_id)) << id;
  // Comparing the whole head also fixes the order of the headers and rules out extra ones; the
  // generated id is taken from the message itself.
  EXPECT_EQ(head, "From: torva@news.example.com\r\nSubject: Daily report\r\n"
                  "To: manager@example.org\r\nMessage-ID: " + id + "\r\n\r\n");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].text, message);
  EXPECT_EQ(posts[0].recipient, "manager@example.org");
  EXPECT_EQ(posts[0].flag, 1);
}

TEST_F(LibMail, MailFromIsUsedAsItStands) {
  configure("MAIL_FROM Server Admin <Admin@Example.org>\n");
  ASSERT_EQ(lib_mail("m@example.org", "s", body.c_str()), 1);
  EXPECT_EQ(header_line(report(), "From"), "From: Server Admin <Admin@Example.org>");
}

// Outside text in the recipient or the subject cannot add header lines.
TEST_F(LibMail, CrAndLfAreStrippedFromRecipientAndSubject) {
  ASSERT_EQ(lib_mail("m@example.org\r\nBcc: all@example.org", "Hi\r\nX-Evil: 1\n", body.c_str()),
            1);
  std::string message = report();
  std::string head = message.substr(0, message.find("\r\n\r\n"));
  EXPECT_EQ(header_line(message, "To"), "To: m@example.orgBcc: all@example.org");
  EXPECT_EQ(header_line(message, "Subject"), "Subject: HiX-Evil: 1");
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(head.find("\r\nX-Evil:"), std::string::npos);
  // The head is cut before the last header's CRLF, so four headers leave three line feeds; an
  // injected line would add another.
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 3);
  EXPECT_EQ(posts.at(0).recipient, "m@example.orgBcc: all@example.org");
}

TEST_F(LibMail, RefusedArgumentsSendNothing) {
  std::string at_limit(200, 's');
  std::string too_long(201, 's');
  // The slash makes this 201 characters, one past the longest subject accepted below.
  std::string long_name = "/" + std::string(200, 'f');
  struct Case {
    std::string to, subject, file;
    int result;
  };
  const Case cases[] = {
      {"m@example.org", too_long, body, 0},
      {too_long, "s", body, 0},
      {"m@example.org", "s", long_name, 0},
      {"m@example.org", "s", dir.file("missing.txt"), 0},
      {"m@example.org", at_limit, body, 1},
  };
  for (const Case& c : cases) {
    posts.clear();
    // A report left by an earlier case would hide whether this call wrote one.
    std::filesystem::remove(work + "/report2.tmp");
    EXPECT_EQ(lib_mail(c.to.c_str(), c.subject.c_str(), c.file.c_str()), c.result) << c.subject;
    EXPECT_EQ(posts.size(), size_t(c.result));
    EXPECT_EQ(file_present(work + "/report2.tmp"), c.result == 1);
  }
}

TEST_F(LibMail, FailuresAreReported) {
  post_answer = 0;  // the posting feed could not take it
  EXPECT_EQ(lib_mail("m@example.org", "s", body.c_str()), 0);
  // The refused message was still handed over, exactly once.
  EXPECT_EQ(posts.size(), 1u);
  post_answer = 1;
  posts.clear();
  configure("WORKAREA " + dir.file("no/such/work") + "\n");  // report2.tmp cannot be written
  EXPECT_EQ(lib_mail("m@example.org", "s", body.c_str()), 0);
  EXPECT_TRUE(posts.empty());
}

TEST_F(LibMail, MailFileHandsTheFileAsItIs) {
  std::string mail = dir.write("mail.txt", "From: a@b\nTo: c@d\n\nhello\n");
  struct Case {
    int answer;
    int result;
  };
  for (const Case& c : {Case{1, 1}, Case{0, 0}}) {
    posts.clear();
    post_answer = c.answer;
    EXPECT_EQ(mail_file("c@d", "unused", mail.c_str()), c.result);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].text, "From: a@b\r\nTo: c@d\r\n\r\nhello\r\n");
    EXPECT_EQ(posts[0].recipient, "c@d");
  }
  posts.clear();
  post_answer = 1;
  // No recipient is given here, and the feed receives a null one.
  EXPECT_EQ(mail_file_manager("subject", mail.c_str()), 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].recipient, "(none)");
  EXPECT_EQ(mail_file("c@d", "s", dir.file("missing").c_str()), 0);
  EXPECT_EQ(posts.size(), 1u);
}

}  // namespace
