// rnews batches: their form, numbering and the finishing of .NEW files.
#include "lib/rnews.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/sary.h"

// Hands out batch numbers, sizes articles and turns .NEW files into .BAG files. After an
// interrupted run, rnews_finish_leftovers lists the NEWS*.NEW names, measures each with
// rnews_whole_records, cuts or deletes, and gives the rest to rnews_bag, which asks rnews_count
// for another number when a name is taken. What the calls share lives in the directory: the file
// names and count.dat.
std::string rnews_batch_path(const std::string& dir, int number, const char* suffix) {
  char name[40];
  std::snprintf(name, sizeof name, "/NEWS%04d.%s", number, suffix);
  return dir + name;
}

// Adds one per line whatever its ending was, so "..a\r\nb" gives 3 for ".a" and 2 for "b", 5 in
// all.
long rnews_article_size(const char* data, long size) {
  long total = 0;
  rnews_each_line(data, size, [&](const char*, long len) {
    total += len + 1;
    return true;
  });
  return total;
}

int rnews_count(const std::string& dir) {
  const std::string path = dir + "/count.dat";
  // Held from the read to the rewrite, so two processes cannot draw the same number from
  // count.dat.
  int lock = lib_lock_dir(dir.c_str());
  int n = 0;
  if (FILE* in = xfopen(path.c_str(), "r")) {
    char line[200] = "";
    if (std::fgets(line, sizeof line, in)) n = std::atoi(line);
    xfclose(in);
  }
  if (n < 0) n = 0;
  // With 7 in count.dat and NEWS0007.BAG still present, 8 is returned and 9 is stored.
  while (file_exists(rnews_batch_path(dir, n, "NEW").c_str()) ||
         file_exists(rnews_batch_path(dir, n, "BAG").c_str()))
    n++;
  char text[40];
  std::snprintf(text, sizeof text, "%d\n", n + 1);
  if (!file_replace(path.c_str(), text)) filemsg("Cannot write to uucp count file %s\n", path.c_str());
  lib_unlock_dir(lock);
  return n;
}

long rnews_whole_records(const std::string& path) {
  FILE* in = xfopen(path.c_str(), "rb");
  if (!in) return 0;
  long whole = 0, at = 0, due = 0;
  bool in_record = false;
  std::string line;
  for (int c = std::getc(in);; c = std::getc(in)) {
    if (c != EOF) {
      line += char(c);
      if (c != '\n') continue;
    }
    if (line.empty()) break;
    at += long(line.size());
    bool ended = line.back() == '\n';
    if (!in_record) {
      if (!ended || line.compare(0, 9, "#! rnews ") != 0) break;
      due = std::atol(line.c_str() + 9);
      in_record = due > 0;
      if (!in_record) whole = at;
    } else {
      if (!ended) break;
      long counted = long(line.size());
      // N counts a CR LF as one byte while `at` counts both: after "#! rnews 10\n", the lines
      // "hello\r\n" and "abc\n" use up 6 and 4, and whole becomes 23.
      if (counted >= 2 && line[line.size() - 2] == '\r') counted--;
      due -= counted;
      if (due <= 0) {
        in_record = false;
        // Lines that overshoot N mean the size and the article disagree; whole then stays at the
        // end of the previous record.
        if (due == 0) whole = at;
        else break;
      }
    }
    line.clear();
    if (c == EOF) break;
  }
  xfclose(in);
  return whole;
}

void rnews_bag(const std::string& dir, const std::string& path, int number) {
  std::string bag = rnews_batch_path(dir, number, "BAG");
  for (int tries = 0; tries < 1000; tries++) {
    int r = file_rename_new(path.c_str(), bag.c_str());
    if (r == 1) return;
    if (r < 0) {
      filemsg("UUCP rename failed %s %s\n", path.c_str(), bag.c_str());
      return;
    }
    // Neither 1 nor negative is taken as a name already in use.
    bag = rnews_batch_path(dir, rnews_count(dir), "BAG");
  }
}

void rnews_finish_leftovers(const std::string& dir,
                            const std::function<bool(const std::string&)>& held) {
  string_array* names = sary_new();
  read_dir_matching(names, dir.c_str(), "NEWS*.NEW");
  for (int i = 0; i < sary_count(names); i++) {
    const char* name = sary_get(names, i);
    std::string path = dir + "/" + name;
    // Asked before the file is measured, since a batch still being written may end in a partial
    // record.
    if (held && held(path)) continue;
    int number = std::atoi(name + 4);
    long whole = rnews_whole_records(path);
    if (whole < file_length(path.c_str())) {
      wmsg("UUCP batch %s cut back to its last whole article at %ld\n", path.c_str(), whole);
      if (truncate(path.c_str(), whole) != 0) filemsg("UUCP Write failed %s\n", path.c_str());
    }
    if (whole == 0) {
      file_delete(path.c_str());
      continue;
    }
    rnews_bag(dir, path, number);
  }
  sary_free(names);
}
