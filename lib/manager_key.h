// The manager key WORKAREA/manager.key: the credential the system's own
// programs prove themselves with, beside the manager password.
//
// The password (kestrick.pass) is for people: an administrator may set a
// short one, and whoever guesses it is the manager, so every wrong guess of
// it counts against its address (server/login_fail.h). The key is for the
// programs that run as the news user on the server's host: kestrick, jorsil,
// vorn and the processes of a group. Nobody sets it and nobody types it:
// 64 hex digits from the system's random source, in a file only its owner
// may read, so guessing it is hopeless and a proof of it is looked at even
// while the address it comes from is shut out. kestrick answers the
// challenge of "fcmd_login" with it (manager_answer), the links between
// the processes of a group (xtslave, xjorsil, xtrealip) and vorn's flushsite
// carry it as it is.
//
// File: the 64 digits, nothing else, mode 0600. The first program that finds
// it missing makes it: written to a temporary file and linked into place,
// so a reader never sees half a key and processes starting together agree on
// one. A file that does not hold a key is replaced. Single-threaded.
#pragma once

#include <string>

inline constexpr int MANAGER_KEY_SIZE = 64;  // hex digits

// The key in WORKAREA/manager.key, made when missing; "" when it can be
// neither read nor made (logged). Static buffer, overwritten by the next call.
const char* manager_key();
// The same for the file at path (jorsil, which reads its own settings);
// without make a missing key is not made ("" then): a client that reads
// another host's work area must not invent a key the server never heard of.
std::string manager_key_at(const std::string& path, bool make = true);
// The answer to the manager login's challenge code under a secret (the key
// or the manager password): HMAC-SHA-256 of the code's decimal text, as 64
// lower-case hex digits.
std::string manager_answer(const char* secret, int code);
// lib_secret_equal, where an empty expected text (no secret to be had)
// equals nothing.
bool manager_secret_equal(const char* given, const char* expected);
