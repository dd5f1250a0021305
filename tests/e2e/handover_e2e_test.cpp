// A process of the group takes the client connections jorsil hands over on
// its Unix socket: the real torva started as the group's master, the test
// in jorsil's place.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/torva_server.h"
#include "tests/support/handover_link.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string password = "Hq4vN8tX2kW6pZ9cR3";
// What jorsil's records carry: the manager key.
const std::string key = "9e107d9d372bb6826bd81d3542a419d69e107d9d372bb6826bd81d3542a419d6";

struct group_master {
  torva_server s;
  std::string socket_path;

  // The master of a group of two, as jorsil starts it.
  bool start() {
    s.configure("127.0.0.1:rp:::*\n");
    std::string conf = read_file(s.conf_path());
    conf += "SLAVE_N 2\nSLAVE_PORTS " + std::to_string(s.port) + "\n";
    s.dir.write("torva.conf", conf);
    s.dir.write_private("work/kestrick.pass", password + "\n");
    s.dir.write_private("work/manager.key", key);
    s.start({"-s", "0"});
    socket_path = s.dir.file("work/slave_0.sock");
    int fd = s.connect();
    if (fd < 0) return false;
    close(fd);
    return true;
  }
};

std::string record(int slot, const std::string& client, const std::string& word, int lport, int rport) {
  return std::to_string(slot) + " xtrealip " + client + " 127.0.0.1 " + word + " " + std::to_string(lport) + " " +
         std::to_string(rport) + "\r\n";
}

// Each record: the client end's first line, whether the session goes on,
// and the notices the link carries back.
TEST(handover, a_process_takes_handed_clients_as_its_own_and_says_when_each_has_the_connection_and_ended) {
  group_master g;
  ASSERT_TRUE(g.start()) << g.s.log();
  int link = handover_connect(g.socket_path, 60000);
  ASSERT_GE(link, 0) << g.s.log();
  struct stat st {};
  ASSERT_EQ(stat(g.socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char* name;
    const char* client;
    std::string word;
    bool descriptor;
    const char* first;  // the start of the first line the client reads ("" none)
    bool session;
  } cases[] = {
      {"admitted", "127.0.0.1", key, true, "200 ", true},
      {"wrong key", "127.0.0.1", "Wrong7Guess", true, "502 Permission denied\r\n", false},
      {"the manager password is no key", "127.0.0.1", password, true, "502 Permission denied\r\n", false},
      {"address the rules refuse", "10.9.9.9", key, true, "502 ", false},
      {"no connection attached", "127.0.0.1", key, false, "", false},
  };
  int slot = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot++;
    int client = -1;
    int server_end = -1;
    ASSERT_TRUE(tcp_pair(&client, &server_end));
    ASSERT_TRUE(handover_send(link, record(slot, c.client, c.word, g.s.port, 4321), c.descriptor ? server_end : -1));
    // Only the process holds the connection now.
    close(server_end);
    std::string took = "t " + std::to_string(slot) + "\n";
    std::string ended = "g " + std::to_string(slot) + "\n";
    if (c.session) {
      EXPECT_EQ(handover_notices(link, 1, 20000), took);
      std::string greeting = tcp_read_line(client, reply_wait_ms);
      EXPECT_EQ(greeting.substr(0, 4), c.first) << greeting;
      tcp_send(client, "DATE\r\n");
      EXPECT_EQ(tcp_read_line(client, reply_wait_ms).substr(0, 4), "111 ");
      tcp_send(client, "QUIT\r\n");
      EXPECT_EQ(tcp_read_line(client, reply_wait_ms).substr(0, 4), "205 ");
      EXPECT_TRUE(tcp_closed(client, reply_wait_ms));
      EXPECT_EQ(handover_notices(link, 1, 20000), ended);
    } else {
      EXPECT_EQ(handover_notices(link, 2, 20000), took + ended);
      // Refused with its line; a record without the connection leaves
      // the client unserved, with not a byte written to it.
      std::string line = tcp_read_line(client, reply_wait_ms);
      if (c.descriptor) {
        EXPECT_EQ(line.substr(0, std::strlen(c.first)), c.first) << line;
      } else {
        EXPECT_EQ(line, "");
      }
      EXPECT_TRUE(tcp_closed(client, reply_wait_ms));
    }
    close(client);
  }
  std::string log = g.s.log();
  EXPECT_NE(log.find("Multi link from (127.0.0.1) to (127.0.0.1)"), std::string::npos) << log;
  EXPECT_NE(log.find("pident: lclip=127.0.0.1 rmtip=127.0.0.1 lport=" + std::to_string(g.s.port) + " rport=4321"),
            std::string::npos);
  EXPECT_NE(log.find("jorsil sent wrong kestrick password (XXXXX)"), std::string::npos);
  EXPECT_NE(log.find("hand-over record refused"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find("Wrong7Guess"), std::string::npos);

  // A link that ends leaves the process serving; the socket goes with it.
  close(link);
  int again = handover_connect(g.socket_path, 20000);
  EXPECT_GE(again, 0);
  close(again);
  EXPECT_TRUE(g.s.stop());
  EXPECT_FALSE(std::filesystem::exists(g.socket_path));
}

}  // namespace
