// The rules compiler: a rules file read statement by statement into a rule
// set. Messages go to the output function; only an unreadable file and an
// expression that does not compile make the whole compile fail.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filters/rules.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/reg.h"

namespace {

// Turns the text of a rules file into a rule_set. Physical lines are joined at a trailing
// backslash, split into tokens, have their variables replaced and "+" joins folded, and are then
// handled by their first words as an action, an assignment, an "if" or a block mark. The set being
// built and its variables are held in file-level state that is valid only during rules_compile, so
// the name functions work only then. Helpers return 0 to fail the whole compile, while 1 also
// covers errors that were merely reported.
constexpr int LINE_READ = 9999;        // lines of up to 9998 characters
// Tested before each join, not after: 9,998 characters can still gain another 9,998, giving
// 19,996.
constexpr size_t STATEMENT_MAX = 10000; // continued lines stop growing here
constexpr size_t TOKENS_MAX = 1000;
constexpr size_t JOINED_MAX = 10000;   // joined text of one statement
constexpr size_t ASSIGN_MAX = 9900;
constexpr size_t SOURCE_MAX = 100;
constexpr size_t RULE_NAME_MAX = 100;  // a header or flag named in the rules is cut to this
// The test is "more than", so 91 names fit, numbers 0 to 90, which stays below RULES_HEADERS.
// Flags likewise end at 290, below RULES_FLAGS.
constexpr int HEADERS_FULL = 90;       // more than this many: no new header
constexpr int FLAGS_FULL = 290;
// Stands in for a token past the end of a statement, so that fixed positions can be read and
// printed without a bounds check.
constexpr const char* NULL_TOKEN = "(NULL_TOKEN)";

void log_output(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_output(const char* format, ...) {
  // Messages that go to the log are cut at 1,999 characters, although rules_out formats up to
  // 30,000.
  char text[2000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  imsg("%s", text);
}

rules_output_fn output = log_output;
int trace_on = 0;
rule_set* compiling = nullptr;  // the set whose names rules_header and rules_flag add

struct variable {
  std::string name;
  std::string value;
};
// Emptied before and after each compile, so one file's variables do not reach the next.
std::vector<variable> variables;

constexpr const char* kind_names[] = {"A_NONE",    "A_ACCEPT",  "A_REJECT", "A_THEN", "A_ELSE",
                                      "A_ENDIF",   "SETFLAG",   "CLEARFLAG", "PRINT", "SET",
                                      "ADD",       "SUB",       "SCORE_ONE", "SCORE_ALL"};
constexpr const char* link_names[] = {"and", "lessthan", "greaterthan", "equals"};

// The tokens of one statement and which of them were quoted (a quoted
// token is never a bracket, an operator or a variable).
struct token_list {
  std::vector<std::string> text;
  std::vector<char> quoted;
  int line = 0;

  size_t size() const { return text.size(); }
  const char* at(size_t i) const { return i < text.size() ? text[i].c_str() : NULL_TOKEN; }
  bool is(size_t i, const char* word) const {
    return i < text.size() && !quoted[i] && text[i] == word;
  }
};

// strchr also finds the terminating NUL, so the test of c keeps the end of a string from counting
// as special.
bool is_special(char c) { return std::strchr("()!,<>=+", c) != nullptr && c; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The number of a name is its index in the list, in order of first use; "Subject:" and "subject"
// share one. The search comes before the limit, so names already known keep resolving in a full
// list.
int add_name(std::vector<std::string>& names, const char* name, int full, const char* too_many) {
  char lower[RULE_NAME_MAX + 1];
  strncpy0(lower, name, RULE_NAME_MAX);
  lib_lower(lower);
  if (char* colon = std::strchr(lower, ':')) *colon = 0;
  for (size_t i = 0; i < names.size(); i++)
    if (names[i] == lower) return int(i);
  if (int(names.size()) > full) {
    rules_out("%s\n", too_many);
    return 0;
  }
  names.push_back(lower);
  return int(names.size()) - 1;
}

// Variables are replaced in every token but the first.
void substitute(token_list& t) {
  // Token 0 is left alone because in an assignment it is the name being defined. An inserted value
  // is not itself looked up again, and an undefined variable stays in place as its own name.
  for (size_t i = 1; i < t.size(); i++) {
    if (t.quoted[i] || t.text[i][0] != '$') continue;
    bool found = false;
    for (const variable& v : variables) {
      if (v.name != t.text[i]) continue;
      t.text[i] = v.value;
      found = true;
      break;
    }
    if (!found) rules_out("tfilter: Undefined variable, line %d variable %s\n", t.line, t.text[i].c_str());
  }
}

// A token, "+" and a token become one token.
void rules_join(token_list& t) {
  size_t joined = 0;
  for (size_t i = 0; i + 2 < t.size(); i++) {
    // The index stays put while joins follow, so a + b + c becomes ab + c and then abc. Reaching
    // JOINED_MAX leaves the remaining "+" tokens where they are.
    while (i + 2 < t.size() && t.is(i + 1, "+")) {
      const std::string& next = t.text[i + 2];
      if (joined + t.text[i].size() + next.size() > JOINED_MAX) return;
      joined += next.size();
      t.text[i] += next;
      t.quoted[i] = 1;  // the joined text is a value, not a word of the language
      // Removes the "+" and the token just appended; both vectors must shrink together, as they
      // share their indexes.
      t.text.erase(t.text.begin() + long(i) + 1, t.text.begin() + long(i) + 3);
      t.quoted.erase(t.quoted.begin() + long(i) + 1, t.quoted.begin() + long(i) + 3);
    }
  }
}

// "$name = value [+ value ...]": a variable of this compile.
void rules_assign(const token_list& t) {
  const std::string& name = t.text[0];
  if (name[0] != '$') {
    rules_out("Variable name must begin with $ (%s) line %d\n", name.c_str(), t.line);
    return;
  }
  std::string value;
  // rules_join has usually folded the sum already, so $x = "a" + "b" arrives as three tokens with
  // the value at 2. Two values side by side put a value at 3, which is reported as a missing "+".
  for (size_t i = 2; i < t.size(); i++) {
    if (i % 2 == 1) {  // values at 2, 4, ... with "+" between them
      if (t.is(i, "+")) continue;
      rules_out("tfilter: Missing '+' in assignment\n");
      return;
    }
    if (value.size() + t.text[i].size() > ASSIGN_MAX) {
      rules_out("tfilter: Line too long in assign\n");
      return;
    }
    value += t.text[i];
  }
  for (variable& v : variables) {
    if (v.name != name) continue;
    rules_out("Duplicate definition of variable (%s) line %d\n", name.c_str(), t.line);
    // The later definition wins despite the message. Statements compiled earlier keep the old
    // value, since it was copied into their tokens.
    v.value = value;
    return;
  }
  variables.push_back({name, value});
}

struct action_word {
  const char* word;
  int kind;
};
constexpr action_word actions[] = {
    {"accept", A_ACCEPT},   {"reject", A_REJECT},       {"print", A_PRINT},
    {"then", A_THEN},       {"setflag", A_SETFLAG},     {"clearflag", A_CLEARFLAG},
    {"set", A_SET},         {"add", A_ADD},             {"sub", A_SUB},
    {"score_one", A_SCORE_ONE}, {"score_all", A_SCORE_ALL},
};

int action_kind(const token_list& t, size_t at) {
  if (at >= t.size() || t.quoted[at]) return A_NONE;
  for (const action_word& a : actions)
    if (t.text[at] == a.word) return a.kind;
  return A_NONE;
}

// The action at token `at`; 0 when the word is no action (the statement
// keeps kind A_NONE). Brackets and commas are not checked: the named
// positions are read.
int rules_action(rules_statement& st, const token_list& t, size_t at) {
  int kind = action_kind(t, at);
  switch (kind) {
    case A_NONE:
      return 0;
    case A_ACCEPT:
    case A_REJECT:
    case A_PRINT:
      st.text = t.at(at + 1);
      break;
    case A_THEN:
      // Returning 1 before the kind is stored leaves the statement as A_NONE, and the caller does
      // not report an unknown action as well.
      if (at + 1 != t.size()) {
        rules_out("'then' must be the last statement on the line\n");
        return 1;
      }
      break;
    case A_SET:
    case A_ADD:
    case A_SUB:
      // In set(C, 5) the tokens from `at` are set ( C , 5 ), which puts the counter at +2 and the
      // number at +4.
      st.flag = rules_flag(t.at(at + 2));
      st.value = lib_atoi(t.at(at + 4));
      break;
    default:  // setflag, clearflag, score_one, score_all
      st.flag = rules_flag(t.at(at + 2));
      break;
  }
  st.kind = kind;
  return 1;
}

bool is_number(const char* token) {
  return lib_isdigit(token[0]) || (token[0] == '-' && lib_isdigit(token[1]));
}

// One expression at *pos; 0 when it does not compile (the whole file fails).
int rules_expr(const token_list& t, size_t* pos, rules_expression& e) {
  size_t at = *pos;
  if (at < t.size() && t.is(at, "!")) {
    e.negate = 1;
    at++;
  }
  if (at >= t.size()) {
    rules_out("No expression on line %d\n", t.line);
    return 0;
  }
  const char* name = t.at(at);
  int row = t.quoted[at] ? -1 : rules_function_find(name);
  if (row >= 0) {
    int args = rules_function_args(row);
    // The argument count fixes where the brackets and comma must stand: name ( ) takes three
    // tokens, name ( a ) four and name ( a , b ) six. The position advances by the same amounts.
    bool shape = t.is(at + 1, "(");
    if (args == 0) shape = shape && t.is(at + 2, ")");
    if (args == 1) shape = shape && at + 2 < t.size() && t.is(at + 3, ")");
    if (args == 2) shape = shape && at + 2 < t.size() && t.is(at + 3, ",") && at + 4 < t.size() &&
                           t.is(at + 5, ")");
    if (!shape) {
      rules_out("Invalid expression braces on line %d %s...\n", t.line, name);
      return 0;
    }
    const char* a = args >= 1 ? t.at(at + 2) : "";
    const char* b = args == 2 ? t.at(at + 4) : "";
    if (!rules_function_compile(row, e, a, b)) {
      rules_out("Cant compile expression on line %d %s...\n", t.line, name);
      return 0;
    }
    *pos = at + (args == 0 ? 3 : args == 1 ? 4 : 6);
    return 1;
  }
  if (is_number(name)) {
    // A bare number is compiled through row 0 of the function table, so the runner needs no
    // separate kind of expression for it.
    rules_function_compile(0, e, name, "");
    *pos = at + 1;
    return 1;
  }
  rules_out("No such function (%.40s) on line %d\n", name, t.line);
  rules_out("Invalid expression on line %d %s...\n", t.line, name);
  return 0;
}

int link_of(const token_list& t, size_t at) {
  if (t.is(at, "<")) return LINK_LESSTHAN;
  if (t.is(at, ">")) return LINK_GREATERTHAN;
  if (t.is(at, "=")) return LINK_EQUALS;
  return -1;
}

// "if" "(" condition ")" ["and" "(" condition ")" ...] action. 0 when an
// expression does not compile; the other errors leave the statement inert.
int rules_if(rules_statement& st, const token_list& t) {
  if (!t.is(1, "(")) {
    rules_out("If must be followed by left bracket not (%.40s)\n", t.at(1));
    return 1;
  }
  // Tokens 0 and 1 are "if" and "(", so the first expression starts at 2.
  size_t pos = 2;
  for (;;) {
    rules_expression e;
    if (!rules_expr(t, &pos, e)) return 0;
    // The move copies the raw pattern pointer and nothing frees it on destruction, so from here
    // the statement's copy is the one to release.
    st.condition.push_back(std::move(e));
    for (int link; (link = link_of(t, pos)) >= 0;) {
      // The link is stored on the left operand: in (a < b) and (c), a gets LINK_LESSTHAN while b
      // and c keep the default LINK_AND.
      st.condition.back().link = link;
      pos++;
      rules_expression next;
      if (!rules_expr(t, &pos, next)) return 0;
      st.condition.push_back(std::move(next));
    }
    if (!t.is(pos, ")")) {
      rules_out("If exp must be followed by right bracket not (%.40s)\n", t.at(pos));
      // The statement is still added to the set with kind A_NONE, and the expressions read so far
      // stay with it until the set is freed.
      return 1;
    }
    pos++;
    if (!t.is(pos, "and")) break;
    pos++;
    if (!t.is(pos, "(")) {
      rules_out("If must be followed by left bracket not (%.40s)\n", t.at(pos));
      return 1;
    }
    pos++;
  }
  if (pos >= t.size()) {
    rules_out("Expecting action, e.g. reject,accept,then..\n");
    return 1;
  }
  if (!rules_action(st, t, pos)) rules_out("Unknown action (%.40s)\n", t.at(pos));
  return 1;
}

void statement_free(rules_statement& st) {
  // rules_expression has no destructor, so this must run once before a statement holding patterns
  // is discarded.
  for (rules_expression& e : st.condition) regfree(&e.pattern);
}

// One statement; 0 when the compile must fail.
int statement(rule_set* set, const std::string& text, int line) {
  if (trace_on) rules_out("tfilter: Compile %.55s%s\n", text.c_str(), text.size() > 55 ? "..." : "");
  token_list t;
  t.line = line;
  // An unclosed quote loses this statement but lets the compile go on.
  if (!rules_tokens(text.c_str(), line, t.text, &t.quoted)) return 1;
  if (t.size() == 0 || t.text[0][0] == '#') return 1;
  // Replacement must come before joining: in $a + "x" the join would otherwise fuse the name $a
  // into a quoted token, which is no longer looked up.
  substitute(t);
  rules_join(t);

  rules_statement st;
  st.line = line;
  // Taken from the text as written, before variables are replaced.
  st.source = text.substr(0, SOURCE_MAX);
  if (action_kind(t, 0) != A_NONE) {
    rules_action(st, t, 0);
  } else if (t.is(0, "else")) {
    st.kind = A_ELSE;
  } else if (t.size() < 2) {
    rules_out("Invalid statement %.40s\n", t.at(0));
    return 1;
  } else if (t.is(1, "=")) {
    rules_assign(t);
    return 1;
  } else if (t.is(0, "if")) {
    if (!rules_if(st, t)) {
      statement_free(st);
      return 0;
    }
  } else if (t.is(0, "end")) {
    st.kind = A_ENDIF;
  } else {
    rules_out("Invalid statement (%.40s)\n", t.at(0));
    return 1;
  }
  set->statements.push_back(std::move(st));
  return 1;
}

// A line of the file without its line end; false at the end of the file.
bool read_line(FILE* f, char* buffer, int* line) {
  if (!std::fgets(buffer, LINE_READ, f)) return false;
  (*line)++;
  size_t n = std::strlen(buffer);
  // LF goes first so that the CR of a CR LF pair becomes the last character. With both gone, a
  // continuation backslash is at the very end, where rules_compile looks for it.
  if (n && buffer[n - 1] == '\n') buffer[--n] = 0;
  if (n && buffer[n - 1] == '\r') buffer[--n] = 0;
  return true;
}

bool comment_line(const char* line) {
  while (*line == ' ' || *line == '\t') line++;
  return *line == '#';
}

}  // namespace

void rules_start() {}

void rules_set_output(rules_output_fn fn) { output = fn ? fn : log_output; }
rules_output_fn rules_get_output() { return output; }
void rules_set_trace(int on) { trace_on = on; }
int rules_tracing() { return trace_on; }

void rules_out(const char* format, ...) {
  char text[30001];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text is passed as an argument, not as the format, so a percent sign quoted from a
  // rule is printed as it stands.
  output("%s", text);
}

const char* rules_kind_name(int kind) {
  return kind >= 0 && kind <= A_SCORE_ALL ? kind_names[kind] : "A_NONE";
}
const char* rules_link_name(int link) {
  return link >= 0 && link <= LINK_EQUALS ? link_names[link] : "and";
}

int rules_header(const char* name) {
  if (!compiling) return 0;
  return add_name(compiling->headers, name, HEADERS_FULL, "Too many different headers in rules file");
}

int rules_flag(const char* name) {
  if (!compiling) return 0;
  return add_name(compiling->flags, name, FLAGS_FULL, "Too many different flags in rules file");
}

int rules_tokens(const char* s, int line, std::vector<std::string>& tokens,
                 std::vector<char>* quoted) {
  tokens.clear();
  if (quoted) quoted->clear();
  auto push = [&](std::string text, bool q) {
    // Tokens beyond TOKENS_MAX are dropped without a message; both vectors skip them, so their
    // indexes still agree.
    if (tokens.size() >= TOKENS_MAX) return;
    tokens.push_back(std::move(text));
    if (quoted) quoted->push_back(q);
  };
  const char* p = s;
  while (*p) {
    if (is_blank(*p)) {
      p++;
      continue;
    }
    if (is_special(*p)) {
      // Each special character is a token of its own, so a<=b gives a, <, = and b.
      push(std::string(1, *p), false);
      p++;
      continue;
    }
    if (*p == '"') {
      const char* start = p;
      std::string text;
      for (p++; *p && *p != '"'; p++) {
        if (*p == '\\' && p[1]) {
          char c = p[1];
          // Only these four escapes are translated. With others, such as \d, the backslash is
          // kept, so a pattern receives both characters.
          if (c == '"' || c == 'r' || c == 'n' || c == '\\') {
            text += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
            p++;
            continue;
          }
        }
        text += *p;
      }
      if (*p != '"') {
        rules_out("Terminating quote missing, on line %d,  %.40s\n", line, start);
        return 0;
      }
      p++;
      push(std::move(text), true);
      continue;
    }
    const char* start = p;
    while (*p && !is_blank(*p) && !is_special(*p)) p++;
    // A quote inside a bare word does not start a string: a"b" is one unquoted token, quotes
    // included.
    push(std::string(start, p), false);
  }
  return 1;
}

rule_set* rules_compile(const char* path) {
  rules_out("Compiling %s\n", path);
  FILE* f = xfopen(path, "r");
  if (!f) {
    rules_out("tfilter: Cannot read rules file %s\n", path);
    return nullptr;
  }
  auto* set = new rule_set;
  compiling = set;
  variables.clear();
  static char buffer[LINE_READ + 1];
  int line = 0;
  bool ok = true;
  while (ok && read_line(f, buffer, &line)) {
    std::string text = buffer;
    bool complete = true;
    // Looks at the latest physical line, so a comment ending in a backslash does not swallow the
    // line below it.
    while (!comment_line(buffer) && text.size() < STATEMENT_MAX && !text.empty() &&
           text.back() == '\\') {
      text.pop_back();
      if (!read_line(f, buffer, &line)) {
        complete = false;  // a statement waiting for its continuation is dropped
        break;
      }
      text += buffer;
    }
    // Running out of lines here is not a failure: the statements before the dropped one still form
    // the set.
    if (!complete) break;
    ok = statement(set, text, line);
  }
  xfclose(f);
  if (ok) {
    // Must happen while `compiling` is set, as rules_flag answers 0 otherwise. A flag the rules
    // already use keeps its number; one they do not mention is added after theirs.
    set->skip_filter = rules_flag("skip_filter");
    set->skip_from = rules_flag("skip_from");
    set->skip_dup = rules_flag("skip_dup");
  }
  variables.clear();
  compiling = nullptr;
  if (!ok) {
    // Also releases the patterns of statements compiled before the failing one.
    rules_free(set);
    return nullptr;
  }
  return set;
}

void rules_free(rule_set* set) {
  if (!set) return;
  for (rules_statement& st : set->statements) statement_free(st);
  delete set;
}
