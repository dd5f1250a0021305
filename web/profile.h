// The web reader's user profiles: one small text file per login tag in the
// profile directory (the ini key workarea, else templates), holding the
// login record, the preferences and the subscribed groups.
//
// Only the names that the units built so far call are declared here; until
// the profiles are built they come from web/standins.cpp.
#pragma once

// "DIR/NAME" with the profile directory; one buffer, overwritten by the next
// call.
const char* profile_dir_path(const char* name);
// Reads the profile of the login tag once per request.
void user_read(const char* tag);
// A key of the profile, "" when absent.
const char* profile_get(const char* key);

// Handlers: subscribe, unsubscribe, catch-up, the preferences page and its
// saving.
void r_subscribe();
void r_unsub();
void r_catchup();
void r_config_form();
void r_config();
