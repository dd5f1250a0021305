// Configuration: torva.conf and its key table.
//
// All settings come from one file of key and value lines, read at first use
// and again on reload. Keys are named by the enum below (table order); values
// are answered as text, boolean or directory, and numbers are converted by
// each reader with its own default. Path builders return static buffers that
// their next call overwrites. Single-threaded.
#pragma once

enum class cfg : int {
#define CONFIG_KEY(name) name,
#include "lib/config_keys.h"
#undef CONFIG_KEY
  KEY_COUNT
};

// Name of a key ("" outside the table); index of a name (any case) or -1.
const char* config_key_name(cfg key);
int config_key(const char* name);

// The value, "" when the file has no line for the key.
const char* config_str(cfg key);
// The line of the file (from 1) the value came from, 0 when none did: for
// messages that point at a bad setting.
int config_line(cfg key);
int config_bool(cfg key);
// The value as a number (atol; 0 when unset).
long config_num(cfg key);
// The value with a "/" added when not empty; static buffer.
const char* config_dir(cfg key);
// ITEM_MAX as a number: 1000000 when unset or 0, at most 10000000.
long config_item_max();
// (Re)reads the file. A missing or empty file ends the process (exit code 1)
// at the first read; a reload keeps the settings it had. Texts returned
// before a reload stay readable.
void config_read();
// How many times the file has been read (or the defaults taken): a cache of
// something the configuration names is good while this stays the same.
int config_generation();
// A program that runs without a configuration file: every key answers its
// default from now on, as for a file without settings.
void config_defaults_only();

// The configuration file: set by the start-up code, else "torva.conf".
void config_file_set(const char* name);
const char* config_file_name();
const char* config_file();

const char* config_path(const char* name);
const char* history_path(const char* name);
const char* work_path(const char* name);
const char* log_path(const char* name);
const char* spool_path(int area, const char* name);
const char* fts_path(const char* name);
const char* prog_path(const char* name);
const char* fts_directory();

// Timed settings: "minutes hours", each a comma list of ranges a-b or
// wildcard items.
int schedule_match(const char* spec);
int schedule_match_hours(const char* spec);
int schedule_list_match(int n, const char* list);
