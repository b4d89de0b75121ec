/*
 * Runs the byte comparison and copy kernels against memcmp and memcpy, once for the dispatched set
 * and once for the portable one. Small sizes are looked up in a table indexed by the byte count,
 * larger ones go to a general function. Each test gets one set as its parameter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/model/ByteKernels.h"

namespace {

struct KernelSet {
  const char* name;
  const std::array<bytekernels::LeadingMatchKernel, 32>* match;
  int (*matchLong)(const unsigned char*, const unsigned char*, int);
  const std::array<bytekernels::CopyKernel, 64>* copy;
  void (*copyLong)(unsigned char*, const unsigned char*, int);

  // The size dispatch every caller uses.
  int compare(const unsigned char* a, const unsigned char* b, int n) const {
    // The table has entries for 0 to 31, so 32 is the first size for the general function. The
    // copy table ends at 63 in the same way.
    return n < 32 ? (*match)[n](a, b) : matchLong(a, b, n);
  }
  void copyN(unsigned char* dst, const unsigned char* src, int n) const {
    if (n < 64)
      (*copy)[n](dst, src);
    else
      copyLong(dst, src, n);
  }
};

const KernelSet kSets[] = {
    {"dispatched", &leadingMatchKernels, &matchLength, &copyKernels, &copyBytes},
    {"portable", &bytekernels::portableLeadingMatchKernels, &bytekernels::portableMatchLength,
     &bytekernels::portableCopyKernels, &bytekernels::portableCopyBytes},
};

class ByteKernels : public testing::TestWithParam<KernelSet> {};

// The reference answer: the longest prefix that memcmp finds equal.
int referenceMatch(const unsigned char* a, const unsigned char* b, int n) {
  // Tries one byte more each time, so m stops at the index of the first difference, or at n.
  int m = 0;
  while (m < n && std::memcmp(a, b, static_cast<size_t>(m) + 1) == 0) ++m;
  return m;
}

TEST_P(ByteKernels, LeadingMatchAgreesWithMemcmpForEverySizeAndDifference) {
  const KernelSet& k = GetParam();
  std::mt19937 rng(7);
  std::vector<unsigned char> a(256 + 8), b(256 + 8);
  for (int n = 0; n <= 200; ++n) {
    for (int offset = 0; offset < 4; ++offset) {
      for (auto& c : a) c = static_cast<unsigned char>(rng());
      b = a;
      const unsigned char* pa = a.data() + offset;
      unsigned char* pb = b.data() + (3 - offset);  // the two sides differ in alignment
      // Four bytes past n are made equal too, so a kernel that looks too far would report more
      // than n.
      std::memcpy(pb, pa, static_cast<size_t>(n) + 4);
      ASSERT_EQ(k.compare(pa, pb, n), n) << "n=" << n << " equal";
      for (int d = 0; d < n; ++d) {
        const unsigned char saved = pb[d];
        pb[d] = static_cast<unsigned char>(saved ^ (1u << (d % 8)));
        ASSERT_EQ(k.compare(pa, pb, n), referenceMatch(pa, pb, n)) << "n=" << n << " d=" << d;
        ASSERT_EQ(k.compare(pa, pb, n), d);
        // Restored so that each round has exactly one differing byte, with one flipped bit.
        pb[d] = saved;
      }
      // Bytes past n never count.
      pb[n] = static_cast<unsigned char>(pb[n] ^ 0xFF);
      ASSERT_EQ(k.compare(pa, pb, n), n);
    }
  }
}

TEST_P(ByteKernels, CopyWritesExactlyNBytesForEverySize) {
  const KernelSet& k = GetParam();
  std::mt19937 rng(11);
  std::vector<unsigned char> src(256), dst(256 + 16), expect;
  for (int n = 0; n <= 200; ++n) {
    for (int offset = 0; offset < 4; ++offset) {
      for (auto& c : src) c = static_cast<unsigned char>(rng());
      // The copy starts at least 8 bytes into the filler. Comparing the whole array then shows a
      // write on either side of the n bytes.
      std::fill(dst.begin(), dst.end(), 0xA5);
      expect = dst;
      const unsigned char* s = src.data() + (3 - offset);
      std::memcpy(expect.data() + 8 + offset, s, static_cast<size_t>(n));
      k.copyN(dst.data() + 8 + offset, s, n);
      ASSERT_EQ(std::memcmp(dst.data(), expect.data(), dst.size()), 0)
          << "n=" << n << " offset=" << offset;
    }
  }
}

TEST_P(ByteKernels, MatchLengthExamples) {
  const KernelSet& k = GetParam();
  unsigned char a[40], b[40];
  for (int i = 0; i < 40; ++i) a[i] = b[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(k.matchLong(a, b, 40), 40);
  // Index 33 lies beyond the first 32 bytes, so the difference is found in the remainder.
  b[33] ^= 1;
  EXPECT_EQ(k.matchLong(a, b, 40), 33);
  EXPECT_EQ((*k.match)[0](a, b), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, ByteKernels, testing::ValuesIn(kSets),
                         [](const testing::TestParamInfo<KernelSet>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
