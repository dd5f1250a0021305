// Expiry ages and sort piles (active.age).
#pragma once

// Number of piles.
int sort_piles();
// The pile chosen for the article being stored.
int gage_current();
