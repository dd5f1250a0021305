// Pile rules of expire.conf.
#pragma once

// 1 when expire.conf defines piles.
int ispile();
// 1 when the pile's rule asks for its full buckets to be sorted.
int pile_sort(int pile);
