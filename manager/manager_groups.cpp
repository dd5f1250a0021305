// The manager words that loop over the groups: creating, deleting, caching
// and listing groups, and the marks of the upstream columns.
//
// A loop visits the group numbers 0 .. group_count() - 1, deleted groups
// included, and takes a group when match_list(PATTERN, its lower-cased
// name) holds. Groups removed from the table (killgroup, purgegroups) are
// passed over: they have no name to find any more, and a word that set
// their status again would bring them back into active.dat beside a new
// group of the same name. Each visit is a pattern match and a few field
// changes, so the loops cost about a microsecond per group.
#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "manager/manager_words.h"
#include "newsdb/item_access.h"
#include "store/gage.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/match_list.h"
#include "upstream/suck_queue.h"

namespace {

// Lines of the capped listings.
constexpr int SHOWCACHED_MAX = 1000;
constexpr int SHOWGROUPS_MAX = 999;
constexpr int SHOWGROUPS_ALL = 1000000;
constexpr int MORETHAN_MAX = 1000;
constexpr int UPSTREAM_COLUMNS = 4;

// Runs f(g) for every group in the table whose lower-cased name matches.
template <typename F>
void for_each_match(const char* pattern, F f) {
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g)) continue;
    if (match_list(pattern, group_name_lc(g))) f(g);
  }
}

// Runs change(g) for every matching group, then the count line; a changed
// table is on disk before the answer. 1.
template <typename F>
int change_matching(int ch, const char* pattern, const char* count_format, F change) {
  int count = 0;
  for_each_match(pattern, [&](int g) {
    change(g);
    count++;
  });
  manager_replyf(ch, count_format, count);
  if (count > 0) manager_groups_save(ch);
  return 1;
}

// The pattern argument, lower-cased (static).
const char* lower_pattern(const char* text, const char* if_empty = "") {
  static char pattern[MANAGER_WORD_MAX + 1];
  strncpy0(pattern, *text ? text : if_empty, MANAGER_WORD_MAX);
  lib_lower(pattern);
  return pattern;
}

const char* deleted_mark(int g) { return isdeleted(g) ? "(Del) " : ""; }

void mark_deleted(int g) {
  setlife(g, 0);
  setcached(g, 0);
  rmgroup(g);
}

// The line of showgroups and morethan.
void group_line(int ch, int g) {
  manager_replyf(ch, "[%d:%d] %s %s start=%d end=%d items=%d, upto on feed %d, days %d Pile %d %d\r\n",
                 g, group_gid(g), deleted_mark(g), group_name(g), getstart(g), getend(g),
                 getrange_shown(g), feedend(g, 0), getlife(g), gage_avg(g), gage_hash(g));
}

// killgroup and purgegroups: marks the group deleted and takes it out of
// the table.
void kill_group(int ch, int g) {
  mark_deleted(g);
  if (!removenow(g)) return;
  manager_replyf(ch, "Group deleted {%s} \r\n", group_name(g));
  imsg("Group actually deleted %s \n", group_name(g));
}

}  // namespace

bool manager_groups_save(int ch) {
  if (group_save()) return true;
  manager_refuse(ch, " Could not write active.dat, see the log\r\n");
  return false;
}

int mw_newgroup(int ch, const manager_line& m) {
  if (!m.arg1[0]) {
    manager_refuse(ch, "a group name is needed: newgroup NAME y|m [CREATOR DESCRIPTION]\r\n");
    return 1;
  }
  const char* description = lib_rest(m.line, 6);
  manager_replyf(ch, "New group {%s}, Modflag {%s}, Creator {%s}  Description {%s} \r\n", m.arg1,
                 m.arg2, m.arg3, description);
  int g = group_find(m.arg1);
  if (g >= 0 && !isdeleted(g)) manager_reply(ch, "Modifying group that already exists\r\n");
  char flag[MANAGER_WORD_MAX + 1];
  strncpy0(flag, m.arg2, MANAGER_WORD_MAX);
  lib_lower(flag);
  const char* status = std::strcmp(flag, "m") == 0 ? "m" : "y";
  if (group_create(m.arg1, m.arg3, status, description) < 0) {
    manager_refuse(ch, " Group creation failed, check ME feed\r\n");
    return 1;
  }
  // The answer waits until the slaves know it too (manager_reach): a post
  // through one right after is taken.
  manager_groups_save(ch);
  return 1;
}

int mw_rmgroup(int ch, const manager_line& m) {
  const char* pattern = lower_pattern(m.arg1);
  manager_replyf(ch, "Setting {%s} to deleted state \r\n", pattern);
  int count = 0;
  for_each_match(pattern, [&](int g) {
    wmsg("rmgroup %s \n", group_name(g));
    manager_replyf(ch, "Group Marked for delete {%s} \r\n", group_name(g));
    mark_deleted(g);
    count++;
  });
  manager_replyf(ch, "%d groups marked for delete \r\n", count);
  if (count == 0)
    manager_refuse(ch, "NO GROUPS MATCHED\r\n");
  else
    manager_groups_save(ch);
  return 1;
}

int mw_undelete(int ch, const manager_line& m) {
  const char* pattern = lower_pattern(m.arg1);
  manager_replyf(ch, "Setting {%s} to undeleted state \r\n", pattern);
  change_matching(ch, pattern, "%d groups marked for undelete \r\n", [](int g) { undelete(g); });
  return 1;
}

int mw_killgroup(int ch, const manager_line& m) {
  const char* pattern = lower_pattern(m.arg1);
  manager_replyf(ch, "Setting {%s} to deleted state \r\n", pattern);
  int count = 0;
  for_each_match(pattern, [&](int g) {
    kill_group(ch, g);
    count++;
  });
  manager_replyf(ch, "%d groups killed, we recommend you shutdown and restart torva now. \r\n",
                 count);
  if (count > 0) manager_groups_save(ch);
  return 1;
}

int mw_purgegroups(int ch, const manager_line& m) {
  const char* pattern = lower_pattern(m.arg1, "*");
  manager_replyf(ch, "Purging deleted groups matching {%s} \r\n", pattern);
  int count = 0;
  for_each_match(pattern, [&](int g) {
    if (!isdeleted(g)) return;
    kill_group(ch, g);
    count++;
  });
  manager_replyf(ch, "%d groups killed, we recommend you shutdown and restart torva now! \r\n",
                 count);
  if (count > 0) manager_groups_save(ch);
  return 1;
}

int mw_matchfeed(int ch, const manager_line&) {
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || group_me_match(group_name_lc(g))) continue;
    wmsg("matchfeed rmgroup %s \n", group_name(g));
    manager_replyf(ch, "Group Marked for delete {%s} \r\n", group_name(g));
    mark_deleted(g);
  }
  manager_groups_save(ch);
  return 1;
}

int mw_cached(int ch, const manager_line& m) {
  const char* days = m.arg2[0] ? m.arg2 : "100";
  manager_replyf(ch, "Setting {%s} to cached %s days \r\n", m.arg1, days);
  int life = lib_atoi(days);
  return change_matching(ch, m.arg1, "%d groups cached \r\n", [&](int g) {
    setlife(g, life);
    setcached(g, 1);
  });
}

int mw_uncached(int ch, const manager_line& m) {
  manager_replyf(ch, "Setting {%s} to uncached \r\n", m.arg1);
  return change_matching(ch, m.arg1, "%d groups uncached \r\n", [](int g) {
    setlife(g, 0);
    setcached(g, 0);
  });
}

int mw_xcached(int ch, const manager_line& m) {
  manager_replyf(ch, "Setting {%s} to xover cached \r\n", m.arg1);
  return change_matching(ch, m.arg1, "%d groups xover cached \r\n", [](int g) { setxover(g, 0); });
}

int mw_xuncached(int ch, const manager_line& m) {
  manager_replyf(ch, "Setting {%s} to uncached \r\n", m.arg1);
  return change_matching(ch, m.arg1, "%d groups xuncached \r\n", [](int g) { setxover(g, 50); });
}

int mw_showcached(int ch, const manager_line& m) {
  const char* pattern = m.arg1[0] ? m.arg1 : "*";
  int n = group_count();
  int shown = 0;
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || !iscached(g) || !match_list(pattern, group_name_lc(g))) continue;
    manager_replyf(ch, "%s%s start %d end %d, upto on feed %d, days %d \r\n", deleted_mark(g),
                   group_name(g), getstart(g), getend(g), feedend(g, 0), getlife(g));
    if (++shown < SHOWCACHED_MAX) continue;
    manager_reply(ch, "Only first 1000 shown\r\n");
    break;
  }
  return 1;
}

int mw_showgroups(int ch, const manager_line& m) {
  const char* pattern = m.arg1[0] ? m.arg1 : "*";
  int limit = config_bool(cfg::SHOW_ALL_OUTPUT) ? SHOWGROUPS_ALL : SHOWGROUPS_MAX;
  int n = group_count();
  int shown = 0;
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || !match_list(pattern, group_name_lc(g))) continue;
    group_line(ch, g);
    if (++shown < limit) continue;
    manager_replyf(ch, "Only first %d shown\r\n", shown);
    break;
  }
  return 1;
}

int mw_morethan(int ch, const manager_line& m) {
  int above = lib_atoi(m.arg1);
  const char* pattern = m.arg2[0] ? m.arg2 : "*";
  int n = group_count();
  int shown = 0;
  for (int g = 0; g < n && shown < MORETHAN_MAX; g++) {
    if (group_gone(g) || getrange(g) <= above || !match_list(pattern, group_name_lc(g))) continue;
    group_line(ch, g);
    shown++;
  }
  return 1;
}

int mw_showover(int ch, const manager_line& m) {
  int above = lib_atoi(m.arg1);
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || getend(g) <= above) continue;
    manager_replyf(ch, "Group %s %d \r\n", group_name(g), getend(g));
  }
  return 1;
}

int mw_delover(int ch, const manager_line& m) {
  int above = lib_atoi(m.arg1);
  if (above == 0) return 1;
  int n = group_count();
  int count = 0;
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || getend(g) <= above) continue;
    rmgroup(g);
    setend(g, 1000);
    setstart(g, 1001);
    setrange(g, 0);
    count++;
  }
  manager_replyf(ch, "Deleted %d Groups\r\n", count);
  if (count > 0) manager_groups_save(ch);
  return 1;
}

int mw_setend(int ch, const manager_line& m) {
  int end = lib_atoi(m.arg2);
  manager_replyf(ch, "Set end for groups {%s} to at least %d \r\n", m.arg1, end);
  for_each_match(m.arg1, [&](int g) {
    if (getend(g) < end) setend(g, end);
  });
  manager_groups_save(ch);
  return 1;
}

int mw_real_resetall(int ch, const manager_line&) {
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g)) continue;
    setstart(g, getend(g) + 1);
    setfeedend(g, 0, 0);
  }
  manager_groups_save(ch);
  return 1;
}

// The upto marks are article numbers: moved back, they stop at 0, where a
// fetch starts from the beginning of the group.
int mw_getold(int ch, const manager_line& m) {
  int back = lib_atoi(m.arg2[0] ? m.arg2 : "10");
  for_each_match(m.arg1, [&](int g) {
    for (int c = 0; c < UPSTREAM_COLUMNS; c++) {
      int mark = feedend(g, c) - back;
      if (mark < 0 || back > 100) mark = 0;
      setfeedend(g, c, mark);
    }
  });
  manager_groups_save(ch);
  return 1;
}

int mw_updateone(int ch, const manager_line& m) {
  int s = lib_atoi(m.arg2) - 1;
  if (s < 0) s = 0;
  const char* site_groups = suck_site_groups(s);
  char groups[600];
  strncpy0(groups, site_groups, sizeof groups - 1);
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || !iscached(g)) continue;
    const char* name = group_name_lc(g);
    if (!match_list(groups, name) || !match_list(m.arg1, name)) continue;
    manager_replyf(ch, "Queueing %s from suck%d \r\n", group_name(g), s + 1);
    suck_queue_insert(group_name(g), 1, s);
    setcatchup(g, feedend(g, s), s);
  }
  return 1;
}

int mw_read_check(int ch, const manager_line&) {
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g) || read_check(g)) continue;
    manager_replyf(ch, "CORRUPT ITEMS in %s\r\n", group_name(g));
  }
  return 1;
}
