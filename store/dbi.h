// Index file access modes.
#pragma once

void dbi_set_map(int flag);     // INDEX_MAP
void dbi_set_nbuffer(int n);    // INDEX_NBUFFER
void dbi_set_buffer(int n);     // INDEX_BUFFER
