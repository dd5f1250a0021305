// Header-only groups: articles stored as heads, bodies fetched on demand.
#pragma once

// 1 when HEADER_GROUPS is set and the group name matches it.
int header_groups_match(const char* name);
// The body-cache slot that receives the article (gid, number); its fetch is
// queued unless it is there or asked for already. -1 when no slot could be
// had.
int header_request(int gid, int number);
