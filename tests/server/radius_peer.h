// A RADIUS server for the tests of the client: replies signed as a server
// signs them, a server on a loopback address of its own that answers as
// the test says, and a stand-in for the select loop that serves the lookup
// channels. Header-only.
#pragma once

#include <arpa/inet.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/lib_time.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/udp.h"
#include "server/chan.h"
#include "server/chan_input.h"

using bytes = std::vector<uint8_t>;

inline const char* kSecret = "s3cret-shared";

inline std::array<uint8_t, 16> md5_of(const bytes& a, const std::string& b) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, a.data(), a.size());
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  std::array<uint8_t, 16> out{};
  MD5Final(out.data(), &ctx);
  return out;
}

// A reply to the request, signed as the server signs it unless forged.
inline bytes reply_to(const uint8_t* request, int code, const bytes& attributes,
                      bool forged = false) {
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

inline bytes text_attribute(int type, const std::string& value) {
  bytes a(2 + value.size());
  a[0] = uint8_t(type);
  a[1] = uint8_t(2 + value.size());
  std::memcpy(a.data() + 2, value.data(), value.size());
  return a;
}

// A RADIUS server on its own loopback address: answers each request as
// the function says (no answer for an empty reply list).
struct fake_radius {
  int fd = -1;
  int reply_from = -1;  // when set, answers leave from this socket (another port)
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  bool start(const char* address, std::function<std::vector<bytes>(const bytes&)> answer) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(udp_service_port("radius", 1645)));
    inet_pton(AF_INET, address, &at.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    thread = std::thread([this, answer] {
      while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        requests++;
        for (const bytes& r : answer(bytes(buf, buf + n)))
          sendto(reply_from >= 0 ? reply_from : fd, r.data(), r.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    return true;
  }
  ~fake_radius() {
    done = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
    if (reply_from >= 0) close(reply_from);
  }
};

// The lookup channel of a running lookup, -1 when none.
inline int lookup_chan() {
  for (int c = 0; c < nntp_high_water(); c++)
    if (nntp_isopen(c) && chan_state(c) == C_RADIUS) return c;
  return -1;
}

// Serves the lookup channels as the loop does (input when readable or when
// the deadline came) until done() holds, no lookup runs or ms have passed.
inline void serve_lookups(int ms, const std::function<bool()>& done) {
  long end = mono_ms() + ms;
  while (!done() && mono_ms() < end) {
    int c = lookup_chan();
    if (c < 0) return;
    pollfd p{nntp_socket(c), POLLIN, 0};
    bool readable = poll(&p, 1, 10) > 0;
    bool due = nntp_deadline_due(c, mono_ms());
    if (due) nntp_set_deadline(c, 0);
    if (readable || due) chan_read_input(c);
  }
}
