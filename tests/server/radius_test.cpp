// RADIUS client: the request it builds, the replies it accepts, and how
// long a lookup may hold the server when nobody answers.
#include "server/radius.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/udp.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

using bytes = std::vector<uint8_t>;

const char* kSecret = "s3cret-shared";

std::array<uint8_t, 16> md5_of(const bytes& a, const std::string& b) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, a.data(), a.size());
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  std::array<uint8_t, 16> out{};
  MD5Final(out.data(), &ctx);
  return out;
}

// The attributes of a packet, type to value.
std::vector<std::pair<int, bytes>> attributes_of(const uint8_t* p, int length) {
  std::vector<std::pair<int, bytes>> out;
  for (int pos = 20; pos + 2 <= length && p[pos + 1] >= 2; pos += p[pos + 1])
    out.emplace_back(p[pos], bytes(p + pos + 2, p + pos + p[pos + 1]));
  return out;
}

// The password hidden in a User-Password value, recovered as a server would.
std::string reveal(const bytes& hidden, const uint8_t* authenticator) {
  std::string plain;
  bytes chain(authenticator, authenticator + 16);
  for (size_t block = 0; block < hidden.size(); block += 16) {
    size_t secret_len = std::strlen(kSecret);
    bytes key_in(secret_len + chain.size());
    std::memcpy(key_in.data(), kSecret, secret_len);
    std::memcpy(key_in.data() + secret_len, chain.data(), chain.size());
    auto digest = md5_of(key_in, "");
    for (int i = 0; i < 16; i++) plain += char(hidden[block + size_t(i)] ^ digest[size_t(i)]);
    chain.assign(hidden.begin() + long(block), hidden.begin() + long(block) + 16);
  }
  return plain.substr(0, plain.find('\0'));
}

// A reply to the request, signed as the server signs it unless forged.
bytes reply_to(const uint8_t* request, int code, const bytes& attributes, bool forged = false) {
  // Sized first and filled: GCC 12 warns falsely about insert() into a
  // vector built from an initializer list.
  bytes r(20 + attributes.size());
  r[0] = uint8_t(code);
  r[1] = request[1];
  std::memcpy(r.data() + 4, request + 4, 16);
  if (!attributes.empty()) std::memcpy(r.data() + 20, attributes.data(), attributes.size());
  r[2] = uint8_t(r.size() >> 8);
  r[3] = uint8_t(r.size());
  auto digest = md5_of(r, kSecret);
  if (forged) digest[0] ^= 1;
  std::memcpy(r.data() + 4, digest.data(), 16);
  return r;
}

bytes text_attribute(int type, const std::string& value) {
  bytes a(2 + value.size());
  a[0] = uint8_t(type);
  a[1] = uint8_t(2 + value.size());
  std::memcpy(a.data() + 2, value.data(), value.size());
  return a;
}

struct radius_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override { test_config(dir, "NODNS true\n"); }
};

TEST_F(radius_test, passwords_are_hidden_in_chained_blocks) {
  struct Case {
    std::string password;
    size_t attribute_value;
  } cases[] = {
      {"", 16},
      {"short", 16},
      {std::string(16, 'p'), 16},
      {"twenty-characters-pw", 32},
      {std::string(128, 'x'), 128},
      {std::string(140, 'y'), 128},  // cut to 128
  };
  for (const Case& c : cases) {
    int length = 0;
    const uint8_t* p = radius_request("bob", c.password.c_str(), kSecret, &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((p[2] << 8 | p[3]), length);
    auto attrs = attributes_of(p, length);
    ASSERT_GE(attrs.size(), 4u);
    EXPECT_EQ(attrs[1].first, 2);
    EXPECT_EQ(attrs[1].second.size(), c.attribute_value) << c.password;
    EXPECT_EQ(reveal(attrs[1].second, p + 4), c.password.substr(0, 128));
  }
}

TEST_F(radius_test, the_request_carries_the_whole_user_name_and_the_nas_fields) {
  std::string name(40, 'n');
  int length = 0;
  const uint8_t* p = radius_request(name.c_str(), "pw", kSecret, &length);
  auto attrs = attributes_of(p, length);
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].first, 1);
  EXPECT_EQ(std::string(attrs[0].second.begin(), attrs[0].second.end()), name);
  EXPECT_EQ(attrs[2].first, 5);
  EXPECT_EQ(attrs[2].second.size(), 4u);
  EXPECT_EQ(attrs[3].first, 4);
  EXPECT_EQ(attrs[3].second.size(), 4u);
  EXPECT_EQ(p[0], 1);
  // Every request draws a fresh authenticator and a new identifier.
  bytes first(p + 1, p + 20);
  p = radius_request(name.c_str(), "pw", kSecret, &length);
  EXPECT_NE(bytes(p + 4, p + 20), bytes(first.begin() + 3, first.end()));
  EXPECT_NE(p[1], first[0]);
}

TEST_F(radius_test, replies_are_checked_before_they_count) {
  int length = 0;
  const uint8_t* p = radius_request("bob", "pw", kSecret, &length);
  bytes request(p, p + length);
  radius_set_attribute(11);
  bytes groups = text_attribute(11, "news.*,local.*");
  bytes overrun = text_attribute(11, "abc");
  overrun[1] = 40;  // runs past the datagram

  bytes wrong_length = reply_to(request.data(), 2, groups);
  wrong_length[3] ^= 0x10;
  bytes other_id = reply_to(request.data(), 2, groups);
  other_id[1] ^= 0xff;
  auto resign = [&](bytes r) {  // a valid digest over a changed reply
    std::memcpy(r.data() + 4, request.data() + 4, 16);
    auto d = md5_of(r, kSecret);
    std::memcpy(r.data() + 4, d.data(), 16);
    return r;
  };
  struct Case {
    const char* what;
    bytes reply;
    int verdict;
  } cases[] = {
      {"accept", reply_to(request.data(), 2, groups), 1},
      {"reject", reply_to(request.data(), 3, {}), 0},
      {"forged authenticator", reply_to(request.data(), 2, groups, true), 3},
      {"length field differs", wrong_length, 0},
      {"shorter than a header", bytes(request.begin(), request.begin() + 12), 0},
      {"attribute past the end", reply_to(request.data(), 2, overrun), 0},
      {"another identifier", resign(other_id), 3},
  };
  for (const Case& c : cases) {
    log_capture log;
    EXPECT_EQ(radius_check(c.reply.data(), int(c.reply.size())), c.verdict) << c.what;
    if (std::string(c.what) == "length field differs") {
      EXPECT_NE(log.text().find("Received invalid reply length from server (want "),
                std::string::npos);
    }
    if (std::string(c.what) == "forged authenticator") {
      EXPECT_NE(log.text().find("Warning: Received invalid reply digest from server"),
                std::string::npos);
    }
  }
  bytes ok = reply_to(request.data(), 2, groups);
  const radius_reply* r = radius_attributes(ok.data(), int(ok.size()));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "news.*,local.*");
}

TEST_F(radius_test, the_dictionary_names_its_attributes) {
  ASSERT_NE(radius_dict(11), nullptr);
  EXPECT_STREQ(radius_dict(11)->name, "Filter-Id");
  EXPECT_EQ(radius_dict(11)->type, RADIUS_TEXT);
  EXPECT_EQ(radius_dict(21)->type, RADIUS_DATE);
  EXPECT_EQ(radius_dict(4)->type, RADIUS_ADDRESS);
  EXPECT_EQ(radius_dict(1034)->type, RADIUS_INTEGER);
  EXPECT_EQ(radius_dict(17), nullptr);
  EXPECT_EQ(radius_host_address("127.0.0.1"), htonl(0x7f000001));
  EXPECT_EQ(radius_host_address("1.2.3.4.5"), 0u);
}

// A silent server gets the same request five times, a second apart; a host
// that keeps sending from another port does not hold the lookup longer.
TEST_F(radius_test, a_silent_server_is_tried_five_times_within_bounds) {
  int port = udp_service_port("radius", 1645);
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.41", &at.sin_addr);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int noise = socket(AF_INET, SOCK_DGRAM, 0);  // another port of that host
  sockaddr_in noise_at = at;
  noise_at.sin_port = 0;
  ASSERT_EQ(bind(noise, reinterpret_cast<sockaddr*>(&noise_at), sizeof noise_at), 0);

  std::atomic<bool> done{false};
  std::vector<bytes> got;
  std::thread peer([&] {
    while (!done) {
      pollfd p{server, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      got.emplace_back(buf, buf + n);
      // Answers that come from the wrong port, many times over.
      for (int i = 0; i < 50; i++)
        sendto(noise, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  log_capture log;
  char text[RADIUS_TEXT_SIZE] = "x";
  auto start = std::chrono::steady_clock::now();
  int result = radius_lookup("bob", "pw", "127.0.0.41", kSecret, 11, text);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  peer.join();
  close(server);
  close(noise);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(got.size(), 5u);
  for (const bytes& b : got) EXPECT_EQ(b, got[0]);
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 8.0);  // generous: the bound is about five seconds
  std::string lines = log.text();
  for (int i = 1; i <= 4; i++)
    EXPECT_NE(lines.find("radius: Trying again " + std::to_string(i)), std::string::npos);
  EXPECT_EQ(lines.find(kSecret), std::string::npos);
}

}  // namespace
