// Expiry ages and sort piles of the groups (active.age).
#pragma once

// Reads active.age.
void gage_read();
// Number of piles.
int sort_piles();
// The pile chosen for the article being stored.
int gage_current();
// Chooses the pile of the article being stored from its n groups.
void gage_choose(const int* groups, int n);
// The group's average article age in whole days, for the manager's lists.
int gage_avg(int g);
// The group's sort pile.
int gage_hash(int g);
// Folds one age (seconds from arrival to expiry) into the group's average.
void gage_sample(int g, long seconds);
// Writes active.age and rebuilds the piles (end of an expire pass).
void gage_write();
