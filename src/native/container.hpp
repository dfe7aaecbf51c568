// The model container's layout, in one place: the magic, the header of each
// version, the size fields between the blobs, and how a header is encoded
// and checked. docs/format.md describes the same layout in prose.
//
//   offset 0   magic         "<Q" (little-endian 64 bits)
//          8   version       "<Q"
//         16   export size   "<Q"
//         24   40 reserved bytes, from version 2 on (zeros when written)
//          S   export blob, then per further blob its size field and bytes:
//              the configuration blob ("<Q"), and from version 2 on the
//              custom-operator configuration and custom-operator blobs
//              (struct "L": native unsigned long, native order)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zuvo::container {

static_assert(sizeof(unsigned long) == 8,
              "the custom-operator size fields (struct \"L\") are 8 bytes on the platforms the "
              "container is defined for");

constexpr uint64_t kMagic = 0x4F56555AULL;  // "ZUVO\0\0\0\0" read as "<Q"
constexpr char kMagicBytes[8] = {'Z', 'U', 'V', 'O', 0, 0, 0, 0};
constexpr size_t kField = 8;      // every header and size field
constexpr size_t kHeaderV1 = 24;  // magic, version, export size
constexpr size_t kHeaderV2 = 64;  // the same, then 40 reserved bytes
constexpr size_t kVersionAt = 8;  // offset of the version field
constexpr size_t kExportAt = 16;  // offset of the export size field
constexpr int kMaxBlobs = 4;

inline uint64_t load_le64(const char* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline void store_le64(char* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Version 2 and above carry the custom-operator section and the long header.
constexpr bool has_ops(uint64_t version) noexcept { return version >= 2; }
constexpr size_t header_size(uint64_t version) noexcept {
  return has_ops(version) ? kHeaderV2 : kHeaderV1;
}
constexpr int blob_count(uint64_t version) noexcept { return has_ops(version) ? 4 : 2; }

// The bytes of a container that are not blob bytes: the header and the size
// fields of the blobs after the export blob.
constexpr uint64_t framing_size(uint64_t version) noexcept {
  return header_size(version) + kField * static_cast<uint64_t>(blob_count(version) - 1);
}

// Writes the header of `version` into out (header_size(version) bytes, of
// which the reserved ones are zero) and returns its size.
inline size_t encode_header(char* out, uint64_t magic, uint64_t version,
                            uint64_t export_size) noexcept {
  size_t n = header_size(version);
  std::memset(out, 0, n);
  store_le64(out, magic);
  store_le64(out + kVersionAt, version);
  store_le64(out + kExportAt, export_size);
  return n;
}

// The size field that precedes blob `blob` (1 to 3; the export blob's size is
// in the header): "<Q" for the configuration blob, struct "L" for the others.
inline void encode_size(char* out, int blob, uint64_t size) noexcept {
  if (blob == 1) {
    store_le64(out, size);
  } else {
    unsigned long v = static_cast<unsigned long>(size);
    std::memcpy(out, &v, sizeof v);
  }
}

inline uint64_t decode_size(const char* p, int blob) noexcept {
  if (blob == 1) return load_le64(p);
  unsigned long v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The fixed fields of a header, as far as the first `n` bytes at p hold them.
struct Header {
  bool magic_prefix = false;  // the bytes present agree with kMagicBytes (none: false)
  bool have_magic = false, have_version = false, have_export_size = false;
  uint64_t magic = 0, version = 0, export_size = 0;
};

inline Header decode_header(const char* p, size_t n) noexcept {
  Header h;
  size_t cmp = n < kField ? n : kField;
  h.magic_prefix = n > 0 && std::memcmp(p, kMagicBytes, cmp) == 0;
  if ((h.have_magic = n >= kField)) h.magic = load_le64(p);
  if ((h.have_version = n >= kVersionAt + kField)) h.version = load_le64(p + kVersionAt);
  if ((h.have_export_size = n >= kExportAt + kField)) h.export_size = load_le64(p + kExportAt);
  return h;
}

}  // namespace zuvo::container
