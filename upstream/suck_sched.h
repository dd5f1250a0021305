// Time-of-day scheduling: the wall-clock settings of torva.conf turned into
// work (log rotation, sending, group lists, updates, the scheduled expire).
#pragma once

// Once in every new second of the background pass.
void suck_sched();
// One value of SEND_AT_SITE1 .. SEND_AT_SITE9: "site minutes hours"; the
// site's queue is sent when the time matches.
void send_at_site(const char* value);
// One value of UPDATE_GROUPS1 .. UPDATE_GROUPS3: "patterns minutes hours";
// the matching cached groups are queued for site 0 when the time matches.
void update_groups(const char* value);
// Queues the background command "getgroups n"; 1.
int cmdq_getgroups(int n);
// Forgets the remembered month, weekday, hour and minute (tests).
void suck_sched_reset();
