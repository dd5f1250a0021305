// The filter rules language: small rules files that a feed of
// newsfeeds.conf names, compiled once into a rule set and run on every
// article offered to that feed.
//
// A rules file is a list of statements, one a line ("\" at the end of a line
// continues it):
//   $name = "text" + "more"                  a variable, replaced in later lines
//   if (exp) [and (exp) ...] ACTION          a condition and an action
//   if (exp) then ... [else ...] end x       a block (end needs a second word)
//   ACTION                                   an action without a condition
// An expression calls a function of the fixed table (rules_func.cpp) or is a
// number; "!" negates it; two expressions joined by "<", ">" or "=" give one
// comparison. Actions: accept TEXT, reject TEXT, print TEXT, then,
// setflag(F), clearflag(F), set(C, n), add(C, n), sub(C, n), score_one(C),
// score_all(C).
//
// Units: rules_compile.cpp (tokens, statements and names), rules_func.cpp
// (the function table, the article scan, group-list matching),
// rules_run.cpp (the runner, counter actions and the manager words). The
// compiler's output function, the trace switch and the run state (the flags
// and counters of the last run, the scan of its article) are process-wide:
// one compile or run at a time. Single-threaded.
#pragma once

#include <string>
#include <vector>

struct reg_object;
struct string_object;

typedef void (*rules_output_fn)(const char* format, ...);

// Statement kinds; rules_kind_name gives the names the traces show.
enum rules_kind : int {
  A_NONE,
  A_ACCEPT,
  A_REJECT,
  A_THEN,
  A_ELSE,
  A_ENDIF,
  A_SETFLAG,
  A_CLEARFLAG,
  A_PRINT,
  A_SET,
  A_ADD,
  A_SUB,
  A_SCORE_ONE,
  A_SCORE_ALL
};

// How an expression joins the next one.
enum rules_link : int { LINK_AND, LINK_LESSTHAN, LINK_GREATERTHAN, LINK_EQUALS };

inline constexpr int RULES_HEADERS = 100;  // header names of a set
inline constexpr int RULES_FLAGS = 300;    // flag and counter names of a set

struct rules_expression {
  int function = -1;             // row of the function table; -1 none
  int link = LINK_AND;           // how it joins the next expression
  int argument = 0;              // header number, flag number or number
  int negate = 0;                // a "!" stood before it
  reg_object* pattern = nullptr; // rexp, rexp_case, inpath: owned
  std::string text;              // the second argument, "" or "noargs"
};

struct rules_statement {
  int kind = A_NONE;
  int line = 0;                  // last physical line of the statement
  int flag = 0;                  // flag or counter number
  int value = 0;                 // the number of set, add and sub
  std::string text;              // text of accept, reject and print
  std::string source;            // the first 100 characters
  std::vector<rules_expression> condition;  // empty: no "if"
};

struct rule_set {
  std::vector<rules_statement> statements;  // file order
  std::vector<std::string> headers;  // lower case, cut at ':'; index = header number
  std::vector<std::string> flags;    // flags and counters share the list
  int skip_filter = 0;               // flag numbers registered after the last statement
  int skip_from = 0;
  int skip_dup = 0;
};

// ---- Compiler (rules_compile.cpp) ------------------------------------------

// Start hook of the filter (nothing to start in this system).
void rules_start();
// Where compile messages and traces go (the info log normally).
void rules_set_output(rules_output_fn fn);
rules_output_fn rules_get_output();
void rules_set_trace(int on);
int rules_tracing();
// printf through the current output function.
void rules_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A compiled rules file; none when the file cannot be read or an expression
// of an "if" statement does not compile. Every other error is written to
// the output and leaves only its statement lost or inert.
rule_set* rules_compile(const char* path);
void rules_free(rule_set* set);
// The tokens of one statement, quoted tokens unquoted and unescaped; quoted
// tells which were quoted. 0 when a quote is not closed (reported).
int rules_tokens(const char* statement, int line, std::vector<std::string>& tokens,
                 std::vector<char>* quoted);
// Number of a header or flag name of the set being compiled (lower-cased,
// cut at ':'), added when new; 0 with a line when the set holds too many.
int rules_header(const char* name);
int rules_flag(const char* name);
const char* rules_kind_name(int kind);
const char* rules_link_name(int link);

// ---- Functions and the article scan (rules_func.cpp) ---------------------------

// Row of a function name (compared exactly), -1 when the table has none.
int rules_function_find(const char* name);
int rules_function_args(int row);
const char* rules_function_name(int row);
// The row's compile step with the argument tokens: 1 compiled, 0 refused.
int rules_function_compile(int row, rules_expression& e, const char* a, const char* b);
// The row's run step on the scanned article.
int rules_function_run(const rules_expression& e);

// Takes the article apart for the set: header values, "body", "head", the
// content marks and the line count; flags and counters become 0. size is
// what the size function answers.
void rules_scan(const rule_set* set, const char* article, long size);
int rules_header_present(int n);
const char* rules_header_value(int n);
void rules_scan_free();
// Flags and counters of the current run: 0 outside 0..299.
int rules_flag_value(int n);
void rules_flag_store(int n, int value);

int rules_group_match(const char* patterns, const char* text);
// 1 every element of the list (split at ",", "!" and "|") matches, also for
// an empty list; 2 some do; 0 none.
int rules_groups_match(const char* patterns, const char* list);
int groups_moderated(const char* list);
int group_is_moderated(const char* name);
// The next line from *pos (at most size - 1 characters, CR cut); 0 when no
// LF follows.
int rules_next_line(const char* text, long* pos, char* buffer, int size);
int rules_strncasecmp(const char* a, const char* b, int n);
int rules_count_lines(const char* text);
// The first 99 characters with CR and LF shown as "." (static).
const char* rules_trace_text(const char* text);

// ---- Runner and manager words (rules_run.cpp) -------------------------------

// 1 accept, 0 reject; the reason ("No Rule Applied" or "line %d: %.200s")
// goes to reason (room for size bytes).
int rules_run(rule_set* set, const char* text, long size, char* reason, int size_reason);
// The flags skip_filter, skip_from and skip_dup of the last run of the set;
// 0 when another set ran since.
int rules_skip_filter(const rule_set* set);
int rules_skip_from(const rule_set* set);
int rules_skip_dup(const rule_set* set);
// Counter actions; a counter outside 0..299 is left alone.
void rules_act_set(int counter, int n);
void rules_act_add(int counter, int n);
void rules_act_sub(int counter, int n);
void scoreone(int counter);
void scoreall(int counter);

// The manager words: recompile every feed's rules file and reload the score
// words with the trace sent to the manager (a file that no longer compiles
// leaves the feed its previous set); trace a rules file on a message file;
// the group test (which does nothing).
void rules_reload(int ch);
void rules_trace(int ch, const char* file, const char* message);
void rules_group(int ch, const char* a, const char* b);
// The output while a manager word traces: one line (cut at its first LF,
// at most 30000 characters) with CR LF to the manager's channel.
void rules_trace_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

#include "filters/score.h"
