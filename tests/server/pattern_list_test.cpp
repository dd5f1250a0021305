// The comma lists of patterns in every configuration file take blanks next
// to their commas: "*, !alt.*" keeps its exclusion wherever it is written.
// One table over the places a list is read from; each row writes its file,
// loads it as the server does and asks about a group that a pattern grants
// and one that a later pattern excludes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "feeds/feed.h"
#include "lib/config.h"
#include "server/access.h"
#include "server/post_file.h"
#include "server/post_local.h"
#include "store/group.h"
#include "store/match_list.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// One place a list is written: the settings and files of the test, what the
// server loads from them, and the question the list answers for a group.
struct place {
  const char* where;
  const char* settings;                 // torva.conf lines
  const char* file;                     // in CONFIG; "" for none
  const char* text;                     // its content
  std::function<void()> load;           // as the server loads it
  std::function<int(const char*)> ask;  // 1 when the list grants the group
};

int access_reads(const char* group) {
  access_grant g;
  access_check("news.example.org", "127.0.0.1", "", "", &g);
  return g.can_read && match_list(g.read_list.c_str(), group);
}

int distrib_finds(const char* group) {
  char distribution[601] = "";
  int weight = 0;
  return distrib_lookup(group, distribution, &weight) && std::string(distribution) == "local";
}

TEST(pattern_lists, every_configuration_list_keeps_what_follows_a_blank) {
  const place places[] = {
      {"newsfeeds.conf, me feed", "", "newsfeeds.conf", "site me\n  groups comp.*, misc.*, !comp.bad\n",
       [] { feed_load(); }, [](const char* g) { return feed_me_accepts(g); }},
      {"newsfeeds.conf, a site's continued list", "", "newsfeeds.conf",
       "site me\n  groups *\nsite peer\n  groups alt.* , \\\n   comp.*, !comp.bad\n",
       [] { feed_load(); },
       [](const char* g) { return feed_wants_group_nomask(feed_find("peer"), g, nullptr); }},
      {"access.conf groups", "NODNS true\n", "access.conf", "127.0.0.1 , 10.0.0.1:rp:::comp.*, !comp.bad\n",
       [] { access_load(); }, access_reads},
      {"distrib.conf", "", "distrib.conf", "5 comp.*, !comp.bad local\n", [] {}, distrib_finds},
      {"moderators.conf", "MANAGER news@site.example\n", "moderators.conf",
       "comp.*, !comp.bad: mod@mod.example\n", [] {},
       [](const char* g) { return std::string(moderator_address(g)) == "mod@mod.example"; }},
      {"torva.conf value", "HEADER_GROUPS comp.*, !comp.bad\n", "", "", [] {},
       [](const char* g) { return match_list(config_str(cfg::HEADER_GROUPS), g); }},
  };
  for (const place& p : places) {
    SCOPED_TRACE(p.where);
    temp_dir dir;
    test_config(dir, p.settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\ncomp.lang.c 0 1 y\ncomp.bad 0 1 y\n");
    group_table_reset();
    if (*p.file) dir.write(std::string("t_CONFIG/") + p.file, p.text);
    p.load();
    EXPECT_EQ(p.ask("comp.lang.c"), 1);
    EXPECT_EQ(p.ask("comp.bad"), 0) << "the exclusion after the blank was lost";
  }
  feed_close_files(1);
}

// A schedule's minutes list with a blank after a comma is still the first
// of its two words.
TEST(pattern_lists, a_schedule_list_takes_blanks_after_its_commas) {
  EXPECT_EQ(schedule_match("*, 5 *"), 1);
  EXPECT_EQ(schedule_match("0-59 , 3 0-23"), 1);
}

}  // namespace
