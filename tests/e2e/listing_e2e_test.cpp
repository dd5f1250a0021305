// End-to-end: group selection, the group listings, overview queries and the
// new-item lists against the real server, with groups from active.dat,
// rights from access.conf and articles fed over a streaming connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/long_headers.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"

namespace {

using namespace std::chrono_literals;

// comp.* and misc.* readable (and fed), secret.* not readable.
const std::string rules = "127.0.0.1:rpi:::comp.*,misc.*\n";
const std::string groups =
    "TORVA V4.0\n"
    "comp.lang.c 120 100 y c 0 0 21 0 0 0 1 100 0\n"
    "comp.os.linux 5 3 y c 0 0 3 0 0 0 2 100 0\n"
    "misc.test 2 3 y c 0 0 0 0 0 0 3 100 0\n"
    "secret.plans 40 1 y c 0 0 40 0 0 0 4 100 0\n";
// Empty groups that keep overview, for articles fed in the test.
const std::string fed_groups =
    "TORVA V4.0\n"
    "comp.lang.c 0 1 y c 0 0 0 0 0 0 1 0 0\n"
    "misc.test 0 1 y c 0 0 0 0 0 0 2 0 0\n"
    "secret.plans 0 1 y c 0 0 0 0 0 0 3 0 0\n";

struct listing_server : torva_server {
  int fd = -1;
  // Starts the server on these groups and opens a reader connection.
  void open(const std::string& active, const std::string& extra = "",
            const std::string& access = rules) {
    configure(access, extra);
    dir.write("work/active.dat", active);
    start();
    fd = reconnect();
  }
  int reconnect() {
    int c = connect();
    EXPECT_GE(c, 0);
    EXPECT_EQ(tcp_read_line(c, 5000).substr(0, 4), "200 ");
    return c;
  }
  ~listing_server() {
    if (fd >= 0) close(fd);
  }
};

// ---- Articles ------------------------------------------------------------------------

std::string id_of(const std::string& tag) { return "<" + tag + "@test.example>"; }

// A small article in wire form (CR LF lines, dot-stuffed body).
std::string article(const std::string& newsgroups, const std::string& tag,
                    const std::string& subject) {
  return "Path: peer.example!not-for-mail\r\nFrom: tester@test.example\r\nNewsgroups: " +
         newsgroups + "\r\nSubject: " + subject + "\r\nMessage-ID: " + id_of(tag) +
         "\r\nDate: " + date_now() + "\r\n\r\nA body line.\r\n..starts with a dot\r\n";
}

// The lines of a multi-line reply without its status line and ".".
std::vector<std::string> body_lines(const std::string& reply) {
  std::vector<std::string> lines;
  std::istringstream in(reply);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != ".\r") lines.push_back(line);
  return lines;
}

// The leading article numbers of the lines.
std::vector<int> numbers(const std::vector<std::string>& lines) {
  std::vector<int> out;
  for (const std::string& l : lines) out.push_back(std::atoi(l.c_str()));
  return out;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int n = first; n <= last; n++) out.push_back(n);
  return out;
}

// Time fields "yymmdd hhmmss" of t, in GMT or local time.
std::string time_words(time_t t, bool gmt) {
  struct tm fields {};
  if (gmt)
    gmtime_r(&t, &fields);
  else
    localtime_r(&t, &fields);
  char text[32];
  strftime(text, sizeof text, "%y%m%d %H%M%S", &fields);
  return text;
}

// ---- Groups and listings ------------------------------------------------------------

TEST(listing_e2e, group_selection_keeps_the_group_through_a_refusal) {
  listing_server s;
  s.open(groups);
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"GROUP Comp.Lang.C\r\n", "211 21 100 120 comp.lang.c selected\r\n"},
      {"GROUP secret.plans\r\n", "480 Permission denied\r\n"},
      // Still comp.lang.c: its high number ends the walk at once.
      {"NEXT 120\r\n", "421 no next article in this group\r\n"},
      {"GROUP comp.gone\r\n", "411 no such news group\r\n"},
      {"NEXT\r\n", "412 no newsgroup has been selected\r\n"},
      {"LISTGROUP secret.plans\r\n", "411 no permission to read that group\r\n"},
      {"LISTGROUP\r\n", "412 no such newsgroup\r\n"},
      {"XOVER 1-10\r\n", "412 no newsgroup has been selected\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(s.fd, c.line), c.reply);
  }
}

TEST(listing_e2e, list_variants_in_one_pipelined_session) {
  listing_server s;
  s.open(groups);
  s.dir.write("work/subscrip.dat", "comp.lang.c\nmisc.test\n");
  s.dir.write("work/active.times", "comp.lang.c 883612800 news\nsecret.plans 883612801 news\n");
  // The commands go out at once; the replies come back in order.
  tcp_send(s.fd,
           "LIST ACTIVE comp.*\r\nLIST XACTIVE misc.test\r\nLIST SUBSCRIPTIONS\r\n"
           "LIST ACTIVE.TIMES\r\nLIST FOO\r\nLIST\r\nLIST OVERVIEW.FMT\r\nDATE\r\n");
  EXPECT_EQ(read_reply(s.fd),
            "215 list active comp.*\r\ncomp.lang.c 120 100 y\r\ncomp.os.linux 5 3 y\r\n.\r\n");
  EXPECT_EQ(read_reply(s.fd), "215 list active misc.test\r\nmisc.test 2 3 y 0\r\n.\r\n");
  EXPECT_EQ(read_reply(s.fd), "215 list of default group subscriptions follow\r\n"
                              "comp.lang.c\r\nmisc.test\r\n.\r\n");
  EXPECT_EQ(read_reply(s.fd),
            "215 list of active.times follows\r\ncomp.lang.c 883612800 news\r\n.\r\n");
  EXPECT_EQ(read_reply(s.fd), "501 command syntax error (or un-implemented option)\r\n");
  std::vector<std::string> all = body_lines(read_reply(s.fd));
  std::set<std::string> names;
  for (const std::string& l : all) names.insert(l.substr(0, l.find(' ')));
  EXPECT_TRUE(names.count("comp.lang.c"));
  EXPECT_TRUE(names.count("misc.test"));
  EXPECT_FALSE(names.count("secret.plans"));
  EXPECT_EQ(names.size(), all.size());
  std::string fmt = read_reply(s.fd);
  EXPECT_EQ(fmt.rfind("215 information follows\r\nSubject:\r\nFrom:\r\nDate:\r\n", 0), 0u) << fmt;
  EXPECT_EQ(tcp_read_line(s.fd, 5000).substr(0, 4), "111 ");
}

// ---- Overview queries over a big group ------------------------------------------------

// `count` articles in comp.lang.c, every hundredth with a subject of its
// own, and 10 in misc.test, fed before the reader asks. False when they
// could not all be fed.
struct fed_server : listing_server {
  int low = 0, high = 0;
  bool fill(int count) {
    open(fed_groups, "", "127.0.0.1:rpi:::comp.*,misc.*\n127.0.0.1:i:::*\n");
    std::vector<std::string> arts;
    for (int i = 1; i <= count; i++)
      arts.push_back(article("comp.lang.c", "c" + std::to_string(i),
                             i % 100 == 0 ? "Hundred " + std::to_string(i)
                                          : "Subject " + std::to_string(i)));
    for (int i = 1; i <= 10; i++)
      arts.push_back(article("misc.test", "m" + std::to_string(i), "Misc " + std::to_string(i)));
    EXPECT_EQ(stream_in(*this, arts), count + 10);
    // Articles are numbered from the group's low mark on.
    std::string group = ask(fd, "GROUP comp.lang.c\r\n");
    int shown = 0;
    EXPECT_EQ(std::sscanf(group.c_str(), "211 %d %d %d", &shown, &low, &high), 3) << group;
    EXPECT_EQ(shown, count);
    EXPECT_EQ(high - low + 1, count);
    return true;
  }
  std::string from(int offset) const { return std::to_string(low + offset); }
};

TEST(listing_e2e, overview_queries_over_thousands_of_articles) {
  fed_server s;
  ASSERT_TRUE(s.fill(3000));
  const int low = s.low, high = s.high;
  const int fd = s.fd;

  std::vector<std::string> all = body_lines(ask_all(fd, "XOVER " + s.from(0) + "-\r\n"));
  ASSERT_EQ(numbers(all), range(low, high));
  EXPECT_NE(all[1498].find("\tSubject 1499\ttester@test.example\t"), std::string::npos);
  EXPECT_NE(all[1498].find("\t<c1499@test.example>\t"), std::string::npos);
  struct Case {
    std::string arg;
    int first, last;
  } cases[] = {
      {s.from(200) + "-" + s.from(100), 1, 0},      // reversed: nothing
      {"0-" + std::to_string(high + 500), low, high},  // kept within the group
      {s.from(7), low + 7, low + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string reply = ask_all(fd, "XOVER " + c.arg + "\r\n");
    EXPECT_EQ(reply.rfind("224 data follows\r\n", 0), 0u) << reply.substr(0, 100);
    EXPECT_EQ(numbers(body_lines(reply)), range(c.first, c.last));
  }
  // By message-id: an article of another group, the selection kept.
  std::vector<std::string> one = body_lines(ask_all(fd, "XOVER <m3@test.example>\r\n"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find("\tMisc 3\t"), std::string::npos) << one[0];

  std::vector<std::string> subjects = body_lines(ask_all(fd, "XHDR Subject " + s.from(0) + "-\r\n"));
  ASSERT_EQ(subjects.size(), 3000u);
  EXPECT_EQ(subjects[41], s.from(41) + " Subject 42\r");
  // Without a range: the current article, the group's first.
  EXPECT_EQ(ask_all(fd, "XHDR subject\r\n"),
            "221 subject fields follow\r\n" + s.from(0) + " Subject 1\r\n.\r\n");
  // A header outside the overview comes from the head.
  EXPECT_EQ(ask_all(fd, "XHDR Path " + s.from(2) + "\r\n")
                .rfind("221 Path fields follow\r\n" + s.from(2) + " ", 0),
            0u);
  // XPAT: the rest of the line is one pattern.
  std::vector<std::string> hundreds =
      body_lines(ask_all(fd, "XPAT Subject " + s.from(0) + "- Hundred *\r\n"));
  ASSERT_EQ(hundreds.size(), 30u);
  EXPECT_EQ(hundreds[0], s.from(99) + " Hundred 100\r");
  // Hundred 100 and Hundred 1000 .. 1900.
  EXPECT_EQ(body_lines(ask_all(fd, "XPAT Subject " + s.from(0) + "- Hundred 1*0\r\n")).size(), 11u);

  EXPECT_EQ(numbers(body_lines(ask_all(fd, "LISTGROUP\r\n"))), range(low, high));
  EXPECT_EQ(ask(fd, "LAST\r\n"), "422 no previous article in this group\r\n");
  EXPECT_EQ(ask(fd, "NEXT\r\n"),
            "223 " + s.from(1) + " <c2@test.example> article retrieved - request text separately\r\n");
  EXPECT_EQ(ask(fd, "LAST\r\n"),
            "223 " + s.from(0) + " <c1@test.example> article retrieved - request text separately\r\n");
  EXPECT_EQ(ask(fd, "NEXT " + s.from(4) + "\r\n"),
            "223 " + s.from(5) + " <c6@test.example> article retrieved - request text separately\r\n");
  EXPECT_EQ(ask(fd, "NEXT " + std::to_string(high) + "\r\n"), "421 no next article in this group\r\n");
  // NEXT moved the current article: a bare XOVER shows it.
  EXPECT_EQ(numbers(body_lines(ask_all(fd, "XOVER\r\n"))), range(low + 5, low + 5));
}

// Values longer than any line buffer: XHDR and XPAT give and match them whole.
TEST(listing_e2e, xhdr_and_xpat_give_and_match_long_header_values_whole) {
  listing_server s;
  s.open(fed_groups);
  long_headers a("<long@test.example>");
  ASSERT_EQ(ihave(s.fd, a.id, a.article("misc.test")), "235 article transferred ok\r\n");
  std::string group = ask(s.fd, "GROUP misc.test\r\n");
  ASSERT_EQ(group.substr(0, 4), "211 ") << group;
  std::string stat = ask(s.fd, "STAT " + a.id + "\r\n");
  ASSERT_EQ(stat.substr(0, 4), "223 ") << stat;
  a.expect_whole(s.fd, stat.substr(4, stat.find(' ', 4) - 4));
}

TEST(listing_e2e, newnews_by_time_pattern_and_permission) {
  listing_server s;
  s.open(fed_groups, "", "127.0.0.1:rpi:::comp.*,misc.*\n127.0.0.1:i:::*\n");
  std::vector<std::string> early, late;
  for (int i = 0; i < 4000; i++) early.push_back(article("comp.lang.c", "e" + std::to_string(i), "E"));
  early.push_back(article("secret.plans", "s0", "Secret"));
  ASSERT_EQ(stream_in(s, early), 4001);
  std::this_thread::sleep_for(1100ms);
  time_t between = time(nullptr);
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 3000; i++) late.push_back(article("comp.lang.c", "l" + std::to_string(i), "L"));
  late.push_back(article("misc.test", "m0", "Misc"));
  late.push_back(article("secret.plans,misc.test", "s1", "Crossed"));
  late.push_back(article("secret.plans", "s2", "Secret"));
  ASSERT_EQ(stream_in(s, late), 3003);

  auto ids = [&](const std::string& line) {
    std::string reply = ask_all(s.fd, line);
    EXPECT_EQ(reply.rfind("230 list of new articles by message-id follows\r\n", 0), 0u) << reply;
    std::vector<std::string> lines = body_lines(reply);
    return std::multiset<std::string>(lines.begin(), lines.end());
  };
  std::multiset<std::string> want_late;
  for (int i = 0; i < 3000; i++) want_late.insert(id_of("l" + std::to_string(i)) + "\r");
  want_late.insert(id_of("m0") + "\r");
  // Seen through misc.test, which the reader may read.
  want_late.insert(id_of("s1") + "\r");
  // Over 6000 history lines: every id once, across steps.
  std::multiset<std::string> everything = ids("NEWNEWS * 000101 000000 GMT\r\n");
  EXPECT_EQ(everything.size(), 4000u + want_late.size());
  EXPECT_EQ(everything.count(id_of("s0") + "\r"), 0u);
  EXPECT_EQ(everything.count(id_of("s2") + "\r"), 0u);
  EXPECT_EQ(ids("NEWNEWS * " + time_words(between, true) + " GMT\r\n"), want_late);
  EXPECT_EQ(ids("NEWNEWS comp.*,misc.* " + time_words(between, false) + "\r\n"), want_late);
  EXPECT_EQ(ids("NEWNEWS misc.* " + time_words(between, true) + " GMT\r\n"),
            (std::multiset<std::string>{id_of("m0") + "\r", id_of("s1") + "\r"}));
  EXPECT_EQ(ids("NEWNEWS * " + time_words(time(nullptr) + 5, true) + " GMT\r\n").size(), 0u);
  EXPECT_EQ(ask_all(s.fd, "NEWGROUPS " + time_words(between, true) + " GMT\r\n"),
            "231 list of new newsgroups follows\r\n.\r\n");
}

// A real client library reads the group list, a group, its overview and an
// article.
TEST(listing_e2e, python_nntplib_reads_the_overview) {
  fed_server s;
  ASSERT_TRUE(s.fill(300));
  std::string script =
      "import nntplib, sys, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "s = nntplib.NNTP('127.0.0.1', int(sys.argv[1]), readermode=True)\n"
      "resp, groups = s.list()\n"
      "print('groups', sorted(g.group for g in groups))\n"
      "resp, count, first, last, name = s.group('comp.lang.c')\n"
      "print('group', count, last - first + 1, name)\n"
      "resp, over = s.over((first, last))\n"
      "print('over', len(over), over[0][1]['subject'], over[-1][1]['message-id'])\n"
      "resp, hdrs = s.xhdr('subject', '%d-%d' % (first, first + 2))\n"
      "print('xhdr', [h[1] for h in hdrs])\n"
      "resp, info = s.article(over[99][1]['message-id'])\n"
      "print('article', info.number - first, b'.starts with a dot' in info.lines)\n"
      "s.quit()\n";
  s.dir.write("client.py", script);
  std::string command = "python3 " + s.dir.file("client.py") + " " + std::to_string(s.port) + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  // Only the groups the reader may read; the control groups are not.
  EXPECT_NE(out.find("groups ['comp.lang.c', 'misc.test']"), std::string::npos) << out;
  EXPECT_NE(out.find("group 300 300 comp.lang.c"), std::string::npos) << out;
  EXPECT_NE(out.find("over 300 Subject 1 <c300@test.example>"), std::string::npos) << out;
  EXPECT_NE(out.find("xhdr ['Subject 1', 'Subject 2', 'Subject 3']"), std::string::npos) << out;
  // Article 100 of the group, its dot-stuffed line read back as sent.
  EXPECT_NE(out.find("article 99 True"), std::string::npos) << out;
}

}  // namespace
