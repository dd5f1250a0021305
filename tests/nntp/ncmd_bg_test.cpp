// Background output states: the LIST, LIST NEWSGROUPS, NEWGROUPS and
// NEWNEWS steps against a slow reader, each line once and in order; only
// readable groups reveal anything; a body that fails part way closes the
// channel without the final dot; the delay and the end of a group wait; the
// head of a fetched body skipped across pieces; names and the reset.
#include "nntp/ncmd_bg.h"

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/nntp_sock.h"
#include "newsdb/hist.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "nntp/ncmd_article.h"
#include "store/db_cancel.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/group_times.h"
#include "tests/nntp/hcache_fake.h"
#include "tests/nntp/nntp_channel.h"

namespace {

const std::string READ_ALL = "127.0.0.1:rp:::*\n";

// "g0000 ... g<n-1>", every fifth one not readable by READ_SOME.
std::string many_groups(int n) {
  std::string text;
  for (int i = 0; i < n; i++) {
    char line[100];
    std::snprintf(line, sizeof line, "%s%04d %d 1 y c 0 30 %d 0 0 0 %d 0 0\n", i % 5 ? "g" : "hidden.g", i,
                  i + 1, i + 1, 100 + i);
    text += line;
  }
  return text;
}
const std::string READ_SOME = "127.0.0.1:rp:::g*\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

class Background : public NntpChannel {
 public:
  int post_article(const std::string& groups, const std::string& id, const std::string& body,
                   const std::string& subject = "") {
    return post(groups, id, body, subject);
  }

 protected:
  void TearDown() override {
    hist_flush();
    hist_close();
    NntpChannel::TearDown();
  }
  // Runs a state from its start to its end.
  std::string run(int state, long pos = 0) {
    ncmd_set_background(ch, 0, 0, pos, 0, state);
    return reply();
  }
};

TEST_F(Background, ListSendsEveryReadableLineOnceAgainstASlowReader) {
  struct Case {
    std::string settings;
    std::string rules;
    int lines;
  } cases[] = {
      {"MAX_OUT 100\n", READ_SOME, 960},  // 3 lines a step
      {"", READ_SOME, 960},
      {"AUTH_SHOWPROT true\n", READ_SOME, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    start(c.settings, c.rules, many_groups(1200));
    std::vector<std::string> got = lines_of(run(BG_LIST));
    ASSERT_EQ(int(got.size()), c.lines + 1);
    EXPECT_EQ(got.back(), ".");
    // In table order, each once: the names of the readable groups.
    size_t i = 0;
    for (int g = 0; g < 1200; g++) {
      std::string name = group_name(g);
      if (c.lines == 960 && g % 5 == 0) continue;
      ASSERT_LT(i, got.size());
      EXPECT_EQ(got[i].substr(0, name.size() + 1), name + " ");
      i++;
    }
    EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  }
}

TEST_F(Background, NamesListReadableGroupsWithDescriptions) {
  start("", READ_SOME, many_groups(1200));
  for (int g = 0; g < 1200; g += 2) group_set_description(g, ("about " + std::to_string(g)).c_str());
  rmgroup(2);
  std::vector<std::string> got = lines_of(run(BG_LIST_NAMES));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back(), ".");
  // Even numbers, not deleted (2), not hidden (multiples of 5).
  int want = 0;
  for (int g = 0; g < 1200; g += 2) want += g != 2 && g % 5 != 0;
  EXPECT_EQ(int(got.size()) - 1, want);
  EXPECT_EQ(got[0], "g0004\tabout 4");
}

TEST_F(Background, NamesSendALongDescriptionWhole) {
  start("", READ_ALL, many_groups(3));
  std::string description(3000, 'd');
  group_set_description(1, description.c_str());
  group_set_description(2, "short");
  EXPECT_EQ(run(BG_LIST_NAMES), "g0001\t" + description + "\r\ng0002\tshort\r\n.\r\n");
}

TEST_F(Background, NewgroupsFollowsTheDistributions) {
  start("", READ_ALL,
        "comp.lang.c 9 3 y c 0 30 5 0 0 0 50 0 0\n"
        "alt.test 9 3 y c 0 30 5 0 0 0 51 0 0\n"
        "comp.os 9 3 y c 0 30 5 0 0 0 52 0 0\n");
  // Created in order; the last entry names a slot that holds no group.
  group_time_add(0, "comp.lang.c", "test", 1000);
  group_time_add(1, "alt.test", "test", 1001);
  group_time_add(2, "comp.os", "test", 1002);
  group_time_add(7, "gone.group", "test", 1003);
  struct Case {
    const char* query;
    const char* reply;
  } cases[] = {
      {"<comp>", "comp.lang.c 9 3 y\r\ncomp.os 9 3 y\r\n.\r\n"},
      {"<alt,misc>", "alt.test 9 3 y\r\n.\r\n"},
      {"", "comp.lang.c 9 3 y\r\nalt.test 9 3 y\r\ncomp.os 9 3 y\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ncmd_bg_set_query(ch, c.query);
    EXPECT_EQ(run(BG_NEWGROUPS), c.reply);
  }
  ncmd_bg_set_query(ch, "");
  EXPECT_EQ(run(BG_NEWGROUPS, 2), "comp.os 9 3 y\r\n.\r\n");
}

TEST_F(Background, NewnewsListsEachReadableIdOnceOverManySteps) {
  start("", "127.0.0.1:rp:::misc.*,alt.*\n",
        "misc.test 9000 1 y c 0 30 5 0 0 0 50 0 0\n"
        "alt.test 9000 1 y c 0 30 5 0 0 0 51 0 0\n"
        "secret.x 9000 1 y c 0 30 5 0 0 0 52 0 0\n");
  std::vector<std::string> want;
  for (int i = 0; i < 7000; i++) {
    std::string id = "<" + std::to_string(i) + "@x>";
    const char* groups = i % 3 == 0 ? "secret.x/1 " : i % 3 == 1 ? "misc.test/1 secret.x/2 " : "secret.x/3 alt.test/4 ";
    ASSERT_EQ(hist_add(id.c_str(), "", "", groups), 1);
    if (i % 3) want.push_back(id);
  }
  ASSERT_EQ(hist_commit(), 1);
  ncmd_bg_set_query(ch, "*");
  const char* first = hist_seek(0);
  ASSERT_TRUE(first);
  std::string line = first;
  ncmd_set_background(ch, 0, 0, long(hist_tell()), 0, BG_NEWNEWS);
  ncmd_bg_newnews(ch, line.c_str());
  EXPECT_EQ(ncmd_bg_state(ch), BG_NEWNEWS);  // 6000 units are not enough
  std::vector<std::string> got = lines_of(reply());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), ".");
  got.pop_back();
  EXPECT_EQ(got, want);

  // Patterns decide among the readable groups.
  ncmd_bg_set_query(ch, "alt.*");
  ncmd_set_background(ch, 0, 0, 0, 0, BG_NEWNEWS);
  got = lines_of(reply());
  EXPECT_EQ(got.size(), 7000u / 3 + 1);
  EXPECT_EQ(got[0], "<2@x>");
}

TEST_F(Background, NewnewsThatLosesItsHistoryClosesTheChannel) {
  start("", READ_ALL, "misc.test 9 1 y c 0 30 5 0 0 0 50 0 0\n");
  ncmd_bg_set_query(ch, "*");
  std::string got = run(BG_NEWNEWS, 1000000);
  EXPECT_EQ(got.find(".\r\n"), std::string::npos);
  EXPECT_EQ(chan_state(ch), C_CLOSED);
}

TEST_F(Background, BodyThatFailsPartWayIsNotEndedWithADot) {
  start("", READ_ALL, "misc.test 9 1 y c 0 30 5 0 0 0 50 0 0\n");
  chan_set_state(ch, C_CMD);
  ncmd_set_background(ch, 0, 5, 20000, 0, BG_BODY);  // the store has lost it
  std::string got = reply();
  EXPECT_EQ(got, "");
  EXPECT_EQ(chan_state(ch), C_CLOSED);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
}

// The delay's end is a moment to the millisecond: until then the channel
// waits unstepped, and from then on its next step lets the post go.
TEST_F(Background, DelayEndsAtItsDeadline) {
  start("", READ_ALL, "misc.test 9 1 y c 0 30 5 0 0 0 50 0 0\n");
  ncmd_set_background(ch, 0, 0, mono_ms() + 100000, 0, BG_DELAY);
  ncmd_background(ch);
  EXPECT_EQ(ncmd_bg_state(ch), BG_DELAY);
  EXPECT_STREQ(ncmd_background_name(ch), "DELAY");
  EXPECT_TRUE(nntp_waiting(ch));
  ncmd_bg_args(ch)->pos = mono_ms() - 1;
  ncmd_background(ch);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  EXPECT_STREQ(ncmd_background_name(ch), "");
}

TEST_F(Background, GroupWaitEndsWithTheGroupLine) {
  start("", READ_ALL, "misc.test 9 3 y c 0 30 5 0 0 0 50 0 0\n");
  ncmd_set_background(ch, 0, 0, 0, 0, BG_GROUP_SUCK);
  EXPECT_EQ(reply(), "");
  EXPECT_STREQ(ncmd_background_name(ch), "GROUP_SUCK");
  ncmd_group_ready(ch);
  EXPECT_EQ(reply(), "211 5 3 9 misc.test selected\r\n");
  EXPECT_EQ(chan_group(ch), 0);
  EXPECT_EQ(chan_artnum(ch), 3);
}

TEST_F(Background, ResetEndsTheStateAndForgetsTheTexts) {
  start("", READ_ALL, "misc.test 9 3 y c 0 30 5 0 0 0 50 0 0\n");
  ncmd_bg_set_header(ch, "Subject");
  ncmd_bg_set_pattern(ch, "*x*");
  ncmd_bg_set_query(ch, "*");
  ncmd_group_downloads_add(ch);
  ncmd_set_background(ch, 0, 0, 5, 9, BG_XHDR);
  EXPECT_STREQ(ncmd_background_name(ch), "XHDR ");
  ncmd_reset(ch);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  EXPECT_EQ(nntp_backgnd(ch), 0);
  EXPECT_EQ(ncmd_group_downloads(ch), 0);
}

// Articles 1..n of misc.test through the acceptance pipeline, with the
// subjects given by subject(i).
template <typename F>
void post_many(Background& t, int n, F subject, const std::string& extra_body = "") {
  for (int i = 1; i <= n; i++) {
    std::string id = "<" + std::to_string(i) + "@many>";
    ASSERT_EQ(t.post_article("misc.test", id, "body " + std::to_string(i) + "\r\n" + extra_body, subject(i)), 1);
  }
}

TEST_F(Background, XoverSendsEveryRecordOnceAcrossSteps) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  post_many(*this, 5000, [](int i) { return "subject " + std::to_string(i); });
  int first = getend(0) - 5000 + 1;  // article i has number first + i - 1
  ncmd_set_background(ch, 0, 0, first, first + 4999, BG_XOVER);
  ncmd_bg_xover(ch);
  EXPECT_EQ(ncmd_bg_state(ch), BG_XOVER);
  EXPECT_EQ(ncmd_bg_args(ch)->pos, first + 2000);  // 2000 records a step
  std::vector<std::string> got = lines_of(reply());
  ASSERT_EQ(got.size(), 5001u);
  EXPECT_EQ(got.back(), ".");
  for (int i = 1; i <= 5000; i++) {
    std::string want = std::to_string(first + i - 1) + "\tsubject " + std::to_string(i) + "\t";
    ASSERT_EQ(got[size_t(i - 1)].substr(0, want.size()), want);
  }
  // A range inside, one that starts below the first article, and an empty one.
  ncmd_set_background(ch, 0, 0, first + 99, first + 101, BG_XOVER);
  got = lines_of(reply());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].substr(0, 15), std::to_string(first + 99) + "\tsubject 100");
  EXPECT_EQ(got[2].substr(0, 15), std::to_string(first + 101) + "\tsubject 102");
  ncmd_set_background(ch, 0, 0, 0, first, BG_XOVER);
  EXPECT_EQ(lines_of(reply()).size(), 2u);
  ncmd_set_background(ch, 0, 0, first + 80, first + 50, BG_XOVER);
  EXPECT_EQ(reply(), ".\r\n");
  // A search finding every record sends its first step after about 64 KB,
  // so the reader has them while the rest is searched; the rest follows.
  ncmd_bg_set_xtfind(ch, "xtfind 1- subject");
  ncmd_set_background(ch, 0, 0, first, first + 4999, BG_XOVER);
  ncmd_bg_xover(ch);
  EXPECT_EQ(ncmd_bg_state(ch), BG_XOVER);
  long records = ncmd_bg_args(ch)->pos - first;  // of about 130 bytes
  EXPECT_GT(records, 400);
  EXPECT_LT(records, 600);
  got = lines_of(reply());
  ASSERT_EQ(got.size(), 5001u);
  EXPECT_EQ(got[4999].substr(0, got[4999].find('\t')), std::to_string(first + 4999));
}

// LISTGROUP goes out in steps like an overview, so a list of any length
// arrives whole, with its status line and its end.
TEST_F(Background, ListgroupSendsEveryNumberOnceAcrossSteps) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  post_many(*this, 12000, [](int i) { return "s" + std::to_string(i); });
  int first = getend(0) - 12000 + 1;
  std::string line = "LISTGROUP misc.test";
  ncmd_dispatch(ch, line.data());
  EXPECT_EQ(ncmd_bg_state(ch), BG_LISTGROUP);
  EXPECT_STREQ(ncmd_background_name(ch), "LISTGROUP");
  EXPECT_EQ(ncmd_bg_args(ch)->pos, first + 5000);  // 5000 numbers a step
  std::vector<std::string> got = lines_of(reply());
  ASSERT_EQ(got.size(), 12002u);
  EXPECT_EQ(got.front(), "211 Article list follows");
  for (int i = 0; i < 12000; i++) ASSERT_EQ(got[size_t(i + 1)], std::to_string(first + i));
  EXPECT_EQ(got.back(), ".");
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  EXPECT_EQ(chan_group(ch), 0);
}

TEST_F(Background, XtfindWordsFilterTheRecords) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  post_many(*this, 30, [](int i) { return i % 10 == 3 ? "About Blue Whales" : "about ships"; });
  int first = getend(0) - 30 + 1;
  ncmd_bg_set_xtfind(ch, "xtfind 1-30 blue+whales NOTHING");
  ncmd_set_background(ch, 0, 0, first, first + 29, BG_XOVER);
  std::vector<std::string> got = lines_of(reply());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].substr(0, got[0].find('\t')), std::to_string(first + 2));
  EXPECT_NE(got[0].find("\tAbout Blue Whales\t"), std::string::npos);
  EXPECT_EQ(got[2].substr(0, got[2].find('\t')), std::to_string(first + 22));
}

// A word matches wherever the record holds it, letters in any case: at the
// start of a field, beside the same bytes that start it, made of letters
// alone (looked for by the rarest in either case), of blanks and digits.
TEST_F(Background, XtfindMatchesTheRecordInAnyCase) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  const std::vector<std::string> subjects = {
      "Topic 7 again", "topic 70", "re: TOPIC 7", "ab  12", "aab 12x", "Cats.Dogs", "x", "The QUICK fox"};
  post_many(*this, int(subjects.size()), [&](int i) { return subjects[size_t(i - 1)]; });
  int first = getend(0) - int(subjects.size()) + 1;
  struct Case {
    const char* words;
    std::vector<int> found;  // 1-based places in subjects
  } cases[] = {
      {"topic+7", {1, 2, 3}},
      {"topic+7+again", {1}},
      {"TOPIC", {1, 2, 3}},
      {"ab+12", {5}},
      {"ab++12", {4}},
      {"cats.dogs", {6}},
      {"s.dogs", {6}},
      {"+70", {2}},
      {"nowhere", {}},
      // Looked for by their rarest letter, found in either case.
      {"quick", {8}},
      {"k+fox", {8}},
      {"the+quick+fox", {8}},
      {"quack", {}},
  };
  for (const Case& c : cases) {
    ncmd_bg_set_xtfind(ch, (std::string("xtfind 1- ") + c.words).c_str());
    ncmd_set_background(ch, 0, 0, first, first + int(subjects.size()) - 1, BG_XOVER);
    std::vector<std::string> got = lines_of(reply());
    std::vector<int> places;
    for (const std::string& line : got)
      if (line != ".") places.push_back(std::atoi(line.c_str()) - first + 1);
    EXPECT_EQ(places, c.found) << c.words;
  }
}

// A search through a group whose records fill many stretches of its file:
// each record holding a word in its first 590 characters is sent once, in
// order, wherever the word lies (at a stretch's edge, just inside or just
// past the 590th character, in any case), read from the file or from the
// articles whose records it does not hold yet.
TEST_F(Background, XtfindFindsEveryRecordThatHoldsAWordInABigGroup) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  const int count = 3000;
  const char* cases[] = {"Marker", "mARKER", "marker"};
  auto subject = [&](int i) {
    std::string pad(size_t(i * 37 % 700), 'p');
    return i % 5 == 0 ? pad + cases[i % 3] + " " + std::to_string(i) : pad + "mark er";
  };
  post_many(*this, count / 2, subject);
  xover_write_cache_flush();
  xover_close();
  for (int i = count / 2 + 1; i <= count; i++)  // these stay out of the file until flushed
    ASSERT_EQ(post_article("misc.test", "<" + std::to_string(i) + "@many>", "body\r\n", subject(i)), 1);
  int first = getend(0) - count + 1;
  std::vector<int> want;
  for (int i = 1; i <= count; i++) {
    size_t start = std::to_string(first + i - 1).size() + 1 + size_t(i * 37 % 700);
    if ((i % 5 == 0 && start + 6 <= 590) || i == 1234) want.push_back(first + i - 1);
  }
  ncmd_bg_set_xtfind(ch, "xtfind 1- marker <1234@many>");
  ncmd_set_background(ch, 0, 0, first, first + count - 1, BG_XOVER);
  std::vector<int> got;
  for (const std::string& line : lines_of(reply()))
    if (line != ".") got.push_back(std::atoi(line.c_str()));
  EXPECT_EQ(got, want);
  EXPECT_GT(want.size(), 100u);
}

// A search through a big group whose words are rare, so most lines of its
// file are passed by: the reply is exactly what XOVER shows of the group,
// kept to the records holding a word, whichever record XOVER shows (one
// the file lacks, built from the head; one the memory cache holds, whatever
// the file's line says; none for an article no longer stored).
TEST_F(Background, XtfindSendsWhatXoverShowsWhenWordsAreRare) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  const int count = 4000;
  const std::set<int> needles = {3, 700, 1000, 1200, 1800, 1801, 2200, 2600, 3999};
  post_many(*this, count, [&](int i) {
    return (needles.count(i) ? "a Needle in " : "hay ") + std::to_string(i) + std::string(size_t(i % 90), 'h');
  });
  xover_write_cache_flush();
  xover_close();
  int first = getend(0) - count + 1;
  auto number = [&](int i) { return first + i - 1; };
  // The file loses the lines of 1000 (a needle) and 1001; the line of 2600
  // (a needle) comes after 3000's, out of order.
  std::string path = xover_file(0);
  std::string text = read_file(path), kept, moved;
  ASSERT_FALSE(text.empty());
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    int n = std::atoi(text.c_str() + at);
    std::string line = text.substr(at, end + 1 - at);
    if (n == number(2600)) moved = line;
    else if (n != number(1000) && n != number(1001)) kept += line;
    if (n == number(3000)) kept += moved;
  }
  ASSERT_FALSE(moved.empty());
  ASSERT_LT(kept.size(), text.size());
  std::ofstream(path, std::ios::trunc) << kept;
  xover_close_forget();
  // The cache gives 1500 a needle and takes 1800's.
  auto cached = [&](int i, const std::string& subject) {
    string_object* record = str_new();
    str_set(record, (std::to_string(number(i)) + "\t" + subject + "\tPoster\tdate\t<" + std::to_string(i) +
                     "@many>\t\t10\t1\r\n").c_str());
    xover_cache_put(0, number(i), record);
    str_free(record);
  };
  cached(1500, "cached NEEDLE");
  cached(1800, "cached hay");
  ASSERT_EQ(db_remove_item(0, number(2200)), 1);

  auto matching = [](const std::string& line, const std::vector<std::string>& words) {
    std::string head = line.substr(0, 590);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& w : words)
      if (head.find(w) != std::string::npos) return true;
    return false;
  };
  struct Case {
    const char* words;
    std::vector<std::string> lowered;
  } cases[] = {
      {"needle", {"needle"}},
      {"needle <2500@many>", {"needle", "<2500@many>"}},
      {"<3998@many> <12@many>", {"<3998@many>", "<12@many>"}},
  };
  ncmd_bg_set_xtfind(ch, nullptr);
  ncmd_set_background(ch, 0, 0, first, number(count), BG_XOVER);
  std::vector<std::string> all = lines_of(reply());
  ASSERT_EQ(all.size(), size_t(count));  // one article removed, the end line
  // XOVER filled the cache; only the two records put there stay in it.
  for (int i = 1; i <= count; i++)
    if (i != 1500 && i != 1800) xover_cache_drop(0, number(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::vector<std::string> want;
    for (const std::string& line : all)
      if (line != "." && matching(line, c.lowered)) want.push_back(line);
    want.push_back(".");
    ncmd_bg_set_xtfind(ch, (std::string("xtfind 1- ") + c.words).c_str());
    ncmd_set_background(ch, 0, 0, first, number(count), BG_XOVER);
    EXPECT_EQ(lines_of(reply()), want);
  }
  // The cases the group was made for are among those sent.
  std::set<int> found;
  for (const std::string& line : all)
    if (matching(line, {"needle"})) found.insert(std::atoi(line.c_str()) - first + 1);
  EXPECT_EQ(found, (std::set<int>{3, 700, 1000, 1200, 1500, 1801, 2600, 3999}));
}

// Records of 3 KB, each of them found: no step queues more than the
// channel takes, so the reply arrives whole and the channel stays open.
TEST_F(Background, AStepOfBigRecordsStaysWithinWhatTheChannelQueues) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  const int count = 1200;
  post_many(*this, count, [](int i) { return "zz " + std::to_string(i) + " " + std::string(3000, 'w'); });
  int first = getend(0) - count + 1;
  for (const char* words : {"", "xtfind 1- zz"}) {
    SCOPED_TRACE(words);
    ncmd_bg_set_xtfind(ch, *words ? words : nullptr);
    ncmd_set_background(ch, 0, 0, first, first + count - 1, BG_XOVER);
    std::vector<std::string> got = lines_of(reply());
    ASSERT_TRUE(nntp_isopen(ch));
    ASSERT_EQ(got.size(), size_t(count + 1));
    EXPECT_EQ(got.back(), ".");
    EXPECT_EQ(std::atoi(got[count - 1].c_str()), first + count - 1);
  }
}

TEST_F(Background, XhdrListsEachArticleOnceInStepsOfTwoHundred) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  post_many(*this, 200, [](int i) { return "s" + std::to_string(i); });
  int first = getend(0) - 200 + 1;
  ncmd_bg_set_header(ch, "Subject");
  ncmd_set_background(ch, 0, 0, first, first + 199, BG_XHDR);
  ncmd_bg_xhdr(ch);
  std::vector<std::string> got = lines_of(reply());
  ASSERT_EQ(got.size(), 201u);
  for (int i = 1; i <= 200; i++)
    EXPECT_EQ(got[size_t(i - 1)], std::to_string(first + i - 1) + " s" + std::to_string(i));
  EXPECT_EQ(got.back(), ".");
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);

  // XPAT: the pattern decides; a header outside the overview is read from
  // the head.
  ncmd_bg_set_header(ch, "Subject");
  ncmd_bg_set_pattern(ch, "s1?");
  ncmd_set_background(ch, 0, 0, first, first + 199, BG_XHDR);
  got = lines_of(reply());
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], std::to_string(first + 9) + " s10");
  ncmd_bg_set_header(ch, "Path");
  ncmd_set_background(ch, 0, 0, first + 4, first + 4, BG_XHDR);
  got = lines_of(reply());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, got[0].find(' ')), std::to_string(first + 4));
  EXPECT_NE(got[0].find("peer.example.net!poster"), std::string::npos) << got[0];
  // Reading every head on the way keeps the walk over the group whole.
  ncmd_bg_set_header(ch, "Path");
  ncmd_set_background(ch, 0, 0, first, first + 199, BG_XHDR);
  got = lines_of(reply());
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[199].substr(0, got[199].find(' ')), std::to_string(first + 199));
}

TEST_F(Background, XhdrShowsEmptyValuesAndLongOnesWhole) {
  start("", READ_ALL, "misc.test 0 1 y c 0 30 0 0 0 0 50 0 0\n");
  ASSERT_EQ(post_article("misc.test", "<long@x>", "b\r\n", std::string(700, 'v')), 1);
  int n = getend(0);
  ASSERT_EQ(post_article("misc.test", "<no-refs@x>", "b\r\n"), 1);
  std::string num = std::to_string(n), next = std::to_string(n + 1);
  ncmd_bg_set_header(ch, "Subject");
  ncmd_set_background(ch, 0, 0, n, n, BG_XHDR);
  EXPECT_EQ(reply(), num + " " + std::string(700, 'v') + "\r\n.\r\n");
  ncmd_bg_set_header(ch, "References");
  ncmd_set_background(ch, 0, 0, n + 1, n + 1, BG_XHDR);
  EXPECT_EQ(reply(), next + " (none)\r\n.\r\n");
}

// ---- Articles fetched from upstream ----------------------------------------------

const std::string FETCHED_HEAD = "Message-ID: <f@up>\r\nSubject: a subject that is long enough\r\n";
const std::string FETCHED_BODY = "first body line\r\nsecond\r\n";

class Fetch : public Background {
 protected:
  void fetch_setup(const std::string& settings) {
    upstream = fake_fetch{};
    upstream.article = FETCHED_HEAD + "\r\n" + FETCHED_BODY;
    start(settings, READ_ALL, "misc.test 9 1 y c 0 30 5 0 0 0 50 0 0\n");
  }
  void arrive(size_t bytes, bool complete) {
    upstream.arrived = bytes;
    upstream.complete = complete;
    ncmd_fetch_wakeup(FAKE_SLOT);
  }
};

// The head of a body reply is left out even when the blank line after it
// comes in a later piece than the status line.
TEST_F(Fetch, BodyLeavesOutAHeadThatSpansPieces) {
  fetch_setup("BODY_CHUNK 30\n");
  upstream.arrived = upstream.article.size();
  upstream.complete = true;
  ncmd_fetch_body(ch, 0, 7);
  EXPECT_EQ(reply(), "222 7 <f@up> article retrieved - body follows\r\n" + FETCHED_BODY + ".\r\n");
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
}

// The article arrives in parts; the slot completes after everything was
// already sent, so the last read is empty and ends the reply.
TEST_F(Fetch, ArticleArrivingInPartsEndsWhenTheSlotCompletes) {
  fetch_setup("");
  ncmd_fetch_start(ch, 0, 7);
  EXPECT_EQ(reply(), "");
  EXPECT_EQ(ncmd_bg_state(ch), BG_HDR_ARTICLE);
  arrive(upstream.article.size(), false);
  std::string got = reply();
  EXPECT_EQ(got, "220 7 <f@up> article retrieved - head and body follows\r\n" + upstream.article);
  EXPECT_EQ(ncmd_bg_state(ch), BG_HDR_ARTICLE);
  arrive(upstream.article.size(), true);
  EXPECT_EQ(reply(), ".\r\n");
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
}

TEST_F(Fetch, FailureBeforeAnyDataIsAnsweredByItsCode) {
  struct Case {
    int errcode;
    int by_msgid;
    const char* error;
    const char* reply;
  } cases[] = {
      {1, 0, "Upstream site down (400 busy)", "503 Try later, Upstream site down (400 busy)\r\n"},
      {0, 1, "Expired on upstream machine (430 gone)", "430 Expired on upstream machine (430 gone)\r\n"},
      {0, 0, "Expired on upstream machine (423 gone)", "423 Expired on upstream machine (423 gone)\r\n"},
      // The upstream's line end inside the text does not end the reply line.
      {0, 0, "Expired on upstream machine (423 gone\r\n)", "423 Expired on upstream machine (423 gone  )\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fetch_setup("");
    upstream.failed = true;
    upstream.errcode = c.errcode;
    upstream.error = c.error;
    ncmd_bg_set_fetch_msgid(ch, c.by_msgid);
    ncmd_set_background(ch, FAKE_SLOT, 423, 0, 0, BG_HDR_BODY);
    EXPECT_EQ(reply(), c.reply);
    EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
    EXPECT_NE(chan_state(ch), C_CLOSED);
  }
}

TEST_F(Fetch, FailurePartWayClosesTheChannelWithoutTheDot) {
  fetch_setup("");
  ncmd_fetch_start(ch, 0, 7);
  arrive(40, false);
  upstream.failed = true;
  upstream.error = "Timeout waiting for body from upstream";
  ncmd_fetch_wakeup(-1);
  // No status line inside the article text: the reader sees it cut off.
  std::string got = reply();
  EXPECT_EQ(got,
            "220 7 <f@up> article retrieved - head and body follows\r\n" + upstream.article.substr(0, 40));
  EXPECT_EQ(chan_state(ch), C_CLOSED);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
}

// A reply holds its body-cache slot from its start to its end, however it
// ends, so trimming never takes a body from under a reader; a hold is let go
// once.
TEST_F(Fetch, AReplyHoldsItsSlotUntilItEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"sent whole", [&] { arrive(upstream.article.size(), true); }},
      {"failed before data", [&] {
         upstream.failed = true;
         upstream.errcode = 1;
         ncmd_fetch_wakeup(FAKE_SLOT);
       }},
      {"failed part way", [&] {
         arrive(40, false);
         upstream.failed = true;
         ncmd_fetch_wakeup(FAKE_SLOT);
       }},
      {"reader gone", [&] {
         arrive(40, false);
         ncmd_reset(ch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch_setup("");
    ncmd_fetch_start(ch, 0, 7);
    EXPECT_EQ(upstream.holds, 1);
    c.end();
    reply();
    EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
    EXPECT_EQ(upstream.holds, 0);
    ncmd_bg_end(ch);
    ncmd_reset(ch);
    EXPECT_EQ(upstream.holds, 0);
  }
}

// A reader waiting on a fetch, or on a group prefetch, costs the loop
// nothing: it is not stepped and the loop does not poll for it until the
// fetch wakes it (or its second's safety timer runs out).
TEST_F(Fetch, AWaitingReaderRestsUntilTheFetchWakesIt) {
  fetch_setup("");
  ncmd_fetch_start(ch, 0, 7);
  EXPECT_EQ(reply(), "");
  EXPECT_TRUE(nntp_waiting(ch));
  EXPECT_EQ(nntp_poll(), 0);
  arrive(20, false);
  EXPECT_FALSE(nntp_waiting(ch));  // it reads on in the next pass
  EXPECT_EQ(reply(), "220 7 <f@up> article retrieved - head and body follows\r\n" + upstream.article.substr(0, 20));
  EXPECT_TRUE(nntp_waiting(ch));
  EXPECT_EQ(nntp_poll(), 0);
  arrive(upstream.article.size(), true);
  EXPECT_EQ(reply(), upstream.article.substr(20) + ".\r\n");
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);

  ncmd_set_background(ch, 0, 0, 0, 0, BG_GROUP_SUCK);
  ncmd_background(ch);
  EXPECT_TRUE(nntp_waiting(ch));
  EXPECT_EQ(nntp_poll(), 0);
  ncmd_group_ready(ch);
  EXPECT_FALSE(nntp_waiting(ch));
  EXPECT_EQ(reply().substr(0, 4), "211 ");
}

// The slot is trimmed and given to another article while the reader is in
// it: the reader gets nothing of the other article.
TEST_F(Fetch, ASlotGivenAwayPartWayEndsTheReply) {
  fetch_setup("");
  ncmd_fetch_start(ch, 0, 7);
  arrive(40, false);
  upstream.generation++;
  arrive(upstream.article.size(), true);
  EXPECT_EQ(reply(),
            "220 7 <f@up> article retrieved - head and body follows\r\n" + upstream.article.substr(0, 40));
  EXPECT_EQ(chan_state(ch), C_CLOSED);
}

// The status line names the article's id though the first piece ends
// before its Message-ID line: the stored head gives it, else the fetched
// text, else "<0>"; never an empty word.
TEST_F(Fetch, TheStatusLineAlwaysNamesAnId) {
  struct Case {
    bool stored;       // the group holds the article's head
    bool whole;        // ARTICLE, else BODY
    size_t arrived;    // bytes in the first piece
    const char* status;
  } cases[] = {
      {true, true, 30, "220 10 <stored@here> article retrieved - head and body follows\r\n"},
      {true, false, 30, "222 10 <stored@here> article retrieved - body follows\r\n"},
      {false, true, 0, "220 10 <late@up> article retrieved - head and body follows\r\n"},
      {false, true, 30, "220 10 <0> article retrieved - head and body follows\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fetch_setup("");
    int g = group_find("misc.test");
    if (c.stored) {
      ASSERT_EQ(post_article("misc.test", "<stored@here>", "marker\r\n"), 1);
    }
    upstream.gid = c.stored ? group_gid(g) : -1;
    upstream.article = "X-Long: " + std::string(3000, 'x') + "\r\nMessage-ID: <late@up>\r\n\r\nbody\r\n";
    if (c.whole)
      ncmd_fetch_start(ch, g, 10);
    else
      ncmd_fetch_body(ch, g, 10);
    arrive(c.arrived ? c.arrived : upstream.article.size(), false);
    std::string got = reply();
    EXPECT_EQ(got.substr(0, got.find("\r\n") + 2), c.status);
    arrive(upstream.article.size(), true);
    reply();
  }
}

TEST(HeadSkip, TheBlankLineIsFoundAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {{"A: 1\r\n\r\nbody\r\n"}, "body\r\n"},
      {{"A: 1\r\n", "B: 2\r\n\r\nbody\r\n"}, "body\r\n"},
      {{"A: 1\r\n\r", "\nbody\r\n"}, "body\r\n"},
      {{"A: 1\r", "\n", "\r", "\nbody"}, "body"},
      {{"A: 1\r\n\r\n", "body"}, "body"},
      {{"A: 1\r\n", "\r\n\r\nx"}, "\r\nx"},
  };
  for (const Case& c : cases) {
    char tail[4] = "";
    std::string body;
    bool in_head = true;
    for (const std::string& p : c.pieces) {
      if (!in_head) {
        body += p;
        continue;
      }
      int skip = ncmd_head_skip(tail, p.c_str(), int(p.size()));
      if (skip >= 0) {
        body += p.substr(size_t(skip));
        in_head = false;
      }
    }
    EXPECT_EQ(body, c.body) << c.pieces[0];
  }
}

}  // namespace
