// vorn's own log and its versions of the server hooks.
//
// The library's message functions hand every line to vorn_log_line (through
// log_set_writer): error, warning and info lines go to STEM.log as
// "DD HH:MM:SS: text"; debug lines are not written. The file stays open
// between lines, is closed at once after an error line and after any line
// when more than 10 seconds passed since its last close, and is reopened in
// append mode by the next line. After 50,000 lines it starts again with
// "Log file rotated with %d lines". Before vorn_log_open, or when the file
// cannot be opened, lines go to the console.
//
// The hooks replaced here (the rest come from lib/client_hooks): torva_exit
// (statistics, then exit 1), chan_ipname, group_name_lc, diskuse_get and
// chan_speed_in; chan_read_input and suck_do are in vorn.cpp.
#pragma once

inline constexpr int VORN_LOG_ROTATE = 50000;
inline constexpr int VORN_LOG_IDLE = 10;  // seconds between closes

// Starts the log at path, truncating it.
void vorn_log_open(const char* path);
// Closes the file; the next line reopens it in append mode.
void vorn_log_close();
// Closes the file when more than VORN_LOG_IDLE seconds passed since the
// last close (the tick).
void vorn_log_tick();
// The writer of the library's message functions.
void vorn_log_line(int kind, const char* text);
