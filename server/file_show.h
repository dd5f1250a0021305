// The manager's file viewers: one text file of the configuration, work or
// log directory (word showfile), and the tail of the main log (word log).
//
// Lines go to the channel as "%s\r\n" (at most 2000 of them), a line "."
// as "..", and the listing ends with ".\r\n". A file that cannot be read
// gives an error line and "Could not read %s\r\n" with its path; names
// that would leave their directory ("/", "\", "..") are refused the same
// way.
//
// Passwords are shown as "XXXXX": in every file, the values of the settings
// that hold one (NNTP_PASS, MANAGER_PASSWORD, AUTH_RADIUS_SECRET,
// RAS_PASSWORD, FPASSWORD, the password word of NNTP_FEEDER and
// NNTP_SUCKn, the web reader's kestrick_pass), commented out or not; and by
// file name (a copy whose name begins with it too): all of kestrick.pass,
// the password field of access.conf and users.dat, the pass values of
// getmail.conf. Single-threaded.
#pragma once

// area_name is AREA:NAME or NAME (area config); the areas are config, workarea
// and log; the name torva.conf always shows the configuration file.
void file_show(int ch, const char* area_name);
// The last lines of torva.log: from the last 60 x N bytes (2000 when N is 0
// or empty), at most N + 100 lines.
void log_tail_show(int ch, const char* count);
