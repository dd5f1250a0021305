// The background command queue: jobs that wait until the upstream client is
// idle (group lists, updates, index resorts, expires). cmdq_add is declared
// in lib/hooks.h.
#pragma once

// Commands queued, and the text of command i ("thats most strnage" for an
// empty slot).
int cmdq_count();
const char* cmdq_item(int i);
