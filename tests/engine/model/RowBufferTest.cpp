/*
 * Exercises the arena's growth, reuse and deep reset by allocating pieces and then walking the
 * linked chunks to compare their sizes and order with an exact list. The returned pointers are
 * checked against chunk starts, which shows where a piece landed as well as that room was found. A
 * rewind through reset keeps the chunks for later requests, while deepReset may free or replace
 * them. The byte counters are checked separately, because they count requested bytes and not chunk
 * capacity.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/model/RowBuffer.h"

namespace {

constexpr long long MiB = RowBuffer::kMinChunkSize;

std::vector<long long> chunkSizes(const RowBuffer& rb) {
  std::vector<long long> sizes;
  for (const RowBufferChunk* c = rb.firstChunk(); c != nullptr; c = c->next)
    sizes.push_back(c->size());
  return sizes;
}

// The end pointer is one past the last byte, so a piece that fills its chunk exactly still counts
// as inside.
bool inChunk(const RowBufferChunk* c, const unsigned char* p, int n) {
  return p >= c->start && p + n <= c->end;
}

// Gives null when the list is shorter than index, and the callers dereference the result without
// checking it.
const RowBufferChunk* chunkAt(const RowBuffer& rb, int index) {
  const RowBufferChunk* c = rb.firstChunk();
  while (index-- > 0 && c != nullptr) c = c->next;
  return c;
}

TEST(RowBufferGrowth, FirstChunkSizes) {
  struct Case {
    int constructed;
    int request;
    std::vector<long long> chunks;
  } cases[] = {
      {0, 10, {MiB}},
      {0, 3000000, {3000000}},
      {0, 0, {MiB}},
      {100, 60, {100}},
      {5000000, 10, {5000000}},
  };
  // A buffer built with 0 owns no chunk until the first alloc, and even a request of 0 bytes then
  // creates one. The minimum size applies to that chunk, whereas a size given to the constructor
  // is taken as it is: 100 stays 100.
  for (const Case& c : cases) {
    RowBuffer rb(c.constructed);
    EXPECT_EQ(rb.isEmpty(), c.constructed == 0);
    rb.alloc(c.request);
    EXPECT_EQ(chunkSizes(rb), c.chunks) << c.constructed << "/" << c.request;
    EXPECT_EQ(rb.bytesInUse(), c.request);
  }
}

TEST(RowBufferGrowth, PieceThatDoesNotFitStartsANewChunk) {
  RowBuffer rb(100);
  unsigned char* a = rb.alloc(60);
  // Only 40 of the 100 bytes are left, so this piece goes whole into a new chunk and is not split.
  unsigned char* b = rb.alloc(60);
  EXPECT_TRUE(inChunk(chunkAt(rb, 0), a, 60));
  EXPECT_TRUE(inChunk(chunkAt(rb, 1), b, 60));
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{100, MiB}));
  // Pieces are byte-exact and back to back.
  EXPECT_EQ(rb.alloc(5), b + 60);
  EXPECT_EQ(rb.alloc(0), b + 65);
  // The sum is 60 + 60 + 5 + 0; the 40 bytes left behind in the first chunk are not counted.
  EXPECT_EQ(rb.bytesInUse(), 125);
}

TEST(RowBufferGrowth, ZeroSizedRequests) {
  RowBuffer rb(16);
  unsigned char* a = rb.alloc(0);
  EXPECT_EQ(a, chunkAt(rb, 0)->start);
  EXPECT_EQ(rb.alloc(0), a);
  EXPECT_EQ(rb.bytesInUse(), 0);
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{16}));
  // A negative size is never a piece that runs backwards.
  EXPECT_EQ(rb.alloc(-5), a);
  EXPECT_EQ(rb.bytesInUse(), 0);
}

TEST(RowBufferReuse, ChunksAreReusedInOrderAfterReset) {
  RowBuffer rb(1000);
  rb.alloc(900);
  rb.alloc(MiB - 10);  // second chunk, 1 MiB
  rb.alloc(MiB);       // third chunk, 1 MiB
  ASSERT_EQ(chunkSizes(rb), (std::vector<long long>{1000, MiB, MiB}));
  rb.reset();
  EXPECT_EQ(rb.bytesInUse(), 0);
  unsigned char* p = rb.alloc(500);
  EXPECT_EQ(p, chunkAt(rb, 0)->start);
  // Does not fit the rest of the first chunk, smaller than the second: takes the second.
  unsigned char* q = rb.alloc(600);
  // After 500 of 1000 bytes the first chunk has 500 left, too few for 600.
  EXPECT_EQ(q, chunkAt(rb, 1)->start);
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{1000, MiB, MiB}));
}

TEST(RowBufferReuse, LargeRequestAfterResetGetsAnExactChunkBeforeTheKeptOnes) {
  RowBuffer rb(1000);
  rb.alloc(900);
  rb.alloc(MiB);
  rb.alloc(MiB);
  rb.reset();
  rb.alloc(900);
  // At least as large as the next kept chunk: a chunk of exactly that size, inserted.
  unsigned char* big = rb.alloc(static_cast<int>(MiB));
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{1000, MiB, MiB, MiB}));
  EXPECT_EQ(big, chunkAt(rb, 1)->start);
  // The inserted chunk becomes the current one, so the next large request is inserted after it and
  // not after the first chunk.
  EXPECT_EQ(rb.currentChunk(), chunkAt(rb, 1));
  unsigned char* bigger = rb.alloc(static_cast<int>(MiB) + 7);
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{1000, MiB, MiB + 7, MiB, MiB}));
  EXPECT_EQ(bigger, chunkAt(rb, 2)->start);
  // The kept chunks follow, each with its cursor at its start.
  unsigned char* next = rb.alloc(10);
  EXPECT_EQ(next, chunkAt(rb, 3)->start);
}

TEST(RowBufferReuse, HighWaterMark) {
  RowBuffer rb;
  rb.alloc(10);
  rb.reset();
  rb.alloc(4);
  // The mark is the highest use over all rounds: 4 bytes after the reset leave it at 10, and 4 +
  // 20 raises it to 24.
  EXPECT_EQ(rb.totalSizeAllocated(), 10);
  rb.alloc(20);
  EXPECT_EQ(rb.totalSizeAllocated(), 24);
}

TEST(RowBufferDeepReset, ZeroFreesEverything) {
  RowBuffer rb(100);
  rb.alloc(60);
  rb.alloc(60);
  rb.deepReset(0);
  EXPECT_TRUE(rb.isEmpty());
  EXPECT_EQ(rb.totalSizeAllocated(), 0);
  // The arena is usable again.
  rb.alloc(8);
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{MiB}));
}

TEST(RowBufferDeepReset, FirstChunkLargeEnoughIsRewoundAndKept) {
  RowBuffer rb(4096);
  unsigned char* first = rb.alloc(100);
  // A size equal to the first chunk's is still large enough, and the old address coming back shows
  // that the chunk was kept.
  rb.deepReset(4096);
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{4096}));
  EXPECT_EQ(rb.alloc(10), first);
}

TEST(RowBufferDeepReset, HighWaterMarkBeyondFirstChunkMakesOneChunk) {
  struct Case {
    long long extra;  // bytes in use beyond the first chunk's 100
    long long chunk;
  } cases[] = {{500, MiB}, {3 * MiB, 3 * MiB + 100}};
  for (const Case& c : cases) {
    RowBuffer rb(100);
    rb.alloc(100);
    rb.alloc(static_cast<int>(c.extra));
    const long long mark = 100 + c.extra;
    // A negative size lets the high water mark decide: 600 bytes round up to the minimum chunk,
    // while 3 MiB + 100 is taken exactly.
    rb.deepReset(-1);
    EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{c.chunk}));
    EXPECT_EQ(rb.bytesInUse(), 0);
    EXPECT_EQ(rb.totalSizeAllocated(), mark);
  }
}

TEST(RowBufferDeepReset, ExplicitSizeLargerThanFirstChunk) {
  RowBuffer rb(100);
  rb.alloc(50);
  rb.deepReset(2 * MiB);
  EXPECT_EQ(chunkSizes(rb), (std::vector<long long>{2 * MiB}));
  // The requested size raises the mark, although only 50 bytes were ever in use.
  EXPECT_EQ(rb.totalSizeAllocated(), 2 * MiB);
  RowBuffer fresh;
  fresh.deepReset(10);
  EXPECT_EQ(chunkSizes(fresh), (std::vector<long long>{MiB}));
}

}  // namespace
