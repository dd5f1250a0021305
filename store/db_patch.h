// The index patch of the purge: the new places of moved articles, applied to
// dbi.idx by one sequential pass, and the removal of the buckets the purge
// emptied (squeezed buckets) once no index record names them.
//
// Patch table: one node per index record to move, keyed by (gid, number) in
// 8000 chains ((gid + number) mod 8000, unsigned), each node holding the new
// fid and offset. The table holds at most about 14000 nodes: adding more first
// runs the pass to its end. Nodes live in one array (memory kind DB) that is
// allocated at the first patch and kept.
//
// Squeezed list: buckets waiting for removal after the next pass: buckets
// whose articles were copied out, and buckets whose every byte was freed. At
// most about 100: adding more runs the pass to its end.
//
// Safety of the switch points (each survives a kill of the process):
//   - the purge output's bytes are on disk (fdatasync) before the pass writes
//     the first record that names them (purge_output_sync);
//   - the pass counts, after patching, every live record (length above 0, gid
//     of a group that exists) per bucket; a squeezed bucket that a live record
//     still names is kept in use ("purge: keeping bucket %d, %d records not
//     moved"), with its counts taken again from its .del list;
//   - dbi.idx is on disk (fdatasync) before the first squeezed bucket is
//     deleted.
// A bucket in use that no live record names and that nothing writes to (not
// an append or output bucket, not busy, the index not held) is removed too:
// it holds only the copies of a purge that a crash cut short.
//
// Only the writer patches; readers answer 1 at once. Single-threaded.
#pragma once

// Adds the new place of article (group, number): nothing for a negative
// group.
void patch_add(int group, int number, int fid, int offset);
// Patches held in the table.
int patch_count();
// One slice of the pass over dbi.idx: 1 done (or nothing to do), 0 more to
// do. At its end it frees the table, syncs the index and removes the
// squeezed buckets (patch_del).
int dopatch();
// Runs dopatch until it reports done. 1.
int dopatch_finish();
// 1 while a pass is part-way through the index.
int dopatch_running();
// Frees every patch node.
void patch_clear();
// Removes the squeezed buckets that no live record names; keeps the others.
void patch_del();

// Counts the live records of every bucket in one pass over dbi.idx and puts
// the buckets that none names on the squeezed list (the start of a purge, so
// that a crash's leftovers are not copied again): the buckets found.
int patch_orphans_scan();
// Puts a bucket on the squeezed list: copied (1) or wholly freed (0, removed
// as "Removing empty bucket").
void patch_squeezed_add(int fid, int copied);
int patch_squeezed_count();
// 1 when the fid is on the squeezed list.
int patch_squeezed_has(int fid);
