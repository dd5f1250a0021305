// End-to-end: with PIDENT on, the server asks each reader's host who owns
// the connection (port 113), against a real oidentd on loopback and
// scripted ident servers for answers no real one gives on demand; the
// answer is shown in the channel list and the XPident header of posts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string PW = "Manag3rPass";
const std::string done = "281 Completed\r\n";

void begin(torva_server& s, bool pident, const std::string& extra = "BIND_IN 127.0.0.1\n") {
  s.configure("127.0.0.*:rp:::*\n",
              std::string("PIDENT ") + (pident ? "true" : "false") + "\n" + extra);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write_private("work/kestrick.pass", PW + "\n");
  s.start();
}

// The manager's status report, asked through the server's address.
std::string status(torva_server& s, const std::string& address = "127.0.0.1") {
  int fd = connect_from(address, address, s.port);
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  tcp_send(fd, "fcmd " + PW + " status\r\n");
  std::string text;
  for (;;) {
    std::string line = tcp_read_line(fd, 10000);
    text += line;
    if (line.empty() || line == done) break;
  }
  close(fd);
  return text;
}

// Polls the channel list until it holds the text, up to ms.
bool list_shows(torva_server& s, const std::string& text, int ms,
                const std::string& address = "127.0.0.1", int every_ms = 1000) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (status(s, address).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

// oidentd on its own address, answering (or hiding) the owner.
bool start_oidentd(daemon_proc& d, const temp_dir& dir, const std::string& address, bool hide) {
  std::string conf = dir.file("oidentd_" + address + ".conf");
  dir.write("oidentd_" + address + ".conf",
            std::string("default {\n  default {\n    ") + (hide ? "force hide" : "allow spoof") +
                "\n  }\n}\n");
  d.start({"/usr/sbin/oidentd", "-i", "-S", "-a", address, "-p", "113", "-C", conf},
          dir.file("oidentd_" + address + ".log"));
  int fd = connect_from("127.0.0.1", address, 113, 15000);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A scripted ident server: answers one query with the line the function
// makes from the two ports asked about; with no function, never answers.
struct scripted_ident {
  int listener = -1;
  std::thread thread;
  std::atomic<int> queries{0};
  std::atomic<long> held_ms{0};  // from the query until the server hung up
  bool start(const std::string& address, std::string (*answer)(const std::string&)) {
    listener = listen_at(address, 113);
    if (listener < 0) return false;
    thread = std::thread([this, answer] {
      int fd = accept_within(listener, 30000);
      if (fd < 0) return;
      queries++;
      std::string query = tcp_read_line(fd, 10000);
      auto asked = std::chrono::steady_clock::now();
      if (answer) tcp_send(fd, answer(query));
      tcp_closed(fd, answer ? 2000 : 20000);
      held_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - asked)
                         .count());
      close(fd);
    });
    return true;
  }
  ~scripted_ident() {
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

std::string ports_of(const std::string& query) {
  return query.substr(0, query.find_first_of("\r\n"));
}

TEST(ident_e2e, readers_are_identified_by_their_hosts) {
  if (!have_program("/usr/sbin/oidentd")) GTEST_SKIP() << "oidentd is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 113 needs root";
  temp_dir dir;
  daemon_proc answering, hiding;
  ASSERT_TRUE(start_oidentd(answering, dir, "127.0.0.51", false));
  ASSERT_TRUE(start_oidentd(hiding, dir, "127.0.0.52", true));
  scripted_ident wrong_port, controls, silent;
  ASSERT_TRUE(wrong_port.start("127.0.0.54", [](const std::string&) {
    return std::string("1 , 2 : USERID : UNIX : someone\r\n");
  }));
  ASSERT_TRUE(controls.start("127.0.0.55", [](const std::string& q) {
    return ports_of(q) + " : USERID : UNIX : ev\x01il\x7f\x1b[1mone\r\n";
  }));
  ASSERT_TRUE(silent.start("127.0.0.53", nullptr));

  torva_server s;
  begin(s, true);
  // The real ident server: the owner of the client's socket.
  int reader = connect_from("127.0.0.51", "127.0.0.1", s.port);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(tcp_read_line(reader, 10000).substr(0, 4), "200 ");
  EXPECT_TRUE(list_shows(s, " 127.0.0.51 127.0.0.51 C_CMD  root\r\n", 20000))
      << status(s);
  ASSERT_EQ(ask(reader, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(reader, "From: p@example.org\r\nNewsgroups: misc.test\r\nSubject: who\r\n\r\nx\r\n"
                        ".\r\n"),
            "240 article posted ok\r\n");

  int hidden = connect_from("127.0.0.52", "127.0.0.1", s.port);
  int wrong = connect_from("127.0.0.54", "127.0.0.1", s.port);
  int control = connect_from("127.0.0.55", "127.0.0.1", s.port);
  EXPECT_TRUE(list_shows(s, " 127.0.0.55 127.0.0.55 C_CMD   evil[1mone\r\n", 30000)) << status(s);
  int quiet = connect_from("127.0.0.53", "127.0.0.1", s.port);
  // The silent server is given up after IDENT_TIMEOUT (5 s).
  for (int waited = 0; waited < 30000 && silent.held_ms == 0; waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(silent.held_ms.load(), 4000);
  EXPECT_LT(silent.held_ms.load(), 15000);
  for (int fd : {reader, hidden, wrong, control, quiet}) close(fd);
  ASSERT_TRUE(s.stop());
  std::string spool;
  for (auto& e : std::filesystem::recursive_directory_iterator(s.dir.file("spool")))
    if (e.is_regular_file()) spool += read_file(e.path().string());
  EXPECT_NE(spool.find("\r\nXPident: root\r\n"), std::string::npos) << spool;
  std::string log = s.log();
  EXPECT_NE(log.find("pidentd: Invalid response from PIDENTD "), std::string::npos) << log;
  EXPECT_NE(log.find("pidentd: Probably pidentd isn't running on that host, probably not serious"),
            std::string::npos);
  EXPECT_NE(log.find("ident response for wrong port 1 , 2 : USERID : UNIX : someone"),
            std::string::npos)
      << log;
  EXPECT_EQ(wrong_port.queries.load(), 1);
  EXPECT_EQ(silent.queries.load(), 1);
}

// Connections from a host whose ident server never answers wait out their
// own time-out; a reader from another host is identified at once.
TEST(ident_e2e, a_silent_ident_server_delays_nobody_else) {
  if (!have_program("/usr/sbin/oidentd")) GTEST_SKIP() << "oidentd is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 113 needs root";
  temp_dir dir;
  daemon_proc answering;
  ASSERT_TRUE(start_oidentd(answering, dir, "127.0.0.58", false));
  int silent = listen_at("127.0.0.57", 113);  // takes connections, never answers
  ASSERT_GE(silent, 0);
  torva_server s;
  begin(s, true, "BIND_IN 127.0.0.1\nIDENT_TIMEOUT 10\n");
  std::vector<int> quiet;
  for (int i = 0; i < 6; i++) {
    int fd = connect_from("127.0.0.57", "127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "200 ");
    quiet.push_back(fd);
  }
  int reader = connect_from("127.0.0.58", "127.0.0.1", s.port);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(tcp_read_line(reader, 10000).substr(0, 4), "200 ");
  auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_shows(s, " 127.0.0.58 127.0.0.58 C_CMD  root\r\n", 20000, "127.0.0.1", 100))
      << status(s);
  long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - t)
                       .count());
  // Well inside the silent host's time-out of ten seconds.
  EXPECT_LT(took, 5000);
  for (int fd : quiet) close(fd);
  close(reader);
  ASSERT_TRUE(s.stop());
  close(silent);
}

// A reader that reached the server at another local address (a virtual
// domain's) is asked about from that address, where its connection is.
TEST(ident_e2e, the_query_leaves_from_the_address_the_reader_reached) {
  if (!have_program("/usr/sbin/oidentd")) GTEST_SKIP() << "oidentd is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "port 113 needs root";
  temp_dir dir;
  daemon_proc answering;
  ASSERT_TRUE(start_oidentd(answering, dir, "127.0.0.60", false));
  torva_server s;
  s.dir.write("conf/domain.conf", "domain v.example\nip 127.0.0.59\n");
  begin(s, true, "BIND_IN 127.0.0.59\n");
  int reader = connect_from("127.0.0.60", "127.0.0.59", s.port);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(tcp_read_line(reader, 10000).rfind("200 v.example ", 0), 0u);
  EXPECT_TRUE(list_shows(s, " 127.0.0.60 127.0.0.60 C_CMD  root\r\n", 20000, "127.0.0.59"))
      << status(s, "127.0.0.59");
  close(reader);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(s.log().find("pidentd: Invalid response from PIDENTD"), std::string::npos)
      << s.log();
}

TEST(ident_e2e, without_pident_no_host_is_asked) {
  if (geteuid() != 0) GTEST_SKIP() << "port 113 needs root";
  scripted_ident never;
  ASSERT_TRUE(never.start("127.0.0.56", [](const std::string& q) {
    return ports_of(q) + " : USERID : UNIX : x\r\n";
  }));
  torva_server s;
  begin(s, false);
  int fd = connect_from("127.0.0.56", "127.0.0.1", s.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "200 ");
  EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), "111 ");
  // Several background passes go by without a query.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(never.queries.load(), 0);
  close(fd);
  ASSERT_TRUE(s.stop());
  // Release the scripted server's wait for a query.
  int poke = connect_from("127.0.0.1", "127.0.0.56", 113);
  if (poke >= 0) close(poke);
}

}  // namespace
