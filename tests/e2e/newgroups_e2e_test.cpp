// End-to-end: NEWGROUPS answers from the creation times. A group created by
// an incoming article (NEWGROUP_AUTO) is listed for a time before its
// creation and not after; groups created earlier are not; the times survive
// a restart through active.times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/torva_server.h"

namespace {

using namespace std::chrono_literals;

const std::string groups =
    "TORVA V4.0\n"
    "comp.old 5 3 y c 0 0 3 0 0 0 1 100 0\n"
    "comp.untimed 5 3 y c 0 0 3 0 0 0 2 100 0\n";

// "yymmdd hhmmss GMT" of t.
std::string gmt_words(time_t t) {
  struct tm fields {};
  gmtime_r(&t, &fields);
  char text[32];
  strftime(text, sizeof text, "%y%m%d %H%M%S GMT", &fields);
  return text;
}

// The group names a NEWGROUPS reply lists.
std::set<std::string> listed(const std::string& reply) {
  EXPECT_EQ(reply.rfind("231 list of new newsgroups follows\r\n", 0), 0u) << reply;
  std::set<std::string> names;
  std::istringstream in(reply);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != ".\r") names.insert(line.substr(0, line.find(' ')));
  return names;
}

struct newgroups_server : torva_server {
  int fd = -1;
  void open() {
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "200 ");
  }
  void restart() {
    close(fd);
    ASSERT_TRUE(stop());
    open();
  }
  // One article to a group by TAKETHIS; true when taken.
  bool post_to(const std::string& group, const std::string& tag) {
    int c = connect();
    EXPECT_GE(c, 0);
    tcp_read_line(c, 5000);
    EXPECT_EQ(ask(c, "MODE STREAM\r\n").substr(0, 4), "203 ");
    std::string id = "<" + tag + "@test.example>";
    tcp_send(c, "TAKETHIS " + id + "\r\nPath: peer.example!not-for-mail\r\n"
                "From: tester@test.example\r\nNewsgroups: " + group +
                "\r\nSubject: new group\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
                "\r\n\r\nA body line.\r\n.\r\n");
    std::string reply = tcp_read_line(c, 10000);
    close(c);
    return reply.rfind("239 ", 0) == 0;
  }
  ~newgroups_server() {
    if (fd >= 0) close(fd);
  }
};

TEST(newgroups_e2e, lists_groups_created_after_the_time_only) {
  newgroups_server s;
  s.configure("127.0.0.1:rpi:::*\n", "NEWGROUP_AUTO true\n");
  s.dir.write("work/active.dat", groups);
  s.dir.write("work/active.times", "comp.old 883612800 news\n");
  s.open();

  std::this_thread::sleep_for(1100ms);
  time_t between = time(nullptr);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(s.post_to("alt.brand.new", "n1"));

  using names = std::set<std::string>;
  EXPECT_EQ(listed(ask_all(s.fd, "NEWGROUPS " + gmt_words(between) + "\r\n")),
            names{"alt.brand.new"});
  // From a day after comp.old: the groups made at start and the new one;
  // comp.untimed has no creation time at all.
  EXPECT_EQ(listed(ask_all(s.fd, "NEWGROUPS 980102 000000 GMT\r\n")),
            (names{"control", "control.cancel", "alt.brand.new"}));
  EXPECT_EQ(listed(ask_all(s.fd, "NEWGROUPS 970101 000000 GMT\r\n")),
            (names{"comp.old", "control", "control.cancel", "alt.brand.new"}));
  EXPECT_EQ(ask_all(s.fd, "NEWGROUPS " + gmt_words(time(nullptr) + 5) + "\r\n"),
            "231 list of new newsgroups follows\r\n.\r\n");

  // The creation went into active.times with its creator.
  std::string times = ask_all(s.fd, "LIST ACTIVE.TIMES\r\n");
  size_t at = times.find("\r\nalt.brand.new ");
  ASSERT_NE(at, std::string::npos) << times;
  std::string line = times.substr(at + 2, times.find("\r\n", at + 2) - at - 2);
  EXPECT_EQ(line.substr(line.rfind(' ')), " NEWGROUP_AUTO");
  long created = std::stol(line.substr(line.find(' ') + 1));
  EXPECT_GT(created, long(between));
  EXPECT_LE(created, long(time(nullptr)));

  // After a restart the times come back from active.times.
  s.restart();
  EXPECT_EQ(listed(ask_all(s.fd, "NEWGROUPS " + gmt_words(between) + "\r\n")),
            names{"alt.brand.new"});
}

}  // namespace
