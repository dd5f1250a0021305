/*
 * Checks a growable array of strings through its C-style calls: growth, sparse writes, loading
 * from text files and saving back. Each test creates its own arrays with sary_new and ends them
 * with sary_free, while files live in a temp_dir and messages are read through log_capture. The
 * expected capacities are exact, so a change to the growth policy shows up here even when the
 * contents stay right.
 */
#include "lib/sary.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/tmpdir.h"

namespace {

TEST(Sary, AddGrowsGeometrically) {
  string_array* a = sary_new();
  EXPECT_EQ(sary_count(a), 0);
  struct Case {
    int adds;
    int capacity;
  };
  // Counts across the cases, so adds is a running total on one array: the second case adds five
  // strings, not six. Capacity goes 10, 30, 70, and grows while four slots are still free, at the
  // 7th and the 27th string.
  int done = 0;
  for (const Case& c : {Case{1, 10}, Case{6, 10}, Case{7, 30}, Case{26, 30}, Case{27, 70}}) {
    for (; done < c.adds; done++) EXPECT_EQ(sary_add(a, std::to_string(done).c_str()), done);
    EXPECT_EQ(a->capacity, c.capacity) << c.adds;
  }
  EXPECT_STREQ(sary_get(a, 26), "26");
  EXPECT_EQ(sary_get(a, 27), nullptr);
  sary_clear(a);
  EXPECT_EQ(sary_count(a), 0);
  EXPECT_EQ(a->capacity, 70);
  sary_free(a);
}

TEST(Sary, SetPadsWithNulls) {
  string_array* a = sary_new();
  sary_set(a, 5, "five");
  EXPECT_EQ(sary_count(a), 6);
  EXPECT_EQ(a->capacity, 60);
  // Setting index 5 of an empty array makes the count 6, and the skipped slots 0 to 4 read as null
  // rather than as empty strings.
  for (int i = 0; i < 5; i++) EXPECT_EQ(sary_get(a, i), nullptr);
  EXPECT_STREQ(sary_get(a, 5), "five");
  sary_set(a, 5, "again");
  EXPECT_STREQ(sary_get(a, 5), "again");
  sary_free(a);
}

TEST(Sary, Loaders) {
  temp_dir dir;
  std::string l250(250, 'x');
  std::string path = dir.write("in.txt", "one\r\n" + l250 + "\ntwo\rtail\nlast");
  using loader = int (*)(string_array*, const char*);
  struct Case {
    const char* name;
    loader load;
    std::vector<std::string> lines;
  };
  // One input separates the loaders. sary_load cuts long lines into pieces of 199 characters, so
  // 250 becomes 199 + 51, and keeps the CR. The crlf and long loaders end a line at its first CR,
  // which loses "tail"; the quiet one keeps both CRs and the full length.
  const Case cases[] = {
      {"sary_load", sary_load,
       {"one\r", std::string(199, 'x'), std::string(51, 'x'), "two\rtail", "last"}},
      {"sary_load_crlf", sary_load_crlf, {"one", l250, "two", "last"}},
      {"sary_load_long", sary_load_long, {"one", l250, "two", "last"}},
      {"sary_load_quiet", sary_load_quiet, {"one\r", l250, "two\rtail", "last"}},
  };
  for (const Case& c : cases) {
    string_array* a = sary_new();
    ASSERT_EQ(c.load(a, path.c_str()), 1) << c.name;
    ASSERT_EQ(sary_count(a), int(c.lines.size())) << c.name;
    for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(sary_get(a, int(i)), c.lines[i]) << c.name;
    sary_free(a);
  }
}

TEST(Sary, MissingFileLeavesTheArray) {
  temp_dir dir;
  string_array* a = sary_new();
  sary_add(a, "kept");
  log_capture loud;
  EXPECT_EQ(sary_load(a, dir.file("none").c_str()), 0);
  EXPECT_NE(loud.text().find("Unable to open {"), std::string::npos);
  log_capture quiet;
  EXPECT_EQ(sary_load_quiet(a, dir.file("none").c_str()), 0);
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(sary_count(a), 1);
  EXPECT_STREQ(sary_get(a, 0), "kept");
  sary_free(a);
}

TEST(Sary, LoadMaxTruncates) {
  temp_dir dir;
  struct Case {
    const char* file;
    int count;
    bool logged;
  };
  // Exactly three lines fit the limit of 3 without a message. A fourth is dropped and logged, yet
  // the load still returns 1.
  for (const Case& c : {Case{"a\nb\nc\n", 3, false}, Case{"a\nb\nc\nd\n", 3, true}}) {
    string_array* a = sary_new();
    log_capture log;
    ASSERT_EQ(sary_load_max(a, dir.write("m.txt", c.file).c_str(), 3), 1);
    std::string err = log.text();
    EXPECT_EQ(sary_count(a), c.count);
    EXPECT_EQ(err.find("Truncating active.names, it's too long") != std::string::npos, c.logged);
    sary_free(a);
  }
}

TEST(Sary, SaveWritesOneLineEach) {
  temp_dir dir;
  string_array* a = sary_new();
  sary_add(a, "alpha");
  sary_add(a, "beta");
  ASSERT_EQ(sary_save(a, dir.file("out.txt").c_str()), 1);
  EXPECT_EQ(read_file(dir.file("out.txt")), "alpha\nbeta\n");
  EXPECT_EQ(sary_save(a, dir.file("no/dir/out.txt").c_str()), 0);
  sary_free(a);
}

}  // namespace
