/*
 * Stores packed rows behind a 12-byte header and turns them back, plain or through Snappy. The
 * checksum is taken over the stored bytes, so a damaged block is refused before it is
 * decompressed.
 */
#include "engine/tub/TubBlockCodec.h"

#include <snappy.h>

#include <cstring>

#include "engine/tub/BlockChecksum.h"
#include "engine/tub/TubFormat.h"

namespace tub {

size_t storedBlockCapacity(size_t inputSize) {
  return snappy::MaxCompressedLength(inputSize) + kBlockHeaderSize;
}

uint32_t encodeBlock(const unsigned char* in, size_t length, bool uncompressed, bool withChecksum,
                     unsigned char* out) {
  unsigned char* data = out + kBlockHeaderSize;
  size_t stored = length;
  if (uncompressed) {
    // An empty block may come with a null in, which memcpy must not be given even for 0 bytes.
    if (length) std::memcpy(data, in, length);
  } else {
    snappy::RawCompress(reinterpret_cast<const char*>(in), length, reinterpret_cast<char*>(data),
                        &stored);
  }
  const uint32_t l = static_cast<uint32_t>(stored);
  putU32(out + kBlockOffLength, l);
  // A 0 in this field makes decodeBlock skip the comparison.
  putU32(out + kBlockOffChecksum, withChecksum ? blockChecksum(data, static_cast<int>(l)) : 0u);
  return l;
}

int64_t decodeBlock(const unsigned char* stored, uint32_t length, uint32_t checksum,
                    bool uncompressed, unsigned char* out, size_t capacity) {
  if (length > static_cast<uint32_t>(kMaxBufferSize) * 2u) return -1;
  if (checksum != 0 && checksum != blockChecksum(stored, static_cast<int>(length))) return -1;
  if (uncompressed) {
    if (length > capacity) return -1;
    if (length) std::memcpy(out, stored, length);
    return length;
  }
  const char* in = reinterpret_cast<const char*>(stored);
  size_t decoded = 0;
  // Snappy data begin with their decoded length, so the fit in out is settled before a byte is
  // written there.
  if (!snappy::GetUncompressedLength(in, length, &decoded)) return -1;
  if (decoded > capacity) return -1;
  if (!snappy::RawUncompress(in, length, reinterpret_cast<char*>(out))) return -1;
  return static_cast<int64_t>(decoded);
}

}  // namespace tub
