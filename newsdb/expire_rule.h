// Expire rules: expire.conf, the rule that holds for each group, the
// keep-or-delete decision for every group/number pair of a history line, the
// rewriting of the line for the new history, the full-text expire list and
// the split rules.
//
// expire.conf (CONFIG directory), one rule or setting per line; the first
// word is compared without regard to case, blank lines and "#" lines are
// ignored:
//   remember DAYS        a history line without groups stays DAYS after arrival
//   total MB             upto percentages below this line refer to a spool of MB
//   reserve N            kept, no effect
//   upto PERCENT groups PATTERNS [keep D] [default D] [purge D] [maxitems N]
//        [minitems N] [unread D] [split]
//                        a rule for the groups matching PATTERNS while the
//                        spool use is below PERCENT; days may be fractions
//                        (keep, default, purge); the last rule that applies
//                        and matches decides all six values of a group
// Numbers are decimal digits (expire_conf_number); one that is not refuses
// the whole file at load. A value past EXPIRE_CONF_LIMIT keeps for ever.
//   pile ...             pile rules (the store's pile expiry)
// A file holds upto lines or pile lines, never both.
//
// The rule of a group is cached per group for 560 seconds, and while the
// spool use does not drop by 2 points or more.
//
// expire.new (full-text directory, FTS_EXPIRE on): one line "%s %d\n" (group
// name, number) per wholly expired article, appended during a pass and
// renamed to expire.del at its end unless an expire.del is still there, in
// which case the next pass appends to the same expire.new. The full-text job
// takes expire.del by renaming it to expire.do.
//
// Single-threaded; the state belongs to the process that expires.
#pragma once

#include <cstdint>
#include <ctime>

// The six values that decide for one group (hours and article counts).
// 64-bit, so any value the file can hold compares as written; a value past
// EXPIRE_CONF_LIMIT is EXPIRE_FOREVER, which never lets an article go.
struct expire_rule {
  int64_t maxitems;  // an article this many numbers below the high goes (no Expires)
  int64_t minitems;  // fewer than this many below the high stays
  int64_t keep;      // hours: younger stays
  int64_t deflt;     // hours: older goes when nothing else decided
  int64_t purge;     // hours: older goes whatever its Expires (0 off)
  int64_t unread;    // hours: older goes in groups that are not cached
};
inline constexpr expire_rule EXPIRE_RULE_DEFAULTS = {10000, 0, 0, 9999999, 99999, 100000};
inline constexpr int64_t EXPIRE_FOREVER = INT64_MAX;

// Counters of a pass, zeroed when it starts (kills after every delete phase).
struct expire_counters {
  int32_t examined;   // pairs examined
  int32_t expired;    // pairs expired
  int32_t whole;      // articles wholly expired
  int32_t nogroups;   // lines without groups
  int32_t forgotten;  // lines dropped from the history
  int32_t kills;      // kill list entries since the last delete phase
};
expire_counters& expire_counts();

// Allocates the split flags and the lowest-number table once the group
// table is sized. 1.
int expire_init();
// Reads expire.conf (replacing the lines read before), empties the rule
// cache and rebuilds the pile rules. A file with a word the rule walk does
// not know, an upto line without its groups word and patterns, a keyword
// without its value, or a value that is not a valid number for its field is
// refused whole, logged with the file, line (from 1) and reason, and noted
// for the manager (conf_refusal): the rules in force stay; at the first load
// of the process the server does not start (torva_exit). 1 loaded, 0
// refused.
int expire_rules_load();
// 1 once a load was accepted in this process.
int expire_rules_loaded();
// Tests: forgets the rules and the accepted load.
void expire_rules_reset();
// Empties the per-group rule cache.
void expire_rule_cache_clear();
// The spool use (percent) that upto lines compare with; the pass sets it at
// every step, total lines change it.
void expire_use_set(int percent);
int expire_use();
// The reference use of the rule cache.
void expire_use_reference_set(int percent);
// Makes the group's rule current; expire_rule_current gives it.
void expire_rule_for_group(int group);
const expire_rule& expire_rule_current();
// At a writer's start: logs which groups an expire cuts to the built-in
// maxitems, by the upto lines that name none (or their absence). Nothing
// with pile rules, which keep no count.
void expire_rules_limit_note();
// Days of the remember line (0 without one; EXPIRE_FOREVER past the limit).
int64_t expire_remember();
// 1 delete, 0 keep, by the current rule (a negative group: 1).
int expire_decide(int group, int number, time_t arrival, time_t expiry);
// Rule expiry of one history line: decides every pair, hands the deleted
// ones to the store's kill list and writes the surviving line to the new
// history (a failed write fails the pass).
void expire_item(const char* line);
// Lists a wholly expired article in expire.new (FTS_EXPIRE on).
void expire_new_add(int group, int number);
// End of a pass: expire.new becomes expire.del unless one is still there.
void expire_new_move();
// Start-up: the split flags of the groups.
void split_rules_load();
// The group's split flag; 0 outside the table.
int expire_split_flag(int group);
// Traces the decisions of the history lines that hold the text, until the
// process ends.
void trace_expire(const char* text);

// Pile expiry of one history line: the pairs of articles in the
// deleted-article set (and, with the expire-groups pattern, of matching
// groups) take every pair of the line with them; a pair below its group's
// low number goes alone. Nothing goes to the kill list: the store removed
// the articles already. Every pair lowers its group's lowest number.
void expire_pile_item(const char* line);
// Lowest number the last pile history walk met in the group (-1 none, 0 for
// a group outside the table).
int expire_group_low(int group);
void expire_group_low_reset();
void expire_group_low_note(int group, int number);
