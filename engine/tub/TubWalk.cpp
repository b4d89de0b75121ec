#include "engine/tub/TubWalk.h"

#include <algorithm>

#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/TubFormat.h"
#include "fileaccess/MyReadFile.h"

namespace tub {

namespace {

// Room a decoded block keeps beyond the block buffer and the largest row: a block holds
// no more rows than that many bytes.
constexpr uint64_t kDecodedSlack = 44;

WalkReport report(WalkResult result, uint64_t firstRow = 0) {
  WalkReport r;
  r.result = result;
  r.firstRow = firstRow;
  return r;
}

}  // namespace

WalkReport walkBlocks(MyReadFile* file) {
  if (file == nullptr) return report(WalkResult::BadHeader);
  PinOutMetaData meta;
  OneRow row(&meta);
  int firstLength = 0, magic = 0, maxRowBytes = 0, maxBlock = 0, bufferSize = 0, headerLength = 0;
  char uncompressed = 0;
  unsigned firstChecksum = 0;
  // Also checks the trailer of a file whose header was not marked at closing.
  const char read = CItemHDReader::readMeta(file, &row, nullptr, &firstLength, &magic, &uncompressed,
                                            &firstChecksum, &maxRowBytes, &maxBlock, &bufferSize, &headerLength);
  if (read == 2) return report(WalkResult::Incomplete);
  if (read != 0) return report(WalkResult::BadHeader);
  const int64_t size = file->size();
  if (size < 0) return report(WalkResult::BadHeader);
  WalkReport whole = report(WalkResult::Whole);
  whole.columns = row.sz();
  // The empty form was checked whole by readMeta.
  if (size == kEmptyFileSize) return whole;

  unsigned char h[kHeaderSize];
  if (file->seek(0) != 0 || file->readFully(h, sizeof h) != sizeof h) return report(WalkResult::BadHeader);
  // A marked header goes with the end mark after the end block; an unmarked one (complete
  // through its trailer) with the trailer.
  const bool endMarkForm = h[kOffComplete] != 0;
  const int64_t tailSize = endMarkForm ? 4 : kTrailerSize;
  const int64_t endBlockAt = size - tailSize - kBlockHeaderSize;
  if (endMarkForm) {
    unsigned char mark[4];
    // A file cut anywhere loses its end mark.
    if (file->seek(uint64_t(size - 4)) != 0 || file->readFully(mark, sizeof mark) != sizeof mark ||
        getU32(mark) != kEndMark)
      return report(WalkResult::Truncated);
  }
  if (maxBlock < kBlockHeaderSize || bufferSize <= 0 || maxRowBytes < 0) return report(WalkResult::BadHeader);
  const uint64_t maxStored = uint64_t(maxBlock) - kBlockHeaderSize;
  const uint64_t maxRowsPerBlock = uint64_t(bufferSize) + uint64_t(maxRowBytes) + kDecodedSlack;

  uint64_t offset = uint64_t(headerLength);
  bool anyBlock = false;
  uint32_t previousFirst = 0;
  for (;;) {
    unsigned char b[kBlockHeaderSize];
    if (int64_t(offset) > endBlockAt) return report(WalkResult::Damaged, previousFirst);
    if (file->seek(offset) != 0 || file->readFully(b, sizeof b) != sizeof b)
      return report(WalkResult::Truncated);
    const uint32_t first = getU32(b + kBlockOffFirstRow);
    const uint32_t length = getU32(b + kBlockOffLength);
    const uint32_t checksum = getU32(b + kBlockOffChecksum);
    // Rows are counted in 32 bits: the step from block to block is what can be checked.
    const uint32_t step = first - previousFirst;
    // Rows of a table without columns take no bytes: its end block alone counts them.
    const bool firstNumbered = length != 0 ? first == 0 : whole.columns == 0 ? first != 0 : first == 1;
    const bool numbered = anyBlock ? step >= 1 && step <= maxRowsPerBlock : firstNumbered;
    if (length == 0) {
      // The end block {rows + 1, 0, 0}: where the file ends, after a block of at least one row.
      const bool endOk = int64_t(offset) == endBlockAt && checksum == 0 && numbered && (!anyBlock || step >= 2);
      if (!endOk) return report(WalkResult::Damaged, numbered ? first : previousFirst);
      return whole;
    }
    // A header whose numbering does not follow was reached through a wrong length before it.
    if (!numbered) return report(WalkResult::Damaged, previousFirst);
    if (length > maxStored) return report(WalkResult::Damaged, first);
    const uint64_t next = offset + kBlockHeaderSize + length;
    if (int64_t(next) > endBlockAt) return report(WalkResult::Damaged, first);
    previousFirst = first;
    anyBlock = true;
    offset = next;
  }
}

}  // namespace tub
