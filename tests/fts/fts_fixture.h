// A full-text index in a temporary directory: a writer that indexes
// synthetic articles and a reader that searches them, in this process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fts/fts.h"
#include "fts/fts_expire.h"
#include "fts/fts_index.h"
#include "fts/fts_search.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// An article: a first line, the given head lines, a blank line and the
// body. Lines end in CR LF.
inline std::string fts_article(const std::string& head, const std::string& body) {
  std::string text = "Path: not.indexed.first.line\r\nDate: Thu, 17 Dec 2026 10:00:00 GMT\r\n" +
                     head;
  return text + "\r\n" + body + "\r\n";
}

struct fts_hits {
  long total = 0;              // references read
  std::vector<int> counts;     // per word, then the number of results
  std::vector<std::string> names;
  std::vector<int> numbers, scores;
  std::vector<bool> none;      // the window entry is past the results
};

struct fts_env {
  temp_dir dir;
  std::string index;
  int generation = 0;

  explicit fts_env(const std::string& conf = "headers Subject:\nitem_words 300\n") {
    test_config(dir);
    next(conf);
  }
  // A fresh index directory with this fts.conf ("" none); the log stays in
  // the first directory's log folder.
  void next(const std::string& conf) {
    fts_close();
    std::string name = generation++ ? "fts" + std::to_string(generation) : "fts";
    index = dir.file(name);
    std::filesystem::create_directories(index);
    if (!conf.empty()) dir.write(name + "/fts.conf", conf);
  }
  ~fts_env() { fts_close(); }

  std::string file(const std::string& name) const { return index + "/" + name; }
  // Writes a file into the index directory.
  void put(const std::string& name, const std::string& text) const {
    std::string path = file(name);
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  void writer() {
    fts_close();
    fts_init(index.c_str(), 0);
  }
  void reader() {
    fts_close();
    fts_init(index.c_str(), 1);
  }
  // Indexes and writes the references out.
  void add(const char* group, int number, const std::string& text) {
    fts_index_item(group, std::to_string(number).c_str(), text.c_str());
  }
  // Ends the writer's run: everything written, readers told.
  void publish() { fts_publish(); }

  fts_hits search(const std::vector<std::string>& words, bool all = false,
                  const char* groups = "", int sort = 1, int first = 0, int last = 49) {
    fts_hits h;
    std::vector<const char*> w;
    for (const std::string& s : words) w.push_back(s.c_str());
    size_t n = size_t(last - first + 1);
    std::vector<const char*> names(n);
    std::vector<int> numbers(n), scores(n), dates(n);
    h.counts.assign(words.size() + 1, -1);
    h.total = fts_search(w.data(), int(w.size()), all ? 1 : 0, groups, 0, 0, sort,
                         h.counts.data(), first, last, names.data(), numbers.data(),
                         scores.data(), dates.data());
    for (size_t i = 0; i < n; i++) {
      h.none.push_back(names[i] == nullptr);
      if (!names[i]) continue;
      h.names.push_back(names[i]);
      h.numbers.push_back(numbers[i]);
      h.scores.push_back(scores[i]);
    }
    return h;
  }
};
