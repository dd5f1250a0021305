// Wrong passwords: counted per connection, so that a connection that keeps
// guessing is cut off after a few tries and must connect again; and counted
// per client address across connections, processes and restarts, so that
// reconnecting buys a guesser nothing. The manager password and reader
// logins (AUTHINFO) are counted apart: a reader's typing errors never shut
// the manager out.
//
// Per connection: a connection is known by its channel and the channel's
// hash code, which every new connection on the slot draws afresh; the
// counts of a connection therefore start at 0 without any reset call. Each
// kind of login counts on its own.
//
// Per address: an address may give LOGIN_LOCK_FREE wrong passwords freely;
// the next one locks it out for LOGIN_LOCK_FIRST seconds, and every wrong
// password after a lock-out doubles the time, up to LOGIN_LOCK_LONGEST.
// While an address is locked out its passwords are not looked at, so a right
// one tells nothing either. Each LOGIN_LOCK_FORGIVE seconds without a wrong
// password forgive one; a right password forgives nothing, as an address may
// be shared (a NAT, the web reader's host). The address is the channel's
// peer address, which for a connection the launcher relays or the web reader
// vouches for is the real client's.
//
// Beyond the address: the bounds cap the rate of guesses looked at, yet
// hold back only those who have guessed wrong. An attempt from an address
// that has wrong passwords of its own not yet forgiven, or from a network
// (an IPv4 /24, an IPv6 /64) that gave a wrong one within the last
// LOGIN_LOCK_FORGIVE seconds, is looked at only while fewer than rate_all
// wrong passwords of its kind were looked at this second over all
// addresses, and fewer than rate_net from its network; past either it
// waits for the next second. A guesser with many addresses thus gets a few
// tries a second in all, however many it has.
//
// An attempt from a clean address in a clean network is not held by those
// bounds: a flood of wrong passwords from elsewhere never shuts out a right
// one from there. What holds such attempts is an allowance of its own, kept
// for the whole server: fresh_burst wrong passwords from clean networks,
// given back at fresh_rate a second. A wrong one spends it and marks its
// address and network, whose next tries fall under the bounds above; a
// right one spends nothing. A flood from a few hundred networks thus spends
// a part of it once, and the clean ones keep getting in; only a guesser
// that brings more than fresh_rate networks a second without end spends it
// all, and then clean attempts wait as well. An address without wrong
// passwords of its own that has to wait is answered as a busy server (not
// as a wrong password), so that its user tries again; one with failures is
// answered as wrong, as while it is locked out.
//
// A known address, one without wrong passwords of its own that gave a right
// password of the kind within LOGIN_GOOD_DAYS days (login_lock_good), is
// held by none of these bounds and spends no allowance: however many
// networks a guesser brings, the users who logged in before get in. Such
// an attempt cannot be told from a guess before it is looked at, so a
// never-seen address is held while the allowance is spent, and a guesser
// brings no known address but by logging in. A known address that gives a
// wrong password falls under the bounds at once, so each one lets at most
// one more guess be looked at an hour. In all, at most rate_all +
// fresh_rate wrong passwords a second are looked at over time, fresh_burst
// more once, and one more an hour from each known address.
//
// The counts live in WORKAREA/login_fail.dat, which every process of a group
// maps and changes under an exclusive flock: master and slaves count as one,
// and a process that starts again finds the counts where they were.
// Layout (native byte order, written by this unit alone):
//   head, 128 bytes: magic "TVLOGIN1"; u32 slots; u32 bucket; u64 salt
//     (random, keys the hash that picks a bucket); per kind {i64 second,
//     i32 count, i32 0}: the wrong passwords looked at in that second; then
//     per kind {i64 second, i32 left, i32 0}: the clean networks'
//     allowance left at that second (zeros, as in a file from before the
//     allowance, read as a full one).
//   slots x 72-byte records: 16 key bytes (the address, IPv4 as
//     ::ffff:a.b.c.d; a network has the host part zero; a text that is no
//     address its SHA-256 head); u8 type (0 free, 1 address, 2 network);
//     7 zero bytes; per kind {i32 wrong, i32 good, i64 last, i64
//     locked_until}, good the day (days since 1970) of the address's last
//     right password, 0 for none (as in a file from before it). A network
//     record keeps the second of its last wrong password in last and the
//     wrong ones of that second in wrong.
// A record lives in the bucket (bucket consecutive slots) its key hashes to.
// When a bucket is full a new address takes the place of a record that is
// no locked-out address: one without failures first, then the least
// recently wrong, then the known address longest unused; a locked-out
// address is never forgotten before its lock-out ends. A bucket full of locked-out addresses leaves a new address
// unlooked at until a lock-out there ends. A file of another size or magic
// is made anew; when none can be made the process counts in memory alone.
//
// Log lines of failures go through login_fail_log: LOGIN_LOG_BURST lines a
// minute of each kind of line (its format) are written, the rest counted
// and summed up once the minute is over, so a flood of guesses cannot
// rotate the log away and its lock-outs are still seen.
// Times come from now(). Single-threaded within a process.
#pragma once

// Wrong passwords a connection may give before it is closed.
inline constexpr int LOGIN_FAILURES_MAX = 5;

inline constexpr int LOGIN_LOCK_FREE = 5;            // wrong passwords before a lock-out
inline constexpr long LOGIN_LOCK_FIRST = 60;          // seconds of the first lock-out
inline constexpr long LOGIN_LOCK_LONGEST = 3600;      // longest lock-out
inline constexpr long LOGIN_LOCK_FORGIVE = 3600;      // quiet seconds that forgive one
inline constexpr int LOGIN_LOCK_SLOTS = 65536;        // records of the shared table
inline constexpr int LOGIN_LOCK_BUCKET = 64;          // records a key may use
inline constexpr int LOGIN_LOG_BURST = 10;            // lines a minute of one failure line
inline constexpr int LOGIN_GOOD_DAYS = 30;            // a right password keeps its address known

enum class login_kind : int { manager = 0, reader, count };

// What bounds a kind of login beyond the address.
struct login_rates {
  int rate_all;           // wrong passwords looked at a second, all addresses
  int rate_net;           // ... from one network that has failures
  int fresh_rate;         // the clean networks' allowance comes back this much a second
  int fresh_burst;        // ... up to this
  long delay_first_ms;    // the answer to the first wrong password waits this long
  long delay_longest_ms;  // ... doubling with each one after, up to this
  const char* what;       // "manager", "reader": for the log
};
inline constexpr login_rates LOGIN_RATES[] = {
    {5, 2, 2, 200, 0, 0, "manager"},
    {20, 5, 10, 1000, 100, 3000, "reader"},
};

// Counts one wrong password of the kind on the channel's connection; true
// when it is the LOGIN_FAILURES_MAX-th (or a later one): the caller then
// closes the connection after its reply.
bool login_fail_note(int ch, login_kind kind);

// Whether a password of the kind from the address may be looked at now.
struct login_gate {
  long left;   // seconds before it is looked at; 0: now
  bool clean;  // the address has no wrong password of its own: a wait is a
               // bound of others' making, to be answered as a busy server
};
// The answer to a password held while its address is clean (manager,
// AUTHINFO and xtauthent alike).
inline constexpr const char LOGIN_BUSY_REPLY[] =
    "403 Too many wrong passwords at once, yours was not looked at, try again in a second\r\n";
// left is the rest of the address's lock-out, or 1 while a bound of this
// second holds it (or no record can be made for it); 0 when it may try now.
login_gate login_lock_gate(login_kind kind, const char* address);
// login_lock_gate's left alone.
long login_lock_left(login_kind kind, const char* address);
// Counts one wrong password of the kind from the address (one looked at)
// and, past the free ones, locks the address out (logged with the address).
// Returns the seconds of the lock-out it started, 0 for none.
long login_lock_note(login_kind kind, const char* address);
// A right password of the kind came from the address: it is known for
// LOGIN_GOOD_DAYS days from now (it forgives nothing).
void login_lock_good(login_kind kind, const char* address);
// Milliseconds the answer to the address's last wrong password waits: the
// kind's first delay, doubled for each wrong password it has not been
// forgiven, up to the longest; the longest while it is locked out; 0 when
// it has none.
long login_delay_ms(login_kind kind, const char* address);
// Forgets every count (a test's fresh start).
void login_lock_reset();
// Tests: counts in the file at path with this many slots (a multiple of
// the bucket); an empty path goes back to WORKAREA/login_fail.dat.
void login_lock_use(const char* path, int slots);

// A failure line of the kind for the error log, within the kind's burst.
void login_fail_log(login_kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Once the minute is over, a line that sums up the lines held back
// (called every minute from the background pass and by login_fail_log).
void login_fail_log_flush();
