// Article verdict log: why each incoming article was refused, or that it was
// taken, with the peer, group and message-id of the article being received.
//
// Verdicts are in-log lines ("reject: ..." and "ok: ..."); with LOG_REJ a
// refusal is also appended to LOGDIR/torva.rej, which stays open until the
// next emsg_flush or rej_rotate and rotates through torva2.rej .. torva4.rej.
// One context per process: one article is received at a time. Texts are kept
// in fixed buffers and cut to their sizes. Single-threaded.
#pragma once

#include "lib/log.h"

// The article being received.
struct msg_context {
  char peer[101];
  char msgid[101];
  char group[101];
  char reason[600];
};

// Starts a new article: the peer is set, message-id and group emptied.
void msg_set_peer(const char* name);
void msg_set_msgid(const char* id);
void msg_set_group(const char* group);
void msg_set_reason(const char* text);
// The reason last set (static, owned here).
const char* msg_reason();
// The peer of the article in hand (static, owned here).
const char* msg_peer();

// "reject: <text>: <peer>: <group>: <message-id>" in the in log, the text
// (CR and LF as blanks) also becoming the last posting error; with LOG_REJ
// the torva.rej line "<Mon Dec 14 22:43:52> reject: ...".
void msg_reject(const char* format, ...) LOG_PRINTF(1, 2);
// "ok: <text>: <peer>: <group>: <message-id>" in the in log.
void msg_ok(const char* format, ...) LOG_PRINTF(1, 2);

// Closes torva.rej; the next refusal reopens it.
void rej_close();
// Closes torva.rej and shifts it to torva2.rej (torva4.rej is dropped).
void rej_rotate();
