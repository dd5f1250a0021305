// Creation times: active.times written as groups are created and read at
// start, the lookup that answers NEWGROUPS, fixtimes and the list's limits.
#include "store/group_times.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "lib/lib_time.h"
#include "tests/store/group_fixture.h"

namespace {

class GroupTimes : public GroupTest {
 protected:
  // Flushes first, so that lines not yet written out are in the file when it is read.
  std::string times_file() {
    times_flush();
    return read_file(work("active.times"));
  }
  // The groups of the entries from index i on, by name.
  std::vector<std::string> from(int i) {
    std::vector<std::string> names;
    // An index equal to the count gives an empty list, which is how a lookup that finds nothing
    // newer shows up in the tests.
    for (; i < group_times_count(); i++) names.push_back(group_name(group_time_group(i)));
    return names;
  }
  using names = std::vector<std::string>;
};

TEST_F(GroupTimes, CreatedGroupsAreAppendedAndAnswerNewgroups) {
  load("old.group 5 3 y n 0 0 3 0 0 0 1 100 0\n");
  EXPECT_EQ(group_times_count(), 0);
  // The clock is read before and after the creation, so the stamp can be bounded without knowing
  // its exact second.
  time_t before = now();
  int g = group_create("news.new", "NEWGROUP_AUTO", "y", "");
  ASSERT_GE(g, 0);
  ASSERT_EQ(group_times_count(), 1);
  EXPECT_EQ(group_time_group(0), g);
  EXPECT_EQ(group_time_at(0), g);
  EXPECT_EQ(group_time_group(1), -1);
  EXPECT_EQ(group_time_group(-1), -1);

  std::istringstream line(times_file());
  std::string name, creator;
  long long when = 0;
  line >> name >> when >> creator;
  EXPECT_EQ(name, "news.new");
  EXPECT_GE(when, before);
  EXPECT_LE(when, now());
  EXPECT_EQ(creator, "NEWGROUP_AUTO");

  // The lookup returns the index of the first entry later than the given time. One second before
  // the creation that is entry 0; at now() nothing is later, so it returns the count, 1.
  EXPECT_EQ(group_times(before - 1), 0);
  EXPECT_EQ(group_times(now()), 1);
  // An existing group is not created again.
  group_create("NEWS.new", "me", "y", "");
  // The name differs from the first one in case alone, and the count stays at 1.
  EXPECT_EQ(group_times_count(), 1);
}

TEST_F(GroupTimes, CreatorIsOneWordInTheFile) {
  load("");
  group_create("a.b", "Mallory <m@x.example>\nc.d 1 me", "y", "");
  group_create("e.f", "", "y", "");
  std::string text = times_file();
  std::string first = text.substr(0, text.find('\n'));
  // Blanks and the newline in the creator come out as underscores. A raw newline would start a
  // second line, "c.d 1 me", that reads like an entry of its own.
  EXPECT_EQ(first.substr(first.rfind(' ')), " Mallory_<m@x.example>_c.d_1_me");
  // Two creations give two lines, also with an empty creator.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(GroupTimes, ReadKeepsKnownGroupsInTimeOrder) {
  // The times are out of order on purpose. The unknown group, the c.c line without a time and the
  // empty line add no entry; c.c gets its time from the later line.
  dir.write("t_WORKAREA/active.times",
            "b.b 300 me\n"
            "a.a 100 checkgroups extra words\n"
            "unknown.group 50 me\n"
            "c.c\n"
            "\n" +
                std::string(700, 'x') + " 10 me\n" +  // the rest of a long line is no line
                "c.c 200 slave\n"
                "d.d 300 reset\n");
  load("a.a 5 3 y n\nb.b 5 3 y n\nc.c 5 3 y n\nd.d 5 3 y n\n");
  ASSERT_EQ(group_times_count(), 4);
  // b.b and d.d share the time 300 and keep the order they have in the file.
  EXPECT_EQ(from(0), (names{"a.a", "c.c", "b.b", "d.d"}));
  struct Case {
    time_t t;
    names listed;
  } cases[] = {
      {0, {"a.a", "c.c", "b.b", "d.d"}},
      {100, {"c.c", "b.b", "d.d"}},
      {250, {"b.b", "d.d"}},
      {299, {"b.b", "d.d"}},
      {300, {}},
      {now(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    // The comparison is strict: 299 still lists the two groups of second 300, while 300 itself
    // gives index 4, the count, and so an empty list.
    EXPECT_EQ(from(group_times(c.t)), c.listed);
  }
  EXPECT_TRUE(has_log("Group times read successfully"));
}

TEST_F(GroupTimes, MissingFileLeavesTheListEmpty) {
  load("a.a 5 3 y n\n");
  EXPECT_EQ(group_times_count(), 0);
  EXPECT_EQ(group_times(0), 0);
  EXPECT_TRUE(has_log("Can't read"));
}

TEST_F(GroupTimes, LookupOverManyEntries) {
  std::string lines, times;
  const int n = 20000;
  for (int i = 0; i < n; i++) {
    std::string name = "g" + std::to_string(i);
    lines += name + " 5 3 y n\n";
    // Three groups per second: 1000, 1000, 1000, 1001 ...
    times += name + " " + std::to_string(1000 + i / 3) + " me\n";
  }
  dir.write("t_WORKAREA/active.times", times);
  load(lines);
  ASSERT_EQ(group_times_count(), n);
  for (time_t t : {time_t(0), time_t(999), time_t(1000), time_t(1001), time_t(4321),
                   time_t(1000 + n / 3 - 1), time_t(1000 + n / 3), time_t(1000000)}) {
    SCOPED_TRACE(t);
    // Entries of seconds up to t: 3 per second from 1000 on.
    long want = t < 1000 ? 0 : std::min<long>(n, 3 * (t - 1000 + 1));
    // For 4321 the expected index is 3 * 3322 = 9966, and g9966 has the time 1000 + 3322 = 4322,
    // the first later second. The last second, 7666, holds just two entries, so there the
    // formula's 20001 is cut to 20000.
    int i = group_times(t);
    EXPECT_EQ(i, want);
    // An index of n means that no entry is later, so there is no group to compare.
    if (i < n) {
      EXPECT_EQ(group_name(group_time_group(i)), "g" + std::to_string(i));
    }
  }
  // Created now: after every entry read (the second before the creation
  // is read first, as the clock's second may turn in between).
  time_t before = now();
  int g = group_create("z.new", "me", "y", "");
  // The entries read end at second 7666, long before the clock's time, so the lookup lands on the
  // new one at index n.
  EXPECT_EQ(group_time_group(group_times(before - 1)), g);
}

TEST_F(GroupTimes, FixtimesDatesEveryGroupBack) {
  // Both signs must give the same result: times 100 seconds in the past.
  for (long n : {100L, -100L}) {
    SCOPED_TRACE(n);
    fresh("");
    dir.write("t_WORKAREA/active.times", "a.a 1 me\n");
    load("a.a 5 3 y n\nb.b 5 3 y n\n");
    // b.b has no entry yet; the count of 2 after fixtimes shows that it was given one.
    ASSERT_EQ(group_times_count(), 1);
    time_t before = now();
    fixtimes(n);
    ASSERT_EQ(group_times_count(), 2);
    // The earliest possible stamp is before - 100, so a lookup one second below it must list both
    // groups.
    EXPECT_EQ(from(group_times(before - 101)), (names{"a.a", "b.b"}));
    EXPECT_EQ(group_times(now() - 100), 2);
    std::string text = times_file();
    std::istringstream in(text);
    std::string name, creator;
    long long when;
    std::vector<std::string> seen;
    // The old time 1 of a.a would fail the lower bound, and its old creator "me" the last check.
    while (in >> name >> when >> creator) {
      seen.push_back(name);
      EXPECT_GE(when, before - 100);
      EXPECT_LE(when, now() - 100);
      EXPECT_EQ(creator, "reset");
    }
    // One line per group: the old a.a line is replaced, not kept beside the new one.
    EXPECT_EQ(seen, (names{"a.a", "b.b"}));
  }
}

TEST_F(GroupTimes, ReadersKeepTimesInMemoryOnly) {
  dir.write("t_WORKAREA/active.times", "a.a 100 me\n");
  // Set ahead of the load, so the load, the creation and fixtimes all run in the reader role.
  fake.reader = 1;
  load("a.a 5 3 y n\n");
  group_create("b.b", "slave", "y", "");
  EXPECT_EQ(from(group_times(100)), (names{"b.b"}));
  fixtimes(100);
  EXPECT_EQ(group_times_count(), 2);
  // Neither b.b nor the new times of fixtimes reach the file, though both groups are in the list.
  EXPECT_EQ(times_file(), "a.a 100 me\n");
}

TEST_F(GroupTimes, ListStopsShortOfTheTableSize) {
  fresh("MAX_GROUPS 1000\n");
  load("");
  for (int i = 0; i < 850; i++) group_create(("c.g" + std::to_string(i)).c_str(), "me", "y", "");
  // At most max_groups - 199 entries; one line says so.
  EXPECT_EQ(group_times_count(), 801);
  // The limit is 1000 - 199 = 801, so 49 of the 850 creations find the list full, yet the warning
  // is logged once.
  EXPECT_EQ(std::count_if(fake.log.begin(), fake.log.end(),
                          [](const std::string& l) {
                            return l.find("active.times is too big, please use command: "
                                          "kestrick fixtimes -100") != std::string::npos;
                          }),
            1);
  // The file still holds every creation.
  std::string text = times_file();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 850);
}

}  // namespace
