// Reading articles and the group directory.
#pragma once

// Article numbers of a group in the store's directory order: the first, then
// the next of the same iteration; -1 at the end.
int db_iter_first(int group);
int db_iter_next();
