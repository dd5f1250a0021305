// The command processor's manager operations that answer without a running
// server around them: the dates of showgroup, read as midnight GMT in any
// zone, and the search test's repetitions.
#include "nntp/ncmd_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/zone_env.h"

namespace {

TEST(showgroup_date, fields_are_read_as_midnight_gmt) {
  struct Case {
    const char* text;
    time_t expected;
  };
  const Case cases[] = {
      {"2024/01/15", 1705276800},  {"2024-1-15", 1705276800}, {"2024:01:15", 1705276800},
      {"2024\\01\\15", 1705276800}, {"2024,1,15", 1705276800}, {"2024/07/01", 1719792000},
      {"99/1/2", 915235200},        {"2024/01", -1},           {"", -1},
      {"2024", -1},
  };
  zone_env zone;
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    zone.use(tz);
    for (const Case& c : cases) EXPECT_EQ(showgroup_date(c.text), c.expected) << tz << " " << c.text;
  }
}

struct ncmd_manager_test : ncmd_test {
  void SetUp() override { setup("127.0.0.1:rp:::*\n", "misc.test 0 1 y\n"); }
};

// The search test runs the search line as often as asked, at least once.
TEST_F(ncmd_manager_test, the_search_test_repeats_the_search) {
  struct Case {
    int count;
    int runs;
  };
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{3, 3}}) {
    fts_search_test(ch, "some words", c.count);
    std::string text = drain();
    // One search's whole reply: its status line and the end of its list.
    size_t end = text.find("\r\n.\r\n");
    ASSERT_NE(end, std::string::npos) << text;
    std::string one = text.substr(0, end + 5);
    std::string expected;
    for (int i = 0; i < c.runs; i++) expected += one;
    EXPECT_EQ(text, expected) << c.count;
  }
}

}  // namespace
