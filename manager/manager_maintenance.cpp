// The second table of manager words: spool rebuilds, upgrades and imports,
// the index and bucket checks and the group-file words.
//
// The rebuilds run in the expire process. Its request is made first: only
// when it is taken are incoming articles paused and the rebuild's settings
// made, so a refused request (an expire runs already) leaves neither a pause
// that nothing would lift nor renumbered groups behind, and the manager is
// told "481 Already busy, sorry!".
#include <cstring>
#include <iterator>

#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "maint/db_rebuild.h"
#include "manager/cmdq.h"
#include "manager/expire_ctl.h"
#include "manager/manager_words.h"
#include "manager/spool_convert.h"
#include "newsdb/hist_maint.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/empty.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/group_times.h"

namespace {

// One shape for every handler, so that the table can hold them all. A handler that has nothing to
// send, or takes no argument, leaves that parameter unnamed.
typedef void (*maintenance_fn)(int ch, const char* arg1);

// One row of second_words. The name is compared exactly, handler runs for that word, and reach is
// what manager_maintenance_reach hands out for it.
struct maintenance_word {
  const char* name;
  maintenance_fn handler;
  manager_reach reach;
};

constexpr int FIXMOD_MAX = 100;

int number(const char* text) { return lib_atoi(text); }

// Asks the expire process for a special mode; true when taken.
bool requested(int ch, int (*request)()) {
  // The request is made exactly once, here, and a nonzero result means it was taken. The refusal
  // is answered below, so a caller that gets false has only to return.
  if (request()) return true;
  manager_reply(ch, "481 Already busy, sorry!\r\n");
  return false;
}

// The result is dropped because nothing is set up after the request; a refusal has been answered
// by requested already.
void mm_doupgrade(int ch, const char*) { requested(ch, expire_request_upgrade); }
void mm_group_age(int, const char*) { group_age(); }
void mm_rebuild_hist(int ch, const char*) { requested(ch, expire_request_rebuild); }
void mm_rebuild_ahist(int, const char* arg1) { rebuild_ahist(number(arg1)); }

// The request is the same one that rebuild_hist makes. What sets this word apart are the control
// and index settings made once the request is taken.
void mm_rebuild_control(int ch, const char*) {
  if (!requested(ch, expire_request_rebuild)) return;
  rebuild_set_control();
  incoming_pause(1, "Rebuilding index");
  rebuild_set_index(1);
}

// Nothing is asked of the expire process here and no pause is made: both steps go to the command
// queue, the sort behind the rebuild whose index it is to sort.
void mm_rebuild_index(int, const char*) {
  cmdq_add("rebuild_index");
  cmdq_add("resort_index");
}

void mm_rebuild_index_fast(int ch, const char*) {
  if (!requested(ch, expire_request_rebuild)) return;
  incoming_pause(1, "Rebuilding index faster");
  rebuild_set_fast(1);
}

void mm_empty_count(int ch, const char* arg1) { empty_count(ch, number(arg1)); }
// The save comes after the change, so that it takes in what was just hidden. empty_count makes no
// save.
void mm_empty_hide(int ch, const char* arg1) {
  empty_hide(ch, number(arg1));
  manager_groups_save(ch);
}
// The argument goes on as text here, while empty_hide and empty_count turn theirs into a number.
void mm_empty_unhide(int ch, const char* arg1) {
  empty_unhide(ch, arg1);
  manager_groups_save(ch);
}

// Shared by remove_lost and index_scan, which differ in scan_only alone. It is set for both, to 0
// as well as to 1, so remove_lost does not depend on what an earlier index_scan left set.
void lost_scan(int ch, int scan_only) {
  if (!requested(ch, expire_request_rebuild)) return;
  incoming_pause(1, "Removing lost items");
  rebuild_set_scan_only(scan_only);
  rebuild_set_remove_lost(1);
}
void mm_remove_lost(int ch, const char*) { lost_scan(ch, 0); }
void mm_index_scan(int ch, const char*) { lost_scan(ch, 1); }

void mm_rebuild_numbers(int ch, const char*) {
  if (!requested(ch, expire_request_rebuild)) return;
  incoming_pause(1, "Renumbering entire spool");
  rebuild_set_renumber(1);
}

void mm_rebuild_epoch(int ch, const char*) {
  if (!requested(ch, expire_request_rebuild)) return;
  incoming_pause(1, "Renumbering entire spool with item numbers restarting at 2");
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (group_gone(g)) continue;
    // A start of 3 with an end of 2 is an empty range, since the start lies one above the end. The
    // loop gives it to each group that is not gone, before renumbering is switched on below.
    setstart(g, 3);
    setend(g, 2);
  }
  rebuild_set_renumber(1);
}

// Serves rebuild_gids, rebuild_piles and rebuild_rules. They share the request, the pause and the
// regid setting; rules adds one more setting, and the reason is the text the pause carries.
void regid(int ch, const char* reason, bool rules) {
  if (!requested(ch, expire_request_rebuild)) return;
  incoming_pause(1, reason);
  if (rules) rebuild_set_rules(1);
  rebuild_set_regid(1);
}
void mm_rebuild_gids(int ch, const char*) { regid(ch, "Renumbering GID's for entire spool", false); }
void mm_rebuild_piles(int ch, const char*) { regid(ch, "Rebuild piles for entire spool", false); }
void mm_rebuild_rules(int ch, const char*) {
  regid(ch, "Rebuild piles for entire spool AND reapply rules", true);
}

// Runs no check and changes nothing: it only lists the words to use instead.
void mm_addlost(int ch, const char*) {
  manager_reply(ch, " ** Command replaced with \r\n");
  manager_reply(ch, " check_index     Check consistency of index, fix group ranges etc. (fast - 30 "
                    "sec)\r\n");
  manager_reply(ch, " check_buckets   Find any lost bucket files, correct disk usage (fast - 30 "
                    "sec)\r\n");
  manager_reply(ch, " rebuild_hist    Add any missing items to history database (slow - 1 "
                    "hours)\r\n");
  manager_reply(ch, " rebuild_index   Deletes index and rebuilds from bucket files (Destructive! "
                    "very slow - 8 hours )\r\n");
}

void mm_reindex(int ch, const char*) { requested(ch, expire_request_reindex); }

// Differs from upgrade_scan only in the 1 handed to db_import_via_store. The settings must be made
// before spool_convert_start, which takes nothing but the argument.
void mm_upgrade_check(int, const char* arg1) {
  db_import_via_store(1);
  convert_set_all_names();
  spool_convert_start(arg1);
}
void mm_upgrade_scan(int, const char* arg1) {
  db_import_via_store(0);
  convert_set_all_names();
  spool_convert_start(arg1);
}
// Mode 0 is the conversion and mode 1 the import. ms_import is an import with convert_set_ms
// added, again set before the start.
void mm_spool_convert(int, const char* arg1) {
  convert_set_mode(0);
  spool_convert_start(arg1);
}
void mm_spool_import(int, const char* arg1) {
  convert_set_mode(1);
  spool_convert_start(arg1);
}
void mm_ms_import(int, const char* arg1) {
  convert_set_mode(1);
  convert_set_ms();
  spool_convert_start(arg1);
}

// Two rows of the table lead here, fixrange and check_index.
void mm_check_index(int, const char*) { check_index(); }
void mm_check_buckets(int, const char*) { check_buckets(); }
void mm_check_bucket_ages(int, const char*) { check_bucket_ages(); }
// Reached by three spellings: group_merge, groupmerge and groups_merge.
void mm_group_merge(int, const char* arg1) { group_merge(arg1); }

void mm_group_nodup(int ch, const char*) {
  int n = nodup();
  // The group file is saved only when something was deleted; with a count of 0 it is left as it
  // is.
  if (n > 0) {
    manager_replyf(ch, "Deleted %d groups, you must stop and start torva\r\n", n);
    manager_groups_save(ch);
  } else {
    manager_reply(ch, "No duplicate groups found \r\n");
  }
}

// Turns days into seconds. The number is widened to long before it is multiplied: 30000 days are
// 2592000000 seconds, more than a 32-bit int can hold.
void mm_fixtimes(int, const char* arg1) { fixtimes(long(number(arg1)) * 86400); }

// Moderated groups (not deleted) that refused more unapproved posts than
// the limit, at most 100; fix sets them unmoderated.
void unapproved(int ch, const char* arg1, bool fix) {
  int above = number(arg1);
  // An argument of 250 becomes 100. The comparison in the loop is strict, so a group with exactly
  // 100 refused posts is then passed over and one with 101 is taken; a limit of 0 takes a group
  // from its first refusal on.
  if (above > FIXMOD_MAX) above = FIXMOD_MAX;
  int n = group_count();
  for (int g = 0; g < n; g++) {
    if (isdeleted(g) || group_refused(g) <= above) continue;
    if (fix) {
      manager_replyf(ch,
                     " Un moderating group %s which has had at least %d unapproved posts\r\n",
                     group_name(g), group_refused(g));
      setmod(g, "y");
    } else {
      manager_replyf(ch, " %s has had at least %d unapproved posts\r\n", group_name(g),
                     group_refused(g));
    }
  }
}
// The save runs once, after the whole pass. showmod makes the same pass without changing a group
// and so needs none.
void mm_fixmod(int ch, const char* arg1) {
  unapproved(ch, arg1, true);
  manager_groups_save(ch);
}
void mm_showmod(int ch, const char* arg1) {
  unapproved(ch, arg1, false);
  manager_reply(ch, "Use kestrick fixmod to set the above groups to non moderated \r\n");
  manager_reply(ch, "or check the web manual page updates.htm for other ways to correct your "
                    "active file\r\n");
}

void mm_hist_fast(int, const char*) { hist_fast(); }
void mm_hist_test(int, const char*) { hist_test(1); }

using enum manager_reach;

// In lookup order.
constexpr maintenance_word second_words[] = {
    {"doupgrade", mm_doupgrade, master},
    {"group_age", mm_group_age, master},
    {"rebuild_hist", mm_rebuild_hist, master},
    {"rebuild_ahist", mm_rebuild_ahist, master},
    {"rebuild_control", mm_rebuild_control, master},
    {"rebuild_index", mm_rebuild_index, master},
    {"rebuild_index_fast", mm_rebuild_index_fast, master},
    {"empty_count", mm_empty_count, master},
    {"empty_hide", mm_empty_hide, master},
    {"empty_unhide", mm_empty_unhide, master},
    {"remove_lost", mm_remove_lost, master},
    {"index_scan", mm_index_scan, master},
    {"rebuild_numbers", mm_rebuild_numbers, master},
    {"rebuild_epoch", mm_rebuild_epoch, master},
    {"rebuild_gids", mm_rebuild_gids, master},
    {"rebuild_piles", mm_rebuild_piles, master},
    {"rebuild_rules", mm_rebuild_rules, master},
    {"addlost", mm_addlost, master},
    {"reindex", mm_reindex, master},
    {"upgrade_check", mm_upgrade_check, master},
    {"upgrade_scan", mm_upgrade_scan, master},
    {"spool_convert", mm_spool_convert, master},
    {"spool_import", mm_spool_import, master},
    {"ms_import", mm_ms_import, master},
    {"fixrange", mm_check_index, master},
    {"check_index", mm_check_index, master},
    {"check_buckets", mm_check_buckets, master},
    {"check_bucket_ages", mm_check_bucket_ages, master},
    {"group_merge", mm_group_merge, master},
    {"groupmerge", mm_group_merge, master},
    {"groups_merge", mm_group_merge, master},
    {"group_nodup", mm_group_nodup, master},
    {"fixtimes", mm_fixtimes, master},
    {"fixmod", mm_fixmod, master},
    {"showmod", mm_showmod, master},
    {"hist_fast", mm_hist_fast, master},
    {"hist_test", mm_hist_test, master},
};

}  // namespace

// Returns 1 when the word is in the table, whatever came of it: handlers return nothing, so a
// refused request counts as handled too. A 0 means that no handler ran and nothing was answered.
int manager_maintenance(int ch, const char* word, const char* arg1) {
  for (const maintenance_word& w : second_words) {
    if (std::strcmp(w.name, word) != 0) continue;
    w.handler(ch, arg1);
    return 1;
  }
  return 0;
}

// Writes through reach only when the word is found. manager_word_reach relies on this: it presets
// its default and ignores the result.
bool manager_maintenance_reach(const char* word, manager_reach* reach) {
  for (const maintenance_word& w : second_words) {
    if (std::strcmp(w.name, word) != 0) continue;
    *reach = w.reach;
    return true;
  }
  return false;
}

// Taken from the array itself, so a new row needs no count changed elsewhere.
int manager_maintenance_count() { return int(std::size(second_words)); }

// Valid numbers run from 0 to the count less one; any other, negative ones included, gives null.
const char* manager_maintenance_word(int i) {
  return i >= 0 && i < manager_maintenance_count() ? second_words[i].name : nullptr;
}
