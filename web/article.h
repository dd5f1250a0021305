// The web reader's article page and its parts.
//
// Only the names that the units built so far call are declared here; until
// the article page is built they come from web/standins.cpp.
#pragma once

// Handlers: an article, the next and the previous one.
void r_article();
void r_next();
void r_last();
// The body (%%show_item%%) and the inline image link (%%show_item_image%%).
void tpl_show_item();
void tpl_show_item_image();
