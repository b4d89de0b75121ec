#include "engine/tub/BlockChecksum.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Words summed between two folds of the running sums.
constexpr int kWordsPerFold = 352;

inline uint32_t fold(uint32_t x) { return (x & 0xFFFFu) + (x >> 16); }

// Adds count whole words at p to the four lanes. Each word is loaded at once and split into
// its little-endian 16-bit pieces, so the sum does not depend on alignment; on a big-endian
// host the load is byte-swapped first.
inline void sumWords(const unsigned char* p, int count, uint32_t* a, uint32_t* b) {
#if defined(__SSE2__)
  // The four lanes side by side: two words per step, each widened to four 32-bit sums.
  __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i zero = _mm_setzero_si128();
  int w = 0;
  for (; w + 2 <= count; w += 2, p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    va = _mm_add_epi32(va, _mm_unpacklo_epi16(v, zero));
    vb = _mm_add_epi32(vb, va);
    va = _mm_add_epi32(va, _mm_unpackhi_epi16(v, zero));
    vb = _mm_add_epi32(vb, va);
  }
  if (w < count) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    va = _mm_add_epi32(va, _mm_unpacklo_epi16(v, zero));
    vb = _mm_add_epi32(vb, va);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), va);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), vb);
#else
  uint32_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  uint32_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
  for (int w = 0; w < count; ++w, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    a0 += uint32_t(v & 0xFFFF);
    a1 += uint32_t((v >> 16) & 0xFFFF);
    a2 += uint32_t((v >> 32) & 0xFFFF);
    a3 += uint32_t(v >> 48);
    b0 += a0;
    b1 += a1;
    b2 += a2;
    b3 += a3;
  }
  a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3;
  b[0] = b0, b[1] = b1, b[2] = b2, b[3] = b3;
#endif
}

}  // namespace

uint32_t blockChecksum(const unsigned char* data, int length) {
  uint32_t a[4] = {0xFFFFu, 0xFFFFu, 0xFFFFu, 0xFFFFu};
  uint32_t b[4] = {0xFFFFu, 0xFFFFu, 0xFFFFu, 0xFFFFu};
  if (length < 0) length = 0;
  const int whole = length / 8;
  const int rest = length % 8;
  const int words = whole + (rest ? 1 : 0);
  int done = 0;
  // Complete groups, each followed by a fold.
  while (words - done >= kWordsPerFold) {
    if (done + kWordsPerFold <= whole) {
      sumWords(data + size_t(done) * 8, kWordsPerFold, a, b);
    } else {
      // The group ends with the partial word: sum it from a zero-padded copy.
      sumWords(data + size_t(done) * 8, kWordsPerFold - 1, a, b);
      unsigned char last[8] = {0};
      std::memcpy(last, data + size_t(whole) * 8, size_t(rest));
      sumWords(last, 1, a, b);
    }
    done += kWordsPerFold;
    for (int i = 0; i < 4; ++i) {
      a[i] = fold(a[i]);
      b[i] = fold(b[i]);
    }
  }
  // The words after the last complete group, summed without a fold.
  if (done < whole) {
    sumWords(data + size_t(done) * 8, whole - done, a, b);
    done = whole;
  }
  if (done < words) {
    unsigned char last[8] = {0};
    std::memcpy(last, data + size_t(whole) * 8, size_t(rest));
    sumWords(last, 1, a, b);
  }
  uint32_t sa = 0, sb = 0;
  for (int i = 0; i < 4; ++i) {
    sa += fold(fold(a[i]));
    sb += fold(fold(b[i]));
  }
  return (fold(sb) << 16) | fold(sa);
}
