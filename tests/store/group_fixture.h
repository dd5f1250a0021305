// Fixture of the group tests: a fresh group table over a temporary work
// area, and a fake server around it that records what the table asks of the
// server (log lines, slaves told, stops) and plays a writer, a read-only
// server or a numbered slave. Include in one test file per program: it
// defines the server hooks it fakes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/hooks.h"
#include "lib/log.h"
#include "store/group_access.h"
#include "store/replic.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

struct fake_server {
  int reader = 0;  // a read-only server or a slave
  int slave = 0;   // a numbered slave
  std::vector<std::string> log;
  std::vector<std::string> exits;         // reasons of torva_exit
  int list_requests = 0;                  // suck_request_list(0)
  int upgrade_requests = 0;
  std::vector<int> xactive;               // slave_tell_xactive
  std::vector<std::string> told;          // and what it told: "g low high count cached status"
  std::vector<std::string> newgroups;     // slave_tell_newgroup: "name creator status gid"
  std::vector<int> readers_setcached_calls;
  std::vector<int> xhits;
  std::vector<std::string> queued;        // suck_queue_anyone
  bool upstream = true;                   // site 0 (upstream.test) carries every group
  std::set<std::string> me_refuses;       // names the ME feed does not take
};

inline fake_server fake;

void torva_exit(const char* reason, const char*, int) { fake.exits.push_back(reason); }
int is_reader() { return fake.reader; }
int is_slave() { return fake.slave; }
void log_to_listeners(const char* line) { fake.log.push_back(line); }
void suck_request_list(int site) {
  if (site == 0) fake.list_requests++;
}
int expire_request_upgrade() { return ++fake.upgrade_requests; }
void slave_tell_xactive(int group, long low, long high, long count, char cached, char status) {
  fake.xactive.push_back(group);
  fake.told.push_back(std::to_string(group) + " " + std::to_string(low) + " " + std::to_string(high) + " " +
                      std::to_string(count) + " " + cached + " " + status);
}
void slave_tell_newgroup(const char* name, const char* creator, const char* status, const char*,
                         int gid) {
  fake.newgroups.push_back(std::string(name) + " " + creator + " " + status + " " +
                           std::to_string(gid));
}
void readers_setcached(int group) { fake.readers_setcached_calls.push_back(group); }
int master_xhit(int group) {
  fake.xhits.push_back(group);
  return 1;
}
int suck_queue_anyone(const char* group, int, const char*, int) {
  fake.queued.push_back(group);
  return 1;
}
int suck_site_of_group(const char*) { return fake.upstream ? 0 : -1; }
int suck_site_get(int site, const char** host, const char** user, const char** password) {
  *host = site == 0 && fake.upstream ? "upstream.test" : "";
  *user = *password = "";
  return **host != 0;
}
int feed_me_accepts(const char* group) { return !fake.me_refuses.count(group); }

class GroupTest : public ::testing::Test {
 protected:
  temp_dir dir;

  void SetUp() override { fresh(""); }

  // A new table over the same work area, with these extra settings.
  void fresh(const std::string& settings) {
    fake = fake_server{};
    test_config(dir, settings);
    log_level_set_value(L_INFO);
    group_table_reset();
    replic_set("");
  }

  std::string work(const std::string& name) const { return dir.file("t_WORKAREA/" + name); }
  std::string logdir(const std::string& name) const { return dir.file("t_LOGDIR/" + name); }
  void write_active(const std::string& text) const { dir.write("t_WORKAREA/active.dat", text); }
  std::string active() const { return read_file(work("active.dat")); }

  // Loads a table from these active.dat lines (after "TORVA V4.0").
  void load(const std::string& lines) {
    write_active("TORVA V4.0\n" + lines);
    group_count();
  }

  // The log line that holds the text, "" when none.
  std::string logged(const std::string& text) const {
    for (const std::string& l : fake.log)
      if (l.find(text) != std::string::npos) return l;
    return "";
  }
  bool has_log(const std::string& text) const { return !logged(text).empty(); }

  group_rec* rec(const char* name) {
    int g = group_find(name);
    return g < 0 ? nullptr : gtab.recs[g];
  }
};
