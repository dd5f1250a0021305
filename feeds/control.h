// Control messages.
#pragma once

// In place: the text becomes its first word that does not begin with "("
// and contains "@" (the first word split at blanks, tabs, LF, "<" and ">",
// the following ones also at "(" and ")"); unchanged when there is none. At
// most 199 characters are considered.
void control_address(char* text);

struct string_object;

// The next checkgroups list is taken from any sender.
void control_sender_any();
// Applies a checkgroups list; its report goes to check.log. 1.
int checkgroups_apply(string_object* article);
// Prepares the work files of a signature check of the text; 1 when signed
// and good.
int pgp_check(string_object* text, const char* signer);
