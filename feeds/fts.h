// Full-text search index.
#pragma once

void fts_init(const char* directory, int readonly);
// The index's background job: expiry and file rotation (about once a minute).
void fts_expire();
// Switches to the latest index files (every 800 s, manager reload_fts).
void fts_switch();
