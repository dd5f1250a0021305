// The permanent area: never-freed memory for strings that live as long as the
// process (group names and descriptions, keyword tables; see strkeep).
//
// Memory comes in blocks of 60000 bytes charged to kind LIB and counted to
// "XKEEP Str"; pieces are handed out from a cursor with no per-piece
// overhead. When a piece does not fit, the rest of the block is left unused
// and a new block is taken. Nothing handed out is ever freed or moved.
// Single-threaded.
#pragma once

// The address of size bytes (rounded up to a multiple of 4) that stay valid
// for the life of the process. A size above 60000 ends the process through
// torva_exit ("mykeep failed"); null is returned only while it is ending.
void* mykeep(long size);
