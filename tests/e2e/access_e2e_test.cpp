// End-to-end: who access.conf lets in. Clients connect from chosen
// 127.0.0.x addresses. A reverse name is whatever the owner of an address
// zone writes, so a rule written for addresses must never be met by a name
// that looks like one: the server runs in a mount namespace of its own whose
// /etc/hosts gives 127.0.0.9 the name "127.0.1.9.evil.example" and 127.0.0.8
// the name "127.0.1.5", while the rules grant 127.0.1.*. Host lists exclude
// with "!", "?" is one character, and a file with a host item the server
// cannot read is refused whole. An article only in groups a reader may not
// see answers as a missing one does.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// The greeting a client from this address gets.
std::string greeting_from(torva_server& s, const std::string& from) {
  int fd = connect_from(from, "127.0.0.1", s.port);
  if (fd < 0) return "(no connection)";
  std::string line = tcp_read_line(fd, reply_wait_ms);
  close(fd);
  return line;
}

// Whether this machine lets the test give the server a mount namespace of
// its own (root, or a user namespace).
bool private_mounts_work() {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("unshare", "unshare", "-m", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The server sees these host names and no name service beyond them.
void private_hosts(torva_server& s, const std::string& hosts) {
  s.dir.write("hosts", hosts);
  s.dir.write("nsswitch.conf", "hosts: files\n");
  s.wrapper = {"unshare", "-m", "sh", "-c",
               "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/nsswitch.conf && shift && "
               "exec \"$@\"",
               s.dir.file("hosts"), s.dir.file("nsswitch.conf")};
}

TEST(access_e2e, a_reverse_name_that_looks_like_an_address_is_never_taken_for_one) {
  if (!private_mounts_work()) GTEST_SKIP() << "no private mount namespace here";
  for (const char* check : {"DNS_CHECK false\n", "DNS_CHECK true\n"}) {
    SCOPED_TRACE(check);
    torva_server s;
    s.configure("127.0.1.*:rp:::*\n127.0.1.5:rpi:::*\nreader.example:rp:::*\n",
                std::string("NODNS false\n") + check);
    private_hosts(s,
                  "127.0.0.1 localhost\n127.0.0.9 127.0.1.9.evil.example\n127.0.0.8 127.0.1.5\n"
                  "127.0.0.7 reader.example\n");
    s.start();
    ASSERT_GE(s.connect(), 0);
    // The names are looked up: a reader named by its reverse name gets in.
    EXPECT_EQ(greeting_from(s, "127.0.0.7").substr(0, 4), "200 ");
    // Neither a name that begins with an address nor one that is an
    // address text meets a rule written for addresses.
    EXPECT_EQ(greeting_from(s, "127.0.0.9").substr(0, 4), "502 ");
    EXPECT_EQ(greeting_from(s, "127.0.0.8").substr(0, 4), "502 ");
    ASSERT_TRUE(s.stop());
    std::string log = s.log();
    EXPECT_NE(log.find("From 127.0.1.9.evil.example 127.0.0.9"), std::string::npos) << log;
    EXPECT_NE(log.find("Reverse name {127.0.1.5} of 127.0.0.8 looks like an address, not used"),
              std::string::npos)
        << log;
  }
}

TEST(access_e2e, host_lists_exclude_with_a_bang_and_question_marks_match_one_character) {
  torva_server s;
  s.configure("127.0.0.1,127.0.0.2?:rp:::*\n127.0.0.5*,!127.0.0.55:r:::*\n");
  s.start();
  ASSERT_GE(s.connect(), 0);
  struct Case {
    const char* from;
    const char* code;
  } cases[] = {
      {"127.0.0.23", "200 "}, {"127.0.0.2", "502 "}, {"127.0.0.55", "502 "}, {"127.0.0.56", "201 "},
  };
  for (const Case& c : cases) EXPECT_EQ(greeting_from(s, c.from).substr(0, 4), c.code) << c.from;
}

// A running server given an access.conf it cannot read whole keeps the rules
// it has: half a file could let in what a line further down shuts out. The
// refusal (with the file and line) is logged, and a mended file is taken at
// the next reading, which every refused connection makes.
TEST(access_e2e, a_file_it_cannot_read_is_refused_and_the_rules_in_force_stay_until_it_is_mended) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n");
  s.start();
  ASSERT_GE(s.connect(), 0);
  struct Case {
    const char* file;
    const char* logged;  // after "FILE line 2: "
  } cases[] = {
      {"127.0.0.1:rp:::*\n127.0.0.2,127.0.0.300:rp:::*\n", "host 127.0.0.300: a part above 255"},
      {"127.0.0.1:rp:::*\n127.0.0.2:rp\n", "a rule has 4 to 6 fields"},
      {"127.0.0.1:rp:::*\n127.0.0.2:rpz:::*\n", "rights rpz: unknown right z"},
  };
  for (const Case& c : cases) {
    s.dir.write("conf/access.conf", c.file);
    // A refused connection reads the file again.
    EXPECT_EQ(greeting_from(s, "127.0.0.9").substr(0, 4), "502 ") << c.file;
    EXPECT_EQ(greeting_from(s, "127.0.0.2").substr(0, 4), "502 ") << c.file;
    EXPECT_EQ(greeting_from(s, "127.0.0.1").substr(0, 4), "200 ") << c.file;
    EXPECT_NE(s.log().find("access: " + s.dir.file("conf/access.conf") + " line 2: " + c.logged),
              std::string::npos)
        << s.log();
  }
  s.dir.write("conf/access.conf", "127.0.0.1:rp:::*\n127.0.0.2,127.0.0.30:rp:::*\n");
  EXPECT_EQ(greeting_from(s, "127.0.0.9").substr(0, 4), "502 ");
  EXPECT_EQ(greeting_from(s, "127.0.0.2").substr(0, 4), "200 ");
}

std::string article(const std::string& id, const std::string& groups) {
  return "From: tester <t@example.org>\r\nNewsgroups: " + groups + "\r\nSubject: test " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
         "\r\nPath: peer!not-for-mail\r\n\r\nbody of " + id + "\r\n";
}

TEST(access_e2e, an_article_only_in_hidden_groups_reads_as_missing_by_id) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*,!secret.*\n127.0.0.2:i:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nsecret.stuff 0 1 y\n");
  s.start();
  ASSERT_GE(s.connect(), 0);
  int feed = connect_from("127.0.0.2", "127.0.0.1", s.port);
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, reply_wait_ms);
  ASSERT_EQ(ihave(feed, "<hidden@peer>", article("<hidden@peer>", "secret.stuff")),
            "235 article transferred ok\r\n");
  ASSERT_EQ(ihave(feed, "<both@peer>", article("<both@peer>", "secret.stuff,misc.test")),
            "235 article transferred ok\r\n");
  close(feed);

  int fd = connect_from("127.0.0.1", "127.0.0.1", s.port);
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  for (const char* command : {"STAT", "HEAD", "BODY", "ARTICLE"}) {
    SCOPED_TRACE(command);
    std::string missing = ask(fd, std::string(command) + " <nosuch@peer>\r\n");
    EXPECT_EQ(missing, "430 no such article found\r\n");
    EXPECT_EQ(ask(fd, std::string(command) + " <hidden@peer>\r\n"), missing);
  }
  // Cross-posted to a group the reader sees, it is read there.
  std::string both = ask_all(fd, "ARTICLE <both@peer>\r\n");
  EXPECT_EQ(both.substr(0, 4), "220 ");
  EXPECT_NE(both.find("body of <both@peer>"), std::string::npos);
  close(fd);
}

}  // namespace
