// Background output states: long replies and waits produced step by step.
// (Only what the receiving unit needs until the unit itself lands.)
#pragma once

enum bg_state : int { BG_NONE = -1, BG_DELAY = 10 };

// Puts the channel into a background state with its four arguments.
void ncmd_set_background(int ch, int group, int number, long pos, int end, int state);
