// NoCem notices: signed lists of articles to remove, from issuers the
// administrator trusts.
//
// CONFIG nocem.conf names the trusted issuers, one "ISSUER TYPE yes" line
// each (TYPE "*" takes every type; a line whose third word is not "yes", or
// whose first word opens with "#", trusts nobody). ISSUER is a text that
// must occur in the notice's Issuer: line and be the whole user id, or the
// whole address, of the key that signed it (pgp_signer_is).
//
// With NOCEM on, acceptance hands every article to nocem_process. A notice
// is a post to one of NOCEM_GROUPS whose Subject holds "@@NCM", with no
// References:, carrying one clear-signed block (RFC 4880, 7):
//
//   @@BEGIN NCM HEADERS
//   Issuer: ...            Type: ...
//   @@BEGIN NCM BODY
//   <message-id> group group ...
//   group ...              (more groups for the id above)
//   @@END NCM BODY
//
// The signed block goes to WORKAREA nocem.tmp and is checked by gpgv (see
// control/pgp.h; the check waits on disk, a restart picks it up) unless
// NOCEM_SKIPPGP is on; Issuer, Type and the ids are
// taken from the text the signature covers only, and a notice with more
// than one signed block is refused. An accepted notice appends its body to
// WORKAREA nocem.que:
//
//   .                      before each id line
//   <id> group ...         the body lines as they are
//   .                      after the notice
//
// nocem_del, called by the background pass once a second, moves nocem.que
// to nocem.bsy (never over an existing nocem.bsy, which a stopped process
// left and which is read first) and works through it in slices: at least 20
// ids, then until the second changes. A listed id is cancelled in the listed
// groups only; an id not seen yet is entered into the history, so the
// article is refused when it comes. The queue survives restarts; the
// counters start at 0. Single-threaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct string_object;

// Reads nocem.conf (the trusted list is replaced); marks the queue as
// worth looking at. 1, or 0 when the file is missing.
int nocem_load();
// int nocem_process(string_object* article, char** groups, int count) is
// declared in lib/hooks.h: 1 when the notice was queued or waits for its
// signature check, else 0. The article is stored by acceptance either way.

// 1 when a trusted entry's issuer text occurs in the lower-cased issuer and
// its type is "*" or the type (case ignored).
int nocem_allowed(const char* issuer, const char* type);
// The signature check of the notice in nocem.tmp: 1 good enough now
// (NOCEM_SKIPPGP), 2 started (the verdict queues the notice later), 0
// refused.
int nocem_signature_check(const char* issuer);
// The verdict on a notice's signature (the "nocem" kind of control/pgp.h):
// a good one by the issuer's key queues the notice's ids.
void nocem_verdict(int good, const char* user_id, std::string_view checked,
                   std::string_view context);
// The next queued message-id (at most 200 characters) with its groups: 1,
// or 0 when the queue is empty.
int nocem_queue_take(char* msgid, std::vector<std::string>* groups);
// One background slice of the queued deletions; 1.
int nocem_del();
// "NoCem deleted %d, queued %d From %d posts, Rejected %d posts\r\n" with
// NOCEM on, else "". Static buffer.
const char* nocem_status();
// Manager test: runs the notice in WORKAREA/file; the verdict goes to the
// channel.
int test_nocem(int ch, const char* file);

// The counters and the flag shared by the notice and queue units.
struct nocem_counters {
  int accepted;       // notices queued
  int refused;        // notices not trusted or not verified
  int queued;         // message-ids queued in all
  int handled;        // message-ids worked through
  bool queue_pending; // nocem.que or nocem.bsy may hold ids
};
extern nocem_counters nocem_stats;
