// Expire process control.
#pragma once

// Stops a started expire process; 1.
int expire_kill();
// The expire process's main loop: 1 when the expire ran, 0 when refused.
int expirer_run();
// Requests a normal expire (in-process, or the expire process where piles
// allow it): 1 accepted, 0 refused.
int expire_spawn();
// The command the expire process left in tellmast.dat, run through the
// master's command table.
void master_command(const char* text);
// Requests of the special expire modes: 1 accepted, 0 refused (an expire
// runs already).
int expire_request_rebuild();
int expire_request_refeed(int feed);
int expire_request_reindex();
