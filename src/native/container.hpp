// The model container's layout, in one place: the magic, the header of each
// version, the size fields between the blobs, and how a header is encoded
// and checked. docs/format.md describes the same layout in prose.
//
//   offset 0   magic         "<Q" (unsigned 64 bits, little-endian)
//          8   version       "<Q"
//         16   export size   "<Q"
//         24   40 reserved bytes, from version 2 on (zeros when written)
//          S   the export blob (S: 24, or 64 from version 2 on), then for each
//              further blob its size field and its bytes: the configuration
//              blob ("<Q"), and from version 2 on the custom-operator
//              configuration blob and the custom-operator blob (struct "L":
//              native unsigned long, native order)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zuvo::container {

static_assert(sizeof(unsigned long) == 8,
              "the custom-operator size fields (struct \"L\") are 8 bytes on the platforms the "
              "container is defined for");

constexpr size_t kField = 8;      // every header and size field
constexpr size_t kHeaderV1 = 24;  // magic, version, export size
constexpr size_t kHeaderV2 = 64;  // the same, then 40 reserved bytes
constexpr size_t kVersionAt = 8;  // offset of the version field
constexpr size_t kExportAt = 16;  // offset of the export size field
constexpr int kMaxBlobs = 4;

// A "<Q" field: unsigned 64 bits, little-endian, unaligned.
constexpr uint64_t load_le64(const char* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline void store_le64(char* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The magic every container begins with: "ZUVO" and four zero bytes. It is
// the initial value of ZUVOModel.ZUVO_MAGIC, whose reader and writer take the
// attribute's current value as the magic at each call.
constexpr char kMagicBytes[kField] = {'Z', 'U', 'V', 'O', 0, 0, 0, 0};
constexpr uint64_t kMagic = 0x4F56555AULL;
static_assert(load_le64(kMagicBytes) == kMagic, "the magic is kMagicBytes read as \"<Q\"");

// The layout follows from one fact about the version: from 2 on, a container
// has the long header and the custom-operator section ("ops" below).
constexpr bool has_ops(uint64_t version) noexcept { return version >= 2; }
constexpr size_t header_size(bool ops) noexcept { return ops ? kHeaderV2 : kHeaderV1; }
constexpr int blob_count(bool ops) noexcept { return ops ? 4 : 2; }

// The bytes of a container that are not blob bytes: the header and the size
// fields of the blobs after the export blob.
constexpr uint64_t framing_size(bool ops) noexcept {
  return header_size(ops) + kField * static_cast<uint64_t>(blob_count(ops) - 1);
}

// Writes the header into out (header_size(ops) bytes, the reserved ones
// zero) and returns its size. `ops` is has_ops(version), or what a caller
// that compares version objects of its own has found.
inline size_t encode_header(char* out, uint64_t magic, uint64_t version, uint64_t export_size,
                            bool ops) noexcept {
  size_t n = header_size(ops);
  std::memset(out, 0, n);
  store_le64(out, magic);
  store_le64(out + kVersionAt, version);
  store_le64(out + kExportAt, export_size);
  return n;
}

// The size field of blob `blob` (0 to 3): "<Q" for the export blob (in the
// header) and the configuration blob (in front of it), struct "L" for the
// custom-operator blobs (each in front of its blob).
inline void encode_size(char* out, int blob, uint64_t size) noexcept {
  if (blob <= 1) {
    store_le64(out, size);
  } else {
    unsigned long v = static_cast<unsigned long>(size);
    std::memcpy(out, &v, sizeof v);
  }
}

inline uint64_t decode_size(const char* p, int blob) noexcept {
  if (blob <= 1) return load_le64(p);
  unsigned long v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The fixed fields of a header, as far as the first bytes of a file hold them.
struct Header {
  bool magic = false;  // some bytes are there, and they begin kMagicBytes
  bool have_version = false, have_export_size = false;
  uint64_t version = 0, export_size = 0;
};

// Checks the first n bytes at p (at most kHeaderV1 are looked at). A file cut
// short inside its magic still counts as a container when the bytes that are
// there agree with it.
inline Header decode_header(const char* p, size_t n) noexcept {
  Header h;
  h.magic = n > 0 && std::memcmp(p, kMagicBytes, n < kField ? n : kField) == 0;
  if ((h.have_version = n >= kVersionAt + kField)) h.version = load_le64(p + kVersionAt);
  if ((h.have_export_size = n >= kExportAt + kField)) h.export_size = load_le64(p + kExportAt);
  return h;
}

}  // namespace zuvo::container
