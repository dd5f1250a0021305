// The web reader's user profiles: one small text file per login tag in the
// profile directory (the ini key workarea, else templates), holding the
// login record, the preferences and the subscribed groups.
//
// File DIR/XY/NAME.dat, NAME the tag lower-cased with every byte that is not
// an ASCII letter or digit turned into '_', XY its first two characters.
// Text lines, each read up to 589 characters:
//   KEY VALUE            the first occurrence of a key counts; at most 100
//   group NAME LASTTIME NEWEST READMARK
//                        one per subscription in subscription order;
//                        LASTTIME is a time stamp or a mark (1 renew at the
//                        next read, 2 catch up at the next write)
// A value never holds a line end: profile_set cuts it there, so a form value
// cannot add lines of its own. The key tag records the tag the file belongs
// to, since several tags map to one name.
//
// A profile holds the session secret and the form token: the file is mode
// 0600 and the directories the reader makes for it 0700.
//
// Writing: the whole profile goes to a temporary file in its directory that
// is renamed over the old one, so a reader sees the old or the new file,
// never half of one. A request that changes a profile first calls
// user_lock: it holds an exclusive flock on NAME.lock until the write, and
// reads the file again under it, so overlapping requests do not lose each
// other's changes. A write that would put back the very bytes the private
// file holds is left out (a page view that changed nothing waits on no
// disk).
//
// The profile lives in process-wide memory for one request. Returned texts
// stay valid until the profile is read again. Single-threaded.
#pragma once

#include <string>
#include <vector>

inline constexpr int PROFILE_LINE_MAX = 589;
inline constexpr int PROFILE_KEYS_MAX = 100;
inline constexpr int PROFILE_GROUPS_MAX = 1000;
inline constexpr long PROFILE_MARK_RENEW = 1;
inline constexpr long PROFILE_MARK_CATCHUP = 2;

// One subscription.
struct subscription {
  std::string name;
  long stamp = 0;     // last renewal in seconds, or a mark (1, 2)
  long newest = 0;    // the group's last number as the user page last saw it
  long readmark = 0;  // the user's read mark, 0 none
  long high = 0;      // the group's last number in this request (not stored)
  long count = 0;     // the group's article count in this request (not stored)
};

// The path of the tag's profile; one buffer, overwritten by the next call.
const char* user_file_name(const char* tag);
// "DIR/NAME" with the profile directory; one buffer, overwritten by the next
// call.
const char* profile_dir_path(const char* name);
// Reads the profile of the login tag once per request (again only when the
// tag changes or user_lock asks for it).
void user_read(const char* tag);
// Takes the tag's write lock (waiting for another request that holds it) and
// reads the profile again under it. The lock is let go by user_write or at
// the end of the process.
void user_lock(const char* tag);
// Writes the whole profile and lets the write lock go.
void user_write(const char* tag);
// A key of the profile, "" when absent.
const char* profile_get(const char* key);
// Replaces the first value of the key or appends the key; the value is cut
// at its first line end.
void profile_set(const char* key, const char* value);
// The subscriptions in order (the pages set high and count).
std::vector<subscription>& profile_groups();
// Appends a subscription unless that name is subscribed already; a name that
// is not one word of printable characters is refused (false).
bool group_add(const char* name);
// Removes the subscription of that name; false when there is none.
bool group_remove(const char* name);
// The signature on one line: line feed as "\n", backslash doubled, carriage
// returns dropped; and back.
std::string sig_encode(const std::string& text);
std::string sig_decode(const std::string& text);
// Forgets the profile in memory and lets a held lock go (tests).
void profile_reset();

// Handlers: subscribe, unsubscribe, catch-up, the preferences page and its
// saving.
void r_subscribe();
void r_unsub();
void r_catchup();
void r_config_form();
void r_config();
