// stand-in: the read test of article retrieval, until its unit lands.
#pragma once

// 1 when the channel may read the group (a group below 0 always).
int ncmd_can_read_group(int ch, int group);
