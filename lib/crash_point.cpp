/*
 * Passes each point's name to the one installed hook, if any.
 */
#include "lib/crash_point.h"

namespace {
void (*crash_hook)(const char*) = nullptr;
}  // namespace

void crash_point(const char* name) {
  if (crash_hook) crash_hook(name);
}

void crash_point_set(void (*hook)(const char* name)) { crash_hook = hook; }
