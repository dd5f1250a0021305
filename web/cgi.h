// The web reader's CGI input: the query string, the POST body (URL-encoded
// or multipart/form-data with an uploaded file) and the cookies.
//
// Two tables of name and value pairs: `query_table` from QUERY_STRING and
// `form_table` from the body, each in input order, at most 1000 pairs; the
// first pair of a name wins, names compare exactly. A pair is decoded by
// turning '+' into a blank and then %xx escapes into bytes ('%' without two
// hexadecimal digits stays as it is); the name is before the first '='.
//
// Limits (outside input): a query string is cut at 9999 characters, a pair
// at 1999 and a name at 599; pairs past the 1000th are dropped. A URL-encoded
// body over CGI_FORM_MAX bytes is refused whole (error on the log and the
// page, empty form table). A multipart text value keeps about 65600
// characters. An upload over CGI_UPLOAD_MAX bytes is refused: its file is
// emptied and the error goes to the log and the page.
//
// An upload is written to a file that this unit creates (mode 0600, never
// an existing file) in the profile directory, named from "atXXXXXX"; the
// file name the browser sent is only kept as a text. The file outlives the
// request's reading: the post handler deletes it.
//
// Texts returned as const char* stay valid until the tables are filled
// again. Single-threaded; one request per process.
#pragma once

#include <string>

inline constexpr int CGI_PAIRS_MAX = 1000;
inline constexpr int CGI_NAME_MAX = 599;
inline constexpr int CGI_PAIR_MAX = 1999;
inline constexpr int CGI_QUERY_MAX = 9999;
inline constexpr int CGI_LINE_MAX = 400;            // multipart line reads
inline constexpr int CGI_TEXT_MAX = 65600;          // multipart text collected
inline constexpr long CGI_FORM_MAX = 1L << 20;      // URL-encoded body
inline constexpr long CGI_UPLOAD_MAX = 8L << 20;    // bytes of one uploaded file
// A request body above this is refused unread: one upload and its form.
inline constexpr long CGI_REQUEST_MAX = 9L << 20;
// Text fields of one multipart body together.
inline constexpr long CGI_TEXTS_MAX = 1L << 20;
inline constexpr int CGI_COOKIE_MAX = 5000;

// The environment variable, "" when unset.
const char* cgi_getenv(const char* name);
// Fills query_table from QUERY_STRING.
void cgi_parse_query();
// Value of the first query pair of that name, "" when none.
const char* cgi_query_var(const char* name);
// Fills form_table from standard input: CONTENT_LENGTH bytes at most,
// URL-encoded or multipart as CONTENT_TYPE says.
void cgi_read_post();
// Value of the first form pair of that name, "" when none.
const char* cgi_form_var(const char* name);
// Adds a multipart text field: the value loses the line end of the part's
// last line. An empty name adds nothing.
void cgi_addvar(const char* name, const std::string& value);
// Value of the cookie of that name in HTTP_COOKIE, "" when none.
std::string cookie_get(const char* name);
// Decodes the %xx escapes in place.
void cgi_unescape(std::string& text);
// Value of the parameter name (any case) in a header value such as
// 'form-data; name="x"': a quoted value runs to the next double quote, an
// unquoted one ends at a blank, ';', ',' or line end. "" when absent.
std::string mime_param_value(const char* header, const char* name);

// Path of the upload's temporary file, made on the first call of a request
// ("" when none can be made: no profile directory, or no free name).
const char* attach_fname_mask();
// Whether attach_fname_mask made its file in this request (an upload came).
bool attach_fname_made();
// From a pattern ending in six X: creates a new empty file (never an existing
// one) named by a letter A to Z and the process number in six hexadecimal
// digits, and returns its path; "" when none can be made.
std::string temp_file_name(const char* pattern);
// The upload's file name as the browser sent it and its content type.
const char* upload_file_name();
const char* upload_content_type();

// Empties both tables and the upload record, and forgets the temporary file
// name (a new request in the same process: tests).
void cgi_reset();
