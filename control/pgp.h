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
// A signature vouches only for what it covers: a control message is checked
// only when its signed-header list names each header the caller acts on
// (Control, Message-ID) and the signed value is the one acted on; else
// "pgp: signature does not cover %s, not acting on %s" and nothing is
// queued.
//
// The verifier is gpgv, run when the torva.conf setting PGPPATH names a
// keyring directory: "gpgv --homedir PGPPATH --status-fd 1 --keyring
// PGPPATH/trustedkeys.gpg -- N.chk", a fixed argument vector without a
// shell. For a control message the text checked is pgp.in with the armor
// header "Hash: SHA1,SHA256,SHA384,SHA512" added, since without one OpenPGP
// assumes MD5 and refuses a modern signature. A signature is good only when
// gpgv ends with status 0 and reports exactly one signature, a GOODSIG and
// no bad, expired, revoked or unusable one. Without PGPPATH, or when gpgv
// cannot run, nothing counts as verified: "pgp: no signature verifier, not
// acting on %s".
//
// Before a check is queued, the signature's issuer must be a key of the
// keyring (control/pgp_keys.h): a signature by any other key is refused at
// once, "pgp: the signing key of %s is not in the keyring, not acting on
// it", as gpgv would refuse it.
//
// The queue. Every check waits on disk until it is decided, and a restart
// picks up what a stopped process left. The queue is bounded: its job files
// hold at most PGP_QUEUE_MAX kilobytes (16384 when unset), those of the
// articles from one peer (the host an article came from) PGP_QUEUE_PEER
// kilobytes (2048), and no job is written that would leave the work area
// less than WORKAREA_MIN free. A check over a bound is not queued (the
// article is stored, its control message not acted on), logged once until
// that queue has drained. Each process keeps its own directory WORKAREA
// pgpq<mark> (<mark> is proc_role_mark(), and "_N" in slave N); a check is
// the job file N.job (N a 12-digit sequence number), written through a
// temporary file, flushed to the disk and renamed into place:
//
//   torva pgp 2\n            the layout's version ("torva pgp 1": no peer line)
//   <kind>\n                 whose handler hears the verdict (below)
//   <peer>\n                 the host the article came from ("" local)
//   <label>\n                the message the check is about, for the log
//   <length>\n               bytes of the checked text, in decimal
//   <checked text>           what gpgv reads
//   <context>                the caller's own, to the end of the file
//
// Up to 4 gpgv run at once, on N.chk (the checked text copied out when the
// check starts). The loop is never held: the children's output pipes and
// exit descriptors end the select wait (nntp_wake_on), and pgp_poll, run
// by every background pass, collects what they wrote and stops a run after
// 10 seconds. Verdicts are handed out in the order the checks were queued,
// so a newgroup and an rmgroup of the same group keep their order; then
// N.job and N.chk go. A crash between a verdict and the removal hands that
// verdict out again after the restart (the handlers are safe to repeat).
// Stray N.chk and temporary files are removed when the directory is read.
//
// Single-threaded. The collected headers live for the process.
#pragma once

#include <span>
#include <string_view>

struct string_object;

// The verdict of a check: good 1 or 0, the user id of the key that made a
// good signature ("" otherwise), the text gpgv checked and the caller's
// context, as queued.
typedef void (*pgp_verdict_fn)(int good, const char* user_id, std::string_view checked,
                               std::string_view context);
// The kinds of check and their handlers, a fixed table in pgp.cpp: "log"
// (the verdict is only logged), "control" (control_verdict) and "nocem"
// (nocem_verdict). The kind is written into the job file, so a check picked
// up after a restart finds its handler again.

// A header the signature of a control message must cover, and the value
// the caller acts on.
struct pgp_cover {
  const char* name;
  const char* value;
};

// Prepares and queues the check of the text: a control message with an
// empty issuer (pgp.in rebuilt from its X-PGP-Sig), else a text object
// holding the path of the clear-signed file (nocem.tmp). Its verdict is
// only logged. 1 queued, 0 when it cannot be made.
int pgp_check(string_object* text, const char* issuer);
// pgp_check whose verdict goes to the kind's handler with the context;
// label names the message in the log lines; for a control message each
// cover entry must be signed with its value. 1 queued: the handler is
// called once, from a later pgp_poll (or that of the next process). 0:
// not verifiable, the handler is never called.
int pgp_verify(string_object* text, const char* issuer, const char* label, const char* kind,
               std::string_view context, std::span<const pgp_cover> cover = {});
// Reads the queue left by an earlier process (once), collects finished gpgv
// runs, hands out the verdicts due and starts the checks that fit.
void pgp_poll();
// Checks queued and not yet handed out.
int pgp_pending();
// Stops the running gpgv and forgets every check in memory (the end of the
// process); the job files stay for the next pgp_poll, of this process or
// the next.
void pgp_stop();
// pgp_stop, and the keys read are forgotten too. For tests.
void pgp_reset();

// 1 when the name (case ignored) is the key's whole user id, or the whole
// address of a user id that ends in one "<address>". A name that merely
// occurs in the user id does not count.
int pgp_signer_is(const char* user_id, const char* name);

// Writes pgp.in from the article's X-PGP-Sig. 1 written, 0 refused (logged).
int pgp_prepare(string_object* article);

// The collected headers (at most 101): name (up to 30 characters, compared
// exactly) and value (from two characters after the colon, up to 290).
void pgp_headers_clear();
void pgp_header_add(const char* line);
// The value collected for the name, "" when none.
const char* pgp_header_get(const char* name);
