#pragma once
// Checks that a Tub file (layout in TubFormat.h) is whole without decoding it: the header
// and metadata are read, then the block headers are followed from block to block (each
// length within the header's maxBlock and within the file, rows numbered upwards) to the end
// block, which must stand where the file ends, followed by the end mark or, for a file
// written on a stream that cannot seek, the trailer. Checksums and block contents are left
// to the reader, which checks them as rows are read.

#include <cstdint>

class MyReadFile;

namespace tub {

enum class WalkResult {
  Whole,       // complete, every block header in place
  BadHeader,   // the header or the metadata cannot be read
  Incomplete,  // not marked complete
  Truncated,   // the file ends before its blocks and end mark do
  Damaged,     // a block header that cannot be right
};

struct WalkReport {
  WalkResult result = WalkResult::BadHeader;
  // Damaged: the first row of the block found at fault.
  uint64_t firstRow = 0;
  // Whole: the column count of the metadata.
  int columns = 0;
};

// Walks file from its start; the stream must be able to seek and tell its size (a stream
// that cannot is reported as BadHeader). Leaves the position anywhere.
WalkReport walkBlocks(MyReadFile* file);

}  // namespace tub
