// RADIUS client: one step of the user lookup chain.
#pragma once

// Room for the text of the groups attribute (at most 900 characters).
inline constexpr int RADIUS_TEXT_SIZE = 901;

// 1 when the server accepted the user and password; text (RADIUS_TEXT_SIZE
// bytes) gets the value of the reply's attribute number `attribute`.
int radius_lookup(const char* user, const char* password, const char* host, const char* secret,
                  int attribute, char* text);
