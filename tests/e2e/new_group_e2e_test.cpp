// End-to-end: a group made at run time on a server that no upstream feeds
// holds what was stored in it and nothing else. The server-made "Group
// download in progress..." article stands for a fetch from upstream, so a
// reader meets it only in a group an upstream carries: never in GROUP's
// count, XOVER, LISTGROUP, NEXT, LAST or xtfind of a local group. A server
// without NNTP_FEEDER does not claim at start to be asking a feeder for its
// groups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"

namespace {

const std::string PW = manager_password;
const char* const PLACEHOLDER_SUBJECT = "Group download in progress";

std::string article(const std::string& group, const std::string& id) {
  return "From: poster <p@example.org>\r\nNewsgroups: " + group + "\r\nSubject: about " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nbody of " +
         id + "\r\n";
}

// A server laid out as the quick start lays it out: a few local groups, no
// upstream, no CACHEDALL; the extra lines go into its torva.conf.
void start_local(torva_server& s, const std::string& extra = "") {
  s.configure("127.0.0.1:rpi:::*\n", extra);
  s.dir.write("work/active.dat", "TORVA V4.0\nlocal.test 0 1 y\nmisc.test 0 1 y\n");
  s.dir.write_private("work/kestrick.pass", PW + "\n");
  s.start();
}

struct reader {
  int fd = -1;
  explicit reader(torva_server& s) {
    fd = s.connect();
    if (fd >= 0) tcp_read_line(fd, reply_wait_ms);
  }
  ~reader() {
    if (fd >= 0) close(fd);
  }
  std::string line(const std::string& command) { return ask(fd, command + "\r\n"); }
  std::string all(const std::string& command) { return ask_all(fd, command + "\r\n"); }
};

// What a reader sees of a group without a placeholder, empty and then with
// one article: the numbers start at the group's first, the count is the
// articles, and every listing holds the stored article alone.
void expect_only_stored(torva_server& s, const std::string& group, int first) {
  SCOPED_TRACE(group);
  const std::string low = std::to_string(first), before = std::to_string(first - 1);
  reader r(s);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(r.line("GROUP " + group), "211 0 " + low + " " + before + " " + group + " selected\r\n");
  EXPECT_EQ(r.all("LISTGROUP " + group), "211 Article list follows\r\n.\r\n");
  std::string empty = r.all("XOVER " + before + "-" + low);
  EXPECT_EQ(empty.rfind("224 ", 0), 0u) << empty;
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 2) << empty;
  EXPECT_EQ(r.line("HEAD " + before).substr(0, 4), "423 ");
  std::string id = "<first@" + group + ">";
  ASSERT_EQ(ihave(r.fd, id, article(group, id)), "235 article transferred ok\r\n");

  EXPECT_EQ(r.line("GROUP " + group), "211 1 " + low + " " + low + " " + group + " selected\r\n");
  std::string xover = r.all("XOVER 0-" + low);
  EXPECT_EQ(xover.rfind("224 ", 0), 0u) << xover;
  EXPECT_EQ(xover.find(PLACEHOLDER_SUBJECT), std::string::npos) << xover;
  EXPECT_NE(xover.find("\r\n" + low + "\tabout " + id + "\t"), std::string::npos) << xover;
  EXPECT_EQ(std::count(xover.begin(), xover.end(), '\n'), 3) << xover;
  EXPECT_EQ(r.all("LISTGROUP " + group), "211 Article list follows\r\n" + low + "\r\n.\r\n");
  EXPECT_EQ(r.line("STAT " + low).substr(0, 4), "223 ");
  EXPECT_EQ(r.line("LAST"), "422 no previous article in this group\r\n");
  EXPECT_EQ(r.line("NEXT"), "421 no next article in this group\r\n");
  EXPECT_EQ(r.line("ARTICLE " + before).substr(0, 4), "423 ");
  std::string found = r.all("xtfind 0-" + low + " download");
  EXPECT_EQ(found.find(PLACEHOLDER_SUBJECT), std::string::npos) << found;
  EXPECT_NE(r.all("LIST ACTIVE " + group).find(group + " " + low + " " + low + " y\r\n"), std::string::npos);
}

TEST(new_group_e2e, a_group_made_at_run_time_without_upstream_holds_its_articles_alone) {
  torva_server s;
  start_local(s);
  reader m(s);
  ASSERT_GE(m.fd, 0);
  ASSERT_TRUE(has(manager_fcmd(m.fd, "newgroup local.new y"), manager_done));
  // A group made at run time numbers from 3; one of active.dat from 2.
  expect_only_stored(s, "local.new", 3);
  expect_only_stored(s, "local.test", 2);
  std::string log = s.log();
  EXPECT_FALSE(has(log, "Not many groups found")) << log;
  EXPECT_FALSE(has(log, "getgroups")) << log;
}

// With an upstream that carries up.*, a group of it not yet fetched shows
// the placeholder that starts its fetch; the local groups still show none.
TEST(new_group_e2e, only_a_group_an_upstream_carries_shows_the_placeholder) {
  int closed = tcp_free_port();
  ASSERT_GT(closed, 0);
  torva_server s;
  start_local(s, "NNTP_FEEDER 127.0.0.1:" + std::to_string(closed) + " up.*\n");
  reader m(s);
  ASSERT_GE(m.fd, 0);
  ASSERT_TRUE(has(manager_fcmd(m.fd, "newgroup up.new y"), manager_done));
  ASSERT_TRUE(has(manager_fcmd(m.fd, "newgroup local.new y"), manager_done));
  expect_only_stored(s, "local.new", 3);

  reader r(s);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(r.line("GROUP up.new"), "211 1 2 2 up.new selected\r\n");
  std::string xover = r.all("XOVER 2-2");
  EXPECT_NE(xover.find("2\t" + std::string(PLACEHOLDER_SUBJECT)), std::string::npos) << xover;
  // A feeder is named, so the start asked it for the group list.
  EXPECT_TRUE(has(s.log(), "Not many groups found, trying to get them from the feeder")) << s.log();
}

}  // namespace
