#include <gtest/gtest.h>

#include <QByteArray>

#include <random>
#include <vector>

#include "fileaccess/MyReadFileCached.h"

namespace {

// An inner reader over bytes in memory that counts what it is asked and can be told to
// deliver less than asked.
class CountingReader : public MyReadFile {
 public:
  explicit CountingReader(QByteArray data, int64_t reportedSize = -2)
      : data_(std::move(data)), reported_(reportedSize == -2 ? data_.size() : reportedSize) {}
  bool isOpen() override { return true; }
  uint64_t pos() override { return position_; }
  int64_t size() override { return reported_; }
  char seek(uint64_t p) override {
    ++seeks;
    position_ = p;
    return 0;
  }
  uint64_t read(void* buffer, uint32_t count) override {
    ++reads;
    requested.push_back({int64_t(position_), int64_t(count)});
    if (failReads) return 0;
    if (position_ >= uint64_t(data_.size())) return 0;
    const uint64_t n = std::min<uint64_t>(count, uint64_t(data_.size()) - position_);
    memcpy(buffer, data_.constData() + position_, n);
    position_ += n;
    return n;
  }
  void close() override {
    ++closes;
    if (watch) watch->closed = true;
  }
  ~CountingReader() override {
    if (watch) watch->destroyed = true;
  }

  struct Watch {
    bool closed = false, destroyed = false;
  };
  Watch* watch = nullptr;

  int reads = 0, seeks = 0, closes = 0;
  bool failReads = false;
  struct Request {
    int64_t at, count;
  };
  std::vector<Request> requested;

 private:
  QByteArray data_;
  int64_t reported_;
  uint64_t position_ = 0;
};

QByteArray pattern(int size) {
  QByteArray b(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) b[i] = char((i * 131 + i / 251) & 0xFF);
  return b;
}

struct Fixture {
  explicit Fixture(int size, int window) : data(pattern(size)), inner(new CountingReader(data)), cached(inner, window) {}
  // Reads n bytes at p; checks them against the data and returns the count.
  uint64_t readAt(int64_t p, uint32_t n, QByteArray* got = nullptr) {
    cached.seek(uint64_t(p));
    QByteArray buffer(int(n) + 1, '\xEE');
    const uint64_t c = cached.read(buffer.data(), n);
    EXPECT_LE(c, n);
    if (p >= 0 && c > 0) EXPECT_EQ(buffer.left(int(c)), data.mid(int(p), int(c))) << "at " << p << " n " << n;
    EXPECT_EQ(buffer[int(n)], '\xEE') << "wrote past the request";
    if (got) *got = buffer.left(int(c));
    return c;
  }
  QByteArray data;
  CountingReader* inner;  // owned by cached
  MyReadFileCached cached;
};

TEST(MyReadFileCached, SmallReadsWithinAWindowCostOneInnerRead) {
  Fixture f(1000, 64);
  EXPECT_EQ(f.readAt(100, 10), 10u);
  EXPECT_EQ(f.readAt(110, 20), 20u);
  EXPECT_EQ(f.readAt(150, 14), 14u);  // up to the window's last byte
  EXPECT_EQ(f.inner->reads, 1);
  EXPECT_EQ(f.cached.pos(), 164u);
}

TEST(MyReadFileCached, ReadCrossingTheWindowEndReturnsTheWholeRequest) {
  Fixture f(1000, 64);
  EXPECT_EQ(f.readAt(100, 10), 10u);  // window [100, 164)
  EXPECT_EQ(f.readAt(160, 30), 30u);  // 4 from the window, 26 after a refill at 164
  EXPECT_EQ(f.inner->reads, 2);
  EXPECT_EQ(f.inner->requested.back().at, 164);
  EXPECT_EQ(f.cached.pos(), 190u);
}

TEST(MyReadFileCached, ReadCrossingTheEndOfTheDataIsCut) {
  Fixture f(1000, 64);
  EXPECT_EQ(f.readAt(990, 30), 10u);
  EXPECT_EQ(f.cached.pos(), 1000u);
  EXPECT_EQ(f.readAt(1000, 5), 0u);
  EXPECT_EQ(f.readAt(5000, 5), 0u);
}

TEST(MyReadFileCached, JumpNearTheEndFetchesTheLastWindow) {
  Fixture f(1000, 64);
  EXPECT_EQ(f.readAt(980, 8), 8u);
  ASSERT_EQ(f.inner->reads, 1);
  EXPECT_EQ(f.inner->requested[0].at, 1000 - 64);
  EXPECT_EQ(f.inner->requested[0].count, 64);
  // The rest of the tail, and bytes just before the jump target, come from that window.
  EXPECT_EQ(f.readAt(940, 60), 60u);
  EXPECT_EQ(f.inner->reads, 1);
}

TEST(MyReadFileCached, ReadJustBeforeTheWindowFetchesTheWindowBefore) {
  struct Case {
    int64_t windowAt, readAt;
    uint32_t n;
  } cases[] = {
      {300, 290, 20},  // S > W: the window before is fetched, the old part copied first
      {300, 290, 5},   // the request ends before the window
      {40, 30, 20},    // S <= W: refilled from 0, the window's start kept
      {40, 1, 64},     // the largest request in the window's reach
  };
  for (const Case& c : cases) {
    Fixture f(1000, 64);
    EXPECT_EQ(f.readAt(c.windowAt, 1), 1u);
    EXPECT_EQ(f.readAt(c.readAt, c.n), c.n) << c.windowAt << " " << c.readAt;
    EXPECT_EQ(f.inner->reads, 2);
    // Whatever the window now holds is right.
    for (int64_t p = 0; p < 1000; p += 37) f.readAt(p, 9);
  }
}

TEST(MyReadFileCached, LargeRequestPassesThroughAndLeavesTheWindow) {
  Fixture f(1000, 64);
  EXPECT_EQ(f.readAt(100, 10), 10u);
  EXPECT_EQ(f.readAt(500, 200), 200u);
  EXPECT_EQ(f.inner->reads, 2);
  EXPECT_EQ(f.inner->requested.back().at, 500);
  EXPECT_EQ(f.inner->requested.back().count, 200);
  EXPECT_EQ(f.cached.pos(), 700u);
  EXPECT_EQ(f.readAt(120, 10), 10u);  // the old window still serves
  EXPECT_EQ(f.inner->reads, 2);
}

TEST(MyReadFileCached, NegativePositionReadsNothing) {
  Fixture f(1000, 64);
  for (uint32_t n : {1u, 64u, 200u}) {
    EXPECT_EQ(f.readAt(-5, n), 0u) << n;
  }
  f.cached.seek(~uint64_t(0));
  char b[8];
  EXPECT_EQ(f.cached.read(b, 8), 0u);
  EXPECT_EQ(f.inner->reads, 0);
}

TEST(MyReadFileCached, DataSmallerThanTheWindowIsFetchedOnce) {
  Fixture f(50, 64);
  EXPECT_EQ(f.readAt(40, 30), 10u);
  EXPECT_EQ(f.readAt(0, 50), 50u);
  EXPECT_EQ(f.inner->reads, 1);
}

TEST(MyReadFileCached, ShortRefillReturnsOnlyWhatWasCopied) {
  Fixture f(1000, 64);
  EXPECT_EQ(f.readAt(100, 10), 10u);  // window [100, 164)
  f.inner->failReads = true;
  QByteArray got;
  EXPECT_EQ(f.readAt(160, 30, &got), 4u);
  EXPECT_EQ(f.cached.pos(), 164u);
  // A refill that must bring a whole window and fails gives 0 and keeps the position.
  EXPECT_EQ(f.readAt(900, 8), 0u);
  EXPECT_EQ(f.readAt(980, 8), 0u);
  EXPECT_EQ(f.cached.pos(), 980u);
  f.inner->failReads = false;
  EXPECT_EQ(f.readAt(980, 8), 8u);  // a later read may retry
}

TEST(MyReadFileCached, RandomAccessMatchesTheData) {
  std::mt19937 rng(7);
  for (int size : {1, 63, 64, 65, 1000, 5000}) {
    for (int window : {1, 16, 64, 4096}) {
      Fixture f(size, window);
      for (int i = 0; i < 400; ++i) {
        int64_t p = int64_t(rng() % uint32_t(size + 10));
        // Favour small moves around the last position, as a zip reader does.
        if (i % 3 == 0) p = std::max<int64_t>(0, int64_t(f.cached.pos()) - int64_t(rng() % 80));
        const uint32_t n = rng() % uint32_t(window * 2 + 2);
        const uint64_t expected = p >= size ? 0 : std::min<uint64_t>(n, uint64_t(size - p));
        ASSERT_EQ(f.readAt(p, n), expected) << "size " << size << " window " << window << " at " << p << " n " << n;
      }
    }
  }
}

TEST(MyReadFileCached, UnknownSizeIsNotOpenAndCloseEndsTheInner) {
  auto* unknown = new CountingReader(pattern(10), -1);
  MyReadFileCached a(unknown, 64);
  EXPECT_FALSE(a.isOpen());
  char b[4];
  EXPECT_EQ(a.read(b, 4), 0u);

  CountingReader::Watch watch;
  auto* inner = new CountingReader(pattern(10));
  inner->watch = &watch;
  MyReadFileCached c(inner, 64);
  EXPECT_TRUE(c.isOpen());
  EXPECT_EQ(c.size(), 10);
  EXPECT_EQ(c.readAll(), pattern(10));
  EXPECT_FALSE(watch.closed);
  c.close();
  EXPECT_TRUE(watch.closed);
  EXPECT_TRUE(watch.destroyed);
  EXPECT_FALSE(c.isOpen());
  c.close();
}

}  // namespace
