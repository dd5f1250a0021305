// Reader authentication and the users file.
#pragma once

// The user lookup chain: 1 accepted, 0 not; groups get owned copies (kind
// USER), *count is updated, at most max.
int user_lookup(const char* user, const char* password, char** groups, int* count, int max);
void user_cache_add(const char* user, const char* password, char** groups, int n);
// The password was verified elsewhere (POP3, xtauthent) for this login.
int user_trust();
// Creates an empty users.dat when it cannot be read (start-up).
void users_dat_create();
int ncmd_authinfo(int ch, const char* line);
