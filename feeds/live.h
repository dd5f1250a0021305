// Live feeds to peers.
#pragma once

// Handler of state C_LIVE.
int live_read(int ch, char* record, int length);
