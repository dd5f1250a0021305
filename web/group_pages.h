// The web reader's group list pages: the top page, the user's page of
// subscribed groups, the group hierarchy and the groups found by name.
//
// r_list is built; the other handlers and the block expanders come from
// web/standins.cpp until the pages are built.
#pragma once

// The top page: the template named by top (top.tpl).
void r_list();
void r_user();
void r_listall();
void r_grpsearch();
// The rows of %%begin_groups%%, %%begin_gsearch%% and %%begin_dir%%.
void tpl_show_groups();
void tpl_show_gsearch();
void tpl_show_dir();
