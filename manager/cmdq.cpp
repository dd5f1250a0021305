/*
 * Holds background commands as plain text lines and runs them one at a time. cmdq_add puts a line
 * at the back; cmdq_next takes one from the front through cmdq_pop, splits it into words and
 * passes them to run, which starts or requests the matching job. While a spawned expire is marked
 * as running, cmdq_next leaves the queue untouched, so commands wait and keep their order.
 */
#include "manager/cmdq.h"

#include <cstdio>
#include <deque>
#include <string>

#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "maint/db_rebuild.h"
#include "manager/expire_ctl.h"
#include "upstream/suck.h"

namespace {

constexpr size_t COMMANDS_MAX = 100;
constexpr int WORD_MAX = 99;

std::deque<std::string> queue;

std::string word_of(const char* line, int n) {
  std::string w = lib_word(line, n);
  if (w.size() > size_t(WORD_MAX)) w.resize(size_t(WORD_MAX));
  return w;
}

void run(const std::string& command, const std::string& arg1, const std::string& arg2) {
  if (command == "trimgroups") {
    suck_request_matchgroups(lib_atoi(arg1.c_str()));
  } else if (command == "matchsite") {
    suck_request_matchsite(arg1.c_str(), arg2.c_str());
  } else if (command == "getactive") {
    suck_request_getactive(arg1.c_str());
  } else if (command == "getgroups") {
    suck_request_list(lib_atoi(arg1.c_str()));
  } else if (command == "update") {
    int n = lib_atoi(arg1.c_str());
    if (n != 0)
      suck_update_n(n);
    else
      suck_update();
  } else if (command == "rebuild_index") {
    incoming_pause(1, "Rebuilding index");
    rebuild_set_index(1);
    expire_request_rebuild();
  } else if (command == "resort_index") {
    expire_request_resort();
  } else if (command == "expire") {
    expire_spawn();
  } else if (command == "expire_groups") {
    expire_groups_start(arg1.c_str());
  } else {
    emsg("Unknown que'd command (%s) \n", command.c_str());
  }
}

}  // namespace

int cmdq_add(const char* text) {
  if (queue.size() >= COMMANDS_MAX) {
    emsg("Cannot add to cmd que %s\n", text);
    return int(queue.size());
  }
  queue.emplace_back(text ? text : "");
  return int(queue.size());
}

const char* cmdq_pop() {
  static std::string first;
  if (queue.empty()) return nullptr;
  // Moved into the static string because pop_front destroys the queued one; the returned pointer
  // is good until the next cmdq_pop that finds a command.
  first = std::move(queue.front());
  queue.pop_front();
  return first.c_str();
}

int cmdq_next() {
  if (expire_spawned()) return 0;
  const char* popped = cmdq_pop();
  if (!popped) return 0;
  // A new command starts without an earlier matchsite's host and groups; a
  // request made directly while nothing is queued is left alone.
  suck_matchsite_clear();
  std::string line = popped;
  std::string command = word_of(line.c_str(), 0);
  // Only the command word is lowered; the arguments keep their case. Expire_Groups Alt.Test runs
  // expire_groups with Alt.Test.
  for (char& c : command) c = char(lib_tolower(static_cast<unsigned char>(c)));
  std::string arg1 = word_of(line.c_str(), 1);
  std::string arg2 = word_of(line.c_str(), 2);
  imsg_flush("cmdq: Processing next background command (%s)\n", line.c_str());
  // An unknown command is only logged by run, yet it has left the queue and counts as run, so the
  // result is still 1.
  run(command, arg1, arg2);
  return 1;
}

int cmdq_count() { return int(queue.size()); }

const char* cmdq_item(int i) {
  if (i < 0 || size_t(i) >= queue.size()) return "thats most strnage";
  return queue[size_t(i)].c_str();
}

void cmdq_reset() { queue.clear(); }
