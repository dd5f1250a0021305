// POP3 login of readers and the web reader's xtauthent.
#pragma once

// Sets up the POP3 login cache (first command of the process).
void pop_init();
// The channel leaves the login queue (its slot is reset).
void pop_channel_closed(int ch);
// AUTHINFO PASS with AUTH_POPHOST: checks the login against the mail
// server; 1 answered or queued, 0 refused at once.
int pop_login(int ch, const char* user, const char* password);
// Handler of state C_POP_READ.
int pop_auth_reply(int ch, char* record, int length);
int ncmd_xtauthent(int ch, const char* line);
// Starts the next queued POP3 login check when none runs; closes a check
// that waited too long.
void pop_auth_step();
// Empties the POP3 login cache, or forgets one user (1 when it was cached).
void pop_cache_clear();
int pop_cache_forget(const char* user);
