// Stand-ins for the web reader units that are not built yet. Each answers as
// a reader with no profiles, no logins and no page of its own would: the
// handlers show the top page, the block expanders write nothing.
#include <string>

#include "web/article.h"
#include "web/group_pages.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/post.h"
#include "web/profile.h"
#include "web/search.h"

// stand-in: article page; the top page, no body.
void r_article() { r_list(); }
void r_next() { r_list(); }
void r_last() { r_list(); }
void tpl_show_item() {}
void tpl_show_item_image() {}

// stand-in: search pages; the top page.
void r_search_form() { r_list(); }
void r_search() { r_list(); }
void r_search_up() { r_list(); }
void r_search_down() { r_list(); }
void r_find_form() { r_list(); }
void r_find() { r_list(); }

// stand-in: post forms and posting; the top page, nothing quoted.
void r_post_form(bool) { r_list(); }
void tpl_quote_body() {}
void post_article() { r_list(); }
