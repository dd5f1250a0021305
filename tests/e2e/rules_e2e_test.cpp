// End-to-end: rules files and the spam filter in a real torva on loopback.
// A peer offers articles by IHAVE and TAKETHIS; the me feed's rules file
// refuses some with the line that decided, keeps a copy and prints to the
// log; a peer feed's rules keep a group out of its queue; the manager traces
// and reloads the rules through kestrick. With SPAM_STOP the seventh copy of
// a body is refused as spam, copies are kept in turn, the phrase list is
// shown and the hourly aging can be asked for at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// begin writes this into work/kestrick.pass and fcmd sends it with each command, so the two agree
// through this one constant.
const std::string PW = "Rul3sPass";

// The body must be in wire form and end in CR LF, because takethis adds the closing "." line
// straight after it. group may be a list such as "misc.test,alt.test" for a cross-post. Articles
// that leave from at its default share one sender, which the per-sender limit in the last test
// depends on.
std::string article(const std::string& id, const std::string& subject, const std::string& body,
                    const std::string& from = "tester <t@example.org>",
                    const std::string& group = "misc.test") {
  return "From: " + from + "\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n" +
         body;
}

// The command and the whole article go out together, since TAKETHIS has no go-ahead to wait for.
// The one reply line carries the message-id, unlike the reply to IHAVE.
std::string takethis(int fd, const std::string& id, const std::string& text) {
  return ask(fd, "TAKETHIS " + id + "\r\n" + text + ".\r\n");
}

// Collects a manager answer of unknown length; the closing 281 line is part of what is returned.
std::string read_answer(int fd) {
  std::string text;
  for (;;) {
    std::string line = tcp_read_line(fd, 30000);
    text += line;
    // A blank line within an answer still holds its CR LF, so only a read that brought nothing
    // gives an empty string. Stopping there returns what has come so far instead of looping for
    // ever.
    if (line.empty() || line == "281 Completed\r\n") return text;
  }
}

// Manager words travel on the same connection as the articles, so the answer has to be read to its
// end before the next command or its rest would be taken for that command's reply.
std::string fcmd(int fd, const std::string& words) {
  tcp_send(fd, "fcmd " + PW + " " + words + "\r\n");
  return read_answer(fd);
}

// A server with one open peer connection and a separate directory for kestrick. Rules files have
// to be written to dir before begin is called, because the feeds text names them by path and the
// server reads them as it starts.
struct rules_server : torva_server {
  // -1 means no connection. A test that closes fd itself must set it back to -1, or the destructor
  // would close the descriptor a second time.
  int fd = -1;
  temp_dir client;

  // Writes every file before start(), then connects. It returns void because the ASSERT macros
  // leave the enclosing function with a plain return.
  void begin(const std::string& feeds, const std::string& extra = "") {
    configure("127.0.0.1:rpi:::*\n", extra);
    dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nalt.test 0 1 y\n");
    dir.write_private("work/kestrick.pass", PW + "\n");
    dir.write("conf/newsfeeds.conf", feeds);
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    // Takes the greeting off the connection, so that the first ask of a test reads its own reply.
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 3), "200");
  }
  // This body runs before the base class is destroyed, so the connection is closed first.
  ~rules_server() {
    if (fd >= 0) close(fd);
  }
  // kestrick's answer to a manager word, CR LF as LF.
  std::string kestrick(std::vector<std::string> words) {
    // WORKAREA is the server's own, where begin left the password file, while LOGDIR is the
    // client's directory, which keeps kestrick's files out of the server's log.
    std::string conf = client.write("client.conf", "MYNAME 127.0.0.1\nPORT " + std::to_string(port) +
                                                       "\nWORKAREA " + dir.file("work") +
                                                       "\nLOGDIR " + client.path + "\n");
    std::vector<std::string> args = {"-c", conf};
    args.insert(args.end(), words.begin(), words.end());
    kestrick_result r = kestrick_run(client, args);
    // A bad exit status fails the test but the output is still returned. Refused words count as
    // status 0 too: the usage answers in the trace test pass through here.
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string log_now() {
    // The log is written through a buffer, which the word log flushes.
    fcmd(fd, "log 1");
    return log();
  }
};

TEST(rules_e2e, the_me_feed_rules_refuse_with_the_deciding_line_and_keep_a_copy) {
  rules_server s;
  std::string rules = s.dir.write("conf/me.rules",
                                  "# refuse what sells\n"
                                  "if (rexp(subject, \"cheap\")) \\\n"
                                  "   reject \"selling\"\n"
                                  "print \"looked at it\"\n");
  // SPAM_DEBUG puts the deciding line into the replies; the next test shows the answer without it.
  // SPAM_KEEPN 1 still leaves room for two copies, rules_1.tmp and rules_2.tmp.
  s.begin("site me\n  groups *\n  rules " + rules + "\n", "SPAM_DEBUG true\nSPAM_KEEPN 1\n");
  EXPECT_EQ(ihave(s.fd, "<ok@peer>", article("<ok@peer>", "hello", "fine\r\n")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(ihave(s.fd, "<bad@peer>", article("<bad@peer>", "CHEAP watches", "buy\r\n")),
            "437 article rejected - do not try again (line 3: selling)\r\n");
  EXPECT_EQ(takethis(s.fd, "<bad2@peer>", article("<bad2@peer>", "so cheap", "buy\r\n")),
            "439 <bad2@peer> transfer failed - do not try again later (line 3: selling)\r\n");
  EXPECT_EQ(ask(s.fd, "STAT <ok@peer>\r\n").substr(0, 4), "223 ");
  EXPECT_EQ(ask(s.fd, "STAT <bad@peer>\r\n").substr(0, 4), "430 ");
  std::string log = s.log_now();
  EXPECT_NE(log.find("PRINT line 4:looked at it"), std::string::npos) << log;
  EXPECT_NE(log.find("rules: reject line 3: selling"), std::string::npos);
  EXPECT_NE(log.find("Rule rejected message stored as (" + s.dir.file("work/rules_1.tmp") + ")"),
            std::string::npos);
  // The copies are written within a second, with no further article.
  EXPECT_TRUE(eventually([&] { return has(read_file(s.dir.file("work/rules_1.tmp")), "Subject: CHEAP watches\r\n"); }));
  EXPECT_TRUE(eventually([&] { return has(read_file(s.dir.file("work/rules_2.tmp")), "Subject: so cheap\r\n"); }));
}

TEST(rules_e2e, without_spam_debug_a_rules_refusal_is_answered_as_spam) {
  rules_server s;
  std::string rules = s.dir.write("conf/me.rules", "reject \"nothing passes\"\n");
  s.begin("site me\n  groups *\n  rules " + rules + "\n");
  EXPECT_EQ(ihave(s.fd, "<a@peer>", article("<a@peer>", "hello", "text\r\n")),
            "437 article rejected - do not try again (Spam rejection)\r\n");
}

TEST(rules_e2e, a_peer_feed_gets_nothing_its_rules_refuse) {
  rules_server s;
  // matchone is true as soon as one group of the list matches, so the article cross-posted to
  // misc.test and alt.test is kept from the peer as well.
  std::string rules = s.dir.write("conf/peer.rules", "if (matchone(newsgroups, \"alt.*\")) reject \"no alt\"\n");
  s.begin("site me\n  groups *\nsite peer.example\n  groups *\n  rules " + rules + "\n");
  // The me feed has no rules here, so all three articles are taken; the peer's rules show only in
  // its queue.
  EXPECT_EQ(ihave(s.fd, "<m@peer>", article("<m@peer>", "one", "text\r\n")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(ihave(s.fd, "<a@peer>", article("<a@peer>", "two", "text\r\n", "t@example.org", "alt.test")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(ihave(s.fd, "<x@peer>", article("<x@peer>", "three", "text\r\n", "t@example.org",
                                           "misc.test,alt.test")),
            "235 article transferred ok\r\n");
  close(s.fd);
  s.fd = -1;
  // The queue is read after the server has ended, so the checks that an id is absent cannot pass
  // merely because its line was not written yet.
  ASSERT_TRUE(s.stop());
  // The dot of the site name becomes an underscore in the file name.
  std::string queue = read_file(s.dir.file("work/peer_example.feed"));
  EXPECT_NE(queue.find("<m@peer> misc.test:"), std::string::npos) << queue;
  EXPECT_EQ(queue.find("<a@peer>"), std::string::npos) << queue;
  EXPECT_EQ(queue.find("<x@peer>"), std::string::npos) << queue;
}

TEST(rules_e2e, the_manager_traces_and_reloads_the_rules_through_kestrick) {
  rules_server s;
  std::string rules = s.dir.write("conf/me.rules", "reject \"first version\"\n");
  s.begin("site me\n  groups *\n  rules " + rules + "\n", "SPAM_DEBUG true\n");
  // The rule file is looked up in conf and the message in work, each by its bare name.
  s.dir.write("conf/try.rules", "if (isin(subject, \"test\")) reject \"a test\"\n");
  s.dir.write("work/try.msg", "Subject: a test message\nFrom: t@example.org\n\nbody\n");

  std::string out = s.kestrick({"rules_trace", "try.rules", "try.msg"});
  // The trace shows the rule cut to its first 40 characters with "..." after them, and the
  // expression with subject replaced by its value from try.msg.
  EXPECT_NE(out.find("Compiling " + s.dir.file("conf/try.rules") + "\n"
                     "tfilter: Compile if (isin(subject, \"test\")) reject \"a test\"\n"
                     "trun: action=A_REJECT Line: if (isin(subject, \"test\")) reject \"a tes...\n"
                     "trun: exp: isin(a test message,test)\n"
                     "trun: Result=1\n"
                     "---> Message Rejected - line 1: a test\n"
                     "281 Completed\n"),
            std::string::npos)
      << out;
  // A missing message file, a rule path that climbs out of its directory and a message path that
  // does so all get the usage line, still closed by 281.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"rules_trace", "try.rules"},
        std::vector<std::string>{"rules_trace", "../../etc/passwd", "try.msg"},
        std::vector<std::string>{"rules_trace", "try.rules", "../conf/try.rules"}}) {
    out = s.kestrick(words);
    EXPECT_NE(out.find("usage: kestrick rules_trace rule_file test_message_file\n281 Completed\n"),
              std::string::npos)
        << out;
  }

  EXPECT_EQ(ihave(s.fd, "<v1@peer>", article("<v1@peer>", "hello", "text\r\n")),
            "437 article rejected - do not try again (line 1: first version)\r\n");
  s.dir.write("conf/me.rules", "if (isin(subject, \"spam\")) reject \"second version\"\n");
  out = s.kestrick({"rules_reload"});
  EXPECT_NE(out.find("Compiling " + rules + "\ntfilter: Compile if (isin(subject, \"spam\")) reject "
                     "\"second version\"\n281 Completed\n"),
            std::string::npos)
      << out;
  // The subject is the one <v1@peer> was refused with, so its acceptance shows the first version
  // is gone; <v3@peer> then shows the second is in force.
  EXPECT_EQ(ihave(s.fd, "<v2@peer>", article("<v2@peer>", "hello", "text\r\n")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(ihave(s.fd, "<v3@peer>", article("<v3@peer>", "spam here", "text\r\n")),
            "437 article rejected - do not try again (line 1: second version)\r\n");
}

TEST(rules_e2e, the_spam_filter_refuses_the_seventh_copy_and_keeps_copies_in_turn) {
  rules_server s;
  s.begin("site me\n  groups *\n", "SPAM_STOP true\nSPAM_DUP_HITS 6\nSPAM_KEEPN 2\n");
  const std::string body = "the same body in every copy of this article, long enough\r\nsig\r\n";
  // Each copy has its own id, subject and sender, so the body is the only thing the filter can
  // count. With SPAM_DUP_HITS 6 the first six pass.
  for (int i = 1; i <= 6; i++) {
    std::string id = "<copy" + std::to_string(i) + "@peer>";
    std::string from = "poster" + std::to_string(i) + "@example.org";
    EXPECT_EQ(ihave(s.fd, id, article(id, "copy " + std::to_string(i), body, from)),
              "235 article transferred ok\r\n")
        << i;
  }
  for (int i = 7; i <= 10; i++) {
    std::string id = "<copy" + std::to_string(i) + "@peer>";
    std::string text = article(id, "copy " + std::to_string(i), body);
    // Odd copies (7 and 9) go by IHAVE and even ones (8 and 10) by TAKETHIS, so both commands are
    // seen to refuse.
    std::string reply = i % 2 ? ihave(s.fd, id, text) : takethis(s.fd, id, text);
    EXPECT_EQ(reply, i % 2 ? "437 article rejected - do not try again (Spam rejection)\r\n"
                           : "439 " + id + " transfer failed - do not try again later (Spam rejection)\r\n");
  }
  std::string log = s.log_now();
  EXPECT_NE(log.find("reject spam (spam_dup_hits, hits=6 cross=6 ("), std::string::npos) << log;
  EXPECT_NE(log.find("(copy 7) stored as " + s.dir.file("work/spam_1.tmp")), std::string::npos);
  struct Case {
    const char* name;
    const char* subject;
  };
  // SPAM_KEEPN 2 gives three names used in rotation: copy 7 goes to spam_1, 8 to spam_2, 9 to
  // spam_3, and 10 to spam_1 again. That is why the log names copy 7 for a file that ends up
  // holding copy 10.
  for (const Case& c : {Case{"spam_1.tmp", "copy 10"}, Case{"spam_2.tmp", "copy 8"}, Case{"spam_3.tmp", "copy 9"}})
    EXPECT_TRUE(eventually([&] {
      return has(read_file(s.dir.file(std::string("work/") + c.name)), "Subject: " + std::string(c.subject) + "\r\n");
    })) << c.name;
}

TEST(rules_e2e, phrases_are_shown_with_their_hits_and_spam_age_lets_a_sender_post_again) {
  rules_server s;
  // "ab" is dropped for being too short and is logged. The comment after "free offer" is removed
  // but the blank before it stays, hence the trailing blank in the expected show_filter line.
  s.dir.write("work/filter.dat", "make money\nab\nfree offer /* a comment */\n");
  s.begin("site me\n  groups *\n", "SPAM_STOP true\nSPAM_KEEPN -1\n");
  EXPECT_EQ(ihave(s.fd, "<p1@peer>", article("<p1@peer>", "x", "make money now\r\n")),
            "437 article rejected - do not try again (Spam rejection)\r\n");
  std::string shown = fcmd(s.fd, "show_filter");
  // The leading number counts hits: one for the phrase that refused <p1@peer>, none for the other.
  EXPECT_NE(shown.find("00000001 make money\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("00000000 free offer \r\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(" ab\r\n"), std::string::npos);

  // One sender: the 62nd article is past the limit of 60.
  int taken = 0;
  // The bodies all differ, so neither the copy count nor a phrase refuses anything here. Articles
  // 0 to 60 are taken, 61 in all, and number 61 is refused; the log line checked below gives the
  // same 61 hits.
  for (int i = 0; i < 62; i++) {
    std::string id = "<s" + std::to_string(i) + "@peer>";
    std::string body = "article number " + std::to_string(i) + " of a busy poster, all different\r\n";
    taken += ihave(s.fd, id, article(id, "post " + std::to_string(i), body)) ==
             "235 article transferred ok\r\n";
  }
  EXPECT_EQ(taken, 61);
  fcmd(s.fd, "spam_age");
  // Same sender but a new id and body, so only the sender's count could still refuse it.
  EXPECT_EQ(ihave(s.fd, "<s99@peer>", article("<s99@peer>", "again", "a new text after the aging\r\n")),
            "235 article transferred ok\r\n");
  std::string log = s.log_now();
  EXPECT_NE(log.find("spam: spam reject rules must be more than 2 chars (ab)"), std::string::npos);
  EXPECT_NE(log.find("reject spam (spam_from_hits 61 hits 61 cross posts (t@example.org))"),
            std::string::npos);
}

}  // namespace
