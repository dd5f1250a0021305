// The web reader's group list pages: the top page, the user's page of
// subscribed groups, the group hierarchy (the server's xtlist) and the
// groups found by name.
//
// Every name and number a server sent is HTML-escaped where a page shows
// it; groups the ini key allow refuses are never listed.
#pragma once

#include <string>

#include "web/profile.h"

// The top page: the template named by top (top.tpl), or with require_login
// the user page or the login form.
void r_list();
void r_user();
void r_listall();
void r_grpsearch();
// The rows of %%begin_groups%%, %%begin_gsearch%% and %%begin_dir%%.
void tpl_show_groups();
void tpl_show_gsearch();
void tpl_show_dir();
// GROUP for every subscription, the newest numbers written to the profile,
// and the variable unsub_list.
void user_page_groups();
// GROUP for one subscription: count, high and newest from the reply.
void group_fetch(subscription& group);
// One xtlist line as page markup ("" for nothing to show).
std::string list_line(const char* line);
