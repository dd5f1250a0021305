// One part of an article alone, decoded, for the image and download links of
// the article page (web/article.h), and the decoders it and the page use.
//
// The reply's header is made here, never copied from the article: a content
// type from a short list of types a browser only displays (image/gif,
// image/jpeg, image/png, image/bmp, text/plain, any letter case), any other
// type as application/octet-stream with a Content-Disposition attachment
// naming the cleaned file name; then "X-Content-Type-Options: nosniff",
// "Content-Security-Policy: sandbox" and "Content-length: N". The decoded
// part is sent whole however large; an article without the wanted part gets
// a length of 0 and no data.
//
// Single-threaded; the article is in news_reply.
#pragma once

#include <string>
#include <string_view>

// A part's transfer encoding.
enum class part_coding { none, qp, base64 };

// Part 1 and up: the MIME part; 99: the body, base64; 100: the first
// uuencoded file; 200: the first image part.
void article_part_send(int part);
// Standard MIME base64 into out; the byte count, or -1 for a character
// outside the alphabet.
long base64_decode(std::string_view text, std::string& out);
// One uuencoded line appended to out; the byte count.
long uu_decode_line(std::string_view line, std::string& out);
// The decoded bytes of one base64 line ("" when it is not valid base64).
std::string base64_line_text(std::string_view line);
// One quoted-printable line decoded: "=XX" becomes its byte, a line ending
// in '=' joins the next (no line feed), any other line ends with one.
std::string qp_line_text(std::string_view line);
// One data line of a text part decoded by its encoding, with its line feed
// (none after a quoted-printable soft break or base64 data).
std::string part_line_decode(std::string_view line, part_coding how);
// The rest of the article from the line reader's place, decoded line by
// line, as one text.
std::string part_rest_decode(part_coding how);
