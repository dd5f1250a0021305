// End-to-end helper: runs the real kestrick binary in a directory and
// collects its exit status and what it printed. Header-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/program_run.h"
#include "tests/support/tmpdir.h"

using kestrick_result = program_result;

// Runs kestrick with the arguments in dir; it is killed when it has not
// ended within ms milliseconds.
inline kestrick_result kestrick_run(const temp_dir& dir, std::vector<std::string> args,
                                    int ms = 30000) {
  return program_run(dir, KESTRICK_BIN, std::move(args), ms);
}
