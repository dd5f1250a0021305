/*
 * Keeps a running average of expiry age for each group and turns it into a sort pile, which
 * decides where an article is stored. Samples are folded in as articles expire, and writing the
 * file at the end rebuilds the piles from the new averages. Without pile rules the piles come from
 * a histogram of age classes; with rules a group is assigned when first asked for. Choosing a pile
 * for an article leaves the result in one shared variable, so the choice must come before the
 * store reads it.
 */
#include "store/gage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "store/db_pile.h"
#include "store/group_access.h"
#include "store/pile_rule.h"

namespace {

constexpr int CLASSES = 60;
constexpr int SAMPLES_MAX = 100;
constexpr int LINE_MAX = 590;

struct gage_entry {
  int32_t samples = 0;
  double avg = 0;
  int32_t pile = 0;
  bool assigned = false;
};
std::vector<gage_entry> table;
int current = 0;

// The tables follow the group table as it grows.
gage_entry* entry(int g) {
  if (g < 0) return nullptr;
  // Sizing to the whole group table at once avoids a resize per group; a resize may move the
  // entries, so pointers from earlier calls must not be kept across growth.
  size_t want = static_cast<size_t>(std::max({group_max(), group_count(), g + 1}));
  if (table.size() < want) table.resize(want);
  return &table[static_cast<size_t>(g)];
}

int round_days(double d) { return static_cast<int>(std::floor(d + 0.5)); }

int age_class(const gage_entry& e) {
  if (e.samples <= 0) return CLASSES - 1;
  return std::clamp(round_days(e.avg), 0, CLASSES - 1);
}

const char* age_path() { return work_path("active.age"); }

}  // namespace

int sort_piles() {
  if (ispile()) return pile_count();
  return static_cast<int>(config_num(cfg::DB_SORT_PILES));
}

void gage_read() {
  entry(0);
  // Pile and assigned mark are kept, so groups absent from the file count as having no samples.
  for (gage_entry& e : table) e.samples = 0, e.avg = 0;
  const char* path = age_path();
  FILE* f = std::fopen(path, "r");
  if (!f) {
    imsg("Could not read (%s) not serious\n", std::strerror(errno));
    return;
  }
  char line[LINE_MAX + 2];
  while (std::fgets(line, sizeof line, f)) {
    char* words[16];
    if (lib_tokenize(line, words, " \n", 16) < 3) continue;
    gage_entry* e = entry(group_from_gid(std::atoi(words[0])));
    if (!e) continue;
    e->samples = std::atoi(words[1]);
    e->avg = std::atof(words[2]);
  }
  std::fclose(f);
  gage_buckets();
}

void gage_write() {
  entry(0);
  char tmp[700];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", age_path());
  FILE* f = std::fopen(tmp, "w");
  if (!f) {
    emsg("Could not write to (%s) \n", std::strerror(errno));
    return;
  }
  bool ok = true;
  for (int g = 0; g < group_count() && g < static_cast<int>(table.size()); g++) {
    const gage_entry& e = table[static_cast<size_t>(g)];
    if (std::fprintf(f, "%d %d %g\n", group_gid(g), e.samples, e.avg) < 0) ok = false;
  }
  // The call stands before "&& ok" so that it runs even after a failed write; the same order makes
  // sure the file is closed.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  crash_point("gage_write");
  // The averages of many passes are kept unless the new file is whole.
  if (!ok || std::rename(tmp, age_path()) != 0) {
    emsg("Could not write to (%s) \n", std::strerror(errno));
    std::remove(tmp);
    return;
  }
  gage_buckets();
}

void gage_sample(int g, long seconds) {
  if (g < 0 || g >= group_max()) return;
  gage_entry* e = entry(g);
  int n = std::min(e->samples + 1, SAMPLES_MAX);
  // The division is on whole numbers: 90000 seconds count as 1 day, and a negative age as 0.
  double days = static_cast<double>(std::max(seconds, 0L) / 86400);
  // An average of 10 from one sample and a new age of 20 give 10*1/2 + 20/2 = 15. From 100 samples
  // on n stays 100, so a new age weighs one hundredth and old ones fade.
  e->avg = e->avg * (n - 1) / n + days / n;
  e->samples = n;
}

void gage_buckets() {
  if (ispile()) return;
  int piles = sort_piles();
  entry(0);
  int groups = std::min(group_count(), static_cast<int>(table.size()));
  int histogram[CLASSES] = {};
  for (int g = 0; g < groups; g++) histogram[age_class(table[static_cast<size_t>(g)])]++;
  std::vector<int> bounds;
  for (int i = 0; i < piles; i++) {
    int best = 0;
    for (int c = 1; c < CLASSES; c++)
      if (histogram[c] > histogram[best]) best = c;
    bounds.push_back(best);
    // Emptying the class lets the next round find the next fullest. Once the histogram is empty
    // best stays 0, and the duplicates this adds are removed below.
    histogram[best] = 0;
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  int pile_of[CLASSES];
  for (int c = 0; c < CLASSES; c++) {
    // A class goes to the first bound not below it, and classes beyond the last bound join the
    // last pile: with bounds 3, 10 and 59, class 3 gets pile 0 and class 5 pile 1.
    int j = 0;
    while (j < static_cast<int>(bounds.size()) - 1 && c > bounds[static_cast<size_t>(j)]) j++;
    pile_of[c] = j;
  }
  for (int g = 0; g < groups; g++) gage_set(g, pile_of[age_class(table[static_cast<size_t>(g)])]);
}

void gage_set(int g, int pile) {
  gage_entry* e = entry(g);
  if (!e) return;
  e->pile = pile;
  e->assigned = true;
}

int gage_hash(int g) {
  gage_entry* e = entry(g);
  if (!e) return 0;
  if (!e->assigned) {
    pile_assign(g);
    // Asked once: without rules the group stays in pile 0.
    e->assigned = true;
    imsg("gage_hash zero? %s is now %d\n", group_name(g), e->pile);
  }
  return e->pile;
}

int gage_avg(int g) {
  gage_entry* e = entry(g);
  return e ? round_days(e->avg) : 0;
}

void gage_choose(const int* groups, int n) {
  if (!db_piles_used()) {
    current = 0;
    return;
  }
  bool any = config_bool(cfg::EXPIRE_ANY);
  // The start value is the neutral end for the max or min below: groups in piles 1 and 4 give 4
  // with EXPIRE_ANY and 1 without.
  int pile = any ? 0 : sort_piles() - 1;
  bool cached = false;
  for (int i = 0; i < n; i++) {
    if (groups[i] < 0) continue;
    int h = gage_hash(groups[i]);
    pile = any ? std::max(pile, h) : std::min(pile, h);
    if (unread_pile() > 0 && iscached(groups[i])) cached = true;
  }
  if (pile < 0) pile = 0;
  // One cached group is enough to keep the article out of the unread pile.
  if (unread_pile() > 0 && !cached) pile = unread_pile();
  current = pile;
}

int gage_current() { return current; }
