// Fixture of the store tests: a fresh temporary spool and work area with a
// torva.conf per test, the log lines captured, and switches for the process
// role and the pile services. Included by exactly one test file per program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/str.h"
#include "store/db_add.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/dbi.h"
#include "store/group.h"
#include "tests/store/store_tables.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// ---- Captured log lines ------------------------------------------------------

inline std::vector<std::string> log_lines;
void log_to_listeners(const char* line) { log_lines.emplace_back(line); }

inline bool logged(const std::string& text) {
  for (const std::string& l : log_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// ---- Process role --------------------------------------------------------------

inline int test_reader = 0;
int is_reader() { return test_reader; }

// An upstream site that carries every group: groups not yet cached then
// show their placeholder.
inline bool test_upstream = false;
int suck_site_of_group(const char*) { return test_upstream ? 0 : -1; }

// ---- Files -----------------------------------------------------------------------

inline std::vector<unsigned char> file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

inline int32_t le32_at(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
                              (static_cast<uint32_t>(b.at(at + 2)) << 16) |
                              (static_cast<uint32_t>(b.at(at + 3)) << 24));
}

// The records of dbi.idx, decoded as the file holds them.
struct index_entry {
  int fid, gid, number, offset, length, next;
  bool operator==(const index_entry&) const = default;
};
inline std::vector<index_entry> index_entries(const std::vector<unsigned char>& b) {
  std::vector<index_entry> out;
  for (size_t at = 0; at + 20 <= b.size(); at += 20) {
    uint32_t field = static_cast<uint32_t>(le32_at(b, at + 12));
    int gid = (b[at + 2] | (b[at + 3] << 8)) | static_cast<int>((field >> 28) << 16);
    out.push_back({b[at] | (b[at + 1] << 8), gid, le32_at(b, at + 4), le32_at(b, at + 8),
                   static_cast<int>(field & 0x0FFFFFFF), le32_at(b, at + 16)});
  }
  return out;
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- Articles --------------------------------------------------------------------

// An article as the store takes it: CRLF lines, a head naming the id, the
// empty line and a body of numbered lines of about body_bytes bytes.
inline std::string article_text(const std::string& id, size_t body_bytes) {
  std::string text = "Path: test\r\nFrom: a@b.example\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
                     "@test>\r\n\r\n";
  for (int line = 0; body_bytes > 0; line++) {
    std::string l = "line " + std::to_string(line) + " of " + id;
    if (l.size() + 2 > body_bytes) l.resize(body_bytes > 2 ? body_bytes - 2 : 0);
    text += l + "\r\n";
    body_bytes -= std::min(body_bytes, l.size() + 2);
  }
  return text;
}

// db_add of a text.
inline int store_text(int group, int number, const std::string& text) {
  string_object* s = str_new();
  str_set_bytes(s, text.data(), static_cast<long>(text.size()));
  int rc = db_add(group, number, s);
  str_free(s);
  return rc;
}

// The index access mode of the next dbi_open.
inline void select_mode(dbi_mode mode) {
  dbi_set_buffer(1);
  dbi_set_map(0);
  if (mode == dbi_mode::plain) dbi_set_buffer(-1);
  if (mode == dbi_mode::whole_file) {
    dbi_set_buffer(-1);
    dbi_set_map(1);
  }
}

// ---- The fixture --------------------------------------------------------------------

struct store_test : ::testing::Test {
  temp_dir dir;

  void SetUp() override { configure(""); }

  void TearDown() override {
    db_close_all();
    test_reader = 0;
    test_upstream = false;
  }

  // Loads a torva.conf with the extra lines and sets the store up afresh.
  void configure(const std::string& extra) {
    db_close_all();
    log_level_set_value(L_INFO);
    log_lines.clear();
    test_config(dir, extra);
    clear_tables();
    group_table_reset();
    db_alloc_groups();
    db_init();
  }

  // Empties the work area and the spool (the logs stay).
  void reset_dirs() {
    db_close_all();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL"}) {
      std::filesystem::remove_all(dir.file(sub));
      std::filesystem::create_directories(dir.file(sub));
    }
  }

  static void clear_tables() { store_tables_clear(); }

  // A group table of these groups, read from active.dat as at start-up.
  struct test_group {
    std::string name;
    int gid;
    int low = 1;
    int high = 0;
    int count = 0;
  };
  void load_groups(const std::vector<test_group>& groups) {
    std::string text = "TORVA V4.0\n";
    for (const test_group& g : groups)
      text += g.name + " " + std::to_string(g.high) + " " + std::to_string(g.low) + " y c 0 10 " +
              std::to_string(g.count) + " 0 0 0 " + std::to_string(g.gid) + " 0 0\n";
    dir.write("t_WORKAREA/active.dat", text);
    group_table_reset();
    group_init();
    group_count();
  }

  std::string work(const std::string& name) const { return dir.file("t_WORKAREA/" + name); }
  std::string spool(const std::string& name) const { return dir.file("t_SPOOL/" + name); }
};
