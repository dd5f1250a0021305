// End-to-end: readers checked against a real freeradius on loopback (its
// own raddb, secret and users file): an accepted user logs in with the
// groups of its Filter-Id, a rejected one falls through the lookup chain,
// and long passwords and names reach the server whole. radclient checks
// the same users, so a failure here is the server's and not the setup's.
// A RADIUS server that never answers holds only the logins it was asked
// about: every other client is greeted and served at once.
#include <gtest/gtest.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
const char* kNoisyAddress = "127.0.0.182";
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

// A RADIUS server on the port of the "radius" service of its own address:
// each request goes to the handler, on a thread of its own, with the
// socket to answer on. Declared after what the handler touches, so that
// the thread ends first.
struct scripted_radius {
  using handler = std::function<void(int fd, const unsigned char* request, ssize_t n, const sockaddr_in& from)>;
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};

  bool start(const char* address, handler on_request) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loop_addr(address, 1812);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    thread = std::thread([this, on_request] {
      while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        unsigned char buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 20) on_request(fd, buf, n, from);
      }
    });
    return true;
  }
  ~scripted_radius() {
    done = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
  }
};

// A RADIUS server that never answers, keeping the user name of every
// request and when it came.
struct silent_radius {
  std::mutex lock;
  std::vector<std::pair<std::string, long>> requests;  // user name, ms since start
  std::vector<std::string> packets;
  steady::time_point begun = steady::now();
  scripted_radius server;

  bool start(const char* address) {
    return server.start(address, [this](int, const unsigned char* buf, ssize_t n, const sockaddr_in&) {
      if (n < 22) return;
      // The first attribute is the User-Name.
      std::string user = buf[20] == 1 ? std::string(reinterpret_cast<const char*>(buf) + 22, size_t(buf[21]) - 2)
                                      : std::string("?");
      std::lock_guard<std::mutex> g(lock);
      requests.emplace_back(user, ms_since(begun));
      packets.emplace_back(reinterpret_cast<const char*>(buf), size_t(n));
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return requests.size();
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

// A RADIUS server whose every true answer is preceded, from its own
// address and port, by a short datagram of garbage (as a stray packet or
// a spoofer would send); it keeps the source port of every request.
struct noisy_radius {
  std::mutex lock;
  std::vector<int> ports;
  scripted_radius server;

  static void sign(std::vector<unsigned char>& reply, const unsigned char* request_auth) {
    std::memcpy(reply.data() + 4, request_auth, 16);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reply.data(), reply.size());
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(kSecret), std::strlen(kSecret));
    MD5Final(reply.data() + 4, &ctx);
  }
  bool start(const char* address) {
    return server.start(address, [this](int fd, const unsigned char* buf, ssize_t, const sockaddr_in& from) {
      {
        std::lock_guard<std::mutex> g(lock);
        ports.push_back(ntohs(from.sin_port));
      }
      auto to = reinterpret_cast<const sockaddr*>(&from);
      const unsigned char garbage[10] = {2, buf[1], 0, 10, 'n', 'o', 'i', 's', 'e', '!'};
      sendto(fd, garbage, sizeof garbage, 0, to, sizeof from);
      const std::string groups = "misc.test";
      std::vector<unsigned char> reply(20 + 2 + groups.size());
      reply[0] = 2;  // Access-Accept
      reply[1] = buf[1];
      reply[2] = uint8_t(reply.size() >> 8);
      reply[3] = uint8_t(reply.size());
      reply[20] = 11;  // Filter-Id
      reply[21] = uint8_t(2 + groups.size());
      std::memcpy(reply.data() + 22, groups.data(), groups.size());
      sign(reply, buf + 4);
      sendto(fd, reply.data(), reply.size(), 0, to, sizeof from);
    });
  }
};

// The system's range of ports for outgoing connections.
std::pair<int, int> ephemeral_ports() {
  std::string text = read_file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  std::sscanf(text.c_str(), "%d %d", &low, &high);
  return {low, high};
}

// A datagram that does not verify is noise, not the answer: the true
// Accept behind it logs the reader in. Requests leave from a port the
// system picks, not from a fixed one a spoofer can aim at.
TEST(radius_e2e, garbage_before_the_answer_is_noise_and_requests_leave_from_a_random_port) {
  noisy_radius noisy;
  ASSERT_TRUE(noisy.start(kNoisyAddress));
  torva_server s;
  begin(s, kNoisyAddress);
  EXPECT_EQ(login(s, "alice", "wonderland"), "281 Ok\r\n");
  EXPECT_EQ(login(s, "bob", "builder"), "281 Ok\r\n");
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("radius: Lookup succeeded for alice misc.test"), std::string::npos) << s.log();
  std::lock_guard<std::mutex> g(noisy.lock);
  ASSERT_EQ(noisy.ports.size(), 2u);
  auto [low, high] = ephemeral_ports();
  for (int port : noisy.ports) {
    EXPECT_GE(port, low);
    EXPECT_LE(port, high);
  }
}

}  // namespace
