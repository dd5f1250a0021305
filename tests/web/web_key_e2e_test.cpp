// The web reader proves itself to a real torva with the manager key, as
// kestrick does, and speaks for each browser by its own address. A local
// user on the server's host who floods it with wrong AUTHINFO and fcmd
// lines from 127.0.0.1 shuts 127.0.0.1 out, yet the reader's pages and
// logins go on; a `kestrick password` change does not touch it; a browser
// that guesses wrong is locked out alone, and its posts count against its
// own address for the posting throttle. The browsers' addresses are not in
// access.conf, which admits 127.0.0.1 alone: they read and post with the
// reader's rights. The run is the CGI with a web server's environment, the
// server the real binary on loopback: one torva alone, and the group the
// default start runs (jorsil, a master and two reader slaves), where the
// reader reaches a slave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/client_net.h"
#include "tests/e2e/jorsil_log.h"
#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";
const std::string token = "00112233445566778899aabbccddeeff";
const std::string browser_a = "198.51.100.7";
const std::string browser_b = "203.0.113.9";

using fields = std::vector<std::pair<std::string, std::string>>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The hierarchy page names the comp. hierarchy: the server listed it.
const std::string comp_listed = "cmd=listall&amp;group=comp.&amp;";

// The parameter: true for jorsil's group, false for one torva alone.
struct web_key_e2e_test : web_fixture, ::testing::WithParamInterface<bool> {
  torva_server news;
  pid_t jorsil = -1;
  int loginid = 100;

  bool group() const { return GetParam(); }

  void TearDown() override {
    // Every process of the group, by the ids jorsil logged.
    for (int pid : jorsil_handles(read_file(news.dir.file("log/jorsil.log"))))
      if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
    if (jorsil > 0) {
      kill(jorsil, SIGKILL);
      waitpid(jorsil, nullptr, 0);
    }
    web_fixture::TearDown();
  }

  // Every log of the server: the master's and the slaves'.
  std::string logs() {
    std::string all = news.log();
    for (int n = 1; n <= 2; n++) all += read_file(news.dir.file("log/torva.log_" + std::to_string(n)));
    return all;
  }

  void start_news(const std::string& extra = "") {
    news.configure("127.0.0.1:rp:$lookup$::*\n127.0.0.1:rpi:::*\n", "SPAM_NPOST 1\n" + extra);
    if (group()) {
      // Three ports of the processes, clear of jorsil's own.
      int base = 0;
      for (int tries = 0; tries < 20 && (base == 0 || (news.port >= base && news.port < base + 3)); tries++)
        base = free_ports(3);
      ASSERT_GT(base, 0);
      std::string conf = read_file(news.conf_path());
      news.dir.write("torva.conf", conf + "SLAVE_N 3\nSLAVE_PORTS " + std::to_string(base) +
                                       "\nMYNAME 127.0.0.1\nSLAVE_FEED 127.0.0.2\n");
    }
    // bob's password is "secret".
    news.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
    news.dir.write("work/kestrick.pass", "oldpass\n");
    chmod(news.dir.file("work/kestrick.pass").c_str(), 0600);
    if (group()) {
      std::filesystem::create_symlink(TORVA_BIN, news.dir.file("conf/torva"));
      jorsil = fork();
      if (jorsil == 0) {
        if (chdir(news.dir.path.c_str()) != 0) _exit(99);
        if (!std::freopen(news.dir.file("jorsil.out").c_str(), "w", stdout)) _exit(98);
        execl(JORSIL_BIN, JORSIL_BIN, static_cast<char*>(nullptr));
        _exit(97);
      }
      ASSERT_TRUE(jorsil_group_up(news.dir.file("log"), 2, 60000)) << read_file(news.dir.file("log/jorsil.log")) << read_file(news.dir.file("slave_1.out"))
                 << read_file(news.dir.file("log/torva.log_1"));
    } else {
      news.start();
    }
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    // Through jorsil the reader lands on a slave.
    std::string greeting = tcp_read_line(fd, reply_wait_ms);
    if (group()) {
      EXPECT_NE(jorsil_process_of(greeting), "S0") << greeting;
    }
    close(fd);
    ASSERT_TRUE(std::filesystem::exists(news.dir.file("work/manager.key")));
    // One article for the item lists to show.
    fd = news.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, reply_wait_ms);
    ASSERT_EQ(send_article(fd, "POST", "",
                           "From: seed@example.org\r\nNewsgroups: comp.test\r\nSubject: Seed article\r\n\r\nfirst\r\n")
                  .substr(0, 3),
              "240");
    close(fd);
  }
  void conf(const std::string& key_file, const std::string& newshost = "", const std::string& extra = "") {
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost " +
                                   (newshost.empty() ? "127.0.0.1:" + std::to_string(news.port) : newshost) +
                                   "\nallow *\nmanager_key " + key_file + "\n" + extra);
  }
  fields env(const std::string& method, const std::string& address) {
    return {{"SCRIPT_NAME", "/cgi-bin/torvaweb"}, {"REQUEST_METHOD", method}, {"REMOTE_ADDR", address},
            {"HTTP_HOST", "127.0.0.1"},           {"HTTP_COOKIE", "torvaweb_form=" + token}};
  }
  cgi_result get(const std::string& query, const std::string& address) {
    fields vars = env("GET", address);
    vars.emplace_back("QUERY_STRING", query);
    return cgi_run(work.path, vars);
  }
  cgi_result post_form(const std::string& body, const std::string& address) {
    fields vars = env("POST", address);
    vars.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
    vars.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    return cgi_run(work.path, vars, body);
  }
  // The login form as a browser sends it; true when a session began.
  bool login(const std::string& pass, const std::string& address) {
    cgi_result r = post_form("cmd=login&loginid=" + std::to_string(loginid++) + "&user=bob&pass=" + pass +
                                 "&csrf=" + token,
                             address);
    return has(r.out, "Set-Cookie: torvaweb_session=");
  }
  cgi_result post_article(const std::string& subject, const std::string& address) {
    return post_form("cmd=post&csrf=" + token + "&from=poster%40example.org&subject=" + subject +
                         "&group=comp.test&message=Hello+there",
                     address);
  }
  // A right login straight to the server from 127.0.0.1: the 281, or what
  // came instead.
  std::string direct_login() {
    int fd = news.connect();
    if (fd < 0) return "";
    tcp_read_line(fd, reply_wait_ms);
    ask(fd, "AUTHINFO USER bob\r\n");
    std::string reply = ask(fd, "AUTHINFO PASS secret\r\n");
    close(fd);
    return reply;
  }
  // A local user guessing: wrong reader passwords and wrong manager lines
  // from 127.0.0.1 over a few connections, until the server locks it out.
  void guess_from_localhost() {
    for (int c = 0; c < 2; c++) {
      int fd = news.connect();
      ASSERT_GE(fd, 0);
      tcp_read_line(fd, reply_wait_ms);
      for (int i = 0; i < 4; i++) {
        ask(fd, "AUTHINFO USER bob\r\n");
        ask(fd, "AUTHINFO PASS wrong" + std::to_string(i) + "\r\n");
      }
      close(fd);
    }
    for (int c = 0; c < 2; c++) {
      int fd = news.connect();
      ASSERT_GE(fd, 0);
      tcp_read_line(fd, reply_wait_ms);
      for (int i = 0; i < 4; i++) {
        tcp_send(fd, "fcmd guess" + std::to_string(i) + " status\r\n");
        // Up to the closing line of the refusal.
        for (std::string line; !(line = tcp_read_line(fd, reply_wait_ms)).empty();)
          if (line.starts_with("281 ")) break;
      }
      close(fd);
    }
  }
};

TEST_P(web_key_e2e_test, the_reader_works_through_a_local_guesser_and_a_password_change) {
  start_news();
  conf(news.dir.file("work/manager.key"));
  guess_from_localhost();
  // The guesser's address is shut out: a right password from it is not
  // even looked at now.
  EXPECT_FALSE(direct_login().starts_with("281")) << "127.0.0.1 is not locked out";

  cgi_result page = get("cmd=listall", browser_a);
  EXPECT_TRUE(has(page.out, comp_listed)) << page.out;
  EXPECT_FALSE(has(page.out, "authentication failed")) << page.out;
  EXPECT_TRUE(login("secret", browser_a));
  page = get("cmd=xover&group=comp.test", browser_a);
  EXPECT_TRUE(has(page.out, "Seed article")) << page.out;

  kestrick_result k = kestrick_run(news.dir, {"-c", news.conf_path(), "password", "newpass99"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_EQ(read_file(news.dir.file("work/kestrick.pass")).substr(0, 9), "newpass99");

  EXPECT_TRUE(login("secret", browser_b));
  page = get("cmd=listall", browser_b);
  EXPECT_TRUE(has(page.out, comp_listed)) << page.out;
  EXPECT_FALSE(has(page.out, "authentication failed")) << page.out;
  cgi_result posted = post_article("After+the+change", browser_b);
  EXPECT_TRUE(has(posted.out, "Your article was posted")) << posted.out;
}

TEST_P(web_key_e2e_test, wrong_logins_lock_their_browser_and_posts_count_against_it) {
  start_news();
  conf(news.dir.file("work/manager.key"));
  for (int i = 0; i < 6; i++) EXPECT_FALSE(login("wrong", browser_a)) << i;
  EXPECT_FALSE(login("secret", browser_a)) << "the guessing browser is not locked out";
  EXPECT_TRUE(login("secret", browser_b));
  // The web server's own address never guessed: its own readers get in.
  EXPECT_TRUE(direct_login().starts_with("281"));
  std::string log = logs();
  EXPECT_TRUE(has(log, browser_a)) << log;

  // SPAM_NPOST 1: the second post of an address is held, its log line
  // naming that address; one post of another browser is not.
  for (const char* subject : {"First", "Second"})
    EXPECT_TRUE(has(post_article(subject, browser_a).out, "Your article was posted")) << subject;
  EXPECT_TRUE(has(post_article("Other", browser_b).out, "Your article was posted"));
  log = logs();
  EXPECT_TRUE(has(log, "2 posts from (" + browser_a + ")")) << log;
  EXPECT_FALSE(has(log, "posts from (" + browser_b + ")")) << log;
  EXPECT_FALSE(has(log, "posts from (127.0.0.1)")) << log;
}

// WEB_CLIENT_RULES asks for access.conf to judge each browser by its own
// address: one it does not admit is refused.
TEST_P(web_key_e2e_test, web_client_rules_hold_browsers_to_access_conf) {
  start_news("WEB_CLIENT_RULES true\n");
  conf(news.dir.file("work/manager.key"));
  cgi_result page = get("cmd=listall", browser_a);
  EXPECT_FALSE(has(page.out, comp_listed)) << page.out;
  page = get("cmd=listall", "127.0.0.1");
  EXPECT_TRUE(has(page.out, comp_listed)) << page.out;
}

// A key the reader does not prove, or a copy that others may read: no page
// is served, and the error log says why.
TEST_P(web_key_e2e_test, a_key_copy_others_can_read_is_refused) {
  start_news();
  std::string copy = work.file("reader.key");
  work.write("reader.key", read_file(news.dir.file("work/manager.key")));
  chmod(copy.c_str(), 0640);
  conf(copy);
  cgi_result page = get("cmd=listall", browser_a);
  EXPECT_TRUE(has(page.out, "configuration is faulty (torvaweb.ini line 5)")) << page.out;
  EXPECT_FALSE(has(page.out, comp_listed)) << page.out;
  EXPECT_TRUE(has(page.err, "chmod")) << page.err;

  chmod(copy.c_str(), 0600);
  page = get("cmd=listall", browser_a);
  EXPECT_TRUE(has(page.out, comp_listed)) << page.out;

  // A key of another server proves nothing.
  work.write("reader.key", std::string(64, 'a'));
  chmod(copy.c_str(), 0600);
  page = get("cmd=xover&group=comp.test", browser_a);
  EXPECT_TRUE(has(page.out, "News host authentication failed")) << page.out;
}

// newshost naming the server's socket in the work area (jorsil's in a
// group), as run.sh lays the reader out: the pages, logins and posts go as
// by TCP, each browser still counted by its own address, and the posts'
// message-ids name this host, not the socket's path.
TEST_P(web_key_e2e_test, over_the_servers_socket_the_reader_logs_in_reads_and_posts) {
  start_news();
  std::string socket = news.dir.file(group() ? "work/jorsil.sock" : "work/torva_0.sock");
  conf(news.dir.file("work/manager.key"), socket, "add_mid true\n");
  EXPECT_TRUE(login("secret", browser_a));
  cgi_result page = get("cmd=xover&group=comp.test", browser_a);
  EXPECT_TRUE(has(page.out, "Seed article")) << page.out;
  for (int i = 0; i < 6; i++) EXPECT_FALSE(login("wrong", browser_b)) << i;
  EXPECT_FALSE(login("secret", browser_b)) << "the guessing browser is not locked out";
  EXPECT_TRUE(login("secret", browser_a));
  EXPECT_TRUE(has(post_article("By+socket", browser_a).out, "Your article was posted"));

  // The post's head, once it reached the process a reader lands on.
  std::string head;
  for (int i = 0; i < 20 && !has(head, "Subject: By socket"); i++) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, reply_wait_ms);
    long count = 0, first = 0, last = 0;
    std::sscanf(ask(fd, "GROUP comp.test\r\n").c_str(), "211 %ld %ld %ld", &count, &first, &last);
    tcp_send(fd, "HEAD " + std::to_string(last) + "\r\n");
    head.clear();
    for (std::string line; !(line = tcp_read_line(fd, reply_wait_ms)).empty() && line != ".\r\n";) head += line;
    close(fd);
  }
  ASSERT_TRUE(has(head, "Subject: By socket")) << head;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  EXPECT_TRUE(has(head, "@" + std::string(host) + ">\r\n")) << head;
  EXPECT_FALSE(has(head, socket)) << head;
  EXPECT_TRUE(has(logs(), browser_b));
}

INSTANTIATE_TEST_SUITE_P(roads, web_key_e2e_test, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "group" : "alone"; });

}  // namespace
