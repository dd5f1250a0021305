// Overview memory cache and write-behind.
#include "newsdb/xover_cache.h"

#include <string>
#include <vector>

#include "lib/mem.h"
#include "lib/pool.h"
#include "lib/str.h"
#include "newsdb/xover_file.h"
#include "tests/newsdb/xover_fixture.h"

namespace {

// Groups 0 .. count - 1 keep overview; group g has gid g + 10 and low mark 2.
std::string groups(int count = 10) {
  std::string lines;
  for (int g = 0; g < count; g++)
    lines += "g." + std::to_string(g) + " 100 2 y c 0 30 100 0 0 0 " + std::to_string(g + 10) +
             " 0 0\n";
  return lines;
}

std::string record(int number, size_t length = 0) {
  std::string r = std::to_string(number) + "\tsubject\tfrom\tdate\t<" + std::to_string(number) +
                  "@x>\t\t100\t5";
  if (length > r.size() + 2) r += std::string(length - r.size() - 2, 'p');
  return r + "\r\n";
}

class XoverCache : public XoverTest {
 protected:
  void SetUp() override { setup(""); }
  void setup(const std::string& settings) { XoverTest::setup(settings, groups()); }
  void put(int group, int number, const std::string& text) {
    xover_cache_put(group, number, as_rec(text));
  }
  static std::string get(int group, int number) {
    string_object* s = xover_cache_get(group, number);
    return s ? std::string(str_view(s)) : "(null)";
  }
  void queue(int group, int number) { xover_queue(group, number, as_rec(record(number)), 1); }
  // The group's overview file as other processes see it.
  std::string file_of(int group) {
    xover_close();
    return read_file(work("x_" + std::to_string(group + 10) + ".xov"));
  }
  static std::string lines(std::initializer_list<int> numbers) {
    std::string out;
    for (int n : numbers) {
      std::string r = record(n);
      out += r.substr(0, r.size() - 2) + "\n";
    }
    return out;
  }
  // Groups named by the write-behind's log lines, in order.
  std::vector<std::string> written_groups() const {
    std::vector<std::string> out;
    const std::string key = "Wrote xover cache for group ";
    for (const std::string& l : fake.log) {
      size_t at = l.find(key);
      if (at != std::string::npos) {
        std::string name = l.substr(at + key.size());
        out.push_back(name.substr(0, name.find(',')));
      }
    }
    return out;
  }
};

TEST_F(XoverCache, SlotsFollowTheHash) {
  struct Case {
    int group, number, slot;
  } cases[] = {
      {0, 1, 1}, {1, 0, 2000}, {0, 20001, 1}, {20003, 5, 5}, {2, 3, 4000 % 3500 + 3},
  };
  for (auto& c : cases) EXPECT_EQ(xover_cache_slot(c.group, c.number), c.slot);

  setup("XOVER_CACHE 10\n");
  EXPECT_EQ(xover_cache_slot(1, 0), 0);
  EXPECT_EQ(xover_cache_slot(0, 7), 7);
  setup("XOVER_CACHE 0\n");
  EXPECT_EQ(xover_cache_slot(1, 0), 2000);  // 3500 slots
}

// A walk through a group asks for one number after another (past the hash's
// wrap at 20000 and the cache's end), mixed with other groups' lookups.
TEST_F(XoverCache, AWalkThroughNumbersGetsTheHashsSlots) {
  for (int size : {3500, 7, 1}) {
    SCOPED_TRACE(size);
    setup("XOVER_CACHE " + std::to_string(size) + "\n");
    auto hash = [size](int g, int n) {
      int32_t s = (int32_t(g) % 20003 * 2000 % 30001 + int32_t(n) % 20000) % size;
      return s < 0 ? -s : s;
    };
    for (int g : {0, 5, 40000}) {
      for (auto [from, to] : {std::pair{0, 30}, std::pair{19990, 20010}, std::pair{39995, 40005}}) {
        for (int n = from; n <= to; n++) {
          ASSERT_EQ(xover_cache_slot(g, n), hash(g, n)) << g << ":" << n;
          if (n % 7 == 0) {
            ASSERT_EQ(xover_cache_slot(g + 1, n), hash(g + 1, n));
          }
        }
      }
      EXPECT_EQ(xover_cache_slot(g, 12), hash(g, 12));  // back again
    }
  }
}

// The first number of a range the cache holds, found slot after slot as a
// walk finds them: across the hash's turn at 20000 and the end of the slots,
// not another group's record nor one of the group that took the slot.
TEST_F(XoverCache, TheFirstNumberHeldInARange) {
  for (int size : {3500, 7}) {
    SCOPED_TRACE(size);
    setup("XOVER_CACHE " + std::to_string(size) + "\n");
    put(5, 19998, "turn");
    put(6, 30, "other group");
    put(5, 40, "forty");
    struct Case {
      int from, to, held;
    } cases[] = {
        {1, 39, -1}, {1, 40, 40}, {40, 40, 40}, {41, 19997, -1}, {19990, 20010, 19998}, {20, 10, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(xover_cache_held_in(5, c.from, c.to), c.held) << c.from << "-" << c.to;
    EXPECT_EQ(xover_cache_held_in(6, 1, 100), 30);
    put(5, 20040, "took forty's slot");
    EXPECT_EQ(xover_cache_held_in(5, 1, 100), -1);
    EXPECT_EQ(xover_cache_held_in(5, 20001, 20100), 20040);
  }
}

TEST_F(XoverCache, OneRecordPerSlot) {
  put(0, 1, "one");
  EXPECT_EQ(get(0, 1), "one");
  EXPECT_EQ(get(0, 2), "(null)");
  EXPECT_EQ(get(1, 1), "(null)");
  put(0, 20001, "same slot");
  EXPECT_EQ(get(0, 1), "(null)");
  EXPECT_EQ(get(0, 20001), "same slot");
}

TEST_F(XoverCache, OnlyShortRecordsAreKept) {
  int64_t before = mem_kind_use(MK_XOVER_CACHE_STR);
  put(0, 1, std::string(400, 'a'));
  put(0, 2, std::string(401, 'b'));
  EXPECT_EQ(get(0, 1), std::string(400, 'a'));
  EXPECT_EQ(get(0, 2), "(null)");
  EXPECT_EQ(mem_kind_use(MK_XOVER_CACHE_STR) - before, 400);
  put(0, 20001, "xyz");  // takes slot 1 over
  EXPECT_EQ(mem_kind_use(MK_XOVER_CACHE_STR) - before, 3);
  xover_cache_drop(0, 20001);
  EXPECT_EQ(mem_kind_use(MK_XOVER_CACHE_STR) - before, 0);

  setup("XOVER_CACHE_DISABLE true\n");
  put(0, 1, "off");
  EXPECT_EQ(get(0, 1), "(null)");
}

TEST_F(XoverCache, DropForgetsOnlyThatArticle) {
  put(0, 1, "one");
  xover_cache_drop(0, 20001);  // same slot, another article
  EXPECT_EQ(get(0, 1), "one");
  xover_cache_drop(0, 1);
  EXPECT_EQ(get(0, 1), "(null)");
  put(0, 1, "again");  // the slot is usable after a drop
  EXPECT_EQ(get(0, 1), "again");
}

// A full cache of overview-sized records takes nothing from the string
// pool: each record has a place of its own, so what the cache holds does
// not lengthen the pool's walks for every other string.
TEST_F(XoverCache, AFullCacheTakesNothingFromThePool) {
  EXPECT_EQ(get(0, 0), "(null)");  // set up
  int64_t before = pool_in_use();
  for (int n = 0; n < 3500; n++) put(0, n, record(n, 250 + n % 150));
  EXPECT_LT(pool_in_use() - before, 1000);
  for (int n = 0; n < 3500; n += 499) EXPECT_EQ(get(0, n), record(n, 250 + n % 150));
}

// Records of every length up to the limit take a slot over from longer and
// shorter ones, whole and without touching the slots beside them.
TEST_F(XoverCache, SlotsAreReusedByRecordsOfAnyLength) {
  const std::string right = std::string(400, 'r');
  put(0, 2, right);  // slot 2, right after slot 1
  put(0, 0, std::string(400, 'l'));
  struct Case {
    int number;  // all in slot 1
    std::string text;
  } cases[] = {
      {1, std::string(400, 'a')},
      {20001, "b"},
      {40001, std::string(399, 'c') },
      {1, std::string(1, '\0') + "nul inside\t" + std::string(200, 'd')},
      {20001, std::string(400, 'e')},
      {40001, std::string(401, 'f')},  // too long: the slot keeps the last
  };
  std::string held;
  int held_number = -1;
  for (auto& c : cases) {
    str_set_bytes(rec, c.text.data(), long(c.text.size()));
    xover_cache_put(0, c.number, rec);
    if (c.text.size() <= 400) {
      held = c.text;
      held_number = c.number;
    }
    for (int n : {1, 20001, 40001}) {
      string_object* s = xover_cache_get(0, n);
      if (n == held_number) {
        ASSERT_NE(s, nullptr) << n;
        EXPECT_EQ(std::string(str_view(s)), held) << n;
      } else {
        EXPECT_EQ(s, nullptr) << n;
      }
    }
    EXPECT_EQ(get(0, 2), right);
    EXPECT_EQ(get(0, 0), std::string(400, 'l'));
  }
}

// Random puts and drops in a small cache against a model of its slots:
// every record read back is the last one put in its slot, the account
// holds the bytes of what is cached, and a record given out stays whole
// while its slot is taken over.
TEST_F(XoverCache, RandomUseMatchesAModelOfTheSlots) {
  setup("XOVER_CACHE 37\n");
  int64_t before = mem_kind_use(MK_XOVER_CACHE_STR);
  struct held {
    int number = -1;
    std::string text;
  };
  std::vector<held> model(37);
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  for (int step = 0; step < 20000; step++) {
    int number = int(next() % 500);
    int s = xover_cache_slot(3, number);
    if (next() % 5 == 0) {
      xover_cache_drop(3, number);
      if (model[size_t(s)].number == number) model[size_t(s)] = held{};
    } else {
      std::string text = record(number, 1 + next() % 430);
      put(3, number, text);
      if (text.size() <= 400) model[size_t(s)] = held{number, text};
    }
    int probe = int(next() % 500);
    held& m = model[size_t(xover_cache_slot(3, probe))];
    ASSERT_EQ(get(3, probe), m.number == probe ? m.text : "(null)") << step;
  }
  int64_t bytes = 0;
  for (const held& m : model) bytes += int64_t(m.text.size());
  EXPECT_EQ(mem_kind_use(MK_XOVER_CACHE_STR) - before, bytes);

  put(3, 1, "given out");
  string_object* given = xover_cache_get(3, 1);
  put(3, 1 + 20000, "taken over");
  EXPECT_EQ(std::string(str_view(given)), "given out");
}

TEST_F(XoverCache, HeldRecordsAreWrittenInQueueOrderPastTheLimit) {
  setup("XOVER_WRITE_CACHE 2\n");
  int64_t before = mem_kind_use(MK_XOVER_WRITE_STR);
  queue(5, 3);
  queue(5, 4);
  EXPECT_EQ(file_of(5), "");
  EXPECT_EQ(mem_kind_use(MK_XOVER_WRITE_STR) - before, int64_t(2 * record(3).size()));
  queue(5, 5);
  EXPECT_EQ(file_of(5), lines({3, 4, 5}));
  EXPECT_EQ(mem_kind_use(MK_XOVER_WRITE_STR), before);
  EXPECT_EQ(written_groups(), std::vector<std::string>{"g.5"});
}

TEST_F(XoverCache, StepsGoRoundTheGroups) {
  queue(7, 10);
  xover_write_cache_step();  // writes 7; the next step starts at 8
  queue(2, 10);
  queue(9, 10);
  queue(9, 11);
  xover_write_cache_step();
  xover_write_cache_step();  // past the last group: round to 0
  xover_write_cache_step();  // nothing held
  EXPECT_EQ(written_groups(), (std::vector<std::string>{"g.7", "g.9", "g.2"}));
  EXPECT_EQ(file_of(9), lines({10, 11}));
  EXPECT_EQ(file_of(2), lines({10}));
}

TEST_F(XoverCache, StepsFindGroupsFarApart) {
  XoverTest::setup("", groups(4200));
  queue(4150, 2);
  queue(3, 2);
  xover_write_cache_step();
  xover_write_cache_step();
  queue(4150, 3);
  queue(64, 3);
  xover_write_cache_step();  // from 4151: round to 64
  xover_write_cache_step();
  EXPECT_EQ(written_groups(), (std::vector<std::string>{"g.3", "g.4150", "g.64", "g.4150"}));
}

TEST_F(XoverCache, FlushWritesEveryGroupInGroupOrder) {
  queue(6, 2);
  queue(3, 2);
  queue(6, 3);
  EXPECT_EQ(file_of(6), "");
  xover_write_cache_flush();
  EXPECT_EQ(written_groups(), (std::vector<std::string>{"g.3", "g.6"}));
  EXPECT_EQ(file_of(6), lines({2, 3}));
  EXPECT_EQ(file_of(3), lines({2}));
  xover_write_group(6);  // empty now: writes nothing more
  EXPECT_EQ(file_of(6), lines({2, 3}));
}

TEST_F(XoverCache, NegativeLimitWritesAtOnce) {
  setup("XOVER_WRITE_CACHE -1\n");
  EXPECT_FALSE(xover_write_behind_on());
  queue(4, 7);
  EXPECT_EQ(file_of(4), lines({7}));
  xover_write_cache_flush();
  EXPECT_TRUE(written_groups().empty());
}

TEST_F(XoverCache, GroupsOutsideTheTableAreNotHeld) {
  setup("MAX_GROUPS 1000\n");
  load(groups());
  int64_t before = mem_kind_use(MK_XOVER_WRITE_STR);
  queue(1000, 1);
  queue(-1, 1);
  EXPECT_EQ(mem_kind_use(MK_XOVER_WRITE_STR), before);
}

}  // namespace
