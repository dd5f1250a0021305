// Overview memory cache and write-behind.
#pragma once

void xover_write_cache_init();
void xover_write_cache_flush();
