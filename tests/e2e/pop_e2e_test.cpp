// End-to-end: readers who log in with their mail password, checked by POP3
// against a real dovecot on loopback (and a scripted mail server for the
// replies no real server gives on demand), and the web reader vouching for
// its users with xtauthent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/manager_key.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string PW = "Manag3rPass";
const char* kDovecotAddress = "127.0.0.61";
// Each test of a scripted mail server has an address of its own, so that
// they can run side by side.
const char* kScriptedAuth = "127.0.0.62";
const char* kScriptedSlow = "127.0.0.63";
const char* kScriptedQueue = "127.0.0.64";
const char* kUnused = "127.0.0.65";
const char* kSilentPop = "127.0.0.66";
const char* kScriptedQuick = "127.0.0.67";

void begin(torva_server& s, const std::string& pophost) {
  s.configure("127.0.0.1:rp:$lookup$::*\n", "AUTH_POPHOST " + pophost + "\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write_private("work/kestrick.pass", PW + "\n");
  s.dir.write("conf/users.dat",
              "carol:$11234.677341:none::Carol:readers\ncarol@b:$11234.677341:none::Carol:readers\n");
  s.start();
}

int reader(torva_server& s) {
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

std::string login(int fd, const std::string& user, const std::string& password) {
  ask(fd, "AUTHINFO USER " + user + "\r\n");
  tcp_send(fd, "AUTHINFO PASS " + password + "\r\n");
  return tcp_read_line(fd, 30000);
}

// The connection's challenge from fcmd_login; "" when none came.
std::string challenge(int fd) {
  std::string line = ask(fd, "fcmd_login\r\n");
  return line.size() > 36 ? line.substr(4, 32) : std::string();
}

// Every log the server wrote, as one text.
std::string all_logs(const torva_server& s) {
  std::string text;
  for (auto& e : std::filesystem::recursive_directory_iterator(s.dir.file("log")))
    if (e.is_regular_file()) text += read_file(e.path().string());
  return text;
}

// dovecot serving pop3 only on its own loopback address, port 110, users
// from a passwd file, maildirs in the test directory, no TLS.
struct dovecot_server {
  temp_dir dir;
  daemon_proc proc;
  std::string log() const { return read_file(dir.file("dovecot.log")); }
  bool start() {
    chmod(dir.path.c_str(), 0755);
    std::filesystem::create_directories(dir.file("mail"));
    chmod(dir.file("mail").c_str(), 0777);
    dir.write("passwd", "bob:{PLAIN}right\n");
    chmod(dir.file("passwd").c_str(), 0644);
    dir.write("dovecot.conf",
              "base_dir = " + dir.file("run") + "\n"
              "state_dir = " + dir.file("state") + "\n"
              "log_path = " + dir.file("dovecot.log") + "\n"
              "protocols = pop3\n"
              "listen = " + kDovecotAddress + "\n"
              "ssl = no\n"
              "disable_plaintext_auth = no\n"
              "auth_verbose = yes\n"
              "auth_debug = yes\n"
              "verbose_proctitle = yes\n"
              "login_trusted_networks =\n"
              "mail_location = maildir:" + dir.file("mail") + "/%u\n"
              "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir.file("passwd") +
              "\n}\n"
              "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" +
              dir.file("mail") + "/%u\n}\n"
              "service pop3-login {\n  inet_listener pop3 {\n    port = 110\n  }\n}\n");
    proc.start({"/usr/sbin/dovecot", "-F", "-c", dir.file("dovecot.conf")}, dir.file("out.txt"));
    int fd = connect_from("127.0.0.1", kDovecotAddress, 110, 15000);
    if (fd < 0) return false;
    bool ok = tcp_read_line(fd, 5000).rfind("+OK", 0) == 0;
    close(fd);
    return ok;
  }
  // Completed logins of bob in dovecot's log.
  size_t logins() const {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("Login: user=<bob>"); at != std::string::npos;
         at = text.find("Login: user=<bob>", at + 1))
      n++;
    return n;
  }
};

TEST(pop_e2e, a_mail_password_logs_a_reader_in_and_is_remembered) {
  if (!have_program("/usr/sbin/dovecot")) GTEST_SKIP() << "dovecot-pop3d is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  dovecot_server mail;
  ASSERT_TRUE(mail.start()) << mail.log() << read_file(mail.dir.file("out.txt"));
  torva_server s;
  begin(s, std::string("a=mail1,b=") + kDovecotAddress);

  int fd = reader(s);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(login(fd, "bob@b", "right"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  close(fd);
  ASSERT_TRUE(wait_for_text(mail.dir.file("dovecot.log"), "Logged out", 10000)) << mail.log();
  EXPECT_EQ(mail.logins(), 1u) << mail.log();

  // The same login again: from the cache, no POP3 connection.
  fd = reader(s);
  EXPECT_EQ(login(fd, "bob@b", "right"), "281 Ok\r\n");
  close(fd);
  // A wrong password: the mail server refuses and the rules decide.
  fd = reader(s);
  EXPECT_EQ(login(fd, "bob@b", "Wr0ngPw").substr(0, 26), "481 Authentication error, ");
  close(fd);
  // A domain in no entry is never asked.
  fd = reader(s);
  EXPECT_EQ(login(fd, "bob@elsewhere", "right").substr(0, 26), "481 Authentication error, ");
  close(fd);
  // A users.dat user whose mail check fails still gets in by the rules.
  fd = reader(s);
  EXPECT_EQ(login(fd, "carol@b", "secret"), "281 Ok\r\n");
  close(fd);

  ASSERT_TRUE(s.stop());
  EXPECT_EQ(mail.logins(), 1u) << mail.log();
  std::string log = s.log();
  for (const char* line :
       {"Open pop connection (127.0.0.61:110) ", "Pop lookup succeeded +OK",
        "Found user (bob@b) in cache", "Trying access.conf since pop lookup failed for bob@b",
        "User attempted to use invalid pop server (bob@elsewhere)"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  std::string logs = all_logs(s);
  EXPECT_EQ(logs.find("right"), std::string::npos);
  EXPECT_EQ(logs.find("Wr0ngPw"), std::string::npos);
}

// A scripted mail server on port 110: a greeting, +OK to USER, and to PASS
// the given line after holding it for hold_ms.
struct scripted_pop {
  int listener = -1;
  std::thread thread;
  std::atomic<int> sessions{0};
  std::atomic<int> passwords{0};  // PASS commands received
  // One session per reply, in turn.
  bool start(const char* address, std::vector<std::string> replies, int hold_ms) {
    listener = listen_at(address, 110);
    if (listener < 0) return false;
    thread = std::thread([this, replies, hold_ms] {
      for (const std::string& pass_reply : replies) {
        int fd = accept_within(listener, 30000);
        if (fd < 0) return;
        sessions++;
        tcp_send(fd, "+OK ready\r\n");
        if (tcp_read_line(fd, 10000).rfind("USER ", 0) == 0) {
          tcp_send(fd, "+OK\r\n");
          if (tcp_read_line(fd, 10000).rfind("PASS ", 0) == 0) {
            passwords++;
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            tcp_send(fd, pass_reply + "\r\n");
            tcp_read_line(fd, 2000);
          }
        }
        close(fd);
      }
    });
    return true;
  }
  ~scripted_pop() {
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

TEST(pop_e2e, an_auth_response_code_is_never_a_success) {
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  scripted_pop mail;
  ASSERT_TRUE(mail.start(kScriptedAuth, {"-ERR [AUTH] cannot get lock", "-ERR cannot get lock"}, 0));
  torva_server s;
  begin(s, kScriptedAuth);
  int fd = reader(s);
  EXPECT_EQ(login(fd, "dave", "pw1"),
            "481 Authentication error, -ERR [AUTH] cannot get lock\r\n");
  close(fd);
  // Without the code, "get lock" stays a success.
  fd = reader(s);
  EXPECT_EQ(login(fd, "dave", "pw1"), "281 Ok\r\n");
  close(fd);
}

// Closing connections of others do not end a running check; the reader's
// next command waits for the login's answer.
TEST(pop_e2e, a_check_survives_unrelated_disconnects) {
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  scripted_pop mail;
  ASSERT_TRUE(mail.start(kScriptedSlow, {"+OK logged in"}, 2000));
  torva_server s;
  begin(s, kScriptedSlow);
  int fd = reader(s);
  ASSERT_GE(fd, 0);
  ask(fd, "AUTHINFO USER erin\r\n");
  tcp_send(fd, "AUTHINFO PASS pw2\r\nDATE\r\n");
  for (int i = 0; i < 30; i++) {
    int other = reader(s);
    if (other >= 0) close(other);
  }
  EXPECT_EQ(tcp_read_line(fd, 30000), "281 Ok\r\n");
  EXPECT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "111 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(s.log().find("Connection closed"), std::string::npos);
}

// The checks run side by side, but the mail server here takes one session
// at a time: the reader that hangs up meanwhile has its check dropped before
// its password is sent, and the others are answered.
TEST(pop_e2e, a_reader_gone_while_queued_gets_nothing_and_the_queue_moves_on) {
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  scripted_pop mail;
  ASSERT_TRUE(mail.start(kScriptedQueue, {"+OK logged in", "+OK logged in", "+OK logged in"},
                         3000));
  torva_server s;
  begin(s, kScriptedQueue);
  int first = reader(s), gone = reader(s), last = reader(s);
  ASSERT_GE(last, 0);
  ask(first, "AUTHINFO USER f1\r\n");
  tcp_send(first, "AUTHINFO PASS p1\r\n");
  ask(gone, "AUTHINFO USER f2\r\n");
  tcp_send(gone, "AUTHINFO PASS p2\r\n");
  ask(last, "AUTHINFO USER f3\r\n");
  tcp_send(last, "AUTHINFO PASS p3\r\n");
  close(gone);
  EXPECT_EQ(tcp_read_line(first, 30000), "281 Ok\r\n");
  EXPECT_EQ(tcp_read_line(last, 30000), "281 Ok\r\n");
  close(first);
  close(last);
  EXPECT_EQ(mail.passwords.load(), 2);
}

// A mail server that takes connections and never says a word holds only
// the logins sent to it: a user of another mail server is checked at once.
TEST(pop_e2e, a_silent_mail_server_holds_only_its_own_users) {
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  int silent = listen_at(kSilentPop, 110);
  ASSERT_GE(silent, 0);
  scripted_pop quick;
  ASSERT_TRUE(quick.start(kScriptedQuick, {"+OK logged in", "+OK logged in"}, 0));
  torva_server s;
  begin(s, std::string("a=") + kSilentPop + ",b=" + kScriptedQuick);
  std::vector<int> held;
  for (int i = 0; i < 3; i++) {
    int fd = reader(s);
    ASSERT_GE(fd, 0);
    ask(fd, "AUTHINFO USER stuck" + std::to_string(i) + "@a\r\n");
    tcp_send(fd, "AUTHINFO PASS pw\r\n");
    held.push_back(fd);
  }
  for (const char* user : {"bob@b", "eve@b"}) {
    int fd = reader(s);
    ASSERT_GE(fd, 0);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(login(fd, user, "right"), "281 Ok\r\n") << user;
    long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t)
                         .count());
    EXPECT_LT(took, 2000) << user;
    close(fd);
  }
  // The silent server's logins are still waiting, unanswered.
  for (int fd : held) EXPECT_EQ(tcp_read_line(fd, 100), "");
  EXPECT_EQ(quick.sessions.load(), 2);
  for (int fd : held) close(fd);
  ASSERT_TRUE(s.stop());
  close(silent);
}

// xtauthent takes the manager key's answer to the connection's challenge,
// over the address and user it names, and nothing else: not the key or
// the manager password as they are, not an answer given again or moved to
// another client. A connection that keeps trying is closed.
TEST(pop_e2e, xtauthent_trusts_the_web_reader_only_with_the_manager_key) {
  torva_server s;
  begin(s, kUnused);
  int fd = reader(s);
  ASSERT_GE(fd, 0);
  std::string key = read_file(s.dir.file("work/manager.key")).substr(0, 64);
  ASSERT_EQ(key.size(), 64u);
  auto vouch = [&](int c, const std::string& words, const std::string& proof) {
    return ask(c, "xtauthent " + words + " " + proof + "\r\n");
  };
  std::string said = challenge(fd);
  std::string proof = manager_answer(key, manager_purpose::xtauthent, said, "127.0.0.1 (none)");
  EXPECT_EQ(vouch(fd, "127.0.0.1 (none)", proof), "281 Ok, Authentication accepted\r\n");
  said = challenge(fd);
  EXPECT_EQ(vouch(fd, "127.0.0.1 carol", manager_answer(key, manager_purpose::xtauthent, said, "127.0.0.1 carol")),
            "281 Ok, Authentication accepted\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  close(fd);

  fd = reader(s);
  const std::string refusal =
      "502 Authentication error, the web reader's manager_key does not match the server's "
      "manager.key\r\n";
  // Each try after a fresh challenge of its own.
  struct Try {
    std::string words, proof;
  };
  auto tries = [&](const std::string& fresh) {
    return std::vector<Try>{
        {"127.0.0.1 (none)", proof},                                       // given again
        {"127.0.0.1 (none)", manager_answer(key, manager_purpose::xtauthent, fresh, "192.0.2.1 (none)")},  // another client's
        {"127.0.0.1 carol", PW},                                           // the password
        {"127.0.0.1 carol", key},                                          // the key as it is
        {"127.0.0.1 carol", manager_answer(PW, manager_purpose::xtauthent, fresh, "127.0.0.1 carol")},
    };
  };
  for (size_t i = 0; i < 5; i++) {
    Try t = tries(challenge(fd))[i];
    EXPECT_EQ(vouch(fd, t.words, t.proof), refusal) << i;
  }
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string logs = all_logs(s);
  EXPECT_EQ(logs.find(PW), std::string::npos);
  EXPECT_EQ(logs.find(key), std::string::npos);
}

// An answer under the key proves only what it was made for: kestrick's
// answer for `users_clearone carol` is no xtauthent for carol (the reader
// still has to log in), and the web reader's xtauthent answer for an
// address and a user is no manager word; an answer made for the fcmd line
// it is offered on is taken.
TEST(pop_e2e, an_answer_made_for_another_use_proves_nothing) {
  torva_server s;
  begin(s, kUnused);
  int fd = reader(s);
  ASSERT_GE(fd, 0);
  std::string key = read_file(s.dir.file("work/manager.key")).substr(0, 64);
  ASSERT_EQ(key.size(), 64u);
  std::string kestricks = manager_answer(key, manager_purpose::word, challenge(fd), "users_clearone carol");
  EXPECT_EQ(ask(fd, "xtauthent users_clearone carol " + kestricks + "\r\n"),
            "502 Authentication error, the web reader's manager_key does not match the server's "
            "manager.key\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "480 ");

  // Before a reader login only a proof of the key for an fcmd line lets
  // an fcmd line through.
  std::string webs = manager_answer(key, manager_purpose::xtauthent, challenge(fd), "127.0.0.1 carol");
  const std::string not_in = "480 User and password still required, authinfo command\r\n";
  EXPECT_EQ(ask(fd, "fcmd " + webs + " 127.0.0.1 carol\r\n"), not_in);
  webs = manager_answer(key, manager_purpose::xtauthent, challenge(fd), "help");
  EXPECT_EQ(ask(fd, "fcmd " + webs + " help\r\n"), not_in);
  std::string own = manager_answer(key, manager_purpose::word, challenge(fd), "help");
  EXPECT_TRUE(manager_fcmd(fd, "help", 10000, own).starts_with("100 Legal manager commands\r\n"));
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string logs = all_logs(s);
  const std::string key_login = "Manager logged in using the manager key";
  size_t first = logs.find(key_login);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(logs.find(key_login, first + 1), std::string::npos);
}

}  // namespace
