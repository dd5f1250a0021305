// End-to-end: the posting delay of an address that posts too often, through
// the real torva binary. A post told to wait N seconds ("using delay of N
// seconds" in the log) is answered N seconds after its POST, not at the end
// of the next whole second.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string article(int k, const std::string& body = "the body\r\n") {
  return "From: poster <p@example.org>\r\nNewsgroups: misc.test\r\nSubject: post " + std::to_string(k) +
         "\r\nMessage-ID: <delay" + std::to_string(k) + "@x>\r\nDate: " + date_now() + "\r\n\r\n" + body;
}

// The seconds of the last "using delay of N seconds" line after the log's
// first `from` bytes; -1 when there is none.
int delay_logged(const torva_server& s, size_t from) {
  std::string fresh = s.log().substr(from);
  static const std::regex line("using delay of ([0-9]+) seconds");
  int seconds = -1;
  for (std::sregex_iterator m(fresh.begin(), fresh.end(), line), end; m != end; ++m)
    seconds = std::stoi((*m)[1].str());
  return seconds;
}

// Sleeps until the wall clock has just passed a whole second.
void start_of_a_second() {
  using namespace std::chrono;
  auto into = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) % 1000;
  std::this_thread::sleep_for(milliseconds(1000 - into.count() + 20));
}

// With SPAM_NPOST 1 the second post waits 1 second and the third 4 (the
// counts fade once soon after the start; each wait is compared with the one
// the log gave its post, and both a 1-second and a longer wait are seen).
TEST(posting_delay_e2e, a_post_waits_the_seconds_the_log_gives_it) {
  torva_server s;
  int fd = start_posting_delay_server(s);
  ASSERT_GE(fd, 0) << s.log();
  ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  ASSERT_EQ(ask(fd, article(1) + ".\r\n").substr(0, 4), "240 ");
  bool one_second = false, longer = false;
  for (int k = 2; k <= 5 && !(one_second && longer); k++) {
    size_t mark = s.log().size();
    // POST just after a second of the wall clock begins: a wait counted to
    // whole seconds would then run nearly a second long.
    start_of_a_second();
    auto start = clock_type::now();
    ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ") << k;
    tcp_send(fd, article(k) + ".\r\n");
    std::string reply = tcp_read_line(fd, reply_wait_ms);
    double waited = std::chrono::duration<double>(clock_type::now() - start).count();
    ASSERT_EQ(reply.substr(0, 4), "240 ") << k;
    int told = delay_logged(s, mark);
    ASSERT_GT(told, 0) << k << "\n" << s.log().substr(mark);
    // Never early; late by less than the most of a second that a wait to
    // the end of the next whole second would add, with room for a loaded
    // machine.
    EXPECT_GE(waited, double(told) - 0.1) << "post " << k << " told " << told << " s";
    EXPECT_LT(waited, double(told) + 0.6) << "post " << k << " told " << told << " s";
    if (told == 1) one_second = true;
    if (told > 1) longer = true;
  }
  EXPECT_TRUE(one_second);
  EXPECT_TRUE(longer);
  close(fd);
  ASSERT_TRUE(s.stop());
}

}  // namespace
