#pragma once
// The encoding of one column value, the same in memory, in packed rows and in Tub files:
//   float  8 bytes, IEEE double, little-endian; every bit set means missing.
//   key    4 bytes, unsigned, little-endian; 0xFFFFFFFF means missing.
//   text   a length prefix L, then L - 1 UTF-16LE units. L = 0 (the byte 0x80) is the null
//          text, L = 1 (0x81) the empty text. The prefix holds 1 to 4 bytes of 7 bits each,
//          least significant first; only the last byte has its high bit set.
// Values carry no alignment, so numbers are always read and written through memcpy.
//
// Writers use the shortest prefix whose last byte stays below 0xFF (one byte while L < 127);
// readers decode any 7-bit grouping, because values written in place by the CSV reader may
// use a longer or a fuller form than the writer would.

#include <QString>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/NumberRules.h"

class RowBuffer;

// The number rules of the parsers, under the names the cells use.
constexpr uint64_t kMissingFloatBits = TextNumbers::missingDoubleBits;
constexpr uint64_t kNanFloatBits = TextNumbers::nanDoubleBits;
constexpr uint32_t kMissingKey = TextNumbers::missingKey;
// What parsing a blank text yields; shown and converted as missing by the text and float views.
constexpr uint32_t kBlankKey = TextNumbers::blankKey;
// The largest L a four-byte prefix holds, and so the longest text that can be stored.
constexpr uint32_t kMaxTextLength = (uint32_t(1) << 28) - 1;
constexpr int kMaxTextUnits = static_cast<int>(kMaxTextLength) - 1;
constexpr unsigned char kNullTextByte = 0x80;
constexpr unsigned char kEmptyTextByte = 0x81;

inline double readDouble(const unsigned char* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return d;
}
inline void writeDouble(unsigned char* p, double d) { std::memcpy(p, &d, sizeof d); }
inline uint64_t readFloatBits(const unsigned char* p) {
  uint64_t b;
  std::memcpy(&b, p, sizeof b);
  return b;
}
inline bool isMissingFloat(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b == kMissingFloatBits;
}
inline uint32_t readKey(const unsigned char* p) {
  uint32_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}
inline void writeKey(unsigned char* p, uint32_t k) { std::memcpy(p, &k, sizeof k); }

// Decodes the length prefix at v into *length; returns the number of prefix bytes (1 to 4).
// A fourth byte ends the prefix whatever its high bit: no text is longer. Values from a
// file are checked with checkedTextSize first.
inline int decodeTextPrefix(const unsigned char* v, uint32_t* length) {
  uint32_t b = v[0];
  if (b & 0x80) {
    *length = b & 0x7F;
    return 1;
  }
  uint32_t l = b;
  b = v[1];
  l |= (b & 0x7F) << 7;
  if (b & 0x80) {
    *length = l;
    return 2;
  }
  b = v[2];
  l |= (b & 0x7F) << 14;
  if (b & 0x80) {
    *length = l;
    return 3;
  }
  l |= (uint32_t(v[3]) & 0x7F) << 21;
  *length = l;
  return 4;
}

// Encoded size of the text value at v: prefix bytes plus 2 per unit (1 for the null text).
inline int textEncodedSize(const unsigned char* v) {
  uint32_t l;
  const int p = decodeTextPrefix(v, &l);
  return l == 0 ? p : p + 2 * static_cast<int>(l - 1);
}

// The units of the text value at v: *units = their number, -1 for the null text.
// Returns the address of the first unit (not aligned).
inline const unsigned char* decodeText(const unsigned char* v, int* units) {
  uint32_t l;
  const int p = decodeTextPrefix(v, &l);
  *units = static_cast<int>(l) - 1;
  return v + p;
}

// Size of the text value at v when the whole of it lies before end, else -1 (a prefix that
// runs past end or past four bytes, or units that run past end). Every reader of values that
// come from a file goes through this before decoding them.
inline int checkedTextSize(const unsigned char* v, const unsigned char* end) {
  uint32_t l = 0;
  int p = 0;
  for (;;) {
    if (p == 4 || v + p >= end) return -1;
    const uint32_t b = v[p];
    l |= (b & 0x7F) << (7 * p);
    ++p;
    if (b & 0x80) break;
  }
  const long long size = l == 0 ? p : p + 2 * (static_cast<long long>(l) - 1);
  return size <= end - v ? static_cast<int>(size) : -1;
}

// Number of bytes of the shortest prefix for L (L <= kMaxTextLength).
inline int textPrefixSize(uint32_t length) {
  if (length < 127) return 1;
  if ((length >> 7) < 127) return 2;
  if ((length >> 14) < 127) return 3;
  return 4;
}

// Writes the shortest prefix for L (L <= kMaxTextLength) at out; returns the end.
inline unsigned char* encodeTextPrefix(unsigned char* out, uint32_t length) {
  if (length < 127) {
    *out = static_cast<unsigned char>(0x80 | length);
    return out + 1;
  }
  *out++ = static_cast<unsigned char>(length & 0x7F);
  length >>= 7;
  if (length < 127) {
    *out = static_cast<unsigned char>(0x80 | length);
    return out + 1;
  }
  *out++ = static_cast<unsigned char>(length & 0x7F);
  length >>= 7;
  if (length < 127) {
    *out = static_cast<unsigned char>(0x80 | length);
    return out + 1;
  }
  *out++ = static_cast<unsigned char>(length & 0x7F);
  *out = static_cast<unsigned char>(0x80 | (length >> 7));
  return out + 1;
}

// Encoded size of a text of n units; 1 (the null text) for a negative n and for a text too
// long to be stored, which the writers below store as the null text.
inline int memConsumptionInByte(int n) {
  if (n < 0 || n > kMaxTextUnits) return 1;
  return textPrefixSize(static_cast<uint32_t>(n) + 1) + 2 * n;
}

// Encoded size of s: 1 for a null text.
inline int totalLengthField(const QString& s) {
  return s.isNull() ? 1 : memConsumptionInByte(s.size());
}

// Writes the encoding of n units at out (a negative n: the null text) and returns the end.
// The buffer holds memConsumptionInByte(n) bytes. A text too long to be stored is refused
// with a log line and written as the null text; its units are then not read.
unsigned char* bytesFromUnits(unsigned char* out, const unsigned short* units, int n);

// A QString viewing the text's units without copying: null text -> null QString, empty
// text -> empty non-null QString. The view lives as long as the value's bytes.
QString qStringFromBytes(const unsigned char* v);
// The same; *size (when size is not null) receives the value's encoded size.
QString qStringFromBytes(const unsigned char* v, int* size);

// Writes the encoding of s at out (null -> 0x80, empty -> 0x81); returns the end.
unsigned char* bytesFromQString(unsigned char* out, const QString& s);
// The encoding of s in rb; a null s (or one too long to store) gives nullTextCell, unallocated.
unsigned char* bytesFromQString(RowBuffer* rb, const QString& s);
// The encoding of a string of 16-bit units, allocated in rb (nullTextCell only when too long).
unsigned char* bytesFromWStdString(RowBuffer* rb, const std::basic_string<unsigned short>& s);
// d with every bit set -> nullTextCell; else the text "%.*e" of d at precision p (p is kept
// within 0 .. 47) in rb; other NaNs give "nan", infinities "inf" and "-inf".
unsigned char* bytesFromDouble(RowBuffer* rb, double d, int p);
// k >= 0xFFFFFFFE -> nullTextCell; else the decimal text of k in rb.
unsigned char* bytesFromKey(RowBuffer* rb, unsigned int k);
// The decimal text of v in rb.
unsigned char* bytesFromInt64(RowBuffer* rb, long long v);
// A copy of the text value v in rb; the null text gives nullTextCell.
unsigned char* bytesFrombytes(RowBuffer* rb, const unsigned char* v);

// An independent copy of s that owns its characters (a null QString stays null); for texts
// obtained as views that must outlive the bytes they view.
QString detach(const QString& s);
// A QString viewing the zero-terminated UTF-16 text z without copying (null z: null QString).
QString qsfromRaw(const unsigned short* z);

// Decimal digits of v into buf (at least 20 units); returns the number written.
int formatUnsignedDecimal(unsigned short* buf, unsigned long long v);
// The same with a leading "-" for negative values (buf: at least 21 units).
int formatSignedDecimal(unsigned short* buf, long long v);
