// The web reader's search pages: the full-text search over all groups and
// the header search within one group.
//
// Only the names that the units built so far call are declared here; until
// the search pages are built they come from web/standins.cpp.
#pragma once

void r_search_form();
void r_search();
void r_search_up();
void r_search_down();
void r_find_form();
void r_find();
