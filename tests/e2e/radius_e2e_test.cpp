// End-to-end: readers checked against a real freeradius on loopback (its
// own raddb, secret and users file): an accepted user logs in with the
// groups of its Filter-Id, a rejected one falls through the lookup chain,
// and long passwords and names reach the server whole. radclient checks
// the same users, so a failure here is the server's and not the setup's.
// A RADIUS server that never answers holds only the logins it was asked
// about: every other client is greeted and served at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const char* kAddress = "127.0.0.71";
const char* kSilentAddress = "127.0.0.72";
const char* kSecret = "Loop-Secret-42";
const std::string kLongName(40, 'n');
const std::string kLongPassword = "twenty-characters-pw";

// freeradius in the foreground with a copy of the packaged raddb that
// listens only on its loopback address and knows three users.
struct radius_server {
  temp_dir dir;
  daemon_proc proc;
  std::string raddb() const { return dir.file("raddb"); }
  std::string log() const { return read_file(dir.file("radius.log")); }
  bool start() {
    std::filesystem::copy("/etc/freeradius/3.0", raddb(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
    for (auto& e : std::filesystem::directory_iterator(raddb() + "/sites-enabled"))
      std::filesystem::remove(e.path());
    std::filesystem::remove(raddb() + "/mods-enabled/eap");
    // Runs as the test's user: no user or group to switch to.
    std::string conf = read_file(raddb() + "/radiusd.conf");
    for (const char* key : {"\tuser = ", "\tgroup = "}) {
      size_t at = conf.find(key);
      if (at != std::string::npos) conf.insert(at + 1, "#");
    }
    dir.write("raddb/radiusd.conf", conf);
    dir.write("raddb/sites-enabled/default",
              std::string("server default {\n  listen {\n    type = auth\n    ipaddr = ") +
                  kAddress +
                  "\n    port = 1812\n  }\n  authorize {\n    files\n    pap\n  }\n"
                  "  authenticate {\n    Auth-Type PAP {\n      pap\n    }\n  }\n"
                  "  post-auth {\n  }\n}\n");
    dir.write("raddb/clients.conf",
              std::string("client loop {\n  ipaddr = 127.0.0.0/8\n  secret = ") + kSecret + "\n}\n");
    dir.write("raddb/mods-config/files/authorize",
              "alice Cleartext-Password := \"wonderland\"\n"
              "      Filter-Id = \"misc.test,alt.test\"\n"
              "long Cleartext-Password := \"" + kLongPassword + "\"\n"
              "      Filter-Id = \"misc.test\"\n" +
              kLongName + " Cleartext-Password := \"pw\"\n"
              "      Filter-Id = \"misc.test\"\n");
    proc.start({"/usr/sbin/freeradius", "-f", "-l", "stdout", "-d", raddb()},
               dir.file("radius.log"));
    return wait_for_text(dir.file("radius.log"), "Ready to process requests", 60000);
  }
  // radclient's verdict on a user and password.
  std::string radclient(const std::string& user, const std::string& password) {
    std::string out = dir.file("radclient.txt");
    std::string cmd = "echo 'User-Name = \"" + user + "\", User-Password = \"" + password +
                      "\"' | /usr/bin/radclient -r 2 -t 3 " + kAddress + " auth " + kSecret +
                      " > " + out + " 2>&1";
    if (std::system(cmd.c_str()) < 0) return "";
    return read_file(out);
  }
};

void begin(torva_server& s, const char* radius_host = kAddress) {
  s.configure("127.0.0.1:rp:$lookup$::*\n",
              std::string("AUTH_RADIUS_HOST ") + radius_host + "\nAUTH_RADIUS_SECRET " + kSecret +
                  "\nAUTH_RADIUS_ATTRIBUTE 11\nAUTH_NOSYSTEM true\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
}

std::string login(torva_server& s, const std::string& user, const std::string& password) {
  int fd = s.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  ask(fd, "AUTHINFO USER " + user + "\r\n");
  std::string reply = ask(fd, "AUTHINFO PASS " + password + "\r\n");
  close(fd);
  return reply;
}

TEST(radius_e2e, readers_are_checked_by_the_radius_server) {
  if (!have_program("/usr/sbin/freeradius")) GTEST_SKIP() << "freeradius is not installed";
  if (!have_program("/usr/bin/radclient")) GTEST_SKIP() << "freeradius-utils is not installed";
  radius_server radius;
  ASSERT_TRUE(radius.start()) << radius.log();
  for (auto [user, password] : {std::pair{std::string("alice"), std::string("wonderland")},
                                {"long", kLongPassword},
                                {kLongName, "pw"}})
    ASSERT_NE(radius.radclient(user, password).find("Access-Accept"), std::string::npos) << user;
  ASSERT_NE(radius.radclient("alice", "nope").find("Access-Reject"), std::string::npos);

  torva_server s;
  begin(s);
  EXPECT_EQ(login(s, "alice", "wonderland"), "281 Ok\r\n");
  EXPECT_EQ(login(s, "long", kLongPassword), "281 Ok\r\n");
  EXPECT_EQ(login(s, kLongName, "pw"), "281 Ok\r\n");
  EXPECT_EQ(login(s, "mallory", "nope").substr(0, 4), "481 ");
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  for (std::string line : {std::string("radius: Lookup succeeded for alice misc.test,alt.test"),
                           std::string("radius: Lookup succeeded for long misc.test"),
                           "radius: Lookup succeeded for " + kLongName + " misc.test",
                           std::string("radius: Lookup failed for mallory")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count());
}

// A RADIUS server that never answers: the port of the "radius" service on
// its own address, keeping the user name of every request and when it came.
struct silent_radius {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::pair<std::string, long>> requests;  // user name, ms since start
  std::vector<std::string> packets;
  steady::time_point begun = steady::now();

  bool start(const char* address) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loop_addr(address, 1812);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    thread = std::thread([this] {
      while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        unsigned char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 22) continue;
        // The first attribute is the User-Name.
        std::string user = buf[20] == 1 ? std::string(reinterpret_cast<char*>(buf) + 22,
                                                      size_t(buf[21]) - 2)
                                        : std::string("?");
        std::lock_guard<std::mutex> g(lock);
        requests.emplace_back(user, ms_since(begun));
        packets.emplace_back(reinterpret_cast<char*>(buf), size_t(n));
      }
    });
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return requests.size();
  }
  ~silent_radius() {
    done = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
  }
};

// The greeting of a new connection and the answer to one command, each
// timed.
struct served {
  std::string greeting, reply;
  long greeting_ms = -1, reply_ms = -1;
};
served serve_one(torva_server& s) {
  served out;
  auto t = steady::now();
  int fd = tcp_connect(s.port);
  if (fd < 0) return out;
  out.greeting = tcp_read_line(fd, 20000);
  out.greeting_ms = ms_since(t);
  t = steady::now();
  tcp_send(fd, "DATE\r\n");
  out.reply = tcp_read_line(fd, 20000);
  out.reply_ms = ms_since(t);
  close(fd);
  return out;
}

TEST(radius_e2e, a_silent_radius_server_holds_only_the_logins_it_was_asked_about) {
  silent_radius quiet;
  ASSERT_TRUE(quiet.start(kSilentAddress));
  torva_server s;
  begin(s, kSilentAddress);
  int first = s.connect();
  ASSERT_GE(first, 0);
  ASSERT_EQ(tcp_read_line(first, 20000).substr(0, 2), "20");
  close(first);

  // Two logins wait for the server, the first with a command behind it.
  int held[2];
  steady::time_point asked[2];
  for (int i = 0; i < 2; i++) {
    held[i] = s.connect();
    ASSERT_GE(held[i], 0);
    ASSERT_EQ(tcp_read_line(held[i], 20000).substr(0, 2), "20");
    std::string n = std::to_string(i + 1);
    tcp_send(held[i], "AUTHINFO USER slow" + n + "\r\n");
    ASSERT_EQ(tcp_read_line(held[i], 20000), "381 PASS required\r\n");
    asked[i] = steady::now();
    tcp_send(held[i], "AUTHINFO PASS pw" + n + (i == 0 ? "\r\nMODE READER\r\n" : "\r\n"));
  }
  // Meanwhile everyone else is greeted and answered at once.
  for (int i = 0; i < 4; i++) {
    served o = serve_one(s);
    EXPECT_EQ(o.greeting.substr(0, 2), "20") << i;
    EXPECT_EQ(o.reply.substr(0, 4), "480 ") << i;
    EXPECT_LT(o.greeting_ms, 1000) << i;
    EXPECT_LT(o.reply_ms, 1000) << i;
  }
  // Each held login is refused after its own five tries, side by side.
  for (int i = 0; i < 2; i++) {
    std::string reply = tcp_read_line(held[i], 20000);
    long took = ms_since(asked[i]);
    EXPECT_EQ(reply.substr(0, 25), "481 Authentication error ") << i;
    EXPECT_GE(took, 3500) << i;
    EXPECT_LT(took, 9000) << i;
  }
  // The command sent behind the password waited for the answer.
  EXPECT_EQ(tcp_read_line(held[0], 5000).substr(0, 2), "20");
  for (int fd : held) close(fd);
  ASSERT_TRUE(s.stop());

  std::lock_guard<std::mutex> g(quiet.lock);
  ASSERT_EQ(quiet.requests.size(), 10u);
  for (const char* user : {"slow1", "slow2"}) {
    std::vector<long> times;
    std::string packet;
    for (size_t i = 0; i < quiet.requests.size(); i++) {
      if (quiet.requests[i].first != user) continue;
      times.push_back(quiet.requests[i].second);
      if (packet.empty()) packet = quiet.packets[i];
      EXPECT_EQ(quiet.packets[i], packet) << user << ": every try sends the same request";
    }
    ASSERT_EQ(times.size(), 5u) << user;
    EXPECT_GE(times.back() - times.front(), 3500) << user;
  }
  std::string log = s.log();
  EXPECT_NE(log.find("radius: Trying again 4"), std::string::npos) << log;
  EXPECT_NE(log.find("radius: Lookup failed for slow1"), std::string::npos) << log;
}

}  // namespace
