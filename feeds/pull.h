// Parallel pull links.
#pragma once

void pull_init();
// The 10-second step of the pull links.
void pull_timers();
// Closes every pull link and empties every site's wanted groups.
void pull_clear();
// 1 when the pull links fetch site n's groups.
int pull_active(int site);
// 1 when the pull links took the group (group number) of the site.
int pull_take_group(int site, int group, int flag);
// Adds the group to the site's wanted set and starts a link; 1.
int pull_suck_group(int site, int group, int flag);
// The status table of the links ("" when they serve no site).
const char* pull_status();
