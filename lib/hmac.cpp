/*
 * Runs SHA-256 twice over the key block, first masked with 0x36 and followed by the message, then
 * masked with 0x5c and followed by the first digest. The hex form spells out the same digest.
 */
#include "lib/hmac.h"

#include <sha2.h>

#include <cstring>

namespace {

constexpr size_t BLOCK = SHA256_BLOCK_LENGTH;

}  // namespace

void hmac_sha256(const void* key, size_t key_length, const void* message, size_t length,
                 unsigned char out[HMAC_SIZE]) {
  // A key longer than a block is hashed first; a shorter one is padded with zeros.
  unsigned char block[BLOCK] = {};
  SHA2_CTX ctx;
  // A key of exactly BLOCK bytes is copied as it stands; only a longer one is hashed.
  if (key_length > BLOCK) {
    SHA256Init(&ctx);
    SHA256Update(&ctx, static_cast<const uint8_t*>(key), key_length);
    SHA256Final(block, &ctx);
  } else if (key_length > 0) {
    std::memcpy(block, key, key_length);
  }
  unsigned char pad[BLOCK];
  for (size_t i = 0; i < BLOCK; i++) pad[i] = block[i] ^ 0x36;
  unsigned char inner[HMAC_SIZE];
  SHA256Init(&ctx);
  SHA256Update(&ctx, pad, BLOCK);
  SHA256Update(&ctx, static_cast<const uint8_t*>(message), length);
  SHA256Final(inner, &ctx);
  for (size_t i = 0; i < BLOCK; i++) pad[i] = block[i] ^ 0x5c;
  SHA256Init(&ctx);
  SHA256Update(&ctx, pad, BLOCK);
  SHA256Update(&ctx, inner, sizeof inner);
  SHA256Final(out, &ctx);
  // A plain memset of buffers that are not read again could be dropped by the optimizer.
  explicit_bzero(block, sizeof block);
  explicit_bzero(pad, sizeof pad);
  explicit_bzero(&ctx, sizeof ctx);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[HMAC_SIZE];
  hmac_sha256(key.data(), key.size(), message.data(), message.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * HMAC_SIZE);
  for (unsigned char b : digest) {
    // High half first, so byte 0xa7 becomes "a7".
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 15]);
  }
  return text;
}
