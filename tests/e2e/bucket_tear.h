// End-to-end helper: what a kill in the middle of a bucket write leaves at
// the end of a stopped server's bucket. Header-only.
#pragma once

#include <cstdio>
#include <string>

// The bucket record ("~LENGTH:NUMBER:GID:" text "^") of an article `text`
// numbered `number` in the group of the gid, up to the first 4 KiB boundary
// of the bucket at least 500 bytes past its end (`bucket_length` bytes
// before it): the system gives a killed process's write up at a page
// boundary. The text must be long enough for the cut to fall inside it.
inline std::string torn_record(size_t bucket_length, int number, int gid, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof head, "~%08zu:%010d:%06d:", text.size(), number, gid);
  std::string record = head + text + "^";
  size_t cut = (bucket_length + 500) / 4096 * 4096 + 4096;
  return record.substr(0, cut - bucket_length);
}

// The gid and number of the bucket record that holds the text `inside`
// (the last "~" header before it); false when there is none.
inline bool record_numbers(const std::string& bucket, const std::string& inside, int* gid, int* number) {
  size_t at = bucket.find(inside);
  if (at == std::string::npos) return false;
  size_t header = bucket.rfind('~', at);
  int length = 0;
  return header != std::string::npos &&
         std::sscanf(bucket.c_str() + header, "~%d:%d:%d:", &length, number, gid) == 3;
}
