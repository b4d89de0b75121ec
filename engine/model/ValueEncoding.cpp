/*
 * Turns strings, numbers and keys into encoded text values, and views stored texts as QStrings
 * without copying. Writers given a plain buffer return the end of what they wrote; those given a
 * RowBuffer return the start of the value, or nullTextCell with nothing allocated. Numbers are
 * first formatted into a local array and then stored as short texts. Views borrow their bytes, so
 * detach must be called before the arena is rewound or freed if the text is to last longer.
 */
#include "engine/model/ValueEncoding.h"

#include "engine/model/ConstantCells.h"
#include "engine/model/RowBuffer.h"
#include "foundation/MainUI.h"
#include "foundation/WideFormat.h"

#include <cmath>

namespace {

void logTooLong(long long n) {
  MainUI::addLog(MainUI::Error,
                 QStringLiteral("ERROR: a text of %1 characters is longer than a column value can "
                                "hold (%2 characters); it is stored as a missing value.")
                     .arg(n)
                     .arg(kMaxTextUnits));
}

// A text value of fewer than 126 units: its prefix is always one byte.
unsigned char* storeShortText(RowBuffer* rb, const unsigned short* units, int n) {
  unsigned char* v = rb->alloc(1 + 2 * n);
  // L is n + 1, so "nan" is stored as 0x84 and 6 bytes of units, 7 bytes in all.
  v[0] = static_cast<unsigned char>(0x80 | (n + 1));
  if (n > 0) std::memcpy(v + 1, units, 2 * static_cast<size_t>(n));
  return v;
}

}  // namespace

unsigned char* bytesFromUnits(unsigned char* out, const unsigned short* units, int n) {
  if (n < 0) {
    *out = kNullTextByte;
    return out + 1;
  }
  if (n > kMaxTextUnits) {
    logTooLong(n);
    *out = kNullTextByte;
    return out + 1;
  }
  // 126 units give L = 127, the first length that needs two prefix bytes: 0x7F, then 0x80. The
  // value then takes 2 + 252 = 254 bytes.
  out = encodeTextPrefix(out, static_cast<uint32_t>(n) + 1);
  if (n > 0) std::memcpy(out, units, 2 * static_cast<size_t>(n));
  return out + 2 * static_cast<size_t>(n);
}

QString qStringFromBytes(const unsigned char* v) {
  int n;
  const unsigned char* u = decodeText(v, &n);
  if (n < 0) return QString();
  // No terminator follows the units, so readers of constData() must go by size().
  return QString::fromRawData(reinterpret_cast<const QChar*>(u), n);
}

QString qStringFromBytes(const unsigned char* v, int* size) {
  // The size includes the prefix, so v + *size is where a value packed behind this one starts;
  // "ab" gives 1 + 4 = 5.
  if (size != nullptr) *size = textEncodedSize(v);
  return qStringFromBytes(v);
}

unsigned char* bytesFromQString(unsigned char* out, const QString& s) {
  if (s.isNull()) {
    *out = kNullTextByte;
    return out + 1;
  }
  return bytesFromUnits(out, reinterpret_cast<const unsigned short*>(s.constData()), s.size());
}

unsigned char* bytesFromQString(RowBuffer* rb, const QString& s) {
  if (s.isNull()) return nullTextCell;
  // Checked before alloc so that a refused text takes no arena bytes; bytesFromUnits alone would
  // still write a null text.
  if (s.size() > kMaxTextUnits) {
    logTooLong(s.size());
    return nullTextCell;
  }
  unsigned char* v = rb->alloc(memConsumptionInByte(s.size()));
  bytesFromUnits(v, reinterpret_cast<const unsigned short*>(s.constData()), s.size());
  return v;
}

unsigned char* bytesFromWStdString(RowBuffer* rb, const std::basic_string<unsigned short>& s) {
  if (s.size() > static_cast<size_t>(kMaxTextUnits)) {
    logTooLong(static_cast<long long>(s.size()));
    return nullTextCell;
  }
  const int n = static_cast<int>(s.size());
  unsigned char* v = rb->alloc(memConsumptionInByte(n));
  bytesFromUnits(v, s.data(), n);
  return v;
}

unsigned char* bytesFromDouble(RowBuffer* rb, double d, int p) {
  // This test must precede isnan: the missing pattern is itself a NaN and would otherwise be
  // stored as "nan".
  if (isMissingFloat(d)) return nullTextCell;
  if (std::isnan(d)) return storeShortText(rb, reinterpret_cast<const unsigned short*>(u"nan"), 3);
  if (std::isinf(d)) {
    return d > 0 ? storeShortText(rb, reinterpret_cast<const unsigned short*>(u"inf"), 3)
                 : storeShortText(rb, reinterpret_cast<const unsigned short*>(u"-inf"), 4);
  }
  if (p < 0) p = 0;
  if (p > 47) p = 47;
  char16_t format[8] = {u'%', u'.'};
  int f = 2;
  // The precision becomes one or two digits: 5 gives "%.5e" and 17 gives "%.17e". The cap of 47
  // keeps both the format and the result within their arrays.
  if (p >= 10) format[f++] = static_cast<char16_t>(u'0' + p / 10);
  format[f++] = static_cast<char16_t>(u'0' + p % 10);
  format[f++] = u'e';
  format[f] = 0;
  // At most 47 digits after the point, the sign, one digit, the point and "e-308": 56 units
  // with the terminator, so the prefix is always one byte.
  char16_t buffer[56];
  const int n = wideSprintf(buffer, 56, format, d);
  // A formatting result of zero or less is stored as the empty text, not the null one.
  return storeShortText(rb, reinterpret_cast<const unsigned short*>(buffer), n > 0 ? n : 0);
}

unsigned char* bytesFromKey(RowBuffer* rb, unsigned int k) {
  // The blank and missing keys are the two largest values, so one comparison catches both.
  if (k >= kBlankKey) return nullTextCell;
  unsigned short buf[24];
  // Only the address of buf is passed, and the digits are written before storeShortText runs,
  // whatever the order in which the arguments are evaluated.
  return storeShortText(rb, buf, formatUnsignedDecimal(buf, k));
}

unsigned char* bytesFromInt64(RowBuffer* rb, long long v) {
  unsigned short buf[24];
  return storeShortText(rb, buf, formatSignedDecimal(buf, v));
}

unsigned char* bytesFrombytes(RowBuffer* rb, const unsigned char* v) {
  if (v[0] == kNullTextByte) return nullTextCell;
  // The bytes are copied as they stand, so a prefix longer than the shortest form is kept.
  const int size = textEncodedSize(v);
  unsigned char* out = rb->alloc(size);
  std::memcpy(out, v, static_cast<size_t>(size));
  return out;
}

QString detach(const QString& s) {
  if (s.isNull()) return QString();
  // Built from pointer and size to force a deep copy; returning s would share the borrowed bytes.
  return QString(s.constData(), s.size());
}

QString qsfromRaw(const unsigned short* z) {
  if (z == nullptr) return QString();
  int n = 0;
  while (z[n] != 0) ++n;
  return QString::fromRawData(reinterpret_cast<const QChar*>(z), n);
}

int formatUnsignedDecimal(unsigned short* buf, unsigned long long v) {
  unsigned short tmp[20];
  int n = 0;
  // Digits come out least significant first and are reversed below: 305 fills tmp with 5, 0, 3.
  // The body runs at least once, so 0 gives "0". The largest 64-bit value has 20 digits, which
  // just fills tmp.
  do {
    tmp[n++] = static_cast<unsigned short>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

int formatSignedDecimal(unsigned short* buf, long long v) {
  if (v >= 0) return formatUnsignedDecimal(buf, static_cast<unsigned long long>(v));
  // The sign counts in the result: -42 writes "-42" and returns 3.
  buf[0] = '-';
  // Negated in unsigned arithmetic so that the smallest value has a magnitude too.
  return 1 + formatUnsignedDecimal(buf + 1, 0ull - static_cast<unsigned long long>(v));
}
