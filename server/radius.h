// RADIUS client: one step of the user lookup chain.
//
// radius_lookup sends one Access-Request (User-Name, User-Password hidden
// with the shared secret, NAS-Port, NAS-IP-Address) by UDP to the server,
// waits one second for the answer from exactly the server's address and
// port, tries five times, and takes the user's groups from the text of one
// attribute of an Access-Accept. It blocks the server thread for at most
// about five seconds. The secret is never logged. Single-threaded; the
// lookup's state (socket, request, reply) is process-wide.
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
// 1 accept, 0 reject or invalid, 3 wrong identifier or forged reply (read
// the next datagram).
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
