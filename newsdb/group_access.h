// Group accessors: every part of the server reads and changes groups
// through these operations, by name, by number or by gid.
//
// Bad group numbers never stop the server: an accessor logs an error line
// naming the operation and returns a neutral value (0, -1 or "").
// Single-threaded.
#pragma once

// Capacity of the group table (MAX_GROUPS).
int group_max();
// Groups in the table.
int group_count();
// Group number holding the gid, -1 when free.
int group_from_gid(int gid);
// The gid of a group.
int group_gid(int g);
// The stored name; "" for a bad number (the log line names the caller).
const char* group_name(int g, const char* file = __builtin_FILE(), int line = __builtin_LINE());

int getend(int g);
int getstart_raw(int g);
int getrange(int g);  // stored count, -1 = to be recounted

int isxover(int g);
int getxsort(int g);
void setxsort(int g, int v);
// A reader read the group's overview; 1 while the overview is kept.
int hitxover(int g);
int iscached(int g);
