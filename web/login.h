// The web reader's logins: a POP3 server (or the news server, or the web
// server) checks the password, and the login record in the user's profile
// keeps the login valid from the same address for a while.
//
// Only the names that the units built so far call are declared here; until
// the logins are built they come from web/standins.cpp.
#pragma once

// True when the request's login tag has a valid login.
bool login_check();
// Handlers: the login form, the login and the logout.
void r_login_form();
void r_login();
void r_logout();
