// The web reader's request handling: one CGI request from start to exit.
//
// Only the names that the units built so far call are declared here; until
// the request handling is built they come from web/standins.cpp.
#pragma once

// The content type of generated pages: the ini key content_type, else
// "text/html" (static text).
const char* page_content_type();
// Writes "Content-type: TYPE\n\n" unless it was written already. Every text
// that may be the first output of a page goes through here first.
void send_header_once();
