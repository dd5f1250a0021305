// Posting confirmations and the group update mail.
#pragma once

struct string_object;

// Mails the poster a confirmation of the post (head, body or null) with the
// status line of its delivery, when CONFIRM takes the poster.
void tell_user(string_object* head, string_object* body, const char* status);

// The address of a From-like value in angle brackets: its first word (split
// at blanks, tabs and LF) that begins with "<", as it is, else the first
// that contains "@", bracketed; "<>" when none. Static, up to 599 characters.
const char* mail_address(const char* text);

// Writes and sends the group update mail.
void gup_generate();
