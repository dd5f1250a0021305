// The manager password file kestrick.pass in the work area.
//
// One password guards the manager commands and the words the server's own
// processes exchange; the control client, the launcher and the web reader's
// administrator read the same file. Only the first line counts, and of that
// only the first 19 characters: the password is their first word (words end
// at a blank, a tab, CR or LF). The file is written whole through a
// temporary file renamed over it, with mode 0600, so a reader never sees it
// half written. A file that others than its owner may read or write holds
// no password: it is refused (logged, naming the chmod that mends it), not
// replaced, and no setting stands in for it. Single-threaded.
#pragma once

#include <string>

// The current password, read from the file at every call (a changed file
// counts at the next check). A missing or blank file is replaced by a new
// random password first. When the file can be neither read nor written the
// setting MANAGER_PASSWORD serves; "" (no login accepted) when it is empty
// too; "" as well for a file open to others. Static buffer, overwritten by
// the next call.
const char* manager_password();
// The password the file holds now, for a client: no file is made and no
// setting stands in. Null with *fault naming the file and why when it
// cannot be read or holds no password; *refused (when given) tells a file
// open to others from one that is missing. Static buffer, as above.
const char* manager_password_peek(std::string* fault, bool* refused = nullptr);
// Writes a new random password of 18 letters and digits (from getrandom).
// 1, or 0 with "Can't write %s" logged.
int manager_password_new();
// Writes the text as the file's whole content; 1 or 0.
int manager_password_set(const char* text);
