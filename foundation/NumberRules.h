#pragma once
// The bit patterns and limits of numbers that the text parsers, the value encoding and the
// script conversions share: each rule is written here once and used from here.

#include <cstdint>
#include <cstring>

namespace TextNumbers {

// Results of the double parsers for text that gives no number (both with ok false).
constexpr double blankDouble = 4294967294.0;
constexpr double invalidDouble = 4294967295.0;
// The largest finite double: what an exponent too large for a double gives (times the sign).
constexpr double overflowDouble = 1.7976931348623157e308;
// Bit patterns: the missing value ("null"), the NaN of "nan" (no sign applied), and what an
// exponent too small for a double gives (the smallest normal double plus one unit, times the
// sign).
constexpr uint64_t missingDoubleBits = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t nanDoubleBits = 0xFFF8000000000000ull;
constexpr uint64_t underflowDoubleBits = 0x0010000000000001ull;

// Results of parseKey: blank text (ok false), invalid text (ok false), and the missing key that
// "null" gives (ok true; the same value as the invalid marker).
constexpr uint32_t blankKey = 0xFFFFFFFEu;
constexpr uint32_t invalidKey = 0xFFFFFFFFu;
constexpr uint32_t missingKey = 0xFFFFFFFFu;

// parseInt's result when there is no number (ok false).
constexpr int64_t invalidInt = 2147483647;

// The first double that is no key: 4294967294 and 4294967295 are the blank and missing keys.
constexpr double keyLimit = 4294967294.0;
// 2^63: the doubles in (-2^63, 2^63) are the ones a signed 64-bit integer holds truncated.
constexpr double twoTo63 = 9223372036854775808.0;

inline double doubleFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline uint64_t bitsFromDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The low 32 bits of d truncated to a signed 64-bit integer; 0 outside that range (NaN too).
inline uint32_t low32OfTruncated(double d) {
  if (!(d > -twoTo63 && d < twoTo63)) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(d));
}

}  // namespace TextNumbers
