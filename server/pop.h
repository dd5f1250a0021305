// POP3 login of readers and the web reader's xtauthent.
#pragma once

// Sets up the POP3 login cache (first command of the process).
void pop_init();
// AUTHINFO PASS with AUTH_POPHOST: checks the login against the mail
// server; 1 answered or queued, 0 refused at once.
int pop_login(int ch, const char* user, const char* password);
// Handler of state C_POP_READ.
int pop_auth_reply(int ch, char* record, int length);
int ncmd_xtauthent(int ch, const char* line);
