// Group statistics time series.
#pragma once

typedef void (*gstat_message_fn)(const char* format, ...);

// Builds the file names from base (".nam", ".dat", ".tmp").
void gstat_init(const char* base, gstat_message_fn message);
// Adds a value to a named series ("Total In bytes/s" ...).
void gstat_sample(const char* name, long value);
