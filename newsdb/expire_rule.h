// Expire rules (expire.conf).
#pragma once

// Allocates the expire tables once the group table is sized. 1.
int expire_init();
