#pragma once
// Numbers read from UTF-16 text.
//
// The parsers work on a span of 16-bit units with an explicit length, read each unit once and
// allocate nothing: they sit on the hot path of every CSV cell. They never fail loudly; they
// report through the ok flag and return marker values (foundation/NumberRules.h) so that
// callers can tell blank, invalid and valid text apart without a second pass. Every ok pointer
// may be null. Texts may start at any address: the units of encoded row values carry no
// alignment.
//
// Blanks are space, tab, CR and LF. A minus sign is "-" or U+00AD (soft hyphen), except in
// parseKey, which takes no sign but "+".
//
// All functions are reentrant: they use only their arguments and constant tables.

#include <QChar>

#include <cstdint>

#include "foundation/NumberRules.h"
// The text helpers that once lived beside the parsers; included so that a file which takes
// them all from here keeps working.
#include "foundation/CodePages.h"
#include "foundation/TextEscapes.h"
#include "foundation/WideFormat.h"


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
