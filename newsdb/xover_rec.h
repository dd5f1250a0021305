// Overview records: the line of tab-separated summary fields that XOVER
// sends for an article, and that XHDR and XPAT read single fields from.
//
// The field list is fixed at start: seven standard fields, then up to two
// extras named by XOVER_EXTRA1 ("Xref:" when empty) and XOVER_EXTRA2. An
// extra exists only when its name holds a colon. A record reads:
//
//   number TAB Subject TAB From TAB Date TAB Message-ID TAB References TAB
//   Bytes TAB Lines [TAB name SP value]... CR LF
//
// Every value is cleaned (CR, LF and TAB become blanks, at most 20000
// characters), so a record never holds more TABs than its fields need. The
// overview files store the same line ending in LF instead of CR LF.
//
// Headers are taken from the head only: the walk ends at the first empty
// line, so a body never supplies a value. Bytes is the article's size in
// bytes (item_size). Lines is the Lines header when it holds a plain count,
// else the body's line count when the builder was given one
// (xover_body_lines_set, as the acceptance does; xover_line_stored counts it
// from the store), else the header as it stands. Builders reuse their
// buffers: nothing is allocated per record after the first. Single-threaded.
#pragma once

struct string_object;

// Standard fields; the extras follow at index XF_EXTRA.
enum xover_field : int {
  XF_SUBJECT = 0,
  XF_FROM,
  XF_DATE,
  XF_MESSAGE_ID,
  XF_REFERENCES,
  XF_BYTES,
  XF_LINES,
  XF_EXTRA,
  XF_MAX = XF_EXTRA + 2
};

// Builds the field list from XOVER_EXTRA1 and XOVER_EXTRA2 and logs each
// extra. Called once at start; a later call builds the list again. The
// builders call it themselves when it was never called.
void xover_fields_init();
// Fields in the list: 7 plus the extras.
int xover_field_count();
// Name of field i ("Subject:", an extra's configured name), "" outside.
const char* xover_field_name(int i);

// Writes the field list to a channel: the body of LIST OVERVIEW.FMT
// (standard names, then each extra as "name" + "full", then ".").
void list_overview_fmt(int channel);
// Index of a header name in the field list (with or without its colon,
// case ignored, same length), or -1 with an info line.
int xover_field_index(const char* name);
// One field of the article's overview record, whole; "" when there is
// none. Static buffer, valid until the next call.
const char* xhdr_value(int group, int number, int index);
// The text with CR, LF and TAB as blanks, cut at 20000 characters. Static
// buffer, valid until the next call.
const char* xover_clean(const char* text);
// The count a Lines header value gives: its decimal digits (blanks around
// them allowed), at most nine; -1 for anything else.
int xover_lines_value(const char* value);
// The body line count of the article the next records are built from; -1
// (the start) when it is not known.
void xover_body_lines_set(int lines);
// The record of article `number` built from an item (the whole article or
// only its head), ending in CR LF. The string object belongs to this unit
// and is reused by the next call.
string_object* xover_line(string_object* item, int number);
// The record of a stored article built from its head (item_head's), as
// records not in a group's overview file are: when the head gives no plain
// Lines count, the body's lines are counted from the store, whatever the
// article's size (not in groups kept as heads only, whose bodies are
// elsewhere). The file may lack the record for many reasons (the article
// came before the group kept overview, its record still waits in the
// writer's write-behind, a slave reads ahead of the master), and the record
// built here is kept in the memory cache: without the count it would stay
// wrong. As xover_line otherwise.
string_object* xover_line_stored(int group, int number, string_object* head);
