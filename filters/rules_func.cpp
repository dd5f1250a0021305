// The functions that rule expressions call, and the article scan behind
// them: one pass over the head and the first 100 body lines per run gives
// the values of the headers a set names, "body", "head", the content marks
// (base64, uuencode, image, HTML, encoded parts) and the line count.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/feed_test.h"
#include "filters/rules.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/reg.h"
#include "store/group_access.h"
#include "store/match_list.h"

namespace {

// Longest line that is kept. The buffers are one byte larger for the closing zero, and
// rules_next_line cuts longer lines to fit.
constexpr int VALUE_MAX = 9899;     // header values and scanned lines
constexpr size_t HEAD_MAX = 32000;  // the "head" text
constexpr size_t HEAD_SLACK = 1000;
constexpr int BODY_LINES = 100;     // body lines looked at for the marks
// Longest group name tested. list_match cuts longer list elements to this length before the test.
constexpr int GROUP_MAX = 590;

// The scan of the article being run; valid until the next scan.
struct scan_state {
  std::vector<std::string> values;  // per header number
  std::vector<char> present;
  std::string head;                 // head lines, LF after each, when "head" is named
  int body_n = -1;                  // header number of "body", whose value points
  const char* body = "";            // into the article
  long size = 0;
  int base64 = 0, image = 0, html = 0, uuencode = 0, url = 0;
  int encoded_text = 0, encoded_html = 0, binary = 0;
  int binary_lines = 0;
  int lines = 0;
  // rules_scan zeroes these at the start of a run and rules_scan_free leaves them alone, so the
  // skip flags of a set can still be read after its run has ended.
  int flags[RULES_FLAGS] = {};
};

// One shared state for the whole program: rules_scan fills it, the run steps below read it, and a
// second scan overwrites it. Runs must therefore not overlap.
scan_state scan;

bool starts(const char* line, const char* word) {
  return !lib_strncasecmp(line, word, long(std::strlen(word)));
}

// ---- Compile steps ---------------------------------------------------------------

int compile_number(rules_expression& e, const char* a, const char*) {
  // For "constant" this is the value itself, for "isbinaryn" the least number of binary lines.
  e.argument = lib_atoi(a);
  e.text = "";
  return 1;
}

// Returns 0 for a pattern that does not compile, after printing the error and freeing the pattern;
// rules_function_compile passes that 0 on to its caller. The flags settle upper and lower case
// here, so run_rexp serves all three regular expression functions.
int compile_pattern(rules_expression& e, const char* pattern, int flags) {
  if (reg_comp(&e.pattern, pattern, flags) != 0) {
    char error[400];
    reg_error(1, &e.pattern, error, sizeof error);
    rules_out("Regular expression failed (%.40s) (%.40s)\n", error, pattern);
    regfree(&e.pattern);
    return 0;
  }
  // Kept only so that run_rexp can show the pattern in the trace; the match itself uses the
  // compiled form.
  e.text = pattern;
  return 1;
}

int compile_rexp(rules_expression& e, const char* a, const char* b) {
  // The header number is stored, not the name. At run time value_of uses it as an index into the
  // scanned values.
  e.argument = rules_header(a);
  return compile_pattern(e, b, REG_IGNORE_CASE);
}
int compile_rexp_case(rules_expression& e, const char* a, const char* b) {
  e.argument = rules_header(a);
  return compile_pattern(e, b, 0);
}
// inpath(pattern): the pattern looked for in the Path header.
int compile_inpath(rules_expression& e, const char* a, const char*) {
  e.argument = rules_header("path");
  return compile_pattern(e, a, REG_IGNORE_CASE);
}
int compile_header_text(rules_expression& e, const char* a, const char* b) {
  e.argument = rules_header(a);
  e.text = b;
  return 1;
}
int compile_header(rules_expression& e, const char* a, const char*) {
  e.argument = rules_header(a);
  return 1;
}
int compile_flag(rules_expression& e, const char* a, const char*) {
  e.argument = rules_flag(a);
  return 1;
}
int compile_noargs(rules_expression& e, const char*, const char*) {
  e.text = "noargs";
  return 1;
}

// ---- Run steps --------------------------------------------------------------------

const char* value_of(const rules_expression& e) { return rules_header_value(e.argument); }

void trace2(const char* format, const char* a, const char* b) {
  if (!rules_tracing()) return;
  char first[100];
  // rules_trace_text returns the same static buffer on each call, so the first text must be copied
  // out before the second call overwrites it.
  strncpy0(first, rules_trace_text(a), sizeof first - 1);
  rules_out(format, first, rules_trace_text(b));
}

int run_constant(const rules_expression& e) {
  if (rules_tracing()) rules_out("trun: exp: constant(%d)\n", e.argument);
  return e.argument;
}
int run_rexp(const rules_expression& e) {
  const char* value = value_of(e);
  if (rules_tracing()) rules_out("trun: exp: rexp(%.40s,%.200s)\n", rules_trace_text(value), e.text.c_str());
  // The expression is const and reg_exec takes the address of a pointer, so it gets a local copy
  // of the pointer.
  reg_object* pattern = e.pattern;
  if (reg_exec(&pattern, value) != 0) return 0;
  debugmsg("reg_match: Found from (%.30s)\n", reg_matched_text());
  return 1;
}
// Tests the header value as one text. With "alt.a,alt.b" the patterns see the whole string once,
// whereas matchall and matchone split it and test each group.
int run_match(const rules_expression& e) {
  trace2("trun: exp: match(%.40s,%.40s)\n", value_of(e), e.text.c_str());
  return rules_group_match(e.text.c_str(), value_of(e));
}
// Exact comparison, case included. An absent header reads as "", so it equals an empty text.
int run_strcmp(const rules_expression& e) {
  trace2("trun: exp: equals(%.40s,%.40s)\n", value_of(e), e.text.c_str());
  return e.text == value_of(e);
}
int run_size(const rules_expression&) { return int(scan.size); }
// A result of 1 also covers a list without elements, so an absent or empty header makes this true.
int run_matchall(const rules_expression& e) {
  trace2("trun: exp: matchall(%.40s,%.40s)\n", value_of(e), e.text.c_str());
  return rules_groups_match(e.text.c_str(), value_of(e)) == 1;
}
// Some group of the list matches: an empty list has none.
int run_matchone(const rules_expression& e) {
  const char* value = value_of(e);
  trace2("trun: exp: matchany(%.40s,%.40s)\n", value, e.text.c_str());
  int r = rules_groups_match(e.text.c_str(), value);
  // 2 means some groups matched, 1 means all did or there were none. To tell those apart, the
  // separators at the front are skipped: for ",|" strspn gives 2 and value[2] is the closing zero,
  // so the result is false.
  return r == 2 || (r == 1 && value[std::strspn(value, ",!|")]);
}
int run_isin(const rules_expression& e) {
  trace2("trun: exp: isin(%.40s,%.40s)\n", value_of(e), e.text.c_str());
  return lib_strcasestr(value_of(e), e.text.c_str()) != nullptr;
}
// Returns the stored number, not just 0 or 1, because the counters of set, add, sub and the score
// actions live in the same array. A counter at 40 gives 40, which a condition takes as true.
int run_isflag(const rules_expression& e) {
  if (rules_tracing()) rules_out("trun: exp: ifflag(%d)\n", rules_flag_value(e.argument));
  return rules_flag_value(e.argument);
}
// Presence is kept apart from the value: a header line with nothing after its name exists, though
// the value tests see "" for it.
int run_exists(const rules_expression& e) {
  if (rules_tracing()) rules_out("trun: exp: exists(%.40s)\n", rules_trace_text(value_of(e)));
  return rules_header_present(e.argument);
}
// Needs both a content mark and at least 20 counted lines. An image type in the head with no
// encoded lines below it is not enough. Lines are counted only within the first BODY_LINES of the
// body.
int run_isbinary(const rules_expression&) { return scan.binary && scan.binary_lines >= 20; }
int run_isbinaryn(const rules_expression& e) {
  return scan.binary && scan.binary_lines >= e.argument;
}
int run_ishtml(const rules_expression&) { return scan.html; }
int run_isencodedtext(const rules_expression&) { return scan.encoded_text; }
int run_isencodedhtml(const rules_expression&) { return scan.encoded_html; }
int run_isencodedurl(const rules_expression&) { return scan.url; }
int run_isuuencoded(const rules_expression&) { return scan.uuencode; }
int run_isbase64(const rules_expression&) { return scan.base64; }
int run_isimage(const rules_expression&) { return scan.image; }
int run_lines(const rules_expression&) { return scan.lines; }
// A group that is not found counts as not moderated, so one unknown name in the list makes this
// false. A list without elements gives true.
int run_allmod(const rules_expression& e) {
  if (rules_tracing()) rules_out("trun: exp: allmod(%.40s)\n", rules_trace_text(value_of(e)));
  return groups_moderated(value_of(e)) == 1;
}
// As in run_matchone, a result of 1 counts only if the list holds something besides separators.
int run_anymod(const rules_expression& e) {
  const char* value = value_of(e);
  if (rules_tracing()) rules_out("trun: exp: allmod(%.40s)\n", rules_trace_text(value));
  int r = groups_moderated(value);
  return r == 2 || (r == 1 && value[std::strspn(value, ",!|")]);
}
int run_get(const rules_expression& e) {
  if (rules_tracing()) rules_out("trun: exp: get(%d)\n", rules_flag_value(e.argument));
  return rules_flag_value(e.argument);
}
int run_islocalpost(const rules_expression&) { return feed_is_local(); }

// A row pairs two steps: compile turns the argument texts into an expression once, and run
// evaluates that expression for each article. The row's index is stored in the expression as its
// function number. Compile steps with fewer than two arguments ignore the rest.
struct function_row {
  const char* name;
  int args;
  int (*compile)(rules_expression& e, const char* a, const char* b);
  int (*run)(const rules_expression& e);
};

// The compiler looks names up in this order.
constexpr function_row functions[] = {
    {"constant", 1, compile_number, run_constant},
    {"rexp", 2, compile_rexp, run_rexp},
    {"rexp_case", 2, compile_rexp_case, run_rexp},
    {"inpath", 1, compile_inpath, run_rexp},
    {"match", 2, compile_header_text, run_match},
    {"strcmp", 2, compile_header_text, run_strcmp},
    {"size", 0, compile_noargs, run_size},
    {"matchall", 2, compile_header_text, run_matchall},
    {"matchone", 2, compile_header_text, run_matchone},
    {"isin", 2, compile_header_text, run_isin},
    {"isflag", 1, compile_flag, run_isflag},
    {"exists", 1, compile_header, run_exists},
    {"isbinary", 0, compile_noargs, run_isbinary},
    {"isbinaryn", 1, compile_number, run_isbinaryn},
    {"ishtml", 0, compile_noargs, run_ishtml},
    {"isencodedtext", 0, compile_noargs, run_isencodedtext},
    {"isencodedhtml", 0, compile_noargs, run_isencodedhtml},
    {"isencodedurl", 0, compile_noargs, run_isencodedurl},
    {"isuuencoded", 0, compile_noargs, run_isuuencoded},
    {"isbase64", 0, compile_noargs, run_isbase64},
    {"isimage", 0, compile_noargs, run_isimage},
    {"lines", 0, compile_noargs, run_lines},
    {"allmod", 1, compile_header, run_allmod},
    {"anymod", 1, compile_header, run_anymod},
    {"get", 1, compile_flag, run_get},
    {"islocalpost", 0, compile_noargs, run_islocalpost},
};
constexpr int FUNCTIONS = int(sizeof functions / sizeof functions[0]);

// ---- The scan --------------------------------------------------------------------

// Content-Type and Content-Transfer-Encoding lines, in the head or a body part.
struct part_flags {
  int base64 = 0, text = 0, html = 0;
};

// Called for head lines and body lines alike. The marks in scan are only ever switched on here and
// hold for the whole article, while those in part belong to the current block, so that base64 and
// text are combined only when they describe the same part.
void content_line(const char* line, part_flags& part) {
  if (starts(line, "Content-Transfer-Encoding: base64")) {
    part.base64 = 1;
    scan.base64 = 1;
  }
  if (starts(line, "Content-Type: image")) scan.image = 1;
  if (starts(line, "Content-Type: text")) part.text = 1;
  if (starts(line, "Content-Type: text/html")) {
    part.html = 1;
    scan.html = 1;
  }
}

// A "begin " line of a uuencoded file: the kind of file it names.
void begin_line(const char* line, int* uu_state) {
  // A vCard attachment does not switch the counting of uuencoded lines on, but it does not switch
  // it off either if the subject or an earlier "begin " line already did.
  if (!std::strstr(line, ".vcf")) *uu_state = 1;
  // The extensions are looked for in a lower case copy and anywhere in the line. "begin 644
  // Photo.JPG" sets *uu_state to 1 and marks an image.
  char lower[VALUE_MAX + 1];
  strncpy0(lower, line, VALUE_MAX);
  lib_lower(lower);
  for (const char* ext : {".jpg", ".jpeg", ".bmp", ".tif", ".gif"})
    if (std::strstr(lower, ext)) scan.image = 1;
  if (std::strstr(lower, ".txt") || std::strstr(lower, ".text")) scan.encoded_text = 1;
  if (std::strstr(lower, ".htm")) scan.encoded_html = 1;
  if (std::strstr(lower, ".url")) scan.url = 1;
}

}  // namespace

// Exact, case-sensitive search; -1 when the name is unknown. The compile and run functions below
// answer 0 for such a row.
int rules_function_find(const char* name) {
  for (int i = 0; i < FUNCTIONS; i++)
    if (!std::strcmp(functions[i].name, name)) return i;
  return -1;
}
int rules_function_args(int row) { return row >= 0 && row < FUNCTIONS ? functions[row].args : 0; }
const char* rules_function_name(int row) {
  return row >= 0 && row < FUNCTIONS ? functions[row].name : "";
}
int rules_function_compile(int row, rules_expression& e, const char* a, const char* b) {
  if (row < 0 || row >= FUNCTIONS) return 0;
  e.function = row;
  return functions[row].compile(e, a, b);
}
int rules_function_run(const rules_expression& e) {
  if (e.function < 0 || e.function >= FUNCTIONS) return 0;
  return functions[e.function].run(e);
}

// Must run before any expression is evaluated on the article. It resets the state, reads head
// lines up to the first blank line, then looks at the start of the body. A null set has no headers
// to collect, but the marks and the line count are still worked out.
void rules_scan(const rule_set* set, const char* text, long size) {
  const size_t nheaders = set ? set->headers.size() : 0;
  scan.values.resize(nheaders);
  scan.present.assign(nheaders, 0);
  // Cleared rather than rebuilt, so the strings keep their memory from one article to the next.
  for (std::string& v : scan.values) v.clear();
  scan.head.clear();
  scan.size = size;
  scan.base64 = scan.image = scan.html = scan.uuencode = scan.url = 0;
  scan.encoded_text = scan.encoded_html = scan.binary = 0;
  scan.binary_lines = 0;
  std::memset(scan.flags, 0, sizeof scan.flags);
  // A null article is scanned as an empty one: no line is read, no body is found and the line
  // count is 0.
  if (!text) text = "";

  int body_n = -1, head_n = -1;
  scan.body = "";
  for (size_t i = 0; i < nheaders; i++) {
    if (set->headers[i] == "body") body_n = int(i);
    if (set->headers[i] == "head") head_n = int(i);
  }
  scan.body_n = body_n;

  static char line[VALUE_MAX + 1];
  long pos = 0;
  part_flags part;
  int expect_uu = 0;
  bool body_found = false;
  while (rules_next_line(text, &pos, line, sizeof line)) {
    // The blank line ends the head. Without one body_found stays false, and "body" is neither
    // present nor given a value.
    if (!line[0]) {
      body_found = true;
      break;
    }
    for (size_t i = 0; i < nheaders; i++) {
      const std::string& name = set->headers[i];
      if (lib_strncasecmp(line, name.c_str(), long(name.size()))) continue;
      size_t n = std::strlen(line);
      scan.values[i].assign(n > name.size() + 2 ? line + name.size() + 2 : "");
      scan.present[i] = 1;
    }
    content_line(line, part);
    if (starts(line, "Subject: ")) {
      char before[600], file[110];
      int n = 0, m = 0;
      if (subject_parts(line + 9, before, file, &n, &m)) expect_uu = 1;
    }
    // Worked out again after each head line because the type and the encoding headers can come in
    // either order.
    scan.encoded_text = scan.base64 && part.text;
    scan.encoded_html = scan.base64 && part.html;
    if (head_n >= 0) {
      size_t n = std::strlen(line);
      // A line that would not fit is left out whole. With 30900 characters held, a line of 200 is
      // dropped (32100 is over 32000), but a later one of 50 is still added (31950).
      if (scan.head.size() + n + HEAD_SLACK <= HEAD_MAX) {
        scan.head.append(line, n);
        scan.head += '\n';
      }
    }
  }

  if (body_found) {
    if (body_n >= 0) {
      // Points into the caller's article instead of copying it, so the text must stay alive and
      // unchanged until rules_scan_free.
      scan.body = text + pos;
      scan.present[size_t(body_n)] = 1;
    }
    // Starts afresh so that an encoding named in the head is not paired with a type named in a
    // body part.
    part = part_flags{};
    int uu_state = 0;
    // A later part of a split file has no "begin " line, so a subject that subject_parts
    // recognises is enough to mark the article and start counting.
    if (expect_uu) {
      scan.uuencode = 1;
      uu_state = 1;
    }
    for (int n = 1; n <= BODY_LINES && rules_next_line(text, &pos, line, sizeof line); n++) {
      if (starts(line, "begin ")) begin_line(line, &uu_state);
      size_t len = std::strlen(line);
      // A full uuencoded line holds 45 bytes: the length character "M" (32 + 45 = 77) and 60
      // characters of data, 61 in all. The shorter last line of a file is not counted.
      if (uu_state && line[0] == 'M' && len == 61) {
        scan.uuencode = 1;
        scan.binary_lines++;
      }
      // Long lines without a space are taken as base64 data, which keeps ordinary sentences out of
      // the count.
      if (scan.base64 && len > 40 && !std::strchr(line, ' ')) scan.binary_lines++;
      if (n <= 3 && lib_strcasestr(line, "<html>")) scan.html = 1;
      content_line(line, part);
      if (len == 0) {
        scan.encoded_text = part.base64 && part.text;
        scan.encoded_html = part.base64 && part.html;
        part = part_flags{};
      }
    }
  }
  scan.binary = scan.uuencode || scan.base64 || scan.image;
  // Stored after the head loop, so it replaces whatever a header line beginning with "head" may
  // have put in this slot.
  if (head_n >= 0) {
    scan.values[size_t(head_n)] = scan.head;
    scan.present[size_t(head_n)] = 1;
  }
  scan.lines = rules_count_lines(text);
}

// Accepts any number: negative ones and those beyond the current set's headers count as absent.
int rules_header_present(int n) {
  return n >= 0 && size_t(n) < scan.present.size() && scan.present[size_t(n)];
}

// Never null: an absent header gives "". The pointer is good only until the next rules_scan or
// rules_scan_free; for "body" it runs to the end of the article.
const char* rules_header_value(int n) {
  if (!rules_header_present(n)) return "";
  if (n == scan.body_n) return scan.body;
  return scan.values[size_t(n)].c_str();
}

// Called when a run ends. Afterwards no header is present and the body pointer no longer refers to
// the caller's article, which may then be freed. The flags are kept.
void rules_scan_free() {
  for (std::string& v : scan.values) {
    // A body or a large head is not kept from one article to the next.
    if (v.capacity() > VALUE_MAX + 1) std::string().swap(v);
    v.clear();
  }
  scan.present.assign(scan.present.size(), 0);
  scan.body = "";
}

int rules_flag_value(int n) { return n >= 0 && n < RULES_FLAGS ? scan.flags[n] : 0; }

void rules_flag_store(int n, int value) {
  if (n >= 0 && n < RULES_FLAGS) scan.flags[n] = value;
}

// The last pattern that matches decides; "!" and "@" patterns say no.
int rules_group_match(const char* patterns, const char* text) {
  return match_list(patterns, text);
}

namespace {

// 1 every element matches (also none), 2 some, 0 none.
template <typename Test>
int list_match(const char* list, Test test) {
  // For "a.b,,c.d" the empty piece is skipped and two elements are tested. If only a.b passes,
  // matched is 1 of 2 and the result is 2.
  int elements = 0, matched = 0;
  const char* p = list ? list : "";
  while (*p) {
    size_t len = std::strcspn(p, ",!|");
    if (len > 0) {
      char element[GROUP_MAX + 1];
      strncpy0(element, p, long(len < GROUP_MAX ? len : GROUP_MAX));
      elements++;
      if (test(element)) matched++;
    }
    p += len;
    if (*p) p++;
  }
  // Compared before anything else, so a list with no elements (0 of 0) gives 1. Callers that need
  // at least one match check for that themselves.
  if (matched == elements) return 1;
  return matched ? 2 : 0;
}

}  // namespace

int rules_groups_match(const char* patterns, const char* list) {
  return list_match(list, [patterns](const char* group) { return rules_group_match(patterns, group); });
}

int groups_moderated(const char* list) {
  return list_match(list, [](const char* group) { return group_is_moderated(group); });
}

int group_is_moderated(const char* name) {
  int g = group_find(name);
  return g >= 0 && ismod(g);
}

// Copies the line at *pos without its ending and moves *pos past the LF. A line of "\r\n" comes
// out empty, which is how the scan sees the end of the head. Returns 0 when no LF is left, so text
// after the last LF is not delivered.
int rules_next_line(const char* text, long* pos, char* buffer, int size) {
  const char* start = text + *pos;
  const char* lf = std::strchr(start, '\n');
  if (!lf) return 0;
  long n = lf - start;
  // Only the copy is shortened. *pos still moves past the whole line, so the cut-off rest is never
  // read as a line of its own.
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, start, size_t(n));
  buffer[n] = 0;
  if (char* cr = static_cast<char*>(std::memchr(buffer, '\r', size_t(n)))) *cr = 0;
  *pos = (lf - text) + 1;
  return 1;
}

int rules_strncasecmp(const char* a, const char* b, int n) { return lib_strncasecmp(a, b, n); }

// Counts LF characters, so head lines and the blank line are included and an unfinished last line
// is not: "a\nb" gives 1.
int rules_count_lines(const char* text) {
  int n = 0;
  for (const char* p = text; (p = std::strchr(p, '\n')); p++) n++;
  return n;
}

// Returns a static buffer that the next call overwrites. CR and LF become dots, so a value with
// several lines stays on one trace line.
const char* rules_trace_text(const char* text) {
  static char copy[100];
  strncpy0(copy, text ? text : "", sizeof copy - 1);
  for (char* p = copy; *p; p++)
    if (*p == '\r' || *p == '\n') *p = '.';
  return copy;
}
