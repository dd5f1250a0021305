// The permanent area: never-freed memory for strings that live as long as the
// process (group descriptions, keyword tables; see strkeep), and areas of the
// same kind that a table owns and frees all at once.
//
// An area is a chain of blocks of 60000 bytes (plus 8 in front that hold the
// address of the block taken before, so that every block stays reachable);
// pieces are handed out from a cursor with no per-piece overhead. When a
// piece does not fit, the rest of the block is left unused and a new block
// is taken. A piece is never freed or moved on its own. The permanent area
// charges its blocks to kind LIB and counts 60000 bytes a block to "XKEEP
// Str". Single-threaded.
#pragma once

// The address of size bytes (rounded up to a multiple of 4) that stay valid
// for the life of the process. A piece whose rounded size is a multiple of 8
// starts on an 8-byte boundary (it may hold pointers), any other on a 4-byte
// one; the bytes skipped to get there are never used. A size above 60000
// ends the process through torva_exit ("mykeep failed"); null is returned
// only while it is ending.
void* mykeep(long size);

// An area of one owner; zero but for the kind until the first piece.
struct keep_area {
  void* blocks;  // newest block
  char* cursor;  // next free byte of the newest block
  long left;     // bytes behind the cursor
  int kind;      // memory kind the blocks are charged to
};

// size bytes (0 .. 60000) on a boundary of align (1, 2, 4 or 8); a new
// block is charged to the area's kind when the current one lacks room.
void* keep_area_take(keep_area* area, long size, long align);
// Frees every block of the area: no piece of it may be used afterwards.
void keep_area_free(keep_area* area);
