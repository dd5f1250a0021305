// Article acceptance and access.
#pragma once

// Acceptance (item_store and item_flush) is newsdb/item_store.h.
#include "newsdb/item_store.h"

// Server start: overview fields and the head cache. 1.
int item_init();
