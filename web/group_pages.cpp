// The web reader's group list pages.
#include "web/group_pages.h"

#include "lib/log.h"
#include "web/tpl.h"

void r_list() {
  tpl_set_common();
  tpl_show(tpl_var_get("top").c_str());
  imsg("top done\n");
}
