// Wrong passwords: counted per connection, so that a connection that keeps
// guessing is cut off after a few tries and must connect again; and, for
// the manager password, counted per client address across connections, so
// that reconnecting buys a guesser nothing.
//
// Per connection: a connection is known by its channel and the channel's
// hash code, which every new connection on the slot draws afresh; the
// counts of a connection therefore start at 0 without any reset call. Each
// kind of login counts on its own.
//
// Per address (manager logins): an address may give LOGIN_LOCK_FREE wrong
// manager passwords freely; the next one locks it out for
// LOGIN_LOCK_FIRST seconds, and every wrong password after a lock-out
// doubles the time, up to LOGIN_LOCK_LONGEST. While an address is locked
// out its passwords are not looked at, so a right one tells nothing either.
// Each LOGIN_LOCK_FORGIVE seconds without a wrong password forgive one;
// a right password forgives nothing, as an address may be shared (a NAT,
// the server's own host with the launcher's relays). A guesser therefore
// gets at most 11 tries in its first hour and one an hour after that; other
// addresses are never held up. The address is the channel's peer address,
// which for a connection relayed by the launcher is the real client's.
//
// At most LOGIN_LOCK_ADDRESSES addresses are remembered; when a new one
// comes and the table is full, the forgiven ones go, else the tenth least
// recently wrong, the locked-out ones last.
// Times come from now(). Single-threaded.
#pragma once


// Wrong passwords a connection may give before it is closed.
inline constexpr int LOGIN_FAILURES_MAX = 5;

inline constexpr int LOGIN_LOCK_FREE = 5;            // wrong passwords before a lock-out
inline constexpr long LOGIN_LOCK_FIRST = 60;          // seconds of the first lock-out
inline constexpr long LOGIN_LOCK_LONGEST = 3600;      // longest lock-out
inline constexpr long LOGIN_LOCK_FORGIVE = 3600;      // quiet seconds that forgive one
inline constexpr int LOGIN_LOCK_ADDRESSES = 10000;    // addresses remembered

enum class login_kind : int { manager = 0, reader, count };

// Counts one wrong password of the kind on the channel's connection; true
// when it is the LOGIN_FAILURES_MAX-th (or a later one): the caller then
// closes the connection after its reply.
bool login_fail_note(int ch, login_kind kind);

// Seconds the address must still wait before a manager password of it is
// looked at; 0 when it may try now.
long login_lock_left(const char* address);
// Counts one wrong manager password from the address and, past the free
// ones, locks the address out (logged with the address). Returns the
// seconds of the lock-out it started, 0 for none.
long login_lock_note(const char* address);
// Forgets every address (a test's fresh start).
void login_lock_reset();
