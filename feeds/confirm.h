// Posting confirmations and the group update mail.
#pragma once

// The address of a From-like value in angle brackets: its first word (split
// at blanks, tabs and LF) that begins with "<", as it is, else the first
// that contains "@", bracketed; "<>" when none. Static, up to 599 characters.
const char* mail_address(const char* text);
