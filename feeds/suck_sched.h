// Time-of-day scheduling: the wall-clock settings of torva.conf turned into
// work (log rotation, sending, group lists, updates, the scheduled expire).
#pragma once

// Once in every new second of the background pass.
void suck_sched();
