/*
 * Compares and copies short byte runs through functions whose size is fixed at compile time.
 * leadingMatch and copyFixed are instantiated once per size and collected in tables indexed by
 * that size; matchLengthImpl and copyBytesImpl work through longer runs in blocks of 32 or 64
 * bytes and hand the remainder to a table entry. The kernels take a Vector flag: the portable
 * exports pass false, the others follow TARVELIN_HAVE_SSE2, so both sets must give equal results.
 */
#include "engine/model/ByteKernels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
// Set to 1 or 0 rather than left undefined, because the value also picks the template argument of
// the exported tables.
#define TARVELIN_HAVE_SSE2 1
#else
#define TARVELIN_HAVE_SSE2 0
#endif

namespace bytekernels {
namespace {

// Index of the first differing byte of two unequal little-endian words.
template <typename Word>
inline int firstDifference(Word x, Word y) {
  // The lowest set bit of d lies in the first differing byte in memory, as little-endian puts low
  // bytes first. With d = 0x00050000 there are 16 trailing zeros, and 16 >> 3 gives byte 2. The
  // words must differ, since counting the zeros of 0 is undefined.
  const Word d = x ^ y;
  if constexpr (sizeof(Word) == 8) {
    return __builtin_ctzll(d) >> 3;
  } else {
    return __builtin_ctz(static_cast<unsigned>(d)) >> 3;
  }
}

template <typename Word>
inline Word load(const unsigned char* p) {
  // memcpy keeps the read legal at any address and for any underlying type, which a pointer cast
  // would not.
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

template <typename Word>
inline void moveWord(unsigned char* dst, const unsigned char* src) {
  Word w;
  std::memcpy(&w, src, sizeof w);
  std::memcpy(dst, &w, sizeof w);
}

// Compares the 16 bytes at a and b: 16 when equal, else the index of the first difference.
template <bool Vector>
inline int match16(const unsigned char* a, const unsigned char* b) {
#if TARVELIN_HAVE_SSE2
  if constexpr (Vector) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)));
    if (mask == 0xFFFFu) return 16;
    // Bit i of mask is set when bytes i are equal, so the lowest clear bit is the first
    // difference: mask 0xFFF7 gives 3. The test above guarantees a clear bit among the low 16.
    return __builtin_ctz(~mask);
  }
#endif
  const uint64_t a0 = load<uint64_t>(a), b0 = load<uint64_t>(b);
  if (a0 != b0) return firstDifference(a0, b0);
  const uint64_t a1 = load<uint64_t>(a + 8), b1 = load<uint64_t>(b + 8);
  if (a1 != b1) return 8 + firstDifference(a1, b1);
  return 16;
}

template <bool Vector>
inline void move16(unsigned char* dst, const unsigned char* src) {
#if TARVELIN_HAVE_SSE2
  if constexpr (Vector) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    return;
  }
#endif
  moveWord<uint64_t>(dst, src);
  moveWord<uint64_t>(dst + 8, src + 8);
}

// Widest loads first (16, 8, 4, 2, 1); the first unequal load locates the difference.
template <bool Vector, int K>
int leadingMatch(const unsigned char* a, const unsigned char* b) {
  int off = 0;
  if constexpr (K >= 16) {
    const int m = match16<Vector>(a, b);
    if (m < 16) return m;
    off = 16;
  }
  // K is below 32, so one 16-byte block and the set bits of rest cover it exactly: 29 = 16 + 8 + 4
  // + 1.
  constexpr int rest = K & 15;
  if constexpr ((rest & 8) != 0) {
    const uint64_t x = load<uint64_t>(a + off), y = load<uint64_t>(b + off);
    if (x != y) return off + firstDifference(x, y);
    off += 8;
  }
  if constexpr ((rest & 4) != 0) {
    const uint32_t x = load<uint32_t>(a + off), y = load<uint32_t>(b + off);
    if (x != y) return off + firstDifference(x, y);
    off += 4;
  }
  if constexpr ((rest & 2) != 0) {
    const uint16_t x = load<uint16_t>(a + off), y = load<uint16_t>(b + off);
    // The low byte of x is the first in memory; if the low bytes agree, the difference is in the
    // second.
    if (x != y) return off + (static_cast<uint8_t>(x) == static_cast<uint8_t>(y) ? 1 : 0);
    off += 2;
  }
  if constexpr ((rest & 1) != 0) {
    if (a[off] != b[off]) return off;
    off += 1;
  }
  return off;
}

// Widest moves that add up to K.
template <bool Vector, int K>
void copyFixed(unsigned char* dst, const unsigned char* src) {
  int off = 0;
  // Up to three blocks here, as K stays below 64: 63 = 3 * 16 + 8 + 4 + 2 + 1.
  for (int i = 0; i < K / 16; ++i, off += 16) move16<Vector>(dst + off, src + off);
  constexpr int rest = K & 15;
  if constexpr ((rest & 8) != 0) {
    moveWord<uint64_t>(dst + off, src + off);
    off += 8;
  }
  if constexpr ((rest & 4) != 0) {
    moveWord<uint32_t>(dst + off, src + off);
    off += 4;
  }
  if constexpr ((rest & 2) != 0) {
    moveWord<uint16_t>(dst + off, src + off);
    off += 2;
  }
  if constexpr ((rest & 1) != 0) dst[off] = src[off];
}

template <bool Vector, std::size_t... K>
constexpr std::array<LeadingMatchKernel, sizeof...(K)> matchTable(std::index_sequence<K...>) {
  // The pack counts up from 0, so the entry at index K is the kernel for K bytes.
  return {{&leadingMatch<Vector, static_cast<int>(K)>...}};
}

template <bool Vector, std::size_t... K>
constexpr std::array<CopyKernel, sizeof...(K)> copyTable(std::index_sequence<K...>) {
  return {{&copyFixed<Vector, static_cast<int>(K)>...}};
}

template <bool Vector>
int matchLengthImpl(const LeadingMatchKernel* tail, const unsigned char* a,
                    const unsigned char* b, int n) {
  int m = 0;
  for (; m + 32 <= n; m += 32) {
    const int lo = match16<Vector>(a + m, b + m);
    if (lo < 16) return m + lo;
    const int hi = match16<Vector>(a + m + 16, b + m + 16);
    if (hi < 16) return m + 16 + hi;
  }
  // Fewer than 32 bytes are left, so the index stays inside the table. For n = 70 the loop ends at
  // m = 64 and tail[6] finishes; a multiple of 32 ends in tail[0], which adds 0.
  return m + tail[n - m](a + m, b + m);
}

template <bool Vector>
void copyBytesImpl(const CopyKernel* tail, unsigned char* dst, const unsigned char* src, int n) {
  int off = 0;
  for (; off + 64 <= n; off += 64) {
    if constexpr (Vector) {
      for (int i = 0; i < 64; i += 16) move16<true>(dst + off + i, src + off + i);
    } else {
      for (int i = 0; i < 64; i += 8) moveWord<uint64_t>(dst + off + i, src + off + i);
    }
  }
  // At most 63 bytes remain: n = 150 takes two blocks and then tail[22].
  tail[n - off](dst + off, src + off);
}

}  // namespace

// Built from function addresses in a constexpr call, so the table is filled before any dynamic
// initialiser could use it.
const std::array<LeadingMatchKernel, 32> portableLeadingMatchKernels =
    matchTable<false>(std::make_index_sequence<32>());
const std::array<CopyKernel, 64> portableCopyKernels =
    copyTable<false>(std::make_index_sequence<64>());

int portableMatchLength(const unsigned char* a, const unsigned char* b, int n) {
  return matchLengthImpl<false>(portableLeadingMatchKernels.data(), a, b, n);
}

void portableCopyBytes(unsigned char* dst, const unsigned char* src, int n) {
  copyBytesImpl<false>(portableCopyKernels.data(), dst, src, n);
}

}  // namespace bytekernels

using bytekernels::CopyKernel;
using bytekernels::LeadingMatchKernel;

const std::array<LeadingMatchKernel, 32> leadingMatchKernels =
    bytekernels::matchTable<TARVELIN_HAVE_SSE2 != 0>(std::make_index_sequence<32>());
const std::array<CopyKernel, 64> copyKernels =
    bytekernels::copyTable<TARVELIN_HAVE_SSE2 != 0>(std::make_index_sequence<64>());

int matchLength(const unsigned char* a, const unsigned char* b, int n) {
  return bytekernels::matchLengthImpl<TARVELIN_HAVE_SSE2 != 0>(leadingMatchKernels.data(), a, b,
                                                                 n);
}

void copyBytes(unsigned char* dst, const unsigned char* src, int n) {
  bytekernels::copyBytesImpl<TARVELIN_HAVE_SSE2 != 0>(copyKernels.data(), dst, src, n);
}
