// Header-only groups: articles stored as heads, bodies fetched on demand.
#pragma once

// 1 when HEADER_GROUPS is set and the group name matches it.
int header_groups_match(const char* name);
