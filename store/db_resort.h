// Index resort, switching and the continuous sort.
#pragma once

// MAX_ITEMS: the most records of one group followed or kept (90000 when 0,
// negative or unset).
int db_max_items();
