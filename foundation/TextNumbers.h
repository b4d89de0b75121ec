#pragma once
// Numbers read from UTF-16 text, the small text encoders of the S3 client and the script
// functions, the decoder name of the ANSI code page, and the one formatter for numbers that
// users see.
//
// The parsers work on a span of 16-bit units with an explicit length, read each unit once and
// allocate nothing: they sit on the hot path of every CSV cell. They never fail loudly; they
// report through the ok flag and return marker values so that callers can tell blank, invalid
// and valid text apart without a second pass. Every ok pointer may be null. Texts may start at
// any address: the units of encoded row values carry no alignment.
//
// Blanks are space, tab, CR and LF. A minus sign is "-" or U+00AD (soft hyphen), except in
// parseKey, which takes no sign but "+".
//
// All functions are reentrant: they use only their arguments and constant tables
// (currentACPName also reads the settings).

#include <QByteArray>
#include <QChar>
#include <QString>

#include <cstddef>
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

}  // namespace TextNumbers

// Reads a NUL-terminated text: blanks, an optional "+" or minus, then at least one decimal digit
// (no blank between the sign and the digits); whatever follows the digits is ignored. Without a
// digit, or when the digits do not fit in a signed 64-bit integer, the result is
// TextNumbers::invalidInt with ok false.
int64_t parseInt(const char16_t* text, bool* ok = nullptr);

// Reads an unsigned 32-bit key (meta type K) from text[0, length): blanks, an optional "+",
// decimal digits up to the first other unit (the rest is ignored), or the keyword "null" in any
// case (not followed by a letter), which gives TextNumbers::missingKey with ok true. Blank text
// gives TextNumbers::blankKey and anything else TextNumbers::invalidKey, both with ok false;
// more than 10 significant digits or a value above 4294967295 is invalid.
uint32_t parseKey(const char16_t* text, int length, bool* ok);

// Reads a double from text[0, length) with decimalChar as the decimal point. Blank text gives
// TextNumbers::blankDouble, text that is no number TextNumbers::invalidDouble, both with ok
// false; rejectedChar right after the integer digits makes the text invalid. "nan", "inf" and
// "null" in any case, not followed by a letter, give the NaN pattern, a signed infinity and the
// missing value with ok true. After a complete number the rest of the span is ignored. At most
// 17 fraction digits are used (after the zeros that follow the point of a number below 1); an
// exponent after them still counts. The result may differ from the correctly rounded value in
// its last bit.
double parseDoubleSep(const char16_t* text, bool* ok, int length, char16_t decimalChar,
                      char16_t rejectedChar);

// As parseDoubleSep, but only blanks may follow the number or keyword; anything else sets ok
// false and the value read so far is still returned.
double parseDoubleSepTrimmed(const char16_t* text, bool* ok, int length, char16_t decimalChar,
                             char16_t rejectedChar);

// parseDoubleSep and parseDoubleSepTrimmed with "." as decimal point and "," rejected.
double parseDouble(const char16_t* text, bool* ok, int length);
double parseDoubleTrimmed(const char16_t* text, bool* ok, int length);

// True when text[0, length) begins, after blanks and an optional sign, with a number (or
// keyword) of the grammar of parseDoubleSep; with wholeText only blanks may follow it.
bool textIsNumber(const char16_t* text, int length, bool wholeText, char16_t decimalChar,
                  char16_t rejectedChar);

// The same parsers over Qt's views of UTF-16 (QString::utf16() and QString::constData()).
inline const char16_t* asUtf16(const ushort* p) { return reinterpret_cast<const char16_t*>(p); }
inline const char16_t* asUtf16(const QChar* p) { return reinterpret_cast<const char16_t*>(p); }
inline int64_t parseInt(const ushort* text, bool* ok = nullptr) {
  return parseInt(asUtf16(text), ok);
}
inline uint32_t parseKey(const ushort* text, int length, bool* ok) {
  return parseKey(asUtf16(text), length, ok);
}
inline uint32_t parseKey(const QChar* text, int length, bool* ok) {
  return parseKey(asUtf16(text), length, ok);
}
inline double parseDouble(const ushort* text, bool* ok, int length) {
  return parseDouble(asUtf16(text), ok, length);
}
inline double parseDouble(const QChar* text, bool* ok, int length) {
  return parseDouble(asUtf16(text), ok, length);
}
inline double parseDoubleTrimmed(const ushort* text, bool* ok, int length) {
  return parseDoubleTrimmed(asUtf16(text), ok, length);
}
inline double parseDoubleTrimmed(const QChar* text, bool* ok, int length) {
  return parseDoubleTrimmed(asUtf16(text), ok, length);
}
inline double parseDoubleSep(const ushort* text, bool* ok, int length, char16_t decimalChar,
                             char16_t rejectedChar) {
  return parseDoubleSep(asUtf16(text), ok, length, decimalChar, rejectedChar);
}
inline double parseDoubleSep(const QChar* text, bool* ok, int length, char16_t decimalChar,
                             char16_t rejectedChar) {
  return parseDoubleSep(asUtf16(text), ok, length, decimalChar, rejectedChar);
}
inline double parseDoubleSepTrimmed(const ushort* text, bool* ok, int length,
                                    char16_t decimalChar, char16_t rejectedChar) {
  return parseDoubleSepTrimmed(asUtf16(text), ok, length, decimalChar, rejectedChar);
}
inline double parseDoubleSepTrimmed(const QChar* text, bool* ok, int length,
                                    char16_t decimalChar, char16_t rejectedChar) {
  return parseDoubleSepTrimmed(asUtf16(text), ok, length, decimalChar, rejectedChar);
}
inline bool textIsNumber(const ushort* text, int length, bool wholeText, char16_t decimalChar,
                         char16_t rejectedChar) {
  return textIsNumber(asUtf16(text), length, wholeText, decimalChar, rejectedChar);
}
inline bool textIsNumber(const QChar* text, int length, bool wholeText, char16_t decimalChar,
                         char16_t rejectedChar) {
  return textIsNumber(asUtf16(text), length, wholeText, decimalChar, rejectedChar);
}

// Percent-encoding of an S3 object key for a request path: the unreserved bytes A-Z, a-z, 0-9,
// "-", ".", "_", "~" and "/" are copied, every other byte becomes "%XX" (upper-case hex).
QByteArray uriEncodePath(const QByteArray& bytes);

// The UTF-8 form of text percent-encoded as uriEncodePath does, except that "/" becomes "%2F"
// (query values).
QByteArray uriEncode(const QString& text);

// Form encoding of the UTF-8 form of text: unreserved bytes copied, a space as "+", every other
// byte as "%XX".
QString urlEncodeText(const QString& text);

// "&" as "&amp;" and "<" as "&lt;"; then a space at the end and a space at the start of a text
// that is not empty each as "&#32;". Nothing else changes.
QString xmlEscapeText(const QString& text);

// A text ready to stand between the quotes of a JSON string: backslash and quotation mark are
// preceded by a backslash, and U+0000-U+001F are written as \b, \t, \n, \f, \r or \u00xx.
QString jsonEscapeText(const QString& text);

// The name under which the text decoder (iconv) knows the ANSI code page of this installation:
// the setting "ansiCodePage" (default 1252). For a code page it does not know, the text
// "ERROR: Unknown Windows ANSI code page identifier (ACP=%1)." with the setting's value.
QString currentACPName();

// One row of the code-page table: a Windows code page and a name the decoder accepts for it.
// Several rows may share a code page; the first one wins.
struct CodePageName {
  uint32_t codePage;
  const char* name;
};
// The whole table, ending with a row whose code page is 0.
const CodePageName* codePageTable();

// Formats the arguments as the C formatting rules do, into buffer[0, capacity) with a
// terminating NUL, independently of the process locale ("." is always the decimal point),
// except that exponents of e, E, g and G conversions have at least three digits (1e+020,
// 1.500000e+003). Literal units of the format are copied as they are. Conversions: d i u o x X
// with the length modifiers hh h l ll j z t; e E f F g G a A (l ignored, L long double);
// c (a char16_t) and s (a NUL-terminated const char16_t*); "%%". Returns the number of units
// written without the terminator, or -1 when the format holds another conversion (the buffer
// then holds an empty text) or when the text did not fit (the buffer then holds as much as
// fits). A floating conversion whose precision alone makes its text longer than the buffer is
// not formatted: -1 with an empty text.
int wideSprintf(char16_t* buffer, int capacity, const char16_t* format, ...);

// A printf pattern taken from a graph for one floating-point value: literal text, "%%" and
// exactly one conversion %[-+ #0]*[0-9]*(.[0-9]*)?l?[eEfFgGaA]. False for anything else. On
// true, *room (when not null) receives the most units wideSprintf can write for any double.
bool checkFloatFormat(const QString& format, int* room);

// The same into an array whose size is the capacity.
template <size_t N, typename... Args>
inline int wideSprintf(char16_t (&buffer)[N], const char16_t* format, Args... args) {
  static_assert(N > 0 && N < 0x7FFFFFFF, "buffer size");
  return wideSprintf(static_cast<char16_t*>(buffer), static_cast<int>(N), format, args...);
}

// A number as the messages show it: "%g" by wideSprintf, so with the three-digit exponent of
// every float the system prints (4.29497e+009).
QString messageNumberText(double v);
