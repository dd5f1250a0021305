// Command switches: the scan of a command line and the usage answers.
#include "lib/cmdline.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Digits only, and a value an int holds.
bool is_number(const char* text) {
  // Without this test an empty argument would pass the loop below and count as a number.
  if (!*text) return false;
  long long value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Tested at each digit, so value never exceeds INT_MAX before the next multiplication and no
    // length of input can overflow it: 2147483647 passes, 2147483648 does not.
    if (value > INT_MAX) return false;
  }
  return true;
}

// The switch the argument names: exact first, then a joined number.
// *joined_value gets the digits of a joined form.
int find_switch(const char* arg, std::span<const cmdline_switch> table, const char** joined_value) {
  *joined_value = nullptr;
  // A full pass for exact names comes first, so a switch named "-s2" wins over a joined "-s"
  // wherever they stand in the table.
  for (size_t i = 0; i < table.size(); i++)
    if (std::strcmp(arg, table[i].name) == 0) return int(i);
  for (size_t i = 0; i < table.size(); i++) {
    const cmdline_switch& s = table[i];
    size_t n = std::strlen(s.name);
    if (s.join == cmdline_join::apart || std::strncmp(arg, s.name, n) != 0) continue;
    // Goes on to later switches: "-port" starts with "-p", but "ort" is no number.
    if (!is_number(arg + n)) continue;
    *joined_value = arg + n;
    return int(i);
  }
  return -1;
}

}  // namespace

cmdline cmdline_scan(int argc, char** argv, std::span<const cmdline_switch> table, int words_max,
                     int first, bool words_take_rest) {
  cmdline c;
  int words = 0;
  bool rest = false;
  // Keeps the first fault only. The scan mostly goes on after it, so a later --help is still
  // noticed.
  auto refuse = [&c](std::string fault) {
    if (c.fault.empty()) c.fault = std::move(fault);
  };
  for (int i = first; i < argc; i++) {
    const char* arg = argv[i];
    if (!rest && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
      c.help = true;
      continue;
    }
    const char* joined = nullptr;
    int sw = rest ? -1 : find_switch(arg, table, &joined);
    if (sw < 0) {
      if (!rest && arg[0] == '-') {
        refuse(std::string("unknown switch ") + arg);
        continue;
      }
      if (++words > words_max) refuse(std::string("unexpected word ") + arg);
      // The item points into argv, as the values below do, so argv must outlive the result.
      c.items.push_back(cmdline_item{-1, {arg, nullptr, nullptr}});
      rest = words_take_rest;
      continue;
    }
    const cmdline_switch& s = table[size_t(sw)];
    cmdline_item item{sw, {nullptr, nullptr, nullptr}};
    // Only value[0] is filled here, so a switch with a joined form must have values set to 1: the
    // number check below reads that many entries.
    if (joined) {
      item.value[0] = joined;
    } else if (s.join == cmdline_join::joined) {
      refuse(std::string(s.name) + " takes its number written on to it, as in " + s.name + "5");
      continue;
    } else {
      // The last value would sit at i + s.values: with argc 3, a one-value switch at index 2 is
      // refused.
      if (i + s.values >= argc) {
        refuse(std::string(s.name) + (s.values == 1 ? " needs a value"
                                                    : " needs " + std::to_string(s.values) + " values"));
        break;
      }
      // Values are taken as they come, even with a leading '-', and the loop index moves past
      // them.
      for (int k = 0; k < s.values; k++) item.value[k] = argv[++i];
    }
    if (s.number)
      for (int k = 0; k < s.values; k++)
        if (!is_number(item.value[k]))
          refuse(std::string(s.name) + " needs a number, not \"" + item.value[k] + "\"");
    c.items.push_back(item);
  }
  return c;
}

void cmdline_need(cmdline* c, bool held, const char* fault) {
  if (!held && !c->help && c->fault.empty()) c->fault = fault;
}

int cmdline_stop(const cmdline& c, const char* program, const char* usage) {
  // Help goes before a fault, so a line with both prints the usage and ends with status 0.
  if (c.help) {
    std::fputs(usage, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (!c.fault.empty()) return cmdline_refuse(program, c.fault, usage);
  return -1;
}

int cmdline_refuse(const char* program, const std::string& fault, const char* usage) {
  std::fprintf(stderr, "%s: %s\n", program, fault.c_str());
  std::fputs(usage, stderr);
  return CMDLINE_USAGE_STATUS;
}
