// The index file dbi.idx.
#pragma once

// Sets used[gid] for every gid below size that has a live record.
void db_mark_used_gids(unsigned char* used, int size);
