#pragma once
// TextScan: the scans of UTF-16 text that the CSV reader and writer spend their time in, done
// 8 or 16 units at a time with SSE2, each beside a portable twin that does the same one unit
// at a time and is the reference.
//
// The switch. setPortable(true) makes every caller use the portable twins (the CSV decoder
// its portable UTF-8 loop too); the differential tests and the fuzz target compare both roads
// through it. TARVELIN_PORTABLE_SCANS=1 in the environment sets it when the library loads, so
// that a whole run (or the whole test suite) can take the portable road. Reading it is one
// relaxed load per call.
//
// Contracts. Every scan reads only inside the range it is given and allocates nothing; texts
// given as bytes need no alignment (the cells of a row are not aligned) and are read as
// little-endian units, as the encoded texts are.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The scans of the parser and the writer run once per field: they are inlined into it.
#define TARVELIN_TEXTSCAN_INLINE inline __attribute__((always_inline))

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARVELIN_TEXTSCAN_SSE2 1
#else
#define TARVELIN_TEXTSCAN_SSE2 0
#endif

namespace TextScan {

namespace detail {
extern std::atomic<bool> portableScans;
}  // namespace detail

// True: every caller uses the portable loops.
void setPortable(bool on);
TARVELIN_TEXTSCAN_INLINE bool portable() { return detail::portableScans.load(std::memory_order_relaxed); }

// ---- The first unit that is one of up to four targets ----
// The index in [0, n) of the first unit of units equal to a, b, c or d; n when there is none.
// Fewer targets: repeat one.
inline size_t findAnyPortable(const void* units, size_t n, char16_t a, char16_t b, char16_t c, char16_t d) {
  const unsigned char* s = static_cast<const unsigned char*>(units);
  for (size_t i = 0; i < n; ++i) {
    char16_t u;
    std::memcpy(&u, s + 2 * i, sizeof u);
    if (u == a || u == b || u == c || u == d) return i;
  }
  return n;
}

#if TARVELIN_TEXTSCAN_SSE2
namespace detail {
// Two bits per unit of the 8 units at s that equal one of the targets.
TARVELIN_TEXTSCAN_INLINE int matchMask(const unsigned char* s, __m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, a), _mm_cmpeq_epi16(v, b)),
                                 _mm_or_si128(_mm_cmpeq_epi16(v, c), _mm_cmpeq_epi16(v, d)));
  return _mm_movemask_epi8(m);
}
}  // namespace detail

TARVELIN_TEXTSCAN_INLINE size_t findAnySse2(const void* units, size_t n, char16_t a, char16_t b, char16_t c, char16_t d) {
  const unsigned char* s = static_cast<const unsigned char*>(units);
  if (n < 4) return findAnyPortable(s, n, a, b, c, d);
  const __m128i va = _mm_set1_epi16(short(a)), vb = _mm_set1_epi16(short(b));
  const __m128i vc = _mm_set1_epi16(short(c)), vd = _mm_set1_epi16(short(d));
  if (n < 8) {
    // Units 0-3 and the last 4 (the short cells of a row): two loads that stay inside the text.
    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 2 * (n - 4))));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, va), _mm_cmpeq_epi16(v, vb)),
                                   _mm_or_si128(_mm_cmpeq_epi16(v, vc), _mm_cmpeq_epi16(v, vd)));
    const unsigned bits = unsigned(_mm_movemask_epi8(m));
    if (bits == 0) return n;
    if ((bits & 0xFF) != 0) return unsigned(__builtin_ctz(bits)) >> 1;
    return n - 4 + (unsigned(__builtin_ctz(bits >> 8)) >> 1);
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int bits = detail::matchMask(s + 2 * i, va, vb, vc, vd);
    if (bits != 0) return i + (unsigned(__builtin_ctz(unsigned(bits))) >> 1);
  }
  if (i == n) return n;
  // The last 8 units, overlapping units already passed: the first match lies at i or later.
  const int bits = detail::matchMask(s + 2 * (n - 8), va, vb, vc, vd);
  return bits != 0 ? n - 8 + (unsigned(__builtin_ctz(unsigned(bits))) >> 1) : n;
}
#else
TARVELIN_TEXTSCAN_INLINE size_t findAnySse2(const void* units, size_t n, char16_t a, char16_t b, char16_t c, char16_t d) {
  return findAnyPortable(units, n, a, b, c, d);
}
#endif

TARVELIN_TEXTSCAN_INLINE size_t findAny(const void* units, size_t n, char16_t a, char16_t b, char16_t c, char16_t d) {
  return portable() ? findAnyPortable(units, n, a, b, c, d) : findAnySse2(units, n, a, b, c, d);
}

// ---- UTF-16 to UTF-8 ----
// Encodes in[0, n) character by character while fewer than limit bytes have been written: a
// character starts below limit and may end up to 3 bytes beyond it, so out must hold limit + 3
// bytes. A surrogate pair is one character of 4 bytes; a surrogate that is not part of a pair
// (a high one as the last unit of the range included) becomes U+FFFD. Returns the units
// consumed (never half a pair); *written receives the bytes.
size_t toUtf8Portable(const char16_t* in, size_t n, unsigned char* out, size_t limit, size_t* written);
size_t toUtf8Sse2(const char16_t* in, size_t n, unsigned char* out, size_t limit, size_t* written);
inline size_t toUtf8(const char16_t* in, size_t n, unsigned char* out, size_t limit, size_t* written) {
  return portable() ? toUtf8Portable(in, n, out, limit, written) : toUtf8Sse2(in, n, out, limit, written);
}

}  // namespace TextScan
