// The too-old test of incoming articles: an article's Date against TOO_OLD
// days back and a few days ahead. The acceptance asks it; a pull site's own
// limit replaces TOO_OLD for one article's store.
//
// Single-threaded; per process.
#pragma once

// The age test of an incoming article's Date text: 1 refuse (older than
// TOO_OLD days, 35 when unset, or dated more than 4 days ahead unless
// FUTURE_OK), 0 accept.
int too_old_check(const char* date);
// Switches the age test off until the process ends.
void too_old_ignore();
// The next test uses this many days. 1.
int too_old_once(int days);
// too_old_once for the tests of a scope (one article's store): a limit the
// scope did not use is not left to a later article; the limit before it
// is put back, whatever way the scope is left.
struct too_old_once_scope {
  int before;
  explicit too_old_once_scope(int days);
  ~too_old_once_scope();
  too_old_once_scope(const too_old_once_scope&) = delete;
  too_old_once_scope& operator=(const too_old_once_scope&) = delete;
};
