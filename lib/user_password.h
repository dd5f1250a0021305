// The salted hash of a password: the stored form of users.dat passwords and
// the answer of the hashed manager login. Shared by the server and the control
// client. Pure functions apart from the random salt.
#pragma once

// The salted hash of a text, 0..999,999 (32-bit arithmetic as the control
// client uses).
int user_password_hash(int salt, const char* text);
// "$1<salt>.<hash>" for a new random salt (static buffer, overwritten by the
// next call).
const char* user_password_make(const char* password);
