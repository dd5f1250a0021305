// Signature checks of signed control messages and NoCem notices.
//
// A signed control message carries its signature in X-PGP-Sig: the signing
// program's version, the comma-separated list of signed headers and, on
// continuation lines, the lines of an armored OpenPGP signature. The signed
// text is rebuilt from the article into pgp.in (WORKAREA) as an OpenPGP
// cleartext signed message (RFC 4880, 7), LF line ends:
//
//   -----BEGIN PGP SIGNED MESSAGE-----
//   <empty line>
//   X-Signed-Headers: <list>
//   <Name>: <value>          one per listed name, empty when missing
//   <empty line>             the article's own, then its body lines, a
//   <body lines>             line opening with "-" written "- -..."
//   <empty line>
//   -----BEGIN PGP SIGNATURE-----
//   Version: <version>
//   <empty line>
//   <signature lines>        the continuation split at TABs
//   -----END PGP SIGNATURE-----
//
// pgp.tst keeps a copy of the object last checked (the manager word pgp_test
// checks it again). A NoCem notice is checked as the clear-signed block
// written to nocem.tmp.
//
// The verifier is gpgv, run when the torva.conf setting PGPPATH names a
// keyring directory: "gpgv --homedir PGPPATH --status-fd 1 --keyring
// PGPPATH/trustedkeys.gpg -- pgp.chk", a fixed argument vector without a
// shell. pgp.chk (WORKAREA) is the text under check; for a control message
// it is pgp.in with the armor header "Hash: SHA1,SHA256,SHA384,SHA512"
// added, since without one OpenPGP assumes MD5 and refuses a modern
// signature. One gpgv runs at a time; the others wait in order. A run is
// never waited for: pgp_poll, called about once a second by the background
// pass, collects its output into pgp.out and its verdict, and stops a run
// after 10 seconds. A signature is good only when gpgv ends with status 0
// and reports exactly one signature, a GOODSIG and no bad, expired, revoked
// or unusable one. Without PGPPATH, or when gpgv cannot run, nothing counts
// as verified: "pgp: no signature verifier, not acting on %s".
//
// Single-threaded. The collected headers live for the process.
#pragma once

struct string_object;

// The verdict of a check: good 1 or 0, and the user id of the key that made
// a good signature ("" otherwise). Called once per check started.
typedef void (*pgp_verdict_fn)(int good, const char* user_id, void* context);

// Prepares and starts the check of the text: a control message with an
// empty issuer (pgp.in rebuilt from its X-PGP-Sig), else a text object
// holding the path of the clear-signed file (nocem.tmp). 1 when the check
// was started (its verdict is only logged), 0 when it cannot be made.
int pgp_check(string_object* text, const char* issuer);
// pgp_check whose verdict goes to done(context); label names the message
// in the log lines. 1 started: done is called exactly once, from a later
// pgp_poll. 0: nothing to verify or no verifier, done is never called.
int pgp_verify(string_object* text, const char* issuer, const char* label, pgp_verdict_fn done,
               void* context);
// Collects a finished gpgv run and starts the next one waiting.
void pgp_poll();
// Checks started and not yet decided.
int pgp_pending();

// Writes pgp.in from the article's X-PGP-Sig. 1 written, 0 refused (logged).
int pgp_prepare(string_object* article);

// The collected headers (at most 101): name (up to 30 characters, compared
// exactly) and value (from two characters after the colon, up to 290).
void pgp_headers_clear();
void pgp_header_add(const char* line);
// The value collected for the name, "" when none.
const char* pgp_header_get(const char* name);
