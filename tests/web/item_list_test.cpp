// The item list page: overview lines into items, the ranges the real
// torvaweb asks a news server for (newest page, max, first number, refills
// backward and forward, the related search), its failures, and the paging
// links. The news server here is a scripted peer on 127.0.0.1 that records
// every command; the pages against a real torva are in item_page_test.
#include "web/item_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/scripted_news.h"
#include "tests/web/web_fixture.h"

namespace {

// The pages are made with the templates of the source tree, so a change to a template can break
// the expected markup in these tests.
const std::string templates = std::string(SOURCE_DIR) + "/web/templates";

// An overview line of article n.
std::string over(long n, const std::string& subject = "", const std::string& refs = "") {
  // The fields are number, subject, from, date, message id, references, bytes and lines, with a
  // tab between them. Article 5 gets the id <5@x> and, if no subject is given, "item 5". Tests
  // search for these values later.
  return std::to_string(n) + "\t" + (subject.empty() ? "item " + std::to_string(n) : subject) +
         "\ta@b.c (A)\tTue, 3 Mar 2026 09:05:01 +0000\t<" + std::to_string(n) + "@x>\t" + refs + "\t100\t5\r\n";
}

// A group holding the given numbers, low..high in its GROUP reply.
std::function<std::string(const std::string&)> group_of(std::set<long> numbers, long low, long high) {
  // The captures are copies because the returned function is called long after group_of has ended,
  // when its parameters are gone.
  return [numbers, low, high](const std::string& line) -> std::string {
    long a = 0, b = 0;
    if (line.rfind("group ", 0) == 0)
      return "211 " + std::to_string(numbers.size()) + " " + std::to_string(low) + " " + std::to_string(high) +
             " " + line.substr(6) + "\r\n";
    // Only a closed range such as "xover 970-1000" is answered. A single number or an open range
    // gets the 500 reply, so a test that needs those brings its own script.
    if (std::sscanf(line.c_str(), "xover %ld-%ld", &a, &b) == 2) {
      std::string out = "224 overview follows\r\n";
      // The set is sorted, so articles go out in rising order. Numbers missing from it are simply
      // left out, and a range without articles is still a 224 reply with nothing before the final
      // dot.
      for (long n : numbers)
        if (n >= a && n <= b) out += over(n);
      return out + ".\r\n";
    }
    if (line == "quit") return "205 bye\r\n";
    return "500 what?\r\n";
  };
}

// Some tests call the item functions directly, others run the whole program through get() against
// the scripted server. For those the order is news.start, write_ini, get, news.stop, and only then
// a look at the recorded commands. item_list_reset runs on both sides because the direct tests
// fill a list shared by the process.
struct item_list_test : web_fixture {
  scripted_news news;

  void SetUp() override {
    web_fixture::SetUp();
    item_list_reset();
  }
  void TearDown() override {
    // Many tests have stopped the server already, so stop must bear being called twice. This call
    // serves those that return early or never stop it.
    news.stop();
    item_list_reset();
    web_fixture::TearDown();
  }
  // Call this after news.start, since the port it writes is known only then. The extra text is
  // added last and needs its own line end.
  void write_ini(const std::string& extra = "") {
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(news.port) + "\nallow *\n" + extra);
  }
  // The program runs in the work directory, where it finds the torvaweb.ini written by write_ini.
  cgi_result get(const std::string& query) {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", query},
                               {"REMOTE_ADDR", "127.0.0.1"}});
  }
  // The xover commands the server saw.
  std::vector<std::string> xovers() {
    std::vector<std::string> out;
    for (const std::string& c : news.sent())
      if (c.rfind("xover", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(item_list_test, overview_lines_become_items) {
  item_line("7\tRe: Hello\tme@x (Me)\tdate\t<m@x>\t<r@x>\t1234\t42\r");
  item_line("8\tshort\r");
  // A line whose number field is a lone dot is the end of the reply, even with more fields after
  // it, so four lines give three items.
  item_line(".\tdot\tfrom\tdate\t<d@x>\t\t1\t1\r");
  // The score and the group of a search hit are found by their labels behind the fixed fields,
  // with an Xref field before them. An item without a score label gets "NONE".
  item_line("9\ts\tf\td\t<h@x>\t\t10\t3\tXref: x\tfts_score: 88\tfts_group: comp.lang.c:9\r");
  std::vector<item>& list = item_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].number, 7);
  EXPECT_EQ(list[0].subject, "Re: Hello");
  EXPECT_EQ(list[0].thread_subject, "hello");
  EXPECT_EQ(list[0].from, "me@x (Me)");
  EXPECT_EQ(list[0].mid, "<m@x>");
  EXPECT_EQ(list[0].references, "<r@x>");
  EXPECT_EQ(list[0].lines, "42");
  EXPECT_EQ(list[0].score, "NONE");
  // A line that ends early still makes an item, and the fields it lacks are empty.
  EXPECT_EQ(list[1].subject, "short");
  EXPECT_EQ(list[1].lines, "");
  EXPECT_EQ(list[2].score, "88");
  EXPECT_EQ(list[2].group, "comp.lang.c:9");

  // Fields are counted from 0, and a field past the end is empty. A long one is cut to 599
  // characters. A subject loses its "Re:" and its capitals, so an article and its answers compare
  // equal.
  struct Case {
    std::string got, want;
  } cases[] = {
      {thread_subject("Re: Mixed Case"), "mixed case"},
      {thread_subject("re:x"), "x"},
      {thread_subject("Subject"), "subject"},
      {blanks_to_plus("a b\tc"), "a+b+c"},
      {tab_field("a\tb\tc\r", 2), "c"},
      {tab_field("a\tb", 4), ""},
      {tab_field("1\t" + std::string(700, 's'), 1), std::string(599, 's')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(item_list_test, the_list_takes_1801_items) {
  // The first 1801 lines are kept and the later ones dropped without an error. item_add tells its
  // caller by returning null, so its result must be checked before use.
  for (int i = 1; i <= 1900; i++) item_line(over(i).c_str());
  EXPECT_EQ(item_list().size(), 1801u);
  EXPECT_EQ(item_list().back().number, 1801);
  EXPECT_EQ(item_add({"5", "s"}), nullptr);
}

// Whatever a server sends as an overview field is shown as text: torva
// gives the body's count for a Lines header that holds none, another
// server may pass a poster's text on.
TEST_F(item_list_test, a_servers_lines_field_shows_as_text) {
  news.start([](const std::string& line) -> std::string {
    if (line.rfind("group ", 0) == 0) return "211 1 1 1 comp.test\r\n";
    if (line.rfind("xover ", 0) == 0)
      return "224 overview follows\r\n1\tpictures\ta@b.c (A)\tTue, 3 Mar 2026 09:05:01 +0000\t<img@t>\t\t100\t"
             "<img src=x onerror=alert(1)>\r\n.\r\n";
    if (line == "quit") return "205 bye\r\n";
    return "500 what?\r\n";
  });
  write_ini();
  cgi_result r = get("cmd=xover&group=comp.test");
  EXPECT_NE(r.out.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<img src=x"), std::string::npos) << r.out;
  // The table shows that the page was built with the item in it. Without this check, a page that
  // failed early would also lack the raw tag.
  EXPECT_NE(r.out.find("<table class=\"items\">"), std::string::npos) << r.out;
}

// Which ranges a page asks for, and where its links lead.
TEST_F(item_list_test, a_page_asks_for_its_ranges) {
  std::set<long> all;
  for (long n = 1; n <= 1000; n++) all.insert(n);
  // These numbers place 7, 3, 4 and 2 articles in the four newest ranges. The sum is 14 after the
  // third, one short of 15, so a fourth range is needed and brings it to 16.
  std::set<long> thin = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 900, 905, 910, 915, 920, 930, 940, 950, 960, 970, 975, 980,
                         985, 990, 995, 1000};
  // Every 20th number exists, which leaves one or two articles in each range. Ten ranges are
  // needed to get 16 items, from 700 to 1000 backward or from 600 to 900 forward.
  std::set<long> gap;
  for (long n = 600; n <= 1000; n += 20) gap.insert(n);
  // A first range runs from its start to start plus page size, both included: 970-1000 is 31
  // numbers for a page of 30. Refills hold 30 numbers and join on without overlap, 940-969
  // backward or 631-660 forward. A start below the group is raised to 1, so from=-20 with max=10
  // asks for 1-11. A max of 5000 asks for 1-1001, as 1000 would.
  struct Case {
    const char* query;
    std::set<long> numbers;
    std::vector<std::string> ranges;
    std::vector<std::string> in_page, not_in_page;
    long high = 1000;
  } cases[] = {
      {"cmd=xover&group=comp.test", all, {"xover 970-1000"},
       {"from=940", "<td>1000</td>"}, {"forward=TRUE", "<td>969</td>"}},
      {"cmd=xover&group=comp.test&max=5000", all, {"xover 1-1001"}, {}, {"from=-"}},
      {"cmd=xover&group=comp.test&from=-20&max=10", all, {"xover 1-11"}, {"forward=TRUE"}, {}},
      // 7 items in 970..1000 are few: older ranges until 15 or more come.
      {"cmd=xover&group=comp.test", thin, {"xover 970-1000", "xover 940-969", "xover 910-939", "xover 880-909"},
       {"<td>900</td>", "<td>1000</td>"}, {"<td>10 </td>"}},
      // ... or the first number is reached.
      {"cmd=xover&group=comp.test", {60, 99}, {"xover 70-100", "xover 40-69", "xover 10-39", "xover 1-9"},
       {"<td>60 </td>", "<td>99 </td>"}, {}, 100},
      {"cmd=xover&group=comp.test", gap,
       {"xover 970-1000", "xover 940-969", "xover 910-939", "xover 880-909", "xover 850-879", "xover 820-849",
        "xover 790-819", "xover 760-789", "xover 730-759", "xover 700-729"},
       {"<td>700</td>", "<td>1000</td>"}, {"<td>680</td>"}},
      {"cmd=xover&group=comp.test&from=600&forward=TRUE", gap,
       {"xover 600-630", "xover 631-660", "xover 661-690", "xover 691-720", "xover 721-750", "xover 751-780",
        "xover 781-810", "xover 811-840", "xover 841-870", "xover 871-900"},
       {"<td>600</td>", "<td>900</td>"}, {"<td>920</td>"}},
  };
  for (const Case& c : cases) {
    news.start(group_of(c.numbers, 1, c.high));
    write_ini("pagesize 30\n");
    cgi_result r = get(c.query);
    // The server is stopped before its record is compared, so no command can be added while the
    // test reads it.
    news.stop();
    EXPECT_EQ(xovers(), c.ranges) << c.query;
    for (const std::string& s : c.in_page) EXPECT_NE(r.out.find(s), std::string::npos) << c.query << ": " << s;
    for (const std::string& s : c.not_in_page) EXPECT_EQ(r.out.find(s), std::string::npos) << c.query << ": " << s;
    // The record is kept across start and stop. Without the clearing the next case would also see
    // this one's ranges.
    news.commands.clear();
  }
}

TEST_F(item_list_test, a_forward_refill_asks_for_at_most_100_more_ranges) {
  // Only article 1 exists in a group that claims 100000 numbers, so the page never gets enough
  // items and the limit alone ends the search.
  news.start(group_of({1}, 1, 100000));
  write_ini("pagesize 30\n");
  get("cmd=xover&group=comp.test&from=1&forward=TRUE");
  news.stop();
  std::vector<std::string> ranges = xovers();
  // The first range and 100 refills make 101. The refills start at 32 and move by 30, so the last
  // one starts at 32 + 99 * 30 = 3002 and ends at 3031.
  ASSERT_EQ(ranges.size(), 101u);
  EXPECT_EQ(ranges[0], "xover 1-31");
  EXPECT_EQ(ranges[100], "xover 3002-3031");
}

// A start far past the group's end, or a big group with nearly nothing in
// it, costs a page a bounded number of commands: the start is brought into
// the group and the backward refill stops after 100 more ranges.
TEST_F(item_list_test, every_page_asks_for_a_bounded_number_of_ranges) {
  std::set<long> all;
  for (long n = 1; n <= 1000; n++) all.insert(n);
  // The largest 64-bit number is among the starts because adding a page size to it would overflow,
  // so it has to be limited first. In the group of 100000 the first range starts at 99970. The
  // hundredth refill lies 100 * 30 numbers lower, at 96970, still far from article 1, so that page
  // has a table without items.
  struct Case {
    const char* query;
    std::set<long> numbers;
    long high;
    size_t ranges;
    const char* first;
    const char* last;
    const char* in_page;
  } cases[] = {
      {"cmd=xover&group=comp.test&from=2147483647", all, 1000, 1, "xover 970-1000", "xover 970-1000",
       "<td>1000</td>"},
      {"cmd=xover&group=comp.test&from=9223372036854775807", all, 1000, 1, "xover 970-1000", "xover 970-1000",
       "<td>970</td>"},
      {"cmd=xover&group=comp.test&from=2147483647", {1}, 100000, 101, "xover 99970-100000", "xover 96970-96999",
       "<table"},
      {"cmd=xover&group=comp.test", {1}, 100000, 101, "xover 99970-100000", "xover 96970-96999", "<table"},
  };
  for (const Case& c : cases) {
    news.start(group_of(c.numbers, 1, c.high));
    write_ini("pagesize 30\n");
    cgi_result r = get(c.query);
    news.stop();
    std::vector<std::string> ranges = xovers();
    ASSERT_EQ(ranges.size(), c.ranges) << c.query;
    EXPECT_EQ(ranges.front(), c.first) << c.query;
    EXPECT_EQ(ranges.back(), c.last) << c.query;
    EXPECT_NE(r.out.find(c.in_page), std::string::npos) << c.query << "\n" << r.out;
    // A page that gives up at the limit must still close its session properly, with quit as the
    // last command.
    EXPECT_EQ(news.sent().back(), "quit") << c.query;
    news.commands.clear();
  }
}

// Older ranges arrive last; the page still lists the newest first.
TEST_F(item_list_test, a_page_refilled_backward_lists_the_newest_first) {
  // The gaps make the page fetch ten ranges, so article 700 arrives in the last reply although it
  // belongs at the bottom of the list.
  std::set<long> gap;
  for (long n = 600; n <= 1000; n += 20) gap.insert(n);
  news.start(group_of(gap, 1, 1000));
  write_ini("pagesize 30\n");
  std::string out = get("cmd=xover&group=comp.test").out;
  news.stop();
  size_t newest = out.find("<td>1000</td>"), next = out.find("<td>980</td>"), oldest = out.find("<td>700</td>");
  // Checking the oldest alone is enough. A missing number has the position npos, the largest value
  // there is, so the two comparisons below would fail for it.
  ASSERT_NE(oldest, std::string::npos) << out;
  EXPECT_LT(newest, next);
  EXPECT_LT(next, oldest);
}

TEST_F(item_list_test, the_newest_page_of_a_thousand_links_back_only) {
  std::set<long> all;
  for (long n = 1; n <= 1000; n++) all.insert(n);
  news.start(group_of(all, 1, 1000));
  write_ini("pagesize 30\n");
  cgi_result r = get("cmd=xover&group=comp.test&utag=bob+x");
  // The newest page starts at 970, so the link to older items starts one page lower, at 940. The
  // user tag has to be carried along in the link, or the next page would lose it.
  EXPECT_NE(r.out.find("href=\"/cgi-bin/torvaweb?cmd=xover&amp;group=comp.test&amp;from=940&amp;utag=bob+x\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(">Newer<"), std::string::npos);
  EXPECT_EQ(r.out.find(">Newest<"), std::string::npos);
  news.stop();
  EXPECT_EQ(news.sent().back(), "quit");
}

TEST_F(item_list_test, a_related_search_asks_for_the_threads_first_reference) {
  // The search takes the first id of the references, the root of the thread, and not the nearest
  // one. An article without references is itself the root, so its own id <5@x> is used. The
  // subject goes in without "Re:", in small letters and with plus signs, because blanks separate
  // the arguments of the command.
  struct Case {
    std::string xhdr;
    std::string find;
  } cases[] = {
      {"221 references\r\n5 <root@x> <mid@x>\r\n.\r\n", "xtfind 1- hello+big+world <root@x>"},
      {"221 references\r\n5 \r\n.\r\n", "xtfind 1- hello+big+world <5@x>"},
  };
  for (const Case& c : cases) {
    // The script refers to the current case without copying it. That holds because the server is
    // stopped before the loop moves on.
    news.start([&c](const std::string& line) -> std::string {
      if (line.rfind("group ", 0) == 0) return "211 3 1 9 comp.test\r\n";
      if (line == "xover 5") return "224 ok\r\n" + over(5, "Re: Hello Big World") + ".\r\n";
      if (line == "xhdr references 5") return c.xhdr;
      if (line.rfind("xtfind", 0) == 0)
        return "224 hits\r\n" + over(2, "hello big world") + over(5, "Re: hello big world", "<2@x>") + ".\r\n";
      return "205 bye\r\n";
    });
    write_ini();
    cgi_result r = get("cmd=xover&group=comp.test&related=5");
    news.stop();
    std::vector<std::string> sent = news.sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), c.find), sent.end()) << sent.back();
    EXPECT_NE(r.out.find("<td>5  </td>"), std::string::npos) << r.out;
    // The hits of a search are not a range of the group, so there is no older page to link to.
    EXPECT_EQ(r.out.find(">Older<"), std::string::npos);
    news.commands.clear();
  }
}

TEST_F(item_list_test, group_failures) {
  // In the second row the peer would accept a login but still answers 480 to the group command, so
  // having a key is not enough. In the third there is no key, and the page names the setting that
  // is needed.
  struct Case {
    const char* status;
    const char* ini;
    const char* text;
  } cases[] = {
      {"411 no such group\r\n", "", "News host not responding: 411 no such group"},
      {"480 authentication required\r\n", "manager_key KEY\n", "Authenticaton required to read news group"},
      {"480 authentication required\r\n", "", "To read protected news groups, define manager_key"},
  };
  work.write("reader.key", std::string(64, 'd'));
  chmod(work.file("reader.key").c_str(), 0600);
  for (const Case& c : cases) {
    news.start([&c](const std::string& line) -> std::string {
      if (line.rfind("group ", 0) == 0) return c.status;
      if (line == "fcmd_login") return "388 " + std::string(32, 'e') + " is hash code\r\n";
      if (line.rfind("xtauthent", 0) == 0) return "281 ok\r\n";
      return "205 bye\r\n";
    });
    std::string ini = c.ini;
    // KEY in the table is a placeholder, as the path of the key file is known only at run time.
    // The search heeds case, so it does not match inside manager_key.
    if (ini.find("KEY") != std::string::npos) ini.replace(ini.find("KEY"), 3, work.file("reader.key"));
    write_ini(ini);
    cgi_result r = get("cmd=xover&group=comp.test");
    news.stop();
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // After a refused group command no overview may be asked for, as there is no selected group to
    // read from.
    EXPECT_TRUE(xovers().empty());
    news.commands.clear();
  }
}

TEST_F(item_list_test, a_refused_group_is_not_asked_for) {
  news.start(group_of({1}, 1, 1));
  // The ini is written here by hand because write_ini allows every group, and this test needs one
  // that is refused.
  work.write("torvaweb.ini", "templates " + templates + "\nnewshost 127.0.0.1:" + std::to_string(news.port) +
                                 "\nallow comp.*\n");
  cgi_result r = get("cmd=xover&group=alt.secret");
  EXPECT_NE(r.out.find("Sorry, you are not permitted access to (alt.secret)"), std::string::npos) << r.out;
  close(tcp_connect(news.port));  // the reader may never have connected
  news.stop();
  // The refusal comes from the reader's own allow list. The name must not reach the server at all,
  // not even in a command that would fail there.
  for (const std::string& c : news.sent()) EXPECT_EQ(c.find("group"), std::string::npos) << c;
}

}  // namespace
