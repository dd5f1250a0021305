// The host lookup cache over a test resolver (and once over the system's
// /etc/hosts for localhost).
#include "lib/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

time_t fake_now = 2000000;
time_t fake_clock() { return fake_now; }

// The test's name service: names to addresses and addresses to names, with
// a count of questions asked.
std::map<std::string, std::vector<std::string>> forward_zone;
std::map<std::string, std::string> reverse_zone;
int forward_asked = 0;
int reverse_asked = 0;

int zone_forward(const char* name, in_addr* out, int max) {
  ++forward_asked;
  auto it = forward_zone.find(name);
  if (it == forward_zone.end()) return 0;
  int n = 0;
  for (const std::string& a : it->second) {
    if (n == max) break;
    inet_pton(AF_INET, a.c_str(), &out[n++]);
  }
  return n;
}

int zone_reverse(in_addr addr, char* name, int size) {
  ++reverse_asked;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, text, sizeof text);
  auto it = reverse_zone.find(text);
  if (it == reverse_zone.end()) return 0;
  std::snprintf(name, size_t(size), "%s", it->second.c_str());
  return 1;
}

constexpr dns_resolver zone = {zone_forward, zone_reverse};

sockaddr_in address(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

std::string text_of(const sockaddr_in& a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return t;
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now += 10 * 604800;  // whatever earlier tests cached is stale now
    nntp_set_clock(fake_clock);
    dns_set_resolver(&zone);
    forward_zone = {{"news.example", {"192.0.2.10"}},
                    {"feed.example", {"192.0.2.7"}},
                    {"multi.example", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}}};
    reverse_zone = {{"198.51.100.5", "reader.example"}, {"192.0.2.7", "feed.example"}};
    forward_asked = reverse_asked = 0;
  }
  void TearDown() override { dns_set_resolver(nullptr); }
};

TEST_F(Dns, ForwardLookupsAreCached) {
  sockaddr_in a{};
  ASSERT_EQ(nntp_getaddr("news.example", &a), 1);
  EXPECT_EQ(text_of(a), "192.0.2.10");
  ASSERT_EQ(nntp_getaddr("news.example", &a), 1);
  EXPECT_EQ(forward_asked, 1);
  fake_now += 604800;  // a week later the answer is asked again
  ASSERT_EQ(nntp_getaddr("news.example", &a), 1);
  EXPECT_EQ(forward_asked, 2);
}

TEST_F(Dns, FailedForwardLookupWaitsAnHourByDefault) {
  sockaddr_in a{};
  EXPECT_EQ(nntp_getaddr("gone.example", &a), 0);
  EXPECT_EQ(nntp_getaddr("gone.example", &a), 0);
  EXPECT_EQ(forward_asked, 1);
  fake_now += 3599;
  EXPECT_EQ(nntp_getaddr("gone.example", &a), 0);
  EXPECT_EQ(forward_asked, 1);
  fake_now += 1;
  forward_zone["gone.example"] = {"192.0.2.99"};
  EXPECT_EQ(nntp_getaddr("gone.example", &a), 1);
  EXPECT_EQ(text_of(a), "192.0.2.99");
  EXPECT_EQ(forward_asked, 2);
}

TEST_F(Dns, DottedQuadsNeedNoLookup) {
  sockaddr_in a{};
  ASSERT_EQ(nntp_getaddr("203.0.113.9", &a), 1);
  EXPECT_EQ(text_of(a), "203.0.113.9");
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(forward_asked, 0);
}

TEST_F(Dns, EmptyNamesFail) {
  sockaddr_in a{};
  EXPECT_EQ(nntp_getaddr(nullptr, &a), 0);
  EXPECT_EQ(nntp_getaddr("", &a), 0);
  EXPECT_EQ(forward_asked, 0);
}

// Names longer than an entry holds are looked up every time instead of
// failing.
TEST_F(Dns, LongNamesAreLookedUpDirectly) {
  std::string longname = std::string(120, 'a') + ".example";
  forward_zone[longname] = {"192.0.2.120"};
  sockaddr_in a{};
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(nntp_getaddr(longname.c_str(), &a), 1);
    EXPECT_EQ(text_of(a), "192.0.2.120");
    EXPECT_EQ(forward_asked, round);
  }
  // Its first 99 characters are a different name and get no answer of it.
  EXPECT_EQ(nntp_getaddr(longname.substr(0, 99).c_str(), &a), 0);
}

TEST_F(Dns, ReverseLookupsAreCachedPerAddress) {
  sockaddr_in peer = address("198.51.100.5");
  char name[DNS_NAME_SIZE];
  ASSERT_EQ(dns_reverse(name, &peer), 1);
  EXPECT_STREQ(name, "reader.example");
  ASSERT_EQ(dns_reverse(name, &peer), 1);
  EXPECT_STREQ(name, "reader.example");
  EXPECT_EQ(reverse_asked, 1);

  sockaddr_in unknown = address("198.51.100.6");
  EXPECT_EQ(dns_reverse(name, &unknown), 0);
  EXPECT_STREQ(name, "");
  fake_now += 43199;  // failures are kept for 12 hours
  EXPECT_EQ(dns_reverse(name, &unknown), 0);
  EXPECT_EQ(reverse_asked, 2);
  fake_now += 1;
  EXPECT_EQ(dns_reverse(name, &unknown), 0);
  EXPECT_EQ(reverse_asked, 3);
}

// A peer's reverse zone may name any host; that claim must never answer a
// later forward lookup of the name.
TEST_F(Dns, ReverseNamesNeverAnswerForwardLookups) {
  reverse_zone["198.51.100.66"] = "news.example";  // the peer claims the feed host's name
  sockaddr_in peer = address("198.51.100.66");
  char name[DNS_NAME_SIZE];
  ASSERT_EQ(dns_reverse(name, &peer), 1);
  EXPECT_STREQ(name, "news.example");
  sockaddr_in a{};
  ASSERT_EQ(nntp_getaddr("news.example", &a), 1);
  EXPECT_EQ(text_of(a), "192.0.2.10");
  EXPECT_EQ(forward_asked, 1);
  // ...and a forward answer never names an address for reverse lookups.
  sockaddr_in host = address("192.0.2.10");
  EXPECT_EQ(dns_reverse(name, &host), 0);
  EXPECT_EQ(reverse_asked, 2);
}

TEST_F(Dns, ForwardAllListsEveryAddress) {
  char texts[5][DNS_ADDR_TEXT];
  ASSERT_EQ(dns_forward_all("multi.example", texts, 5), 3);
  EXPECT_STREQ(texts[0], "192.0.2.1");
  EXPECT_STREQ(texts[2], "192.0.2.3");
  EXPECT_EQ(dns_forward_all("multi.example", texts, 2), 2);
  EXPECT_EQ(dns_forward_all("gone.example", texts, 5), 0);
  EXPECT_EQ(forward_asked, 3);  // not cached
}

TEST_F(Dns, ForwardConfirmExplainsMismatches) {
  struct Case {
    const char* name;
    const char* addr;
    int ok;
    const char* text;
  };
  for (const Case& c : {Case{"feed.example", "192.0.2.7", 1, ""},
                        Case{"multi.example", "192.0.2.3", 1, ""},
                        Case{"feed.example", "198.51.100.5", 0, "feed.example->192.0.2.7"},
                        Case{"gone.example", "198.51.100.5", 0, "gone.example->NOT.IN.DNS"},
                        Case{"", "198.51.100.5", 0, "Lookup of name failed"}}) {
    sockaddr_in a = address(c.addr);
    EXPECT_EQ(dns_forward_confirm(c.name, &a), c.ok) << c.name;
    EXPECT_STREQ(dns_check_text(), c.text) << c.name;
  }
}

// The cache has 400 entries; once all are used, the entries are reused in
// turn from entry 0.
TEST_F(Dns, FullCacheReusesEntriesInTurn) {
  sockaddr_in a{};
  for (int i = 0; dns_cache_count() < DNS_CACHE_SIZE; ++i) {
    std::string name = "fill" + std::to_string(i) + ".example";
    std::string addr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    forward_zone[name] = {addr};
    ASSERT_EQ(nntp_getaddr(name.c_str(), &a), 1);
  }
  forward_zone["next1.example"] = {"10.9.9.1"};
  forward_zone["next2.example"] = {"10.9.9.2"};
  int first = dns_cache_add("next1.example", &a, 1, dns_kind::forward);
  int second = dns_cache_add("next2.example", &a, 1, dns_kind::forward);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(dns_cache_find_name("next1.example"), first);
  EXPECT_EQ(dns_cache_count(), DNS_CACHE_SIZE);
}

TEST_F(Dns, ListingAndClearing) {
  sockaddr_in a{};
  ASSERT_EQ(nntp_getaddr("feed.example", &a), 1);
  int i = dns_cache_find_name("feed.example");
  ASSERT_GE(i, 0);
  fake_now += 5;
  std::string list = str_data(dns_cache_list());
  EXPECT_EQ(list.rfind("DNS caching, entries " + std::to_string(dns_cache_count()) + " \r\n", 0),
            0u);
  std::string line = "[" + std::to_string(i) + "] ok=1 age=5 feed.example = 192.0.2.7 \r\n";
  EXPECT_NE(list.find(line), std::string::npos) << list;

  int count = dns_cache_count();
  dns_cache_clear();
  EXPECT_EQ(dns_cache_count(), count);
  EXPECT_EQ(dns_cache_find_name("feed.example"), -1);
  list = str_data(dns_cache_list());
  EXPECT_NE(list.find("[" + std::to_string(i) + "] ok=1 age=5 (unknown) = 0.0.0.0 \r\n"),
            std::string::npos)
      << list;
  ASSERT_EQ(nntp_getaddr("feed.example", &a), 1);  // asked again
  EXPECT_EQ(forward_asked, 2);
}

TEST(DnsSystem, LocalhostBothWays) {
  sockaddr_in a{};
  ASSERT_EQ(nntp_getaddr("localhost", &a), 1);
  EXPECT_EQ(text_of(a), "127.0.0.1");
  sockaddr_in lo = address("127.0.0.1");
  char name[DNS_NAME_SIZE];
  ASSERT_EQ(dns_reverse(name, &lo), 1);
  EXPECT_STREQ(name, "localhost");
}

// ---- With settings of the test's own ----------------------------------------

class DnsConfig : public Dns {
 protected:
  temp_dir dir;
  void use(const std::string& lines) { test_config(dir, lines); }
  void TearDown() override {
    test_config(dir);
    Dns::TearDown();
  }
};

TEST_F(DnsConfig, OpenRetrySetsTheAgeOfFailures) {
  struct Case {
    const char* lines;
    long age;
  };
  for (const Case& c : {Case{"OPEN_RETRY 0", 3600}, Case{"OPEN_RETRY 5", 300},
                        Case{"OPEN_RETRY -5", 60}}) {
    use(c.lines);
    std::string name = std::string("gone") + std::to_string(c.age) + ".example";
    sockaddr_in a{};
    forward_asked = 0;
    EXPECT_EQ(nntp_getaddr(name.c_str(), &a), 0);
    fake_now += c.age - 1;
    EXPECT_EQ(nntp_getaddr(name.c_str(), &a), 0);
    EXPECT_EQ(forward_asked, 1) << c.lines;
    fake_now += 1;
    EXPECT_EQ(nntp_getaddr(name.c_str(), &a), 0);
    EXPECT_EQ(forward_asked, 2) << c.lines;
  }
}

TEST_F(DnsConfig, AutodialAsksEveryTime) {
  use("AUTODIAL true");
  sockaddr_in a{};
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(nntp_getaddr("news.example", &a), 1);
    EXPECT_EQ(forward_asked, round);
  }
  ASSERT_EQ(nntp_getaddr("203.0.113.77", &a), 1);
  EXPECT_EQ(text_of(a), "203.0.113.77");
  EXPECT_EQ(dns_cache_find_name("203.0.113.77"), -1);
}

TEST_F(DnsConfig, NoDnsLeavesTheNameAlone) {
  use("NODNS true");
  sockaddr_in peer = address("198.51.100.5");
  char name[DNS_NAME_SIZE] = "kept";
  EXPECT_EQ(dns_reverse(name, &peer), 0);
  EXPECT_STREQ(name, "kept");
  EXPECT_EQ(reverse_asked, 0);
}

// With DNS_CHECK a name that does not lead back to the address is refused
// and not cached, so the mismatch text explains the refusal.
TEST_F(DnsConfig, DnsCheckConfirmsTheName) {
  use("DNS_CHECK true");
  reverse_zone["198.51.100.8"] = "feed.example";  // feed.example is 192.0.2.7
  char name[DNS_NAME_SIZE];
  sockaddr_in liar = address("198.51.100.8");
  EXPECT_EQ(dns_reverse(name, &liar), 0);
  EXPECT_STREQ(dns_check_text(), "feed.example->192.0.2.7");
  EXPECT_EQ(dns_cache_find_addr(&liar), -1);
  sockaddr_in honest = address("192.0.2.7");
  EXPECT_EQ(dns_reverse(name, &honest), 1);
  EXPECT_STREQ(name, "feed.example");
  EXPECT_STREQ(dns_check_text(), "");
}

// A reverse zone may answer with any text; one that reads as an address
// would pass for an address the peer does not have, so it is no name.
TEST_F(Dns, AReverseAnswerThatReadsAsAnAddressIsNoName) {
  for (const char* answer : {"10.0.0.5", "10.0.0.5.", "010.000.000.005"}) {
    SCOPED_TRACE(answer);
    fake_now += 10 * 604800;
    reverse_zone["198.51.100.9"] = answer;
    sockaddr_in peer = address("198.51.100.9");
    char name[DNS_NAME_SIZE] = "";
    EXPECT_EQ(dns_reverse(name, &peer), 0);
    EXPECT_STREQ(name, "");
  }
  // A name that merely begins like one is a name (the access rules compare
  // address patterns with the address alone).
  fake_now += 10 * 604800;
  reverse_zone["198.51.100.9"] = "10.0.0.5.evil.example";
  sockaddr_in peer = address("198.51.100.9");
  char name[DNS_NAME_SIZE] = "";
  EXPECT_EQ(dns_reverse(name, &peer), 1);
  EXPECT_STREQ(name, "10.0.0.5.evil.example");
}

}  // namespace
