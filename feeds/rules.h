// The filter rules language.
#pragma once

typedef void (*rules_output_fn)(const char* format, ...);

// Start hook of the filter (nothing to start in this system).
void rules_start();
// Where compile messages and traces go.
void rules_set_output(rules_output_fn fn);

struct string_object;
struct rule_set;

// A compiled rules file; none when it cannot be read or compiled.
rule_set* rules_compile(const char* path);
void rules_free(rule_set* set);
// 1 accept, 0 reject; the reason goes to reason (room for size bytes).
int rules_run(rule_set* set, const char* text, long size, char* reason, int size_reason);
// Flags the last run of the set raised.
int rules_skip_filter(const rule_set* set);
int rules_skip_from(const rule_set* set);
int rules_skip_dup(const rule_set* set);

// Score words of filter.scr.
void score_clear();
void score_load(const char* path);

// Manager words of the filter: reload every rules file, trace a rules file
// on a message file, and the group test (which does nothing).
void rules_reload(int ch);
void rules_trace(int ch, const char* file, const char* message);
void rules_group(int ch, const char* a, const char* b);
