// The compressor ring used directly, as the sort action writes its tapes: without threads
// (one slot) and with threads, blocks reach the stream in the order they were filled.

#include <gtest/gtest.h>

#include <vector>

#include "engine/tub/CompressorThread.h"
#include "engine/tub/TubBlockCodec.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/WriterState.h"
#include "tests/engine/tub/TubTestSupport.h"

using namespace tubtest;

namespace {

// Decodes the blocks of a stream of block headers and data: {first row, bytes} per block.
std::vector<std::pair<uint32_t, QByteArray>> blocksIn(const QByteArray& mem, bool uncompressed) {
  std::vector<std::pair<uint32_t, QByteArray>> out;
  int at = 0;
  // Each block is a 12-byte header (first row, data length, checksum) and then its data; a tail
  // shorter than a header ends the loop.
  while (at + 12 <= mem.size()) {
    const uint32_t len = get32(mem, at + 4);
    std::vector<unsigned char> dec(1 << 16);
    const int64_t n = tub::decodeBlock(reinterpret_cast<const unsigned char*>(mem.constData()) + at + 12, len,
                                       get32(mem, at + 8), uncompressed, dec.data(), dec.size());
    EXPECT_GE(n, 0);
    out.emplace_back(get32(mem, at), QByteArray(reinterpret_cast<const char*>(dec.data()), int(n)));
    at += 12 + int(len);
  }
  // Leftover bytes, or a last block that claims more than the stream holds, would leave at
  // different from the size.
  EXPECT_EQ(at, mem.size());
  return out;
}

// Length and letter both depend on b, so a swapped, lost or repeated block shows: block 0 is 100
// times 'a', block 1 is 107 times 'b'. The largest used here, block 199, is 1493 bytes and fits
// the ring's buffers.
QByteArray blockBytes(int b) { return QByteArray(100 + b * 7, char('a' + b % 26)); }

TEST(CompressorRing, OneSlotWritesOnTheCallingThread) {
  QByteArray mem;
  MemoryWriteFile stream(&mem, true);
  WriterState state;
  state.data = &stream;
  CompressorThread* ring = CompressorThread::makeBuffers(&state, 4096, 1);
  ASSERT_NE(ring, nullptr);
  // Running total, passed to singleWrite with the block already included. The header gets the
  // total before the block, so the totals 10, 20, 30 give the first rows 0, 10, 20.
  uint64_t rows = 0;
  for (int b = 0; b < 3; ++b) {
    unsigned char* start;
    const unsigned char* end;
    ring[0].singleGetBuffer(&start, &end);
    ASSERT_EQ(end - start, 4096);
    const QByteArray bytes = blockBytes(b);
    memcpy(start, bytes.constData(), size_t(bytes.size()));
    rows += 10;
    ring[0].singleWrite(uint64_t(bytes.size()), rows);
  }
  int largest = -1;
  CompressorThread::waitWriters(ring, 1, &largest);
  EXPECT_GT(largest, 0);
  CompressorThread::waitWriters(ring, 1, &largest);
  EXPECT_EQ(largest, 0);  // reset by the previous call
  // The ring is an array the caller owns: stop its writers first, then delete[] it.
  CompressorThread::stopWriters(ring, 1);
  delete[] ring;
  const auto blocks = blocksIn(mem, false);
  ASSERT_EQ(blocks.size(), 3u);
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(blocks[size_t(b)].first, uint32_t(10 * b));
    EXPECT_EQ(blocks[size_t(b)].second, blockBytes(b));
  }
  EXPECT_EQ(state.fileOffset.load(), uint64_t(mem.size()));
  EXPECT_EQ(state.rowsBefore, 30u);
}

TEST(CompressorRing, FourSlotsWriteInFillOrder) {
  for (bool uncompressed : {false, true}) {
    QByteArray mem;
    MemoryWriteFile stream(&mem, true);
    WriterState state;
    state.data = &stream;
    state.uncompressed = uncompressed;
    int waitedLargest = 0;
    const int n = 4, blocks = 200;
    CompressorThread* ring = CompressorThread::makeBuffers(&state, 8192, n);
    ASSERT_NE(ring, nullptr);
    for (int b = 0; b < blocks; ++b) {
      unsigned char* start;
      const unsigned char* end;
      // Slots are filled in turn, so each of the 4 is used 50 times, and the buffer is fetched
      // anew for each block.
      ring[b % n].getBuffer(&start, &end);
      const QByteArray bytes = blockBytes(b);
      memcpy(start, bytes.constData(), size_t(bytes.size()));
      ring[b % n].write(uint64_t(bytes.size()), uint64_t(b + 1) * 5);
    }
    CompressorThread::waitWriters(ring, n, &waitedLargest);
    CompressorThread::stopWriters(ring, n);
    delete[] ring;
    const auto got = blocksIn(mem, uncompressed);
    ASSERT_EQ(got.size(), size_t(blocks));
    for (int b = 0; b < blocks; ++b) {
      EXPECT_EQ(got[size_t(b)].first, uint32_t(5 * b));
      EXPECT_EQ(got[size_t(b)].second, blockBytes(b)) << b;
    }
    // Uncompressed data is stored at its own length, and blockBytes grows with b, so the last
    // block, 1493 bytes, is the largest. Compressed lengths aren't predicted here.
    if (uncompressed) EXPECT_EQ(waitedLargest, blockBytes(blocks - 1).size());
  }
}

}  // namespace
