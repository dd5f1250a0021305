// A small group table for the store tests, in place of the news database's
// group table: group number i has the name, gid and article range of
// fake_groups[i]. Included by exactly one test file per program.
#pragma once

#include <cstring>
#include <string>
#include <vector>

struct fake_group {
  std::string name;
  int gid;
  int low = 1;
  int high = 0;
  int count = 0;
};

inline std::vector<fake_group> fake_groups;

int group_init() { return 1; }
int group_count() { return static_cast<int>(fake_groups.size()); }
int group_find(const char* name) {
  for (size_t g = 0; g < fake_groups.size(); g++)
    if (fake_groups[g].name == name) return static_cast<int>(g);
  return -1;
}
const char* group_name(int g, const char*, int) {
  return g >= 0 && g < group_count() ? fake_groups[g].name.c_str() : "";
}
int group_gid(int g) { return g >= 0 && g < group_count() ? fake_groups[g].gid : 0; }
int group_from_gid(int gid) {
  for (size_t g = 0; g < fake_groups.size(); g++)
    if (fake_groups[g].gid == gid) return static_cast<int>(g);
  return -1;
}
int getend(int g) { return g >= 0 && g < group_count() ? fake_groups[g].high : 0; }
void setstart(int g, int n) {
  if (g < 0 || g >= group_count()) return;
  fake_groups[g].low = n;
  if (fake_groups[g].high < n) fake_groups[g].count = 0;
}
void setend(int g, int n) {
  if (g >= 0 && g < group_count()) fake_groups[g].high = n;
}
void setrange(int g, int n) {
  if (g >= 0 && g < group_count()) fake_groups[g].count = n;
}
int group_save() { return 1; }
