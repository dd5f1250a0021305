// Overview rebuild and expiry.
#pragma once

// Asks for an idle rebuild of the group's overview file.
void xidle_queue(int group);
// 1 while an overview rewrite works on a group (the placeholder head then
// starts no download).
int xover_expire_busy();
// One step of the idle overview sort.
void xidle_step();
