// Article access: heads and bodies of stored articles by group and number.
//
// Every reader of an article's text comes through here: the article
// commands, the overview builder, XHDR, the feeds, the manager. A head comes
// from the head cache when it is there, else from the store, and is checked
// before it is used and cached; a body comes from the store in pieces from a
// byte offset, so a long body is sent piece by piece.
//
// The group-download placeholder: while CACHED_HIDE is off, one article just
// below the low number of an uncached group that an upstream site carries
// (group_is_placeholder) has a made-up head (item_placeholder) and the body
// of the configuration file "nocached.body"; reading it starts the group's
// download. A group no upstream carries has none.
//
// Of a group over MAX_ITEMS only the newest MAX_ITEMS numbers are served
// (group_cut_low); older numbers read as missing, never as the placeholder.
//
// The size of the last article is one process-wide integer: the article's
// own length in bytes (head, empty line and body, without the store's record
// framing), set whenever a head is fetched (store or head cache), 10000 for
// the placeholder, and by the acceptance pipeline while it writes overview
// records. The overview's Bytes field reads it.
//
// Ownership: heads and bodies returned are string objects of this unit (or
// of the head cache or the store), valid until the next call of the same
// operation; take what you need before calling again and never keep or
// change them. Single-threaded.
#pragma once

struct string_object;

// Bytes the store adds around an article's text: its record header
// "~%08d:%010d:%06d:" and the end mark "^".
inline constexpr int ITEM_RECORD_FRAME = 29;

// The article's head (header lines, each ending in CR LF, without the blank
// line), or null.
string_object* item_head(int group, int number);
// One piece of the body from the offset, of about `length` bytes; *status
// gets the offset of the next piece, or -1 when this piece ends the body
// (also for the placeholder and on failure). A last line stored without a
// line end comes ended by CR LF (the stored text stays as it is). Null when
// the body cannot be read or fails its check.
string_object* item_body(int group, int number, int offset, int length, int* status);
// The whole body (up to 7,000,000 bytes), or null.
string_object* item_body_all(int group, int number);
// The number of lines of a stored article's body (a last line without its
// line end counts), read from the store in pieces; -1 when the store cannot
// give the body (no article there, the placeholder). The head read just
// before it leaves a short article's bytes in memory, so only a body longer
// than that is read again.
int item_body_lines(int group, int number);
// A header value of a stored article (item_header), or null without a head.
const char* item_header_of(int group, int number, const char* name);
// As item_head and item_body_all, with the article read at a store location
// text ("group:number:fid:offset:length:area:pile") for this one read.
string_object* item_head_loc(int group, int number, const char* location);
string_object* item_body_loc(int group, int number, const char* location);

// 1 when the store holds the article: its index record is not deleted and
// no cancel waits for it.
int item_stored(int group, int number);
// 1 when reading the number gives the placeholder: the group's placeholder
// number (group_is_placeholder) with no stored article there.
int item_is_placeholder(int group, int number);
// Where the article of the message-id is stored (hist_find; *group is the
// preferred group on entry); when the store no longer holds it there, the
// first other group of the history line that does. 0 when the id is unknown
// or its article was deleted and its number now reads as the placeholder.
int item_find_id(const char* id, int* group, int* number);
// A reader process (a slave, a read-only server) knows a group's articles
// as far as the master's last range notice: an article named by its id
// (the history, the master's answer) above the newest it holds of the group
// makes it read the group's index afresh (db_group_changed). 1 when it did;
// item_find_id does this itself.
int item_view_fresh(int group, int number);

// The size of the article whose head was fetched last.
int item_size();
void item_size_set(int size);
// The store's count of the group's articles, with the lowest and highest.
int item_range(int group, int* low, int* high);

// 1 when a head is fit to serve: at least 2 bytes, ending in CR LF, and its
// first line a header (a colon before any white space in the first 80
// characters, or neither). A refused head is logged and the store logs the
// article's index entry.
int item_check_head(const string_object* head, int group, int number);
// 1 when a whole body is fit to serve: longer than 1 byte and ending in CR LF.
int item_check_body(const string_object* body);
// Reads every article of the group (body, then head); 0 when one failed.
int read_check(int group);
