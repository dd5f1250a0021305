// The header host: the bodies of header-only groups (store/header_groups.h),
// whose articles are stored as heads, fetched from it on demand.
#pragma once

// The body-cache slot that receives the article (gid, number); its fetch is
// queued unless it is there or asked for already. -1 when no slot could be
// had.
int header_request(int gid, int number);
// HEADER_PREFETCH: whole header-only groups are downloaded when above 0.
int header_prefetch_n();
// Queues the download of a whole header-only group for a reader channel,
// which is told by ncmd_group_ready when it ends. 1 queued, 0 refused.
int header_group_request(int g, int ch);
// Opens connections to the header host and hands them queued requests (one
// a pass); ends prefetches past HEADER_TIMEOUT and connections whose fetch
// lost its slot.
void Hque_background();
// Queues the fetch of a slot's article; 0 (the slot failed) when the queue
// is full.
int hque_add_body(int slot);
// Drops the queue's first entry.
void hque_pop();
int hque_length();
// Record callback of the header-host connections: each line received, and
// length -1 when the connection closes.
void hchan_data(int ch, const char* line, int length);
// After a well-formed GROUP reply of the header host: local articles below
// its low number go with their cross-posts and the shown low is raised.
void header_purge_range(int gid, int low, int high);
