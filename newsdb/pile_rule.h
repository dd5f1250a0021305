// Pile rules of expire.conf.
#pragma once

// 1 when expire.conf defines pile rules.
int ispile();
// Gives group g the pile of the last rule that matches it.
void pile_assign(int g);
// 1 when the pile's rule asks for its full buckets to be sorted.
int pile_sort(int pile);
// Builds the pile rules again and gives every group its pile (reload).
void pile_rules_load();
