// Bodies of header-only groups: the body cache.
#pragma once

void hcache_init();
