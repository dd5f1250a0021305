// Writing articles into buckets: db_add writes an article once and indexes
// it for its first group, db_add_link indexes it for each further group.
// db_location's text is a static buffer. Only the writer stores.
// Single-threaded.
#pragma once

struct string_object;

// 1 stored, 0 not stored (the text is not changed).
int db_add(int group, int number, string_object* text);
// An index record for a further group of the article db_add stored last: 1
// indexed, 0 failed (also without an append bucket).
int db_add_link(int group, int number);
// ":fid:offset:length:area:pile" of the article stored last; "" without an
// append bucket. Item acceptance puts "group:number" in front of it.
const char* db_location();
