// A small torva.conf for tests: the directory keys (CONFIG, WORKAREA, LOGDIR,
// HISTORY, SPOOL) point at folders inside the temporary directory, which are
// made; `extra` lines are appended. The file is loaded at once as the
// process's configuration. Returns the configuration file's path.
#pragma once

#include <string>

#include "tests/support/tmpdir.h"

std::string test_config(const temp_dir& dir, const std::string& extra = "");
