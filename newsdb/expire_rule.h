// Expire rules (expire.conf).
#pragma once

// Allocates the expire tables once the group table is sized. 1.
int expire_init();
// (Re)reads expire.conf.
void expire_rules_load();
// Start-up: the split flags.
void split_rules_load();
