// Full-text search index.
#pragma once

void fts_init(const char* directory, int readonly);
