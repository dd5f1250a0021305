// RADIUS client: the request it builds, the replies it accepts, how long a
// lookup in place may take when nobody answers, and lookups run by the
// select loop side by side.
#include "server/radius.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/server/radius_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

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

struct radius_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    static temp_dir logs;  // the log files are set up once per process
    test_config(dir, "NODNS true\nLOGDIR " + logs.path + "\n");
  }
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
      // Noise anyone could send: the answer may still come.
      {"length field differs", wrong_length, 3},
      {"shorter than a header", bytes(request.begin(), request.begin() + 12), 3},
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
  std::vector<bytes> got;
  std::mutex lock;
  fake_radius server;
  server.reply_from = socket(AF_INET, SOCK_DGRAM, 0);  // another port of that host
  sockaddr_in other{};
  other.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.41", &other.sin_addr);
  ASSERT_EQ(bind(server.reply_from, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  // Answers that come from the wrong port, many times over.
  ASSERT_TRUE(server.start("127.0.0.41", [&](const bytes& req) {
    std::lock_guard<std::mutex> g(lock);
    got.push_back(req);
    return std::vector<bytes>(50, req);
  }));
  log_capture log;
  char text[RADIUS_TEXT_SIZE] = "x";
  auto start = std::chrono::steady_clock::now();
  int result = radius_lookup("bob", "pw", "127.0.0.41", kSecret, 11, text);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> g(lock);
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

// ---- Lookups in the select loop ----------------------------------------------

struct answer_seen {
  int calls = 0;
  int owner = -1;
  int result = -1;
  std::string text;
};
answer_seen seen;
void record_answer(int owner, int result, const char* text) {
  seen.calls++;
  seen.owner = owner;
  seen.result = result;
  seen.text = text;
}

struct radius_loop_test : radius_test {
  void SetUp() override {
    radius_test::SetUp();
    seen = answer_seen{};
  }
  void TearDown() override {
    for (int c = 0; c < nntp_high_water(); c++)
      if (nntp_isopen(c)) chan_close_now(c);
  }
  void serve(int ms) {
    serve_lookups(ms, [] { return seen.calls > 0; });
  }
};

// The request of a started lookup leaves at once on a channel of its own;
// the answer (after a reply of another request, which is read past) goes
// to the callback, and the channel is gone with the lookup.
TEST_F(radius_loop_test, a_started_lookup_answers_through_the_loop) {
  fake_radius server;
  ASSERT_TRUE(server.start("127.0.0.42", [](const bytes& req) {
    bytes other = reply_to(req.data(), 3, {});
    other[1] ^= 0xff;  // another identifier, signed all the same
    std::memcpy(other.data() + 4, req.data() + 4, 16);
    auto d = md5_of(other, kSecret);
    std::memcpy(other.data() + 4, d.data(), 16);
    return std::vector<bytes>{other, reply_to(req.data(), 2, text_attribute(11, "news.*"))};
  }));
  log_capture log;
  ASSERT_EQ(radius_start(7, "bob", "pw", "127.0.0.42", kSecret, 11, record_answer), 1);
  EXPECT_EQ(radius_running(), 1);
  EXPECT_GE(lookup_chan(), 0);
  serve(5000);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.owner, 7);
  EXPECT_EQ(seen.result, 1);
  EXPECT_EQ(seen.text, "news.*");
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(radius_running(), 0);
  EXPECT_EQ(lookup_chan(), -1);
  EXPECT_NE(log.text().find("radius: Wrong id, read next one"), std::string::npos);
}

// A silent server gets the same request five times, a second apart, and
// the lookup then fails; no step of it waits.
TEST_F(radius_loop_test, a_silent_server_fails_the_lookup_after_five_tries) {
  std::vector<bytes> got;
  std::mutex lock;
  fake_radius server;
  ASSERT_TRUE(server.start("127.0.0.43", [&](const bytes& req) {
    std::lock_guard<std::mutex> g(lock);
    got.push_back(req);
    return std::vector<bytes>{};
  }));
  log_capture log;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(radius_start(9, "bob", "pw", "127.0.0.43", kSecret, 11, record_answer), 1);
  long slowest = 0;
  while (seen.calls == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    long t = mono_ms();
    serve(1);
    slowest = std::max(slowest, mono_ms() - t);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.text, "");
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 8.0);
  EXPECT_LT(slowest, 200);  // each step returns at once
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(got.size(), 5u);
  for (const bytes& b : got) EXPECT_EQ(b, got[0]);
  std::string lines = log.text();
  EXPECT_NE(lines.find("radius: Trying again 4"), std::string::npos);
  EXPECT_EQ(lines.find(kSecret), std::string::npos);
  EXPECT_EQ(radius_running(), 0);
}

// The login's channel goes: its lookup ends without an answer. The lookup's
// own channel closed under it: the lookup fails.
TEST_F(radius_loop_test, a_lookup_ends_with_either_of_its_channels) {
  fake_radius server;
  ASSERT_TRUE(server.start("127.0.0.44", [](const bytes&) { return std::vector<bytes>{}; }));
  ASSERT_EQ(radius_start(11, "bob", "pw", "127.0.0.44", kSecret, 11, record_answer), 1);
  radius_channel_closed(11);
  EXPECT_EQ(radius_running(), 0);
  EXPECT_EQ(lookup_chan(), -1);
  EXPECT_EQ(seen.calls, 0);

  ASSERT_EQ(radius_start(12, "bob", "pw", "127.0.0.44", kSecret, 11, record_answer), 1);
  int c = lookup_chan();
  ASSERT_GE(c, 0);
  chan_close_now(c);  // as the manager's close would
  EXPECT_EQ(radius_running(), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.owner, 12);
  EXPECT_EQ(seen.result, 0);
}

}  // namespace
