// Expire rules (expire.conf).
#pragma once

// (Re)reads expire.conf.
void expire_rules_load();
// Start-up: the split flags.
void split_rules_load();
