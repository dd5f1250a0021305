// NoCem notices.
#pragma once

// Reads nocem.conf; 1 or 0.
int nocem_load();
