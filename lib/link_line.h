// The command lines the server's own client links send: the mail sender's
// SMTP dialogue and heads, the POP3 client's commands, an upstream link's
// NNTP commands. Every writer formats its line here, so all of them bound
// and flag an overlong line alike; each then sends the line on its channel
// and logs it its own way (keeping its own secrets out of the log).
//
// The line lies in the caller's buffer. Single-threaded.
#pragma once

#include <cstdarg>

inline constexpr int LINK_LINE_MAX = 900;   // longest line formatted; the rest is cut
inline constexpr int LINK_LINE_WARN = 400;  // no command is longer: past it, an error line

// Formats the line into `line`, cut at LINK_LINE_MAX characters. A line past
// LINK_LINE_WARN is still sent, but logged as the error "Wrote too much data
// to <writer> <its first 80 characters>", writer naming the caller.
void link_line_format(char (&line)[LINK_LINE_MAX + 1], const char* writer, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
