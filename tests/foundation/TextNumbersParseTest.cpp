// The number parsers: markers, keywords, separators, limits, and agreement with strtod.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "foundation/TextNumbers.h"

namespace {

using TextNumbers::doubleFromBits;
using TextNumbers::bitsFromDouble;

// Checks the number parsers and textIsNumber by running tables of texts and expected answers
// through them, then large sets of seeded random texts. The parser tables load ok with the
// opposite of the expected flag before each call, so a parser that leaves the flag alone fails the
// row. Doubles are matched by bit pattern where the sign of zero or a NaN matters, since == takes
// 0.0 and -0.0 as equal and a NaN as unequal to itself. The random tests compare with strtod, with
// the value that was printed, or with a second reading of the same text.
const double kBlank = TextNumbers::blankDouble;
const double kInvalid = TextNumbers::invalidDouble;
const double kMax = TextNumbers::overflowDouble;
const double kInf = HUGE_VAL;
// These come from bit constants and are matched through bitsFromDouble, so a result that differs
// in a single bit fails. The table's -kUnderflow row relies on negation changing just the sign
// bit.
const double kMissing = doubleFromBits(TextNumbers::missingDoubleBits);
const double kNan = doubleFromBits(TextNumbers::nanDoubleBits);
const double kUnderflow = doubleFromBits(TextNumbers::underflowDoubleBits);

// Counts up to the first zero unit, so a table text with a zero inside would be cut short there.
int len(const char16_t* s) { return static_cast<int>(std::char_traits<char16_t>::length(s)); }

std::string show(const char16_t* s) {
  std::string out;
  for (; *s; ++s) {
    if (*s >= 0x20 && *s < 0x7F) {
      out += static_cast<char>(*s);
    } else {
      // The longest result is a backslash, u, four hex digits and the terminator, 7 bytes in all.
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(*s));
      out += hex;
    }
  }
  return out;
}

// Exact demands the same 64 bits. Near goes through EXPECT_DOUBLE_EQ, which lets the result be up
// to 4 units in the last place off, for texts where scaling the digits may round more than once.
enum Match { Exact, Near };

struct DoubleCase {
  const char16_t* text;
  double value;
  bool ok;
  Match match;
};

// Checks flag and value separately, because a failed parse still has a defined result: "." must
// give 0.0 and "-." must give -0.0, both with ok false. Only the bit comparison tells those two
// zeros apart.
void expectDouble(const DoubleCase& c, double got, bool gotOk) {
  SCOPED_TRACE("text \"" + show(c.text) + "\"");
  EXPECT_EQ(gotOk, c.ok);
  if (c.match == Exact)
    EXPECT_EQ(bitsFromDouble(got), bitsFromDouble(c.value)) << got << " vs " << c.value;
  else
    EXPECT_DOUBLE_EQ(got, c.value);
}

// parseDouble: lenient, "." decimal point, "," rejected after the integer digits.
const DoubleCase kLenient[] = {
    {u"12", 12.0, true, Exact},
    {u"", kBlank, false, Exact},
    {u"   ", kBlank, false, Exact},
    {u" \t\r\n", kBlank, false, Exact},
    {u"1,5", kInvalid, false, Exact},
    {u"1.5,3", 1.5, true, Exact},
    {u"12abc", 12.0, true, Exact},
    {u"-.5", -0.5, true, Exact},
    {u".5", 0.5, true, Exact},
    {u".", 0.0, false, Exact},
    {u"-.", -0.0, false, Exact},
    {u".x", kInvalid, false, Exact},
    {u".000", 0.0, true, Exact},
    {u"12.", 12.0, true, Exact},
    {u"1.e5", 100000.0, true, Exact},
    {u"5.x", 5.0, true, Exact},
    {u"  \t-3.25e2\r\n", -325.0, true, Exact},
    {u"+7", 7.0, true, Exact},
    {u"-0", -0.0, true, Exact},
    {u"+", kInvalid, false, Exact},
    {u"-", kInvalid, false, Exact},
    {u"- 5", kInvalid, false, Exact},
    {u"-  5", kInvalid, false, Exact},
    {u"+-5", kInvalid, false, Exact},
    {u"abc", kInvalid, false, Exact},
    {u"x1", kInvalid, false, Exact},
    {u"\u00AD5", -5.0, true, Exact},
    {u"\u00AD2.5", -2.5, true, Exact},
    {u"0x10", 0.0, true, Exact},
    {u"1 234", 1.0, true, Exact},
    // Keywords.
    {u"NULL", kMissing, true, Exact},
    {u"null", kMissing, true, Exact},
    {u"nUlL", kMissing, true, Exact},
    {u"null x", kMissing, true, Exact},
    {u"null5", kMissing, true, Exact},
    {u"nullx", kInvalid, false, Exact},
    {u"-null", kMissing, true, Exact},
    {u"nul", kInvalid, false, Exact},
    {u"nu", kInvalid, false, Exact},
    {u"INF", kInf, true, Exact},
    {u"-inf", -kInf, true, Exact},
    {u"\u00ADinf", -kInf, true, Exact},
    {u"inf;", kInf, true, Exact},
    {u"infinity", kInvalid, false, Exact},
    {u"NaN", kNan, true, Exact},
    {u"-nan", kNan, true, Exact},
    {u"nan1", kNan, true, Exact},
    {u"nanx", kInvalid, false, Exact},
    // Exponents and range.
    {u"1e400", kMax, true, Exact},
    {u"-1e400", -kMax, true, Exact},
    {u"5e308", kMax, true, Exact},
    {u"1e-400", kUnderflow, true, Exact},
    {u"-1e-400", -kUnderflow, true, Exact},
    {u"0e-500", 0.0, true, Exact},
    {u"0e999", 0.0, true, Exact},
    {u"1e1234", 1e123, true, Exact},
    {u"1e-0003", 0.001, true, Exact},
    {u"2E+02", 200.0, true, Exact},
    {u"1e", 1.0, true, Exact},
    {u"1e+", 1.0, true, Exact},
    {u"1e-x", 1.0, true, Exact},
    {u"1.5e", 1.5, true, Exact},
    {u"1.7976931348623157e308", 1.7976931348623157e308, true, Exact},
    {u"2.5e-3", 0.0025, true, Exact},
    {u"123.456e-2", 1.23456, true, Exact},
    {u"1e-310", 1e-310, true, Near},
    {u"12e-320", 12e-320, true, Near},
    {u"1e-325", kUnderflow, true, Exact},
    {u"1234e-330", kUnderflow, true, Exact},
    // Precision: zeros after the point of a number below 1 do not use up digits.
    {u"0.0000012", 1.2e-6, true, Exact},
    {u"-0.000000000000000000001234567", -1.234567e-21, true, Exact},
    {u"3.14159265358979", 3.14159265358979, true, Exact},
    {u"123456789012345678901234567890", 1.2345678901234568e29, true, Near},
    // At most 17 fraction digits are used; an exponent after more of them still counts.
    {u"0.123456789012345678e5", 12345.678901234567, true, Near},
    {u"0.12345678901234567999", 0.12345678901234567, true, Near},
    {u"1.234500000000000000e+05", 123450.0, true, Exact},
    {u"-9.999999999999999999e-05", -9.999999999999999e-05, true, Near},
};

// Some rows fix rules that are easy to break. An exponent takes three digits after its leading
// zeros, so "1e1234" reads as 1e123 while "1e-0003" is 0.001. An exponent sign without digits is
// dropped, so "1e+" is 1. Results out of range keep ok true and return the overflow or underflow
// value. A keyword followed by a letter is refused, but one followed by a digit is accepted.
TEST(ParseDouble, LenientTable) {
  for (const DoubleCase& c : kLenient) {
    bool ok = !c.ok;
    const double got = parseDouble(c.text, &ok, len(c.text));
    expectDouble(c, got, ok);
  }
}

TEST(ParseDouble, NullOkPointerAndLengthBoundEveryUnit) {
  EXPECT_EQ(parseDouble(u"42", nullptr, 2), 42.0);
  // The length, not a terminator, ends the span: no unit beyond it is read.
  const char16_t text[] = {u'1', u'2', u'3', u'e', u'5'};
  // Starts false so that the first call has to set it to true.
  bool ok = false;
  EXPECT_EQ(parseDouble(text, &ok, 2), 12.0);
  EXPECT_TRUE(ok);
  // The span is "123e", an exponent mark with no digits, which reads as 123. Taking the 5 behind
  // it would give 12300000 instead.
  EXPECT_EQ(parseDouble(text, &ok, 4), 123.0);
  // An empty or negative length gives the same result as a text of blanks. A negative length must
  // therefore be caught before it is used as a bound or turned into an unsigned count.
  EXPECT_EQ(parseDouble(text, &ok, 0), kBlank);
  EXPECT_FALSE(ok);
  EXPECT_EQ(parseDouble(text, &ok, -3), kBlank);
  EXPECT_FALSE(ok);
}

// point is the unit that starts the fraction. rejected is the unit that makes the whole text
// invalid when it directly follows the integer digits; after a fraction it merely ends the number.
struct SepCase {
  const char16_t* text;
  char16_t point;
  char16_t rejected;
  double value;
  bool ok;
};

// With ',' as point and '.' as rejected, "1.5" is invalid, yet "1,5.3" gives 1.5 because the
// rejected unit comes after the fraction. The "3;5" and "3 5" rows show that neither role is tied
// to '.' or ','.
TEST(ParseDouble, ConfiguredSeparators) {
  const SepCase cases[] = {
      {u"1,5", u',', u'.', 1.5, true},
      {u"1.5", u',', u'.', kInvalid, false},
      {u"-,25", u',', u'.', -0.25, true},
      {u"1,5.3", u',', u'.', 1.5, true},
      {u"1.5", u'.', u',', 1.5, true},
      {u"3;5", u';', u' ', 3.5, true},
      {u"3 5", u';', u' ', kInvalid, false},
  };
  for (const SepCase& c : cases) {
    SCOPED_TRACE(show(c.text));
    bool ok = !c.ok;
    EXPECT_EQ(bitsFromDouble(parseDoubleSep(c.text, &ok, len(c.text), c.point, c.rejected)),
              bitsFromDouble(c.value));
    EXPECT_EQ(ok, c.ok);
  }
  bool ok = false;
  EXPECT_EQ(parseDoubleSepTrimmed(u"2,5 ", &ok, 4, u',', u'.'), 2.5);
  EXPECT_TRUE(ok);
  // The '.' left over after 2,5 clears ok, but the value read so far still comes back, so callers
  // must look at the flag and not at the value alone.
  EXPECT_EQ(parseDoubleSepTrimmed(u"2,5.", &ok, 4, u',', u'.'), 2.5);
  EXPECT_FALSE(ok);
}

// parseDoubleTrimmed: only blanks may follow; the value read so far is still returned.
const DoubleCase kTrimmed[] = {
    {u"12  ", 12.0, true, Exact},
    {u"  12\t\r\n", 12.0, true, Exact},
    {u"12x", 12.0, false, Exact},
    {u"12 x", 12.0, false, Exact},
    {u"1.5,3", 1.5, false, Exact},
    {u"1,5", kInvalid, false, Exact},
    {u"   ", kBlank, false, Exact},
    {u"abc", kInvalid, false, Exact},
    {u"5.", 5.0, true, Exact},
    {u"5. ", 5.0, true, Exact},
    {u".", 0.0, false, Exact},
    {u"1e5 ", 100000.0, true, Exact},
    {u"1ex", 1.0, false, Exact},
    {u"1e", 1.0, true, Exact},
    {u"1e1234", 1e123, true, Exact},
    {u"1e1234x", 1e123, false, Exact},
    {u"null", kMissing, true, Exact},
    {u"null ", kMissing, true, Exact},
    {u"null x", kMissing, false, Exact},
    {u"nullx", kMissing, false, Exact},
    {u"inf\t", kInf, true, Exact},
    {u"-infinity", -kInf, false, Exact},
    {u"nan;", kNan, false, Exact},
    {u"1.123456789012345678 ", 1.1234567890123457, true, Near},
    {u"1.123456789012345678x", 1.1234567890123457, false, Near},
    {u"0.123456789012345678e5 ", 12345.678901234567, true, Near},
};

// Here the value and the flag part ways more than in the lenient table. "nullx" returns the
// missing marker with ok false, where the lenient parser returns the invalid one, and "1e1234"
// passes because the surplus exponent digit is consumed with the number.
TEST(ParseDouble, TrimmedTable) {
  for (const DoubleCase& c : kTrimmed) {
    bool ok = !c.ok;
    const double got = parseDoubleTrimmed(c.text, &ok, len(c.text));
    expectDouble(c, got, ok);
  }
}

// Texts of up to 15 significant digits with small exponents are exact: the digits fit a double
// and one division by an exact power of ten rounds correctly, so the result is strtod's.
TEST(ParseDouble, AgreesWithStrtodOnShortDecimals) {
  std::mt19937_64 random(20261227);
  char narrow[64];
  char16_t wide[64];
  for (int i = 0; i < 200000; ++i) {
    const int intDigits = static_cast<int>(random() % 9);
    // Keeps integer and fraction digits together at 15 or fewer: with 8 integer digits the
    // fraction gets 0 to 7, with none it gets 0 to 15.
    const int fracDigits = static_cast<int>(random() % (16 - intDigits));
    int n = 0;
    if (random() % 3 == 0) narrow[n++] = '-';
    for (int d = 0; d < intDigits; ++d) narrow[n++] = static_cast<char>('0' + random() % 10);
    // A text with no digits at all would not be a number, so when both counts are 0 the point is
    // written and the loop below adds one digit, as in ".4".
    if (fracDigits > 0 || intDigits == 0) {
      narrow[n++] = '.';
      for (int d = 0; d < std::max(fracDigits, 1); ++d)
        narrow[n++] = static_cast<char>('0' + random() % 10);
    }
    // About one text in four gets an exponent from -7 to 7. With 15 fraction digits and e-7 the
    // digits are divided by 10 to the 22nd, the largest power of ten that a double holds exactly.
    if (random() % 4 == 0) {
      n += std::snprintf(narrow + n, 8, "e%d", static_cast<int>(random() % 15) - 7);
    }
    // Needed when no exponent was added, since the digit loops write no terminator and strtod
    // reads up to one.
    narrow[n] = 0;
    for (int k = 0; k <= n; ++k) wide[k] = static_cast<char16_t>(narrow[k]);
    bool ok = false;
    const double got = parseDouble(wide, &ok, n);
    const double want = std::strtod(narrow, nullptr);
    ASSERT_TRUE(ok) << narrow;
    // Exponents move the point; the digits stay within what the double holds exactly only when
    // the combined power of ten is in the exact range.
    if (std::fabs(want) < 1e22 && (want == 0.0 || std::fabs(want) > 1e-22))
      ASSERT_EQ(bitsFromDouble(got), bitsFromDouble(want)) << narrow;
  }
}

// Round trips of "%.17g": never more than a couple of units in the last place away.
TEST(ParseDouble, ReadsBackFullPrecisionText) {
  // The engine's sequence for a seed is fixed by the C++ standard, but the output of
  // uniform_real_distribution is not, so the values tested can differ between standard libraries.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  char narrow[64];
  char16_t wide[64];
  for (int i = 0; i < 100000; ++i) {
    // Scales by powers from -20 to 19, so both plain and exponent notation come out of "%.17g".
    const double v = mantissa(random) * std::pow(10.0, static_cast<int>(random() % 40) - 20);
    const int n = std::snprintf(narrow, sizeof narrow, "%.17g", v);
    for (int k = 0; k <= n; ++k) wide[k] = static_cast<char16_t>(narrow[k]);
    bool ok = false;
    // The trimmed parser is used because its ok flag also proves that nothing but blanks was left
    // unread.
    const double got = parseDoubleTrimmed(wide, &ok, n);
    ASSERT_TRUE(ok) << narrow;
    // The distance from |v| to the next larger double, which makes the tolerance below follow the
    // size of the value.
    const double ulp = std::nextafter(std::fabs(v), HUGE_VAL) - std::fabs(v);
    ASSERT_LE(std::fabs(got - v), 3 * ulp) << narrow;
  }
}

// The lenient parser and textIsNumber share one grammar: on texts made of the units that matter
// to it, the parser's ok flag and textIsNumber's answer agree, and the parser never reads past
// the span (the unit after it is a digit that would change the result).
TEST(ParseDouble, AgreesWithTextIsNumberOnRandomTexts) {
  // The point, the comma and the minus sign appear twice so that they are drawn twice as often as
  // other units. Both n and N are there to mix the case of keywords.
  const char16_t alphabet[] = u"0123456789..,,eE+--\u00AD \tnaulifNx";
  const int letters = static_cast<int>(std::char_traits<char16_t>::length(alphabet));
  std::mt19937 random(5);
  char16_t text[16];
  for (int i = 0; i < 300000; ++i) {
    const int n = static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) text[k] = alphabet[random() % letters];
    // n is at most 11, so this stays inside the 16 units. There is no terminator, which is why the
    // messages build a u16string of n units before calling show.
    text[n] = u'7';
    bool ok = false;
    const double v = parseDouble(text, &ok, n);
    ASSERT_EQ(ok, textIsNumber(text, n, false, u'.', u',')) << show(std::u16string(text, n).c_str());
    bool okTrimmed = false;
    const double t = parseDoubleTrimmed(text, &okTrimmed, n);
    // The check runs one way only: a text the trimmed parser accepts must be accepted by the
    // lenient one with the same bits. "12x" shows why the reverse fails, being good for the
    // lenient parser alone.
    if (okTrimmed) {
      ASSERT_TRUE(ok);
      ASSERT_EQ(bitsFromDouble(t), bitsFromDouble(v)) << show(std::u16string(text, n).c_str());
    }
  }
}

struct KeyCase {
  const char16_t* text;
  uint32_t value;
  bool ok;
};

// The value alone cannot tell success from failure: 0xFFFFFFFF is the result for "null", for
// "4294967295" and for invalid text, and 0xFFFFFFFE is both a blank text and the valid key
// 4294967294. Too many digits must be refused, not wrapped: 12345678901 would wrap to 3755744309,
// which looks like a usable key. Leading zeros do not count towards that limit.
TEST(ParseKey, Table) {
  const KeyCase cases[] = {
      {u"007", 7, true},
      {u"0", 0, true},
      {u"0000", 0, true},
      {u"+5", 5, true},
      {u" 42 ", 42, true},
      {u"12abc", 12, true},
      {u"12.7", 12, true},
      {u"4294967294", 4294967294u, true},
      {u"4294967295", 0xFFFFFFFFu, true},
      {u"00000000004294967295", 0xFFFFFFFFu, true},
      {u"4294967296", 0xFFFFFFFFu, false},
      {u"9999999999", 0xFFFFFFFFu, false},
      {u"12345678901", 0xFFFFFFFFu, false},
      {u"-5", 0xFFFFFFFFu, false},
      {u"\u00AD5", 0xFFFFFFFFu, false},
      {u"", 0xFFFFFFFEu, false},
      {u" \t ", 0xFFFFFFFEu, false},
      {u"+", 0xFFFFFFFFu, false},
      {u"+ 5", 0xFFFFFFFFu, false},
      {u"abc", 0xFFFFFFFFu, false},
      {u"null", 0xFFFFFFFFu, true},
      {u"NuLl", 0xFFFFFFFFu, true},
      {u"+null", 0xFFFFFFFFu, true},
      {u"null5", 0xFFFFFFFFu, true},
      {u"null x", 0xFFFFFFFFu, true},
      {u"nullx", 0xFFFFFFFFu, false},
      {u"nul", 0xFFFFFFFFu, false},
      {u"nan", 0xFFFFFFFFu, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(show(c.text));
    bool ok = !c.ok;
    // The length comes before the flag here, the other way round from parseDouble.
    EXPECT_EQ(parseKey(c.text, len(c.text), &ok), c.value);
    EXPECT_EQ(ok, c.ok);
  }
  // The span ends at the length.
  bool ok = false;
  EXPECT_EQ(parseKey(u"123456", 3, &ok), 123u);
  EXPECT_TRUE(ok);
  // ok is true from the call above, so the check below proves that the parser cleared it.
  EXPECT_EQ(parseKey(u"nul", 3, &ok), 0xFFFFFFFFu);
  EXPECT_FALSE(ok);
}

struct IntCase {
  const char16_t* text;
  int64_t value;
  bool ok;
};

// parseInt takes no length, so its texts must end in a zero unit. Failure returns 2147483647,
// which lies well inside the int64 range, so the flag is the only sure sign. The limit depends on
// the sign: 9223372036854775808 is refused, but the same digits after a minus are INT64_MIN.
TEST(ParseInt, Table) {
  const IntCase cases[] = {
      {u"", 2147483647, false},
      {u"   ", 2147483647, false},
      {u"42xyz", 42, true},
      {u" \t-17", -17, true},
      {u"+8", 8, true},
      {u"\u00AD3", -3, true},
      {u"- 5", 2147483647, false},
      {u"-", 2147483647, false},
      {u"abc", 2147483647, false},
      {u"007", 7, true},
      {u"9223372036854775807", INT64_MAX, true},
      {u"-9223372036854775808", INT64_MIN, true},
      {u"9223372036854775808", 2147483647, false},
      {u"-9223372036854775809", 2147483647, false},
      {u"99999999999999999999999", 2147483647, false},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(show(c.text));
    bool ok = !c.ok;
    EXPECT_EQ(parseInt(c.text, &ok), c.value);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(parseInt(c.text), c.value);  // ok may be null
  }
}

// whole is the answer when the number must fill the text apart from blanks, lenient the answer
// when other units may follow it.
struct IsNumberCase {
  const char16_t* text;
  bool whole;
  bool lenient;
};

// Whole mode is stricter than parseDoubleTrimmed: "1e" and "1e1234" are no whole numbers here,
// although that parser reports ok for both. The two cannot stand in for each other.
TEST(TextIsNumber, Table) {
  const IsNumberCase cases[] = {
      {u"", false, false},
      {u"   ", false, false},
      {u"-", false, false},
      {u"+", false, false},
      {u".", false, false},
      {u".e5", false, false},
      {u".5", true, true},
      {u"5.", true, true},
      {u"-5", true, true},
      {u"\u00AD5", true, true},
      {u"5  ", true, true},
      {u"5a", false, true},
      {u"1e", false, true},
      {u"1e+", false, true},
      {u"1ex", false, true},
      {u"1e5", true, true},
      {u"1e-05 ", true, true},
      {u"1e123", true, true},
      {u"1e1234", false, true},
      {u"1e5x", false, true},
      {u"1,5", false, false},
      {u"1.5,3", false, true},
      {u"1.1234567890123456789012", true, true},
      {u"123456789012345678901234567890", true, true},
      {u"nan", true, true},
      {u"-INF", true, true},
      {u"NULL", true, true},
      {u"null ", true, true},
      {u"null x", false, true},
      {u"null5", false, true},
      {u"nullx", false, false},
      {u"infinity", false, false},
      {u"nul", false, false},
      {u"x", false, false},
  };
  for (const IsNumberCase& c : cases) {
    SCOPED_TRACE(show(c.text));
    EXPECT_EQ(textIsNumber(c.text, len(c.text), true, u'.', u','), c.whole);
    EXPECT_EQ(textIsNumber(c.text, len(c.text), false, u'.', u','), c.lenient);
  }
  // The same two separators with their roles swapped, to show that whole mode follows its
  // arguments and has no fixed decimal point.
  EXPECT_TRUE(textIsNumber(u"1,5", 3, true, u',', u'.'));
  EXPECT_FALSE(textIsNumber(u"1.5", 3, true, u',', u'.'));
}

}  // namespace
