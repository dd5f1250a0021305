// Status and command statistics: the timing switch and the busy sampler.
// The timers themselves are the cmdstat_* services of lib/hooks.h.
#pragma once

// Timing on (1) or off (0); the background pass sets it from TIMING.
void cmdstat_enable(int on);
// Once per new second: how busy the select loop was.
void busy_sample();
