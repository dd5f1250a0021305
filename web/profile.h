// The web reader's user profiles: one small text file per login tag in the
// profile directory (the ini key workarea, else templates).
//
// Only the names that the units built so far call are declared here; until
// the profiles are built they come from web/standins.cpp.
#pragma once

// "DIR/NAME" with the profile directory; one buffer, overwritten by the next
// call.
const char* profile_dir_path(const char* name);
