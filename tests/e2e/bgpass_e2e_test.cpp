// End-to-end: the background pass of a real server. The first pass runs every
// set, later ones the new-second set once a second, while the server keeps
// answering its readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

long occurrences(const std::string& text, const std::string& what) {
  long n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

TEST(bgpass_e2e, runs_the_sets_once_a_second_while_answering) {
  torva_server s;
  auto began = std::chrono::steady_clock::now();
  int fd = s.session("127.0.0.1:rp:::*\n", "LOGLVL debug\nDEBUG suck:,nocem:,lib:,nntp:\n");
  ASSERT_GE(fd, 0);
  // About 2.5 seconds of commands: each is answered at once.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(ask(fd, "date\r\n").substr(0, 4), "111 ") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(ask(fd, "quit\r\n").substr(0, 4), "205 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  auto lived = std::chrono::steady_clock::now() - began;
  // Clock seconds the server's life touched.
  long touched = long(std::chrono::duration_cast<std::chrono::seconds>(lived).count()) + 2;
  std::string log = s.log();

  // The new-second set ran in at least two seconds, at most once a second,
  // and not in every pass of the loop.
  long seconds = occurrences(log, "nocem: Background");
  EXPECT_GE(seconds, 2);
  EXPECT_LE(seconds, touched);
  EXPECT_GT(occurrences(log, "nntp: background_returned"), seconds);
  // The longer sets ran once, at the first pass, in their order.
  EXPECT_EQ(occurrences(log, "suck: flush 60 \n"), 1);
  EXPECT_EQ(occurrences(log, "suck: flush 300 part 2 \n"), 1);
  EXPECT_EQ(occurrences(log, "suck: suck 20 minutes\n"), 1);
  size_t at_60 = log.find("suck: Chan purge done");
  size_t at_180 = log.find("suck: flush 300 part 2");
  size_t at_800 = log.find("suck: suck 20 minutes");
  ASSERT_NE(at_800, std::string::npos);
  EXPECT_LT(at_60, at_180);
  EXPECT_LT(at_180, at_800);
  // The idle upstream client is stepped after the sets.
  EXPECT_NE(log.find("lib: suck_do, State {F_IDLE}", at_800), std::string::npos);
  EXPECT_EQ(log.find("slow:"), std::string::npos);
}

}  // namespace
