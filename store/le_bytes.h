// Little-endian integers of the store's file formats, whatever the host.
#pragma once

#include <cstdint>

// Converts integers to and from bytes one at a time, lowest byte first, so the buffer needs no
// alignment. Shifting the unsigned form keeps negative values exact; 0x12345678 is stored as 78 56
// 34 12.
inline void le_put32(unsigned char* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u);
  p[1] = static_cast<unsigned char>(u >> 8);
  p[2] = static_cast<unsigned char>(u >> 16);
  p[3] = static_cast<unsigned char>(u >> 24);
}

inline uint32_t le_get32u(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t le_get32(const unsigned char* p) { return static_cast<int32_t>(le_get32u(p)); }

// Keeps just the low 16 bits: 65537 is stored as 01 00.
inline void le_put16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(static_cast<unsigned>(v) >> 8);
}

inline uint16_t le_get16u(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
