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
