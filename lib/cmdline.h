// Command switches: every program takes exactly the switches of its table.
//
// A switch is matched whole: "-stop" is not "-s", "-port" is not "-p". Its
// values are the words that follow it or, for a joined switch, the digits
// written on to it ("-p5", "-s2", "-40"). "--help" and "-h" ask for the
// usage. Refused: any other word that begins with '-', a switch without its
// values, a value that must be a number and is not, and more plain words
// than the program takes. A refused line starts nothing: the program prints
// the fault and its usage on standard error and ends with status 2; asked
// for its usage it prints it on standard output and ends with status 0.
// Plain C library: the mail robot and the log tail link it alone.
#pragma once

#include <span>
#include <string>
#include <vector>

inline constexpr int CMDLINE_USAGE_STATUS = 2;  // exit status of a refused line
inline constexpr int CMDLINE_VALUES_MAX = 3;

// How a switch takes its one number: after a blank only, written on only, or
// either way.
enum class cmdline_join { apart, joined, either };

struct cmdline_switch {
  const char* name;  // exact, with its '-'
  int values;        // words it takes (0 to CMDLINE_VALUES_MAX)
  bool number;       // the values are whole numbers (digits only, up to INT_MAX)
  cmdline_join join = cmdline_join::apart;  // joined forms take one number
};

// One switch or plain word of the line, in order.
struct cmdline_item {
  int sw;  // index into the table; -1 for a plain word
  const char* value[CMDLINE_VALUES_MAX];  // the values; value[0] is the plain word
};

struct cmdline {
  std::vector<cmdline_item> items;
  bool help = false;  // --help or -h
  std::string fault;  // why the line is refused; empty when it is not
};

// Reads argv[first..argc-1] against the table; at most words_max plain
// words. With words_take_rest the first plain word ends the switches: it and
// every argument after it are plain words (a command and its arguments).
cmdline cmdline_scan(int argc, char** argv, std::span<const cmdline_switch> table, int words_max,
                     int first = 1, bool words_take_rest = false);

// A check of the program's own after the scan (a switch it must have, a
// word it needs): when held is false the line is refused with the fault,
// unless it asked for help or was refused already.
void cmdline_need(cmdline* c, bool held, const char* fault);

// The exit status when the program must stop after its scan, after printing
// the usage (help) or the fault and the usage (refused); -1 when it goes on.
int cmdline_stop(const cmdline& c, const char* program, const char* usage);
// Prints "PROGRAM: FAULT" and the usage on standard error; the status 2.
int cmdline_refuse(const char* program, const std::string& fault, const char* usage);
