// HMAC-SHA-256: the keyed hash behind the manager login's answer to its
// challenge. The digest comes from libmd. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr int HMAC_SIZE = 32;  // bytes of a digest

// The keyed hash of the message under the key (any length).
void hmac_sha256(const void* key, size_t key_length, const void* message, size_t length,
                 unsigned char out[HMAC_SIZE]);
// The same as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
