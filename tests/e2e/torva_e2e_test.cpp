// End-to-end: the real torva binary on a free loopback port, spoken to over
// NNTP. Every test writes its own configuration into a temporary directory,
// starts the server, and stops it at the end (killing it when it does not
// stop within the time limit).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/manager_key.h"
#include "lib/user_password.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

using namespace std::chrono_literals;

// Grants loopback reading and posting; the empty user and password fields mean no login is asked
// for, unlike the rules with bob in them further down.
const std::string reader_rule = "127.0.0.1:rp:::*\n";

TEST(torva_e2e, greets_by_the_rules_of_access_conf) {
  struct Case {
    const char* rules;
    const char* start;
    const char* contains;
  } cases[] = {
      {"127.0.0.1:rp:::*\n", "200 ", "posting OK"},
      {"127.0.0.1:r:::*\n", "201 ", "posting disabled"},
      {"*:rp:::*\n127.0.0.1:l:::\n", "502 ", "Goodbye"},
      {"10.0.0.0/8:rp:::*\n", "502 ", "You have no permission to talk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    torva_server s;
    std::string greeting;
    int fd = s.session(c.rules, "", &greeting);
    ASSERT_GE(fd, 0);
    // rfind with position 0 only looks at the very start, so this is a prefix test.
    EXPECT_EQ(greeting.rfind(c.start, 0), 0u) << greeting;
    EXPECT_NE(greeting.find(c.contains), std::string::npos) << greeting;
    // A refused client must also be hung up on, not just told so.
    if (std::string(c.start) == "502 ") {
      EXPECT_TRUE(tcp_closed(fd, 5000));
    }
    close(fd);
  }
}

TEST(torva_e2e, answers_quit_mode_date_help_and_unknown_words) {
  torva_server s;
  int fd = s.session(reader_rule, "NOSTREAM false\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "MODE READER\r\n"), "200 Torva is in reader mode - posting ok.\r\n");
  EXPECT_EQ(ask(fd, "mode stream\r\n"), "203 StreamOK\r\n");
  EXPECT_EQ(ask(fd, "MODE COMPRESS\r\n"),
            "500 mode compress only supported on other TORVA platforms sorry\r\n");
  EXPECT_EQ(ask(fd, "mode nonsense\r\n"), "500 Syntax error or bad command\r\n");
  std::string date = ask(fd, "DATE\r\n");
  // Code and space (4), the digits of date and time (14) and CRLF (2) make 20 bytes. The first
  // non-digit after the code must then be the CR at index 18.
  ASSERT_EQ(date.size(), 4u + 14u + 2u) << date;
  EXPECT_EQ(date.substr(0, 4), "111 ");
  EXPECT_EQ(date.find_first_not_of("0123456789", 4), 18u);
  EXPECT_EQ(ask(fd, "XPATH <a@b>\r\n"), "500 xpath is meaningless in TORVA, see docs\r\n");
  EXPECT_EQ(ask(fd, "FOO\r\n"), "500 command not recognized\r\n");
  EXPECT_EQ(ask(fd, "Slave\r\n"), "202 slave status noted\r\n");
  // The help text has many lines and ask returns just one, so the reply is read as a block and
  // checked at its head and at its closing dot.
  tcp_send(fd, "HELP\r\n");
  std::string help = tcp_read(fd, 100000, 2000);
  EXPECT_EQ(help.rfind("100 Legal commands\r\n", 0), 0u);
  EXPECT_NE(help.find("  xpat header range|MessageID pat [morepat...]\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(ask(fd, "QUIT\r\n"), "205 closing connection - goodbye!\r\n");
  EXPECT_TRUE(tcp_closed(fd, 5000));
  close(fd);
}

TEST(torva_e2e, mode_reader_tells_a_reader_without_posting_so) {
  torva_server s;
  int fd = s.session("127.0.0.1:r:::*\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "MODE READER\r\n"), "201 Torva is in reader mode - posting disabled.\r\n");
  close(fd);
}

TEST(torva_e2e, splits_input_into_lines_by_lf_crlf_and_lone_cr) {
  torva_server s;
  int fd = s.session(reader_rule);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "DATE\n").substr(0, 4), "111 ");  // bare LF
  // Two unknown words give two replies. Both have to be read here, or the next ask would get a
  // stale one.
  tcp_send(fd, "A\rB\r\n");                          // lone CR ends a line
  EXPECT_EQ(tcp_read_line(fd, 5000), "500 command not recognized\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000), "500 command not recognized\r\n");
  tcp_send(fd, "XPA");  // a line in two pieces
  // The pause lets the first piece arrive alone, so the server has to keep "XPA" until the rest of
  // the word comes.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ask(fd, "TH\r\n"), "500 xpath is meaningless in TORVA, see docs\r\n");
  // A line that does not end within the 29996 usable bytes is thrown away
  // whole into junkrecord.dat; the channel goes on.
  tcp_send(fd, std::string(29996, 'x'));
  // Gives the server time to take in the full buffer before any line end reaches it.
  std::this_thread::sleep_for(500ms);
  // The leading CRLF ends the discarded line. It gets no reply of its own, so the first line read
  // back is already the one for DATE.
  EXPECT_EQ(ask(fd, "\r\nDATE\r\n").substr(0, 4), "111 ");
  EXPECT_EQ(read_file(s.dir.file("work/junkrecord.dat")).size(), 29996u);
  EXPECT_NE(s.log().find("Bad record stored as"), std::string::npos);
  close(fd);
}

TEST(torva_e2e, refuses_over_long_command_lines_by_their_word) {
  torva_server s;
  int fd = s.session(reader_rule);
  ASSERT_GE(fd, 0);
  // Lengths count without the CRLF. xpath with 506 letters is 6 + 506 = 512 and is still handled,
  // with 510 it is 516 and too long. The ihave and check lines are 7 + 505 + 1 = 513, one over.
  // Each refusal has the code of its own command, and check and takethis repeat the message id in
  // full.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"ihave <" + std::string(505, 'a') + ">", "435 article not wanted - command too long\r\n"},
      {"check <" + std::string(505, 'b') + ">",
       "438 <" + std::string(505, 'b') + "> article rejected - command too long\r\n"},
      {"takethis <" + std::string(510, 'c') + ">",
       "439 <" + std::string(510, 'c') + "> article not wanted - command too long\r\n"},
      {"xpath " + std::string(510, 'd'), "500 command too long\r\n"},
      {"xpath " + std::string(506, 'e'), "500 xpath is meaningless in TORVA, see docs\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    EXPECT_EQ(ask(fd, c.line + "\r\n"), c.reply);
  }
  close(fd);
}

TEST(torva_e2e, gate_refuses_commands_until_login_and_masks_passwords_in_logs) {
  torva_server s;
  std::string greeting;
  int fd = s.session("127.0.0.1:rp:bob:Secret7:*\n", "LOG_NNTP true\nLOGLVL debug\n", &greeting);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(greeting.substr(0, 4), "200 ");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n"),
            "480 User and password still required, authinfo command\r\n");
  EXPECT_EQ(ask(fd, "DATE\r\n"), "480 User and password still required, authinfo command\r\n");
  // MODE READER is answered before login, while GROUP and DATE are held back.
  EXPECT_EQ(ask(fd, "MODE READER\r\n"), "200 Torva is in reader mode - posting ok.\r\n");
  tcp_send(fd, "AUTHINFO PASS Secret7\r\n");
  // The reply is read but not judged, since only the logging of the password matters here. Left
  // unread, it would be taken for the answer to QUIT.
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "QUIT\r\n"), "205 closing connection - goodbye!\r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_EQ(log.find("Secret7"), std::string::npos);
  // Proves that the command was logged at all; without this the search for the password would also
  // pass on an empty log.
  EXPECT_NE(log.find("authinfo XXXXX"), std::string::npos);
}

TEST(torva_e2e, auth_message_replaces_the_gate_text) {
  torva_server s;
  int fd = s.session("127.0.0.1:rp:bob:pw:*\n", "AUTH_MESSAGE Log in first\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "LIST\r\n"), "480 Log in first\r\n");
  close(fd);
}

TEST(torva_e2e, server_link_words_are_refused_to_readers_with_502_from_the_sixth) {
  torva_server s;
  int fd = s.session(reader_rule);
  ASSERT_GE(fd, 0);
  const char* words[] = {"xactive x\r\n", "xhlookup 1 <a@b>\r\n", "xhresult 1\r\n",
                         "xtpost 1\r\n",  "flushsite me\r\n",      "xttakethis 1 <a@b>\r\n"};
  // Refusals add up across different words: n runs from 0 to 4 for the five 480 replies, and the
  // sixth word, at n = 5, gets 502.
  int n = 0;
  for (const char* w : words) {
    SCOPED_TRACE(w);
    EXPECT_EQ(ask(fd, w), n < 5 ? "480 Permission denied\r\n" : "502 Permission denied\r\n");
    n++;
  }
  close(fd);
}

// The transmitter hands a queue over with the manager password after the
// site; the password never reaches the log.
TEST(torva_e2e, flushsite_needs_the_manager_password_which_stays_out_of_the_log) {
  torva_server s;
  int fd = s.session(reader_rule, "LOG_NNTP true\nLOGLVL debug\n");
  ASSERT_GE(fd, 0);
  std::string password = read_file(s.dir.file("work/kestrick.pass"));
  // Cuts the line end off, which would otherwise split the command lines built from the password
  // below.
  password = password.substr(0, password.find_first_of(" \t\r\n"));
  // An empty string is found in any text, so an unread password would make the log check at the
  // end fail for the wrong reason.
  ASSERT_GE(password.size(), 16u);
  std::string key = read_file(s.dir.file("work/manager.key"));
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(ask(fd, "flushsite me\r\n"), "480 Permission denied\r\n");
  // The guess ends in the real password, so a comparison of only a part would show up here.
  EXPECT_EQ(ask(fd, "flushsite me wrong" + password + "\r\n"), "480 Permission denied\r\n");
  // The hashed answer proves the password to fcmd only, where wrong guesses
  // close the connection.
  std::string challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
  // The answer is made for one manager word, so the fcmd line below has to send the same
  // "nosuchword".
  std::string hashed = manager_answer(password, manager_purpose::word, challenge, "nosuchword");
  // This is the third refusal on the connection, still below the count at which 480 becomes 502.
  // It does not use up the challenge either: fcmd accepts the same answer afterwards.
  EXPECT_EQ(ask(fd, "flushsite me " + hashed + "\r\n"), "480 Permission denied\r\n");
  // Two wrong passwords a second from one network are looked at: the next
  // second the right ones are.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Being told that the word is unknown means the login passed, and nothing is run on the server.
  EXPECT_EQ(ask(fd, "fcmd " + hashed + " nosuchword\r\n"),
            "181 Unknown Manager command, try HELP\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000), "281 Completed\r\n");
  // A complaint about the site instead of "Permission denied" shows that the password was
  // accepted, without any queue being flushed.
  EXPECT_EQ(ask(fd, "flushsite nosuchsite " + password + "\r\n"),
            "480 Site does not exist or couldn't flush it\r\n");
  // vorn's way: the manager key.
  EXPECT_EQ(ask(fd, "flushsite nosuchsite " + key + "\r\n"),
            "480 Site does not exist or couldn't flush it\r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  // Covers the wrong guess too, as that contains the whole password.
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_NE(log.find("flushsite XXXXX"), std::string::npos);
}

TEST(torva_e2e, stops_in_order_leaving_its_files_and_no_dbi_chk) {
  torva_server s;
  s.configure(reader_rule);
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(s.stop());
  // An ordered stop ends with status 1, not 0.
  EXPECT_EQ(s.exit_code, 1);
  std::string log = s.log();
  EXPECT_NE(log.find("init: nntp server TORVA 5.4c3 OS2 starting info"), std::string::npos);
  EXPECT_NE(log.find("Normal torva process running"), std::string::npos);
  EXPECT_NE(log.find("SHUTDOWN: torva_exit Terminated"), std::string::npos);
  EXPECT_NE(log.find("Exit completed"), std::string::npos);
  EXPECT_FALSE(file_present(s.dir.file("spool/dbi.chk")));
  EXPECT_FALSE(file_present(s.dir.file("work/dbi.chk")));
  EXPECT_TRUE(file_present(s.dir.file("work/tfeed.exit")));
  EXPECT_TRUE(file_present(s.dir.file("work/kestrick.pass")));
  EXPECT_TRUE(file_present(s.dir.file("conf/users.dat")));
  std::string active = read_file(s.dir.file("work/active.dat"));
  // The line break before and the space after pin a whole group name at the start of a line, so
  // control.cancel cannot stand in for control.
  EXPECT_NE(active.find("\ncontrol "), std::string::npos);
  EXPECT_NE(active.find("\ncontrol.cancel "), std::string::npos);
}

TEST(torva_e2e, nocontrol_leaves_the_control_groups_out) {
  torva_server s;
  s.configure(reader_rule, "NOCONTROL true\n");
  s.start();
  ASSERT_GE(s.connect(), 0);
  ASSERT_TRUE(s.stop());
  // The bare word is searched for, so control.cancel and its like must be missing as well.
  EXPECT_EQ(read_file(s.dir.file("work/active.dat")).find("control"), std::string::npos);
}

// -test says so and starts as usual, here with the file after it.
TEST(torva_e2e, test_switch_prints_and_starts) {
  torva_server s;
  s.configure(reader_rule);
  s.start({"-test", s.conf_path()});
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  // connect leaves the greeting unread, whereas session has already taken it.
  EXPECT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "200 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  // Compared as a whole: standard output holds this one line and nothing more, even after a client
  // was served.
  EXPECT_EQ(s.out(), "Torva running normally\n");
}

}  // namespace
