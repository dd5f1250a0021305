// Parallel pull links.
#pragma once

void pull_init();
// The 10-second step of the pull links.
void pull_timers();
