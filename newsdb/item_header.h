// Header values: reading one header's value out of an article or a head.
//
// The most used accessor of the server: acceptance, the NNTP commands, control
// messages, filters, feeds and the overview all take header values here. A
// header line is a name, a colon and a value, ending in CR LF; a following
// line that begins with a blank or a tab continues it.
//
// Lookups walk the head once, line by line, and stop at the first empty line
// ("\r\n", or a bare "\n") or at the end of the text: they never look into
// the body and never match a continuation line. A value is unfolded: each
// fold (the line end and the white space that opens the next line) becomes
// one blank, and a tab becomes a blank.
//
// Every result lies in one static buffer of 10000 characters plus the NUL,
// shared by all three functions and overwritten by the next call of any of
// them: copy what you keep. Nothing is allocated. Single-threaded.
#pragma once

struct string_object;

// Longest value returned, in characters.
inline constexpr int HEADER_VALUE_MAX = 10000;

// The value of the header `name` (with or without its colon, any case);
// "" when the head has no such header. When the name contains "Message-ID"
// (this case) the value is cut to its part in angle brackets ("" when none).
const char* item_header(const string_object* item, const char* name);
const char* item_header(const char* text, const char* name);

// The same on a raw bucket record, which may begin with its record header
// ("~len:number:gid:" or the older "~len:number:"); the walk starts behind
// it. A record header without its colons gives "" and an info line.
const char* getaheadraw(const char* raw, const char* name);

// 1 when the line at p is the empty line that ends a head ("\r\n", or a
// bare "\n") or the end of the text.
inline bool head_ends_at(const char* p) {
  return *p == 0 || *p == '\n' || (p[0] == '\r' && p[1] == '\n');
}

// 1 when the head (the text up to its first CR LF CR LF, all of it when it
// has none) holds a CR not followed by LF or an LF not preceded by CR.
// Anything that splits the head at such a byte (a mail, a feed, the header
// walk above) would make a header out of the rest of the value.
int head_bare_line_end(const string_object* item);

// The value of the header line at `line`: "FSRV-ERROR" when the line has no
// colon, "" when nothing follows the colon.
const char* header_value(const char* line);
