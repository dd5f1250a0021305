// Article checks: the faults for which peers refuse an article.
//
// Whatever this server acknowledges it stores as it came and passes on to
// its peers, so an article they would refuse is refused here on the way in
// (the acceptance for every road, local posting before its roads). The
// checks look at the text as given (CR LF lines, head, empty line, body)
// and name the first fault they meet, in this order:
//
//   "Article holds a NUL byte"                 anywhere in the text
//   "Header holds a bare CR or LF"             a CR or LF alone in the head
//   "Header line without a colon {line}"       a head line that is neither a
//                                              header nor the continuation
//                                              (blank or tab first) of one
//   "Bad header name {name}"                   a name that is empty or holds
//                                              a blank, a control or 8-bit byte
//   "Duplicate Subject header"                 a second header (any case) of a
//                                              kind an article has once: Date,
//                                              From, Sender, Reply-To,
//                                              Message-ID, References, Subject
//                                              and the news headers a server
//                                              reads as one value (Newsgroups,
//                                              Path, Control, Injection-Date ...)
//   "Upper-case group name in Newsgroups header {name}"
//                                              group names are lower case
//
// Texts in braces are cut to 60 characters, bytes outside printable ASCII
// shown as "?"; the result is a static buffer valid until the next call.
// Single-threaded.
#pragma once

struct string_object;

// The fault of the article, or null when it has none. Articles this server
// stored before (an index rebuild re-adds them, the manager copies them)
// are judged with stored = 1: only a head that would split where it did not
// before is a fault then, so nothing stored is lost to a later check.
const char* article_fault(const string_object* item, int stored);
