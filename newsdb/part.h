// Multi-part collector.
#pragma once

// Server start; 1 when the collector is on, 0 off.
int part_init();
