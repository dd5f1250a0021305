// Local post header rewrite: refusals, the reader's lines kept, fixed and
// dropped, and the server's own headers appended in their order.
#include "server/post_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/str.h"
#include "server/post_local.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// Stops after the third header's CRLF without a blank line, so a test can append header lines of
// its own before it adds the body.
const std::string base = "From: p <p@example.org>\r\nNewsgroups: misc.test\r\nSubject: s\r\n";
// The leading CRLF is the blank line that closes the head. Two lines follow it, which is the
// number the fixture puts into the post context.
const std::string body = "\r\nline one\r\nline two\r\n";

// Calls post_header_rewrite directly, without the posting chain around it, so whatever that chain
// would have worked out beforehand has to be put into post_ctx() by hand.
struct post_header_test : ::testing::Test {
  temp_dir dir;
  string_object* article = str_new();

  // Settings, and the post context of a reader's post from a named host.
  void SetUp() override { settings(""); }
  void TearDown() override {
    post_local_reset();
    str_free(article);
  }
  // The context is filled after the configuration and the reset. A test that wants a login or
  // another field on top sets it after this call, and again after each further call.
  void settings(const std::string& extra) {
    test_config(dir, extra);
    post_local_reset();
    post_context& c = post_ctx();
    std::snprintf(c.host, sizeof c.host, "client.example.net");
    std::snprintf(c.from, sizeof c.from, "<p@example.org>");
    // Nothing counts the body in these tests, so the number is given here. It is the source of the
    // "Lines: 2" expected below and has to agree with the two lines of the constant body.
    c.lines = 2;
  }
  // The new head, or "refused: " and the posting error.
  std::string rewrite(const std::string& text) {
    // The length is passed along, so the article gets the text by size and not up to a first NUL.
    str_set_bytes(article, text.data(), long(text.size()));
    string_object* head = post_header_rewrite(article);
    // A null head means the post was refused. The prefix keeps a refusal apart from a head, as no
    // header line in these tests starts with "refused: ".
    if (!head) return std::string("refused: ") + post_error();
    // Returns a copy, so a test can still look at one head after it has rewritten another article.
    return std::string(str_view(head));
  }
  // The names of the head's header lines, in order.
  static std::vector<std::string> names(const std::string& head) {
    // Walks the head from CRLF to CRLF and relies on the last line having one too. Lines starting
    // with a blank or tab are continuations and give no name, nor does the empty closing line.
    // "Keywords: a", "  b" and the blank line together give just "Keywords".
    std::vector<std::string> out;
    for (size_t at = 0; at < head.size();) {
      size_t end = head.find("\r\n", at);
      std::string line = head.substr(at, end - at);
      if (!line.empty() && line[0] != ' ' && line[0] != '\t')
        out.push_back(line.substr(0, line.find(':')));
      at = end + 2;
    }
    return out;
  }
  static bool has_line(const std::string& head, const std::string& line) {
    // The CRLF put in front lets the first line match as well. With a line end on both sides only
    // a whole line counts: "Lines: 2" is not found in "Lines: 25" or in "X-Lines: 2".
    return ("\r\n" + head).find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// The obsolete headers stand once before and once after the required ones, so their place does not
// matter. "subject: again" collides with "Subject: s", which shows that names are compared without
// regard to case. The last text ends inside its head, with no blank line, and so has no body.
TEST_F(post_header_test, refusals_name_their_reason) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"Relay-Version: B 2.10\r\n" + base + body, "cannot post, obsolete headers found"},
      {base + "Date-Received: x\r\n" + body, "cannot post, obsolete headers found"},
      {base + "subject: again\r\n" + body, "cannot post, duplicate header"},
      {"From: a@b\r\nNewsgroups: misc.test\r\n" + body, "Required header missing {Subject:}"},
      {"Subject: s\r\nNewsgroups: misc.test\r\n" + body, "Required header missing {From:}"},
      {"From: a@b\r\nNewsgroups: misc.test\r\nSubject: s", "cannot post, no body found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite(c.text), std::string("refused: ") + c.error);
  }
}

TEST_F(post_header_test, a_plain_post_gets_the_server_headers_in_order) {
  std::string head = rewrite(base + body);
  // The reader's three lines come first and the server's six follow. Comparing the whole list
  // catches a missing, a doubled and a misplaced header at once.
  std::vector<std::string> want = {"From", "Newsgroups",        "Subject",
                                   "Path", "NNTP-Posting-Host", "Message-ID",
                                   "Date", "X-Trace",           "Lines"};
  EXPECT_EQ(names(head), want) << head;
  // The reader's own lines must come through byte for byte at the front of the head.
  EXPECT_EQ(head.substr(0, base.size()), base);
  EXPECT_TRUE(has_line(head, "Path: client.example.net"));
  EXPECT_TRUE(has_line(head, "NNTP-Posting-Host: client.example.net"));
  EXPECT_TRUE(has_line(head, "Lines: 2"));
  // The trace holds parts that differ from run to run, so just its start and the host at the end
  // of a line are checked.
  EXPECT_NE(head.find("\r\nX-Trace: "), std::string::npos);
  EXPECT_NE(head.find(", client.example.net\r\n"), std::string::npos);
  // The head carries its closing blank line and nothing of the body, so the body can be put right
  // behind it.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(post_header_test, the_posts_own_lines_are_kept_and_not_added_twice) {
  // Each of these would otherwise be a candidate for a server line. "Lines: 7" is wrong on
  // purpose: the context says 2, and the post's own figure still stays.
  std::string own = base +
                    "Path: not-for-mail\r\nmessage-id: <a@b>\r\nDate: Thu, 1 Jan 2026\r\n"
                    "Lines: 7\r\nDistribution: local\r\nOrganization: Mine\r\n";
  // One character is enough to make the context's distribution non-empty. The post has its own
  // Distribution line, so the list below must show that header once.
  post_ctx().distribution[0] = 'x';
  std::string head = rewrite(own + body);
  // The single difference from what was sent is the spelling of "message-id"; the order and the
  // values stay as they were.
  EXPECT_EQ(head.substr(0, own.size()),
            base +
                "Path: not-for-mail\r\nMessage-ID: <a@b>\r\nDate: Thu, 1 Jan 2026\r\n"
                "Lines: 7\r\nDistribution: local\r\nOrganization: Mine\r\n");
  std::vector<std::string> want = {
      "From",         "Newsgroups",   "Subject",           "Path",   "Message-ID", "Date", "Lines",
      "Distribution", "Organization", "NNTP-Posting-Host", "X-Trace"};
  EXPECT_EQ(names(head), want) << head;
  // The article itself now spells the name as the server does.
  EXPECT_NE(std::string(str_view(article)).find("\r\nMessage-ID: <a@b>\r\n"), std::string::npos);
}

TEST_F(post_header_test, a_readers_posting_host_goes_with_its_continuation_lines) {
  // Has to exist before the rewrite, as the two log lines checked at the end are written during
  // it.
  log_capture log;
  std::string head = rewrite(base +
                             "NNTP-Posting-Host: forged.example\r\n  more\r\n"
                             "Keywords: a\r\n  b\r\n" +
                             body);
  EXPECT_EQ(head.find("forged"), std::string::npos) << head;
  EXPECT_EQ(head.find("  more"), std::string::npos) << head;
  // The folded Keywords header directly follows the dropped one. Its survival shows that dropping
  // ends at the next header name and does not swallow later continuation lines.
  EXPECT_NE(head.find("Keywords: a\r\n  b\r\n"), std::string::npos) << head;
  EXPECT_TRUE(has_line(head, "NNTP-Posting-Host: client.example.net"));
  EXPECT_NE(log.text().find("Posting host already set, this user may be attempting a spam or "
                            "other...,client.example.net"),
            std::string::npos);
  EXPECT_NE(log.text().find("Removing line from header NNTP-Posting-Host:"), std::string::npos);
}

TEST_F(post_header_test, headers_naming_the_poster_come_from_the_server) {
  // With a login in the context the server writes its own X-Authenticated-User, so the forged
  // "alice" must give way to "bob".
  std::snprintf(post_ctx().user, sizeof post_ctx().user, "bob");
  std::string forged =
      "X-Trace: forged\r\nX-Authenticated-User: alice\r\nXPident: alice\r\n"
      "X-Original-NNTP-Posting-Host: forged\r\nX-Original-Trace: forged\r\n";
  std::string head = rewrite(base + forged + body);
  EXPECT_EQ(head.find("forged"), std::string::npos) << head;
  EXPECT_EQ(head.find("alice"), std::string::npos) << head;
  EXPECT_TRUE(has_line(head, "X-Authenticated-User: bob")) << head;
  // Without a login the reader's line is dropped too, and none is added.
  post_ctx().user[0] = 0;
  head = rewrite(base + forged + body);
  EXPECT_EQ(head.find("alice"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Authenticated-User"), std::string::npos) << head;
}

TEST_F(post_header_test, a_slaves_post_on_the_master_keeps_its_host_and_trace) {
  post_context& c = post_ctx();
  // Marks the post as one handed on by a slave. The slave has already written the host and trace
  // of its reader, and client.example.net, the host in this context, must not replace them.
  std::snprintf(c.prefix, sizeof c.prefix, "xtpost 3 ");
  c.from_master = true;
  std::string sent = base + "NNTP-Posting-Host: reader.example\r\nX-Trace: slave trace\r\n";
  std::string head = rewrite(sent + body);
  EXPECT_EQ(head.substr(0, sent.size()), sent);
  // In a plain post the added NNTP-Posting-Host comes directly after "Path: client.example.net".
  // Finding that join here would mean that a second posting host was added.
  EXPECT_EQ(head.find("client.example.net\r\nNNTP"), std::string::npos);
  std::vector<std::string> want = {"From",    "Newsgroups", "Subject",    "NNTP-Posting-Host",
                                   "X-Trace", "Path",       "Message-ID", "Date",
                                   "Lines"};
  EXPECT_EQ(names(head), want) << head;
}

TEST_F(post_header_test, settings_drop_and_add_lines) {
  // Each row sets its options, adds its headers behind the constant base, and lists what must and
  // must not be in the head. ORG_REPLACE without ORG drops the reader's Organization and puts
  // nothing in its place. POST_FROM takes Reply-To and Sender away along with From.
  // STRIP_POSTING_HOST removes the trace too, while POST_NOTRACE leaves the host line.
  struct Case {
    const char* settings;
    std::string sent;
    std::vector<std::string> present;  // whole lines
    std::vector<std::string> absent;   // text nowhere in the head
  } cases[] = {
      {"STRIP_PATH true\n", "Path: a!b\r\n", {}, {"Path:"}},
      {"STRIP_PATH true\nPATH_POST news.example\n",
       "Path: a!b\r\n",
       {"Path: news.example"},
       {"a!b"}},
      {"ORG_REPLACE true\nORG Our Site\n",
       "Organization: Theirs\r\n",
       {"Organization: Our Site"},
       {"Theirs"}},
      {"ORG_REPLACE true\n", "Organization: Theirs\r\n", {}, {"Organization"}},
      {"ORG Our Site\n", "", {"Organization: Our Site"}, {}},
      {"POST_FROM news@site.example\n",
       "Reply-To: r@x\r\nSender: s@x\r\n",
       {"From: news@site.example"},
       {"p@example.org", "r@x", "s@x"}},
      {"ANON_POSTING_HOST true\nMYNAME news.site\n",
       "",
       {"NNTP-Posting-Host: news.site"},
       {"NNTP-Posting-Host: client"}},
      {"STRIP_POSTING_HOST true\n", "", {}, {"NNTP-Posting-Host", "X-Trace"}},
      {"POST_NOTRACE true\n", "", {"NNTP-Posting-Host: client.example.net"}, {"X-Trace"}},
      {"NNTP_XPOSTING true\n", "", {"X-Original-NNTP-Posting-Host: client.example.net"}, {}},
      {"POST_FORCE_DATE true\n", "Date: yesterday\r\n", {}, {"yesterday"}},
      {"PIDENT true\n", "", {"XPident: Unknown"}, {}},
      {"POST_ADDHEAD1 X-One: 1\nPOST_ADDHEAD5 X-Five: 5\n", "", {"X-One: 1", "X-Five: 5"}, {}},
      {"STRIP_AUTH true\n", "X-Authenticated-User: x\r\n", {}, {"X-Authenticated-User"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Starts each row from a new configuration, so no option of the row before is left over.
    settings(c.settings);
    std::string head = rewrite(base + c.sent + body);
    // A refusal text holds none of the forbidden words either, so without this check a refused
    // post would pass the rows that only list absent text.
    ASSERT_EQ(head.find("refused"), std::string::npos) << head;
    for (const std::string& line : c.present) EXPECT_TRUE(has_line(head, line)) << line << head;
    for (const std::string& text : c.absent)
      EXPECT_EQ(head.find(text), std::string::npos) << text << head;
  }
}

TEST_F(post_header_test, the_login_name_can_head_the_from_line) {
  settings("POST_FROM_ADDUSER true\n");
  // Set after settings(), which resets the posting state.
  std::snprintf(post_ctx().user, sizeof post_ctx().user, "bob");
  std::string head = rewrite(base + body);
  EXPECT_TRUE(has_line(head, "From: \"bob\" <p@example.org>")) << head;
  EXPECT_EQ(head.find("From: p <p@example.org>"), std::string::npos) << head;
  // One From line, the setting's, when POST_FROM is set too.
  settings("POST_FROM_ADDUSER true\nPOST_FROM news@site.example\n");
  std::snprintf(post_ctx().user, sizeof post_ctx().user, "bob");
  head = rewrite(base + body);
  // POST_FROM drops the reader's From and adds its own further down, so the head now begins with
  // Newsgroups.
  EXPECT_EQ(names(head)[0], "Newsgroups") << head;
  // The first and the last occurrence are at the same place, so there is exactly one.
  EXPECT_EQ(head.find("From:"), head.rfind("From:")) << head;
  EXPECT_TRUE(has_line(head, "From: news@site.example")) << head;
}

TEST_F(post_header_test, approved_line_and_distribution_come_from_the_post_context) {
  post_context& c = post_ctx();
  // This field holds a complete line with name and CRLF, whereas distribution below holds the bare
  // value and gets its header name from the rewrite.
  std::snprintf(c.approved, sizeof c.approved, "Approved: mod@example.org\r\n");
  std::snprintf(c.distribution, sizeof c.distribution, "local");
  std::string head = rewrite(base + body);
  EXPECT_TRUE(has_line(head, "Approved: mod@example.org"));
  EXPECT_TRUE(has_line(head, "Distribution: local"));
}

TEST_F(post_header_test, fix_re_turns_a_leading_odp_into_re_and_keeps_the_subject_whole) {
  settings("FIX_RE true\n");
  // Longer than the 200 characters at which subject_fix_re cuts, as the last check of this test
  // shows, and folded as well. The rewrite must change the start and keep all 250 letters and the
  // continuation line.
  std::string long_subject = "Subject: ODP: " + std::string(250, 'x') + "\r\n  continued\r\n";
  // "odp:" is replaced at the start and also behind a "Re:", which gives "Re: Re: hi". In "Snodp:"
  // the same letters are the end of a word and stay.
  struct Case {
    std::string sent;
    std::string want;
  } cases[] = {
      {"Subject: odp: hello\r\n", "Subject: Re: hello\r\n"},
      {"Subject: Re: odp: hi\r\n", "Subject: Re: Re: hi\r\n"},
      {"Subject: Snodp: x\r\n", "Subject: Snodp: x\r\n"},
      {long_subject, "Subject: Re: " + std::string(250, 'x') + "\r\n  continued\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string head = rewrite("From: a@b\r\nNewsgroups: misc.test\r\n" + c.sent + body);
    // The two header lines in front of the subject take 11 and 23 characters with their line ends,
    // hence 34.
    EXPECT_EQ(head.substr(0, 34 + c.want.size()),
              "From: a@b\r\nNewsgroups: misc.test\r\n" + c.want);
  }
  // The helper itself works on one line: it stops at the CRLF, so the "b" after it is gone.
  EXPECT_STREQ(subject_fix_re("odp: a\r\nb"), "Re: a");
  EXPECT_STREQ(subject_fix_re(std::string(300, 'y').c_str()), std::string(200, 'y').c_str());
}

}  // namespace
