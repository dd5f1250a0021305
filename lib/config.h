// Configuration: torva.conf and its key table.
//
// All settings come from one file of key and value lines, read at first use
// and again on reload. Keys are named by the enum below (table order). The
// table (lib/config_keys.h) gives every key its kind, its default, its bounds
// and its meaning: every program that reads the file reads it through here.
// A value that does not fit its key's kind refuses the file: the reasons name
// the file and line ("torva.conf line 3: PORT abc: not a port number ...").
// A refused first read keeps the values that fit (the rest answer their
// defaults) for the caller to stop on (config_exit_if_refused); a refused
// reload keeps every setting in force. A line whose key is in no table entry
// is a warning naming the nearest key, and is skipped.
//
// Values are answered as text, boolean, number or directory; a key with no
// line in the file answers its table default. A key written without a
// value is refused, but for the text kind, whose empty value is taken. Path
// builders return static buffers that their next call overwrites.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

enum class cfg : int {
#define CONFIG_KEY(name, ...) name,
#include "lib/config_keys.h"
#undef CONFIG_KEY
  KEY_COUNT
};

// What a value of a key must be. torva.conf refuses an empty value for
// every kind but text (config_read); config_entry_error itself passes an
// empty value, but for the name kind, for files read by other rules (the
// web reader's ini file).
enum class cfg_kind : int {
  text,           // anything
  name,           // a host name: not empty, no blanks, < or >
  number,         // whole number, from the entry's MIN to its MAX
  decimal,        // number with a decimal point allowed, from MIN to MAX
  megabytes,      // whole number of megabytes, from MIN to MAX
  boolean,        // true/false, on/off, yes/no, 1/0 (any case)
  port,           // 1 to 65535 (0 too for a CFG_ZERO key)
  ports,          // ports separated by blanks; the first counts
  loglevel,       // error, warn, info, debug or flush (any case)
  schedule,       // "minutes hours": comma lists of numbers, ranges a-b, patterns
  word_schedule,  // a word (site, patterns) and then a schedule
  upstream,       // "host[:port] [groups [user [password]]]"
  directory,      // a directory, which must exist when a server starts
};

// Flags of an entry.
inline constexpr int CFG_ZERO = 1;    // a value of 0 stands for the default
inline constexpr int CFG_SECRET = 2;  // the value is never shown

// One row of the key table.
struct cfg_entry {
  const char* name;
  cfg_kind kind;
  const char* deflt;  // the value while the file has none ("" none)
  long min, max;      // bounds of the number kinds
  int flags;          // CFG_ZERO, CFG_SECRET
  const char* meaning;
};

// The row of a key; the first row outside the table.
const cfg_entry& config_entry(cfg key);
// Name of a key ("" outside the table); index of a name (any case) or -1.
const char* config_key_name(cfg key);
int config_key(const char* name);
// The key whose name is nearest to a word (fewest letters changed), for
// messages about a misspelt key.
cfg config_key_nearest(const char* word);
// Why a value does not fit the key's kind ("not a port number (1 to
// 65535)"), or "" when it fits. Directories are not looked at here
// (config_check_paths).
std::string config_value_error(cfg key, const char* value);
// The same for a row of another program's key table (the web reader's ini
// file), read by the same rules.
std::string config_entry_error(const cfg_entry& e, const char* value);
// Why a "host[:port]" word (an upstream server, a feed's peer) names no
// port that can be reached ("the port of HOST is not a port number (1 to
// 65535)"), "" for a host alone or with a port.
std::string config_host_port_error(const char* word);
// Why "MINUTES HOURS" is no schedule as torva.conf's timed keys take it
// ("minute 99 is ..."), "" for one.
std::string config_schedule_error(const char* value);
// A boolean value as torva.conf takes it: 1 true, 0 false, -1 neither.
int config_bool_word(const char* value);

// The value, the default when the file has no line for the key.
const char* config_str(cfg key);
// The line of the file (from 1) the value came from, 0 when none did: for
// messages that point at a bad setting.
int config_line(cfg key);
int config_bool(cfg key);
// The value as a number; the default when unset (or 0 for a CFG_ZERO key).
long config_num(cfg key);
// The value with a "/" added when not empty; static buffer.
const char* config_dir(cfg key);
// ITEM_MAX as a number: 1000000 when unset or 0, at most 10000000.
long config_item_max();
// (Re)reads the file. A missing or empty file ends the process (exit code 1)
// at the first read; a reload keeps the settings it had. A refused reload
// keeps them too and logs why. Texts returned before a reload stay
// readable. 1 accepted, 0 refused.
int config_read();
// How many times the file has been read (or the defaults taken): a cache of
// something the configuration names is good while this stays the same.
int config_generation();
// A program that runs without a configuration file: every key answers its
// default from now on, as for a file without settings.
void config_defaults_only();

// The last read: the reasons it was refused for, one per bad line
// ("FILE line N: KEY VALUE: reason"), empty when it was accepted; the
// warnings of its unknown keys.
const std::vector<std::string>& config_errors();
const std::vector<std::string>& config_warnings();
// The first reason of the last refused read, "" when it was accepted.
const char* config_refusal();
// The directories a server needs (the directory kind: CONFIG, WORKAREA,
// LOGDIR, SPOOL, FTS_DIR) that are set but are no directory: each is added
// to the errors of the read. 1 when all are there.
int config_check_paths();
// One such key: "FILE line N: KEY VALUE: reason" when it is set to what is
// no directory, "" when it is one or unset.
std::string config_dir_error(cfg key);
// The same, and from now on every reload refuses a file whose directories
// are not there: for a server, which keeps working in them.
int config_require_paths();
// Ends the process with `status` when the last read was refused: every
// reason on standard error as "PREFIX: REASON".
void config_exit_if_refused(const char* prefix, int status);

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
