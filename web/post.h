// The web reader's post and follow-up forms and the posting itself.
//
// Only the names that the units built so far call are declared here; until
// posting is built they come from web/standins.cpp.
#pragma once

// The form for a new article (follow false) or a follow-up.
void r_post_form(bool follow);
// The quoted article of a follow-up (%%quote_body%%).
void tpl_quote_body();
// Posts the form's article (POST cmd=post).
void post_article();
