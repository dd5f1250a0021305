// Virtual domains: which host name and organization a client sees, by the
// local address it reached.
#include "server/domain.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/msgid.h"
#include "lib/nntp_wait.h"
#include "tests/server/chan_fixture.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char* kTwoDomains =
    "# two names on one server\n"
    "domain A\n"
    "ip 10.0.0.1\n"
    "org Two Words\n"
    "domain B\n"
    "ip 10.0.0.2\n";

struct domain_test : chan_fixture {
  void SetUp() override {
    open_chan("*:rp:::*\n", "MYNAME news.conf.test\nORG Configured Org\n");
  }
  void TearDown() override {
    domain_free();
    chan_fixture::TearDown();
  }
  // The names seen by a channel whose local address is `local`.
  std::pair<std::string, std::string> seen_from(const char* local) {
    nntp_set_local(ch, local);
    chan_set_domain(ch, nullptr);
    domain_select(ch);
    std::pair<std::string, std::string> r{domain_config(cfg::MYNAME), domain_config(cfg::ORG)};
    domain_select(-1);
    return r;
  }
};

TEST_F(domain_test, each_address_gets_its_name_and_organization) {
  dir.write("t_CONFIG/domain.conf", kTwoDomains);
  log_capture log;
  domain_load();
  struct Case {
    const char* local;
    const char* name;
    const char* org;
  } cases[] = {
      {"10.0.0.1", "A", "Two Words"},
      {"10.0.0.2", "B", "Configured Org"},  // no org line: the configured one
      {"10.0.0.3", "news.conf.test", "Configured Org"},
  };
  for (const Case& c : cases) {
    auto [name, org] = seen_from(c.local);
    EXPECT_EQ(name, c.name) << c.local;
    EXPECT_EQ(org, c.org) << c.local;
  }
  EXPECT_NE(log.text().find("Found virtual domain (A) ip (10.0.0.1) org (Two Words) "),
            std::string::npos);
}

TEST_F(domain_test, the_later_entry_of_one_address_wins) {
  dir.write("t_CONFIG/domain.conf", "domain first\nip 10.0.0.9\ndomain second\nip 10.0.0.9\n");
  domain_load();
  EXPECT_EQ(seen_from("10.0.0.9").first, "second");
}

TEST_F(domain_test, without_the_file_the_configured_names_hold) {
  log_capture log;
  domain_load();
  EXPECT_NE(log.text().find("lib: dom: Could not find ("), std::string::npos);
  EXPECT_EQ(seen_from("10.0.0.1").first, "news.conf.test");
}

TEST_F(domain_test, a_channel_keeps_its_domain_until_reset) {
  dir.write("t_CONFIG/domain.conf", kTwoDomains);
  domain_load();
  EXPECT_EQ(seen_from("10.0.0.2").first, "B");
  nntp_set_local(ch, "10.0.0.1");  // already matched: not asked again
  domain_select(ch);
  EXPECT_STREQ(domain_config(cfg::MYNAME), "B");
  domain_select(-1);
}

// Work after a channel's turn (the background pass) carries the configured
// names, not those of whichever channel was served last.
TEST_F(domain_test, a_loop_pass_leaves_no_domain_current) {
  dir.write("t_CONFIG/domain.conf", kTwoDomains);
  domain_load();
  nntp_set_local(ch, "10.0.0.2");
  domain_select(ch);
  ASSERT_STREQ(domain_config(cfg::MYNAME), "B");
  nntp_wait_pass();
  EXPECT_STREQ(domain_config(cfg::MYNAME), "news.conf.test");
  std::string id = make_message_id();
  EXPECT_NE(id.find("news.conf.test"), std::string::npos) << id;
}

}  // namespace
