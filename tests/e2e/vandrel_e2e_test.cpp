// End-to-end: the spool poster vandrel empties a directory of article files
// and rnews batches into a real torva on loopback, and a mail turned into an
// article file by plinco is posted by vandrel and read back intact.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// Runs a program with these arguments and environment, standard input from
// a file (or /dev/null), standard output to out; its exit code, or -1 when it
// did not end within 30 s (it is killed).
int run(const char* program, std::vector<std::string> args, std::vector<std::string> env,
        const std::string& input, const std::string& out) {
  // The child either becomes the program or leaves through _exit, so a failed set-up never returns
  // into the test runner or runs its exit handlers. The codes 99, 98 and 97 tell a failed stdin,
  // stdout and execve apart.
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(input.empty() ? "/dev/null" : input.c_str(), "rb", stdin)) _exit(99);
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(98);
    // These pointers refer into args, a by-value copy that lives until execve; execve needs both
    // arrays to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program gets exactly env and inherits nothing from the test runner.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program, argv.data(), envp.data());
    _exit(97);
  }
  // WNOHANG keeps the wait from blocking, so the limit holds: 30000 / 20 gives 1500 looks, 20 ms
  // apart. A program ended by a signal also gives -1.
  for (int waited = 0; waited < 30000; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie while the tests run on.
  waitpid(pid, nullptr, 0);
  return -1;
}

// A server that takes posts and feeds from 127.0.0.1, with misc.test.
int start_server(torva_server& s) {
  s.configure("127.0.0.1:rpi:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  // Takes the greeting off the connection, so that the first ask() reads the reply to its own
  // command.
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

// The id comes with its angle brackets. Lines end in a bare newline and a leading dot is not
// doubled: this is the form on disk, not on the wire.
std::string article(const std::string& id, const std::string& body) {
  return "Path: spool.example!not-for-mail\nFrom: tester <t@example.org>\nNewsgroups: misc.test\n"
         "Subject: spool " + id + "\nMessage-ID: " + id + "\nDate: " + date_now() + "\n\n" + body;
}

int run_vandrel(torva_server& s, const std::string& spool) {
  return run(VANDREL_BIN, {"-once", "-dir", spool, "-to", "127.0.0.1:" + std::to_string(s.port)},
             {}, "", s.dir.file("vandrel.out"));
}

TEST(vandrel_e2e, article_files_and_then_batches_reach_the_server) {
  torva_server s;
  int fd = start_server(s);
  ASSERT_GE(fd, 0);
  temp_dir spool;
  spool.write("news_1.itm", article("<one@spool>", "first\n"));
  spool.write("news_2.itm", article("<two@spool>", "second\n"));
  // Kept in variables because the batch needs the exact byte count of the same text it then
  // carries; the "#! rnews" line itself is not counted.
  std::string three = article("<three@spool>", ".dot line\nthird\n");
  std::string four = article("<four@spool>", "fourth\n");
  spool.write("NEWS0001.BAG", "#! rnews " + std::to_string(three.size()) + "\n" + three +
                                  "#! rnews " + std::to_string(four.size()) + "\n" + four);

  // The first pass posts the article files and leaves the batch.
  EXPECT_EQ(run_vandrel(s, spool.path), 0);
  for (const char* id : {"<one@spool>", "<two@spool>"})
    EXPECT_EQ(ask(fd, std::string("STAT ") + id + "\r\n").substr(0, 4), "223 ") << id;
  // 430 shows that the batch was not even offered while there were article files to post.
  EXPECT_EQ(ask(fd, "STAT <three@spool>\r\n").substr(0, 4), "430 ");
  for (const char* name : {"news_1.itm", "news_1.tmp", "news_2.itm", "news_2.tmp"})
    EXPECT_FALSE(file_present(spool.file(name))) << name;
  EXPECT_TRUE(file_present(spool.file("NEWS0001.BAG")));
  // The log is named after the peer with dots and colon turned into underscores: port 1190 would
  // give 127_0_0_1_1190.log.
  std::string log_name = spool.file("127_0_0_1_" + std::to_string(s.port) + ".log");
  std::string log = read_file(log_name);
  EXPECT_NE(log.find("Service started {" + spool.path + "} {127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("Article successfully posted :-) \n"), std::string::npos) << log;
  EXPECT_NE(log.find("Service exiting\n"), std::string::npos) << log;

  // The next pass finds no article file and offers the batch.
  EXPECT_EQ(run_vandrel(s, spool.path), 0);
  for (const char* id : {"<three@spool>", "<four@spool>"})
    EXPECT_EQ(ask(fd, std::string("STAT ") + id + "\r\n").substr(0, 4), "223 ") << id;
  EXPECT_FALSE(file_present(spool.file("NEWS0001.BAG")));
  tcp_send(fd, "BODY <three@spool>\r\n");
  std::string body = read_reply(fd);
  // The file holds ".dot line"; a reply doubles a leading dot, hence two here. Had the dot gone
  // out undoubled, the server would have stripped it and none would show.
  EXPECT_NE(body.find("\r\n..dot line\r\nthird\r\n.\r\n"), std::string::npos) << body;

  // A batch offered again is refused as a duplicate and still deleted.
  spool.write("again.bag", "#! rnews " + std::to_string(four.size()) + "\n" + four);
  EXPECT_EQ(run_vandrel(s, spool.path), 0);
  EXPECT_FALSE(file_present(spool.file("again.bag")));
  // The log is read afresh, as the string above holds only what the first pass had written.
  EXPECT_NE(read_file(log_name).find("Transfer failed: <four@spool> 435"), std::string::npos);
  close(fd);
}

TEST(vandrel_e2e, an_empty_spool_ends_without_connecting) {
  temp_dir spool;
  int port = 0;
  int listener = tcp_listen_any(&port);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(run(VANDREL_BIN, {"-once", "-dir", spool.path, "-to", "127.0.0.1:" + std::to_string(port)},
                {}, "", spool.file("out")),
            0);
  // Nobody knocked: the listener has nothing to accept.
  pollfd p{listener, POLLIN, 0};
  // The kernel completes a loopback connection without accept and keeps it pending, so a look with
  // no waiting, after the program has ended, would still show one.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  close(listener);
}

TEST(vandrel_e2e, a_mail_through_plinco_and_vandrel_arrives_intact) {
  torva_server s;
  int fd = start_server(s);
  ASSERT_GE(fd, 0);
  temp_dir spool;
  // The mail has an envelope line, a folded Received header and a foreign Newsgroups to be
  // replaced by the -g group. Its body opens with a line that looks like a header, which must
  // survive though the real To is dropped.
  std::string mail =
      "From someone@example.org Thu Dec 17 06:00:00 2026\n"
      "Received: from mx.example.org\n\tby gateway\n"
      "From: Ann <ann@example.org>\n"
      "To: list@example.org\n"
      "Newsgroups: alt.elsewhere\n"
      "Subject: from the list\n"
      "Message-ID: <mail1@example.org>\n"
      "Date: " + date_now() + "\n\n"
      "To: whom it may concern\n"
      ".leading dot\n"
      "last line\n";
  std::string input = spool.write("mail.txt", mail);
  EXPECT_EQ(run(PLINCO_BIN, {"-dir", spool.path, "-g", "misc.test", "-admin", "news@example.org"},
                {"FROM=someone@example.org", "TO=list@example.org"}, input, spool.file("p.out")),
            0);
  ASSERT_TRUE(file_present(spool.file("news_1.itm")));
  EXPECT_EQ(run_vandrel(s, spool.path), 0);
  EXPECT_FALSE(file_present(spool.file("news_1.itm")));
  EXPECT_FALSE(file_present(spool.file("news_1.tmp")));

  tcp_send(fd, "ARTICLE <mail1@example.org>\r\n");
  std::string reply = read_reply(fd);
  ASSERT_EQ(reply.rfind("220 ", 0), 0u) << reply;
  size_t blank = reply.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // The two extra bytes keep the line end of the last header, so a pattern framed by "\r\n" on
  // both sides can match there too; the status line supplies the one before the first header.
  std::string head = reply.substr(0, blank + 2);
  EXPECT_EQ(reply.substr(blank + 4), "To: whom it may concern\r\n..leading dot\r\nlast line\r\n.\r\n");
  for (const char* line : {"\r\nFrom: Ann <ann@example.org>\r\n", "\r\nNewsgroups: misc.test\r\n",
                           "\r\nX-Gateway-Administrator: news@example.org\r\n",
                           "\r\nX-Gateway-From: someone@example.org\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  // Searched in the head only, since the body rightly contains a "To:" line.
  for (const char* gone : {"Received:", "\r\nTo:", "alt.elsewhere"})
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << head;
  EXPECT_NE(read_file(spool.file("misc_test.log")).find("Message processed successfully\n"),
            std::string::npos);
  close(fd);
}

}  // namespace
