// Header-only groups (HEADER_GROUPS): their articles are stored as heads and
// their bodies fetched from the header host on demand (newsdb/header_host.h).
#pragma once

// 1 when HEADER_GROUPS names any header-only groups.
int header_groups_on();
// 1 when HEADER_GROUPS is set and the group name matches it.
int header_groups_match(const char* name);
