/*
 * Turns UTF-16 text into doubles, 64-bit integers and 32-bit keys without copying it. The four
 * double parsers are thin entries to one template, which gathers the digits into a plain value,
 * counts the fraction digits and applies the decimal exponent once at the end through scaleDown or
 * scaleUp. textIsNumber walks the syntax separately without computing a value, so a change to the
 * accepted grammar has to be considered in both places. parseInt relies on a terminator, while the
 * others stop at an explicit length.
 */
#include "foundation/TextNumbers.h"

namespace {

using TextNumbers::doubleFromBits;

// 1e0 to 1e308, written out so that every entry is the correctly rounded double.
constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31,
    1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47,
    1e48, 1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55,
    1e56, 1e57, 1e58, 1e59, 1e60, 1e61, 1e62, 1e63,
    1e64, 1e65, 1e66, 1e67, 1e68, 1e69, 1e70, 1e71,
    1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87,
    1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95,
    1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135,
    1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151,
    1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167,
    1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183,
    1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215,
    1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231,
    1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247,
    1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263,
    1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295,
    1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308,
};
// Last valid index of kPow10; scaleDown and scaleUp compare against it before they index the
// table.
constexpr int kMaxPow10 = 308;

// Texts reach the parsers straight from encoded row values, which carry no alignment: every
// unit is read through a type of alignment 1, never through an aligned char16_t load.
typedef char16_t Unit __attribute__((aligned(1)));
inline const Unit* units(const char16_t* text) { return reinterpret_cast<const Unit*>(text); }

// NUL is neither a blank nor a digit, so the loops of parseInt stop at the terminator.
inline bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
// The subtraction wraps for units below "0", so one comparison checks both ends of the range: "/"
// gives 0xFFFF, which is above 9.
inline bool isDigit(char16_t c) { return static_cast<char16_t>(c - u'0') <= 9; }
inline bool isMinus(char16_t c) { return c == u'-' || c == 0x00AD; }
inline bool isAsciiLetter(char16_t c) {
  return static_cast<char16_t>((c | 0x20) - u'a') <= static_cast<char16_t>(u'z' - u'a');
}
// c in either case equals the lower-case ASCII letter lower.
inline bool isLetterNoCase(char16_t c, char lower) {
  return (c | 0x20) == static_cast<char16_t>(lower);
}
inline bool restIsBlank(const Unit* p, const Unit* end) {
  for (; p < end; ++p)
    if (!isBlank(*p)) return false;
  return true;
}

inline double answer(bool* okOut, bool ok, double value) {
  if (okOut) *okOut = ok;
  return value;
}

inline double underflowValue(double sign) {
  return doubleFromBits(TextNumbers::underflowDoubleBits) * sign;
}

// value / 10^k for k >= 0; beyond the table the division goes in two steps, and beyond what two
// steps reach the result is the underflow value. Zero stays zero whatever the exponent.
inline double scaleDown(double value, long long k, double sign) {
  if (k <= kMaxPow10) return value / kPow10[k] * sign;
  if (value == 0.0) return value * sign;
  // For k from 309 to 324, 10^k is no double, so the division is split: 5 with k = 324 becomes
  // 5e-16 and then about 5e-324, the smallest denormal double.
  if (k <= kMaxPow10 + 16) return value / kPow10[k - kMaxPow10] / kPow10[kMaxPow10] * sign;
  return underflowValue(sign);
}

// value * 10^k for k >= 0; too large for a double gives the largest finite double.
inline double scaleUp(double value, long long k, double sign) {
  if (k > kMaxPow10) return value == 0.0 ? value * sign : TextNumbers::overflowDouble * sign;
  const double scaled = value * kPow10[k];
  // The product may have overflowed to infinity, as for "2e308"; this test turns that into the
  // largest finite double too.
  if (scaled > TextNumbers::overflowDouble) return TextNumbers::overflowDouble * sign;
  return scaled * sign;
}

// Keyword after the sign: "nan", "inf" (3 units) or "null" (4 units), any case. Returns its
// length (0 when there is none) and its value in *value.
inline int keywordAt(const Unit* p, const Unit* end, double sign, double* value) {
  const ptrdiff_t left = end - p;
  if (left < 3) return 0;
  if (isLetterNoCase(p[0], 'n') && isLetterNoCase(p[1], 'a') && isLetterNoCase(p[2], 'n')) {
    *value = doubleFromBits(TextNumbers::nanDoubleBits);
    return 3;
  }
  if (isLetterNoCase(p[0], 'i') && isLetterNoCase(p[1], 'n') && isLetterNoCase(p[2], 'f')) {
    *value = sign * __builtin_inf();
    return 3;
  }
  if (left >= 4 && isLetterNoCase(p[0], 'n') && isLetterNoCase(p[1], 'u') &&
      isLetterNoCase(p[2], 'l') && isLetterNoCase(p[3], 'l')) {
    *value = doubleFromBits(TextNumbers::missingDoubleBits);
    return 4;
  }
  return 0;
}

// The one double parser; Trimmed demands that only blanks follow the number.
// Long because it is the one pass over the text: sign, keywords, digits, point and exponent.
template <bool Trimmed>
inline double parseDoubleImpl(const Unit* text, bool* okOut, int length, char16_t point,
                              char16_t rejected) {
  const Unit* p = text;
  // A length of zero or less gives an empty span, which is reported as blank without reading text.
  const Unit* const end = text + (length > 0 ? length : 0);
  while (p < end && isBlank(*p)) ++p;
  if (p == end) return answer(okOut, false, TextNumbers::blankDouble);

  double sign = 1.0;
  if (*p == u'+') {
    ++p;
  } else if (isMinus(*p)) {
    sign = -1.0;
    ++p;
  }
  if (p == end) return answer(okOut, false, TextNumbers::invalidDouble);

  double value = 0.0;
  bool ok = false;
  long long fractionDigits = 0;

  if (*p != point) {
    if (!isDigit(*p)) {
      // keywordAt leaves this unset when it returns 0, so it may be read only after the test of
      // used.
      double keyword;
      const int used = keywordAt(p, end, sign, &keyword);
      if (used == 0) return answer(okOut, false, TextNumbers::invalidDouble);
      const Unit* after = p + used;
      // No letter test is needed here: a letter is not blank, so "nano" gets ok false from
      // restIsBlank, though the NaN is still returned.
      if (Trimmed) return answer(okOut, restIsBlank(after, end), keyword);
      if (after < end && isAsciiLetter(*after))
        return answer(okOut, false, TextNumbers::invalidDouble);
      return answer(okOut, true, keyword);
    }
    // Integer part: every digit counts.
    do {
      value = value * 10.0 + static_cast<double>(*p - u'0');
      ++p;
    } while (p < end && isDigit(*p));
    ok = true;
    if (p == end) return answer(okOut, true, value * sign);
    // Tested before the decimal point, so point and rejected must differ, or "1.5" would be
    // refused. With "," rejected, "1,234" is invalid instead of being read as 1.
    if (*p == rejected) return answer(okOut, false, TextNumbers::invalidDouble);
  }

  if (*p == point) {
    ++p;
    if (p == end) return answer(okOut, ok, value * sign);
    // For "0.00123" the two zeros set fractionDigits to 2, the digits 123 raise it to 5, and the
    // result is 123 / 10^5.
    if (value == 0.0) {
      // Zeros right after the point of a number below 1 do not use up significant digits.
      const Unit* zeros = p;
      while (p < end && *p == u'0') ++p;
      fractionDigits = p - zeros;
      if (fractionDigits > 0) ok = true;
      if (p == end) return answer(okOut, ok, value * sign);
    }
    int significant = 0;
    while (p < end && isDigit(*p)) {
      // The digits passed over are not added to fractionDigits: they never entered value, so
      // counting them would make the result too small.
      if (significant == 17) {
        // Digits beyond what a double holds are passed over; an exponent after them counts.
        do ++p;
        while (p < end && isDigit(*p));
        break;
      }
      value = value * 10.0 + static_cast<double>(*p - u'0');
      ++p;
      ++significant;
    }
    fractionDigits += significant;
    if (significant > 0) ok = true;
    // Reached without a digit on either side of the point, as in ".e5".
    if (!ok) return answer(okOut, false, TextNumbers::invalidDouble);
    if (p == end) return answer(okOut, true, scaleDown(value, fractionDigits, sign));
  }

  // Exponent.
  if (*p != u'e' && *p != u'E') {
    const double result = scaleDown(value, fractionDigits, sign);
    return answer(okOut, Trimmed ? restIsBlank(p, end) : true, result);
  }
  ++p;
  bool negative = false;
  if (p < end && (*p == u'-' || *p == u'+')) {
    negative = *p == u'-';
    ++p;
  }
  while (p < end && *p == u'0') ++p;
  // Leading zeros were passed over first, so they do not use up the three digits read here:
  // "1e0005" gives 5.
  int exponent = 0;
  for (int digits = 0; digits < 3 && p < end && isDigit(*p); ++digits, ++p)
    exponent = exponent * 10 + (*p - u'0');
  if (Trimmed)
    while (p < end && isDigit(*p)) ++p;

  double result;
  if (negative) {
    result = scaleDown(value, exponent + fractionDigits, sign);
  } else {
    // Exponent and fraction digits merge into one power of ten, so value is scaled only once.
    // "1.5e3" has value 15 and k = 3 - 1 = 2, giving 1500; "1.25e1" has value 125 and k = 1 - 2 =
    // -1, giving 12.5.
    const long long k = exponent - fractionDigits;
    result = k >= 0 ? scaleUp(value, k, sign) : scaleDown(value, -k, sign);
  }
  return answer(okOut, Trimmed ? restIsBlank(p, end) : true, result);
}

}  // namespace

int64_t parseInt(const char16_t* text, bool* ok) {
  const Unit* p = units(text);
  auto fail = [ok]() {
    if (ok) *ok = false;
    return TextNumbers::invalidInt;
  };
  if (!p) return fail();
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == u'+') {
    ++p;
  } else if (isMinus(*p)) {
    negative = true;
    ++p;
  }
  if (!isDigit(*p)) return fail();
  // Accumulate the magnitude unsigned so that INT64_MIN fits; more than that is no number.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t magnitude = 0;
  for (; isDigit(*p); ++p) {
    const unsigned digit = *p - u'0';
    // Checked before multiplying, so magnitude cannot wrap. For the final 8 of
    // "9223372036854775808", magnitude is 922337203685477580; the positive limit allows
    // 922337203685477579 and the text fails, while the negative limit, one higher, allows exactly
    // 922337203685477580.
    if (magnitude > (limit - digit) / 10) return fail();
    magnitude = magnitude * 10 + digit;
  }
  if (ok) *ok = true;
  // Negating in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63 the difference
  // is again 2^63, which converts to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Callers need ok to tell results apart: "4294967294" is a good key equal to blankKey, and
// "4294967295" is one equal to invalidKey and missingKey.
uint32_t parseKey(const char16_t* text, int length, bool* ok) {
  const Unit* p = units(text);
  const Unit* const end = p + (length > 0 ? length : 0);
  auto result = [ok](bool good, uint32_t value) {
    if (ok) *ok = good;
    return value;
  };
  while (p < end && isBlank(*p)) ++p;
  if (p == end) return result(false, TextNumbers::blankKey);
  if (*p == u'+') {
    ++p;
    if (p == end) return result(false, TextNumbers::invalidKey);
  }
  if (isDigit(*p)) {
    while (p < end && *p == u'0') ++p;
    uint64_t value = 0;
    int digits = 0;
    for (; p < end && isDigit(*p); ++p) {
      // Leading zeros were passed over and do not count. Stopping after ten digits keeps value
      // below 10^10, well inside 64 bits, until the range test below.
      if (++digits > 10) return result(false, TextNumbers::invalidKey);
      value = value * 10 + (*p - u'0');
    }
    if (value > 0xFFFFFFFFull) return result(false, TextNumbers::invalidKey);
    return result(true, static_cast<uint32_t>(value));
  }
  if (end - p >= 4 && isLetterNoCase(p[0], 'n') && isLetterNoCase(p[1], 'u') &&
      isLetterNoCase(p[2], 'l') && isLetterNoCase(p[3], 'l')) {
    // "nullable" is therefore invalid, while "null;" still gives the missing key.
    if (end - p > 4 && isAsciiLetter(p[4])) return result(false, TextNumbers::invalidKey);
    return result(true, TextNumbers::missingKey);
  }
  // A minus sign ends here as well, so "-1" is invalid and does not wrap to a large key.
  return result(false, TextNumbers::invalidKey);
}

double parseDoubleSep(const char16_t* text, bool* ok, int length, char16_t decimalChar,
                      char16_t rejectedChar) {
  return parseDoubleImpl<false>(units(text), ok, length, decimalChar, rejectedChar);
}

double parseDoubleSepTrimmed(const char16_t* text, bool* ok, int length, char16_t decimalChar,
                             char16_t rejectedChar) {
  return parseDoubleImpl<true>(units(text), ok, length, decimalChar, rejectedChar);
}

double parseDouble(const char16_t* text, bool* ok, int length) {
  return parseDoubleImpl<false>(units(text), ok, length, u'.', u',');
}

double parseDoubleTrimmed(const char16_t* text, bool* ok, int length) {
  return parseDoubleImpl<true>(units(text), ok, length, u'.', u',');
}

bool textIsNumber(const char16_t* text, int length, bool wholeText, char16_t decimalChar,
                  char16_t rejectedChar) {
  const Unit* p = units(text);
  const Unit* const end = p + (length > 0 ? length : 0);
  auto tail = [wholeText, end](const Unit* q) { return !wholeText || restIsBlank(q, end); };
  while (p < end && isBlank(*p)) ++p;
  if (p == end) return false;
  if (*p == u'+' || isMinus(*p)) ++p;
  if (p == end) return false;

  if (*p != decimalChar && !isDigit(*p)) {
    double unused;
    const int used = keywordAt(p, end, 1.0, &unused);
    if (used == 0) return false;
    const Unit* after = p + used;
    if (after == end) return true;
    if (isAsciiLetter(*after)) return false;
    return tail(after);
  }
  bool integerDigits = false;
  while (p < end && isDigit(*p)) {
    ++p;
    integerDigits = true;
  }
  // The span can end here only after at least one digit, since a leading decimal point would have
  // kept p before end.
  if (p == end) return true;
  if (integerDigits && *p == rejectedChar) return false;
  if (*p == decimalChar) {
    ++p;
    bool fraction = false;
    while (p < end && isDigit(*p)) {
      ++p;
      fraction = true;
    }
    // A point needs a digit on at least one side: "5." and ".5" pass, "." does not.
    if (!integerDigits && !fraction) return false;
    if (p == end) return true;
  }
  if (*p != u'e' && *p != u'E') return tail(p);
  ++p;
  if (p < end && (*p == u'+' || *p == u'-')) ++p;
  // In "1e" or "1ex" the 1 is already a complete number, so the text is accepted unless the whole
  // span has to be one.
  if (p == end || !isDigit(*p)) return !wholeText;
  for (int digits = 0; digits < 3 && p < end && isDigit(*p); ++digits) ++p;
  if (p == end) return true;
  return tail(p);
}
