// Access rules: host patterns, the rule table applied to connections and
// logins, and the merging of group lists.
#include "server/access.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/nntp_sock.h"
#include "server/chan.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

struct access_test : ::testing::Test {
  temp_dir dir;
  void rules(const std::string& text, const std::string& extra = "NODNS true\n") {
    test_config(dir, extra);
    dir.write("t_CONFIG/access.conf", text);
    access_load();
  }
};

TEST(host_match, patterns_by_wildcard_prefix_and_range) {
  struct Case {
    const char* pattern;
    const char* host;
    int want;
  } cases[] = {
      {"*", "news.example.org", 1},
      {"*.example.org", "news.example.org", 1},
      {"*.example.org", "example.com", 0},
      {"10.0.0.0/8", "10.1.2.3", 1},
      {"10.0.0.0/8", "11.0.0.1", 0},
      {"127.0.0.0/8", "127.0.0.1", 1},
      {"0.0.0.0/0", "192.0.2.7", 1},
      {"192.168.1.10-20", "192.168.1.15", 1},
      {"192.168.1.10-20", "192.168.1.25", 0},
      {"127.0.0.1", "127.0.0.1", 1},
      {"127.0.0.1", "127.0.0.2", 0},
      {"127.0.0", "127.0.0.1", 0},
      // A part outside 0..255 is a bad pattern, not 0.0.0.0/n.
      {"300.0.0.0/8", "0.1.2.3", 0},
      {"10.0.0.0/33", "10.1.2.3", 0},
      // "?" is one character, "*" any run, in address patterns too.
      {"127.0.0.1?", "127.0.0.10", 1},
      {"127.0.0.1?", "127.0.0.1", 0},
      {"127.0.0.1?", "127.0.0.100", 0},
      {"10.*", "10.1.2.3", 1},
      {"10.0.0.[1-5]", "10.0.0.4", 1},
      {"10.0.0.[1-5]", "10.0.0.6", 0},
      {"10.0-3.*.*", "10.2.9.9", 1},
      {"10.0-3.*.*", "10.4.9.9", 0},
      // An address pattern never matches a name that looks like an address.
      {"10.0.0.*", "10.0.0.5.evil.example", 0},
      {"10.0.0.5", "10.0.0.5.evil.example", 0},
      {"10.0.0.0/8", "10.0.0.5.evil.example", 0},
      {"*", "news.example.org", 1},
      // With AUTH_VIRTUAL_IP a text ends in "@" and the local address.
      {"127.0.0.1", "127.0.0.1@127.0.0.2", 1},
      {"127.0.0.1@127.0.0.2", "127.0.0.1@127.0.0.2", 1},
      {"127.0.0.1@127.0.0.3", "127.0.0.1@127.0.0.2", 0},
      {"10.0.0.0/8@127.0.0.*", "10.1.1.1@127.0.0.2", 1},
      {"*.example.org@127.0.0.2", "news.example.org@127.0.0.2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.host);
    EXPECT_EQ(host_match(c.pattern, c.host), c.want);
  }
  EXPECT_EQ(host_list_match("10.0.0.0/8, 127.0.0.1", "127.0.0.1"), 1);
}

TEST(host_match, lists_exclude_with_a_bang_and_the_last_match_decides) {
  struct Case {
    const char* list;
    const char* name;
    const char* address;
    int want;
  } cases[] = {
      {"127.0.0.*,!127.0.0.9", "127.0.0.8", "127.0.0.8", 1},
      {"127.0.0.*,!127.0.0.9", "127.0.0.9", "127.0.0.9", 0},
      {"!127.0.0.9,127.0.0.*", "127.0.0.9", "127.0.0.9", 1},
      {"*.example.org,!bad.example.org", "bad.example.org", "192.0.2.1", 0},
      {"*.example.org,!bad.example.org", "good.example.org", "192.0.2.1", 1},
      // An address item excludes by the address whatever the name says.
      {"*.example.org,!192.0.2.1", "good.example.org", "192.0.2.1", 0},
      // An address item looks at the address, never at the name.
      {"10.0.0.*", "10.0.0.5.evil.example", "192.0.2.1", 0},
      {"10.0.0.5", "10.0.0.5", "192.0.2.1", 0},
      {"10.0.0.*", "news.example.org", "10.0.0.5", 1},
      {"!10.0.0.5", "10.0.0.5", "10.0.0.5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + c.name + " " + c.address);
    EXPECT_EQ(host_list_match_peer(c.list, c.name, c.address), c.want);
  }
}

TEST_F(access_test, a_host_item_that_cannot_be_read_refuses_the_file) {
  const char* bad[] = {"127.0.0.300", "10.0.0.0/40", "10.0.0", "10.0.0.9-2", "!", "10.0.0.[1-5",
                       "10.0.0.1@127.0.0.1@127.0.0.2", "10.0.0.5_"};
  for (const char* item : bad) {
    SCOPED_TRACE(item);
    rules("*:rp:::*\n");
    ASSERT_EQ(access_rule_count(), 1);
    log_capture log;
    dir.write("t_CONFIG/access.conf",
              std::string("# readers\n127.0.0.1:rp:::*\n127.0.0.2,") + item + ":rp:::*\n");
    access_load();
    EXPECT_EQ(access_load_refused(), 1);
    // The rules in force stay.
    ASSERT_EQ(access_rule_count(), 1);
    EXPECT_STREQ(access_rule(0), "*:rp:::*");
    std::string want = "access.conf line 3: host " + std::string(item) + ": ";
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
  }
  rules("127.0.0.*,!127.0.0.9,*.example.org,news?.example.org:rp:::*\n10.0.0.0/8:rpi:::*\n");
  EXPECT_EQ(access_load_refused(), 0);
  EXPECT_EQ(access_rule_count(), 2);
}

// A rule the server would read otherwise than it was meant (too few or too
// many fields, a right or option it does not know, an option without its
// number) refuses the file with its line and why: the rules in force stay,
// and the refusal is there for the manager's reload reply.
TEST_F(access_test, a_rule_it_cannot_read_refuses_the_file_with_its_line) {
  struct Case {
    const char* rule;
    const char* reason;  // after "access.conf line 2: "
  } cases[] = {
      {"127.0.0.1:rp",
       "a rule has 4 to 6 fields (hosts:rights:user:password[:groups[:options]]), this one has 2"},
      {"127.0.0.1", "a rule has 4 to 6 fields"},
      {"127.0.0.1:rp:::*:con=5:more",
       "a rule has 4 to 6 fields (hosts:rights:user:password[:groups[:options]]), this one has 7"},
      {"127.0.0.1:rpx:::*", "rights rpx: unknown right x (r read, p post, i feed, a approve, l log off)"},
      {"127.0.0.1:read,post:::*", "rights read,post: unknown right e"},
      {"127.0.0.1:rp:::*:con=5,speedy=9", "unknown option speedy=9 (con=N, speed=N"},
      {"127.0.0.1:rp:::*:con=five", "option con=five: not a whole number"},
      {"127.0.0.1:rp:::*:users=", "option users=: not a whole number"},
      // The password is never part of the reason.
      {"127.0.0.1:rp:bob:Secret9:*:bogus", "unknown option bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    rules("*:rp:::*\n");
    log_capture log;
    dir.write("t_CONFIG/access.conf", std::string("# readers\n") + c.rule + "\n");
    access_load();
    EXPECT_EQ(access_load_refused(), 1);
    ASSERT_EQ(access_rule_count(), 1);
    EXPECT_STREQ(access_rule(0), "*:rp:::*");
    std::string want = dir.file("t_CONFIG/access.conf") + " line 2: " + c.reason;
    EXPECT_EQ(std::string(access_refusal()).rfind(want, 0), 0u) << access_refusal();
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    EXPECT_EQ(std::string(access_refusal()).find("Secret9"), std::string::npos);
  }
  // Every right, option and field count the server reads loads.
  rules(
      "127.0.0.1:rpial:::*\n127.0.0.2:r:::\n127.0.0.3:R P:::*:con=5, speed=100,max_in=9,max_out=9,"
      "area=lab,mb=10,users=3,slave=2,add,addonly\n127.0.0.4:rp:::* slave=1\n");
  EXPECT_EQ(access_load_refused(), 0);
  EXPECT_STREQ(access_refusal(), "");
  EXPECT_EQ(access_rule_count(), 4);
}

// The file taken away under a running server (a refused connection loads
// it again) would shut everyone out, the manager too: the rules in force
// stay, and the refusal says why, until the file is back.
TEST_F(access_test, a_file_gone_under_a_running_server_keeps_the_rules_in_force) {
  rules("127.0.0.1:rp:::*\n");
  ASSERT_EQ(access_rule_count(), 1);
  ASSERT_EQ(std::remove(dir.file("t_CONFIG/access.conf").c_str()), 0);
  log_capture log;
  access_load();
  EXPECT_EQ(access_load_refused(), 1);
  ASSERT_EQ(access_rule_count(), 1);
  EXPECT_STREQ(access_rule(0), "127.0.0.1:rp:::*");
  const std::string want = dir.file("t_CONFIG/access.conf") + ": cannot be read (No such file or directory)";
  EXPECT_STREQ(access_refusal(), want.c_str());
  EXPECT_NE(log.text().find(want + "; access.conf not loaded, the rules in force stay"), std::string::npos)
      << log.text();
  access_grant g;
  access_check("127.0.0.1", "127.0.0.1", "", "", &g);
  EXPECT_EQ(g.can_read, 1);
  // Back, it is taken again.
  dir.write("t_CONFIG/access.conf", "127.0.0.2:rp:::*\n");
  access_load();
  EXPECT_EQ(access_load_refused(), 0);
  EXPECT_STREQ(access_rule(0), "127.0.0.2:rp:::*");
}

TEST_F(access_test, an_exclusion_in_the_host_list_keeps_that_host_out) {
  rules("127.0.0.*,!127.0.0.9:rp:::*\n");
  access_grant g;
  access_check("127.0.0.9", "127.0.0.9", "", "", &g);
  EXPECT_EQ(g.can_read, 0);
  access_check("127.0.0.8", "127.0.0.8", "", "", &g);
  EXPECT_EQ(g.can_read, 1);
}

TEST(host_match, a_bad_address_pattern_is_logged) {
  log_capture log;
  EXPECT_EQ(host_match("10.999.0.0/16", "10.0.0.1"), 0);
  EXPECT_NE(log.text().find("access: bad address pattern (10.999.0.0/16) refused"),
            std::string::npos);
}

TEST_F(access_test, connection_checks_follow_the_rules_in_order) {
  struct Case {
    const char* rules;
    const char* user;
    const char* password;
    int read, post, feed, auth;
    const char* read_list;
  } cases[] = {
      {"*:rp:::*\n", "", "", 1, 1, 0, 1, "*"},
      {"*:rp::\n", "", "", 1, 1, 0, 1, "!*"},
      {"*:rp:::*\n127.0.0.1:l:::\n", "", "", 0, 0, 0, 0, "*"},
      {"127.0.0.1:ri:::comp.*,!comp.secret\n", "", "", 1, 0, 1, 1, "comp.*,!comp.secret"},
      {"10.0.0.0/8:rp:::*\n", "", "", 0, 0, 0, 0, "*"},
      // A rule naming a user and password lets the connection read but
      // leaves it to log in.
      {"*:rp:bob:Secret:*\n", "", "", 1, 1, 0, 0, "*"},
      {"*:rp:bob:Secret:*\n", "bob", "Secret", 1, 1, 0, 1, "*"},
      // The password keeps its case.
      {"*:rp:bob:Secret:*\n", "bob", "secret", 0, 0, 0, 0, "*"},
      // A rule with a password and no user checks the password too.
      {"*:rp::Pw:*\n", "", "", 1, 1, 0, 0, "*"},
      {"*:rp::Pw:*\n", "anyone", "Pw", 1, 1, 0, 1, "*"},
      {"*:rp::Pw:*\n", "anyone", "nope", 0, 0, 0, 0, "*"},
      {"# comment\n\n*:r:::misc.*\n", "", "", 1, 0, 0, 1, "misc.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + c.user + "/" + c.password);
    rules(c.rules);
    access_grant g;
    EXPECT_EQ(access_check("127.0.0.1", "127.0.0.1", c.user, c.password, &g), 1);
    EXPECT_EQ(g.can_read, c.read);
    EXPECT_EQ(g.can_post, c.post);
    EXPECT_EQ(g.can_feed, c.feed);
    EXPECT_EQ(g.authenticated, c.auth);
    if (c.read) {
      EXPECT_EQ(g.read_list, c.read_list);
    }
  }
}

TEST_F(access_test, limits_come_from_the_last_matched_rule) {
  rules("*:rp:::*:con=5,speed=1000,max_out=2000,area=staff,mb=7,users=3\n");
  access_grant g;
  access_check("h", "127.0.0.1", "", "", &g);
  const access_limits& l = access_last_limits();
  EXPECT_EQ(l.max_con, 5);
  EXPECT_EQ(l.speed_in, 1000);
  EXPECT_EQ(l.speed_out, 2000);
  EXPECT_STREQ(l.area, "staff");
  EXPECT_EQ(l.max_mb, 7);
  EXPECT_EQ(l.max_users, 3);
}

// A channel's speed limits: its own from the rules, else MAX_SPEED and
// MAX_OUT; unset (or 0, or the MAX_SPEED value 20000 that means "ignore")
// is no limit at all, while any other value limits.
TEST_F(access_test, speed_limits_are_unlimited_unless_set) {
  struct Case {
    const char* settings;
    long own_in, own_out;
    long in, out;
  } cases[] = {
      {"", 0, 0, NNTP_NO_LIMIT, NNTP_NO_LIMIT},
      {"MAX_SPEED 0\nMAX_OUT 0\n", 0, 0, NNTP_NO_LIMIT, NNTP_NO_LIMIT},
      {"MAX_SPEED 20000\n", 0, 0, NNTP_NO_LIMIT, NNTP_NO_LIMIT},
      {"MAX_SPEED 5000\nMAX_OUT 7000\n", 0, 0, 5000, 7000},
      {"MAX_SPEED 100000000\nMAX_OUT 100000000\n", 0, 0, 100000000, 100000000},
      {"", 300, 400, 300, 400},
      {"MAX_SPEED 5000\nMAX_OUT 7000\n", 300, 400, 300, 400},
  };
  constexpr int ch = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    rules("*:rp:::*\n", std::string("NODNS true\n") + c.settings);
    chan_rec* rec = chan_get(ch);
    ASSERT_NE(rec, nullptr);
    rec->speed_in = c.own_in;
    rec->speed_out = c.own_out;
    EXPECT_EQ(chan_speed_in(ch), c.in);
    EXPECT_EQ(chan_speed_out(ch), c.out);
  }
  chan_get(ch)->speed_in = chan_get(ch)->speed_out = 0;
}

TEST_F(access_test, add_rules_wait_for_a_login_and_addonly_appends) {
  rules("*:r:bob:pw:misc.*\n*:r:bob:pw:local.*:addonly\n*:r:::extra.*:add\n");
  access_grant g;
  access_check("h", "127.0.0.1", "", "", &g);
  // Not logged in: the add rules are ignored and the unmatched login rule
  // leaves the list alone.
  EXPECT_EQ(g.authenticated, 0);
  EXPECT_EQ(g.read_list, "*");
  access_check("h", "127.0.0.1", "bob", "pw", &g);
  EXPECT_EQ(g.authenticated, 1);
  EXPECT_EQ(g.read_list, "misc.*,local.*");
}

TEST_F(access_test, approving_is_granted_by_the_letter_a_and_only_to_its_login) {
  rules("*:rpa:moder:pw:mod.*\n*:rp:::*\n");
  access_grant g;
  access_check("h", "127.0.0.1", "", "", &g);
  EXPECT_EQ(g.authenticated, 1);
  EXPECT_EQ(g.can_approve, 0);
  access_check("h", "127.0.0.1", "moder", "pw", &g);
  EXPECT_EQ(g.can_approve, 1);
  EXPECT_EQ(g.approve_list, "mod.*");
  access_check("h", "127.0.0.1", "moder", "wrong", &g);
  EXPECT_EQ(g.can_approve, 0);
  // Files without the letter approve nothing; l takes it away.
  rules("*:rp:::*\n");
  access_check("h", "127.0.0.1", "", "", &g);
  EXPECT_EQ(g.can_approve, 0);
  rules("*:rpa:::*\n127.0.0.1:l:::\n");
  access_check("h", "127.0.0.1", "", "", &g);
  EXPECT_EQ(g.can_approve, 0);
}

TEST_F(access_test, password_fields_never_reach_the_log) {
  log_capture log;
  log_debug_classes_set("access:,chan:,user:");
  rules("*:rp:bob:Hidden9:*\n", "NODNS true\n");
  access_grant g;
  access_check("h", "127.0.0.1", "bob", "Hidden9", &g);
  EXPECT_EQ(g.authenticated, 1);
  std::string text = log.text();
  EXPECT_EQ(text.find("Hidden9"), std::string::npos);
  EXPECT_NE(text.find("*:rp:bob:XXXXX:*"), std::string::npos);
  log_debug_classes_set(LOG_DEFAULT_CLASSES);
}

TEST(access_add, merges_lists_by_sense) {
  struct Case {
    const char* start;
    const char* groups;
    int add, addonly, matched;
    const char* want;
  } cases[] = {
      {"*", "comp.*,!comp.x", 0, 0, 1, "comp.*,!comp.x"},
      {"*", "comp.*", 0, 0, 0, "*"},
      {"*", "comp.*,!comp.x", 1, 0, 0, "*,!comp.*,comp.x"},
      {"misc.*", "local.*", 0, 1, 1, "misc.*,local.*"},
  };
  for (const Case& c : cases) {
    std::string list = c.start;
    access_add(list, c.groups, c.add, c.addonly, c.matched);
    EXPECT_EQ(list, c.want) << c.groups;
  }
}

TEST(access_add, a_full_list_drops_grants_but_keeps_exclusions) {
  std::string groups;
  for (int i = 0; i < 200; i++) groups += "group.number." + std::to_string(i) + ".*,";
  groups += "!group.secret";
  std::string list = "*";
  access_add(list, groups.c_str(), 0, 0, 1);
  EXPECT_LT(list.size(), 1600u);
  EXPECT_EQ(list.substr(list.size() - 14), ",!group.secret");
}

}  // namespace
