// End-to-end: the processes of one server answer as one. jorsil starts a
// master and two slaves; after each change of a group on the master (an
// article killed, a peer's cancel, a master killed and started again, a
// group purged, a group cached) every process and jorsil's own port answer
// GROUP, HEAD, XOVER, LISTGROUP, LIST ACTIVE and the listing words as the
// master does within a few seconds. And the group words are on disk once answered: a
// master SIGKILLed right after rmgroup's or undelete's answer comes back
// with the change.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/process_group.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

// How long the processes may take to agree: a notice goes out within a
// fraction of a second; the margin is for a loaded machine.
constexpr int agree_ms = 5000;

struct agree_group : process_group {
  // An article from a peer, straight at the master's port: the IHAVE answer.
  std::string offer(const std::string& id, const std::string& group, const std::string& extra = "",
                    const std::string& path = "peer!not-for-mail") {
    int fd = tcp_connect(base);
    if (fd < 0) return "(no connection)";
    tcp_read_line(fd, 10000);
    std::string got = ihave(fd, id,
                            "Path: " + path + "\r\nFrom: poster@agree.example\r\nNewsgroups: " + group +
                                "\r\nSubject: agree " + id + "\r\nMessage-ID: " + id + "\r\nDate: " +
                                date_now() + "\r\n" + extra + "\r\nbody of " + id + "\r\n");
    close(fd);
    return got;
  }

  // What one port answers about a group, each answer whole; without
  // listing, GROUP and LIST ACTIVE alone.
  std::string view(int at, const std::string& group, bool listing = true) {
    int fd = tcp_connect(at);
    if (fd < 0) return "(no connection)";
    tcp_read_line(fd, 10000);
    std::string seen = ask(fd, "GROUP " + group + "\r\n");
    if (listing) {
      // On the other ports each number of the range is read as a reader
      // does: a missing one must move no slave's low of its own while the
      // master's stays. Whether a slave still serves an article killed or
      // cancelled on the master is the cancel's matter, not compared here.
      long low = 0, high = -1;
      std::sscanf(seen.c_str(), "211 %*d %ld %ld", &low, &high);
      for (long n = low; at != base && n <= high; n++) ask_all(fd, "HEAD " + std::to_string(n) + "\r\n");
      seen += ask_all(fd, "XOVER " + std::to_string(low) + "-" + std::to_string(high) + "\r\n");
      seen += ask_all(fd, "LISTGROUP " + group + "\r\n");
    }
    seen += ask_all(fd, "LIST ACTIVE " + group + "\r\n");
    close(fd);
    return seen;
  }

  // The ports whose view of the group differs from the master's, with the
  // views; "" once all agree within agree_ms. The master's view comes
  // first.
  std::string disagree(const std::string& group, bool listing = true) {
    std::string differ;
    wait_for([&] {
      std::string master = view(base, group, listing);
      differ.clear();
      std::vector<std::pair<std::string, int>> ports = {{"S1", base + 1}, {"S2", base + 2}, {"jorsil", port}};
      for (const auto& [name, at] : ports) {
        std::string other = view(at, group, listing);
        if (other != master) differ += "\n" + name + ":\n" + other;
      }
      if (!differ.empty()) differ = "master:\n" + master + differ;
      return differ.empty();
    }, agree_ms);
    return differ;
  }

  // The GROUP answer of the master.
  std::string master_group(const std::string& group) {
    int fd = tcp_connect(base);
    if (fd < 0) return "(no connection)";
    tcp_read_line(fd, 10000);
    std::string got = ask(fd, "GROUP " + group + "\r\n");
    close(fd);
    return got;
  }

  std::string word(const std::vector<std::string>& args) { return kestrick_run(dir, args).out; }

  // Kills the master and waits until jorsil's new one greets and its
  // slaves linked to it again.
  bool master_killed_and_back() {
    int master = master_pid();
    if (master <= 0) return false;
    size_t before = count_of(jlog(), "Restarting missing slave process");
    kill(master, SIGKILL);
    if (!wait_for([&] { return count_of(jlog(), "Restarting missing slave process") > before; }, 20000))
      return false;
    return slave_answers(0) && up();
  }

  // The master's id: the handle jorsil logged last after starting "-s 0".
  int master_pid() const {
    std::string log = jlog();
    int pid = -1;
    for (size_t at = log.find(" -s 0 "); at != std::string::npos; at = log.find(" -s 0 ", at + 1)) {
      size_t handle = log.find("Handle ", at);
      if (handle != std::string::npos) pid = std::atoi(log.c_str() + handle + 7);
    }
    return pid;
  }

  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST(group_agree, every_process_answers_as_the_master_after_kills_cancels_a_restart_and_a_purge) {
  agree_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  for (const char* name : {"t.agree", "t.gone"})
    ASSERT_NE(g.word({"-s", "0", "newgroup", name, "y"}).find("281 Completed"), std::string::npos);
  for (int i = 1; i <= 7; i++)
    ASSERT_EQ(g.offer("<a" + std::to_string(i) + "@agree.test>", "t.agree"), "235 article transferred ok\r\n");
  ASSERT_EQ(g.offer("<gone1@agree.test>", "t.gone"), "235 article transferred ok\r\n");
  EXPECT_EQ(g.disagree("t.agree"), "");
  std::string first = g.master_group("t.agree");
  ASSERT_EQ(first.substr(0, 6), "211 7 ") << first;
  int low = std::atoi(first.c_str() + 6);
  EXPECT_EQ(first, "211 7 " + std::to_string(low) + " " + std::to_string(low + 6) + " t.agree selected\r\n");

  // Killed by the manager, in the middle and at each end.
  for (int number : {low + 3, low, low + 6}) {
    SCOPED_TRACE("killone " + std::to_string(number));
    std::string out = g.word({"-s", "0", "killone", "t.agree", std::to_string(number)});
    ASSERT_NE(out.find("281 Completed"), std::string::npos) << out;
    EXPECT_EQ(g.disagree("t.agree"), "");
  }
  EXPECT_EQ(g.master_group("t.agree").substr(0, 6), "211 4 ");

  // The master killed and started again by jorsil: its start may correct
  // the ranges it left, and the slaves that stayed up must follow.
  ASSERT_TRUE(g.master_killed_and_back()) << g.jlog();
  EXPECT_EQ(g.disagree("t.agree"), "");
  // The next article, once more after a restart.
  ASSERT_EQ(g.offer("<a8@agree.test>", "t.agree"), "235 article transferred ok\r\n");
  EXPECT_EQ(g.disagree("t.agree"), "");

  // A group deleted, then purged from the table.
  std::string out = g.word({"-s", "0", "rmgroup", "t.gone"});
  ASSERT_NE(out.find("1 groups marked for delete"), std::string::npos) << out;
  EXPECT_EQ(g.disagree("t.gone"), "");
  out = g.word({"-s", "0", "purgegroups", "t.gone"});
  ASSERT_NE(out.find("Group deleted {t.gone}"), std::string::npos) << out;
  EXPECT_EQ(g.disagree("t.gone"), "");
  EXPECT_EQ(g.view(g.base, "t.gone").substr(0, 4), "411 ");

  // A peer's cancel (a Path long enough not to count as local) changes the
  // master's count, and every process's with it. Which articles a slave
  // still serves after a peer's cancel is the cancel's own matter: only the
  // numbers are compared here.
  ASSERT_EQ(g.offer("<c5@agree.test>", "t.agree", "Control: cancel <a5@agree.test>\r\n",
                    "far!hop!peer!not-for-mail"),
            "235 article transferred ok\r\n");
  EXPECT_TRUE(wait_for([&] { return g.master_group("t.agree").substr(0, 6) == "211 4 "; }, agree_ms))
      << g.master_group("t.agree");
  EXPECT_EQ(g.disagree("t.agree", false), "");

  // The listing words answer the same through any process.
  out = g.word({"-s", "0", "cached", "t.agree", "30"});
  ASSERT_NE(out.find("1 groups cached"), std::string::npos) << out;
  for (const char* listing : {"showcached", "showgroups", "morethan"}) {
    SCOPED_TRACE(listing);
    std::string master = g.word({"-s", "0", listing});
    EXPECT_NE(master.find("t.agree"), std::string::npos) << master;
    for (const char* slave : {"1", "2"}) EXPECT_EQ(g.word({"-s", slave, listing}), master);
  }
  EXPECT_NE(g.word({"-s", "2", "showcached"}).find("days 30"), std::string::npos);
}

// rmgroup and undelete are on disk when answered: the master killed at
// once comes back with the change, and so does every process.
TEST(group_agree, a_master_killed_right_after_rmgroup_or_undelete_keeps_the_change) {
  agree_group g;
  g.configure();
  g.start();
  ASSERT_TRUE(g.up()) << g.jlog() << g.master_log();
  ASSERT_NE(g.word({"-s", "0", "newgroup", "t.kept", "y"}).find("281 Completed"), std::string::npos);
  ASSERT_EQ(g.offer("<k1@agree.test>", "t.kept"), "235 article transferred ok\r\n");
  struct Step {
    std::vector<std::string> word;
    std::string answer;
    std::string group;  // the master's GROUP answer after it came back
  };
  const Step steps[] = {
      {{"-s", "1", "rmgroup", "t.kept"}, "1 groups marked for delete", "411 "},
      {{"-s", "2", "undelete", "t.kept"}, "1 groups marked for undelete", "211 1 "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.word[2]);
    std::string out = g.word(s.word);
    ASSERT_NE(out.find(s.answer), std::string::npos) << out;
    ASSERT_NE(out.find("281 Completed"), std::string::npos) << out;
    ASSERT_TRUE(g.master_killed_and_back()) << g.jlog();
    EXPECT_EQ(g.master_group("t.kept").substr(0, s.group.size()), s.group);
    EXPECT_EQ(g.disagree("t.kept"), "");
  }
}

}  // namespace
