// Parallel pull links.
#pragma once

void pull_init();
// The 10-second step of the pull links.
void pull_timers();
// Closes every pull link and empties every site's wanted groups.
void pull_clear();
