// Connection and volume limits per host, user and area.
#pragma once

// 1 allowed, 0 refused with the reason in text (at least 300 bytes).
int ml_login(int ch, const char* name, const char* area, int max_con, int max_users,
             long max_volume, char* text);
void ml_logout(int ch);
// Empties postip.dat (writer start-up).
void pf_reset();
// Adds n posts to the host's count in postip.dat; the new count.
int pfaddone(const char* name, int n);
