// Group accessors, article numbering, the shown range and the list lines.
#include "store/group_access.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "store/db_get.h"
#include "store/group_maint.h"
#include "store/header_groups.h"
#include "store/index_switch.h"
#include "store/replic.h"

namespace {

// Serves and updates per-group state by group number, on top of the table in gtab. Lookups go
// through group_count, which loads active.dat on first use, so callers need no separate load step.
// Changes to the range, status or cached letter end in group_changed, which marks the record and
// tells the slaves; life, overview age and feed marks are set without it. What readers see is
// derived rather than stored: shown_low combines the stored low mark, the placeholder and the
// MAX_ITEMS cut, and getstart, the counts, the list lines and the placeholder test share it so
// that they agree.
constexpr int REFUSED_MAX = 120;

// The record of a group number in 0 .. ngroups - 1, else null.
group_rec* rec_of(int g) {
  if (g < 0 || g >= group_count()) return nullptr;
  return gtab.recs[g];
}

bool in_range(int g) { return g >= 0 && g < group_count(); }

// rec_of, logging the operation's message (which may show the number with
// one %d) when there is no record.
group_rec* rec_or_log(int g, const char* message) {
  // g is passed to emsg even when the message has no %d; the extra argument is then ignored.
  group_rec* r = rec_of(g);
  if (!r) emsg(message, g);
  return r;
}

// Sets a field; a change marks the group changed.
void set_and_mark(int g, int32_t group_rec::*field, int n, const char* message) {
  group_rec* r = rec_or_log(g, message);
  // Storing the value already held returns early, so it neither dirties the record nor sends a
  // notice to the slaves.
  if (!r || r->*field == n) return;
  r->*field = n;
  group_changed(g);
}

// The count moved by n, unless it is to be recounted: true when it moved.
// Callers mark the group changed (once, also for the other fields they set).
bool count_add(group_rec* r, int n) {
  // A negative count means a recount is due. Adding to it would hide that: -1 plus 1 gives 0,
  // which looks like a real count, and getrange_shown would no longer ask the store.
  if (r->count < 0 || n == 0) return false;
  r->count += n;
  return true;
}

// What the slaves hold of a group: the fields group_changed tells them.
group_range_notice range_of(const group_rec* r) {
  return group_range_notice{r->low, r->high, r->count, r->cached, r->status};
}

// Compares the same five fields that group_changed sends, so a field added to that message must be
// added here too.
bool range_same(const group_range_notice& a, const group_range_notice& b) {
  return a.low == b.low && a.high == b.high && a.count == b.count && a.cached == b.cached &&
         a.status == b.status;
}

// Status and cached letters go into the line files: nothing that would end
// or split a line.
bool letter_ok(char c) { return static_cast<unsigned char>(c) > ' ' && c != 127; }

// A missing record counts as deleted. Any status other than e, d and g counts as live.
bool deleted(const group_rec* r) {
  return !r || r->status == 'e' || r->status == 'd' || r->status == 'g';
}

bool cached_hide() { return config_bool(cfg::CACHED_HIDE) != 0; }

// A group has no placeholder with CACHED_HIDE on, or when no upstream site
// carries it: the placeholder stands for a fetch from upstream, so a group
// that nothing fetches shows its stored articles alone.
bool no_placeholder(const group_rec* r) {
  return cached_hide() || !r->name || suck_site_of_group(r->name) < 0;
}

// Whether the range is shown one lower for the placeholder.
bool shows_placeholder(int g, const group_rec* r) {
  // A cached group with no fetch running shows its stored low mark; before and during the fetch
  // the placeholder takes the number below it.
  return (!iscached(g) || inupdate(g)) && !no_placeholder(r);
}

// A group over MAX_ITEMS: the store's directory keeps only its newest
// MAX_ITEMS numbers, so readers are shown and served those alone, from this
// number on; the older articles stay stored and come back when the limit is
// raised. 0 for a group within the limit. It goes by the count, not by the
// span of the numbers, which may be sparse (upstream numbering); a count
// still to be made cuts nothing.
int cut_low(const group_rec* r) {
  // With a limit of 1000, a group of low 1, high 5000 and count 3000 is cut at 5000 - 1000 + 1 =
  // 4001. With the same marks but a count of 900 the result is 0, and the whole span is shown.
  long max = db_max_items();
  long first = long(r->high) - max + 1;
  return r->count > max && first > r->low ? int(first) : 0;
}

int shown_low(int g, const group_rec* r) {
  // The cut comes first because a cut group has no placeholder: the number below the cut is a
  // stored article.
  if (int cut = cut_low(r)) return cut;
  int low = r->low;
  if (shows_placeholder(g, r)) low--;
  // A low mark of 3 is shown as 2 with the placeholder; a low mark of 0 stays 0 instead of
  // becoming -1.
  return low < 0 ? 0 : low;
}

// Feed column checks shared by feedend and setfeedend: the column to use,
// or -1 (logged) for a negative one.
int feed_column(int g, int col, int v, bool setting) {
  // Columns past the last one share column 3, so column 7 reads and writes upto[3].
  if (col > 3) return 3;
  if (col < 0) {
    if (setting)
      emsg("setfeedend faulty %d:%d=%d\n", g, col, v);
    else
      emsg("feedend faulty %d:%d\n", g, col);
    return -1;
  }
  return col;
}

// The list line of a usable group; null (logged) for a bad number or a
// slot without name, and for a deleted group.
const group_rec* list_rec(int g) {
  if (!in_range(g)) {
    emsg("group: list cmd Asked for nonexistent group %d/%d \n", g, gtab.ngroups);
    return nullptr;
  }
  const group_rec* r = gtab.recs[g];
  if (!r || !r->name) {
    emsg("group: Asked for null group %d/%d \n", g, gtab.ngroups);
    return nullptr;
  }
  // A deleted group gives null without a log entry, since listing over all slots meets such groups
  // in normal running.
  return deleted(r) ? nullptr : r;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path ? path : "", '/');
  return slash ? slash + 1 : (path ? path : "");
}

}  // namespace

// ---- Finding and counting -----------------------------------------------------

int group_count() {
  // An empty table leads to active_read on each call, which is cheap because it reads the file
  // once per process.
  if (gtab.ngroups == 0) active_read();
  if (gtab.ngroups < 0) {
    emsg("Memory corruption error, ngroups=%d\n", gtab.ngroups);
    torva_exit("Memory corrupt", __FILE__, __LINE__);
    return 0;
  }
  return gtab.ngroups;
}

int group_find(const char* name) {
  if (!name) return -1;
  // Called for its side effect: the table must be loaded before the hash is searched.
  group_count();
  char key[101];
  strncpy0(key, name, 100);
  // The name ends at the first blank or line end, so a whole line starting with a group name can
  // be passed. A name too long for the buffer is cut, but what is left is still longer than
  // GROUP_NAME_MAX and so matches no group.
  key[std::strcspn(key, " \t\r\n")] = 0;
  return group_hash_find(lib_lower(key));
}

int group_from_gid(int gid) {
  group_count();
  if (gid < 0 || gid >= gtab.gid_limit) {
    emsg("Corruption in GID's %d \n", gid);
    return -1;
  }
  // A gid within the limit that no group holds gives -1 from the map without a log entry; only a
  // gid outside the limit is logged.
  return gtab.gid_map[gid];
}

int group_gid(int g) {
  const group_rec* r = rec_of(g);
  if (!r) return 0;
  // The store files articles under the gid, so a bad one stops the server instead of being passed
  // on. A record whose gid is still -1 fails here as well: getagid must have run first.
  if (r->gid < 0 || r->gid >= gtab.gid_limit) {
    emsg("group gid is corrupt %d=%d\n", g, r->gid);
    torva_exit("Group gid is corrupt", __FILE__, __LINE__);
    return 0;
  }
  return r->gid;
}

// file and line are the caller's place, used only in the log. A bad number gives an empty string,
// not null, so the result can be printed directly; a good one gives the table's permanent copy
// with its case kept.
const char* group_name(int g, const char* file, int line) {
  if (!in_range(g)) {
    emsg("group: Invalid group number %d %s:%d\n", g, base_name(file), line);
    return "";
  }
  const group_rec* r = gtab.recs[g];
  if (!r || !r->name) {
    emsg("group: Invalid group name, should be impossible %d %s:%d\n", g, base_name(file), line);
    return "";
  }
  return r->name;
}

const char* group_name_lc(int g, const char* file, int line) {
  // One buffer serves all calls: the next call overwrites the name, so a caller that needs two
  // names at once must copy the first.
  static char lower[600];
  const group_rec* r = rec_of(g);
  if (!r || !r->name) {
    emsg("group: Invalid group numberlc %d %s:%d\n", g, base_name(file), line);
    return "";
  }
  strncpy0(lower, r->name, sizeof lower - 1);
  return lib_lower(lower);
}

// ---- Article range -------------------------------------------------------------

int getend(int g) {
  const group_rec* r = rec_or_log(g, "getend out of range \n");
  if (!r) return 0;
  return r->high;
}

int getstart(int g) {
  const group_rec* r = rec_or_log(g, "getstart out of range \n");
  if (!r) return 0;
  return shown_low(g, r);
}

// The stored low mark, without the placeholder or the MAX_ITEMS cut that getstart applies.
int getstart_raw(int g) {
  const group_rec* r = rec_of(g);
  return r ? r->low : 0;
}

int getstart_before(int g) {
  const group_rec* r = rec_of(g);
  return r ? r->low - 1 : 0;
}

int getrange(int g) {
  const group_rec* r = rec_or_log(g, "GETRANGE FATAL\n");
  if (!r) return 0;
  // The stored count as it stands, which may be -1 while a recount is due; getrange_shown resolves
  // that case.
  return r->count;
}

int getrange_shown(int g) {
  group_rec* r = rec_or_log(g, "GETRANGE FATAL\n");
  if (!r) return 0;
  bool hidden = no_placeholder(r);
  // A recount from the store is meaningful only when the stored articles are what readers get: the
  // group is cached, or it has no placeholder standing for a fetch.
  bool recount = iscached(g) || hidden;
  if (recount && r->count < 0) {
    // All the group's articles, also those beyond MAX_ITEMS: the count
    // must not shrink to what the directory keeps.
    int low = 0, high = 0;
    int n = db_item_total(g, &low, &high);
    if (n > 0) {
      // The marks are only widened to take in what the store holds. Lowering high here would let
      // getnext hand out old numbers again.
      if (low < r->low) r->low = low;
      if (high > r->high) r->high = high;
    }
    r->count = n;
    group_changed(g);
  }
  // The size of the shown span: high 5000 with a cut at 4001 gives 1000.
  if (int cut = cut_low(r)) return r->high - cut + 1;
  // While a fetch runs, the placeholder is shown beside the stored articles and counts as one
  // more: 40 articles give 41.
  if (recount) return r->count + (!hidden && inupdate(g) ? 1 : 0);
  if (r->count > 0) return r->count + 1;
  // Without a usable count the shown span stands in. A new uncached group with low 3 and high 2 is
  // shown from 2, giving 2 - 2 + 1 = 1, the placeholder alone.
  return r->high - shown_low(g, r) + 1;
}

int group_cut_low(int g) {
  const group_rec* r = rec_of(g);
  return r ? cut_low(r) : 0;
}

void setstart(int g, int n) {
  group_rec* r = rec_or_log(g, "SETSTART FATAL\n");
  if (!r) return;
  group_range_notice was = range_of(r);
  r->low = n;
  // A low mark above the high mark means an empty group, so the count is known to be 0, even if it
  // was waiting for a recount. With high 10, setstart to 11 empties the group.
  if (r->high < n) r->count = 0;
  if (!range_same(was, range_of(r))) group_changed(g);
}

void setend(int g, int n) { set_and_mark(g, &group_rec::high, n, "SETEND FATAL\n"); }

void setrange(int g, int n) { set_and_mark(g, &group_rec::count, n, "SETRANGE FATAL\n"); }

void addrange(int g, int n) {
  group_rec* r = rec_or_log(g, "ADDRANGE FATAL\n");
  if (r && count_add(r, n)) group_changed(g);
}

// Gives the next article its number, either from the upstream's list or by counting on from the
// high mark. The caller must check for the refusal codes before storing; a refusal leaves the
// marks and the count as they were.
int getnext(int g) {
  if (!in_range(g)) {
    emsg("getnext FATAL %d\n", g);
    return -1;
  }
  group_rec* r = gtab.recs[g];
  if (!r) return 0;
  r->idle_days = 0;

  const char* lower = group_name_lc(g);
  bool from_list;
  // With HEADER_GROUPS set, the groups it matches take the upstream's number and the others count
  // for themselves, unless REPLICATE is on for all. Without it, REPLICATE or replic_numbering
  // decides for every group alike.
  if (*config_str(cfg::HEADER_GROUPS))
    from_list = header_groups_match(lower) || config_bool(cfg::REPLICATE);
  else
    from_list = config_bool(cfg::REPLICATE) || replic_numbering();

  if (from_list) {
    int n = 0;
    if (!replic_find(lower, &n)) {
      emsg("Cross post problem, with replicate {%s} rejecting item %d %d\n", r->name, r->high,
           replic_count());
      if (replic_count() > 0) emsg("Original Upstream (%s:%d)\n", replic_first_name(), replic_first());
      return -1;
    }
    // A number outside the range would corrupt the group's range; one in use
    // would hide an article or be hidden by it.
    if (n < 1 || n > ARTNUM_MAX) {
      emsg("Cross post problem, with replicate {%s} bad number %d rejecting item\n", r->name, n);
      return GETNEXT_BAD_NUMBER;
    }
    // Counting on from a far placement would use the group's numbers up.
    if (replic_too_far(r->high, n)) {
      emsg("Replicate {%s} number %d is too far above the high mark %d, rejecting item\n", r->name, n,
           r->high);
      return GETNEXT_BAD_NUMBER;
    }
    if (db_number_used(g, n)) {
      emsg("Replicate {%s} number %d already used, rejecting item\n", r->name, n);
      return GETNEXT_NUMBER_USED;
    }
    // An upstream number may fall on either side of the range. For 100 to 200, number 205 raises
    // high, 95 lowers low and 150 moves neither. In a new group (low 3, high 2) number 500 raises
    // high and leaves low at 3, so the span can be far larger than the count.
    if (n > r->high) r->high = n;
    if (n < r->low) r->low = n;
    count_add(r, 1);
    group_changed(g);
    return n;
  }
  // Tested before the increment, so high cannot pass ARTNUM_MAX. A new group has high 2, so its
  // first article gets 3, which is its low mark.
  if (r->high >= ARTNUM_MAX) {
    emsg("Group %s has used every article number, rejecting item\n", r->name);
    return GETNEXT_USED_UP;
  }
  count_add(r, 1);
  r->high++;
  group_changed(g);
  return r->high;
}

int group_is_placeholder(int g, int n) {
  const group_rec* r = rec_of(g);
  // Asked for every article read: a number away from the low ends it before
  // the settings are looked at.
  if (!r || n > r->low || n < long(r->low) - 2) return 0;
  if (no_placeholder(r)) return 0;
  // The numbers below a group's newest MAX_ITEMS are stored articles.
  if (cut_low(r)) return 0;
  // Take a low mark of 10. Uncached, the range shows 9 and 9 is the placeholder. Cached with no
  // fetch running, the range shows 10, yet 9 is still recognised. Cached during a fetch, both 9
  // and 8 are.
  int s = shown_low(g, r);
  if (n == s && inupdate(g)) return 1;
  if (iscached(g)) return n == s - 1;
  return n == s;
}

// ---- Status ---------------------------------------------------------------------

void group_changed(int g) {
  group_rec* r = rec_of(g);
  if (!r) return;
  r->dirty = 1;
  gtab.readers_due = 1;
  if (!is_slave()) slave_tell_xactive(g, r->low, r->high, r->count, r->cached, r->status);
}

// Returns false without logging, and leaves *out untouched, when there is no named record.
bool group_range_now(int g, group_range_notice* out) {
  const group_rec* r = rec_of(g);
  if (!r || !r->name) return false;
  *out = range_of(r);
  return true;
}

int ismod(int g) {
  const group_rec* r = rec_or_log(g, "ismod out of range \n");
  if (!r) return 0;
  // A deleted moderated group has status e and so gives 0 here.
  return r->status == 'm';
}

int isdeleted(int g) {
  if (!in_range(g)) {
    emsg("isdeleted out of range \n");
    return 1;
  }
  return deleted(gtab.recs[g]);
}

void setmod(int g, const char* text) {
  if (!in_range(g)) {
    emsg("SETmod FATAL\n");
    return;
  }
  if (group_bounds(g)) {
    emsg("group setmod %d\n", g);
    return;
  }
  // Only the first letter of the text is used; null, empty text and '=' mean leave the status
  // alone.
  if (!text || !*text || *text == '=') return;
  // Removal needs more than the letter: removenow also takes the name out of the hash and has
  // active.gone rewritten.
  if (*text == 'g') {
    emsg("Cannot remove group with setmod() call g=%d \n", g);
    return;
  }
  if (!letter_ok(*text)) return;
  group_rec* r = gtab.recs[g];
  if (r->status != *text) {
    r->status = *text;
    group_changed(g);
  }
}

void rmgroup(int g, const char* file, int line) {
  group_rec* r = rec_of(g);
  if (!r) return;
  group_log("%s:%d rmgroup %s\n", base_name(file), line, r->name);
  char was = r->status;
  // The letter keeps whether the group was moderated: m becomes e, which undelete turns back into
  // m, while y becomes d and returns as y. The name stays in the hash, so the group can still be
  // found.
  r->status = was == 'm' ? 'e' : 'd';
  if (r->status != was) group_changed(g);
}

void undelete(int g) {
  group_rec* r = rec_of(g);
  if (!r) return;
  char was = r->status;
  r->status = was == 'e' ? 'm' : 'y';
  if (r->status != was) group_changed(g);
}

int removenow(int g) {
  group_rec* r = rec_or_log(g, "removenow out of range\n");
  if (!r) return 1;
  bool was = r->status == 'g';
  r->status = 'g';
  gtab.gone_changed = 1;
  // From here on group_find no longer finds the name, but the slot and record stay, so group
  // numbers held elsewhere remain valid.
  if (r->name) group_hash_remove(r->name, g);
  if (!was) group_changed(g);
  return 1;
}

int group_gone(int g) {
  const group_rec* r = rec_of(g);
  // Narrower than isdeleted: a group with status e or d can still be undeleted and is not gone.
  return !r || !r->name || r->status == 'g';
}

// The result is 1 for a bad number and 0 for a usable one, so callers leave when it is true.
int group_bounds(int g) {
  if (!in_range(g)) {
    emsg("group_bounds %d\n", g);
    return 1;
  }
  if (!gtab.recs[g]) {
    emsg("group_null %d\n", g);
    return 1;
  }
  return 0;
}

// ---- Life, overview and cache --------------------------------------------------------

int getlife(int g) {
  const group_rec* r = rec_or_log(g, "getlife out of range\n");
  if (!r) return 0;
  return r->life;
}

void setlife(int g, int days) {
  group_rec* r = rec_or_log(g, "setlife out of range\n");
  if (!r) return;
  // Not marked as a change: active.pat has no field for life, so it reaches the disk with a full
  // write of active.dat.
  r->life = days;
}

int getxover(int g) {
  const group_rec* r = rec_or_log(g, "getxover FATAL %d\n");
  if (!r) return 5;
  return r->xover_age;
}

void setxover(int g, int days) {
  group_rec* r = rec_or_log(g, "setxover FATAL %d\n");
  if (!r) return;
  // The field is one byte; without the clamp 300 days would wrap to 44 and look recent.
  r->xover_age = static_cast<uint8_t>(std::clamp(days, 0, 255));
}

int isxover(int g) {
  const group_rec* r = rec_or_log(g, "isxover FATAL %d\n");
  if (!r) return 0;
  return r->xover_age <= xover_days_get();
}

int xover_group_count() {
  int n = 0;
  for (int g = 0; g < group_count(); g++)
    if (gtab.recs[g] && gtab.recs[g]->xover_age <= xover_days_get()) n++;
  return n;
}

int getxsort(int g) {
  const group_rec* r = rec_of(g);
  return r ? r->xsort : 1;
}

void setxsort(int g, int v) {
  group_rec* r = rec_of(g);
  if (r) r->xsort = static_cast<uint8_t>(v);
}

int hitxover(int g) {
  if (group_bounds(g)) {
    emsg("Hitxover bad number\n");
    return 0;
  }
  group_rec* r = gtab.recs[g];
  // Small groups, and those whose count is still unknown (-1), do not have their age reset by a
  // reader.
  if (r->count > 20 && !gtab.hit_suspended) {
    // The master is told only when the age drops from above 0, so repeated reads on the same day
    // send nothing more.
    if (r->xover_age > 0) master_xhit(g);
    r->xover_age = 0;
  }
  return r->xover_age <= xover_days_get();
}

int iscached(int g) {
  const group_rec* r = rec_or_log(g, "iscached FATAL\n");
  if (!r) return 0;
  // CACHEDALL overrides the stored letter for every group that is not deleted; iscachedreal
  // ignores the setting.
  if (config_bool(cfg::CACHEDALL)) return !deleted(r);
  return r->cached == 'c';
}

int iscachedreal(int g) {
  const group_rec* r = rec_or_log(g, "iscached FATAL\n");
  if (!r) return 0;
  return r->cached == 'c' && !deleted(r);
}

void setcached(int g, int on) {
  if (!in_range(g)) {
    emsg("SETCACHED FATAL\n");
    return;
  }
  group_rec* r = gtab.recs[g];
  if (!r) return;
  // A read-only server does not write active.dat, so it passes the request on through
  // readers_setcached. Testing the old letter first limits this to the moment the group turns
  // cached.
  if (is_reader() && !is_slave() && on && r->cached != 'c') {
    imsg("Readonly setcached %s\n", r->name);
    readers_setcached(g);
  }
  r->cached = on ? 'c' : 'n';
  group_changed(g);
}

void setcached_raw(int g, char letter) {
  group_rec* r = rec_or_log(g, "SETCACHED FATAL\n");
  if (!r) return;
  if (!letter_ok(letter) || r->cached == letter) return;
  r->cached = letter;
  group_changed(g);
}

void setcached_from_slave(int g) {
  group_rec* r = rec_of(g);
  if (!r) return;
  imsg("setcached hit from readonly slave (%s) \n", r->name);
  // Must come before setcached: once the letter is c, iscached is true and the fetch would not be
  // queued. Setting the update mark keeps a second hit from queueing it again.
  if (!iscached(g) && !inupdate(g)) {
    suck_queue_anyone(r->name, 0, __FILE__, __LINE__);
    setinupdate(g, 1);
  }
  int life = static_cast<int>(config_num(cfg::LIFE));
  if (r->life < life) r->life = life;
  setcached(g, 1);
}

void group_cache_on_slave(int g) {
  if (!is_slave()) return;
  group_rec* r = rec_of(g);
  if (!r) return;
  int life = static_cast<int>(config_num(cfg::LIFE));
  // Renews only once life has fallen below half of LIFE, so the master is not told on each read.
  // With LIFE 10 the limit is (10 + 1) / 2 = 5: a life of 5 returns, a life of 4 is set back to
  // 10.
  if (r->life >= (life + 1) / 2) return;
  r->life = life;
  setcached(g, 1);
  master_xcached(g);
}

int inupdate(int g) {
  if (g < 0) {
    imsg("In update, g = %d\n", g);
    return 0;
  }
  // Checked against the capacity, which is the size of in_update, and not against ngroups. It does
  // not load the table; before the array exists the answer is 0.
  if (g >= gtab.max_groups || !gtab.in_update) return 0;
  return gtab.in_update[g];
}

void setinupdate(int g, int v) {
  if (g < 0 || g >= gtab.max_groups || !gtab.in_update) {
    emsg("Inupdate failed [%d] = %d\n", g, v);
    return;
  }
  gtab.in_update[g] = v;
}

int group_ready(int g) { return !inupdate(g) && iscached(g); }

int group_cached_or_updating(int g) { return inupdate(g) || iscached(g); }

int is_cached_hide() { return cached_hide(); }

int xover_days_get() {
  // Kept after the first positive value, so a later change of the setting is not seen; while it is
  // zero or less it is looked up each time.
  if (gtab.xover_days <= 0) gtab.xover_days = static_cast<int>(config_num(cfg::XOVER_DAYS));
  return gtab.xover_days;
}

void group_nouse(int v) { gtab.nouse = v; }

void hitxover_suspend(int v) { gtab.hit_suspended = v; }

// ---- Counters and marks -----------------------------------------------------------

int group_refused(int g) {
  const group_rec* r = rec_of(g);
  return r ? r->refused : 0;
}

void group_refused_add(int g) {
  group_rec* r = rec_of(g);
  // The cap keeps the one-byte counter from wrapping back to 0.
  if (r && r->refused < REFUSED_MAX) r->refused++;
}

int group_fetch_started(int g) {
  group_rec* r = rec_of(g);
  if (!r) return 1;
  // Tests and sets in one call: the first caller gets 0 and may start the fetch, later ones get 1.
  // A bad number also gives 1, so nothing is started for it.
  int was = r->fetch_started;
  r->fetch_started = 1;
  return was;
}

void group_add_received(int g, long bytes) {
  group_rec* r = rec_of(g);
  // Counted in whole hundreds per call: 250 bytes add 2.
  if (r) r->received += static_cast<int32_t>(bytes / 100);
}

int feedend(int g, int col) {
  const group_rec* r = rec_or_log(g, "FEEDEND FATAL\n");
  if (!r) return 0;
  col = feed_column(g, col, 0, false);
  return col < 0 ? 0 : r->upto[col];
}

void setfeedend(int g, int col, int v) {
  group_rec* r = rec_or_log(g, "SETFEEDEND FATAL\n");
  if (!r) return;
  col = feed_column(g, col, v, true);
  if (col >= 0) r->upto[col] = v;
}

void setfeedend_max(int g, int col, int v) {
  group_rec* r = rec_or_log(g, "SETFEEDEND FATAL\n");
  if (!r) return;
  col = feed_column(g, col, v, true);
  // Moves the mark forward only, where setfeedend can also move it back.
  if (col >= 0 && v > r->upto[col]) r->upto[col] = v;
}

// The column is ignored: a group has one catch-up mark, and usecatchup applies it to the column it
// is given.
void setcatchup(int g, int, int v) {
  group_rec* r = rec_or_log(g, "SETCATCHUP FATAL\n");
  if (!r) return;
  r->catchup = v;
}

void usecatchup(int g, int col) {
  group_rec* r = rec_or_log(g, "USECATCHUP FATAL\n");
  if (!r) return;
  int mark = feedend(g, col);
  // A feed mark must not go back, or articles already passed would be offered again. With the mark
  // at 80, a catch-up of 50 is ignored and one of 100 is taken.
  if (r->catchup < mark) {
    emsg("group: Ignoring catchup value group %s [%d] fend %d > catchup %d \n", r->name, col, mark,
         r->catchup);
    return;
  }
  // feedend mapped only its own copy of the column, so it must be mapped again before it indexes
  // upto. A negative column ends here.
  col = feed_column(g, col, r->catchup, true);
  if (col < 0) return;
  r->upto[col] = r->catchup;
  wmsg("group: Catching up group %s fend %d \n", r->name, r->catchup);
}

// ---- Lists -------------------------------------------------------------------------

const char* group_list_line(int g) {
  // Overwritten by the next call, so the line must be used or copied first. The other two list
  // functions have buffers of their own.
  static char line[200];
  const group_rec* r = list_rec(g);
  if (!r) return "";
  std::snprintf(line, sizeof line, "%s %d %d %c\r\n", r->name, r->high, shown_low(g, r), r->status);
  return line;
}

const char* group_list_line_count(int g) {
  static char line[200];
  const group_rec* r = list_rec(g);
  if (!r) return "";
  int low = shown_low(g, r);
  int shown = getrange_shown(g);
  std::snprintf(line, sizeof line, "%s %d %d %c %d\r\n", r->name, r->high, low, r->status, shown);
  return line;
}

// Works from the record alone, without the store recount that group_list_line_count may trigger,
// so listing does not change the table.
const char* group_tlist_line(int g) {
  static char line[200];
  const group_rec* r = list_rec(g);
  if (!r) return "";
  int low = shown_low(g, r);
  int count = r->count >= 0 ? r->count : r->high - low + 1;
  if (cut_low(r))
    count = r->high - low + 1;
  else if (shows_placeholder(g, r))
    count++;
  std::snprintf(line, sizeof line, "%s %d %d %c %d\r\n", r->name, r->high, low, r->status, count);
  return line;
}

void group_sort() {
  if (!gtab.sort_needed) return;
  gtab.sort_needed = 0;
  imsg("Group sort\n");
  int n = group_count();
  for (int i = 0; i < n; i++) gtab.sort_index[i] = i;
  auto name_of = [](int g) { return gtab.recs[g] && gtab.recs[g]->name ? gtab.recs[g]->name : ""; };
  // Plain byte order, so upper case sorts before lower case. Slots without a name compare as empty
  // and come first; removed groups keep their place in the index.
  std::sort(gtab.sort_index, gtab.sort_index + n,
            [&](int a, int b) { return std::strcmp(name_of(a), name_of(b)) < 0; });
  imsg("Group sort done\n");
}

// i is a position in name order, not a group number. Sorting happens here on demand, and -1 past
// the end lets a caller walk the list until it stops.
int group_sorted(int i) {
  group_sort();
  if (i < 0 || i >= gtab.ngroups) return -1;
  return gtab.sort_index[i];
}

// Finds the group of an article's spool path. "/var/spool/news/comp/lang/c/123" becomes
// ".var.spool.news.comp.lang.c.123", loses its last part, the article, and what follows
// "spool.news" is looked up as "comp.lang.c".
int group_from_path(const char* path) {
  if (!path) return -1;
  char copy[600];
  strncpy0(copy, path, sizeof copy - 1);
  char* last = nullptr;
  for (char* p = copy; *p; p++) {
    if (*p == '/' || *p == '\\') {
      *p = '.';
      last = p;
    }
  }
  if (!last) return -1;
  *last = 0;
  lib_lower(copy);
  // Order matters, as the first word found decides. "news.old" must come before "news": otherwise
  // "/news/old/comp/x/5" would be looked up as "old.comp.x".
  for (const char* word : {"spool.news", "spool.torva", "news.old", "news", "torva"}) {
    const char* at = std::strstr(copy, word);
    if (!at) continue;
    const char* rest = at + std::strlen(word);
    // Steps over the separator after the word, unless the path ends there.
    if (*rest) rest++;
    return group_find(rest);
  }
  return -1;
}

int group_me_match(const char* name) { return feed_me_accepts(name); }
