/*
 * Judges an article's date against a window around the clock, its lower edge set by a one-shot day
 * count or else the configuration.
 */
#include "newsdb/too_old.h"

#include <ctime>

#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/lib_time.h"
#include "lib/log.h"

namespace {

struct too_old_state {
  bool ignored = false;
  int once = 0;
};
too_old_state too_old;

}  // namespace

int too_old_check(const char* date) {
  if (too_old.ignored) return 0;
  long days = too_old.once > 0 ? too_old.once : config_num(cfg::TOO_OLD);
  // Cleared before the date is judged, so a refused article uses the count up too.
  too_old.once = 0;
  time_t t = nntp_date_parse(date ? date : "");
  time_t clock = now_last();
  if (clock == 0) clock = now();
  // With 35 days and a clock of 10000000 the limit is 6976000; a date equal to it passes.
  time_t limit = clock - static_cast<time_t>(days) * 86400;
  if (t < limit) {
    imsg("too_old %d<%d days %d\n", static_cast<int>(t), static_cast<int>(limit), static_cast<int>(days));
    return 1;
  }
  if (config_bool(cfg::FUTURE_OK) || t <= clock + 345600) return 0;
  imsg("Dated in the future, %s (%d %d %d)\n", date, static_cast<int>(t), static_cast<int>(clock),
       static_cast<int>(time(nullptr)));
  return 1;
}

void too_old_ignore() { too_old.ignored = true; }

int too_old_once(int days) {
  too_old.once = days;
  return 1;
}

// The initializer saves the earlier count before the body overwrites it.
too_old_once_scope::too_old_once_scope(int days) : before(too_old.once) { too_old_once(days); }
too_old_once_scope::~too_old_once_scope() { too_old.once = before; }
