// The web reader's search pages: the full-text search over all groups (the
// server's xtsearch, paged by hit numbers) and the header search within one
// group (xtfind). The key and every value a page shows from the query or the
// server are escaped; the key is URL-encoded in the paging links.
//
// Single-threaded; one request per process.
#pragma once

#include <string>

// Handlers: the two forms, the searches and the paging buttons.
void r_search_form();
void r_search();
void r_search_up();
void r_search_down();
void r_find_form();
void r_find();
// The paging variables of a results page (b_prev, b_next and the button
// values).
void search_paging(long from, long to, long total, const std::string& key);
