// Header-only groups: articles stored as heads, bodies fetched on demand.
#pragma once

// 1 when HEADER_GROUPS is set and the group name matches it.
int header_groups_match(const char* name);
// The body-cache slot that receives the article (gid, number); its fetch is
// queued unless it is there or asked for already. -1 when no slot could be
// had.
int header_request(int gid, int number);
// HEADER_PREFETCH: whole header-only groups are downloaded when above 0.
int header_prefetch_n();
// Queues the download of a whole header-only group for a reader channel,
// which is told by ncmd_group_ready when it ends. 1 queued, 0 refused.
int header_group_request(int g, int ch);
// Opens connections to the header host and hands them queued requests.
void Hque_background();
