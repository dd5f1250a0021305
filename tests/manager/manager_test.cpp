// The manager protocol: splitting the fcmd line, the challenge, the
// password check (plain, hashed, wrong, replayed, none configured), the framing of the answers, the order of
// the word lookup and what reaches the log.
#include "manager/manager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "lib/hmac.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/manager_key.h"
#include "lib/manager_password.h"
#include "lib/nntp_wait.h"
#include "lib/user_password.h"
#include "server/chan.h"
#include "server/login_fail.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_client.h"

namespace {

// The word tables of this program: they record every lookup and know
// "status" in the rest of the first table and "fixtimes" in the second;
// every word acts in this process alone.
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

// Every word acts in the process it reaches: there are no slaves here.
manager_reach manager_word_reach(const char*) { return manager_reach::own; }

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
  const std::string challenge(32, '7');
  const std::string words = "status ";
  std::string hashed = manager_answer("secret", manager_purpose::word, challenge, words);
  std::string other = manager_answer("secret", manager_purpose::word, std::string(32, '8'), words);
  ASSERT_EQ(hashed.size(), 64u);
  ASSERT_NE(hashed, other);
  std::string upper = hashed;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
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
      {hashed.substr(0, 63), manager_login::refused},
      {hashed + "0", manager_login::refused},
      {upper, manager_login::refused},
      {other, manager_login::refused},
      // The answers of before: the keyed hash of a seven-digit code, and
      // the six-digit hash before it.
      {hmac_sha256_hex("secret", "1234"), manager_login::refused},
      {std::to_string(user_password_hash(1234, "secret")), manager_login::refused},
      {manager_answer("secret", manager_purpose::word, challenge, "shutdown "), manager_login::refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manager_login_check(c.given.c_str(), challenge, words), c.expect) << c.given;
  // Without a challenge there is no hashed answer, only the plain password.
  EXPECT_EQ(manager_login_check(hashed.c_str(), "", words), manager_login::refused);
  EXPECT_EQ(manager_login_check("secret", "", words), manager_login::plain);

  // A password of digits only is taken by the plain comparison first.
  ASSERT_EQ(manager_password_set("424242"), 1);
  EXPECT_EQ(manager_login_check("424242", challenge, words), manager_login::plain);
  // A new password counts at the next check.
  EXPECT_EQ(manager_login_check("secret", challenge, words), manager_login::refused);
}

// Without a usable kestrick.pass and no setting the password is empty, and
// nothing is accepted: not the empty word, nor the hash of the empty text.
TEST(manager_login_check, empty_manager_password_accepts_nothing) {
  temp_dir dir;
  test_config(dir, log_setting() + "WORKAREA " + dir.file("no/such/dir") + "\n");
  ASSERT_STREQ(manager_password(), "");
  const std::string challenge(32, 'a');
  for (const std::string& given : {std::string(""), manager_answer("", manager_purpose::word, challenge, "status"), std::string("0")})
    EXPECT_EQ(manager_login_check(given.c_str(), challenge, "status"), manager_login::refused) << given;
}

// The clock of the lock-out: a test moves it a second on between wrong
// passwords, so that no bound per second holds the next one back.
time_t fake_now = 2000000000;
time_t fake_clock() { return fake_now; }

struct manager_cmd : ncmd_test {
  void SetUp() override {
    now_set_source(fake_clock);
    setup("127.0.0.1:rp:::*\n", "");
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
    login_lock_reset();
    lookups.clear();
  }
  void TearDown() override {
    login_lock_reset();
    now_set_source(nullptr);
    ncmd_test::TearDown();
  }
  // The line a second after the one before.
  std::string later(const std::string& line) {
    fake_now++;
    return cmd(line);
  }
};

// The challenge of a "388 CHALLENGE is hash code" reply, "" for another.
std::string challenge_of(const std::string& reply) {
  const std::string head = "388 ", tail = " is hash code\r\n";
  if (reply.size() != head.size() + 32 + tail.size() || reply.compare(0, 4, head) != 0 ||
      reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  return reply.substr(4, 32);
}

// Each fcmd_login gives a new challenge of 32 hex digits; none comes twice.
TEST_F(manager_cmd, login_gives_a_new_challenge_each_time) {
  std::set<std::string> seen;
  for (const char* line : {"fcmd_login", "FCMD_LOGIN extra words"})
    for (int i = 0; i < 500; i++) {
      std::string reply = cmd(line);
      std::string challenge = challenge_of(reply);
      ASSERT_TRUE(manager_challenge_form(challenge)) << reply;
      seen.insert(challenge);
    }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(manager_cmd, answers_are_framed_by_281_completed) {
  std::string key = manager_key();
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    std::string hashed_under;  // "": the line as it is; else the words, answered under this
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"", "fcmd Pa55word STATUS", "Status line\r\n281 Completed\r\n"},
      {"Pa55word", "status", "Status line\r\n281 Completed\r\n"},
      {"", "fcmd " + key + " status", "Status line\r\n281 Completed\r\n"},
      {key, "status", "Status line\r\n281 Completed\r\n"},
      {key, "status now", "Status line\r\n281 Completed\r\n"},
      {"", "fcmd Pa55word fixtimes", "Fixing times\r\n281 Completed\r\n"},
      {"", "fcmd Pa55word", unknown},
      {"", "fcmd Pa55word nosuchword", unknown},
      {"", "fcmd pa55word status", refused},
      {"", "fcmd", refused},
      {"pa55word", "status", refused},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    // The hashed answer under the secret for a new challenge.
    if (!c.hashed_under.empty())
      line = "fcmd " + manager_answer(c.hashed_under, manager_purpose::word, challenge_of(cmd("fcmd_login")), c.line) + " " + c.line;
    EXPECT_EQ(later(line), c.reply) << line;
  }
  // The connection stays open after a refusal and proving the password makes
  // no server link of it.
  EXPECT_EQ(later("fcmd Pa55word status"), "Status line\r\n281 Completed\r\n");
  EXPECT_EQ(chan_is_trusted(ch), 0);
}

// An answer proves the secret for one challenge and one command line, once:
// given again on the same connection, on another one, after a new
// challenge, before any challenge, or with other words (status made
// shutdown by a relay), it is refused, the key's as the password's. The
// answer to a challenge that a newer one replaced is refused too.
TEST_F(manager_cmd, a_recorded_answer_proves_nothing_again) {
  const std::string ok = "Status line\r\n281 Completed\r\n";
  // A new connection, no wrong password counted yet: each step below
  // refuses fewer lines than close a connection or lock its address out.
  auto fresh = [&] {
    close_channel();
    open_channel();
    login_lock_reset();
  };
  auto challenge = [&] { return challenge_of(cmd("fcmd_login")); };
  std::string key = manager_key();
  for (const std::string& secret : {std::string("Pa55word"), key}) {
    SCOPED_TRACE(secret == key ? "the key" : "the password");
    fresh();
    std::string answer = manager_answer(secret, manager_purpose::word, challenge(), "status ");
    EXPECT_EQ(later("fcmd " + answer + " status "), ok);
    // The same line again: the challenge is spent.
    EXPECT_EQ(later("fcmd " + answer + " status "), refused);
    // After a new challenge the old answer is not its answer.
    ASSERT_FALSE(challenge().empty());
    EXPECT_EQ(later("fcmd " + answer + " status "), refused);
    // On a new connection, before any challenge and after one.
    fresh();
    EXPECT_EQ(later("fcmd " + answer + " status "), refused);
    ASSERT_FALSE(challenge().empty());
    EXPECT_EQ(later("fcmd " + answer + " status "), refused);

    // The words are part of the answer: a relay that turns status into
    // shutdown, or adds an argument, holds an answer to nothing.
    fresh();
    lookups.clear();
    answer = manager_answer(secret, manager_purpose::word, challenge(), "status ");
    EXPECT_EQ(later("fcmd " + answer + " shutdown "), refused);
    EXPECT_EQ(later("fcmd " + answer + " status "), refused);  // and the challenge is spent
    answer = manager_answer(secret, manager_purpose::word, challenge(), "status ");
    EXPECT_EQ(later("fcmd " + answer + " status now "), refused);
    EXPECT_TRUE(lookups.empty());

    // A line that proves nothing spends the challenge all the same.
    fresh();
    std::string spent = challenge();
    EXPECT_EQ(later("fcmd wrong status "), refused);
    EXPECT_EQ(later("fcmd " + manager_answer(secret, manager_purpose::word, spent, "status ") + " status "), refused);
    // Only the newest challenge counts.
    std::string first = challenge();
    ASSERT_FALSE(challenge().empty());
    EXPECT_EQ(later("fcmd " + manager_answer(secret, manager_purpose::word, first, "status ") + " status "), refused);
    fresh();
    EXPECT_EQ(later("fcmd " + manager_answer(secret, manager_purpose::word, challenge(), "status ") + " status "), ok);
    // The blanks before the words do not count.
    EXPECT_EQ(later("fcmd " + manager_answer(secret, manager_purpose::word, challenge(), "status ") + " \t status "), ok);
  }
}

TEST_F(manager_cmd, the_fifth_wrong_password_closes_the_connection) {
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(later("fcmd " + std::to_string(i) + " status"), refused);
    EXPECT_EQ(nntp_closing(ch), 0) << i;
  }
  // A right password in between counts for nothing either way.
  EXPECT_EQ(later("fcmd Pa55word status"), "Status line\r\n281 Completed\r\n");
  EXPECT_EQ(later("fcmd 5 status"), refused);
  EXPECT_NE(nntp_closing(ch), 0);
}

// A guesser that reconnects after every fifth wrong password still meets
// the lock-out of its address: from the sixth wrong password on, nothing
// it sends is looked at, the right password included, while another
// address, the manager key and the server's own links go on as before.
// One wrong password a second, so that no bound per second holds it back.
struct manager_lock : ncmd_test {
  void SetUp() override {
    now_set_source(fake_clock);
    setup("*:rp:::*\n", "");
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
    login_lock_reset();
    lookups.clear();
  }
  void TearDown() override {
    login_lock_reset();
    now_set_source(nullptr);
    ncmd_test::TearDown();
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
  // The hashed answer for a new challenge of the channel and the words.
  std::string hashed(const std::string& secret = "Pa55word", const std::string& words = "status") {
    std::string reply = cmd("fcmd_login");
    return manager_answer(secret, manager_purpose::word, reply.substr(4, 32), words);
  }
  // Wrong passwords from the address, a second apart, until it is locked out.
  void guess_until_locked(const char* address) {
    reconnect(address);
    for (int i = 1; i <= LOGIN_LOCK_FREE + 1; i++) {
      fake_now++;
      if (nntp_closing(ch)) reconnect(address);
      EXPECT_EQ(cmd("fcmd Guess" + std::to_string(i) + " status"), refused) << i;
    }
    ASSERT_GT(login_lock_left(login_kind::manager, address), 0);
  }
};

TEST_F(manager_lock, wrong_passwords_lock_the_address_out_across_connections) {
  const std::string ok = "Status line\r\n281 Completed\r\n";
  guess_until_locked("192.0.2.7");
  fake_now++;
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
  // The manager key is looked at all the same: it cannot be guessed.
  std::string key = manager_key();
  EXPECT_EQ(cmd("fcmd " + hashed(key) + " status"), ok);
  EXPECT_EQ(cmd("fcmd " + key + " status"), ok);

  // Another address is not held up, in either form of the password.
  reconnect("192.0.2.8");
  EXPECT_EQ(cmd("fcmd Pa55word status"), ok);
  EXPECT_EQ(cmd("fcmd " + hashed() + " status"), ok);
  // Nor is a server link from the locked-out address: it proved the key
  // when it was made.
  reconnect("192.0.2.7");
  chan_set_trusted(ch, 1);
  EXPECT_EQ(cmd("fcmd Pa55word status"), ok);
}

TEST_F(manager_lock, the_lock_out_is_logged_with_the_address_never_the_password) {
  log_capture log;
  guess_until_locked("192.0.2.7");
  std::string text = log.text();
  EXPECT_NE(text.find("wrong manager passwords from 192.0.2.7, locked out for 60 seconds"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Guess"), std::string::npos) << text;
}

// A flood of wrong passwords from new networks, each its first, spends the
// clean networks' allowance: a clean address is then told to try again,
// its password not looked at nor its line logged, and not answered as a
// wrong password; a second later the allowance has room for it again.
TEST_F(manager_lock, a_clean_address_past_the_clean_allowance_is_told_to_try_again) {
  const std::string ok = "Status line\r\n281 Completed\r\n";
  for (int i = 0; i < LOGIN_RATES[int(login_kind::manager)].fresh_burst; i++)
    login_lock_note(login_kind::manager, ("2001:db8:" + std::to_string(i) + "::1").c_str());
  reconnect("192.0.2.50");
  log_capture log;
  EXPECT_EQ(cmd("fcmd Pa55word status"), std::string(LOGIN_BUSY_REPLY) + "281 Completed\r\n");
  EXPECT_EQ(log.text().find("Manager Command"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("Password failure"), std::string::npos) << log.text();
  fake_now++;
  EXPECT_EQ(cmd("fcmd Pa55word status"), ok);
}

// The server's own host is held like any other: a local user who guesses
// shuts out the words that take the password from there (the web reader's
// xtauthent, a flushsite with the password), while the words that take the
// key (kestrick, jorsil, vorn, the slaves) go on. The links' words take the
// key alone, so a password given there is refused without counting.
TEST_F(manager_lock, the_own_host_is_locked_out_but_the_key_still_goes) {
  std::string key = manager_key();
  reconnect("127.0.0.1");
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(manager_login_try(ch, "Pa55word", manager_forms::link), manager_login::refused);
  EXPECT_EQ(login_lock_left(login_kind::manager, "127.0.0.1"), 0);
  fake_now++;
  // A hashed answer is a wrong password where only the plain one goes.
  const std::string challenge(32, '5');
  auto answer = [&](const std::string& secret) { return manager_answer(secret, manager_purpose::word, challenge, "status"); };
  auto vouched = [&](const std::string& secret) {
    return manager_answer(secret, manager_purpose::xtauthent, challenge, "status");
  };
  EXPECT_EQ(manager_login_try(ch, answer("Pa55word").c_str(), manager_forms::plain, challenge, "status"),
            manager_login::refused);
  for (int i = 2; i <= LOGIN_LOCK_FREE + 1; i++) {
    fake_now++;
    EXPECT_EQ(manager_login_try(ch, "wrong", manager_forms::plain), manager_login::refused) << i;
  }
  fake_now++;
  struct Case {
    std::string given;
    manager_forms forms;
    manager_login expect;
  };
  const Case cases[] = {
      {"Pa55word", manager_forms::plain, manager_login::locked},
      {"Pa55word", manager_forms::plain_or_hashed, manager_login::locked},
      {answer("Pa55word"), manager_forms::plain_or_hashed, manager_login::locked},
      {key, manager_forms::link, manager_login::key},
      {key, manager_forms::plain, manager_login::key},
      {answer(key), manager_forms::plain_or_hashed, manager_login::key},
      // The hashed key only where a challenge was given.
      {answer(key), manager_forms::link, manager_login::refused},
      // xtauthent: the key's answer made for it alone, looked at while the
      // host is locked out; the key as it is, the password, or an answer
      // made for an fcmd line is no answer there.
      {vouched(key), manager_forms::key_answer, manager_login::key},
      {answer(key), manager_forms::key_answer, manager_login::refused},
      {key, manager_forms::key_answer, manager_login::refused},
      {"Pa55word", manager_forms::key_answer, manager_login::refused},
      {vouched("Pa55word"), manager_forms::key_answer, manager_login::refused},
      // Nor is an xtauthent answer one for an fcmd line.
      {vouched(key), manager_forms::plain_or_hashed, manager_login::locked},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manager_login_try(ch, c.given.c_str(), c.forms, challenge, "status"), c.expect)
        << c.given << int(c.forms);
  EXPECT_NE(manager_login_try(ch, answer(key).c_str(), manager_forms::plain_or_hashed),
            manager_login::key);
}

// fcmd is no way round an access rule that asks for a reader login.
TEST_F(manager_lock, fcmd_waits_for_the_reader_login_the_rule_asks_for) {
  setup("*:rp:bob:Secret7:*\n", "");
  const std::string gate = "480 User and password still required, authinfo command\r\n";
  EXPECT_EQ(cmd("fcmd Pa55word status"), gate);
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
  std::string challenge = cmd("fcmd_login").substr(4, 32);
  std::string hashed = manager_answer("Pa55word", manager_purpose::word, challenge, "status");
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
