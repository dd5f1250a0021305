// Writing articles into buckets.
//
// An article is written once, as one record appended to the append bucket
// (db_append.h), and indexed once per group: db_add writes the record and
// the first group's index record, db_add_link adds the record of each
// further group, pointing at the same bytes.
//
// Bucket record, records following each other without gaps:
//   "~%08d:%010d:%06d:"  text length, number in the first group, gid of the
//                        first group (28 bytes within the system's limits)
//   text                 the article as given: CRLF lines, head, empty line,
//                        body
//   "^"                  end mark
// Its length is header + text + 1; every index record of the article carries
// the bucket's fid, the offset of the "~" and that length.
//
// Durability: when db_add or db_add_link returns 1, the bucket bytes and
// the index records have been handed to the system (write(2), no fsync), so
// an article reported stored survives a kill of the process. The bucket
// record is handed over before its index record, so the index never points
// at bytes that are not in the file.
//
// Removal in place: the first text byte of a record becomes "@"; every
// reader of a bucket's records (db_scanitem: the purge, the rebuild) passes
// over it, so a copy stored again elsewhere leaves no second (group,
// number) behind for them. Nothing reads such a record by its index: no
// record may name it.
//
// db_location's text is a static buffer. Only the writer (master or single
// process) stores. Single-threaded.
#pragma once

#include <cstdint>

struct string_object;

// 1 stored, 0 not stored (the text is not changed).
int db_add(int group, int number, string_object* text);
// An index record for a further group of the article db_add stored last: 1
// indexed, 0 failed (also without an append bucket).
int db_add_link(int group, int number);
// ":fid:offset:length:area:pile" of the article stored last; "" without an
// append bucket. Item acceptance puts "group:number" in front of it.
const char* db_location();
// Marks the bucket record whose text starts at `text_at` in bucket fid
// removed in place, durable when it returns: 1, or 0 when the bucket cannot
// be written (logged).
int db_mark_removed(int fid, int64_t text_at);
