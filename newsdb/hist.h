// History file and index.
#pragma once

// Loads the history index; 1, or 0 when memory cannot be had or
// history.dat is corrupt.
int hist_load();
void hist_flush();
void hist_close();
// Forgets the message-ids offered on a closing channel.
void hist_offer_drop(int ch);
