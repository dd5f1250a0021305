// plinco: turns one mail message into a news article file for vandrel.
//
// A mail system runs it once per message, the envelope in the environment
// (FROM, TO, SUBJECT) and the message on standard input or in a file. The
// head is rewritten for news (the group, an approval, gateway headers, no
// mail routing lines), control messages are refused, and the result is
// stored as the next free DIR/news_N.itm; a refused message, or one that
// could not be stored, goes to DIR/fail_N.dud as it then stood.
//
// Files in DIR:
// - upto.cnt: the last number used by either kind of file, "%d\n"; missing
//   means 0. It is read and advanced under an exclusive lock, so deliveries
//   running at the same time never take the same number.
// - news_N.itm: the article, CR LF lines, dot-stuffed (a line beginning with
//   '.' carries one more), so vandrel sends it as it stands. It is written
//   under news_N.new and renamed when whole: vandrel never sees half of it.
// - fail_N.dud: the message as it stood when it was given up.
// - GROUP.log: one line per event, no time stamp; the group with '.', '+'
//   and '-' turned into '_' ("plinco.log" without a group).
// File names come from the switches and the counter only, never from the
// message. C library and the switch reader only: no network, no
// configuration file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "lib/cmdline.h"

// Exit status when the message could be stored nowhere: the mail system
// keeps it and tries again later.
inline constexpr int PLINCO_TEMPFAIL = 75;
inline constexpr int PLINCO_LINE_MAX = 10000;  // characters of one input line
inline constexpr size_t PLINCO_TO_MAX = 590;    // characters of a group taken from TO

struct plinco_settings {
  std::string dir;            // -dir: spool directory
  std::string group;          // -g, or with -any the text of TO before '@'
  std::string approved;       // -ap
  std::string admin;          // -admin
  std::string gateway_from;   // -from, else FROM, else a reminder
  std::string file;           // -file: the message instead of standard input
  bool any = false;           // -any: the group comes from TO
  bool have_dir = false;
  std::string from, to, subject;  // the envelope
  std::string log_name;       // DIR/GROUP.log, fixed before TO is read
};

// Reads the switches into s and names the log. The switches are matched
// whole: -dir DIR (needed), -g or -group GROUP, -ap APPROVED, -admin ADDRESS,
// -from ADDRESS, -file FILE, -to ADDRESS (taken and not used) and -any. The
// scan's verdict: help, or the fault of a line that is refused.
cmdline plinco_args(int argc, char** argv, plinco_settings* s);

// Takes FROM, TO and SUBJECT (each cut at a line end); with -any the group
// becomes TO up to its first '@' (plinco_main refuses the message unless
// that is one plain group name). GATEWAY_FROM gets its default.
void plinco_envelope(plinco_settings* s, const char* from, const char* to, const char* subject);

// Appends one line to the log (opened and closed per line).
void plinco_log(const plinco_settings& s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The message: LF-ended lines in one growing buffer.
struct plinco_message {
  char* data = nullptr;  // malloc'd; owned
  size_t used = 0;
  size_t size = 0;
  plinco_message() = default;
  plinco_message(const plinco_message&) = delete;
  plinco_message& operator=(const plinco_message&) = delete;
  ~plinco_message();
};

// Appends text and an LF; grows the buffer to twice the used size plus the
// line plus 100 bytes when the line would not fit with 10 bytes to spare.
// Ends the program with "Malloc failed %d\n" and status 1 without memory.
void plinco_append_line(plinco_message* m, const char* text, size_t length);

// Reads lines (at most 10000 characters each, trailing CR and LF removed);
// from standard input (from_stdin) a line "." ends the message.
void plinco_read_input(std::FILE* in, bool from_stdin, plinco_message* m);

// Rewrites the message for news in place, CR LF lines. The header rules
// (a Control: line refuses the message; mail routing lines go with their
// continuations; the sender's From: and the switches' lines are put in at
// the empty line) apply to the head only: the body is the author's text and
// is only dot-stuffed. A sender's own Approved: always goes, since only
// -ap approves. 1 when accepted, 0 when refused (the message is left as it
// was).
int plinco_rewrite(const plinco_settings& s, plinco_message* m);

// Stores the message as the next news_N.itm; 1 when stored, 0 on failure.
int plinco_save_article(const plinco_settings& s, const plinco_message& m);
// Stores the message as the next fail_N.dud; 1 when stored, 0 on failure.
int plinco_save_failed(const plinco_settings& s, const plinco_message& m);

// The program.
int plinco_main(int argc, char** argv);
