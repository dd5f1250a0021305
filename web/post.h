// The web reader's post and follow-up forms and the posting itself.
//
// A follow-up form fetches the answered article and fills follow.tpl with
// its subject ("Re: " put in front unless it holds "re:"), the new
// References and the quoted body; every quoted text is HTML-escaped. The
// post (POST cmd=post) needs the request's form token, builds the headers
// from the form, the login and the client (every value cut at its first
// line end, so no value adds a header), takes the body from the form or a
// body template, adds the upload this request made as a base64 part and the
// user's signature, and sends it with POST: every line ends CR LF and lines
// beginning with '.' are doubled. The upload and its base64 form are removed
// on every way out of the request.
//
// Single-threaded; one request per process.
#pragma once

#include <cstdio>
#include <string>

inline constexpr const char* POST_FROM_REFUSED =
    "Sorry, your address (%s) is not a mail address: please give one such as name@example.org";

// The form for a new article (follow false) or a follow-up.
void r_post_form(bool follow);
// Reads the answered article's header lines and sets the follow-up
// variables.
void followup_headers();
// "<USER@DOMAIN>" of a valid login with the ini key post_domain; the
// fallback when there is no valid login or no post_domain (the form then
// leaves the address to the user).
std::string poster_address(const std::string& fallback);
// The address holds a local part and a domain around its last '@' (angle
// brackets around it allowed).
bool mail_address(const std::string& address);
// The quoted article of a follow-up (%%quote_body%%).
void tpl_quote_body();
// One quoted line, escaped for the page, broken at white space past
// wrap_text - 8 characters.
std::string quote_line(const std::string& line);
// The paragraph formatter's callback: "> LINE" on the page.
void quote_out(const char* line);
// Carriage returns and line feeds become blanks.
std::string line_ends_to_blanks(const std::string& text);

// Posts the form's article (POST cmd=post).
void post_article();
// Queues one line of a re-flowed body with CR LF.
void post_line_out(const char* line);
// Standard base64 of the input into 60-character lines; closes both. False
// on a read or write error.
bool attach_base64(FILE* input, FILE* output);
// With wrap_post non-zero: the first blank or tab past wrap_post + 2
// characters of a line becomes a line feed.
std::string wrap_post_text(const std::string& text);
// "<WORD>" with the text's first word holding '@', else its first word.
std::string from_address(const std::string& text);
// Path of the base64 temporary file, made on the first call of a request.
const char* attach_encode_name();
// Forgets the request's post state (tests).
void post_reset();
