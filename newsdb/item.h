// Article acceptance and access.
#pragma once

// Server start: overview fields and the head cache. 1.
int item_init();
// Closes the overview file kept open and writes the disk-use file.
void item_flush();
