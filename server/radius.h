// RADIUS client: one step of the user lookup chain.
//
// A lookup sends one Access-Request (User-Name, User-Password hidden with
// the shared secret, NAS-Port, NAS-IP-Address) by UDP from a port the
// system picks to the server, waits one second for the answer from
// exactly the server's address and port (datagrams that do not verify are
// dropped), tries five times, and takes the user's groups from the text of
// one attribute of an Access-Accept.
//
// The server's lookups run in the select loop (radius_start): each has a
// datagram socket of its own, held by the loop as a channel in state
// C_RADIUS, so any number run side by side and none holds the loop; the
// answer, or the failure after the last try, goes to a callback. A lookup
// whose login channel goes ends without an answer. radius_lookup is the
// same exchange waiting in place (about five seconds at most), for callers
// outside the loop. The secret is never logged and is wiped when a lookup
// ends; the password leaves only hidden in the request. Single-threaded;
// the state behind radius_open .. radius_check is process-wide, each
// started lookup has its own.
#pragma once

#include <cstdint>

// Room for the text of the groups attribute (at most 900 characters).
inline constexpr int RADIUS_TEXT_SIZE = 901;
inline constexpr int RADIUS_NAME_MAX = 253;      // User-Name bytes sent
inline constexpr int RADIUS_PASSWORD_MAX = 128;  // User-Password bytes hidden
inline constexpr int RADIUS_REPLY_MIN = 20;
inline constexpr int RADIUS_REPLY_MAX = 4096;
inline constexpr int RADIUS_TRIES = 5;

// 1 when the server accepted the user and password; text (RADIUS_TEXT_SIZE
// bytes) gets the value of the reply's attribute number `attribute`.
int radius_lookup(const char* user, const char* password, const char* host, const char* secret,
                  int attribute, char* text);

// ---- Lookups in the select loop ----------------------------------------------

// The end of a started lookup: 1 accepted (text: the attribute's text), 0
// refused or no answer (text "").
typedef void (*radius_done)(int owner, int result, const char* text);
// Starts a lookup for the login of channel owner: the request leaves at
// once; done(owner, ...) is called exactly once, from the loop, unless the
// owner goes first. 0 when it could not start (logged; done not called).
int radius_start(int owner, const char* user, const char* password, const char* host,
                 const char* secret, int attribute, radius_done done);
// Input of a C_RADIUS channel: the datagrams waiting, or the next try (or
// the end) when the try's second is up.
void radius_input(int ch);
// A channel's slot is reset: the lookup of that owner ends unanswered; a
// lookup whose own channel it was ends as failed.
void radius_channel_closed(int ch);
// Lookups running.
int radius_running();

// ---- Steps of a lookup ----------------------------------------------------------

// Resolves the server and opens the client socket; 1 or 0.
int radius_open(const char* host);
void radius_close();
// The attribute whose text the reply should yield (radius_check).
void radius_set_attribute(int attribute);
// Builds the Access-Request (static, valid until the next call) and
// remembers its identifier and authenticator for radius_check.
const uint8_t* radius_request(const char* user, const char* password, const char* secret,
                              int* length);
int radius_send(const uint8_t* packet, int length);
// One datagram from the server before this try's deadline: bytes, 0 when
// none came.
int radius_receive(uint8_t* buffer);
// 1 accept, 0 reject (or a signed reply that cannot be parsed), 3 a
// datagram that does not verify: wrong length, forged signature or another
// identifier (noise: read the next datagram).
int radius_check(const uint8_t* reply, int length);

// The parts of a reply.
struct radius_reply {
  int code;
  int identifier;
  uint8_t authenticator[16];
  char text[RADIUS_TEXT_SIZE];  // the requested attribute's text
};
// Parses the reply (static result), null when it is not well formed.
const radius_reply* radius_attributes(const uint8_t* reply, int length);

enum radius_type : int { RADIUS_TEXT = 0, RADIUS_INTEGER, RADIUS_ADDRESS, RADIUS_DATE };
struct radius_dict_entry {
  const char* name;
  int number;
  int type;  // radius_type
};
// The dictionary entry of an attribute number, null when unknown.
const radius_dict_entry* radius_dict(int number);
// A dotted address as it stands, another name resolved; network order, 0
// when none.
uint32_t radius_host_address(const char* name);
