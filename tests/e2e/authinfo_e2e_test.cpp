// End-to-end: reader logins. A wrong AUTHINFO password is answered 481
// after a short wait that grows with every wrong password of the address;
// the fifth on a connection closes it; and an address that keeps guessing
// over new connections is shut out, its right password refused unseen,
// while a reader at another network logs in at once; a flood of wrong
// passwords from many networks shuts no right one out, and one from ever
// new networks no reader who logged in from the address before. A user that
// kestrick -adduser made logs in with the password as typed, case and all,
// from a users.dat only its owner may read; an old salted line logs its
// user in as before and is never rewritten by a login.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/login_fail.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/login_flood.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string refused = "481 Authentication error \r\n";

// A server whose rule asks every reader for a users.dat login; bob's
// password is "secret" (an old line, salt 1234, as the control client
// wrote them).
void start_server(torva_server& s) {
  s.configure("127.0.0.0/8:rp:$lookup$::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  s.start();
}

int connect_reader(torva_server& s, const std::string& from = "127.0.0.1") {
  int fd = connect_from(from, "127.0.0.1", s.port);
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

std::string try_password(int fd, const std::string& password, const std::string& user = "bob") {
  ask(fd, "AUTHINFO USER " + user + "\r\n");
  return ask(fd, "AUTHINFO PASS " + password + "\r\n");
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A server for floods of wrong passwords: bob's and carol's logins, and a
// log that no rotation cuts.
struct flood_server : torva_server {
  void begin() {
    configure("127.0.0.0/8:rp:$lookup$::*\n", "DEBUG_ROTATE 100000000\n");
    dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
    dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\ncarol:Carol7pw:none::Carol:readers\n");
    start();
    int fd = connect();
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // AUTHINFO on a new connection from the address: the answer to PASS.
  std::string login(const std::string& from, const std::string& user, const std::string& password) {
    int c = connect_reader(*this, from);
    if (c < 0) return "no connection";
    std::string answer = try_password(c, password, user);
    close(c);
    return answer;
  }
};

int mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(authinfo_e2e, a_connection_is_closed_after_five_wrong_passwords) {
  torva_server s;
  start_server(s);
  int fd = connect_reader(s);
  ASSERT_GE(fd, 0);
  for (int i = 1; i < LOGIN_FAILURES_MAX; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(try_password(fd, "guess" + std::to_string(i)), refused);
    EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), "480 ");
  }
  // The last wrong guess still gets its answer, then the connection ends.
  EXPECT_EQ(try_password(fd, "guess"), refused);
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);

  // A reader at another address is not held up by them.
  fd = connect_reader(s, "127.0.1.9");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(try_password(fd, "wrong"), refused);
  EXPECT_EQ(try_password(fd, "secret"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_NE(log.find("authinfo failures from 127.0.0.1, closing"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
}

TEST(authinfo_e2e, a_good_login_after_wrong_tries_keeps_the_connection) {
  torva_server s;
  start_server(s);
  int fd = connect_reader(s);
  ASSERT_GE(fd, 0);
  for (int i = 1; i < LOGIN_FAILURES_MAX; i++) EXPECT_EQ(try_password(fd, "wrong"), refused);
  EXPECT_EQ(try_password(fd, "secret"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), "111 ");
  close(fd);
}

// One address guessing over new connections: each refusal waits longer
// than the one before (0.1 s, doubling), the address is shut out after the
// fifth wrong password, and from then on its passwords are not looked at,
// the right one included, nor logged; another network's reader gets in.
TEST(authinfo_e2e, an_address_that_keeps_guessing_is_shut_out_across_connections) {
  torva_server s;
  start_server(s);
  long waits[LOGIN_LOCK_FREE] = {};
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) {
    // A connection for each guess: counting per connection alone would
    // never stop it.
    int fd = connect_reader(s, "127.0.0.5");
    ASSERT_GE(fd, 0);
    ask(fd, "AUTHINFO USER bob\r\n");
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(fd, "AUTHINFO PASS guess" + std::to_string(i) + "\r\n"), refused) << i;
    waits[i] = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - before).count());
    close(fd);
  }
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) {
    EXPECT_GE(waits[i], (100L << i) - 20) << i;
    if (i > 0) {
      EXPECT_GT(waits[i], waits[i - 1]) << i;
    }
  }
  int fd = connect_reader(s, "127.0.0.5");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(try_password(fd, "guess5"), refused);  // the sixth: locked out now
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(try_password(fd, "secret"), refused);
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "480 ");
  close(fd);

  fd = connect_reader(s, "127.0.1.5");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(try_password(fd, "secret"), "281 Ok\r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_NE(log.find("ncmd: 6 wrong reader passwords from 127.0.0.5, locked out for 60 seconds"),
            std::string::npos)
      << log;
  // The refused right password was not looked at: the six wrong ones and
  // the other network's login were, and logged.
  EXPECT_EQ(count_of(log, "User lookup (bob) Failed"), 6u) << log;
  EXPECT_EQ(count_of(log, "User lookup (bob) OK"), 1u) << log;
  EXPECT_EQ(count_of(log, "cmd: authinfo pass xxxxxx"), 7u) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// Wrong AUTHINFO passwords from 32 /24 networks over 48 connections at
// once, every connection from a new address, while carol logs in with her right password again and again
// from a clean address and from clean /24s: at least 99 of 100 right
// logins are taken (none is held back in fact), and the wrong passwords
// looked at stay within twenty a second in all, with the first of each
// network besides.
TEST(authinfo_e2e, a_flood_from_many_networks_shuts_no_right_password_out) {
  flood_server s;
  s.begin();
  auto login = [&](const std::string& from, const std::string& user, const std::string& password) {
    return s.login(from, user, password);
  };

  login_flood flood;
  flood.start("127.60", 32, 48, [&](const std::string& from, int n) {
    return !login(from, "bob", "guess" + std::to_string(n)).empty();
  });
  flood.wait_tries(100);
  login_probes probes;
  probes.run(
      150, "127.61.0.1", "127.62", [&](const std::string& from) { return login(from, "carol", "Carol7pw"); },
      [](const std::string& answer) { return answer == "281 Ok\r\n"; });
  int tries = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(tries, 200);
  EXPECT_TRUE(probes.enough()) << probes.taken << " of " << probes.tried << ": " << probes.refusal;
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  size_t looked = count_of(log, "User lookup (bob) Failed");
  EXPECT_LE(looked, size_t(20 * seconds + 32)) << seconds << " s";
  EXPECT_GE(looked, size_t(20));
  EXPECT_EQ(count_of(log, "User lookup (carol) OK"), size_t(probes.taken));
}

// One wrong AUTHINFO password from each of thousands of /24s never used
// before: once the clean networks' allowance is spent a never-seen address
// is told that the server is busy, yet carol, who logged in from her
// address before, is taken at least 95 times of 100 (none is held back in
// fact), and the wrong passwords looked at stay within the bounds.
TEST(authinfo_e2e, a_flood_from_ever_new_networks_shuts_no_known_address_out) {
  flood_server s;
  s.begin();
  auto login = [&](const std::string& from, const std::string& user, const std::string& password) {
    return s.login(from, user, password);
  };
  auto took = [](const std::string& answer) { return answer == "281 Ok\r\n"; };
  const std::string known = "127.61.0.1";
  ASSERT_TRUE(took(login(known, "carol", "Carol7pw")));

  const login_rates& r = LOGIN_RATES[int(login_kind::reader)];
  login_flood flood;
  flood.start_fresh(64, 64, 48, [&](const std::string& from, int n) {
    return !login(from, "bob", "guess" + std::to_string(n)).empty();
  });
  flood.wait_tries(r.fresh_burst + 300);
  std::string never_seen = login("127.62.0.1", "carol", "Carol7pw");
  login_probes probes;
  probes.run(100, known, "", [&](const std::string& from) { return login(from, "carol", "Carol7pw"); }, took);
  int tries = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(tries, r.fresh_burst + 300);
  EXPECT_EQ(never_seen, LOGIN_BUSY_REPLY);
  EXPECT_TRUE(probes.at_least(95)) << probes.taken << " of " << probes.tried << ": " << probes.refusal;
  ASSERT_TRUE(s.stop());
  size_t looked = count_of(s.log(), "User lookup (bob) Failed");
  EXPECT_LE(looked, size_t((r.rate_all + r.fresh_rate) * seconds + r.fresh_burst)) << seconds << " s";
}

// kestrick -adduser keeps the password's case and hashes it with crypt; the
// file is its owner's alone. The server takes that password as typed and
// no other spelling of it.
TEST(authinfo_e2e, a_user_kestrick_added_logs_in_with_the_password_as_typed) {
  torva_server s;
  start_server(s);
  kestrick_result r = kestrick_run(s.dir, {"-adduser", "carol", "MyPass", "readers"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("User carol successfully added to users.dat file"), std::string::npos) << r.out;
  std::string users = read_file(s.dir.file("conf/users.dat"));
  EXPECT_NE(users.find("carol:$6$"), std::string::npos) << users;
  EXPECT_EQ(users.find("MyPass"), std::string::npos);
  EXPECT_EQ(mode_of(s.dir.file("conf/users.dat")), 0600);
  int fd = connect_reader(s);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(try_password(fd, "mypass", "carol"), refused);
  EXPECT_EQ(try_password(fd, "MyPass", "carol"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  close(fd);
}

// An old salted line (of a password the control client lower-cased) takes
// the password as stored or typed with capitals, and so does "29ahb",
// found for it offline in a tenth of a second; none of these logins
// rewrites users.dat, so the owner's password still logs in after the
// intruder's, after a restart too. Each start warns of the line, until
// kestrick -adduser sets the password again: from then on only the new one
// logs in, and the start says nothing of old lines.
TEST(authinfo_e2e, an_old_salted_line_logs_in_as_before_until_the_admin_sets_it_again) {
  torva_server s;
  start_server(s);
  const std::string users = read_file(s.dir.file("conf/users.dat"));
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    for (const char* password : {"29ahb", "Secret", "secret"}) {
      int fd = connect_reader(s);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(try_password(fd, password), "281 Ok\r\n") << password;
      close(fd);
    }
    EXPECT_EQ(read_file(s.dir.file("conf/users.dat")), users);
    ASSERT_TRUE(s.stop());
    EXPECT_EQ(count_of(s.log(), "users: 1 users of users.dat still have a password in the old 20-bit form"), 1u)
        << s.log();
    EXPECT_NE(s.log().find("users: users with an old-form password: bob\n"), std::string::npos);
    EXPECT_EQ(s.log().find("new form"), std::string::npos);
    s.start();
  }
  kestrick_result r = kestrick_run(s.dir, {"-adduser", "bob", "N3wSecret", "readers"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(s.stop());
  s.start();
  int fd = connect_reader(s, "127.0.2.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(try_password(fd, "secret"), refused);
  EXPECT_EQ(try_password(fd, "29ahb"), refused);
  EXPECT_EQ(try_password(fd, "N3wSecret"), "281 Ok\r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(s.log().find("old 20-bit form"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("User lookup (bob) OK"), std::string::npos) << s.log();
}

}  // namespace
