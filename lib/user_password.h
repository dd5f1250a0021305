// The stored forms of users.dat passwords, shared by the server and the
// control client. Pure functions apart from the random salt.
//
// Forms of the password field:
// - crypt(3), "$id$...": what the control client writes now is sha512-crypt
//   ("$6$" and a random salt), which keeps the server's loop quick (about a
//   millisecond a check); any other form the system's libcrypt knows
//   (yescrypt "$y$", bcrypt "$2b$") is checked as well. The case of every
//   letter counts.
// - the old salted hash "$1<salt>.<hash>", 20 bits: a line written before
//   still logs its user in (with the password typed as it was stored, or in
//   lower case, as it was stored then). Any text of the same hash does too,
//   and one is found from the line in seconds: such a line is never turned
//   into a new form by a login, only by the administrator setting the
//   password again.
// - anything else: a plain password.
#pragma once

enum class password_form { empty, plain, old_hash, crypt };

// The form of a stored field.
password_form user_password_form(const char* stored);
// The old salted hash of a text, 0..999,999 (32-bit arithmetic as the
// control client used).
int user_password_hash(int salt, const char* text);
// 1 when the given password matches an old "$1<salt>.<hash>" field, as typed
// or in lower case.
int user_password_old_check(const char* given, const char* stored);
// 1 when the given password matches a crypt field; -1 when the system does
// not know the field's form (the caller may take it as a plain password).
int user_password_crypt_check(const char* given, const char* stored);
// The stored form of a new password: sha512-crypt with a random salt (static
// buffer, overwritten by the next call); "" when it cannot be made.
const char* user_password_make(const char* password);
