// The filter rules language.
#pragma once

typedef void (*rules_output_fn)(const char* format, ...);

// Start hook of the filter (nothing to start in this system).
void rules_start();
// Where compile messages and traces go.
void rules_set_output(rules_output_fn fn);
