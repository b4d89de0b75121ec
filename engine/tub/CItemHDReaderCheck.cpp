// The reader's check of a whole file before its first row (see checkWholeFile).

#include "engine/tub/CItemHDReader.h"
#include "engine/tub/TubWalk.h"
#include "fileaccess/MyReadFile.h"

// Walks all blocks through a stream opened and deleted for this walk alone, and logs one message
// per kind of failure. A whole file leaves checkFirstBlock_ set; firstBlockDecodesWhole clears it
// and decodes the loaded block's rows as a trial.
bool CItemHDReader::checkWholeFile() {
  checkFirstBlock_ = false;
  if (stream_ != nullptr || !openStream()) return false;
  const tub::WalkReport walk = tub::walkBlocks(stream_);
  stream_->close();
  delete stream_;
  stream_ = nullptr;
  switch (walk.result) {
    case tub::WalkResult::Whole:
      checkFirstBlock_ = true;
      return true;
    case tub::WalkResult::BadHeader:
      logCorrupted();
      return false;
    case tub::WalkResult::Incomplete:
      logIncomplete();
      return false;
    case tub::WalkResult::Truncated:
      logTruncated();
      return false;
    case tub::WalkResult::Damaged:
      logCorruptedBlock(walk.firstRow);
      return false;
  }
  return false;
}

bool CItemHDReader::firstBlockDecodesWhole() {
  checkFirstBlock_ = false;
  unsigned char* const start = pos_;
  while (pos_ < end_) {
    if (!decodeRow()) break;
  }
  // The rows must end exactly at end_. pos_ then goes back, so the same rows can be read again.
  const bool whole = pos_ == end_;
  pos_ = start;
  if (!whole) logCorruptedBlock(blockFirstRow_[slot_]);
  return whole;
}
