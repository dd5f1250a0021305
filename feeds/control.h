// Control messages.
#pragma once

// In place: the text becomes its first word that does not begin with "("
// and contains "@" (the first word split at blanks, tabs, LF, "<" and ">",
// the following ones also at "(" and ")"); unchanged when there is none. At
// most 199 characters are considered.
void control_address(char* text);
