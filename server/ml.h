// Connection and volume limits per host, user and area.
#pragma once

// 1 allowed, 0 refused with the reason in text (at least 300 bytes).
int ml_login(int ch, const char* name, const char* area, int max_con, int max_users,
             long max_volume, char* text);
void ml_logout(int ch);
// Charges bytes read on the channel to its volume limit: 1 allowed, 0
// refused with the reason in text (at least 300 bytes).
int ml_read(int ch, int ignored, long bytes, char* text);
// Empties postip.dat (writer start-up).
void pf_reset();
// Adds n posts to the host's count in postip.dat; the new count.
int pfaddone(const char* name, int n);
// Merges this process's counts into ml_limits.dat, at most every 30 s.
void ml_flush();
