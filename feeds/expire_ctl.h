// Expire process control.
#pragma once

// Stops a started expire process; 1.
int expire_kill();
// The expire process's main loop: 1 when the expire ran, 0 when refused.
int expirer_run();
