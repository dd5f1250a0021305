// The expiry of header-only groups: what the upstream no longer lists goes.
#include <algorithm>
#include <vector>

#include "lib/config.h"
#include "lib/log.h"
#include "store/db_pile.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "store/store_hooks.h"

void db_header_expire(const char* group, const int* numbers, int count, int upto) {
  int g = group_find(group);
  if (g < 0) return;
  // An empty answer is no proof that every article is gone upstream.
  if (count <= 0) {
    emsg("header: %s listed no articles upstream, nothing expired\n", group);
    return;
  }
  std::vector<int> listed(numbers, numbers + (count > 0 ? count : 0));
  std::sort(listed.begin(), listed.end());
  // The directory is walked first: deleting changes it under the iterator.
  std::vector<int> gone;
  int walked = 0;
  for (int n = db_iter_first(g); n >= 0 && walked < db_max_items(); n = db_iter_next(), walked++) {
    if (group_is_placeholder(g, n)) continue;
    if (upto >= 0 && n > upto) continue;
    if (!std::binary_search(listed.begin(), listed.end(), n)) gone.push_back(n);
  }
  bool careful = config_bool(cfg::HEADER_EXPIRE_CAREFUL);
  for (int n : gone) {
    imsg("header: Expire %s:%d\n", group_name(g), n);
    if (careful)
      delete_all(-1, g, n);
    else
      item_delete(g, n);
  }
  db_caches_clear();
}
