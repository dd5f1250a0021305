// End-to-end: mailboxes named in getmail.conf are fetched by POP3 from a
// real dovecot (run by the test on a loopback address of its own, port 110)
// and each mail is posted as an article: gateway lines added, mail lines
// dropped, the group from the rule or from a header. Control messages,
// lists of groups and mails the history would refuse as they are never
// reach the spool unchecked; every mail taken leaves the mailbox, and the
// rule on the later line is worked first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "lib/lib_proc.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// Each test has a mail server address of its own: they run side by side.
const char* const kPopAddress = "127.0.0.71";
const char* const kShortSpoolPop = "127.0.0.72";
const char* const kNobodyThere = "127.0.0.73";
const char* const kOddMailPop = "127.0.0.74";
const char* const kKilledPop = "127.0.0.75";
const char* const kOtherPortPop = "127.0.0.76";
const std::string MANAGER = "admin@gw.test";

bool can_connect(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// dovecot with pop3 only, users from a passwd file, a Maildir per user.
struct dovecot {
  temp_dir dir;
  pid_t pid = -1;
  std::string address;
  int port = 110;  // another goes in the server's POP_PORT
  std::string log() const { return read_file(dir.file("dovecot.log")); }
  std::string maildir(const std::string& user) const { return dir.file("mail/" + user); }
  bool start(const std::vector<std::string>& users, const char* listen = kPopAddress) {
    address = listen;
    chmod(dir.path.c_str(), 0755);
    std::string passwd;
    for (const std::string& u : users) {
      passwd += u + ":{PLAIN}p\n";
      for (const char* sub : {"new", "cur", "tmp"})
        std::filesystem::create_directories(maildir(u) + "/" + sub);
    }
    std::filesystem::permissions(dir.file("mail"), std::filesystem::perms::all);
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.file("mail")))
      std::filesystem::permissions(e.path(), std::filesystem::perms::all);
    dir.write("passwd", passwd);
    chmod(dir.file("passwd").c_str(), 0644);
    dir.write("dovecot.conf",
              "base_dir = " + dir.file("run") + "\nstate_dir = " + dir.file("state") +
                  "\nlog_path = " + dir.file("dovecot.log") +
                  "\nprotocols = pop3\nlisten = " + address +
                  "\nssl = no\ndisable_plaintext_auth = no\n"
                  "mail_location = maildir:" + dir.file("mail") + "/%u\n"
                  "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir.file("passwd") +
                  "\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" +
                  dir.file("mail") + "/%u\n}\n"
                  "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(port) +
                  "\n  }\n}\n");
    pid = fork();
    if (pid == 0) {
      std::freopen(dir.file("out.txt").c_str(), "w", stdout);
      std::freopen(dir.file("out.txt").c_str(), "a", stderr);
      execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", dir.file("dovecot.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(99);
    }
    for (int waited = 0; waited < 15000; waited += 100) {
      if (can_connect(address.c_str(), port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A mail into the user's Maildir.
  void deliver(const std::string& user, int n, const std::string& text) {
    std::string path = maildir(user) + "/new/" + std::to_string(1000 + n) + ".M1P1.test";
    dir.write(path.substr(dir.path.size() + 1), text);
    chmod(path.c_str(), 0666);
  }
  size_t left(const std::string& user) const {
    size_t n = 0;
    for (const char* sub : {"new", "cur"})
      for (auto& e : std::filesystem::directory_iterator(maildir(user) + "/" + sub)) {
        (void)e;
        n++;
      }
    return n;
  }
  void stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < 10000 && waitpid(pid, &status, WNOHANG) != pid; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    waitpid(pid, &status, WNOHANG);
    pid = -1;
  }
  ~dovecot() { stop(); }
};

std::string mail(const std::string& head, const std::string& body = "mail body\r\n") {
  return "Return-Path: <s@mail.test>\r\nReceived: from x by y\r\nFrom: Sender <s@mail.test>\r\n"
         "Date: " + date_now() + "\r\n" + head + "\r\n" + body;
}

// The id the gateway makes for a mail without one: the MD5 of the mail as
// it came, in hex.
std::string made_id(const std::string& text) {
  unsigned char d[16];
  md5_buffer(d, text.data(), text.size());
  char hex[40];
  for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return "<" + std::string(hex) + "@getmail.gateway>";
}

std::vector<std::string> refused_mails(const torva_server& d) {
  std::vector<std::string> texts;
  std::string dir = d.dir.file("work/getmail.refused");
  if (!std::filesystem::exists(dir)) return texts;
  for (auto& e : std::filesystem::directory_iterator(dir)) texts.push_back(read_file(e.path().string()));
  std::sort(texts.begin(), texts.end());
  return texts;
}

bool wait_log(torva_server& d, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (d.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(getmail_e2e, mailboxes_are_posted_by_their_rules_and_emptied) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot-pop3d is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  dovecot pop;
  ASSERT_TRUE(pop.start({"u", "h"})) << pop.log() << read_file(pop.dir.file("out.txt"));
  std::string long_id = "<" + std::string(110, 'x') + "@mail.test>";
  pop.deliver("u", 1, mail("To: list@gw.test\r\nSubject: first\r\nMessage-ID: <m1@mail.test>\r\n"
                           "Approved: self@mail.test\r\nNewsgroups: alt.elsewhere\r\n"));
  pop.deliver("u", 2, mail("Subject: cancel it\r\nMessage-ID: <c1@mail.test>\r\n"
                           "Control: cancel <m1@mail.test>\r\n"));
  pop.deliver("u", 3, mail("Subject: long id\r\nMessage-ID: " + long_id + "\r\n"));
  pop.deliver("h", 1, mail("To: a-b@lists.test\r\nSubject: by header\r\n"
                           "Message-ID: <h1@mail.test>\r\n"));
  pop.deliver("h", 2, mail("To: \"a,b\"@lists.test\r\nSubject: two groups\r\n"
                           "Message-ID: <h2@mail.test>\r\n"));

  torva_server d;
  d.configure("127.0.0.1:rpi:::*\n", "MYNAME gw.test\nMANAGER " + MANAGER +
                                         "\nGETMAIL_AT * *\nCACHEDALL true\nLOGLVL debug\n"
                                         "DEBUG getmail:,chan_write:,\nOPEN_RETRY 0\n");
  d.dir.write("work/active.dat",
              "TORVA V4.0\nmisc.test 0 1 y\nlocal.a.b 0 1 y\nlocal.a 0 1 y\nlocal.b 0 1 y\n");
  d.dir.write("conf/getmail.conf",
              std::string("# mail to news\n") + "get pop = " + kPopAddress +
                  " user = u pass = p group = misc.test\n"
                  "get pop = " + kNobodyThere + " user = x pass = p group = misc.test\n"
                  "get pop = " + kPopAddress + " user = h pass = p header = To prepend = local. todot\n");
  d.start();
  ASSERT_TRUE(wait_log(d, "getmail: Closing link- (Normal Close)\n", 60000)) << d.log();
  ASSERT_TRUE(wait_log(d, "getmail: Retrieved 3 messages from u@127.0.0.71", 30000)) << d.log();
  std::string log = d.log();
  // The later line first; an unreachable host passes to the next rule.
  size_t h = log.find("getmail_start h@"), x = log.find("getmail_start x@"),
         u = log.find("getmail_start u@");
  EXPECT_TRUE(h < x && x < u && u != std::string::npos) << log;
  // The connect fails at once or when the refusal comes back.
  EXPECT_TRUE(log.find("getmail: Cannot open POP3 link to 127.0.0.73:110") != std::string::npos ||
              log.find("getmail: Channel closed s=1") != std::string::npos)
      << log;
  EXPECT_NE(log.find("getmail: Retrieved 2 messages from h@127.0.0.71"), std::string::npos);
  EXPECT_NE(log.find("getmail: Rejecting control message from email"), std::string::npos);
  // The mailbox password reaches no log line.
  EXPECT_EQ(log.find("PASS p"), std::string::npos) << log;
  for (const char* step : {"USER u", "RETR 1", "DELE 1", "RETR 2", "DELE 3", "RETR 4", "QUIT"})
    EXPECT_NE(log.find(std::string("getmail: -> ") + step), std::string::npos) << step;
  EXPECT_EQ(pop.left("u"), 0u);
  EXPECT_EQ(pop.left("h"), 0u);
  // Not posted, yet kept: the control message, and the mail whose header
  // names no single group (the store refuses it).
  std::vector<std::string> kept = refused_mails(d);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].find("Control: cancel <m1@mail.test>"), std::string::npos) << kept[0];
  EXPECT_NE(kept[1].find("Message-ID: <h2@mail.test>"), std::string::npos) << kept[1];

  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::string art = ask_all(fd, "ARTICLE <m1@mail.test>\r\n");
  EXPECT_EQ(art.substr(0, 3), "220") << art;
  EXPECT_NE(art.find("Newsgroups: misc.test\r\n"), std::string::npos) << art;
  EXPECT_NE(art.find("X-Gateway-Administrator: " + MANAGER + "\r\n"), std::string::npos) << art;
  EXPECT_NE(art.find("X-Gateway-From: torva-gateway@gw.test\r\n"), std::string::npos) << art;
  EXPECT_NE(art.find("From: Sender <s@mail.test>\r\n"), std::string::npos) << art;
  for (const char* gone : {"Approved:", "Received:", "\r\nTo:", "alt.elsewhere"})
    EXPECT_EQ(art.find(gone), std::string::npos) << gone << "\n" << art;
  EXPECT_EQ(ask(fd, "STAT <c1@mail.test>\r\n").substr(0, 3), "430");
  // The long id is replaced, the article stored.
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 6), "211 2 ");
  std::string hdr = ask_all(fd, "XHDR Subject 1-10\r\n");
  EXPECT_NE(hdr.find(" long id\r\n"), std::string::npos) << hdr;
  // The header rule: a-b@ names local.a.b; "a,b" names no single group.
  std::string byhdr = ask_all(fd, "ARTICLE <h1@mail.test>\r\n");
  EXPECT_NE(byhdr.find("Newsgroups: local.a.b\r\n"), std::string::npos) << byhdr;
  EXPECT_EQ(ask(fd, "STAT <h2@mail.test>\r\n").substr(0, 3), "430");
  for (const char* g : {"GROUP local.a\r\n", "GROUP local.b\r\n"})
    EXPECT_EQ(ask(fd, g).substr(0, 6), "211 0 ") << g;
  close(fd);
  std::string dat = read_file(d.dir.file("work/getmail.dat"));
  EXPECT_NE(dat.find("X-Gateway-From: torva-gateway@gw.test"), std::string::npos) << dat;
  ASSERT_TRUE(d.stop());
}

// A mail server on another port than 110 is reached at POP_PORT.
TEST(getmail_e2e, the_mail_server_is_reached_at_pop_port) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot-pop3d is not installed";
  dovecot pop;
  pop.port = tcp_free_port();
  ASSERT_TRUE(pop.start({"m"}, kOtherPortPop)) << pop.log() << read_file(pop.dir.file("out.txt"));
  pop.deliver("m", 1, mail("Subject: by another port\r\nMessage-ID: <port1@mail.test>\r\n"));
  torva_server d;
  d.configure("127.0.0.1:rpi:::*\n", "MYNAME gw.test\nGETMAIL_AT * *\nCACHEDALL true\nPOP_PORT " +
                                         std::to_string(pop.port) + "\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  d.dir.write("conf/getmail.conf", std::string("get pop = ") + kOtherPortPop + " user = m pass = p group = misc.test\n");
  d.start();
  ASSERT_TRUE(wait_log(d, "getmail: Retrieved 1 messages from m@" + std::string(kOtherPortPop), 60000)) << d.log();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ASSERT_TRUE(wait_log(d, "getmail: Closing link- (Normal Close)\n", 30000)) << d.log();
  std::string got = ask_all(fd, "ARTICLE <port1@mail.test>\r\n");
  EXPECT_EQ(got.substr(0, 4), "220 ") << got;
  EXPECT_NE(got.find(" by another port\r\n"), std::string::npos) << got;
  close(fd);
  EXPECT_EQ(pop.left("m"), 0u);
}

TEST(getmail_e2e, an_empty_mailbox_quits_and_a_short_spool_keeps_the_mail_until_space_returns) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot-pop3d is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  dovecot pop;
  ASSERT_TRUE(pop.start({"e", "k"}, kShortSpoolPop)) << pop.log() << read_file(pop.dir.file("out.txt"));
  pop.deliver("k", 1, mail("Subject: kept\r\nMessage-ID: <k1@mail.test>\r\n"));
  torva_server d;
  // A spool minimum no disk has.
  d.configure("127.0.0.1:rpi:::*\n", "MYNAME gw.test\nGETMAIL_AT * *\nCACHEDALL true\n"
                                     "SPOOL_MIN 999999999\nLOGLVL debug\nDEBUG getmail:,chan_write:,\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  d.dir.write("conf/getmail.conf", std::string("get pop = ") + kShortSpoolPop +
                                       " user = k pass = p group = misc.test\n"
                                       "get pop = " + kShortSpoolPop +
                                       " user = e pass = p group = misc.test\n");
  d.start();
  ASSERT_TRUE(wait_log(d, "getmail: Retrieved 0 messages from e@127.0.0.72", 60000)) << d.log();
  ASSERT_TRUE(wait_log(d, "getmail: Not enough space, message left in the mailbox k@", 30000))
      << d.log();
  ASSERT_TRUE(wait_log(d, "getmail: Closing link- (Normal Close)\n", 30000)) << d.log();
  std::string log = d.log();
  EXPECT_EQ(log.find("getmail: -> DELE"), std::string::npos) << log;
  EXPECT_EQ(pop.left("k"), 1u);
  ASSERT_TRUE(d.stop());

  // Space returns: the next round stores the kept mail and empties the box.
  std::string conf = read_file(d.conf_path());
  d.dir.write("torva.conf", conf.replace(conf.find("SPOOL_MIN 999999999\n"), 20, ""));
  d.start();
  ASSERT_TRUE(wait_log(d, "getmail: Retrieved 1 messages from k@127.0.0.72", 60000)) << d.log();
  EXPECT_TRUE(wait_log(d, "getmail: Closing link- (Normal Close)\n", 30000)) << d.log();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::string got = ask_all(fd, "ARTICLE <k1@mail.test>\r\n");
  EXPECT_EQ(got.substr(0, 4), "220 ") << got;
  EXPECT_NE(got.find("\r\nSubject: "), std::string::npos) << got;
  EXPECT_NE(got.find(" kept\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Newsgroups: misc.test\r\n"), std::string::npos) << got;
  close(fd);
  EXPECT_EQ(pop.left("k"), 0u);
  ASSERT_TRUE(d.stop());
}

// Mails as they come in: folded headers, a line longer than any record, a
// mail that is only a header, one without an id, one over ITEM_MAX and a
// control message. Each is posted as it should be or kept among the
// refused mail; the mailbox is emptied either way.
TEST(getmail_e2e, odd_mails_are_posted_whole_or_kept_as_refused) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot-pop3d is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  dovecot pop;
  ASSERT_TRUE(pop.start({"o"}, kOddMailPop)) << pop.log() << read_file(pop.dir.file("out.txt"));
  const std::string long_line = std::string(40000, 'L') + "end";
  const std::string no_id = mail("Subject: no id of its own\r\n", "a body\r\n");
  const std::string too_big = mail("Subject: too big\r\nMessage-ID: <big@mail.test>\r\n",
                                   std::string(70, 'b') + "\r\n" + std::string(3000, 'x') + "\r\n");
  std::string huge = too_big;
  for (int i = 0; i < 60; i++) huge += std::string(3000, char('a' + i % 26)) + "\r\n";
  const std::string control = mail("Subject: cancel\r\nMessage-ID: <ctl@mail.test>\r\n"
                                   "Control: cancel <f1@mail.test>\r\n");
  pop.deliver("o", 1, "Subject: first part\r\n  of a folded subject\r\nFrom: Folder <f@mail.test>\r\n"
                      "Message-ID: <f1@mail.test>\r\nDate: " + date_now() + "\r\n\r\nbody one\r\n");
  pop.deliver("o", 2, mail("Subject: folded id\r\nMessage-ID:\r\n <f2@mail.test>\r\n",
                           "before\r\n" + long_line + "\r\nafter\r\n"));
  pop.deliver("o", 3, "From: Head <h@mail.test>\r\nSubject: only a header\r\nDate: " + date_now() +
                          "\r\nMessage-ID: <f3@mail.test>\r\n");
  pop.deliver("o", 4, no_id);
  pop.deliver("o", 5, huge);
  pop.deliver("o", 6, control);

  torva_server d;
  d.configure("127.0.0.1:rpi:::*\n", "MYNAME gw.test\nGETMAIL_AT * *\nCACHEDALL true\n"
                                     "ITEM_MAX 100000\nLOGLVL debug\nDEBUG getmail:,\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  d.dir.write("conf/getmail.conf", std::string("get pop = ") + kOddMailPop +
                                       " user = o pass = p group = misc.test\n");
  d.start();
  ASSERT_TRUE(wait_log(d, "getmail: Retrieved 6 messages from o@", 60000)) << d.log();
  ASSERT_TRUE(wait_log(d, "getmail: Closing link- (Normal Close)\n", 30000)) << d.log();
  EXPECT_EQ(pop.left("o"), 0u);

  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  // The continuation stays with the Subject; From is the mail's own.
  std::string folded = ask_all(fd, "ARTICLE <f1@mail.test>\r\n");
  EXPECT_NE(folded.find("\r\nSubject:  first part  of a folded subject\r\n"), std::string::npos)
      << folded;
  EXPECT_NE(folded.find("\r\nFrom: Folder <f@mail.test>\r\n"), std::string::npos) << folded;
  EXPECT_NE(folded.find("\r\n\r\nbody one\r\n.\r\n"), std::string::npos) << folded;
  // A folded Message-ID, and a body line of 40,000 bytes kept whole.
  std::string long_body = ask_all(fd, "BODY <f2@mail.test>\r\n");
  EXPECT_EQ(long_body.substr(0, 4), "222 ") << long_body.substr(0, 200);
  EXPECT_NE(long_body.find("\r\nbefore\r\n" + long_line + "\r\nafter\r\n.\r\n"), std::string::npos)
      << long_body.size();
  // Only a header: posted with an empty body.
  std::string header_only = ask_all(fd, "ARTICLE <f3@mail.test>\r\n");
  EXPECT_EQ(header_only.substr(0, 4), "220 ") << header_only;
  EXPECT_NE(header_only.find(" only a header\r\n"), std::string::npos) << header_only;
  EXPECT_EQ(header_only.substr(header_only.size() - 7), "\r\n\r\n.\r\n") << header_only;
  // No id of its own: the digest of the mail is its id.
  EXPECT_EQ(ask(fd, "STAT " + made_id(no_id) + "\r\n").substr(0, 4), "223 ") << d.log();
  EXPECT_EQ(ask(fd, "STAT <big@mail.test>\r\n").substr(0, 4), "430 ");
  EXPECT_EQ(ask(fd, "STAT <ctl@mail.test>\r\n").substr(0, 4), "430 ");
  close(fd);
  // Not posted, and kept as it came, the reason in the log.
  std::vector<std::string> want = {huge, control};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(refused_mails(d), want);
  std::string log = d.log();
  EXPECT_NE(log.find("kept as " + d.dir.file("work/getmail.refused/")), std::string::npos) << log;
  EXPECT_NE(log.find(": longer than ITEM_MAX\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": a control message\n"), std::string::npos) << log;
  ASSERT_TRUE(d.stop());
}

// The server is killed in the middle of a round: POP3 deletes only at
// QUIT, so the next round fetches every mail again. Each is posted once:
// mails without an id of their own get the same made-up id both times.
TEST(getmail_e2e, a_round_cut_by_a_kill_posts_no_mail_twice) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot-pop3d is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  dovecot pop;
  ASSERT_TRUE(pop.start({"k"}, kKilledPop)) << pop.log() << read_file(pop.dir.file("out.txt"));
  const int n = 1500;
  for (int k = 1; k <= n; k++)
    pop.deliver("k", k, mail("Subject: mail number " + std::to_string(k) + "\r\n" +
                                 (k % 5 == 0 ? "Message-ID: <own" + std::to_string(k) + "@mail.test>\r\n" : ""),
                             "body of mail " + std::to_string(k) + "\r\n"));
  torva_server d;
  d.configure("127.0.0.1:rpi:::*\n", "MYNAME gw.test\nGETMAIL_AT * *\nCACHEDALL true\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  d.dir.write("conf/getmail.conf", std::string("get pop = ") + kKilledPop +
                                       " user = k pass = p group = misc.test\n");
  d.start();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  int count = 0;
  for (int waited = 0; waited < 60000 && count < 100; waited += 20) {
    std::string group = ask(fd, "GROUP misc.test\r\n");
    count = std::atoi(group.c_str() + 4);
    if (count < 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(d.pid, SIGKILL);
  ASSERT_TRUE(d.wait_exit(10000));
  close(fd);
  ASSERT_GE(count, 100);
  ASSERT_EQ(pop.left("k"), size_t(n)) << "the round ended before the kill";

  d.start();
  ASSERT_TRUE(wait_log(d, "getmail: Closing link- (Normal Close)\n", 120000)) << d.log();
  EXPECT_EQ(pop.left("k"), 0u);
  fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::string group = ask(fd, "GROUP misc.test\r\n");
  EXPECT_EQ(std::atoi(group.c_str() + 4), n) << group;
  std::string subjects = ask_all(fd, "XHDR Subject 1-" + std::to_string(2 * n) + "\r\n");
  std::set<std::string> seen;
  int lines = 0;
  for (size_t at = subjects.find("\r\n") + 2; at < subjects.size();) {
    size_t eol = subjects.find("\r\n", at);
    std::string line = subjects.substr(at, eol - at);
    at = eol + 2;
    if (line == ".") break;
    lines++;
    seen.insert(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(lines, n);
  EXPECT_EQ(seen.size(), size_t(n));
  close(fd);
  ASSERT_TRUE(d.stop());
}

}  // namespace
