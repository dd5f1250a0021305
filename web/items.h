// The web reader's item list page: one page of a group's articles from
// their overview lines, threaded and sorted.
//
// Only the names that the units built so far call are declared here; until
// the item list is built they come from web/standins.cpp.
#pragma once

// Handlers: the item list and its paging and related-items buttons.
void r_xover();
void r_up();
void r_down();
void r_related();
// Writes the rows of %%begin_item%%.
void Show_group();
