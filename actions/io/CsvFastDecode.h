#pragma once
// Exact fast paths beside iconv for the CSV text decoder. Each decodes only what it can decode
// exactly as glibc's iconv does (complete, valid sequences) and stops before anything else: an
// invalid or incomplete sequence, or a character the output has no room for. The caller hands
// that place to iconv, so invalid sequences, discard, incomplete tails and the end-of-file
// flush behave as on the iconv path. No allocation, no QString.
//
// The SSE2 forms keep a portable twin (the sse2 flag false), which the tests run too, and which
// the reader takes when TextScan::portable() is set.

#include <cstddef>
#include <cstdint>

namespace csvdecode {

enum class Kind { None, Utf8, Utf16LE, SingleByte };

// A single-byte code page: the unit of every byte, or kInvalid for a byte iconv refuses.
struct ByteTable {
  static constexpr uint32_t kInvalid = 0x10000;
  uint32_t unit[256];
};

// Bytes consumed; *written receives the units written (at most room).
size_t utf8(const unsigned char* in, size_t n, char16_t* out, size_t room, size_t* written, bool sse2);
size_t utf16le(const unsigned char* in, size_t n, char16_t* out, size_t room, size_t* written);
size_t singleByte(const ByteTable& table, const unsigned char* in, size_t n, char16_t* out, size_t room,
                  size_t* written);

// Which fast path fits encoding (an iconv name, upper case); for a single-byte code page the
// table is probed from iconv: every byte must give one unit or be refused, and none may be
// held back. Kind::None when no fast path applies.
Kind kindFor(const char* encoding, ByteTable* table);

// The switch the tests use to compare both paths; on by default.
void setEnabled(bool on);
bool enabled();

}  // namespace csvdecode
