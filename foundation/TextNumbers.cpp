#include "foundation/TextNumbers.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <string>

#include "platform/Settings.h"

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
constexpr int kMaxPow10 = 308;

// Texts reach the parsers straight from encoded row values, which carry no alignment: every
// unit is read through a type of alignment 1, never through an aligned char16_t load.
typedef char16_t Unit __attribute__((aligned(1)));
inline const Unit* units(const char16_t* text) { return reinterpret_cast<const Unit*>(text); }

inline bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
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
  if (k <= kMaxPow10 + 16) return value / kPow10[k - kMaxPow10] / kPow10[kMaxPow10] * sign;
  return underflowValue(sign);
}

// value * 10^k for k >= 0; too large for a double gives the largest finite double.
inline double scaleUp(double value, long long k, double sign) {
  if (k > kMaxPow10) return value == 0.0 ? value * sign : TextNumbers::overflowDouble * sign;
  const double scaled = value * kPow10[k];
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
template <bool Trimmed>
inline double parseDoubleImpl(const Unit* text, bool* okOut, int length, char16_t point,
                              char16_t rejected) {
  const Unit* p = text;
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
      double keyword;
      const int used = keywordAt(p, end, sign, &keyword);
      if (used == 0) return answer(okOut, false, TextNumbers::invalidDouble);
      const Unit* after = p + used;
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
    if (*p == rejected) return answer(okOut, false, TextNumbers::invalidDouble);
  }

  if (*p == point) {
    ++p;
    if (p == end) return answer(okOut, ok, value * sign);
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
  int exponent = 0;
  for (int digits = 0; digits < 3 && p < end && isDigit(*p); ++digits, ++p)
    exponent = exponent * 10 + (*p - u'0');
  if (Trimmed)
    while (p < end && isDigit(*p)) ++p;

  double result;
  if (negative) {
    result = scaleDown(value, exponent + fractionDigits, sign);
  } else {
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
    if (magnitude > (limit - digit) / 10) return fail();
    magnitude = magnitude * 10 + digit;
  }
  if (ok) *ok = true;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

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
      if (++digits > 10) return result(false, TextNumbers::invalidKey);
      value = value * 10 + (*p - u'0');
    }
    if (value > 0xFFFFFFFFull) return result(false, TextNumbers::invalidKey);
    return result(true, static_cast<uint32_t>(value));
  }
  if (end - p >= 4 && isLetterNoCase(p[0], 'n') && isLetterNoCase(p[1], 'u') &&
      isLetterNoCase(p[2], 'l') && isLetterNoCase(p[3], 'l')) {
    if (end - p > 4 && isAsciiLetter(p[4])) return result(false, TextNumbers::invalidKey);
    return result(true, TextNumbers::missingKey);
  }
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
  if (p == end) return true;
  if (integerDigits && *p == rejectedChar) return false;
  if (*p == decimalChar) {
    ++p;
    bool fraction = false;
    while (p < end && isDigit(*p)) {
      ++p;
      fraction = true;
    }
    if (!integerDigits && !fraction) return false;
    if (p == end) return true;
  }
  if (*p != u'e' && *p != u'E') return tail(p);
  ++p;
  if (p < end && (*p == u'+' || *p == u'-')) ++p;
  if (p == end || !isDigit(*p)) return !wholeText;
  for (int digits = 0; digits < 3 && p < end && isDigit(*p); ++digits) ++p;
  if (p == end) return true;
  return tail(p);
}

// ---------------------------------------------------------------------------------------------
// Encoders

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

inline bool isUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

QByteArray percentEncode(const QByteArray& bytes, bool keepSlash) {
  QByteArray out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreservedByte(c) || (keepSlash && c == '/')) {
      out.append(ch);
    } else {
      out.append('%');
      out.append(kHexDigits[c >> 4]);
      out.append(kHexDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace

QByteArray uriEncodePath(const QByteArray& bytes) { return percentEncode(bytes, true); }

QByteArray uriEncode(const QString& text) { return percentEncode(text.toUtf8(), false); }

QString urlEncodeText(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  QString out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreservedByte(c)) {
      out.append(QLatin1Char(ch));
    } else if (c == ' ') {
      out.append(QLatin1Char('+'));
    } else {
      out.append(QLatin1Char('%'));
      out.append(QLatin1Char(kHexDigits[c >> 4]));
      out.append(QLatin1Char(kHexDigits[c & 15]));
    }
  }
  return out;
}

QString xmlEscapeText(const QString& text) {
  QString out;
  out.reserve(text.size() * 3);
  for (const QChar c : text) {
    if (c == QLatin1Char('&'))
      out.append(QLatin1String("&amp;"));
    else if (c == QLatin1Char('<'))
      out.append(QLatin1String("&lt;"));
    else
      out.append(c);
  }
  // Spaces at either end would be lost by readers that trim element text.
  if (!out.isEmpty()) {
    if (out.endsWith(QLatin1Char(' '))) out.replace(out.size() - 1, 1, QLatin1String("&#32;"));
    if (out.startsWith(QLatin1Char(' '))) out.replace(0, 1, QLatin1String("&#32;"));
  }
  return out;
}

QString jsonEscapeText(const QString& text) {
  static const char kLowerHex[] = "0123456789abcdef";
  QString out;
  out.reserve(text.size() * 3);
  for (const QChar c : text) {
    const ushort u = c.unicode();
    switch (u) {
      case '\\': out.append(QLatin1String("\\\\")); break;
      case '"': out.append(QLatin1String("\\\"")); break;
      case '\b': out.append(QLatin1String("\\b")); break;
      case '\t': out.append(QLatin1String("\\t")); break;
      case '\n': out.append(QLatin1String("\\n")); break;
      case '\f': out.append(QLatin1String("\\f")); break;
      case '\r': out.append(QLatin1String("\\r")); break;
      default:
        if (u < 0x20) {
          // A raw control character makes the JSON invalid.
          out.append(QLatin1String("\\u00"));
          out.append(QLatin1Char(kLowerHex[u >> 4]));
          out.append(QLatin1Char(kLowerHex[u & 15]));
        } else {
          out.append(c);
        }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Code pages

namespace {

// Grouped by code page: the decoder's names of each Windows code page, the preferred one first,
// then the other code pages that Windows knows and the decoder reads. 1252 is read as CP1252,
// not as Latin-1, which would turn 0x80-0x9F (euro sign, curly quotes) into control characters.
constexpr CodePageName kCodePages[] = {
    {65001, "UTF-8"}, {65001, "UTF8"},
    {65000, "UTF-7"}, {65000, "UTF7"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20127, "US-ASCII"}, {20127, "ASCII"}, {20127, "ANSI_X3.4-1968"}, {20127, "ISO646-US"},
    {20127, "US"}, {20127, "CP367"}, {20127, "IBM367"}, {20127, "CSASCII"},
    {28591, "LATIN1"}, {28591, "ISO-8859-1"}, {28591, "ISO_8859-1"}, {28591, "ISO8859-1"},
    {28591, "L1"}, {28591, "CP819"}, {28591, "IBM819"}, {28591, "CSISOLATIN1"},
    {1250, "MS-EE"}, {1250, "CP1250"}, {1250, "WINDOWS-1250"},
    {1251, "MS-CYRL"}, {1251, "CP1251"}, {1251, "WINDOWS-1251"},
    {1252, "CP1252"}, {1252, "WINDOWS-1252"}, {1252, "MS-ANSI"},
    {1253, "MS-GREEK"}, {1253, "CP1253"}, {1253, "WINDOWS-1253"},
    {1254, "MS-TURK"}, {1254, "CP1254"}, {1254, "WINDOWS-1254"},
    {1255, "MS-HEBR"}, {1255, "CP1255"}, {1255, "WINDOWS-1255"},
    {1256, "MS-ARAB"}, {1256, "CP1256"}, {1256, "WINDOWS-1256"},
    {1257, "WINBALTRIM"}, {1257, "CP1257"}, {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"}, {1258, "CP1258"},
    {437, "IBM437"}, {437, "CP437"}, {437, "437"}, {437, "CSPC8CODEPAGE437"},
    {737, "CP737"},
    {775, "IBM775"}, {775, "CP775"},
    {850, "IBM850"}, {850, "CP850"}, {850, "850"}, {850, "CSPC850MULTILINGUAL"},
    {852, "IBM852"}, {852, "CP852"}, {852, "852"},
    {855, "IBM855"}, {855, "CP855"}, {855, "855"},
    {857, "IBM857"}, {857, "CP857"}, {857, "857"},
    {858, "IBM858"}, {858, "CP858"},
    {860, "IBM860"}, {860, "CP860"}, {860, "860"},
    {861, "IBM861"}, {861, "CP861"}, {861, "861"},
    {862, "IBM862"}, {862, "CP862"}, {862, "862"},
    {863, "IBM863"}, {863, "CP863"}, {863, "863"},
    {864, "IBM864"}, {864, "CP864"},
    {865, "IBM865"}, {865, "CP865"}, {865, "865"},
    {866, "IBM866"}, {866, "CP866"}, {866, "866"},
    {869, "IBM869"}, {869, "CP869"}, {869, "869"}, {869, "CP-GR"},
    {874, "CP874"}, {874, "WINDOWS-874"}, {874, "IBM874"},
    {932, "SHIFT_JIS"}, {932, "SJIS"}, {932, "MS_KANJI"}, {932, "CSSHIFTJIS"}, {932, "CP932"},
    {932, "IBM943"},
    {936, "GBK"}, {936, "CP936"}, {936, "WINDOWS-936"}, {936, "MS936"},
    {949, "UHC"}, {949, "CP949"},
    {950, "BIG5"}, {950, "BIG-5"}, {950, "BIG-FIVE"}, {950, "BIGFIVE"}, {950, "CN-BIG5"},
    {950, "CP950"},
    {1361, "JOHAB"}, {1361, "CP1361"},
    {51932, "EUC-JP"}, {51932, "EUCJP"}, {51932, "UJIS"},
    {20932, "EUC-JP"},
    {51936, "EUC-CN"}, {51936, "EUCCN"}, {51936, "GB2312"},
    {20936, "GB2312"},
    {51949, "EUC-KR"}, {51949, "EUCKR"},
    {51950, "EUC-TW"}, {51950, "EUCTW"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {54936, "GB18030"},
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {28592, "ISO-8859-2"}, {28592, "LATIN2"},
    {28593, "ISO-8859-3"}, {28593, "LATIN3"},
    {28594, "ISO-8859-4"}, {28594, "LATIN4"},
    {28595, "ISO-8859-5"}, {28595, "CYRILLIC"},
    {28596, "ISO-8859-6"}, {28596, "ARABIC"},
    {28597, "ISO-8859-7"}, {28597, "GREEK"},
    {28598, "ISO-8859-8"}, {28598, "HEBREW"},
    {28599, "ISO-8859-9"}, {28599, "LATIN5"},
    {28603, "ISO-8859-13"}, {28603, "LATIN7"},
    {28605, "ISO-8859-15"}, {28605, "LATIN-9"},
    {38598, "ISO-8859-8"},
    {708, "ASMO-708"}, {708, "ISO-8859-6"},
    {10000, "MACINTOSH"}, {10000, "MAC"},
    {10007, "MAC-CYRILLIC"}, {10007, "MACCYRILLIC"},
    {10017, "MACUKRAINIAN"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"}, {10079, "MACIS"},
    {37, "IBM037"}, {37, "CP037"}, {37, "EBCDIC-CP-US"},
    {500, "IBM500"}, {500, "CP500"}, {500, "EBCDIC-CP-BE"},
    {870, "IBM870"}, {870, "CP870"},
    {875, "IBM875"},
    {1026, "IBM1026"}, {1026, "CP1026"},
    {1047, "IBM1047"}, {1047, "CP1047"},
    {1140, "IBM1140"}, {1140, "CP1140"},
    {1141, "IBM1141"}, {1141, "CP1141"},
    {1142, "IBM1142"}, {1142, "CP1142"},
    {1143, "IBM1143"}, {1143, "CP1143"},
    {1144, "IBM1144"}, {1144, "CP1144"},
    {1145, "IBM1145"}, {1145, "CP1145"},
    {1146, "IBM1146"}, {1146, "CP1146"},
    {1147, "IBM1147"}, {1147, "CP1147"},
    {1148, "IBM1148"}, {1148, "CP1148"},
    {1149, "IBM1149"}, {1149, "CP1149"},
    {20273, "IBM273"}, {20273, "CP273"},
    {20277, "IBM277"},
    {20278, "IBM278"}, {20278, "CP278"},
    {20280, "IBM280"}, {20280, "CP280"},
    {20284, "IBM284"}, {20284, "CP284"},
    {20285, "IBM285"}, {20285, "CP285"},
    {20290, "IBM290"}, {20290, "CP290"},
    {20297, "IBM297"}, {20297, "CP297"},
    {20420, "IBM420"}, {20420, "CP420"},
    {20423, "IBM423"}, {20423, "CP423"},
    {20424, "IBM424"}, {20424, "CP424"},
    {20871, "IBM871"}, {20871, "CP871"},
    {20880, "IBM880"}, {20880, "CP880"},
    {20905, "IBM905"}, {20905, "CP905"},
    {0, nullptr},
};

}  // namespace

const CodePageName* codePageTable() { return kCodePages; }

QString currentACPName() {
  const QString setting =
      Settings::value(QStringLiteral("ansiCodePage"), QStringLiteral("1252")).trimmed();
  bool isNumber = false;
  const uint codePage = setting.toUInt(&isNumber);
  if (isNumber && codePage != 0) {
    for (const CodePageName* row = kCodePages; row->codePage != 0; ++row)
      if (row->codePage == codePage) return QString::fromLatin1(row->name);
  }
  return QStringLiteral("ERROR: Unknown Windows ANSI code page identifier (ACP=%1).").arg(setting);
}

// ---------------------------------------------------------------------------------------------
// Formatting

namespace {

// Appends to the caller's buffer, always leaving room for the terminator.
class WideOut {
 public:
  WideOut(char16_t* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {}
  void put(char16_t c) {
    if (used_ < capacity_ - 1)
      buffer_[used_++] = c;
    else
      full_ = true;
  }
  void putAscii(const char* text, size_t count) {
    const size_t room = static_cast<size_t>(capacity_ - 1 - used_);
    if (count > room) {
      count = room;
      full_ = true;
    }
    char16_t* to = buffer_ + used_;
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<unsigned char>(text[i]);
    used_ += static_cast<int>(count);
  }
  void repeat(char16_t c, long long count) {
    for (; count > 0 && !full_; --count) put(c);
  }
  // Terminates the text; the units written, or -1 when some did not fit.
  int finish() {
    buffer_[used_] = 0;
    return full_ ? -1 : used_;
  }
  int fail() {
    buffer_[0] = 0;
    return -1;
  }

 private:
  char16_t* buffer_;
  int capacity_;
  int used_ = 0;
  bool full_ = false;
};

enum class Length { None, Char, Short, Long, LongLong, LongDouble, IntMax, Size, PtrDiff };

struct Conversion {
  bool left = false;   // "-"
  bool plus = false;   // "+"
  bool space = false;  // " "
  bool alternate = false;  // "#"
  bool zero = false;   // "0"
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  char kind = 0;
};

// A narrow printf conversion for conv; withWidth false leaves the width out.
int narrowSpec(char* spec, const Conversion& conv, const char* lengthText, bool withWidth) {
  char* p = spec;
  *p++ = '%';
  if (conv.left) *p++ = '-';
  if (conv.plus) *p++ = '+';
  if (conv.space) *p++ = ' ';
  if (conv.alternate) *p++ = '#';
  if (conv.zero) *p++ = '0';
  if (withWidth && conv.width >= 0) p += std::snprintf(p, 16, "%d", conv.width);
  if (conv.precision >= 0) p += std::snprintf(p, 16, ".%d", conv.precision);
  for (const char* l = lengthText; *l; ++l) *p++ = *l;
  *p++ = conv.kind;
  *p = 0;
  return static_cast<int>(p - spec);
}

// Widens the exponent of an e-form number to three digits in text[0, *count) (capacity room).
void widenExponent(char* text, size_t* count, size_t room) {
  // The exponent ends the text: "e", a sign and at least two digits.
  const size_t n = *count;
  if (n < 4) return;
  size_t e = n - 4;
  if (text[e] != 'e' && text[e] != 'E') {
    if (n < 5 || (text[n - 5] != 'e' && text[n - 5] != 'E')) return;
    e = n - 5;
  }
  const size_t digitsAt = e + 2;
  const size_t digits = n - digitsAt;
  if (digits >= 3 || n + (3 - digits) >= room) return;
  const size_t add = 3 - digits;
  std::memmove(text + digitsAt + add, text + digitsAt, digits);
  std::memset(text + digitsAt, '0', add);
  *count = n + add;
}

locale_t cNumericLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// snprintf into a local buffer, or into *heap when the text is longer. Returns the text.
template <typename T>
const char* formatNarrow(char* local, size_t localSize, std::string* heap, const char* spec,
                         T value, size_t* count, bool cLocale) {
  locale_t previous = static_cast<locale_t>(nullptr);
  if (cLocale && cNumericLocale()) previous = uselocale(cNumericLocale());
  int n = std::snprintf(local, localSize, spec, value);
  const char* text = local;
  if (n >= 0 && static_cast<size_t>(n) + 4 >= localSize) {
    heap->assign(static_cast<size_t>(n) + 8, '\0');
    n = std::snprintf(&(*heap)[0], heap->size(), spec, value);
    text = heap->data();
  }
  if (previous) uselocale(previous);
  *count = n > 0 ? static_cast<size_t>(n) : 0;
  return text;
}

void formatUnsignedDecimal(WideOut& out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) out.put(static_cast<char16_t>(digits[--n]));
}

void formatInteger(WideOut& out, const Conversion& conv, va_list& args) {
  const bool isSigned = conv.kind == 'd' || conv.kind == 'i';
  long long signedValue = 0;
  unsigned long long unsignedValue = 0;
  switch (conv.length) {
    case Length::Char:
      if (isSigned) signedValue = static_cast<signed char>(va_arg(args, int));
      else unsignedValue = static_cast<unsigned char>(va_arg(args, unsigned int));
      break;
    case Length::Short:
      if (isSigned) signedValue = static_cast<short>(va_arg(args, int));
      else unsignedValue = static_cast<unsigned short>(va_arg(args, unsigned int));
      break;
    case Length::Long:
      if (isSigned) signedValue = va_arg(args, long);
      else unsignedValue = va_arg(args, unsigned long);
      break;
    case Length::LongLong:
      if (isSigned) signedValue = va_arg(args, long long);
      else unsignedValue = va_arg(args, unsigned long long);
      break;
    case Length::IntMax:
      if (isSigned) signedValue = va_arg(args, intmax_t);
      else unsignedValue = va_arg(args, uintmax_t);
      break;
    case Length::Size:
      if (isSigned) signedValue = va_arg(args, ptrdiff_t);
      else unsignedValue = va_arg(args, size_t);
      break;
    case Length::PtrDiff:
      if (isSigned) signedValue = va_arg(args, ptrdiff_t);
      else unsignedValue = static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
      break;
    default:
      if (isSigned) signedValue = va_arg(args, int);
      else unsignedValue = va_arg(args, unsigned int);
  }
  const bool plain = !conv.left && !conv.plus && !conv.space && !conv.alternate && !conv.zero &&
                     conv.width < 0 && conv.precision < 0;
  if (plain && conv.kind != 'o' && conv.kind != 'x' && conv.kind != 'X') {
    if (isSigned && signedValue < 0) {
      out.put(u'-');
      formatUnsignedDecimal(out, 0ull - static_cast<unsigned long long>(signedValue));
    } else {
      formatUnsignedDecimal(out, isSigned ? static_cast<unsigned long long>(signedValue)
                                          : unsignedValue);
    }
    return;
  }
  char spec[64];
  narrowSpec(spec, conv, "ll", true);
  char local[128];
  std::string heap;
  size_t count = 0;
  const char* text = isSigned
                         ? formatNarrow(local, sizeof local, &heap, spec, signedValue, &count, false)
                         : formatNarrow(local, sizeof local, &heap, spec, unsignedValue, &count, false);
  out.putAscii(text, count);
}

// Writes a printf float text without width, widening its exponent and padding it to the width
// as printf would: zeros go after the sign (and the 0x) of a finite value, else spaces.
void putPaddedFloat(WideOut& out, const Conversion& conv, const char* text, size_t count,
                    bool finite) {
  std::string body(text, count);
  body.append(4, '\0');
  const char kind = conv.kind;
  if (kind == 'e' || kind == 'E' || kind == 'g' || kind == 'G')
    widenExponent(&body[0], &count, body.size());
  const long long pad =
      conv.width > static_cast<long long>(count) ? conv.width - static_cast<long long>(count) : 0;
  if (pad == 0 || conv.left) {
    out.putAscii(body.data(), count);
    out.repeat(u' ', pad);
  } else if (conv.zero && finite) {
    size_t prefix = 0;
    if (prefix < count && (body[prefix] == '-' || body[prefix] == '+' || body[prefix] == ' '))
      ++prefix;
    if ((kind == 'a' || kind == 'A') && prefix + 1 < count && body[prefix] == '0' &&
        (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
      prefix += 2;
    out.putAscii(body.data(), prefix);
    out.repeat(u'0', pad);
    out.putAscii(body.data() + prefix, count - prefix);
  } else {
    out.repeat(u' ', pad);
    out.putAscii(body.data(), count);
  }
}

void formatFloat(WideOut& out, const Conversion& conv, va_list& args) {
  const char kind = conv.kind;
  char local[512];
  char spec[64];
  std::string heap;
  size_t count = 0;

  if (conv.length == Length::LongDouble) {
    const long double value = va_arg(args, long double);
    narrowSpec(spec, conv, "L", false);
    const char* text = formatNarrow(local, sizeof local, &heap, spec, value, &count, true);
    putPaddedFloat(out, conv, text, count, std::isfinite(value));
    return;
  }

  const double value = va_arg(args, double);
  const bool plain = !conv.left && !conv.plus && !conv.space && !conv.alternate && !conv.zero &&
                     conv.width < 0 && kind != 'a' && kind != 'A';
  if (plain) {
    // The common case ("%.16g" of every float written out) without printf's overhead.
    const std::chars_format format = (kind == 'f' || kind == 'F')   ? std::chars_format::fixed
                                     : (kind == 'e' || kind == 'E') ? std::chars_format::scientific
                                                                    : std::chars_format::general;
    const int precision = conv.precision < 0 ? 6 : conv.precision;
    const std::to_chars_result r =
        std::to_chars(local, local + sizeof local - 8, value, format, precision);
    if (r.ec == std::errc()) {
      count = static_cast<size_t>(r.ptr - local);
      if (kind == 'E' || kind == 'F' || kind == 'G')
        for (size_t i = 0; i < count; ++i)
          if (local[i] >= 'a' && local[i] <= 'z') local[i] = static_cast<char>(local[i] - 32);
      if (kind != 'f' && kind != 'F') widenExponent(local, &count, sizeof local);
      out.putAscii(local, count);
      return;
    }
  }
  narrowSpec(spec, conv, "", false);
  const char* text = formatNarrow(local, sizeof local, &heap, spec, value, &count, true);
  putPaddedFloat(out, conv, text, count, std::isfinite(value));
}

void formatText(WideOut& out, const Conversion& conv, va_list& args) {
  char16_t single[2] = {0, 0};
  const char16_t* text;
  long long count;
  if (conv.kind == 'c') {
    single[0] = static_cast<char16_t>(va_arg(args, int));
    text = single;
    count = 1;
  } else {
    text = va_arg(args, const char16_t*);
    if (!text) text = u"(null)";
    count = 0;
    while (text[count] && (conv.precision < 0 || count < conv.precision)) ++count;
  }
  const long long pad = conv.width > count ? conv.width - count : 0;
  if (!conv.left) out.repeat(u' ', pad);
  for (long long i = 0; i < count; ++i) out.put(text[i]);
  if (conv.left) out.repeat(u' ', pad);
}

// Reads a decimal number of the format; false when it is too large to be a width.
bool readCount(const char16_t*& f, int* value) {
  long long n = 0;
  while (isDigit(*f)) {
    n = n * 10 + (*f++ - u'0');
    if (n > 0x3FFFFFFF) return false;
  }
  *value = static_cast<int>(n);
  return true;
}

int formatInto(char16_t* buffer, int capacity, const char16_t* format, va_list& args) {
  if (!buffer || capacity <= 0) return -1;
  WideOut out(buffer, capacity);
  if (!format) return out.fail();
  for (const char16_t* f = format; *f;) {
    if (*f != u'%') {
      out.put(*f++);
      continue;
    }
    ++f;
    if (*f == u'%') {
      out.put(u'%');
      ++f;
      continue;
    }
    Conversion conv;
    for (;; ++f) {
      if (*f == u'-') conv.left = true;
      else if (*f == u'+') conv.plus = true;
      else if (*f == u' ') conv.space = true;
      else if (*f == u'#') conv.alternate = true;
      else if (*f == u'0') conv.zero = true;
      else break;
    }
    if (*f == u'*') {
      ++f;
      const int width = va_arg(args, int);
      if (width < 0) {
        conv.left = true;
        conv.width = width == INT_MIN ? INT_MAX : -width;
      } else {
        conv.width = width;
      }
    } else if (isDigit(*f)) {
      if (!readCount(f, &conv.width)) return out.fail();
    }
    if (*f == u'.') {
      ++f;
      if (*f == u'*') {
        ++f;
        const int precision = va_arg(args, int);
        conv.precision = precision < 0 ? -1 : precision;
      } else {
        conv.precision = 0;
        if (!readCount(f, &conv.precision)) return out.fail();
      }
    }
    if (conv.width > 0x3FFFFFFF || conv.precision > 0x3FFFFFFF) return out.fail();
    switch (*f) {
      case u'h':
        ++f;
        if (*f == u'h') {
          ++f;
          conv.length = Length::Char;
        } else {
          conv.length = Length::Short;
        }
        break;
      case u'l':
        ++f;
        if (*f == u'l') {
          ++f;
          conv.length = Length::LongLong;
        } else {
          conv.length = Length::Long;
        }
        break;
      case u'L': ++f; conv.length = Length::LongDouble; break;
      case u'j': ++f; conv.length = Length::IntMax; break;
      case u'z': ++f; conv.length = Length::Size; break;
      case u't': ++f; conv.length = Length::PtrDiff; break;
      default: break;
    }
    const char16_t kind = *f;
    if (!kind) return out.fail();
    ++f;
    conv.kind = static_cast<char>(kind < 0x80 ? kind : 0);
    switch (kind) {
      case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
        if (conv.length == Length::LongDouble) return out.fail();
        formatInteger(out, conv, args);
        break;
      case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
        if (conv.length != Length::None && conv.length != Length::Long &&
            conv.length != Length::LongDouble)
          return out.fail();
        if (conv.length == Length::Long) conv.length = Length::None;
        if (conv.precision > 0) {
          // A precision from a graph may be huge; printf would build the whole text first.
          // Beyond the digits a double (or long double) holds exactly, %g prints the same
          // text; every other form prints at least that many units, which cannot fit.
          if ((kind == u'g' || kind == u'G') && !conv.alternate) {
            const int exact = conv.length == Length::LongDouble ? 12000 : 800;
            if (conv.precision > exact) conv.precision = exact;
          } else if (conv.precision >= capacity) {
            return out.fail();
          }
        }
        formatFloat(out, conv, args);
        break;
      case u'c': case u's':
        if (conv.length != Length::None && conv.length != Length::Long) return out.fail();
        formatText(out, conv, args);
        break;
      default:
        // %n and anything unknown: refused rather than guessed at.
        return out.fail();
    }
  }
  return out.finish();
}

}  // namespace

int wideSprintf(char16_t* buffer, int capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = formatInto(buffer, capacity, format, args);
  va_end(args);
  return written;
}

QString messageNumberText(double v) {
  char16_t buffer[64];
  const int n = wideSprintf(buffer, u"%g", v);
  return QString::fromUtf16(buffer, n > 0 ? n : 0);
}

bool checkFloatFormat(const QString& format, int* room) {
  const int n = format.size();
  int literal = 0;
  int conversions = 0;
  long long width = 0;
  long long precision = -1;
  QChar kind;
  for (int i = 0; i < n; ++i) {
    if (format[i] != QLatin1Char('%')) {
      ++literal;
      continue;
    }
    if (i + 1 < n && format[i + 1] == QLatin1Char('%')) {
      ++literal;
      ++i;
      continue;
    }
    if (++conversions > 1) return false;
    ++i;
    while (i < n && QStringLiteral("-+ #0").contains(format[i])) ++i;
    while (i < n && format[i].isDigit() && format[i].unicode() < 128) {
      width = std::min<long long>(width * 10 + format[i].digitValue(), 1 << 30);
      ++i;
    }
    if (i < n && format[i] == QLatin1Char('.')) {
      precision = 0;
      ++i;
      while (i < n && format[i].isDigit() && format[i].unicode() < 128) {
        precision = std::min<long long>(precision * 10 + format[i].digitValue(), 1 << 30);
        ++i;
      }
    }
    if (i < n && format[i] == QLatin1Char('l')) ++i;
    if (i >= n || !QStringLiteral("eEfFgGaA").contains(format[i])) return false;
    kind = format[i].toLower();
  }
  if (conversions != 1) return false;
  if (room != nullptr) {
    const long long p = precision < 0 ? 6 : precision;
    // Sign, digits, point, exponent of three or four digits.
    long long most = kind == QLatin1Char('f') ? 309 + p + 3 : kind == QLatin1Char('a') ? p + 24 : p + 14;
    most = std::max(most, width);
    most += literal;
    *room = int(std::min<long long>(most, 1 << 30));
  }
  return true;
}
