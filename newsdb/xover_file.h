// Overview files.
#pragma once

// Once per process: creates the overview directories and totals storage.
void xover_scan();
