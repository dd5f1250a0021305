// Posting confirmations and the small mail and header helpers of the
// upstream client's feed runs.
#pragma once

struct string_object;

// Mails the poster a confirmation of the post (head, body or null) with the
// status line of its delivery, when CONFIRM takes the poster. A head that
// holds a whole article is cut at its empty line; the rest serves as the
// body when none is given.
void tell_user(string_object* head, string_object* body, const char* status);

// The address of a From-like value in angle brackets: its first word (split
// at blanks, tabs, CR and LF) that begins with "<", as it is, else the first
// that contains "@", bracketed; "<>" when none. Static, up to 599
// characters.
const char* mail_address(const char* text);

// Writes and sends the group update mail.
void gup_generate();
// The n-th address (from 0) of a To: value, in the form of mail_address:
// words split at commas, blanks, tabs, CR and LF, only words with "@"
// counting; "" when there are fewer. Static.
const char* mail_rcpt_n(int n, const char* to);
// Removes the first header line of the head that begins with name (exact
// comparison, at the start of the text or right after a CR LF), with its
// CR LF. The search ends at the head's empty line, so a text that holds a
// whole article never loses a body line.
void header_remove(string_object* head, const char* name);
