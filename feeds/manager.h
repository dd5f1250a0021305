// The manager protocol on the NNTP port.
#pragma once

// "fcmd_login": the challenge of the hashed manager login.
int fcmd_hash_code(int ch, const char* line);
// "fcmd": one manager command.
int manager_command(int ch, const char* line);
