// Overview rebuild and expiry.
#pragma once

// Asks for an idle rebuild of the group's overview file.
void xidle_queue(int group);
// 1 while an overview rewrite works on a group (the placeholder head then
// starts no download).
int xover_expire_busy();
// One step of the idle overview sort.
void xidle_step();
// Expires one group's overview file by a bounded piece of work: 0 more to
// do, non-zero the group is done.
int Expire_xover(int group);
