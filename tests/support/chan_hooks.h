// Test versions of the channel hooks that the socket layer and the loop
// call: they record what the library asked and answer as each test sets.
// These are strong definitions that replace the do-nothing hooks: include
// this header in exactly one source file of a test program.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/hooks.h"
#include "lib/nntp_sock.h"

struct chan_hook_state {
  bool admit = true;       // chan_has_access
  bool post = true;        // chan_can_post
  bool feed_only = false;  // chan_is_feed_only
  bool disk_ok = true;     // disk_space_check
  std::string reason;      // access_reason
  long speed_in = 100000000;
  long speed_out = 100000000;
  std::map<int, std::string> names;    // setipname
  std::map<int, std::string> numbers;  // chan_set_ipnum
  std::map<int, std::string> input;    // bytes chan_read_input read
  std::vector<int> closed;             // chan_closed calls
  std::vector<int> reads;              // chan_read_input calls
  std::vector<int> steps;              // ncmd_background calls
  std::map<int, bool> pending;         // chan_input_pending
  int access_loads = 0;
  int refused = 0;
  int idents = 0;
  int passes = 0;  // suck_do calls
  // Called with every piece chan_read_input read.
  std::function<void(int, const std::string&)> on_input;
  // Called by ncmd_background.
  std::function<void(int)> on_step;
};

inline chan_hook_state test_hooks;

void setipname(int chan, const char* name) { test_hooks.names[chan] = name; }
void chan_set_ipnum(int chan, const char* text) { test_hooks.numbers[chan] = text; }
const char* chan_ipname(int chan) {
  auto it = test_hooks.names.find(chan);
  return it == test_hooks.names.end() ? "NULL_ipname" : it->second.c_str();
}
int chan_has_access(int) { return test_hooks.admit; }
int chan_can_post(int) { return test_hooks.post; }
int chan_is_feed_only(int) { return test_hooks.feed_only; }
int disk_space_check() { return test_hooks.disk_ok; }
const char* access_reason() { return test_hooks.reason.c_str(); }
void access_load() { ++test_hooks.access_loads; }
void chan_count_refused(int) { ++test_hooks.refused; }
void chan_ident_start(int) { ++test_hooks.idents; }
long chan_speed_in(int) { return test_hooks.speed_in; }
long chan_speed_out(int) { return test_hooks.speed_out; }
void chan_closed(int chan) { test_hooks.closed.push_back(chan); }
const char* domain_config(cfg key) { return key == cfg::MYNAME ? "news.test" : config_str(key); }
void suck_do() { ++test_hooks.passes; }
void ncmd_background(int chan) {
  test_hooks.steps.push_back(chan);
  if (test_hooks.on_step) test_hooks.on_step(chan);
}
int chan_input_pending(int chan) {
  auto it = test_hooks.pending.find(chan);
  return it != test_hooks.pending.end() && it->second;
}
void chan_read_input(int chan) {
  test_hooks.reads.push_back(chan);
  char buf[65536];
  int n = nntp_read(chan, buf, int(sizeof buf) - 1);
  if (n <= 0) return;
  std::string piece(buf, size_t(n));
  test_hooks.input[chan] += piece;
  if (test_hooks.on_input) test_hooks.on_input(chan, piece);
}
