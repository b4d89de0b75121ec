#pragma once
// The Tub file layout, shared by its writer (CItemHDWriter, CompressorThread) and its reader
// (CItemHDReader). Every integer is little-endian and unaligned.
//
//   header        22 bytes at offset 0 (field offsets below)
//   metadata      column count, sort-entry count, sort entries (8 bytes each), column types
//                 (5 bytes each), column names (text value encoding, trimmed)
//   data blocks   from offset headerLength: a 12-byte block header {first row, stored
//                 length L, checksum of the L bytes or 0} then L bytes of packed rows,
//                 compressed with Snappy (raw) unless the header's uncompressed flag is set
//   end block     {total rows + 1, 0, 0}
//   completion    seekable stream: the value kEndMark after the end block and the first
//                 13 header bytes rewritten; otherwise a 17-byte trailer (kTrailerSize)
//
// A file closed without rows is the 16-byte empty form: the 13 header bytes (magic, complete,
// maxRowBytes 0, maxBlock 12) followed by 7F 7F FF.
//
// The optional index file: "TarvelinIndex" and a NUL byte, the data file's name without its
// last 4 characters as UTF-16 units with a 0 unit, then {u64 first row, u64 offset of the
// block header} per block that holds rows, and at closing {u64 total rows, u64 offset of the
// end block, u64 all ones, u64 all ones}.

#include <cstdint>

#include "foundation/ByteOrder.h"

namespace tub {

// Magic of the packed-row layout written today.
constexpr uint32_t kMagic = 0x0059F059u;
// Magic of the older layout whose blocks hold row images (every column in column order).
constexpr uint32_t kMagicRowImages = 0x0059F058u;

// Header fields: offset of each.
constexpr int kHeaderSize = 22;
constexpr int kOffMagic = 0;
constexpr int kOffComplete = 4;
constexpr int kOffMaxRowBytes = 5;
constexpr int kOffMaxBlock = 9;
constexpr int kOffBufferSize = 13;
constexpr int kOffUncompressed = 17;
constexpr int kOffHeaderLength = 18;
// The part of the header rewritten at closing: magic, complete, maxRowBytes, maxBlock.
constexpr int kRewrittenHeaderSize = 13;

// Metadata: fixed part (column count, sort-entry count) and the stored entry sizes.
constexpr int kMetaCountsSize = 8;
constexpr int kSortEntrySize = 8;
constexpr int kColumnTypeSize = 5;

// Block header {first row, stored length, checksum}.
constexpr int kBlockHeaderSize = 12;
constexpr int kBlockOffFirstRow = 0;
constexpr int kBlockOffLength = 4;
constexpr int kBlockOffChecksum = 8;

// Written after the end block when the stream could seek back to mark the header.
constexpr uint32_t kEndMark = 0xFF7F7F7Fu;

// Trailer of a stream that cannot seek: {magic, complete, maxRowBytes, maxBlock, magic}.
constexpr uint32_t kTrailerMagic = 0xFF7F7F80u;
constexpr int kTrailerSize = 17;
constexpr int kTrailerOffComplete = 4;
constexpr int kTrailerOffMaxRowBytes = 5;
constexpr int kTrailerOffMaxBlock = 9;
constexpr int kTrailerOffMagic2 = 13;
// Header, metadata counts and end block: the smallest file a trailer can finish.
constexpr int kMinTrailerFileSize = 39;

// The file of a writer closed without rows.
constexpr int kEmptyFileSize = 16;

// Index file.
constexpr char kIndexTag[] = "TarvelinIndex";  // written with its NUL: 14 bytes
constexpr int kIndexTagSize = 14;
constexpr int kIndexEntrySize = 16;
constexpr int kIndexEndSize = 32;

// Block buffers: a text column may need this much per column before the minimum size applies,
// up to this cap.
constexpr int kBytesPerColumnEstimate = 20;
constexpr int kColumnEstimateCap = 6291456;
// Room the metadata may take beyond its types and names.
constexpr int kMetadataSlack = 400;
// The largest block buffer a writer makes and a reader accepts: keeps every size of the
// format (and the reader's buffers derived from them) well inside 32 bits.
constexpr int kMaxBufferSize = 1 << 30;

inline uint32_t getU32(const unsigned char* p) { return byteorder::loadLE(p); }
inline void putU32(unsigned char* p, uint32_t v) { byteorder::storeLE(p, v); }
inline uint64_t getU64(const unsigned char* p) { return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32; }
inline void putU64(unsigned char* p, uint64_t v) {
  putU32(p, static_cast<uint32_t>(v));
  putU32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace tub
