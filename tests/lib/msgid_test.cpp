#include "lib/msgid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// The slave number of the process as these tests set it.
namespace {
int test_slave = 0;
}  // namespace
int slave_id() { return test_slave; }

namespace {

constexpr const char* MYNAME = "News.Example.com";

std::string hex_now(time_t t) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(t));
  return text;
}

// What a process puts between the time (and counter) and the '@'.
std::string mark_of(const std::string& id) {
  size_t at = id.find('@');
  size_t start = id.find_first_not_of("0123456789abcdef$", 1);
  return id.substr(start, at - start);
}

// Waits for a second in which this process made no id yet; returns it.
time_t next_second() {
  time_t before = now();
  while (now() == before) usleep(1000);
  return now();
}

class MsgId : public ::testing::Test {
 protected:
  temp_dir dir;
  void configure(const std::string& more = "") {
    test_config(dir, std::string("MYNAME ") + MYNAME + "\n" + more);
  }
  void SetUp() override {
    test_slave = 0;
    set_expire_mode(0);
    configure();
  }
};

// Ids made in one second: the first plain, then $1, $2 after the time.
TEST_F(MsgId, SameSecondIdsCarryACounter) {
  std::vector<std::string> ids;
  time_t second;
  do {
    second = next_second();
    ids.clear();
    for (int i = 0; i < 3; i++) ids.push_back(make_message_id());
  } while (now() != second);
  std::string hex = hex_now(second);
  EXPECT_EQ(ids[0], "<" + hex + "@" + MYNAME + ">");
  EXPECT_EQ(ids[1], "<" + hex + "$1@" + MYNAME + ">");
  EXPECT_EQ(ids[2], "<" + hex + "$2@" + MYNAME + ">");

  test_slave = 3;
  EXPECT_EQ(mark_of(make_message_id()), "_3");
}

TEST_F(MsgId, IdsOfTheSameProcessNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; i++) EXPECT_TRUE(seen.insert(make_message_id()).second);
}

TEST_F(MsgId, HostComesFromThePathStamp) {
  struct Case {
    std::string stamp;  // "" = unset
    std::string path_host;
    std::string id_host;
  };
  const Case cases[] = {
      {"", MYNAME, MYNAME},
      {"stamp.example!x", "stamp.example!x", "stamp.example"},
      {"a.example|b.example!c", "a.example|b.example!c", "a.example"},
      {"nodot", "nodot", MYNAME},
      {"nodot!other.example", "nodot!other.example", MYNAME},
  };
  for (const Case& c : cases) {
    configure(c.stamp.empty() ? "" : "PATH_STAMP " + c.stamp + "\n");
    EXPECT_EQ(path_host(), c.path_host) << c.stamp;
    std::string id = make_message_id();
    EXPECT_EQ(id.substr(id.find('@')), "@" + c.id_host + ">") << c.stamp;
  }
  EXPECT_STREQ(xref_host(), MYNAME);
  EXPECT_STREQ(build_tag(), "T500");
}

TEST_F(MsgId, EveryRoleHasItsOwnMark) {
  struct Case {
    int slave;
    int readonly_id;
    int expire;
    const char* mark;
  };
  const Case cases[] = {
      {0, 0, 0, ""},      {3, 0, 0, "_3"},     {0, 2, 0, "_r2"},
      {1, 2, 0, "_1_r2"}, {0, 0, 1, "_e"},
  };
  for (const Case& c : cases) {
    test_slave = c.slave;
    set_expire_mode(c.expire);
    configure(c.readonly_id ? "READONLY_ID " + std::to_string(c.readonly_id) + "\n" : "");
    EXPECT_EQ(mark_of(make_message_id()), c.mark) << c.slave << " " << c.readonly_id;
  }
}

// The processes of one server, each making its first id at the same moment:
// master, slaves, read-only servers (with and without slave numbers) and the
// expire process must all differ.
TEST_F(MsgId, ConcurrentProcessesNeverCollide) {
  struct Role {
    int slave, readonly_id, expire;
  };
  const Role roles[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0},
                        {0, 2, 0}, {1, 1, 0}, {2, 1, 0}, {0, 0, 1}};
  {
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (const Role& r : roles) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        // One second for all: the case that matters, whatever the load.
        now_set_source([]() -> time_t { return 1800000000; });
        test_slave = r.slave;
        set_expire_mode(r.expire);
        // A file of its own: the others read theirs at the same time.
        static std::string conf;
        conf = dir.write("role" + std::to_string(children.size()) + ".conf",
                         std::string("MYNAME ") + MYNAME + "\nREADONLY_ID " +
                             std::to_string(r.readonly_id) + "\n");
        config_file_set(conf.c_str());
        config_read();
        std::string id = make_message_id();
        ssize_t n = write(fds[1], id.data(), id.size());
        _exit(n == ssize_t(id.size()) ? 0 : 1);
      }
      close(fds[1]);
      pipes.push_back(fds[0]);
      children.push_back(pid);
    }
    std::set<std::string> ids;
    std::set<std::string> seconds;
    for (size_t i = 0; i < children.size(); i++) {
      int status;
      waitpid(children[i], &status, 0);
      char text[600];
      ssize_t n = read(pipes[i], text, sizeof text);
      close(pipes[i]);
      ASSERT_GT(n, 0);
      std::string id(text, size_t(n));
      ids.insert(id);
      seconds.insert(id.substr(1, id.find_first_not_of("0123456789abcdef", 1) - 1));
      EXPECT_EQ(id.find('$'), std::string::npos) << id;  // each its first id
    }
    EXPECT_EQ(ids.size(), std::size(roles));
    EXPECT_EQ(seconds.size(), 1u);
  }
}

// The one id test of everything taken in: "<local@domain>" as articles
// passed between servers must carry it, short enough for the history.
TEST(MsgIdCheck, TakesOnlyLocalAtDomainTheHistoryCanHold) {
  struct Case {
    std::string id;
    const char* reason;  // null: well formed
  } cases[] = {
      {"<a@b>", nullptr},
      {"<part.one$2_x@news.example.com>", nullptr},
      {"<!#$%&'*+-/=?^_`{|}~@x>", nullptr},
      {"<\"quoted local\"@x>", "Blank or control character in MID"},
      {"<\"q@t\\\"\\\\\"@x>", nullptr},  // "q@t\"\\" quoted, pairs inside
      {"<a@[10.0.0.1]>", nullptr},
      {"<a@[]>", nullptr},
      {"<" + std::string(93, 'x') + "@c>", nullptr},  // 97 characters
      {"<" + std::string(94, 'x') + "@c>", "MessageID is too long"},
      {"", "Missing MessageID"},
      {"a@b>", "Missing opening angle bracket"},
      {"<a@b", "Closing angle bracket missing"},
      {"<a>b@c>", "Closing angle bracket at 3th char of MID"},
      {"<>", "Empty MessageID"},
      {"<a b@c>", "Blank or control character in MID"},
      {"<a\tb@c>", "Blank or control character in MID"},
      {"<a\x7f@c>", "Blank or control character in MID"},
      {"<\xc3\xa9t\xc3\xa9@c>", "8-bit character in MID"},
      {"<a<b@c>", "Opening angle bracket inside MID"},
      {"<abc>", "No @ in MID"},
      {"<a@b@c>", "More than one @ in MID"},
      {"<@b>", "Bad local part of MID"},
      {"<.a@b>", "Bad local part of MID"},
      {"<a.@b>", "Bad local part of MID"},
      {"<a..b@c>", "Bad local part of MID"},
      {"<a(b)@c>", "Bad local part of MID"},
      {"<\"\"@c>", "Bad local part of MID"},
      {"<\"a\\b\"@c>", "Bad local part of MID"},
      {"<\"a\"b@c>", "Bad local part of MID"},
      {"<\"open@c>", "Bad local part of MID"},
      {"<a@>", "Bad domain part of MID"},
      {"<a@b.>", "Bad domain part of MID"},
      {"<a@b..c>", "Bad domain part of MID"},
      {"<a@b,c>", "Bad domain part of MID"},
      {"<a@[b]c>", "Bad domain part of MID"},
      {"<a@[b[c]>", "Bad domain part of MID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const char* reason = "";
    EXPECT_EQ(msgid_check(c.id.c_str(), &reason), c.reason == nullptr);
    if (c.reason) {
      EXPECT_STREQ(reason, c.reason);
    }
  }
}

// The ids this server makes pass its own test.
TEST_F(MsgId, MadeIdsPassTheCheck) {
  const char* reason = "";
  for (int i = 0; i < 3; i++) EXPECT_TRUE(msgid_check(make_message_id(), &reason)) << reason;
}

}  // namespace
