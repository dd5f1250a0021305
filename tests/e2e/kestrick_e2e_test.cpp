// End-to-end: kestrick sends a manager word to a real torva on loopback and
// prints the answer closed by "281 Completed"; a wrong manager password is
// refused; an unreachable server is not reported as success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrick_run.h"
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

TEST(kestrick_e2e, runs_a_manager_word_and_refuses_a_wrong_password) {
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n");
  s.dir.write("work/kestrick.pass", "Right0ne\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);

  temp_dir client;
  kestrick_result ok = kestrick_run(client, {"-c", client_conf(client, s.dir.file("work"), s.port), "Nosuch"});
  EXPECT_EQ(ok.status, 1) << ok.out;
  EXPECT_EQ(ok.out.rfind("200", 0), 0u) << ok.out;
  size_t at = ok.out.find(unknown);
  ASSERT_NE(at, std::string::npos) << ok.out;
  // Nothing but the reply to quit follows the manager answer.
  EXPECT_EQ(ok.out.substr(at + unknown.size()).rfind("205", 0), 0u) << ok.out;
  EXPECT_EQ(ok.out.find('\r'), std::string::npos);

  temp_dir other;
  other.write("work/kestrick.pass", "Wrong0ne\n");
  kestrick_result bad = kestrick_run(other, {"-c", client_conf(other, other.file("work"), s.port), "status"});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find(refused), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("181"), std::string::npos) << bad.out;

  std::string log = s.log();
  EXPECT_NE(log.find("Manager Command (fcmd PASSWORD Nosuch )"), std::string::npos) << log;
  EXPECT_NE(log.find("ncmd: Password failure {XXXXX} does not match kestrick.pass"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Right0ne"), std::string::npos);
  EXPECT_EQ(log.find("Wrong0ne"), std::string::npos);
}

TEST(kestrick_e2e, an_unreachable_server_is_not_success) {
  temp_dir client;
  client.write("work/kestrick.pass", "Any0ne\n");
  int port = 0;
  int fd = tcp_listen_any(&port);
  ASSERT_GE(fd, 0);
  close(fd);
  kestrick_result r = kestrick_run(client, {"-c", client_conf(client, client.file("work"), port), "status"});
  EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
