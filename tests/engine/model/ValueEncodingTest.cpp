/*
 * Pins down the byte layout of stored cells, chiefly texts, which are a length prefix followed by
 * UTF-16 units. The prefix holds the unit count plus one in groups of seven bits, lowest group
 * first, with the high bit set on its last byte; a stored 0 means null and 1 means empty. Tests
 * encode a value, compare the exact bytes and read it back, or feed hand-made bytes to the
 * decoders. Numbers turned into text use the same layout, and null results come from shared
 * constant cells that take no room in the row buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <limits>
#include <cstring>
#include <vector>

#include "engine/model/ConstantCells.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "tests/common/TestSupport.h"

namespace {

std::vector<unsigned char> bytes(const unsigned char* p, int n) { return {p, p + n}; }

struct PrefixCase {
  int units;
  std::vector<unsigned char> prefix;
};

class TextPrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(TextPrefix, EncodesShortestFormAndReadsBack) {
  const PrefixCase& c = GetParam();
  const int n = c.units;
  std::vector<unsigned short> units(static_cast<size_t>(n));
  // The units differ from their neighbours and their two bytes differ from each other, so shifted
  // or swapped output shows up in the comparison.
  for (int i = 0; i < n; ++i) units[static_cast<size_t>(i)] = static_cast<unsigned short>(0x4100 + i % 251);
  const int size = memConsumptionInByte(n);
  EXPECT_EQ(size, static_cast<int>(c.prefix.size()) + 2 * n);
  // One extra byte with a known pattern follows the value and reveals a write past the computed
  // size.
  std::vector<unsigned char> out(static_cast<size_t>(size) + 1, 0xEE);
  unsigned char* end = bytesFromUnits(out.data(), units.data(), n);
  ASSERT_EQ(end - out.data(), size);
  EXPECT_EQ(out[static_cast<size_t>(size)], 0xEE);
  EXPECT_EQ(bytes(out.data(), static_cast<int>(c.prefix.size())), c.prefix);
  EXPECT_EQ(textEncodedSize(out.data()), size);
  EXPECT_EQ(checkedTextSize(out.data(), out.data() + size), size);
  // With one byte missing the value must be refused; for the empty text that leaves no bytes at
  // all.
  EXPECT_EQ(checkedTextSize(out.data(), out.data() + size - 1), -1);
  int got;
  const unsigned char* first = decodeText(out.data(), &got);
  EXPECT_EQ(got, n);
  EXPECT_EQ(first - out.data(), static_cast<long>(c.prefix.size()));
  // Skipped for zero units, where the vector's data pointer may be null and must not reach memcmp.
  if (n > 0) EXPECT_EQ(std::memcmp(first, units.data(), 2 * static_cast<size_t>(n)), 0);
}

// The cases sit on both sides of each change in prefix length. For 125 units the stored number is
// 126, written as 0x80 + 126 = 0xFE. For 126 units it is 127, which would be 0xFF in one byte, so
// it takes two: 0x7F for the low group and 0x80 for an empty last group. In the same way 16255
// units store 16256 = 127 * 128, and the third byte appears although two groups could hold the
// number.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, TextPrefix,
    testing::Values(PrefixCase{0, {0x81}}, PrefixCase{1, {0x82}}, PrefixCase{125, {0xFE}},
                    PrefixCase{126, {0x7F, 0x80}}, PrefixCase{127, {0x00, 0x81}},
                    PrefixCase{16254, {0x7F, 0xFE}}, PrefixCase{16255, {0x00, 0x7F, 0x80}},
                    PrefixCase{2080766, {0x7F, 0x7F, 0xFE}},
                    PrefixCase{2080767, {0x00, 0x00, 0x7F, 0x80}}));

TEST(TextPrefixDecoding, NonCanonicalFormsReadAsTheirValue) {
  struct Case {
    std::vector<unsigned char> prefix;
    uint32_t length;
  } cases[] = {
      {{0xFF}, 127},                     // one byte up to 127, never written
      {{0x7F, 0xFF}, 16383},             // two bytes up to fourteen bits
      {{0x05, 0x80}, 5},                 // a longer form than needed
      {{0x05, 0x00, 0x80}, 5},
      {{0x00, 0x00, 0x00, 0x80}, 0},     // a long null text
      {{0x7F, 0x7F, 0x7F, 0xFF}, kMaxTextLength},
  };
  // Readers must accept more forms than the writer produces. The bytes 0x7F, 0xFF give 127 + 127 *
  // 128 = 16383, and trailing zero groups add nothing, so 5 may take one, two or three bytes.
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a decoder that leaves it untouched fails.
    uint32_t l = 99;
    EXPECT_EQ(decodeTextPrefix(c.prefix.data(), &l), static_cast<int>(c.prefix.size()));
    EXPECT_EQ(l, c.length);
  }
  // A two-byte prefix of 127 with 126 units, as the CSV reader may write it in place.
  std::vector<unsigned char> v = {0x7F, 0x80};
  // Each unit is the low byte 'x' followed by a zero high byte. The stored 127 means 126 units, so
  // the loop must add exactly that many.
  for (int i = 0; i < 126; ++i) v.insert(v.end(), {'x', 0});
  EXPECT_EQ(qStringFromBytes(v.data()), QString(126, QChar('x')));
}

TEST(TextPrefixDecoding, CheckedSizeRefusesValuesRunningPastTheBuffer) {
  struct Case {
    std::vector<unsigned char> bytes;
    int size;
  } cases[] = {
      {{0x80}, 1},
      {{0x81}, 1},
      {{0x82, 'a', 0}, 3},
      {{0x82, 'a'}, -1},                   // units cut short
      {{0x05}, -1},                        // prefix cut short
      {{}, -1},                            // nothing at all
      {{0x01, 0x02, 0x03, 0x04, 0x85}, -1},  // a prefix longer than four bytes
      {{0x00, 0x00, 0x00, 0xFF}, -1},      // a huge length claimed by a short buffer
  };
  for (const Case& c : cases) {
    // The end pointer is exclusive. The bytes 0x82, 'a', 0 hold a stored 2, hence one unit and a
    // size of 1 + 2 = 3; without the last byte the answer is -1 and not a shorter text.
    EXPECT_EQ(checkedTextSize(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.size);
  }
}

TEST(TextValues, NullAndEmptyTexts) {
  RowBuffer rb;
  // A null text returns the shared constant cell, which is why the buffer still has no chunk
  // afterwards. An empty text does take one byte of its own.
  EXPECT_EQ(bytesFromQString(&rb, QString()), nullTextCell);
  EXPECT_TRUE(rb.isEmpty());
  unsigned char* e = bytesFromQString(&rb, QStringLiteral(""));
  EXPECT_EQ(e[0], 0x81);
  EXPECT_EQ(rb.bytesInUse(), 1);
  const QString empty = qStringFromBytes(e);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isNull());
  EXPECT_TRUE(qStringFromBytes(nullTextCell).isNull());
  int size = 0;
  qStringFromBytes(nullTextCell, &size);
  EXPECT_EQ(size, 1);
  qStringFromBytes(emptyTextCell, &size);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(totalLengthField(QString()), 1);
  EXPECT_EQ(totalLengthField(QStringLiteral("")), 1);
  // One prefix byte and two units of two bytes each.
  EXPECT_EQ(totalLengthField(QStringLiteral("ab")), 5);
  unsigned char out[4];
  // This overload writes to the given memory and returns the position after the value, so a null
  // text is really written here as one byte.
  EXPECT_EQ(bytesFromQString(out, QString()), out + 1);
  EXPECT_EQ(out[0], 0x80);
}

TEST(TextValues, ViewsDoNotCopyAndDetachDoes) {
  RowBuffer rb;
  unsigned char* v = bytesFromQString(&rb, QStringLiteral("héllo"));
  const QString view = qStringFromBytes(v);
  EXPECT_EQ(view, QStringLiteral("héllo"));
  // The string points straight at the units behind the one-byte prefix, so it is valid only as
  // long as the cell's memory stays in place and unchanged.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(view.constData()), v + 1);
  const QString kept = detach(view);
  EXPECT_NE(reinterpret_cast<const unsigned char*>(kept.constData()), v + 1);
  // Overwrites the whole cell, 1 + 5 * 2 = 11 bytes; the detached text survives because it owns
  // its characters.
  std::memset(v, 0, 11);
  EXPECT_EQ(kept, QStringLiteral("héllo"));
  EXPECT_TRUE(detach(QString()).isNull());
  EXPECT_FALSE(detach(QStringLiteral("")).isNull());
  const unsigned short z[] = {'a', 'b', 0};
  EXPECT_EQ(qsfromRaw(z), QStringLiteral("ab"));
  EXPECT_TRUE(qsfromRaw(nullptr).isNull());
}

TEST(TextValues, CopiesAndWideStrings) {
  RowBuffer rb;
  // The null cell is passed through as it is, while other values get a fresh copy in the buffer.
  EXPECT_EQ(bytesFrombytes(&rb, nullTextCell), nullTextCell);
  unsigned char* v = bytesFromQString(&rb, QStringLiteral("abc"));
  unsigned char* c = bytesFrombytes(&rb, v);
  EXPECT_NE(c, v);
  EXPECT_EQ(bytes(c, 7), bytes(v, 7));
  unsigned char* w = bytesFromWStdString(&rb, std::basic_string<unsigned short>());
  // An empty wide string gets its own cell and not the shared constant, so callers can't detect
  // emptiness by comparing pointers.
  EXPECT_NE(w, emptyTextCell);
  EXPECT_EQ(w[0], 0x81);
  const std::basic_string<unsigned short> s = {'x', 'y'};
  EXPECT_EQ(qStringFromBytes(bytesFromWStdString(&rb, s)), QStringLiteral("xy"));
}

TEST(TextValues, TooLongTextIsRefusedAsNull) {
  EXPECT_EQ(memConsumptionInByte(kMaxTextUnits), 4 + 2 * kMaxTextUnits);
  // A refused text needs the single byte of the null text that is written in its place.
  EXPECT_EQ(memConsumptionInByte(kMaxTextUnits + 1), 1);
  // The capture has to exist before the call, otherwise the logged error would be missed.
  testsupport::LogCapture log;
  unsigned char out[4] = {0, 0, 0, 0};
  const unsigned short unit = 'a';
  // The length is refused before any unit is read.
  EXPECT_EQ(bytesFromUnits(out, &unit, kMaxTextUnits + 1), out + 1);
  EXPECT_EQ(out[0], 0x80);
  // Shows that nothing was written after the null prefix.
  EXPECT_EQ(out[1], 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Error);
  EXPECT_TRUE(log.contains(QStringLiteral("268435455 characters")));
}

TEST(NumberTexts, KeysAndIntegers) {
  RowBuffer rb;
  // The two highest key values have no digits of their own and give a null text; 4294967293, just
  // below them, is the largest key written as a number.
  EXPECT_EQ(bytesFromKey(&rb, 0xFFFFFFFEu), nullTextCell);
  EXPECT_EQ(bytesFromKey(&rb, 0xFFFFFFFFu), nullTextCell);
  EXPECT_TRUE(rb.isEmpty());
  struct Case {
    long long v;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {-12, "-12"}, {LLONG_MAX, "9223372036854775807"},
               {LLONG_MIN, "-9223372036854775808"}};
  for (const Case& c : cases) {
    unsigned char* v = bytesFromInt64(&rb, c.v);
    EXPECT_EQ(qStringFromBytes(v), QString::fromLatin1(c.text));
    // The prefix counts the characters plus one, so "-12" starts with 0x80 + 4 = 0x84.
    EXPECT_EQ(v[0], 0x80 + 1 + std::strlen(c.text));
  }
  EXPECT_EQ(qStringFromBytes(bytesFromKey(&rb, 4294967293u)), QStringLiteral("4294967293"));
}

TEST(NumberTexts, Doubles) {
  RowBuffer rb;
  // The missing value gives null, although its all-ones bits are also a NaN; the separate NaN cell
  // gives the text "nan".
  EXPECT_EQ(bytesFromDouble(&rb, readDouble(missingFloatCell), 6), nullTextCell);
  EXPECT_TRUE(rb.isEmpty());
  struct Case {
    double d;
    int precision;
    const char* text;
  } cases[] = {
      {1.5, 6, "1.500000e+000"},
      {-2.0, 0, "-2e+000"},
      {1e20, 2, "1.00e+020"},
      {0.0, 1, "0.0e+000"},
      {3.0, 99, "3.00000000000000000000000000000000000000000000000e+000"},  // kept to 47
      {std::numeric_limits<double>::infinity(), 6, "inf"},
      {-std::numeric_limits<double>::infinity(), 6, "-inf"},
      {readDouble(nanFloatCell), 6, "nan"},
  };
  // Exponents have at least three digits on every platform, so 1e20 with precision 2 reads
  // "1.00e+020".
  for (const Case& c : cases) {
    unsigned char* v = bytesFromDouble(&rb, c.d, c.precision);
    EXPECT_EQ(qStringFromBytes(v), QString::fromLatin1(c.text)) << c.text;
    EXPECT_LT(v[0], 0xFF);  // always a one-byte prefix
  }
  // The longest text, 55 units: C's own digits (its exponent already has three).
  char expect[64];
  std::snprintf(expect, sizeof expect, "%.47e", -1.2345e-308);
  unsigned char* v = bytesFromDouble(&rb, -1.2345e-308, 47);
  EXPECT_EQ(qStringFromBytes(v), QString::fromLatin1(expect));
  // Sign, digit, point, 47 decimals and the five characters of "e-308" make 55, and the stored
  // length is one more.
  EXPECT_EQ(v[0], 0x80 + 56);
}

TEST(ConstantCellsTest, Contents) {
  EXPECT_EQ(bytes(missingFloatCell, 8), std::vector<unsigned char>(8, 0xFF));
  // Compared as bits, because a NaN is never equal to itself as a double.
  EXPECT_EQ(readFloatBits(nanFloatCell), kNanFloatBits);
  EXPECT_EQ(readDouble(zeroFloatCell), 0.0);
  EXPECT_EQ(readKey(missingKeyCell), kMissingKey);
  EXPECT_EQ(readKey(zeroKeyCell), 0u);
  EXPECT_TRUE(qStringFromBytes(nullTextCell).isNull());
  EXPECT_EQ(qStringFromBytes(emptyTextCell), QString(""));
  EXPECT_EQ(qStringFromBytes(zeroTextCell), QStringLiteral("0"));
  EXPECT_EQ(qStringFromBytes(nanTextCell), QStringLiteral("nan"));
  EXPECT_EQ(qStringFromBytes(infTextCell), QStringLiteral("inf"));
  EXPECT_EQ(qStringFromBytes(minusInfTextCell), QStringLiteral("-inf"));
  EXPECT_EQ(textEncodedSize(minusInfTextCell), 9);
  EXPECT_EQ(emptyText16[0], 0);
}

TEST(NumberValues, UnalignedReadsAndWrites) {
  unsigned char buf[16] = {};
  // The odd offsets 1 and 11 suit neither an 8-byte nor a 4-byte value, so reads and writes can't
  // assume alignment.
  writeDouble(buf + 1, 2.5);
  writeKey(buf + 11, 0xDEADBEEFu);
  EXPECT_EQ(readDouble(buf + 1), 2.5);
  EXPECT_EQ(readKey(buf + 11), 0xDEADBEEFu);
  EXPECT_EQ(buf[11], 0xEF);  // little-endian
}

}  // namespace
