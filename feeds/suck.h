// The upstream client: record handlers of its channel states.
#pragma once

int suck_get_item(char* record, int length);
int suck_check(char* record, int length);
int suck_getlist(char* record, int length);
int item_status(char* record, int length);
int suck_next(char* record, int length);
int stream_next(char* record, int length);
int stream_item(char* record, int length);
int stream_group(char* record, int length);
int suck_listgroup(char* record, int length);
// After a local post: queues the group for fetching from upstream site 0.
void suck_queue_feeder(int group);

// Queues a job for upstream site 0 (feed sites: kinds 10 NNTP, 11 SMTP); 1.
int suck_queue(const char* name, int kind);
// First word of NNTP_FEEDER (n = 1) or NNTP_SUCKn, or
// "NNTP_SUCKn_NOT_DEFINED_PROPERLY" (static).
const char* suck_host_n(int n);
