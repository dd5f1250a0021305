// Overview records: the field list, the record builder and field lookups.
#include "newsdb/xover_rec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/xover_file.h"
#include "store/group_access.h"
#include "store/header_groups.h"

namespace {

constexpr int VALUE_SIZE = 20000;  // per field, terminator included
constexpr int CLEAN_MAX = 20000;   // characters kept by xover_clean

constexpr const char* standard_names[XF_EXTRA] = {
    "Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:"};

struct field_list {
  bool built = false;
  int count = XF_EXTRA;
  const char* names[XF_MAX] = {};
  size_t lengths[XF_MAX] = {};
  char* extras[2] = {};  // mem_strdup copies behind names[XF_EXTRA ..]
};

field_list fields;

// Working memory of the builder, made at the first record.
char* values[XF_MAX] = {};
string_object* record = nullptr;
int body_lines = -1;  // of the article records are built from, -1 unknown

void ensure_fields() {
  if (!fields.built) xover_fields_init();
}

void ensure_buffers() {
  if (record) return;
  for (char*& v : values) v = static_cast<char*>(MEM_ALLOC(VALUE_SIZE, MK_ITEM));
  record = str_new();
}

// The field whose name begins the line (case-sensitive, colon included), or
// -1. Bytes is computed, never taken from a header.
int field_of_line(const char* line, size_t room) {
  for (int i = 0; i < fields.count; i++) {
    if (i == XF_BYTES) continue;
    size_t n = fields.lengths[i];
    if (n <= room && std::memcmp(line, fields.names[i], n) == 0) return i;
  }
  // The old spelling counts as the Message-ID header too.
  if (room >= 11 && std::memcmp(line, "Message-Id:", 11) == 0) return XF_MESSAGE_ID;
  return -1;
}

void append_clean(const char* text) { str_append(record, xover_clean(text)); }

}  // namespace

void xover_fields_init() {
  for (char*& e : fields.extras) {
    mem_strfree(e, SK_ITEM);
    e = nullptr;
  }
  fields.count = XF_EXTRA;
  for (int i = 0; i < XF_EXTRA; i++) fields.names[i] = standard_names[i];
  const char* wanted[2] = {config_str(cfg::XOVER_EXTRA1), config_str(cfg::XOVER_EXTRA2)};
  if (!wanted[0][0]) wanted[0] = "Xref:";
  for (const char* name : wanted) {
    if (!std::strchr(name, ':')) continue;
    int slot = fields.count - XF_EXTRA;
    fields.extras[slot] = mem_strdup(name, SK_ITEM);
    fields.names[fields.count++] = fields.extras[slot];
    imsg("Extra xover field {%s} \n", name);
  }
  for (int i = 0; i < fields.count; i++) fields.lengths[i] = std::strlen(fields.names[i]);
  fields.built = true;
}

int xover_field_count() {
  ensure_fields();
  return fields.count;
}

const char* xover_field_name(int i) {
  ensure_fields();
  return (i < 0 || i >= fields.count) ? "" : fields.names[i];
}

void list_overview_fmt(int channel) {
  ensure_fields();
  char line[700];
  for (int i = 0; i < fields.count; i++) {
    std::snprintf(line, sizeof line, i < XF_EXTRA ? "%s\r\n" : "%sfull\r\n", fields.names[i]);
    chan_puts(channel, line);
  }
  chan_puts(channel, ".\r\n");
}

int xover_field_index(const char* name) {
  ensure_fields();
  char wanted[600];
  strncpy0(wanted, name, 590);
  if (!std::strchr(wanted, ':')) std::strcat(wanted, ":");
  size_t n = std::strlen(wanted);
  for (int i = 0; i < fields.count; i++)
    if (fields.lengths[i] == n && lib_strncasecmp(fields.names[i], wanted, long(n)) == 0) return i;
  imsg("item: Not in xover database {%s} \n", name);
  return -1;
}

const char* xhdr_value(int group, int number, int index) {
  // The field whole, however long the record: as XOVER gives it.
  static std::string value;
  string_object* rec = item_xover_timed(group, number);
  if (!rec) {
    imsg("xhdr: Xover record not found\n");
    return "";
  }
  std::string_view text = str_view(rec);
  text = text.substr(0, text.find_first_of("\r\n"));  // the record's line end
  int p = index + 1;  // part 0 is the article number
  if (index < 0) return "";
  std::string_view part;
  int parts = 0;
  for (size_t at = 0;; parts++) {
    size_t tab = text.find('\t', at);
    if (parts == p) part = text.substr(at, tab == std::string_view::npos ? tab : tab - at);
    if (tab == std::string_view::npos) {
      parts++;
      break;
    }
    at = tab + 1;
  }
  if (parts < xover_field_count() || p >= parts) return "";
  if (p > XF_EXTRA) {
    // An extra part is "name value".
    size_t blank = part.find(' ');
    if (blank == std::string_view::npos) return "";
    part.remove_prefix(blank + 1);
  }
  value.assign(part);
  return value.c_str();
}

int xover_lines_value(const char* value) {
  const char* p = value + std::strspn(value, " \t");
  size_t digits = std::strspn(p, "0123456789");
  if (digits == 0 || digits > 9 || p[digits + std::strspn(p + digits, " \t")] != 0) return -1;
  return std::atoi(p);
}

void xover_body_lines_set(int lines) { body_lines = lines < 0 ? -1 : lines; }

const char* xover_clean(const char* text) {
  static char clean[CLEAN_MAX + 1];
  int n = 0;
  for (; text[n] && n < CLEAN_MAX; n++) {
    char c = text[n];
    clean[n] = (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  }
  clean[n] = 0;
  return clean;
}

string_object* xover_line(string_object* item, int number) {
  ensure_fields();
  ensure_buffers();
  for (char* v : values) v[0] = 0;

  // Walk the head's lines; the first empty line ends it.
  str_lock(item);
  const char* p = str_data(item);
  const char* end = p + str_len(item);
  while (p < end && *p != '\n' && !(p[0] == '\r' && p + 1 < end && p[1] == '\n')) {
    int i = field_of_line(p, size_t(end - p));
    if (i >= 0) strncpy0(values[i], header_value(p), VALUE_SIZE - 1);
    const void* lf = std::memchr(p, '\n', size_t(end - p));
    if (!lf) break;
    p = static_cast<const char*>(lf) + 1;
  }
  str_unlock(item);

  long size = item_size();
  std::snprintf(values[XF_BYTES], VALUE_SIZE, "%ld", size < 0 ? 0 : size);
  // Readers take Lines for the body's line count: a header that gives none
  // yields to the count when there is one.
  int lines = xover_lines_value(values[XF_LINES]);
  if (lines < 0) lines = body_lines;
  if (lines >= 0) std::snprintf(values[XF_LINES], VALUE_SIZE, "%d", lines);

  char num[24];
  int n = std::snprintf(num, sizeof num, "%d\t", number);
  str_truncate(record, 0);
  str_append_bytes(record, num, n);
  for (int i = 0; i < XF_EXTRA; i++) {
    if (i > 0) str_append_bytes(record, "\t", 1);
    append_clean(values[i]);
  }
  for (int i = XF_EXTRA; i < fields.count; i++) {
    str_append_bytes(record, "\t", 1);
    str_append(record, fields.names[i]);
    str_append_bytes(record, " ", 1);
    append_clean(values[i]);
  }
  str_append_bytes(record, "\r\n", 2);
  return record;
}

string_object* xover_line_stored(int group, int number, string_object* head) {
  // The count is wanted only where the head gives none; the size the head
  // read left for Bytes stays as it was.
  bool count = xover_lines_value(item_header(head, "Lines:")) < 0 && !header_groups_match(group_name(group));
  if (count) {
    int size = item_size();
    xover_body_lines_set(item_body_lines(group, number));
    item_size_set(size);
  }
  string_object* rec = xover_line(head, number);
  if (count) xover_body_lines_set(-1);
  return rec;
}
