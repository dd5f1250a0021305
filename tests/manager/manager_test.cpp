// The manager protocol: splitting the fcmd line, the password check (plain,
// hashed, wrong, none configured), the framing of the answers, the order of
// the word lookup and what reaches the log.
#include "manager/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/lib_text.h"
#include "lib/manager_password.h"
#include "lib/nntp_wait.h"
#include "lib/user_password.h"
#include "server/chan.h"
#include "server/login_fail.h"
#include "tests/support/tcp_client.h"
#include "tests/server/ncmd_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// The word tables of this program: they record every lookup and know
// "status" in the rest of the first table and "fixtimes" in the second.
struct lookup {
  std::string where;
  std::string word;
  std::string args;
};
std::vector<lookup> lookups;

}  // namespace

int manager_words(int ch, const manager_line& m, manager_section section) {
  const char* where = section == manager_section::first ? "first" : "rest";
  lookups.push_back({where, m.word, std::string(m.arg1) + "|" + m.arg2 + "|" + m.arg3});
  if (section == manager_section::rest && std::string(m.word) == "status") {
    chan_puts(ch, "Status line\r\n");
    return 1;
  }
  return 0;
}

int manager_maintenance(int ch, const char* word, const char* arg1) {
  lookups.push_back({"maintenance", word, arg1});
  if (std::string(word) != "fixtimes") return 0;
  chan_puts(ch, "Fixing times\r\n");
  return 1;
}

namespace {

const std::string refused =
    "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n"
    "281 Completed\r\n";
// The log keeps the file it opened first: one directory for the whole
// program, so that it outlives every test.
std::string log_setting() {
  static temp_dir logs;
  return "LOGDIR " + logs.path + "\n";
}

const std::string unknown = "181 Unknown Manager command, try HELP\r\n281 Completed\r\n";

TEST(manager_split, words_arguments_and_case) {
  struct Case {
    const char* line;
    const char* word;
    const char* arg1;
    const char* arg2;
    const char* arg3;
  };
  const Case cases[] = {
      {"fcmd pw STATUS", "status", "", "", ""},
      {"fcmd pw", "", "", "", ""},
      {"fcmd pw cached rec.* 30 ", "cached", "rec.*", "30", ""},
      {"fcmd\tpw  \t newgroup Alt.Test m Me some text", "newgroup", "Alt.Test", "m", "Me"},
  };
  for (const Case& c : cases) {
    manager_line m;
    manager_split(c.line, &m);
    EXPECT_STREQ(m.word, c.word) << c.line;
    EXPECT_STREQ(m.arg1, c.arg1) << c.line;
    EXPECT_STREQ(m.arg2, c.arg2) << c.line;
    EXPECT_STREQ(m.arg3, c.arg3) << c.line;
    EXPECT_EQ(m.line, c.line);
  }
}

TEST(manager_split, words_are_cut_at_99_characters) {
  std::string line = "fcmd pw " + std::string(150, 'W') + " " + std::string(120, 'a');
  manager_line m;
  manager_split(line.c_str(), &m);
  EXPECT_EQ(std::string(m.word), std::string(99, 'w'));
  EXPECT_EQ(std::string(m.arg1), std::string(99, 'a'));
}

// The argument text as kestrick sends it ends in a blank, which the chopped
// rest removes.
TEST(manager_split, kestrick_rest_loses_its_trailing_blank) {
  const char* line = "fcmd pw copy_thread from to <a@b> ";
  EXPECT_STREQ(lib_rest(line, 5), "<a@b> ");
  EXPECT_STREQ(lib_rest_chop(line, 5), "<a@b>");
}

TEST(manager_login_check, plain_hashed_and_wrong) {
  temp_dir dir;
  test_config(dir, log_setting());
  ASSERT_EQ(manager_password_set("secret"), 1);
  const int code = 1234;
  std::string hashed = std::to_string(user_password_hash(code, "secret"));
  std::string other = std::to_string(user_password_hash(code + 1, "secret"));
  ASSERT_NE(hashed, other);
  struct Case {
    std::string given;
    manager_login expect;
  };
  const Case cases[] = {
      {"secret", manager_login::plain},
      {"Secret", manager_login::refused},
      {"secre", manager_login::refused},
      {"secrets", manager_login::refused},
      {"", manager_login::refused},
      {hashed, manager_login::hashed},
      {" " + hashed + "x", manager_login::hashed},
      {other, manager_login::refused},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_login_check(c.given.c_str(), code), c.expect) << c.given;

  // A password of digits only is taken by the plain comparison first.
  ASSERT_EQ(manager_password_set("424242"), 1);
  EXPECT_EQ(manager_login_check("424242", code), manager_login::plain);
  // A new password counts at the next check.
  EXPECT_EQ(manager_login_check("secret", code), manager_login::refused);
}

// Without a usable kestrick.pass and no setting the password is empty, and
// nothing is accepted: not the empty word, nor the hash of the empty text.
TEST(manager_login_check, empty_manager_password_accepts_nothing) {
  temp_dir dir;
  test_config(dir, log_setting() + "WORKAREA " + dir.file("no/such/dir") + "\n");
  ASSERT_STREQ(manager_password(), "");
  const int code = 77;
  std::string hashed = std::to_string(user_password_hash(code, ""));
  for (const std::string& given : {std::string(""), hashed, std::string("0")})
    EXPECT_EQ(manager_login_check(given.c_str(), code), manager_login::refused) << given;
}

struct manager_cmd : ncmd_test {
  void SetUp() override {
    setup("127.0.0.1:rp:::*\n", "");
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
    lookups.clear();
  }
};

TEST_F(manager_cmd, login_gives_the_same_hash_code_each_time) {
  std::string expect = "388 " + std::to_string(chan_hash_code(ch)) + " is hash code\r\n";
  EXPECT_EQ(cmd("fcmd_login"), expect);
  EXPECT_EQ(cmd("FCMD_LOGIN extra words"), expect);
}

TEST_F(manager_cmd, answers_are_framed_by_281_completed) {
  std::string hashed = std::to_string(user_password_hash(chan_hash_code(ch), "Pa55word"));
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"fcmd Pa55word STATUS", "Status line\r\n281 Completed\r\n"},
      {"fcmd " + hashed + " status", "Status line\r\n281 Completed\r\n"},
      {"fcmd Pa55word fixtimes", "Fixing times\r\n281 Completed\r\n"},
      {"fcmd Pa55word", unknown},
      {"fcmd Pa55word nosuchword", unknown},
      {"fcmd pa55word status", refused},
      {"fcmd", refused},
      {"fcmd " + std::to_string(user_password_hash(chan_hash_code(ch), "pa55word")) + " status",
       refused},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd(c.line), c.reply) << c.line;
  // The connection stays open after a refusal and proving the password makes
  // no server link of it.
  EXPECT_EQ(cmd("fcmd Pa55word status"), "Status line\r\n281 Completed\r\n");
  EXPECT_EQ(chan_is_trusted(ch), 0);
}

TEST_F(manager_cmd, the_fifth_wrong_password_closes_the_connection) {
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(cmd("fcmd " + std::to_string(i) + " status"), refused);
    EXPECT_EQ(nntp_closing(ch), 0) << i;
  }
  // A right password in between counts for nothing either way.
  EXPECT_EQ(cmd("fcmd Pa55word status"), "Status line\r\n281 Completed\r\n");
  EXPECT_EQ(cmd("fcmd 5 status"), refused);
  EXPECT_NE(nntp_closing(ch), 0);
}

// A guesser that reconnects after every fifth wrong password still meets
// the lock-out of its address: from the sixth wrong password on, nothing
// it sends is looked at, the right password included, while another
// address and the server's own links go on as before.
struct manager_lock : ncmd_test {
  void SetUp() override {
    setup("*:rp:::*\n", "");
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
    lookups.clear();
  }
  // A new connection from the address in place of the fixture's channel.
  void reconnect(const char* address) {
    close_channel();
    int server = -1;
    ASSERT_TRUE(tcp_pair(&client, &server));
    ch = nntp_adopt(server, address, nullptr);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(tcp_read_line(client, 2000).substr(0, 3), "200");
  }
  std::string hashed() {
    return std::to_string(user_password_hash(chan_hash_code(ch), "Pa55word"));
  }
};

TEST_F(manager_lock, wrong_passwords_lock_the_address_out_across_connections) {
  const std::string ok = "Status line\r\n281 Completed\r\n";
  reconnect("192.0.2.7");
  for (int i = 1; i <= LOGIN_LOCK_FREE + 1; i++) {
    if (nntp_closing(ch)) reconnect("192.0.2.7");
    EXPECT_EQ(cmd("fcmd " + std::to_string(100000 + i) + " status"), refused) << i;
  }
  log_capture log;
  reconnect("192.0.2.7");
  lookups.clear();
  EXPECT_EQ(cmd("fcmd Pa55word status"), refused);
  EXPECT_EQ(cmd("fcmd " + hashed() + " status"), refused);
  EXPECT_TRUE(lookups.empty());
  // Not looked at, so no password failure either, and no command line: a
  // locked-out guesser cannot fill the log.
  EXPECT_EQ(log.text().find("Password failure"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("Manager Command"), std::string::npos) << log.text();

  // Another address is not held up, in either form of the password.
  reconnect("192.0.2.8");
  EXPECT_EQ(cmd("fcmd Pa55word status"), ok);
  EXPECT_EQ(cmd("fcmd " + hashed() + " status"), ok);
  // Nor is a server link from the locked-out address: it proved the
  // password when it was made.
  reconnect("192.0.2.7");
  chan_set_trusted(ch, 1);
  EXPECT_EQ(cmd("fcmd Pa55word status"), ok);
}

TEST_F(manager_lock, the_lock_out_is_logged_with_the_address_never_the_password) {
  log_capture log;
  reconnect("192.0.2.7");
  for (int i = 1; i <= LOGIN_LOCK_FREE + 1; i++) {
    if (nntp_closing(ch)) reconnect("192.0.2.7");
    cmd("fcmd Guess" + std::to_string(i) + " status");
  }
  std::string text = log.text();
  EXPECT_NE(text.find("wrong manager passwords from 192.0.2.7, locked out for 60 seconds"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Guess"), std::string::npos) << text;
}

// The words that take only the plain password (the launcher's relays, the
// slaves' links, the web reader, the transmitter) are under the same
// lock-out, except from the server's own host, where those links come
// from; fcmd is locked out there as anywhere.
TEST_F(manager_lock, plain_only_words_are_locked_out_except_from_the_servers_own_host) {
  struct Case {
    const char* address;
    manager_login plain_word;
  };
  const Case cases[] = {
      {"192.0.2.7", manager_login::locked},
      {"127.0.0.1", manager_login::plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    login_lock_reset();
    reconnect(c.address);
    // A hashed answer is a wrong password where only the plain one goes.
    EXPECT_EQ(manager_login_try(ch, hashed().c_str(), manager_forms::plain),
              manager_login::refused);
    for (int i = 2; i <= LOGIN_LOCK_FREE + 1; i++)
      EXPECT_EQ(manager_login_try(ch, "wrong", manager_forms::plain), manager_login::refused) << i;
    EXPECT_EQ(manager_login_try(ch, "Pa55word", manager_forms::plain), c.plain_word);
    EXPECT_EQ(manager_login_try(ch, "Pa55word", manager_forms::plain_or_hashed),
              manager_login::locked);
  }
}

// fcmd is no way round an access rule that asks for a reader login.
TEST_F(manager_lock, fcmd_waits_for_the_reader_login_the_rule_asks_for) {
  setup("*:rp:bob:Secret7:*\n", "");
  const std::string gate = "480 User and password still required, authinfo command\r\n";
  EXPECT_EQ(cmd("fcmd Pa55word status"), gate);
  EXPECT_EQ(cmd("fcmd_login"), "388 " + std::to_string(chan_hash_code(ch)) + " is hash code\r\n");
  EXPECT_EQ(cmd("fcmd " + hashed() + " status"), gate);
  EXPECT_TRUE(lookups.empty());
  EXPECT_EQ(cmd("authinfo user bob"), "381 PASS required\r\n");
  EXPECT_EQ(cmd("authinfo pass Secret7"), "281 Ok\r\n");
  EXPECT_EQ(cmd("fcmd Pa55word status"), "Status line\r\n281 Completed\r\n");
}

TEST_F(manager_cmd, words_are_looked_up_in_table_order) {
  struct Case {
    std::string line;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"fcmd Pa55word fixtimes a", {"first", "maintenance"}},
      {"fcmd Pa55word status", {"first", "maintenance", "rest"}},
      {"fcmd Pa55word nosuchword", {"first", "maintenance", "rest"}},
      {"fcmd wrong status", {}},
  };
  for (const Case& c : cases) {
    lookups.clear();
    cmd(c.line);
    std::vector<std::string> order;
    for (const lookup& l : lookups) order.push_back(l.where);
    EXPECT_EQ(order, c.order) << c.line;
  }
  lookups.clear();
  cmd("fcmd Pa55word Cached rec.* 30 ");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].word, "cached");
  EXPECT_EQ(lookups[0].args, "rec.*|30|");
  EXPECT_EQ(lookups[1].args, "rec.*");
}

TEST_F(manager_cmd, the_password_never_reaches_the_log) {
  log_capture log;
  cmd("fcmd Pa55word status now");
  cmd("fcmd Guess123 status");
  std::string hashed = std::to_string(user_password_hash(chan_hash_code(ch), "Pa55word"));
  cmd("fcmd " + hashed + " status");
  std::string text = log.text();
  EXPECT_NE(text.find("Manager Command (fcmd PASSWORD status now)"), std::string::npos) << text;
  EXPECT_NE(text.find("ncmd: Password failure {XXXXX} does not match kestrick.pass"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Manager logged in using hashed password " + hashed), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Pa55word"), std::string::npos) << text;
  EXPECT_EQ(text.find("Guess123"), std::string::npos) << text;
}

}  // namespace
