// The web reader's logins: a POP3 server (or the news server by AUTHINFO,
// or the web server's own login) checks the password, and the login record
// in the user's profile keeps the login valid for a while.
//
// The login record (profile keys): cookie (the session secret, 128 random
// bits in hexadecimal, "" after logout), loginid (the login form's random
// id, so one form logs in once), remote_addr, login_time, tag (the tag the
// profile belongs to) and csrf (the logged-in user's form token). A login
// is valid when the request's torvaweb_session cookie equals the secret,
// the client comes from the address it logged in from (unless
// ignore_address), the tag matches the recorded one apart from letter case
// and the login is younger than login_timeout minutes.
//
// Every request that changes something carries a token (template variable
// csrf; a form field or link parameter csrf): the logged-in user's token in
// the profile, else the value of the torvaweb_form cookie. Without a token a
// request is taken when its Origin or Referer is the reader's own; a request
// whose Origin names another origin is always refused.
//
// Single-threaded; one request per process.
#pragma once

#include <string>

inline constexpr const char* LOGIN_FORM_EXPIRED = "Sorry, this form has expired, please load the page again";
inline constexpr const char* LOGIN_SESSION_ENDED = "Your session has ended; log in again";
inline constexpr const char* LOGOUT_REFUSED =
    "Sorry, you are still logged in: the logout form had expired, please log out again from this page";
inline constexpr const char* LOGIN_SESSION_COOKIE = "torvaweb_session";
inline constexpr const char* LOGIN_FORM_COOKIE = "torvaweb_form";
inline constexpr int LOGIN_POP_PORT = 110;

// True when the request's login tag has a valid login; the reason of a
// failure goes to the request's error text once a request. A tag whose
// profile holds no session (logged out, or never logged in) gives
// LOGIN_SESSION_ENDED and sets the template variable session_ended, with
// which the error page offers the login; a session used from another
// address than its own gives the address line.
bool login_check();
// The same test, quiet: the reason of a failure only in *why.
bool login_valid(std::string* why);
// When require_login is true and there is no valid login: the login page
// with "Sorry, you are not logged in", and true (the caller stops).
bool login_required();
// The login page with the text in login_error and a fresh loginid.
void login_page(const char* text);
// The one page for a request that needs a login it does not have (why, from
// login_valid): the login form, which tells why when the request named a
// login (a session that ended, timed out or moved) and says nothing to a
// visitor who has not logged in yet. An error the request queued is told
// on the form, not on a page of its own.
void login_offer(const std::string& why);
// Sets the template variable loginid to a fresh random id.
void new_loginid();
// The password check against the POP server (or AUTHINFO on the news
// connection when there is none); false with the reason in *error.
bool pop_check(const char* user, const char* password, const char* pop_host, std::string* error);
// One POP3 reply line into status_text; true when it begins with '+'.
bool read_pop(int chan);
// The login tag "USER DOMAIN".
void login_tag_set(const char* user, const char* domain);
// The token pages offer (template variable csrf); made on first use.
std::string login_token();
// The request carries the right token (or comes from the reader's own pages
// without one) and no foreign Origin.
bool login_token_ok();
// Equal texts, compared in time that does not depend on where they differ;
// an empty text never matches.
bool login_same(const std::string& a, const std::string& b);
// Forgets the request's tokens (tests).
void login_reset();

// Handlers: the login form, the login and the logout. A logout ends the
// session only with the page's token (or from the reader's own page); one
// refused keeps it open and shows the user page with LOGOUT_REFUSED.
void r_login_form();
void r_login();
void r_logout();
