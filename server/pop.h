// POP3 login of readers and the web reader's xtauthent.
#pragma once

// Sets up the POP3 login cache (first command of the process).
void pop_init();
// Handler of state C_POP_READ.
int pop_auth_reply(int ch, char* record, int length);
int ncmd_xtauthent(int ch, const char* line);
