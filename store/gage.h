// Expiry ages and sort piles of the groups (active.age).
//
// Per group: the number of age samples (at most 100), the running average of
// the ages at expiry in days, and the sort pile with a mark that it was
// assigned. Without pile rules the groups are spread over sort_piles() piles
// by their age classes (the average in whole days, .5 up, 0..59; 59 also for
// groups without samples); with pile rules the rules give the piles.
//
// active.age (work area, text): "%d %d %g\n" = gid, samples, average days
// per group. Written through a temporary file renamed over the old one, so a
// crash leaves the old or the new file. Only the expiring process writes it.
// Single-threaded.
#pragma once

// Reads active.age and spreads the groups over the piles.
void gage_read();
// Number of piles.
int sort_piles();
// The pile chosen for the article being stored.
int gage_current();
// Chooses the pile of the article being stored from its n groups.
void gage_choose(const int* groups, int n);
// The group's average article age in whole days, for the manager's lists.
int gage_avg(int g);
// The group's sort pile; a group not yet assigned asks the pile rules once.
int gage_hash(int g);
// Sets the group's sort pile (and its assigned mark).
void gage_set(int g, int pile);
// Folds one age (seconds from arrival to expiry) into the group's average.
void gage_sample(int g, long seconds);
// Writes active.age and rebuilds the piles (end of an expire pass).
void gage_write();
// Spreads the groups over the piles by their age classes (nothing with pile
// rules).
void gage_buckets();
