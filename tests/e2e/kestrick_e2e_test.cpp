// End-to-end: kestrick sends a manager word to a real torva on loopback,
// prints the answer closed by "281 Completed" and says by its exit status
// what happened: 0 the word was done, 1 the server refused it, 2 the server
// could not be asked. Run from another directory with -c, the paths of the
// server's torva.conf are the server's; without a password file it sends
// nothing, so it never counts against its own host as a guesser. A reload
// that keeps a file it could not take says which and why. kestrick and vorn
// reach the server where it listens, whatever name MYNAME gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/program_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// kestrick's own torva.conf: the server's address and a work area holding
// the password file it sends.
std::string client_conf(const temp_dir& dir, const std::string& work, int port) {
  return dir.write("client.conf", "MYNAME 127.0.0.1\nPORT " + std::to_string(port) +
                                      "\nWORKAREA " + work + "\nLOGDIR " + dir.path + "\n");
}

const std::string unknown = "181 Unknown Manager command, try HELP\n281 Completed\n";
const std::string refused =
    "481 Cannot access kestrick.pass, check torva.conf and file protections \n281 Completed\n";

// A server whose torva.conf names its directories relative to its own
// directory, as the README's quick start lays it out.
struct manager_host : torva_server {
  void begin() {
    configure("127.0.0.1:rpi:::*\n");
    dir.write("torva.conf", "CONFIG conf\nWORKAREA work\nLOGDIR log\nHISTORY history\nSPOOL spool\n"
                            "MYNAME 127.0.0.1\nPORT " + std::to_string(port) +
                                "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\nLOG_NODAILY true\n");
    dir.write_private("work/kestrick.pass", manager_password + "\n");
    dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
    start();
    // The port opens before the start-up reads conf/; the greeting says it
    // has, so no test changes a file the start-up still reads.
    int fd = connect();
    ASSERT_GE(fd, 0);
    std::string greeting = tcp_read_line(fd, reply_wait_ms);
    close(fd);
    ASSERT_EQ(greeting.substr(0, 4), "200 ") << greeting << log();
  }
  kestrick_result kestrick(std::vector<std::string> words) {
    temp_dir elsewhere;
    words.insert(words.begin(), {"-c", conf_path()});
    return kestrick_run(elsewhere, words);
  }
};

TEST(kestrick_e2e, the_exit_status_says_whether_the_word_was_done) {
  manager_host s;
  s.begin();
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* shown;  // a part of what is printed
  } cases[] = {
      {{"status"}, 0, "History: "},
      {{"newgroup", "local.made", "y"}, 0, "New group {local.made}, Modflag {y}"},
      {{"isbusy"}, 0, "181 TORVA is not busy\n281 Completed\n"},
      {{"Nosuch"}, 1, "181 Unknown Manager command, try HELP\n281 Completed\n"},
      {{"newgroup"}, 1, "500 a group name is needed"},
      {{"rmgroup", "no.such.*"}, 1, "500 NO GROUPS MATCHED\n"},
      {{"showfile", "config:../torva.conf"}, 1, "500 Could not read "},
      {{"-v", "status"}, 0, "\n205 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    kestrick_result r = s.kestrick(c.words);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // The greeting and goodbye only when asked for.
    bool verbose = c.words[0] == "-v";
    EXPECT_EQ(r.out.rfind("200 ", 0) == 0, verbose) << r.out;
    EXPECT_EQ(r.out.find("\n205 ") != std::string::npos, verbose) << r.out;
  }
  // newgroup made its group.
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  EXPECT_EQ(ask(fd, "GROUP local.made\r\n").substr(0, 4), "211 ");
  close(fd);
}

TEST(kestrick_e2e, a_wrong_password_is_refused_and_never_logged) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n");
  s.dir.write_private("work/kestrick.pass", "Right0ne\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);

  temp_dir other;
  other.write_private("work/kestrick.pass", "Wrong0ne\n");
  kestrick_result bad = kestrick_run(other, {"-c", client_conf(other, other.file("work"), s.port), "status"});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_EQ(bad.out, refused);

  std::string log = s.log();
  EXPECT_NE(log.find("ncmd: Password failure {XXXXX} does not match kestrick.pass"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Right0ne"), std::string::npos);
  EXPECT_EQ(log.find("Wrong0ne"), std::string::npos);
}

// From another directory the paths of -c FILE are taken from FILE's own;
// an unreadable password file is said as such, and no guess is sent, so
// any number of such runs never lock the manager out.
TEST(kestrick_e2e, c_file_paths_are_the_servers_and_no_password_sends_nothing) {
  manager_host s;
  s.begin();
  EXPECT_EQ(s.kestrick({"status"}).status, 0);

  temp_dir lone;
  lone.write("torva.conf", "MYNAME 127.0.0.1\nPORT " + std::to_string(s.port) +
                               "\nWORKAREA work\nLOGDIR log\n");
  for (int i = 0; i < 8; i++) {
    temp_dir elsewhere;
    kestrick_result r = kestrick_run(elsewhere, {"-c", lone.file("torva.conf"), "status"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrick: cannot read work/kestrick.pass: No such file or directory "
                     "(WORKAREA of " + lone.file("torva.conf") + "); nothing sent\n");
  }
  EXPECT_FALSE(file_present(lone.file("work/kestrick.pass")));
  EXPECT_EQ(s.log().find("Password failure"), std::string::npos);
  kestrick_result after = s.kestrick({"status"});
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(after.out.find("481 "), std::string::npos) << after.out;

  // A FILE that is not there is no server to ask.
  temp_dir elsewhere;
  kestrick_result none = kestrick_run(elsewhere, {"-c", s.dir.file("conf/none.conf"), "status"});
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_EQ(none.err, "kestrick: cannot read " + s.dir.file("conf/none.conf") +
                          ": No such file or directory\n");
}

TEST(kestrick_e2e, an_unreachable_server_is_not_success) {
  temp_dir client;
  client.write_private("work/kestrick.pass", "Any0ne\n");
  int port = 0;
  int fd = tcp_listen_any(&port);
  ASSERT_GE(fd, 0);
  close(fd);
  kestrick_result r = kestrick_run(client, {"-c", client_conf(client, client.file("work"), port), "status"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("kestrick: cannot reach the server at 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.err;
}

// -s N past the group of torva.conf names that, not a server that cannot
// be reached (nothing listens there); nothing is sent.
TEST(kestrick_e2e, a_process_the_group_lacks_is_named_and_nothing_is_sent) {
  temp_dir client;
  client.write_private("work/kestrick.pass", "Any0ne\n");
  struct Case {
    std::string settings;
    std::string process;
    std::string said;
  };
  const Case cases[] = {
      {"SLAVE_N 9\n", "99",
       "kestrick: the group has no process 99: SLAVE_N 9 in client.conf runs processes 0 (the master) to 8; "
       "nothing sent\n"},
      {"SLAVE_N 9\n", "9",
       "kestrick: the group has no process 9: SLAVE_N 9 in client.conf runs processes 0 (the master) to 8; "
       "nothing sent\n"},
      {"SLAVE_N 2\n", "2",
       "kestrick: the group has no process 2: SLAVE_N 2 in client.conf runs processes 0 (the master) to 1; "
       "nothing sent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + "-s " + c.process);
    std::string conf = client_conf(client, client.file("work"), 1119);
    client.write("client.conf", read_file(conf) + c.settings);
    kestrick_result r = kestrick_run(client, {"-c", conf, "-s", c.process, "status"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.out, "");
  }
}

// A reload names each file it could not take, with the reason, and is no
// success; the files in force stay in force, and once mended the reload
// takes them.
TEST(kestrick_e2e, a_reload_names_the_files_it_refused) {
  manager_host s;
  s.begin();
  struct Case {
    const char* file;
    const char* text;  // null: the file is removed
    const char* word;
    const char* said;
  } cases[] = {
      {"conf/expire.conf", "upto 100 groups * default ten\n", "reload",
       "500 not reloaded, the one in force stays: conf/expire.conf line 1: default ten is not a "
       "number of days"},
      {"conf/newsfeeds.conf", nullptr, "reload",
       "500 not reloaded, the one in force stays: conf/newsfeeds.conf: No such file or directory"},
      {"conf/newsfeeds.conf", "# nothing here\n", "reload",
       "500 not reloaded, the one in force stays: conf/newsfeeds.conf: no site in it"},
      {"conf/access.conf", "127.0.0.1:rp:::*\n10.0.0.300:rp:::*\n", "reload_access",
       "500 not reloaded, the one in force stays: conf/access.conf line 2: host 10.0.0.300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string good = read_file(s.dir.file(c.file));
    if (c.text)
      s.dir.write(c.file, c.text);
    else
      std::remove(s.dir.file(c.file).c_str());
    kestrick_result r = s.kestrick({c.word});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" access.conf, control.conf, expire.conf, nocem.conf reloaded"),
              std::string::npos)
        << r.out;
    // The feeds, rules and hosts in force still serve.
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
    std::string id = "<reload" + std::to_string(&c - cases) + "@test>";
    EXPECT_EQ(send_article(fd, "IHAVE", id,
                           "From: a@b.example\r\nNewsgroups: misc.test\r\nSubject: s\r\n"
                           "Message-ID: " + id + "\r\nDate: " + date_now() +
                               "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n"),
              "235 article transferred ok\r\n");
    close(fd);
    s.dir.write(c.file, good);
    kestrick_result mended = s.kestrick({c.word});
    EXPECT_EQ(mended.status, 0) << mended.out;
    EXPECT_NE(mended.out.find("reloaded"), std::string::npos) << mended.out;
  }
}

// MYNAME is the server's name for its Path and message-ids, the host's own
// name, which may resolve to another address or to none: kestrick and vorn
// run beside the server still reach it, over its socket in the work area.
TEST(kestrick_e2e, the_programs_reach_the_server_where_it_listens_whatever_myname_names) {
  for (const char* myname : {"news.invalid", "127.0.0.9"}) {
    SCOPED_TRACE(myname);
    torva_server s;
    s.configure("127.0.0.1:rpi:::*\n", std::string("MYNAME ") + myname + "\n");
    s.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite idx\n  groups *\n");
    s.start();
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    close(fd);
    kestrick_result k = kestrick_run(s.dir, {"status"});
    EXPECT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_NE(k.out.find("History: "), std::string::npos) << k.out << k.err;
    // Nothing is queued for the site: a run that is done, quietly.
    program_result v = program_run(s.dir, VORN_BIN, {"idx", "-fts"});
    std::string vlog = read_file(s.dir.file("work/idx.log"));
    EXPECT_EQ(v.status, 0) << v.out << v.err << vlog;
    EXPECT_EQ(v.out + v.err, "") << vlog;
    EXPECT_NE(vlog.find("Local site {" + s.dir.file("work/torva_0.sock") + "}"), std::string::npos) << vlog;
    EXPECT_NE(vlog.find("Nothing queued for idx\n"), std::string::npos) << vlog;
  }
}

}  // namespace
