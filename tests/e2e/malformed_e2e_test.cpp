// End-to-end: an article that peers refuse is refused here too, so the
// server never acknowledges, stores or passes on what its peers would not
// take. Each malformed article of the table is offered by IHAVE (437),
// TAKETHIS (439) and POST (441); each answer names what is wrong (a post's
// duplicate of a header the server sets itself keeps the posting check's own
// answer), each refusal is logged once, and nothing of it can be read
// afterwards. Odd but
// legal heads (folded lines, repeated trace headers, empty values) and a
// reader's post that leaves Message-ID, Date and Path to the server are
// taken on the same roads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// A Date value `seconds` from now.
std::string date_at(long seconds) {
  char date[64];
  time_t t = time(nullptr) + seconds;
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return date;
}

std::string article(const std::string& id) {
  return "From: Poster <p@poster.test>\r\nNewsgroups: misc.test\r\nSubject: a test\r\n"
         "Message-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer.test!not-for-mail\r\n"
         "\r\nthe body\r\n";
}

// The text with the first line that starts with `start` replaced by `line`
// ("" removes it).
std::string replace_line(std::string text, const std::string& start, const std::string& line) {
  size_t at = text.find(start);
  if (at == std::string::npos) return text;
  text.replace(at, text.find("\r\n", at) + 2 - at, line);
  return text;
}

// The text with `lines` put in before the empty line that ends the head.
std::string add_to_head(std::string text, const std::string& lines) {
  text.insert(text.find("\r\n\r\n") + 2, lines);
  return text;
}

std::string count_reply(const std::string& how, const std::string& id, bool taken) {
  if (taken) {
    if (how == "IHAVE") return "235 article transferred ok\r\n";
    if (how == "TAKETHIS") return "239 " + id + " article transferred ok\r\n";
    return "240 article posted ok\r\n";
  }
  if (how == "IHAVE") return "437 article rejected - do not try again (";
  if (how == "TAKETHIS") return "439 " + id + " transfer failed - do not try again later (";
  return "441 ";
}

TEST(malformed_e2e, articles_peers_refuse_are_refused_on_every_road_naming_the_fault) {
  torva_server d;
  d.configure("127.0.0.1:rpi:::*\n", "CACHEDALL true\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  d.start();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");

  using edit = std::function<std::string(const std::string& id)>;
  struct Case {
    const char* what;
    edit text;
    const char* named;  // what the reason must name; null: the article is taken
    const char* post_named = nullptr;  // what POST's reason names instead, when it has its own
  };
  const Case cases[] = {
      {"no From", [](auto& id) { return replace_line(article(id), "From:", ""); }, "From",
       "Required header missing {From:}"},
      {"a head line without a colon",
       [](auto& id) { return add_to_head(article(id), "this line has no colon\r\n"); }, "colon"},
      {"a blank in a header name", [](auto& id) { return add_to_head(article(id), "X Bad: 1\r\n"); },
       "X Bad"},
      {"two Subject headers",
       [](auto& id) { return add_to_head(article(id), "subject: another\r\n"); }, "Subject",
       "cannot post, duplicate header"},
      {"two Message-ID headers",
       [](auto& id) { return add_to_head(article(id), "Message-ID: <second" + id.substr(1) + "\r\n"); },
       "Message-ID", "cannot post, duplicate header"},
      {"two References headers",
       [](auto& id) { return add_to_head(article(id), "References: <a@b>\r\nReferences: <c@d>\r\n"); },
       "References"},
      {"a NUL byte in the body",
       [](auto& id) { return replace_line(article(id), "the body", std::string("the\0body\r\n", 10)); },
       "NUL"},
      {"an Injection-Date two days ahead",
       [](auto& id) { return add_to_head(article(id), "Injection-Date: " + date_at(2 * 86400) + "\r\n"); },
       "Injection-Date"},
      {"a group name in capitals",
       [](auto& id) { return replace_line(article(id), "Newsgroups:", "Newsgroups: Misc.Test\r\n"); },
       "Newsgroups"},
      {"a Date that does not parse",
       [](auto& id) { return replace_line(article(id), "Date:", "Date: yesterday at noon\r\n"); },
       "Date header"},
      {"odd but legal headers",
       [](auto& id) {
         return add_to_head(replace_line(article(id), "Subject:", "Subject: a long\r\n\tfolded subject\r\n"),
                            "X-Trace: one\r\nX-Trace: two\r\nComments: c1\r\nComments: c2\r\n"
                            "Keywords:\r\nX-Face: abc\r\n def\r\n");
       },
       nullptr},
  };
  const char* roads[] = {"IHAVE", "TAKETHIS", "POST"};
  int n = 0;
  int refusals = 0;
  for (const Case& c : cases) {
    for (const char* how : roads) {
      std::string id = "<bad" + std::to_string(n++) + "@poster.test>";
      SCOPED_TRACE(std::string(c.what) + " by " + how + " " + id);
      std::string reply = send_article(fd, how, id, c.text(id));
      std::string expected = count_reply(how, id, c.named == nullptr);
      EXPECT_EQ(reply.substr(0, expected.size()), expected) << reply;
      if (!c.named) {
        EXPECT_EQ(ask(fd, "STAT " + id + "\r\n").substr(0, 4), "223 ");
        continue;
      }
      refusals++;
      const char* named = std::string(how) == "POST" && c.post_named ? c.post_named : c.named;
      EXPECT_NE(reply.find(named), std::string::npos) << reply;
      EXPECT_EQ(reply.find("too old"), std::string::npos) << reply;
      EXPECT_EQ(ask(fd, "STAT " + id + "\r\n").substr(0, 4), "430 ");
      EXPECT_EQ(ask(fd, "STAT <second" + id.substr(1) + "\r\n").substr(0, 4), "430 ");
    }
  }

  // A reader's post without Message-ID, Date and Path gets them here.
  std::string bare = replace_line(replace_line(replace_line(article("<x@y>"), "Message-ID:", ""), "Date:", ""),
                                  "Path:", "");
  EXPECT_EQ(send_article(fd, "POST", "", bare), "240 article posted ok\r\n");
  std::string group = ask(fd, "GROUP misc.test\r\n");
  EXPECT_EQ(group.substr(0, 6), "211 4 ") << group << ask_all(fd, "XOVER 1-\r\n");
  close(fd);
  ASSERT_TRUE(d.stop());

  // Each refusal is one verdict line.
  std::string in = read_file(d.dir.file("log/torva.in"));
  int verdicts = 0;
  for (size_t at = in.find("reject: "); at != std::string::npos; at = in.find("reject: ", at + 1))
    verdicts++;
  EXPECT_EQ(verdicts, refusals) << in;
}

}  // namespace
