// The container's "<Q" fields: unsigned 64-bit, little-endian, unaligned.
#pragma once

#include <cstdint>

namespace zuvo {

inline uint64_t load_le64(const char* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline void store_le64(char* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace zuvo
