// End-to-end: the time-of-day schedules of a downstream server D against a
// real upstream U (both torva on loopback). Schedules of "* *" match every
// minute, so D's first pass runs them: UPDATE_AT fetches the cached groups,
// UPDATE_GROUPS1 the cached groups it names, and GROUPS_AT asks the
// upstream for its group list through the command queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"

namespace {

// The code of ARTICLE for the id at the server.
std::string code_at(torva_server& s, const std::string& id) {
  int fd = s.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  std::string code = ask_all(fd, "ARTICLE " + id + "\r\n").substr(0, 3);
  close(fd);
  return code;
}

TEST(sched_e2e, schedules_fetch_groups_and_the_group_list_from_the_upstream) {
  torva_server u, d;
  const std::vector<std::string> groups = {"g1", "h1"};
  u.configure(open_rules, "MYNAME upstream.test\nCACHEDALL true\n");
  u.dir.write("work/active.dat", active_of(groups, true));
  u.start();
  std::vector<std::string> articles;
  for (const std::string& g : groups)
    for (int k = 1; k <= 3; k++) articles.push_back(make_article(g, k));
  ASSERT_EQ(stream_in(u, articles), 6);

  d.configure(open_rules, "MYNAME down.test\n" + prompt_log + "NNTP_FEEDER 127.0.0.1:" +
                              std::to_string(u.port) +
                              "\nUPDATE_AT * *\nUPDATE_GROUPS1 h* * *\nGROUPS_AT * *\n");
  d.dir.write("work/active.dat", active_of(downstream_groups(groups), true));
  d.start();

  ASSERT_TRUE(wait_log(d, "suck: Scheduling UPDATE hour=")) << d.log();
  EXPECT_TRUE(wait_log(d, "suck: update_groupsN  {h1}")) << d.log();
  EXPECT_TRUE(wait_log(d, "cmdq: Processing next background command (getgroups 0)")) << d.log();
  EXPECT_TRUE(wait_log(d, "suck: list sent")) << d.log();
  // Both groups' articles arrive and read back from D.
  for (const std::string& g : groups) {
    EXPECT_TRUE(wait_log(d, "suck: Articles fetched " + g + " 3 ")) << g << d.log();
    for (int k = 1; k <= 3; k++) EXPECT_EQ(code_at(d, article_id(g, k)), "220") << g << k;
  }
  // The filler groups have nothing upstream: none was fetched from it.
  EXPECT_EQ(d.log().find("suck: Articles fetched local.filler"), std::string::npos);
}

}  // namespace
