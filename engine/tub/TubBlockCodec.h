#pragma once
// Turning a block of packed rows into its stored form and back. The stored form is the
// 12-byte block header followed by the data: Snappy raw compression, or the bytes as they are
// for an uncompressed file. Both directions work on caller buffers and allocate nothing.

#include <cstddef>
#include <cstdint>

namespace tub {

// Bytes an output buffer needs for a block of inputSize bytes: header plus Snappy's bound.
size_t storedBlockCapacity(size_t inputSize);

// Stores length bytes of in after the 12-byte header at out (which holds
// storedBlockCapacity(length) bytes) and fills the header's length and checksum fields (the
// checksum is 0 when withChecksum is false); the first-row field is left to the caller.
// Returns the stored data length (without the header).
uint32_t encodeBlock(const unsigned char* in, size_t length, bool uncompressed, bool withChecksum,
                     unsigned char* out);

// Checks and decodes the length stored bytes at stored into out, which holds capacity bytes.
// checksum 0 accepts the data unchecked. Returns the decoded length, or -1 when the block is
// damaged: a checksum that does not match, data that do not decompress, or a decoded length
// above capacity. Never reads past stored + length nor writes past out + capacity.
int64_t decodeBlock(const unsigned char* stored, uint32_t length, uint32_t checksum,
                    bool uncompressed, unsigned char* out, size_t capacity);

}  // namespace tub
