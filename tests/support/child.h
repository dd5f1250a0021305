// Runs a piece of a test in a forked child, for settings that a process
// reads only once. The work's result is the child's exit code.
#pragma once

#include <functional>

// The exit code of work() in a child; 128 + the signal when it died.
int child_exit_code(const std::function<int()>& work);
