// The group table and the group accessors.
//
// A group is named in memory by its group number, the index of its record
// in the table, and in the store by its gid. Accessors never stop the server
// on a bad group number: they log and answer a neutral value.
#pragma once

int group_init();
int group_count();
int group_find(const char* name);
const char* group_name(int group, const char* file, int line);
int group_gid(int group);
int group_from_gid(int gid);
int getend(int group);
void setstart(int group, int n);
void setend(int group, int n);
void setrange(int group, int n);
int group_save();
