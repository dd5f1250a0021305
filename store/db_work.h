// The store's reusable work area (memory kind DBMEM): one block, allocated at
// first use and never given back, that the index resort fills with 30-byte
// index nodes (db_node) and the kill list with its own entries. Growing it
// copies the contents into a bigger block. Forgetting the node array keeps
// the block for the next use. Single-threaded.
#pragma once

#include <cstddef>

struct db_node;

// The block with room for at least bytes (contents kept when it grows).
void* db_work_area(size_t bytes);
// The node array: n nodes of 30 bytes in the work area, count 0.
db_node* db_nodes_alloc(size_t n);
void db_nodes_forget();
void db_nodes_reset();
// Appends a copy of the node (the array grows by a quarter plus 10000 when
// fewer than 10 slots are left); the byte offset of its slot.
size_t db_node_append(const db_node* node);
db_node* db_nodes();
size_t db_node_count();
size_t db_node_capacity();
// Nodes per resort chunk: SORT_CHUNK, else spool MB x 20 within
// 10000..300000; at most 1000000.
int db_sort_chunk();
// Orders by gid (unsigned), then article number.
int db_node_compare(const db_node* a, const db_node* b);
