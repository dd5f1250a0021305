// Reader authentication: the password hash and its checks, users.dat, the
// user cache, the lookup chain, the AUTHINFO command and logins that wait
// for a RADIUS server.
#include "server/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/mem.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/login_fail.h"
#include "server/radius.h"
#include "tests/server/chan_fixture.h"
#include "tests/server/radius_peer.h"
#include "tests/support/log_capture.h"

namespace {

struct groups_out {
  char* g[400];
  int n = 0;
  ~groups_out() {
    for (int i = 0; i < n; i++) mem_strfree(g[i], SK_USER);
  }
  std::string joined() const {
    std::string s;
    for (int i = 0; i < n; i++) s += std::string(i ? "," : "") + g[i];
    return s;
  }
};

struct users_test : chan_fixture {
  void SetUp() override {
    log_capture::mark();
    user_cache_flush();
    user_trust_set(0);
  }
  void TearDown() override {
    user_cache_flush();
    chan_fixture::TearDown();
  }
  void users(const std::string& text, const std::string& extra = "") {
    test_config(dir, extra);
    dir.write("t_CONFIG/users.dat", text);
  }
};

TEST(user_password_hash, follows_the_control_clients_arithmetic) {
  struct Case {
    int salt;
    std::string text;
    int hash;
  } cases[] = {
      {0, "", 0},
      {1, "a", 8278},
      {1234, "secret", 677341},
      {1234, "Secret", 287974},
      // Long texts pass the 32-bit range and wrap as the client's do.
      {777, std::string(200, 'x'), 304193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(user_password_hash(c.salt, c.text.c_str()), c.hash);
  }
}

TEST(user_password_check, plain_crypt_old_and_empty_fields) {
  const std::string made = user_password_make("MyPass");
  struct Case {
    const char* extra;
    std::string given;
    std::string stored;
    int ok;
  } cases[] = {
      {"", "anything", "", 1},
      {"", "secret", "SeCrEt", 1},
      {"AUTH_CASE true\n", "secret", "SeCrEt", 0},
      {"AUTH_CASE true\n", "SeCrEt", "SeCrEt", 1},
      // The crypt form: every letter's case counts, whatever AUTH_CASE says.
      {"", "MyPass", made, 1},
      {"", "mypass", made, 0},
      {"", "MyPasss", made, 0},
      {"AUTH_CASE true\n", "MyPass", made, 1},
      {"", "x", "$6$rounds=5000$abc$xyz", 0},
      // A "$" word that no crypt form knows is a plain password.
      {"", "$ecret", "$ecret", 1},
      {"", "$ecret!", "$ecret", 0},
      // The old salted hash of a lower-cased password: as stored, or typed
      // with capitals, as the control client lower-cased it.
      {"", "secret", "$11234.677341", 1},
      {"", "Secret", "$11234.677341", 1},
      {"", "secrets", "$11234.677341", 0},
      {"", "secret", "$11234", 0},
      // A negative salt is never written by the control client: refused.
      {"", "x", "$1-5.0", 0},
  };
  log_capture::mark();  // the log stays in the program's directory
  temp_dir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + c.given + " " + c.stored);
    test_config(dir, c.extra);
    EXPECT_EQ(user_password_check(c.given.c_str(), c.stored.c_str()), c.ok);
  }
}

TEST(user_password_make, gives_a_salted_crypt_form_that_checks) {
  std::string before;
  for (const char* password : {"pw", "Longer pass phrase", "x", "pw"}) {
    std::string made = user_password_make(password);
    ASSERT_EQ(made.rfind("$6$", 0), 0u) << made;
    EXPECT_EQ(made.find_first_of(":\r\n"), std::string::npos) << made;
    EXPECT_NE(made, before);  // a new salt each time
    before = made;
    EXPECT_EQ(user_password_check(password, made.c_str()), 1) << made;
    EXPECT_EQ(user_password_check("wrong", made.c_str()), 0) << made;
  }
}

TEST_F(users_test, users_dat_lines_by_case_password_and_groups) {
  const std::string file =
      "#user:password:manager access(none,full):managed groups:full name:usergroups\n"
      "Alice:SeCrEt:none:::staff, readers\n"
      "bob:$11234.677341:none::Bob:grp1\n"
      "carol::none::Carol:open\n";
  struct Case {
    const char* extra;
    const char* user;
    const char* password;
    int ok;
    const char* groups;
  } cases[] = {
      {"", "alice", "secret", 1, "staff,readers"},
      {"AUTH_CASE true\n", "alice", "SeCrEt", 0, ""},
      {"AUTH_CASE true\n", "Alice", "SeCrEt", 1, "staff,readers"},
      {"", "bob", "secret", 1, "grp1"},
      {"", "bob", "Secret", 1, "grp1"},
      {"", "bob", "secrets", 0, ""},
      {"", "carol", "whatever", 1, "open"},
      {"", "dave", "x", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + c.user + ":" + c.password);
    users(file, c.extra);
    groups_out out;
    EXPECT_EQ(users_dat_lookup(c.user, c.password, out.g, &out.n, 400), c.ok);
    EXPECT_EQ(out.joined(), c.groups);
  }
}

// An old salted hash logs its user in as it always did, with the password
// as stored or typed with capitals, and so does any text of the same hash:
// "29ahb" was found for bob's line in a tenth of a second. None of these
// logins rewrites the file, so the one who found it never shuts the owner
// out; a wrong password is refused.
TEST_F(users_test, an_old_hash_logs_in_as_before_and_is_never_rewritten) {
  const std::string text =
      "#user:password:manager access(none,full):managed groups:full name:usergroups\n"
      "alice:$15.5:none:*:*:staff\r\n# a comment\nBob:$11234.677341:none::Bob:grp1\ncarol:pw:none:::x";
  users(text);
  chmod(dir.file("t_CONFIG/users.dat").c_str(), 0600);
  log_capture log;
  struct Case {
    const char* password;
    int ok;
  } cases[] = {{"guess", 0}, {"SeCret", 1}, {"secret", 1}, {"29ahb", 1}, {"secret", 1}, {"SeCret", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    groups_out out;
    EXPECT_EQ(users_dat_lookup("bob", c.password, out.g, &out.n, 400), c.ok);
    EXPECT_EQ(out.joined(), c.ok ? "grp1" : "");
    EXPECT_EQ(read_file(dir.file("t_CONFIG/users.dat")), text);
  }
  EXPECT_EQ(log.text().find("new form"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("ecret"), std::string::npos) << log.text();
}

// The start counts the users whose lines still hold the old salted form,
// names them, and says how to mend them; comments, short lines and the
// other forms are not counted, and a file without such lines gives no
// warning.
TEST_F(users_test, the_start_warns_of_users_with_the_old_form) {
  struct Case {
    std::string text;
    int count;
    std::string names;
  } cases[] = {
      {"#bob:$11234.677341:none::Bob:grp1\n"
       "Bob:$11234.677341:none::Bob:grp1\r\n"
       "carol:pw:none:::x\n"
       "dave:$6$salt$hash:none:::x\n"
       "short:$15.5:none\n"
       "erin::none:::x\n"
       "frank:$17.8:none:::x",
       2, "Bob frank"},
      {"carol:pw:none:::x\n", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    users(c.text);
    std::string names = "was";
    EXPECT_EQ(users_dat_old_count(&names), c.count);
    EXPECT_EQ(names, c.names);
    log_capture log;
    users_dat_warn_old();
    if (c.count) {
      EXPECT_NE(log.text().find(":warn: users: 2 users of users.dat still have a password in the old 20-bit "
                                "form, which a copy of the file gives away in seconds; set each again with "
                                "kestrick -adduser\n"),
                std::string::npos)
          << log.text();
      EXPECT_NE(log.text().find(":warn: users: users with an old-form password: Bob frank\n"), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text().find("20-bit"), std::string::npos) << log.text();
    }
    EXPECT_EQ(log.text().find("1234"), std::string::npos) << log.text();
  }
  // Many: the names are cut short, the count is whole.
  std::string many;
  for (int i = 0; i < 500; i++) many += "user" + std::to_string(i) + ":$1" + std::to_string(i) + ".9:none:::x\n";
  users(many);
  std::string names;
  EXPECT_EQ(users_dat_old_count(&names), 500);
  EXPECT_LT(names.size(), 170u);
  EXPECT_EQ(names.substr(names.size() - 4), " ...");
  EXPECT_EQ(names.rfind("user0 user1 ", 0), 0u);
}

// users.dat holds password hashes: made for its owner alone, and an older
// file others could read is closed to them at start.
TEST_F(users_test, users_dat_is_made_and_kept_for_its_owner_alone) {
  test_config(dir);
  std::string path = dir.file("t_CONFIG/users.dat");
  auto mode = [&] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  };
  users_dat_create();
  EXPECT_EQ(mode(), 0600);
  dir.write("t_CONFIG/users.dat", "bob:x:none:::g\n");
  chmod(path.c_str(), 0644);
  users_dat_create();
  EXPECT_EQ(mode(), 0600);
  EXPECT_EQ(read_file(path), "bob:x:none:::g\n");
}

TEST_F(users_test, trust_mode_accepts_by_name_and_even_unknown_users) {
  users("bob:$11234.677341:none::Bob:grp1\n");
  user_trust_set(1);
  groups_out known, unknown;
  EXPECT_EQ(users_dat_lookup("bob", "wrong", known.g, &known.n, 400), 1);
  EXPECT_EQ(known.joined(), "grp1");
  EXPECT_EQ(users_dat_lookup("nobody", "x", unknown.g, &unknown.n, 400), 1);
  EXPECT_EQ(unknown.n, 0);
  user_trust_set(0);
}

TEST_F(users_test, a_short_line_is_skipped_without_logging_its_password) {
  users("bob:Hunter2only\nbob:Hunter2:none:::g\n");
  log_capture log;
  groups_out out;
  EXPECT_EQ(users_dat_lookup("bob", "Hunter2", out.g, &out.n, 400), 1);
  std::string text = log.text();
  EXPECT_NE(text.find("Ignoring line not enough colons bob\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
}

TEST_F(users_test, a_missing_users_file_is_a_user_not_found_without_an_error) {
  test_config(dir);
  log_capture log;
  groups_out out;
  EXPECT_EQ(users_dat_lookup("bob", "x", out.g, &out.n, 400), 0);
  EXPECT_EQ(log.text().find("Error reading"), std::string::npos);
  users_dat_create();
  EXPECT_TRUE(file_present(dir.file("t_CONFIG/users.dat")));
}

TEST_F(users_test, a_second_login_is_answered_from_the_cache) {
  users("bob:pw:none:::g1 g2\n");
  groups_out first;
  ASSERT_EQ(user_lookup("bob", "pw", first.g, &first.n, 400), 1);
  user_cache_add("bob", "pw", first.g, first.n);
  log_capture log;
  // The file no longer knows bob: only the cache can answer.
  dir.write("t_CONFIG/users.dat", "");
  groups_out second;
  ASSERT_EQ(user_lookup("bob", "pw", second.g, &second.n, 400), 1);
  EXPECT_EQ(second.joined(), "g1,g2");
  EXPECT_NE(log.text().find("Found user cache entry [0]\n"), std::string::npos);
  user_cache_add("bob", "pw", second.g, second.n);  // answered from cache: no new entry
  EXPECT_EQ(user_cache_forget("BOB"), 1);
  EXPECT_EQ(user_cache_forget("bob"), 0);
  groups_out wrong;
  EXPECT_EQ(user_cache_find("bob", "pw", wrong.g, &wrong.n, 400), 0);
}

TEST_F(users_test, with_auth_case_the_cache_keeps_user_names_apart) {
  users("", "AUTH_CASE true\n");
  char* none[1];
  user_cache_add("Alice", "pw", none, 0);
  groups_out out;
  EXPECT_EQ(user_cache_find("alice", "pw", out.g, &out.n, 400), 0);
  EXPECT_EQ(user_cache_find("Alice", "pw", out.g, &out.n, 400), 1);
  EXPECT_EQ(user_cache_find("Alice", "other", out.g, &out.n, 400), 0);
}

TEST_F(users_test, the_chain_adds_group_file_groups_and_ends_without_a_system_database) {
  dir.write("groups", "staff:x:10:ann,bob\nadmin:x:11:carol\nusers:x:12:bob\n");
  users("", "AUTH_GROUPFILE " + dir.file("groups") + "\nAUTH_RADIUS_HOST 127.0.0.1\n");
  log_capture log;
  groups_out out;
  EXPECT_EQ(user_lookup("bob", "pw", out.g, &out.n, 400), 0);
  EXPECT_EQ(out.joined(), "staff,users");
  std::string text = log.text();
  EXPECT_NE(text.find("radius: Lookup failed, you must define auth_radius_secret in torva.conf"),
            std::string::npos);
  EXPECT_NE(text.find("Lookup user via unix password database"), std::string::npos);
}

const std::string lookup_rule = "127.0.0.1:rp:$lookup$::*\n";

TEST_F(users_test, authinfo_replies) {
  open_chan(lookup_rule);
  dir.write("t_CONFIG/users.dat", "bob:$11234.677341:none:::grp\n");
  struct Case {
    const char* line;
    const char* reply;
    bool held;  // a refusal: sent after its delay
  } cases[] = {
      {"AUTHINFO PASS secret", "482 USER required\r\n", false},
      {"AUTHINFO FOO", "481 bad authinfo param\r\n", false},
      {"AUTHINFO USER bob", "381 PASS required\r\n", false},
      {"AUTHINFO PASS wrong", "481 Authentication error \r\n", true},
      {"AUTHINFO PASS secret", "281 Ok\r\n", false},
  };
  log_capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ncmd_authinfo(ch, c.line);
    EXPECT_EQ(answer_released(ch), c.held);
    EXPECT_EQ(line(), c.reply);
  }
  EXPECT_EQ(chan_needs_auth(ch), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("cmd: authinfo pass xxxxxx"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("wrong"), std::string::npos);
}

time_t fake_now = 2000000000;
time_t fake_clock() { return fake_now; }

// A flood of wrong passwords from new networks, each its first, spends the
// clean networks' allowance: a reader whose address has no failure then
// hears, a second later, that the server is busy, its password not looked
// at; once its address has a wrong password of its own it is held with the
// flood and hears the refusal of a wrong one; the next second its right
// password gets in.
TEST_F(users_test, a_password_held_by_others_floods_is_answered_busy_unless_its_address_failed) {
  open_chan(lookup_rule);
  dir.write("t_CONFIG/users.dat", "bob:secret:none:::grp\n");
  now_set_source(fake_clock);
  login_lock_reset();
  for (int i = 0; i < LOGIN_RATES[int(login_kind::reader)].fresh_burst; i++)
    login_lock_note(login_kind::reader, ("2001:db8:" + std::to_string(i) + "::1").c_str());
  log_capture log;
  ncmd_authinfo(ch, "AUTHINFO USER bob");
  EXPECT_EQ(line(), "381 PASS required\r\n");
  auto before = std::chrono::steady_clock::now();
  ncmd_authinfo(ch, "AUTHINFO PASS secret");
  EXPECT_TRUE(answer_released(ch));
  EXPECT_EQ(line(), LOGIN_BUSY_REPLY);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(950));
  EXPECT_EQ(log.text().find("authinfo pass xxxxxx"), std::string::npos) << log.text();
  EXPECT_NE(chan_needs_auth(ch), 0);

  login_lock_note(login_kind::reader, "127.0.0.1");
  ncmd_authinfo(ch, "AUTHINFO PASS secret");
  EXPECT_TRUE(answer_released(ch));
  EXPECT_EQ(line(), "481 Authentication error \r\n");
  fake_now++;
  ncmd_authinfo(ch, "AUTHINFO PASS secret");
  EXPECT_EQ(line(), "281 Ok\r\n");
  EXPECT_EQ(chan_needs_auth(ch), 0);
  login_lock_reset();
  now_set_source(nullptr);
}

TEST_F(users_test, auth_spaces_keeps_blanks_in_the_user_name) {
  open_chan(lookup_rule, "AUTH_SPACES true\n");
  dir.write("t_CONFIG/users.dat", "john smith:pw:none:::g\n");
  ncmd_authinfo(ch, "AUTHINFO USER john smith");
  EXPECT_EQ(line(), "381 PASS required\r\n");
  EXPECT_STREQ(chan_user(ch), "john smith");
  ncmd_authinfo(ch, "AUTHINFO PASS pw");
  EXPECT_EQ(line(), "281 Ok\r\n");
}

TEST_F(users_test, auth_login_max_refuses_a_user_connected_too_often) {
  open_chan(lookup_rule, "AUTH_LOGIN_MAX 1\n");
  dir.write("t_CONFIG/users.dat", "bob:pw:none:::g\n");
  int other = nntp_alloc_chan();
  ASSERT_GE(other, 0);
  int a = -1, b = -1;
  ASSERT_TRUE(tcp_pair(&a, &b));
  nntp_slot(other)->socket = b;
  setblock(other);
  setuser(other, "bob");
  ncmd_authinfo(ch, "AUTHINFO USER bob");
  EXPECT_EQ(line(), "381 PASS required\r\n");
  ncmd_authinfo(ch, "AUTHINFO PASS pw");
  EXPECT_EQ(line(), "502 Authentication error, you are already connected too many times\r\n");
  chan_close_now(other);
  close(a);
}

// ---- Logins checked by a RADIUS server ------------------------------------------

std::string radius_settings(const std::string& address) {
  return "AUTH_RADIUS_HOST " + address + "\nAUTH_RADIUS_SECRET " + kSecret +
         "\nAUTH_RADIUS_ATTRIBUTE 11\nAUTH_NOSYSTEM true\n";
}

// The user name of a request (its first attribute).
std::string user_of(const bytes& request) {
  return std::string(request.begin() + 22, request.begin() + 20 + request[21]);
}

// The reader's channel is held while its lookup runs: the command behind
// the password waits, and the answer logs it in (or not) with the rules.
TEST_F(users_test, authinfo_waits_for_the_radius_server_with_the_channel_held) {
  fake_radius server;
  ASSERT_TRUE(server.start("127.0.0.45", [](const bytes& req) {
    bool bob = user_of(req) == "bob";
    return std::vector<bytes>{reply_to(req.data(), bob ? 2 : 3, text_attribute(11, "misc.*"))};
  }));
  open_chan(lookup_rule, radius_settings("127.0.0.45"));
  EXPECT_EQ(server.requests.load(), 0);  // a connection without a login asks nobody
  log_capture log;
  peer("AUTHINFO USER bob\r\n");
  EXPECT_EQ(line(), "381 PASS required\r\n");
  peer("AUTHINFO PASS pw\r\nMODE READER\r\n");
  EXPECT_EQ(nntp_noselect(ch), 1);
  EXPECT_EQ(user_login_waits(), 1);
  EXPECT_EQ(rest(), "");
  serve_lookups(5000, [] { return user_login_waits() == 0; });
  EXPECT_EQ(line(), "281 Ok\r\n");
  EXPECT_EQ(nntp_noselect(ch), 0);
  EXPECT_EQ(chan_needs_auth(ch), 0);
  ASSERT_EQ(chan_input_pending(ch), 1);
  chan_split_lines(ch);
  EXPECT_EQ(line().substr(0, 2), "20");
  EXPECT_NE(log.text().find("radius: Lookup succeeded for bob misc.*"), std::string::npos);

  // Once more: from the user cache, without the server.
  peer("AUTHINFO USER bob\r\nAUTHINFO PASS pw\r\n");
  EXPECT_EQ(line(), "381 PASS required\r\n");
  EXPECT_EQ(line(), "281 Ok\r\n");
  EXPECT_EQ(server.requests.load(), 1);

  // Refused by the server: the rules refuse too.
  peer("AUTHINFO USER mallory\r\nAUTHINFO PASS pw\r\n");
  EXPECT_EQ(line(), "381 PASS required\r\n");
  serve_lookups(5000, [] { return user_login_waits() == 0; });
  EXPECT_TRUE(answer_released(ch));
  EXPECT_EQ(line(), "481 Authentication error \r\n");
  EXPECT_EQ(server.requests.load(), 2);
  EXPECT_EQ(log.text().find("pw\r"), std::string::npos);
}

// Checks that cannot hold their caller (the connection check, the
// manager's test) never wait for the server.
TEST_F(users_test, a_login_that_cannot_wait_does_not_ask_the_radius_server) {
  fake_radius server;
  ASSERT_TRUE(server.start("127.0.0.46", [](const bytes&) { return std::vector<bytes>{}; }));
  open_chan(lookup_rule, radius_settings("127.0.0.46"));
  log_capture log;
  setuser(ch, "bob");
  EXPECT_EQ(chan_login(ch, "pw"), 0);
  EXPECT_EQ(radius_running(), 0);
  EXPECT_NE(log.text().find("radius: Lookup of bob not made, this login cannot wait"),
            std::string::npos);
  usleep(100000);
  EXPECT_EQ(server.requests.load(), 0);
}

// A reader that hangs up while its lookup runs takes the lookup with it.
TEST_F(users_test, a_reader_gone_while_its_lookup_runs_ends_it) {
  fake_radius server;
  ASSERT_TRUE(server.start("127.0.0.47", [](const bytes&) { return std::vector<bytes>{}; }));
  open_chan(lookup_rule, radius_settings("127.0.0.47"));
  peer("AUTHINFO USER bob\r\nAUTHINFO PASS pw\r\n");
  ASSERT_EQ(user_login_waits(), 1);
  ASSERT_EQ(radius_running(), 1);
  chan_close_now(ch);
  EXPECT_EQ(user_login_waits(), 0);
  EXPECT_EQ(radius_running(), 0);
  EXPECT_EQ(lookup_chan(), -1);
}

}  // namespace
