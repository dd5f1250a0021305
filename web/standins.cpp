// Stand-ins for the web reader units that are not built yet. Each answers as
// a reader with no profiles, no logins and no page of its own would: the
// handlers show the top page, the block expanders write nothing.
#include <string>

#include "web/group_pages.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/profile.h"
#include "web/search.h"

// stand-in: search pages; the top page.
void r_search_form() { r_list(); }
void r_search() { r_list(); }
void r_search_up() { r_list(); }
void r_search_down() { r_list(); }
void r_find_form() { r_list(); }
void r_find() { r_list(); }

