// The filter rules language seen through the manager word rules_trace: a
// rules file in the configuration directory and a message file in the work
// area per row; the compile messages and run traces come back on the
// manager's connection, closed by the verdict line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/rules.h"
#include "lib/manager_password.h"
#include "tests/nntp/ncmd_fixture.h"

namespace {

// The whole answer to a refused call, the closing completion line included. Tests compare the
// entire reply with it, so no further output may come before or after.
const std::string usage = "usage: kestrick rules_trace rule_file test_message_file\r\n281 Completed\r\n";

// Each test runs the manager word through the fixture's connection. The directories t_CONFIG and
// t_WORKAREA lie below the fixture's dir, and the rules file and the message file are written
// there before the command is sent.
struct rules_trace_test : ncmd_test {
  void SetUp() override {
    // comp.mod is the one group with the flag m. The row on anymod and allmod needs it next to
    // rec.b, which has y.
    setup("127.0.0.1:rp:::*\n", "comp.lang.c 0 1 y\nrec.b 0 1 y\ncomp.mod 0 1 m\n");
    // The fcmd lines below repeat this password, so a change here has to be made in them too.
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
  }
  // A table without rules files, so that no compiled set outlives the test.
  void TearDown() override {
    // The last test loads a feed whose rules file lies in its own directory. Loading this plain
    // table must succeed, since it is what replaces that feed.
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    ASSERT_EQ(feed_load(), 1);
  }

  // The reply of rules_trace on these two files.
  std::string trace(const std::string& rules, const std::string& message) {
    // Both names are fixed, so a later call in the same test overwrites the pair of the row before
    // it. The command names the files relative to their directories: the rules come from t_CONFIG,
    // the message from t_WORKAREA.
    dir.write("t_CONFIG/test.rules", rules);
    dir.write("t_WORKAREA/test.msg", message);
    return cmd("fcmd Pa55word rules_trace test.rules test.msg");
  }
};

// A message file: head lines, an empty line, body lines.
std::string message(const std::string& head, const std::string& body = "hello there\n") {
  // The head text goes in before Subject and must end its own lines with LF. With an empty head
  // and the default body the article has seven lines: five of head, the empty one and one of body.
  // The row that tests lines() = 7 counts on this, so a header line added here changes its result.
  return "Path: a!b\nFrom: Poster <poster@example.org>\nNewsgroups: comp.lang.c\n" + head +
         "Subject: hello\nMessage-ID: <1@example.org>\n\n" + body;
}

// Each copy gets its own LF, so the result can be put behind a begin line or used as a whole body.
std::string lines(const std::string& line, int n) {
  std::string text;
  for (int i = 0; i < n; i++) text += line + "\n";
  return text;
}

// The reply holds each text, in this order.
::testing::AssertionResult in_order(const std::string& reply, const std::vector<std::string>& texts) {
  // The search position moves behind each text found. Texts listed in a row therefore cannot match
  // out of order or overlap, and a text listed twice has to appear twice. An empty list succeeds.
  size_t at = 0;
  for (const std::string& t : texts) {
    size_t found = reply.find(t, at);
    // The failure carries the missing text and the whole reply, because a plain false would not
    // tell which of the texts was absent.
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing \"" << t << "\" in\n" << reply;
    at = found + t.size();
  }
  return ::testing::AssertionSuccess();
}

// Takes the last arrow in the reply, so an arrow in an earlier trace line does no harm. The result
// starts with the arrow and ends before the CRLF. Without an arrow it is empty, which equals none
// of the expected verdicts, so the row fails and prints the reply.
std::string verdict(const std::string& reply) {
  size_t at = reply.rfind("---> ");
  if (at == std::string::npos) return "";
  return reply.substr(at, reply.find("\r\n", at) - at);
}

// One row is one rules file run on one message. The verdict is compared whole, with line number
// and reason, while shown and absent are pieces looked for in the reply.
struct Case {
  const char* what;
  std::string rules;
  std::string message;
  std::string verdict;
  std::vector<std::string> shown;   // in this order
  std::vector<std::string> absent;  // nowhere in the reply
};

TEST_F(rules_trace_test, the_language_compiles_as_written) {
  const Case cases[] = {
      {"a statement over three lines takes the third line's number",
       "if (exists(subject)) \\\n  reject \\\n  \"three\"\n", message(""),
       "---> Message Rejected - line 3: three",
       {"Compiling ", "tfilter: Compile if (exists(subject))   reject   \"three\"\r\n"}, {}},
      {"a quoted token keeps its brackets",
       "if (strcmp(subject, \"hi (1/2) [x]\")) reject \"quoted\"\n",
       "Subject: hi (1/2) [x]\n\nbody\n", "---> Message Rejected - line 1: quoted", {}, {}},
      {"variables join with + and a second definition replaces the first",
       "$v = \"a\" + \"b\"\n$v = \"hel\" + \"lo\"\nif (strcmp(subject, $v)) reject \"dup\"\n",
       message(""), "---> Message Rejected - line 3: dup",
       {"Duplicate definition of variable ($v) line 2\r\n"}, {}},
      {"an undefined variable stays as written",
       "if (strcmp(subject, $w)) reject \"x\"\n", message(""),
       "---> Message Accepted - No Rule Applied",
       {"tfilter: Undefined variable, line 1 variable $w\r\n"}, {}},
      {"end alone is no statement, end and a word is one",
       "end\nend x\nreject \"after\"\n", message(""), "---> Message Rejected - line 3: after",
       {"Invalid statement end\r\n"}, {"Invalid statement (end"}},
      {"an unknown function fails the whole file",
       "reject \"first\"\nif (nosuch(subject)) reject \"x\"\n", message(""),
       "---> Message Rejected - ",
       {"No such function (nosuch) on line 2\r\n", "Invalid expression on line 2 nosuch...\r\n"},
       {"trun:"}},
      {"a bad bracket leaves the statement inert",
       "if exists(subject) reject \"x\"\n", message(""), "---> Message Accepted - No Rule Applied",
       {"If must be followed by left bracket not (exists)\r\n"}, {}},
      {"an unknown action leaves the statement inert",
       "if (exists(subject)) refuse \"x\"\n", message(""),
       "---> Message Accepted - No Rule Applied", {"Unknown action (refuse)\r\n"}, {}},
      {"a quote left open skips the statement",
       "reject \"open\nreject \"closed\"\n", message(""), "---> Message Rejected - line 2: closed",
       {"Terminating quote missing, on line 1,  \"open\r\n"}, {}},
      {"a comparison compiles to a linked pair",
       "if (size() > 100) reject \"big\"\n", message("", lines(std::string(60, 'x'), 3)),
       "---> Message Rejected - line 1: big", {" greaterthan 100\r\n"}, {}},
      {"a regular expression that does not compile fails the file",
       "if (rexp(subject, \"a{2\")) reject \"x\"\n", message(""), "---> Message Rejected - ",
       {"Regular expression failed (", "Cant compile expression on line 1 rexp...\r\n"}, {}},
  };
  for (const Case& c : cases) {
    // The row's description is added to each failure below, since the line number of the loop
    // alone would not tell the rows apart.
    SCOPED_TRACE(c.what);
    std::string reply = trace(c.rules, c.message);
    EXPECT_EQ(verdict(reply), c.verdict) << reply;
    // The texts in shown must keep the order in which the compiler and then the runner write them.
    EXPECT_TRUE(in_order(reply, c.shown));
    for (const std::string& a : c.absent) EXPECT_EQ(reply.find(a), std::string::npos) << reply;
    // The completion line is 13 characters and a CRLF, 15 in all. It has to be the very end of the
    // reply, also for rules files that fail to compile.
    EXPECT_EQ(reply.substr(reply.size() - 15), "281 Completed\r\n");
  }
}

// The names h0 to h90 make 91, and h91 is the one too many. It is given header 0 instead of
// failing the file, so a test on h91 reads the value of h0.
TEST_F(rules_trace_test, more_than_91_header_names_fall_back_to_the_first) {
  std::string rules;
  for (int i = 0; i < 92; i++) rules += "if (exists(h" + std::to_string(i) + ")) print \"p\"\n";
  rules += "if (exists(h91)) reject \"h91\"\n";
  // h91 shares header 0 with h0, which the message has.
  std::string reply = trace(rules, "H0: yes\nSubject: s\n\nbody\n");
  EXPECT_TRUE(in_order(reply, {"Too many different headers in rules file\r\n"}));
  EXPECT_EQ(verdict(reply), "---> Message Rejected - line 93: h91");
}

TEST_F(rules_trace_test, functions_read_the_scanned_article) {
  // The row that uses these two lines keeps the default body, plain words without any encoded
  // line. It shows that the headers alone make the article an image in base64.
  const std::string base64_head = "Content-Type: image/gif\nContent-Transfer-Encoding: base64\n";
  // In the From-X row the expected ": abc" is what remains of "From-X: abc" once the name and two
  // more characters are dropped, the two that are colon and blank in a plain From line. In a
  // pattern list the last match decides: "comp.*,!comp.lang.c" leaves comp.lang.c out, and the
  // same patterns the other way round take it. For comp.a,rec.b the pattern comp.* fails matchall
  // but satisfies matchone.
  const Case cases[] = {
      {"base64 lines make a binary",
       "if (isbase64()) and (isbinary()) reject \"b64\"\n",
       message("Content-Transfer-Encoding: base64\n", lines(std::string(76, 'Q'), 25)),
       "---> Message Rejected - line 1: b64", {}, {}},
      {"19 base64 lines are not yet a binary",
       "if (isbinary()) reject \"bin\"\nif (isbinaryn(19)) reject \"19\"\n",
       message("Content-Transfer-Encoding: base64\n", lines(std::string(76, 'Q'), 19)),
       "---> Message Rejected - line 2: 19", {}, {}},
      {"a uuencoded gif is uuencoded, an image and a binary",
       "if (isuuencoded()) and (isimage()) and (isbinary()) reject \"uu\"\n",
       message("", "begin 644 picture.gif\n" + lines("M" + std::string(60, 'A'), 20)),
       "---> Message Rejected - line 1: uu", {}, {}},
      {"a .vcf begin line starts no uuencode",
       "if (isuuencoded()) reject \"uu\"\n",
       message("", "begin 644 card.vcf\n" + lines("M" + std::string(60, 'A'), 20)),
       "---> Message Accepted - No Rule Applied", {}, {}},
      {"<html> on body line 4 is no HTML",
       "if (ishtml()) reject \"html\"\n", message("", "one\ntwo\nthree\n<html>\n"),
       "---> Message Accepted - No Rule Applied", {}, {}},
      {"<html> on body line 3 is HTML",
       "if (ishtml()) reject \"html\"\n", message("", "one\ntwo\n<HTML>\n"),
       "---> Message Rejected - line 1: html", {}, {}},
      {"an image part in base64",
       "if (isimage()) and (isbase64()) and (!ishtml()) reject \"img\"\n",
       message(base64_head), "---> Message Rejected - line 1: img", {}, {}},
      {"matchall is true on an empty group list, matchone false",
       "if (matchall(newsgroups, \"comp.*\")) print \"all\"\n"
       "if (matchone(newsgroups, \"comp.*\")) print \"one\"\n",
       "Newsgroups: \nSubject: x\n\nbody\n", "---> Message Accepted - No Rule Applied",
       {"PRINT line 1:all\r\n"}, {"PRINT line 2"}},
      {"comp.* takes one group of two",
       "if (matchall(newsgroups, \"comp.*\")) print \"all\"\n"
       "if (matchone(newsgroups, \"comp.*\")) print \"one\"\n",
       "Newsgroups: comp.a,rec.b\nSubject: x\n\nbody\n", "---> Message Accepted - No Rule Applied",
       {"trun: exp: matchany(comp.a,rec.b,comp.*)\r\n", "PRINT line 2:one\r\n"},
       {"PRINT line 1"}},
      {"the last pattern that matches decides: excluded",
       "if (match(newsgroups, \"comp.*,!comp.lang.c\")) reject \"m\"\n",
       "Newsgroups: comp.lang.c\n\nbody\n", "---> Message Accepted - No Rule Applied", {}, {}},
      {"the last pattern that matches decides: taken",
       "if (match(newsgroups, \"!comp.lang.c,comp.*\")) reject \"m\"\n",
       "Newsgroups: comp.lang.c\n\nbody\n", "---> Message Rejected - line 1: m", {}, {}},
      {"a header named from is also read from From-X:",
       "if (strcmp(from, \": abc\")) reject \"fromx\"\n", "From-X: abc\nSubject: s\n\nbody\n",
       "---> Message Rejected - line 1: fromx", {}, {}},
      {"the last of two header lines counts",
       "if (strcmp(subject, \"second\")) reject \"last\"\n",
       "Subject: first\nSubject: second\n\nbody\n", "---> Message Rejected - line 1: last", {}, {}},
      {"rexp ignores case, rexp_case keeps it",
       "if (rexp_case(subject, \"HELLO\")) reject \"case\"\n"
       "if (rexp(subject, \"^HEL+O$\")) reject \"nocase\"\n",
       message(""), "---> Message Rejected - line 2: nocase", {"trun: exp: rexp(hello,^HEL+O$)\r\n"},
       {}},
      {"inpath looks into the Path",
       "if (inpath(\"!b$\")) reject \"path\"\n", message(""), "---> Message Rejected - line 1: path",
       {}, {}},
      {"isin compares in lower case",
       "if (isin(from, \"POSTER@EXAMPLE\")) reject \"isin\"\n", message(""),
       "---> Message Rejected - line 1: isin", {}, {}},
      {"body and head are headers of their own",
       "if (rexp(body, \"there\")) and (rexp(head, \"Message-ID: <1@\")) reject \"bh\"\n",
       message(""), "---> Message Rejected - line 1: bh", {}, {}},
      {"lines counts every LF of the article",
       "if (lines() = 7) reject \"seven\"\n", message(""), "---> Message Rejected - line 1: seven",
       {"trun: Result 7 equals 7\r\n"}, {}},
      {"allmod and anymod ask the group table",
       "if (anymod(newsgroups)) and (!allmod(newsgroups)) reject \"mod\"\n",
       "Newsgroups: comp.mod,rec.b\n\nbody\n", "---> Message Rejected - line 1: mod", {}, {}},
      {"a local post only while the feed test says so",
       "if (islocalpost()) reject \"local\"\n", message(""),
       "---> Message Accepted - No Rule Applied", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = trace(c.rules, c.message);
    // Many rows expect acceptance without a rule, which is how a function that answered false
    // shows up: its reject did not apply.
    EXPECT_EQ(verdict(reply), c.verdict) << reply;
    EXPECT_TRUE(in_order(reply, c.shown));
    for (const std::string& a : c.absent) EXPECT_EQ(reply.find(a), std::string::npos) << reply;
  }
}

TEST_F(rules_trace_test, the_runner_walks_blocks_flags_and_counters) {
  const Case cases[] = {
      {"an accept without condition in line 1", "accept \"ok\"\nreject \"no\"\n", message(""),
       "---> Message Accepted - line 1: ok", {}, {}},
      {"nothing applies", "if (exists(nosuch)) reject \"x\"\n", message(""),
       "---> Message Accepted - No Rule Applied",
       {"trun: action=A_REJECT Line: if (exists(nosuch)) reject \"x\"...\r\n",
        "tfilter: No rules applied, so accepting\r\n"},
       {}},
      {"a false block skips a nested block up to its end; the outer else runs",
       "if (exists(nosuch)) then\n"
       "  if (exists(subject)) then\n"
       "    reject \"inner\"\n"
       "  end x\n"
       "  reject \"then part\"\n"
       "else\n"
       "  reject \"else part\"\n"
       "end x\n",
       message(""), "---> Message Rejected - line 7: else part",
       {"trun: SKIP action=A_THEN Line:   if (exists(subject)) then...\r\n",
        "trun: SKIP action=A_ENDIF", "trun: SKIP action=A_ELSE", "trun: action=A_REJECT"},
       {}},
      {"a true block runs and its else part is skipped",
       "if (exists(subject)) then\n  setflag(seen)\nelse\n  reject \"else\"\nend x\n"
       "if (isflag(seen)) reject \"seen\"\n",
       message(""), "---> Message Rejected - line 6: seen", {"trun: exp: ifflag(1)\r\n"}, {}},
      {"and stops at the first false term",
       "if (exists(nosuch)) and (exists(subject)) reject \"x\"\n", message(""),
       "---> Message Accepted - No Rule Applied", {"trun: exp: exists()\r\n", "trun: Result=0\r\n"},
       {"exists(hello)"}},
      {"a negated term", "if (!exists(nosuch)) reject \"neg\"\n", message(""),
       "---> Message Rejected - line 1: neg", {"trun: Result=1\r\n"}, {}},
      {"counters add, subtract and compare",
       "set(c, 5)\nadd(c, 3)\nsub(c, 1)\nif (get(c) = 7) reject \"seven\"\n", message(""),
       "---> Message Rejected - line 4: seven", {"trun: exp: get(7)\r\n"}, {}},
      {"clearflag lowers a flag",
       "setflag(f)\nclearflag(f)\nif (isflag(f) < 1) reject \"clear\"\n", message(""),
       "---> Message Rejected - line 3: clear", {}, {}},
      {"print goes to the output", "print \"look\"\n", message(""),
       "---> Message Accepted - No Rule Applied", {"PRINT line 1:look\r\n"}, {}},
      {"a comment line is no statement", "# reject \"x\"\n  # also\nreject \"y\"\n", message(""),
       "---> Message Rejected - line 3: y", {}, {"Invalid statement"}},
      {"a negative number is a constant",
       "set(c, -4)\nif (get(c) = -4) reject \"neg\"\n", message(""),
       "---> Message Rejected - line 2: neg", {"trun: exp: constant(-4)\r\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = trace(c.rules, c.message);
    EXPECT_EQ(verdict(reply), c.verdict) << reply;
    EXPECT_TRUE(in_order(reply, c.shown));
    // Absent texts are searched in the whole reply, compile messages included, so a comment line
    // reported as an invalid statement would be noticed here.
    for (const std::string& a : c.absent) EXPECT_EQ(reply.find(a), std::string::npos) << reply;
  }
}

// Each row with a refused name pairs it with a good one or leaves the other out, so the refusal
// can be put down to that name. The first row is the check that the good pair does run.
TEST_F(rules_trace_test, names_outside_the_two_directories_answer_the_usage_line) {
  dir.write("t_CONFIG/ok.rules", "reject \"r\"\n");
  dir.write("t_WORKAREA/ok.msg", "Subject: s\n\nbody\n");
  dir.write("t_WORKAREA/big.msg", std::string(2000, 'x') + "\n");
  // A real file with a valid rule outside t_CONFIG. It is refused for where it lies, since it is
  // neither missing nor faulty.
  dir.write("elsewhere.rules", "reject \"r\"\n");
  // args follows the manager word as typed. usage tells whether the reply must be the usage text
  // or a normal trace.
  struct Row {
    std::string args;
    bool usage;
  };
  const Row rows[] = {
      {"ok.rules ok.msg", false},
      {"ok.rules", true},
      {"", true},
      {"../../etc/passwd ok.msg", true},
      {"/etc/passwd ok.msg", true},
      {dir.file("elsewhere.rules") + " ok.msg", true},
      {"ok.rules ../t_CONFIG/ok.rules", true},
      {"ok.rules /etc/hostname", true},
      {"nosuch.rules ok.msg", true},
      {"ok.rules nosuch.msg", true},
      {"ok.rules .", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    std::string reply = cmd("fcmd Pa55word rules_trace " + r.args);
    // A refused row must equal the usage text exactly. A compile message or any part of a file
    // sent before it would fail the comparison.
    if (r.usage)
      EXPECT_EQ(reply, usage);
    else
      EXPECT_EQ(verdict(reply), "---> Message Rejected - line 1: r") << reply;
  }
}

TEST_F(rules_trace_test, a_message_larger_than_an_article_may_be_is_refused) {
  dir.write("t_CONFIG/ok.rules", "reject \"r\"\n");
  // Ten bytes above the largest article size. The rules file is a good one, so the size of the
  // message is what brings the refusal.
  dir.write("t_WORKAREA/big.msg", std::string(config_item_max() + 10, 'x'));
  EXPECT_EQ(cmd("fcmd Pa55word rules_trace ok.rules big.msg"), usage);
}

// The counterpart to the row with elsewhere.rules: a path outside t_CONFIG is accepted when a
// loaded feed names it as its rules file.
TEST_F(rules_trace_test, the_rules_file_of_a_feed_is_traced_where_it_lies) {
  // The name has capitals on purpose. The path is compared later with the one the feed keeps, so a
  // change of case on the way through the configuration would show.
  std::string rules = dir.write("feedrules/Site.Rules", "reject \"feed file\"\n");
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n  rules " + rules + "\n");
  feed_load();
  // Stops the test if the feed's rules were not compiled, because the trace by full path depends
  // on the feed table knowing this file.
  ASSERT_NE(feed_get(0)->rules_set, nullptr);
  EXPECT_EQ(feed_get(0)->rules_file, rules);
  dir.write("t_WORKAREA/ok.msg", "Subject: s\n\nbody\n");
  std::string reply = cmd("fcmd Pa55word rules_trace " + rules + " ok.msg");
  EXPECT_EQ(verdict(reply), "---> Message Rejected - line 1: feed file") << reply;
  // The output is the log again after the word.
  EXPECT_NE(rules_get_output(), rules_trace_print);
  // Tracing has to be off again as well, or later runs of the rules in this process would still be
  // traced.
  EXPECT_EQ(rules_tracing(), 0);
}

}  // namespace
