// Stand-ins for the web reader units that are not built yet. Each answers as
// a reader with no profiles, no logins and no page of its own would: the
// handlers show the top page, the block expanders write nothing.
#include <string>

#include "web/group_pages.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/profile.h"


