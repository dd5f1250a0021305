// Local posting over a real store and a reader channel: the refusals of the
// chain with their exact replies, the rule files, approval, the stored
// post with its logs, and the counting helpers.
#include "server/post_local.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "server/access.h"
#include "server/chan.h"
#include "store/db_cancel.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/store/store_tables.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// name high low status cached upto0 life count upto1 upto2 upto3 gid
// xover_age idle_days
constexpr const char* GROUPS =
    "misc.test 0 1 y c 0 10 0 0 0 0 1 0 0\n"
    "alt.test 0 1 y c 0 10 0 0 0 0 2 0 0\n"
    "mod.test 0 1 m c 0 10 0 0 0 0 3 0 0\n"
    "secret.test 0 1 y c 0 10 0 0 0 0 4 0 0\n"
    "control.cancel 0 1 y c 0 10 0 0 0 0 5 0 0\n";

// Gives the local reader the rights "rp" on all groups, secret.test included, but not "a", the
// right to approve. Tests about approval or closed groups bring rules of their own.
const std::string open_rules = "127.0.0.1:rp:::*\n";

// Holds both ends of one TCP connection: ch is the server's channel, on which posts are made, and
// client is the reader's socket, from which the replies are read. Both are -1 while there is no
// connection.
struct post_test : ::testing::Test {
  temp_dir dir;
  int ch = -1;
  int client = -1;
  string_object* article = str_new();

  void SetUp() override { setup(open_rules, ""); }
  void TearDown() override {
    stop();
    post_local_reset();
    str_free(article);
  }
  // Also runs at the start of the first setup, when nothing is open yet, so the two ends are
  // tested before they are closed. The history is flushed before it is closed, and the caches are
  // reset last, so the next setup starts from the files in dir and not from memory.
  void stop() {
    if (ch >= 0) chan_close_now(ch);
    if (client >= 0) close(client);
    ch = client = -1;
    hist_flush();
    hist_close();
    db_close_all();
    xover_cache_reset();
    xover_file_reset();
    item_store_reset();
  }
  // Settings, access rules, the groups and a started store; a fresh reader
  // channel from 127.0.0.1.
  void setup(const std::string& rules, const std::string& extra) {
    // A test may call setup again for other settings. The directory stays the same: the active
    // file is written anew, but the history survives, so a Message-ID stored once is a duplicate
    // in a later round of the same test.
    stop();
    test_config(dir, "NODNS true\nML_DISABLE true\n" + extra);
    log_level_set_value(L_INFO);
    // The rule file and the active file have to be in place before news_db_start and access_load
    // read them.
    dir.write("t_CONFIG/access.conf", rules);
    dir.write("t_WORKAREA/active.dat", std::string("TORVA V4.0\n") + GROUPS);
    news_db_start();
    access_load();
    // The default feed list has the site itself and no other server. That is why mail to a
    // moderator fails and upstream posts are refused unless a test writes another list and loads
    // it.
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    feed_load();
    post_local_reset();
    int server = -1;
    ASSERT_TRUE(tcp_pair(&client, &server));
    ch = nntp_adopt(server, "127.0.0.1", nullptr);
    ASSERT_GE(ch, 0);
    // Takes the greeting off the socket. Left there, it would be read as the reply to the first
    // post.
    ASSERT_EQ(tcp_read_line(client, 2000).substr(0, 3), "200");
  }
  // Posts the text; the result, and the reply in *answer.
  int post(const std::string& text, std::string* answer, const char* prefix = "") {
    // Passes the size, so a body with a NUL byte inside reaches the posting code whole.
    str_set_bytes(article, text.data(), long(text.size()));
    // The reply may still be waiting on the channel when this returns. Nothing else drives the
    // channel here, so the loop below writes it out before the client side reads.
    int result = post_local(ch, article, prefix);
    while (nntp_isopen(ch) && nntp_pending(ch)) nntp_write_now(ch);
    *answer = tcp_read_line(client, 500);
    return result;
  }
  static std::string make(const std::string& groups, const std::string& extra = "",
                          const std::string& body = "body\r\n", const std::string& id = "") {
    // The extra text must be whole header lines with their CRLF, as the blank line follows
    // directly. Without an id no Message-ID line is sent, and a test that wants to find the
    // article again passes one.
    return "From: p <p@example.org>\r\nNewsgroups: " + groups + "\r\nSubject: s\r\n" +
           (id.empty() ? "" : "Message-ID: " + id + "\r\n") + extra + "\r\n" + body;
  }
  // Articles numbered in the groups.
  static int stored() {
    // control.cancel is left out, so a stored cancel message does not change the sum. Tests
    // compare the value before and after a post and do not rely on the figure itself.
    int n = 0;
    for (const char* g : {"misc.test", "alt.test", "mod.test", "secret.test"})
      n += getend(group_find(g));
    return n;
  }
  std::string logfile(const std::string& name) { return read_file(dir.file("t_LOGDIR/" + name)); }
};

std::string many_groups(int n) {
  // Repeats one existing group, so a list can be made as long as needed without more groups in the
  // active file: 3 gives "misc.test,misc.test,misc.test".
  std::string list;
  for (int i = 0; i < n; i++) list += (i ? "," : "") + std::string("misc.test");
  return list;
}

std::string body_lines(int lines, int quoted) {
  // The quoted lines come first and the rest are plain. (36, 19) gives 19 lines starting with ">"
  // and 17 others.
  std::string body;
  for (int i = 0; i < lines; i++) body += (i < quoted ? "> quoted\r\n" : "own words\r\n");
  return body;
}

TEST_F(post_test, refusals_answer_once_and_store_nothing) {
  // 150 characters, one "x" and 149 "y". The row below adds one more and is refused for its
  // length, before anyone looks whether such a group exists.
  const std::string name150 = "x" + std::string(149, 'y');
  // Each row breaks one rule and names the exact reply. The list of 101 names is one over the
  // limit, although it repeats a single group. 19 quoted lines of 36 are 0.527, shown as 0.53, and
  // above 0.50. POST_QUOTED_MESSAGE replaces the words of that reply but not its figures.
  struct Case {
    const char* settings;
    std::string text;
    const char* reply;
  } cases[] = {
      {"", make(many_groups(101)), "441 limit of 100 news groups in one article\r\n"},
      {"", make(name150 + "z"), "441 News group name too long\r\n"},
      {"", "Bad Header: x\r\n" + make("misc.test"), "441 Space in first header\r\n"},
      {"", make("misc.test,no.such"),
       "441 cannot crosspost to nonexistent group (no.such)\r\n"},
      {"POST_CANCEL false\n",
       "From: a@b\r\nNewsgroups: misc.test\r\nSubject: cmsg cancel <a@b>\r\n\r\nx\r\n",
       "441 sorry control (cancel) not enabled, ask news manager to enable\r\n"},
      {"", make("misc.test", "Supersedes: <old@x>\r\n"),
       "441 sorry control (supersedes) not enabled, ask news manager to enable\r\n"},
      {"", make("misc.test", "Control: rmgroup misc.test\r\n"),
       "441 sorry control (rmgroup) not enabled, ask news manager to enable\r\n"},
      // A command padded far out is still seen.
      {"POST_CANCEL false\n",
       make("misc.test", "Control: " + std::string(700, ' ') + "cancel <a@b>\r\n"),
       "441 sorry control (cancel) not enabled, ask news manager to enable\r\n"},
      {"POST_QUOTED_LIMIT 0.5\n", make("misc.test", "", body_lines(36, 19)),
       "441 Ratio of lines starting with > to normal lines too high 19/36 0.53, limit is "
       "0.50\r\n"},
      {"POST_QUOTED_LIMIT 0.5\nPOST_QUOTED_MESSAGE Too much quoting\n",
       make("misc.test", "", body_lines(36, 19)),
       "441 Too much quoting 19/36 0.53, limit is 0.50\r\n"},
      {"", "From: a@b\r\nNewsgroups: misc.test\r\n\r\nbody\r\n",
       "441 Required header missing {Subject:}\r\n"},
      // A line break hidden in a header never becomes a header of its own.
      {"", make("misc.test", "X-Note: a\rBcc: x@y\r\n"), "441 Header holds a bare CR or LF\r\n"},
      {"", make("misc.test", "X-Note: a\nBcc: x@y\r\n"), "441 Header holds a bare CR or LF\r\n"},
      {"", make("misc.test", "Relay-Version: x\r\n"),
       "441 cannot post, obsolete headers found\r\n"},
      // No SMTP feed to mail the moderator: refused rather than stored unapproved.
      {"", make("mod.test", "Approved: abc\r\n"),
       "441 moderated group, mail to its moderator failed: no mail feed to send it to\r\n"},
      // Bound upstream with no posting feed: refused, and reported so.
      {"POSTONLY true\n", make("misc.test"),
       "441 article didn't match groups in feed rule, or not posting feed\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Builds the store and the connection anew, so a row sees neither the settings nor a leftover
    // reply of the one before.
    setup(open_rules, c.settings);
    int before = stored();
    std::string answer;
    EXPECT_EQ(post(c.text, &answer), 0);
    EXPECT_EQ(answer, c.reply);
    // The reply was already read as one line. Anything still arriving would be a second answer,
    // which the client would take as the reply to its next command.
    EXPECT_EQ(tcp_read(client, 1000, 50), "");
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(post_test, rights_are_judged_for_every_group_of_the_whole_list) {
  std::string answer;
  setup("127.0.0.1:rp:::*,!secret.*\n", "");
  // Taken once for the whole test. The later setup writes the same empty groups again, so the
  // figure can still be compared at the end.
  int before = stored();
  EXPECT_EQ(post(make("misc.test,secret.test"), &answer), 0);
  EXPECT_EQ(answer, "480 you do not have posting access to {secret.test}\r\n");
  // Far beyond the first 600 characters of the list.
  EXPECT_EQ(post(make(many_groups(80) + ",secret.test"), &answer), 0);
  EXPECT_EQ(answer, "480 you do not have posting access to {secret.test}\r\n");
  // The setting replaces the sentence only; the code 480 and the group in braces remain.
  setup("127.0.0.1:rp:::*,!secret.*\n", "POST_PROT_MSG Ask the news admin\n");
  EXPECT_EQ(post(make("secret.test"), &answer), 0);
  EXPECT_EQ(answer, "480 Ask the news admin {secret.test}\r\n");
  EXPECT_EQ(stored(), before);
}

TEST_F(post_test, an_over_long_reply_is_cut_but_keeps_its_line_end) {
  post_reply(ch, ("441 " + std::string(700, 'n') + "\r\n").c_str());
  while (nntp_isopen(ch) && nntp_pending(ch)) nntp_write_now(ch);
  std::string answer = tcp_read_line(client, 500);
  // Of the 706 characters given, 600 go out: the "441 ", 594 letters and the CRLF. The cut is made
  // in the text, because a reply without its line end would run into the next one.
  EXPECT_EQ(answer, "441 " + std::string(594, 'n') + "\r\n");
}

TEST_F(post_test, a_good_post_is_stored_with_its_head_and_logs) {
  setup(open_rules, "POST_LOG true\n");
  int before = stored();
  std::string answer;
  // The login has to be set on the channel before the post, as the head and post.rec both take it
  // from there.
  setuser(ch, "bob");
  std::string text = make("misc.test", "", "body\r\n", "<good@example.org>");
  EXPECT_EQ(post(text, &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
  EXPECT_EQ(stored(), before + 1);
  EXPECT_NE(hist_exists("<good@example.org>"), nullptr);
  // Posting changes the article in place, so it now holds the text with the server's headers. From
  // here on this variable hides the stored() helper, which is why the count is checked above.
  std::string stored(str_view(article));
  for (const char* line : {"\r\nNNTP-Posting-Host: 127.0.0.1\r\n",
                           "\r\nX-Authenticated-User: bob\r\n", "\r\nLines: 1\r\n", "\r\nDate: "})
    EXPECT_NE(stored.find(line), std::string::npos) << line << stored;
  // The log keeps the text as the reader sent it, without the headers added by the server.
  EXPECT_EQ(logfile("post.log"), "---TORVA Posted Article Begins---\r\n" + text);
  std::string rec = logfile("post.rec");
  size_t tab = rec.find('\t');
  ASSERT_NE(tab, std::string::npos);
  // The record begins with the time, which changes from run to run, so the comparison starts at
  // the first tab. Then come the id, login:host:address, the From, the subject, the groups and an
  // empty last field.
  EXPECT_EQ(rec.substr(tab),
            "\t<good@example.org>\tbob:127.0.0.1:127.0.0.1\tp <p@example.org>\t"
            "s\tmisc.test\t\n");
  // The same post again is a duplicate; with POST_INGOREDUP it is answered 240.
  EXPECT_EQ(post(text, &answer), 0);
  EXPECT_EQ(answer.substr(0, 4), "441 ");
  // The history in the directory still knows the id after this restart, so the post is a duplicate
  // once more. The reader is now told 240, while post_local still returns 0.
  setup(open_rules, "POST_INGOREDUP true\n");
  EXPECT_EQ(post(text, &answer), 0);
  EXPECT_EQ(answer, "240 Already got message entire item\r\n");
}

TEST_F(post_test, a_slaves_post_is_answered_with_its_prefix) {
  std::string answer;
  EXPECT_EQ(post(make("misc.test", "NNTP-Posting-Host: reader.example\r\n"), &answer, "xtpost 7 "),
            1);
  // The prefix stands in front of the status code, on success as well as on the refusal below.
  EXPECT_EQ(answer, "xtpost 7 240 article posted ok\r\n");
  EXPECT_NE(std::string(str_view(article)).find("NNTP-Posting-Host: reader.example\r\n"),
            std::string::npos);
  EXPECT_EQ(post(make("no.such"), &answer, "xtpost 7 "), 0);
  EXPECT_EQ(answer,
            "xtpost 7 441 cannot crosspost to nonexistent group (no.such)\r\n");
  // The first post was stored, yet it left no record here. A reader's own post under the same
  // settings does get one in post.rec.
  EXPECT_EQ(logfile("post.rec"), "");
  EXPECT_EQ(logfile("post.log"), "");
}

TEST_F(post_test, spammers_are_answered_240_and_dropped) {
  // Written before the first post of the test, since a file once found missing is not looked for
  // again. The entries cover what a line may hold: a comment of its own, a bare name, and a name
  // with blanks around it and a comment behind.
  dir.write("t_CONFIG/spammers.dat", "# local spammers\nalice\n  BOB   # since May\n");
  std::string answer;
  setuser(ch, "bob");
  // Returns 1 and answers like a good post, so the poster cannot tell that it was dropped. The
  // missing history entry is what shows it.
  EXPECT_EQ(post(make("misc.test", "", "x\r\n", "<spam@x>"), &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
  EXPECT_EQ(hist_exists("<spam@x>"), nullptr);
  EXPECT_EQ(spammer_lookup("Alice"), 1);
  // A word from the comment behind a name must not count as a name.
  EXPECT_EQ(spammer_lookup("since"), 0);
  EXPECT_EQ(spammer_lookup("carol"), 0);
}

// A reader's own Approved: counts where access.conf lets it approve, from
// four characters on; elsewhere the line goes and the moderator gets the
// post (no mail feed here: the mail fails).
TEST_F(post_test, own_approval_clears_moderation_where_access_conf_grants_it) {
  // Where approval is not granted, the post goes the way of an unapproved one. With no mail feed
  // that way ends in this reply, which the tests use as the sign that the Approved line did not
  // count.
  const std::string mail_failed = "441 moderated group, mail to its moderator failed: no mail feed to send it to\r\n";
  // The right may stand in the reader's own rule or in a further line for the same address, and
  // the lines add up. It has to cover mod.test: a pattern for other groups does not help, and
  // "!mod.test" takes the group out of "*" again. "abc" fails for its length although the right is
  // there.
  struct Case {
    const char* rules;
    const char* approved;
    bool stored;
  } cases[] = {
      {"127.0.0.1:rpa:::*\n", "abcd", true},
      {"127.0.0.1:rpa:::*\n", "abc", false},
      {"127.0.0.1:rp:::*\n127.0.0.1:a:::mod.*\n", "abcd", true},
      {"127.0.0.1:rp:::*\n", "abcd", false},
      {"127.0.0.1:rp:::*\n127.0.0.1:a:::other.*\n", "abcd", false},
      {"127.0.0.1:rp:::*\n127.0.0.1:a:::*,!mod.test\n", "abcd", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + c.approved);
    setup(c.rules, "");
    std::string answer;
    // Needs a new id in each round, as the history outlives setup and a repeated id would be
    // refused as a duplicate.
    std::string id = "<a" + std::to_string(++n) + "@x>";
    post(make("mod.test", "Approved: " + std::string(c.approved) + "\r\n", "x\r\n", id), &answer);
    EXPECT_EQ(answer, c.stored ? "240 article posted ok\r\n" : mail_failed);
    EXPECT_EQ(hist_exists(id.c_str()) != nullptr, c.stored);
  }
  // A crosspost is approved only when every moderated group may be.
  setup("127.0.0.1:rp:::*\n127.0.0.1:a:::misc.*\n", "");
  std::string answer;
  // The right covers misc.test, which is not moderated, but not mod.test, which is. The group that
  // needs the approval decides, so the post is refused.
  post(make("mod.test,misc.test", "Approved: abcd\r\n", "x\r\n", "<a0@x>"), &answer);
  EXPECT_EQ(answer, mail_failed);
}

TEST_F(post_test, a_moderators_login_approves_with_approve_authorized) {
  std::string answer;
  // An authorized moderator's login adds the Approved line itself; anyone
  // else is sent to the moderator, own Approved line or not.
  setup(open_rules, "APPROVE_AUTHORIZED true\nMANAGER usenet@site.example\n");
  // The login equals the part of the MANAGER address before the "@". The post carries no Approved
  // line, and the access rules grant no right to approve.
  setuser(ch, "usenet");
  EXPECT_EQ(post(make("mod.test", "", "x\r\n", "<m2@x>"), &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
  EXPECT_NE(std::string(str_view(article)).find("\r\nApproved: usenet@site.example\r\n"),
            std::string::npos);
  setuser(ch, "carol");
  // "abcd" is long enough to count where the right is granted, but carol is not the moderator and
  // open_rules gives no such right.
  EXPECT_EQ(post(make("mod.test", "Approved: abcd\r\n", "x\r\n", "<m3@x>"), &answer), 0);
  EXPECT_EQ(answer, "441 moderated group, mail to its moderator failed: no mail feed to send it to\r\n");
  EXPECT_EQ(hist_exists("<m3@x>"), nullptr);
}

// A reader's cancel, in any of its forms, is obeyed only when it comes from
// the poster of the article: the same login, else the same From from the
// same address.
TEST_F(post_test, a_readers_cancel_is_obeyed_only_from_the_poster) {
  struct Case {
    const char* story;
    const char* poster;  // the original's login
    const char* user;    // the canceller's
    const char* from;
    const char* how;     // the header that cancels
    bool obeyed;
  } cases[] = {
      {"another From", "", "", "q@example.org", "Control: cancel", false},
      {"a Supersedes", "", "", "q@example.org", "Supersedes:", false},
      {"a cmsg Subject", "", "", "q@example.org", "", false},
      {"the same From, any case", "", "", "P@Example.org", "Control: cancel", true},
      {"the same From, logged in", "", "bob", "p@example.org", "Control: cancel", true},
      {"a login's post, no login", "bob", "", "p@example.org", "Control: cancel", false},
      {"another login", "bob", "carol", "p@example.org", "Control: cancel", false},
      {"the login, another From", "bob", "bob", "q@example.org", "Supersedes:", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    // Supersedes is refused as not enabled by default. Without this setting those rows would stop
    // there and never reach the check of the poster.
    setup(open_rules, "POST_SUPERSEDES true\n");
    std::string answer;
    std::string id = "<own" + std::to_string(++n) + "@x>";
    // An empty name stands for a reader without a login.
    setuser(ch, c.poster);
    ASSERT_EQ(post(make("misc.test", "", "x\r\n", id), &answer), 1);
    ASSERT_EQ(answer, "240 article posted ok\r\n");
    int g = -1, number = 0;
    // Finds the place of the original while it is still live; the check at the end asks by group
    // and number.
    ASSERT_EQ(item_find_id(id.c_str(), &g, &number), 1);
    setuser(ch, c.user);
    std::string head = "From: " + std::string(c.from) + "\r\nNewsgroups: misc.test\r\n";
    // Builds one of three forms: "Control: cancel <own1@x>", "Supersedes: <own2@x>", or, with an
    // empty how, the subject "cmsg cancel <own3@x>".
    if (*c.how)
      head += "Subject: s\r\n" + std::string(c.how) + " " + id + "\r\n";
    else
      head += "Subject: cmsg cancel " + id + "\r\n";
    post(head + "Message-ID: <by" + std::to_string(n) + "@x>\r\n\r\nx\r\n", &answer);
    if (c.obeyed) {
      EXPECT_EQ(answer, "240 article posted ok\r\n");
    } else {
      // The words are the same for all three forms, so a Supersedes is also called a cancel.
      EXPECT_EQ(answer, "441 cancel refused, only the poster of " + id + " may cancel it\r\n");
    }
    // Looks at the original itself, as the reply alone would not show whether it was really
    // cancelled or left in place.
    EXPECT_EQ(db_is_cancelled(g, number), c.obeyed ? 1 : 0);
  }
}

// The poster of an article another server took is not known here.
TEST_F(post_test, a_readers_cancel_of_an_article_not_posted_here_is_refused) {
  std::string answer;
  // No article <far@x> was ever posted in this store, so there is no poster to compare with, and
  // the cancel is refused although its From looks ordinary.
  post("From: p@example.org\r\nNewsgroups: misc.test\r\nSubject: s\r\nControl: cancel <far@x>\r\n"
       "Message-ID: <c@x>\r\n\r\nx\r\n",
       &answer);
  EXPECT_EQ(answer, "441 cancel refused, only the poster of <far@x> may cancel it\r\n");
  // Nor is the id remembered as cancelled ahead of its arrival.
  EXPECT_EQ(hist_exists("<far@x>"), nullptr);
}

TEST_F(post_test, an_unapproved_post_is_mailed_to_the_moderator) {
  // Adds a mail feed to the default list. The list was already loaded by setup, so feed_load has
  // to run again for it to count.
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n groups *\nsite mail.example\n type smtp groups *\n");
  feed_load();
  dir.write("t_CONFIG/moderators.conf", "mod.*:%s@mod.example\n");
  std::string answer;
  const int before = stored();
  // Mailing counts as success for the reader, with 1 and 240, although neither the history nor a
  // group has the article afterwards.
  EXPECT_EQ(post(make("mod.test", "", "x\r\n", "<mm@x>"), &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
  EXPECT_EQ(hist_exists("<mm@x>"), nullptr);
  EXPECT_EQ(stored(), before);
  std::string mail = read_file(dir.file("t_WORKAREA/local_0.itm"));
  // A search allowed to match at position 0 only, so the mail must begin with the To line.
  EXPECT_EQ(mail.rfind("To: mod-test@mod.example\r\n", 0), 0u) << mail;
  EXPECT_NE(mail.find("\r\nMessage-ID: <mm@x>\r\n"), std::string::npos) << mail;
}

TEST_F(post_test, a_header_with_a_bare_line_end_is_never_mailed_to_the_moderator) {
  // The feed and the moderator address are there, so mailing would work. The refusal must come
  // from the header and not from a missing way out.
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n groups *\nsite mail.example\n type smtp groups *\n");
  feed_load();
  dir.write("t_CONFIG/moderators.conf", "mod.*:%s@mod.example\n");
  // Both rounds use the same id. That is fine as long as neither is stored, which is what the test
  // expects.
  for (const char* bare : {"\r", "\n"}) {
    std::string answer;
    EXPECT_EQ(post(make("mod.test", std::string("X-Note: a") + bare + "Bcc: x@y\r\n", "x\r\n", "<mb@x>"),
                   &answer),
              0);
    EXPECT_EQ(answer, "441 Header holds a bare CR or LF\r\n");
  }
  // The file is made when a mail is queued, so its absence shows that neither round got that far.
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/local_0.itm").c_str()));
}

// What peers refuse goes by no road of a post: not to the moderator, not
// into the store, not into post.rec; the reply names the fault.
TEST_F(post_test, what_peers_refuse_is_never_mailed_stored_or_recorded) {
  // Turns post.rec on by name, so that the empty file at the end cannot come from the setting.
  setup(open_rules, "POST_REC true\n");
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n groups *\nsite mail.example\n type smtp groups *\n");
  feed_load();
  dir.write("t_CONFIG/moderators.conf", "mod.*:%s@mod.example\n");
  // The rows for mod.test would otherwise be mailed and those for misc.test stored, so both roads
  // are covered. The NUL row gives the size 5, because a plain literal would end at the NUL.
  // "Misc.Test" is refused for its spelling and is not quietly matched to the existing misc.test.
  struct Case {
    std::string text;
    const char* reply;
  } cases[] = {
      {make("mod.test", "this is no header\r\n"), "441 Header line without a colon {this is no header}\r\n"},
      {make("misc.test", "X Bad: 1\r\n"), "441 Bad header name {X Bad}\r\n"},
      {make("mod.test", "References: <a@b>\r\nReferences: <c@d>\r\n"), "441 Duplicate References header\r\n"},
      {make("misc.test", "", std::string("a\0b\r\n", 5)), "441 Article holds a NUL byte\r\n"},
      {make("Misc.Test"), "441 Upper-case group name in Newsgroups header {Misc.Test}\r\n"},
  };
  const int before = stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string answer;
    EXPECT_EQ(post(c.text, &answer), 0);
    EXPECT_EQ(answer, c.reply);
  }
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/local_0.itm").c_str()));
  EXPECT_EQ(logfile("post.rec"), "");
}

TEST_F(post_test, a_from_equal_to_the_moderator_approves_with_approved_auto) {
  setup(open_rules, "APPROVED_AUTO true\nMANAGER mod@site.example\n");
  std::string answer;
  std::string text =
      "From: The Mod <MOD@site.example>\r\nNewsgroups: mod.test\r\nSubject: s\r\n"
      "Message-ID: <auto@x>\r\n\r\nx\r\n";
  EXPECT_EQ(post(text, &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
  // The added line has the spelling of the MANAGER setting, not that of the From.
  EXPECT_NE(std::string(str_view(article)).find("\r\nApproved: mod@site.example\r\n"),
            std::string::npos);
  EXPECT_EQ(post(make("mod.test", "", "x\r\n", "<auto2@x>"), &answer), 0);
  EXPECT_EQ(answer, "441 moderated group, mail to its moderator failed: no mail feed to send it to\r\n");
}

TEST_F(post_test, settings_let_posts_name_groups_not_here) {
  // A newgroup goes on to the store, whose control rules judge it.
  struct Case {
    // The first row lets a post through to misc.test although no.such does not exist. The second
    // one needs no fixed reply, as its outcome is up to the control rules; it must only get past
    // the group check.
    const char* settings;
    std::string extra;
    const char* reply;  // "": any but the refusal of the unknown group
  } cases[] = {
      {"POST_NONGROUPS true\n", "", "240 article posted ok\r\n"},
      {"POST_NEWGROUP true\n", "Control: newgroup no.such\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    setup(open_rules, c.settings);
    std::string answer;
    post(make("misc.test,no.such", c.extra), &answer);
    if (*c.reply) {
      EXPECT_EQ(answer, c.reply);
    }
    EXPECT_EQ(answer.find("nonexistent"), std::string::npos) << answer;
    // Even without a fixed text, the row must have produced a complete reply line.
    EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n");
  }
  // Bound upstream by a header-only group, with no posting feed to take it.
  setup(open_rules, "HEADER_GROUPS alt.*\n");
  std::string answer;
  // alt.test matches the pattern alt.*, so the post may not simply be stored here and needs a feed
  // that takes it.
  EXPECT_EQ(post(make("alt.test"), &answer), 0);
  EXPECT_EQ(answer, "441 no posting feed to send it to\r\n");
}

TEST_F(post_test, distribution_by_weight) {
  // Fields may be parted by blanks or by colons. The file is written before the first lookup, so
  // it is not remembered as missing.
  dir.write("t_CONFIG/distrib.conf",
            "# weight groups distribution\n"
            "5 misc.* first\n"
            "5 misc.test second\n"
            "5:alt.*:alt\n"
            "9 nothing.*\n");
  char found[601];
  int weight = 0;
  // Both misc lines match misc.test with weight 5, and the later one gives the answer.
  EXPECT_EQ(distrib_lookup("misc.test", found, &weight), 1);
  EXPECT_STREQ(found, "second");
  EXPECT_EQ(weight, 5);
  // Without a match the result is 0 and the weight is set to -1, below the weights in use here, so
  // it cannot keep its old value of 5.
  EXPECT_EQ(distrib_lookup("comp.test", found, &weight), 0);
  EXPECT_EQ(weight, -1);
  std::string answer;
  // alt.test and misc.test both carry weight 5. The Distribution of the group named first, "alt",
  // goes into the head.
  EXPECT_EQ(post(make("alt.test,misc.test", "", "x\r\n", "<d@x>"), &answer), 1);
  EXPECT_NE(std::string(str_view(article)).find("\r\nDistribution: alt\r\n"), std::string::npos);
}

TEST_F(post_test, post_add_and_post_pre_lines_frame_the_body) {
  // This file has bare line feeds and the other one CRLF, and both must end up as CRLF without a
  // doubled CR. The line with a single dot would mean the end of an article on the wire, so it is
  // stored as "..".
  dir.write("t_CONFIG/post.pre", "-- pre --\n.\n");
  dir.write("t_CONFIG/post.add", "-- add --\r\n");
  // Long enough to show that a body line is not split or cut while the two files are put around
  // it.
  std::string long_line(800, 'L');
  std::string answer;
  EXPECT_EQ(post(make("misc.test", "", long_line + "\r\nend\r\n", "<pa@x>"), &answer), 1);
  std::string stored(str_view(article));
  EXPECT_EQ(stored.substr(stored.find("\r\n\r\n") + 4),
            "-- pre --\r\n..\r\n" + long_line + "\r\nend\r\n-- add --\r\n");
  // The two lines of post.pre, the two of the reader and the one of post.add make 5. The count is
  // therefore taken after the framing, not from what was sent.
  EXPECT_NE(stored.find("\r\nLines: 5\r\n"), std::string::npos) << stored;
}

// An optional file found missing is not looked for again until the
// configuration is read again (a reload): then it counts at once.
TEST_F(post_test, a_missing_rule_file_is_remembered_until_a_reload) {
  std::string answer;
  auto body_of = [&] {
    std::string text(str_view(article));
    return text.substr(text.find("\r\n\r\n") + 4);
  };
  // This first post looks for the optional files and finds none, which is the state the next part
  // depends on.
  EXPECT_EQ(post(make("misc.test", "", "own\r\n", "<m1@x>"), &answer), 1);
  EXPECT_EQ(body_of(), "own\r\n");
  // All four files appear after that search, so the second post must still behave as if they were
  // not there.
  dir.write("t_CONFIG/post.add", "-- add --\n");
  dir.write("t_CONFIG/post.pre", "-- pre --\n");
  dir.write("t_CONFIG/spammers.dat", "nobody\n");
  dir.write("t_CONFIG/distrib.conf", "1 misc.* world\n");
  setuser(ch, "bob");
  EXPECT_EQ(post(make("misc.test", "", "own\r\n", "<m2@x>"), &answer), 1);
  EXPECT_EQ(body_of(), "own\r\n");
  EXPECT_EQ(std::string(str_view(article)).find("Distribution:"), std::string::npos);
  // Reading the configuration forgets which files were missing, and the third post picks all of
  // them up.
  config_read();
  EXPECT_EQ(post(make("misc.test", "", "own\r\n", "<m3@x>"), &answer), 1);
  EXPECT_EQ(body_of(), "-- pre --\r\nown\r\n-- add --\r\n");
  EXPECT_NE(std::string(str_view(article)).find("\r\nDistribution: world\r\n"), std::string::npos);
  // Found once, a file is read at every post: a spammer added is refused.
  dir.write("t_CONFIG/spammers.dat", "bob\n");
  int before = stored();
  // bob was not listed when the file was last read, and no reload came in between. The 240 is the
  // one a spammer gets, so the unchanged count is the real check.
  EXPECT_EQ(post(make("misc.test", "", "own\r\n", "<m4@x>"), &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
  EXPECT_EQ(stored(), before);
}

// post.rec stays open between posts; a file moved away is followed by a new
// one from the next second on, and every record is one whole line.
TEST_F(post_test, post_rec_follows_a_file_moved_away) {
  std::string answer;
  // Both posts write into the same open file, which is moved away afterwards under their feet.
  for (const char* id : {"<r1@x>", "<r2@x>"}) EXPECT_EQ(post(make("misc.test", "", "b\r\n", id), &answer), 1);
  std::string path = dir.file("t_LOGDIR/post.rec");
  // Renaming does not disturb an open file: without a new look at the path, further records would
  // go on landing in post.rec.1.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  // The path is looked at again when the second changes. Moving the clock far ahead brings that
  // about without waiting.
  nntp_set_clock([] { return time_t(4000000000); });  // a later second
  EXPECT_EQ(post(make("misc.test", "", "b\r\n", "<r3@x>"), &answer), 1);
  // Gives the real clock back, as the replacement would otherwise stay in force for the tests that
  // follow.
  nntp_set_clock(nullptr);
  std::string old_file = read_file(path + ".1");
  EXPECT_NE(old_file.find("\t<r1@x>\t"), std::string::npos);
  EXPECT_NE(old_file.find("\t<r2@x>\t"), std::string::npos);
  EXPECT_EQ(old_file.find("<r3@x>"), std::string::npos);
  std::string fresh = logfile("post.rec");
  EXPECT_NE(fresh.find("\t<r3@x>\t"), std::string::npos);
  // One record, one line feed. The text made by ctime ends in a line feed of its own, which must
  // not get into the record and split it.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  // The time as ctime writes it: "Thu Dec 24 20:12:49 2026".
  EXPECT_EQ(fresh.find('\t'), 24u);
}

TEST_F(post_test, quoting_at_the_limit_passes) {
  setup(open_rules, "POST_QUOTED_LIMIT 0.5\n");
  std::string answer;
  // 18 of 36 is exactly 0.50. The limit is refused only when it is exceeded, so one more quoted
  // line would fail, as in the table of refusals.
  EXPECT_EQ(post(make("misc.test", "", body_lines(36, 18), "<q1@x>"), &answer), 1);
  // Here every line is quoted, and the post still passes: at 35 lines the ratio is not applied,
  // while at 36 it is.
  EXPECT_EQ(post(make("misc.test", "", body_lines(35, 35), "<q2@x>"), &answer), 1);
  EXPECT_EQ(answer, "240 article posted ok\r\n");
}

TEST(post_count, lines_and_quoted_lines_of_the_body) {
  // A last line without a line end still counts, as "z" does in the fourth row, and "|" marks a
  // quotation just like ">". An empty line inside the body is a line of its own. A text that never
  // gets to its blank line has no body and gives 0 for both.
  struct Case {
    std::string text;
    int lines;
    int quoted;
  } cases[] = {
      {"A: b\r\n\r\none\r\n", 1, 0},
      {"A: b\r\n\r\n", 0, 0},
      {"A: b\r\n", 0, 0},
      {"A: b\r\n\r\n>x\r\n|y\r\nz", 3, 2},
      {"A: b\r\n\r\n\r\n> q\r\n", 2, 1},
  };
  string_object* s = str_new();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One string object serves all rows; each call replaces the text of the row before.
    str_set(s, c.text.c_str());
    EXPECT_EQ(post_count_lines(s), c.lines);
    EXPECT_EQ(post_count_quoted(s), c.quoted);
  }
  str_free(s);
}

TEST(post_names, strip_domain_cuts_at_the_first_at) {
  EXPECT_STREQ(strip_domain("bob@example.org@x"), "bob");
  EXPECT_STREQ(strip_domain("bob"), "bob");
  // The result is capped at 200 characters even when there is no "@" to cut at.
  EXPECT_EQ(std::string(strip_domain(std::string(300, 'a').c_str())).size(), 200u);
}

}  // namespace
