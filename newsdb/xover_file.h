// Overview files.
#pragma once

// Overview storage in thousands of bytes (0 when negative).
long xover_storage_k();
// Once per process: creates the overview directories and totals storage.
void xover_scan();
