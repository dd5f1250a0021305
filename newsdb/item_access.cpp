#include "newsdb/item_access.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "newsdb/head_cache.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "newsdb/item_manage.h"
#include "newsdb/xover_expire.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/index_switch.h"

namespace {

constexpr int PLACEHOLDER_SIZE = 10000;
constexpr int WHOLE_BODY = 7000000;
constexpr int HEAD_SCAN = 80;  // characters of a head's first line checked
constexpr int LINES_PIECE = 256000;  // bytes of a body read at a time to count its lines

string_object* head_result = nullptr;
string_object* body_result = nullptr;
int last_size = 0;
bool at_location = false;  // the read names its store location

// A number below a big group's newest MAX_ITEMS is not served to readers.
// A read at a location (a feed's queue) does not go through the group's
// directory, so what was queued is still sent.
bool cut_off(int g, int n) { return !at_location && n < group_cut_low(g); }

string_object* lazy(string_object** s) {
  if (!*s) *s = str_new();
  return *s;
}

bool bad_group(int g) { return g < 0 || g >= group_count(); }

// Starts the download of a group whose placeholder is read, unless it is
// cached or on its way already. A numbered slave asks its master, which owns
// the download queue; the head and the body path both do, so that a slave
// never marks a group as downloading without a download behind it.
void start_download(int g) {
  if (inupdate(g) || iscached(g)) return;
  if (is_slave()) {
    group_cache_on_slave(g);
    return;
  }
  suck_queue_anyone(group_name(g), 0, __FILE_NAME__, __LINE__);
  setinupdate(g, 1);
}

bool ends_crlf(const char* p, int len) { return len >= 2 && p[len - 2] == '\r' && p[len - 1] == '\n'; }

// A body whose last line has no line end (a local post, mail or rnews
// article stored as it came) is handed out with that line ended, so that
// what follows it (a reply's "." line, the next article of a feed) starts
// a line of its own. The stored text is left as it is. A piece ending in a
// bare LF is left to the body check.
string_object* last_line_ended(string_object* piece, string_object* result) {
  int len = str_len(piece);
  if (len == 0 || str_data(piece)[len - 1] == '\n') return piece;
  str_copy(result, piece);
  str_append(result, str_data(piece)[len - 1] == '\r' ? "\n" : "\r\n");
  return result;
}

int count_lf(std::string_view text) {
  int n = 0;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))); p++)
    n++;
  return n;
}

// The lines of a body read through the body pieces of the store.
int body_lines_by_pieces(int g, int n) {
  int lines = 0;
  char last = '\n';
  for (int offset = 0;;) {
    int next = -1;
    string_object* piece = db_get_body(g, n, offset, LINES_PIECE, &next);
    if (!piece) return -1;
    std::string_view text = str_view(piece);
    lines += count_lf(text);
    if (!text.empty()) last = text.back();
    if (next < 0) break;
    offset = next;
  }
  return last == '\n' ? lines : lines + 1;
}

}  // namespace

int item_stored(int g, int n) {
  const mrec* m = db_index_entry(g, n);
  return m && m->length > 0 && !db_is_cancelled(g, n);
}

// The placeholder's number never hides a stored article (a low mark that
// an older fault moved past one): the store is asked first.
int item_is_placeholder(int g, int n) {
  return group_is_placeholder(g, n) && !item_stored(g, n);
}

int item_view_fresh(int group, int number) {
  if (!is_reader() || bad_group(group) || item_stored(group, number)) return 0;
  int low = 0, high = 0;
  if (db_item_range(group, &low, &high) > 0 && number <= high) return 0;
  db_group_changed(group);
  return 1;
}

int item_find_id(const char* id, int* group, int* number) {
  if (!hist_find(id, group, number)) return 0;
  const char* placeholder = config_str(cfg::PLACEHOLDER_ID);
  if (*placeholder && std::strcmp(id, placeholder) == 0) return 1;
  if (!item_stored(*group, *number) && !(item_view_fresh(*group, *number) && item_stored(*group, *number))) {
    // Deleted from the group the history names first (a manager's killone):
    // a cross-post elsewhere may still hold it.
    const char* line = hist_exists(id);
    for (const char* name = line ? hist_groupfirst(line) : nullptr; name; name = hist_groupnext()) {
      int g = group_find(name);
      int n = hist_groupnum();
      if (g >= 0 && item_stored(g, n)) {
        *group = g;
        *number = n;
        return 1;
      }
    }
  }
  // The history keeps where a deleted article was filed; once the group's
  // low moved past it, its number reads as the placeholder.
  return !item_is_placeholder(*group, *number);
}

int item_size() { return last_size; }
void item_size_set(int size) { last_size = size; }

string_object* item_head(int g, int n) {
  trace_mark(__FILE_NAME__, __LINE__);
  if (bad_group(g)) {
    emsg("item: Bad group number for head %d %d \n", g, n);
    return nullptr;
  }
  string_object* result = lazy(&head_result);
  str_reset(result);
  if (cut_off(g, n)) return nullptr;
  if (string_object* cached = head_cache_get(g, n)) return cached;

  if (item_is_placeholder(g, n)) {
    // The overview rewrite reads every head of a group; it must not start
    // downloads as it passes a placeholder.
    if (!xover_expire_busy()) start_download(g);
    item_placeholder(result, g);
    last_size = PLACEHOLDER_SIZE;
    return result;
  }

  string_object* stored = db_get_head(g, n);
  if (!stored) {
    // Only the real low moves: a shown low above it (a group over
    // MAX_ITEMS) must not push older stored articles out of reach. Only
    // the writer moves it, and its slaves hear of it: a reader's own view
    // may lag the writer's, and a low of its own would answer readers
    // unlike every other process.
    if (!is_reader() && n == getstart(g) && n == getstart_raw(g)) {
      setstart(g, n + 1);
      setrange(g, -1);
      imsg("Correcting group start {%s} %d\n", group_name(g), n + 1);
    }
    return nullptr;
  }
  int record = db_last_len();
  last_size = record > ITEM_RECORD_FRAME ? record - ITEM_RECORD_FRAME : 0;
  str_copy(result, stored);
  if (!item_check_head(result, g, n)) return nullptr;
  head_cache_put(result, g, n, last_size);
  return result;
}

string_object* item_body(int g, int n, int offset, int length, int* status) {
  *status = -1;
  string_object* result = lazy(&body_result);
  str_reset(result);
  if (bad_group(g)) {
    emsg("item: Bad group number %d %d \n", g, n);
    return nullptr;
  }
  if (cut_off(g, n)) return nullptr;
  if (item_is_placeholder(g, n)) {
    start_download(g);
    str_load_file(result, config_path("nocached.body"));
    if (config_bool(cfg::NO_QUEUE)) {
      if (config_bool(cfg::HIDE_QUEUE))
        suck_status_long(result, group_name(g));
      else
        suck_status(result);
    }
    return result;
  }
  string_object* piece = db_get_body(g, n, offset, length, status);
  if (!piece) {
    *status = -1;
    return nullptr;
  }
  if (*status < 0) {
    piece = last_line_ended(piece, result);
    if (!item_check_body(piece)) return nullptr;
  }
  return piece;
}

string_object* item_body_all(int g, int n) {
  int status = -1;
  return item_body(g, n, 0, WHOLE_BODY, &status);
}

int item_body_lines(int g, int n) {
  if (bad_group(g) || cut_off(g, n)) return -1;
  // The record is read in pieces from its start, so a short article comes
  // from the bytes its head read left, and nothing is copied twice; the
  // lines are the body's LFs, and one more for a last line without its end.
  int record = 0;
  int lines = 0;
  bool in_body = false;
  char last = '\n';
  for (int b = 0;;) {
    string_object* piece = db_get(g, n, b, LINES_PIECE, &record);
    if (!piece || str_len(piece) == 0) return -1;
    std::string_view text = str_view(piece);
    b += int(text.size());
    if (b >= record) text.remove_suffix(1);  // the record's end mark
    if (!in_body) {
      // A head longer than a piece is not met here: such an article is
      // counted from its body pieces instead.
      size_t blank = text.find("\r\n\r\n");
      if (blank == std::string_view::npos) return body_lines_by_pieces(g, n);
      text.remove_prefix(blank + 4);
      in_body = true;
    }
    lines += count_lf(text);
    if (!text.empty()) last = text.back();
    if (b >= record) break;
  }
  return last == '\n' ? lines : lines + 1;
}

const char* item_header_of(int g, int n, const char* name) {
  string_object* head = item_head(g, n);
  if (!head) return nullptr;
  return item_header(head, name);
}

string_object* item_head_loc(int g, int n, const char* location) {
  db_parse_location(location);
  at_location = true;
  string_object* head = item_head(g, n);
  at_location = false;
  db_parse_location(nullptr);
  return head;
}

string_object* item_body_loc(int g, int n, const char* location) {
  db_parse_location(location);
  at_location = true;
  string_object* body = item_body_all(g, n);
  at_location = false;
  db_parse_location(nullptr);
  return body;
}

int item_range(int g, int* low, int* high) { return db_item_range(g, low, high); }

int item_check_head(const string_object* head, int g, int n) {
  int len = head ? str_len(head) : 0;
  if (len < 2) {
    emsg("Retrieved item with nothing in its head? \n");
    return 0;
  }
  const char* p = str_data(head);
  if (!ends_crlf(p, len)) {
    for (int i = -1; i <= 1; i++) {
      int at = len - 2 + i;
      imsg("Byte [%d]  %d\n", i, at >= 0 ? int(static_cast<unsigned char>(p[at])) : 0);
    }
    emsg("FATAL: Retrieved item head did not end with CRLF, throwing it away \n");
    return 0;
  }
  for (int i = 0; i < HEAD_SCAN && i < len; i++) {
    char c = p[i];
    if (c == ':') return 1;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      char first[HEAD_SCAN + 1];
      std::snprintf(first, sizeof first, "%.*s", HEAD_SCAN, p);
      emsg("Retrieved head did not contain any colon, %s:%d {%s} \n", group_name(g), n, first);
      db_report_corrupt(g, n);
      return 0;
    }
  }
  return 1;
}

int item_check_body(const string_object* body) {
  int len = body ? str_len(body) : 0;
  if (len <= 1) {
    wmsg("Retrieved item with nothing in it? %d bytes\n", len);
    return 0;
  }
  const char* p = str_data(body);
  if (!ends_crlf(p, len)) {
    char tail[3] = {p[len - 2], p[len - 1], 0};
    emsg("Retrieved item did not end with CRLF, throwing it away {%s} \n", tail);
    return 0;
  }
  return 1;
}

int read_check(int g) {
  imsg("Read check group %s\n", group_name(g));
  int result = 1;
  int limit = db_max_items();
  int i = 0;
  for (int n = db_iter_first(g); n >= 0 && i < limit; n = db_iter_next(), i++) {
    // Both parts are read, so a damaged head of a readable body is reported too.
    bool body_ok = item_body_all(g, n) != nullptr;
    bool head_ok = item_head(g, n) != nullptr;
    for (bool ok : {body_ok, head_ok}) {
      if (ok) continue;
      emsg("Read failed %s:%d\n", group_name(g), n);
      result = 0;
    }
  }
  return result;
}
