// wideSprintf: the C formatting rules with three-digit exponents, whatever the process locale.

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "foundation/TextNumbers.h"
#include "tests/common/TestSupport.h"

namespace {

using TextNumbers::doubleFromBits;

// Units beyond ASCII become '?', so an unexpected character shows up as a mismatch and is not
// silently cut to 8 bits.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

// Copies byte by byte, which is correct only for ASCII; the formats passed here are all ASCII.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// glibc's text turned into the three-digit exponent form: digits added to a short exponent,
// and as many padding characters taken away as the field grew beyond its width.
std::string threeDigitExponent(std::string text, char kind, int width, bool left) {
  if (kind != 'e' && kind != 'E' && kind != 'g' && kind != 'G') return text;
  const size_t e = text.find_first_of("eE");
  // General conversions without an exponent, and the texts for infinity and NaN, have no e and
  // pass through unchanged.
  if (e == std::string::npos) return text;
  // Skips the e and its sign, so that only exponent digits are counted.
  size_t digitsEnd = e + 2;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
  const size_t digits = digitsEnd - (e + 2);
  if (digits >= 3) return text;
  // The zeros go right after the sign: "1e+20" becomes "1e+020".
  text.insert(e + 2, 3 - digits, '0');
  // Takes away at most one padding character for each digit added, and stops once the text is back
  // at its width. For "%12.3e" of 1.5 the inserted zero makes 13 characters, so one leading space
  // goes. A width of 0 skips the loop, which also protects the sign space of "% e".
  for (size_t extra = 3 - digits; extra > 0 && width > 0 && static_cast<int>(text.size()) > width;
       --extra) {
    if (left && text.back() == ' ') {
      text.pop_back();
    } else if (text.front() == ' ') {
      text.erase(0, 1);
    } else {
      // Zero padding sits after the sign. A zero is removed only when another digit follows it, so
      // the digit before the point survives: "-001.500e+000" becomes "-01.500e+000".
      const size_t sign = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
      if (text.size() > sign + 1 && text[sign] == '0' && text[sign + 1] >= '0' &&
          text[sign + 1] <= '9')
        text.erase(sign, 1);
      else
        break;
    }
  }
  return text;
}

// The kind, width and alignment repeat what the format text says, so that threeDigitExponent need
// not parse it. They must be kept in step with the text.
struct FloatFormat {
  const char* format;
  char kind;
  int width;
  bool left;
};

const FloatFormat kFloatFormats[] = {
    {"%.16g", 'g', 0, false},   {"%g", 'g', 0, false},        {"%.17g", 'g', 0, false},
    {"%G", 'G', 0, false},      {"%.3G", 'G', 0, false},      {"%#g", 'g', 0, false},
    {"%#.3g", 'g', 0, false},   {"%10.4g", 'g', 10, false},   {"%-14.4g", 'g', 14, true},
    {"%+.0g", 'g', 0, false},   {"%e", 'e', 0, false},        {"%E", 'E', 0, false},
    {"%.3e", 'e', 0, false},    {"%.0e", 'e', 0, false},      {"%#.0e", 'e', 0, false},
    {"%12.3e", 'e', 12, false}, {"%-12.3e", 'e', 12, true},   {"%012.3e", 'e', 12, false},
    {"%+e", 'e', 0, false},     {"% e", 'e', 0, false},       {"%-+13.5e", 'e', 13, true},
    {"%020.10e", 'e', 20, false}, {"%.20e", 'e', 0, false},   {"%f", 'f', 0, false},
    {"%.2f", 'f', 0, false},    {"%5.2f", 'f', 5, false},     {"%-10.2f", 'f', 10, true},
    {"%010.2f", 'f', 10, false}, {"%+.3f", 'f', 0, false},    {"% .1f", 'f', 0, false},
    {"%#.0f", 'f', 0, false},   {"%.0f", 'f', 0, false},      {"%F", 'F', 0, false},
    {"%.2lf", 'f', 0, false},   {"%.f", 'f', 0, false},       {"%.47f", 'f', 0, false},
    {"%a", 'a', 0, false},      {"%A", 'A', 0, false},        {"%.3a", 'a', 0, false},
    {"%015a", 'a', 15, false},
};

// Chosen for the edges: both zeros, the smallest subnormal, the largest double, exact ties such as
// 0.5 and 2.5, and 999999.5, which six digits round up to 1e+06 and so push %g into exponent form.
double floatValues[] = {0.0, -0.0, 1.0, -1.0, 1e20, 1500.0, 1e-5, 123456789.123, 1e100, 1e-100,
                        1e300, 5e-324, DBL_MAX, DBL_MIN, 0.1, 2.5, -2.5, 0.5, 1e16, 9.999999e-5,
                        123456.5, 999999.5, 0.000123456789, -7.25e-200, HUGE_VAL, -HUGE_VAL,
                        std::nan(""), -std::nan("")};

TEST(WideSprintf, FloatsMatchGlibcWithThreeDigitExponents) {
  std::vector<double> values(std::begin(floatValues), std::end(floatValues));
  // Adds the library's own missing and NaN bit patterns, which must print just as glibc prints
  // those bits.
  values.push_back(doubleFromBits(TextNumbers::missingDoubleBits));
  values.push_back(doubleFromBits(TextNumbers::nanDoubleBits));
  for (const FloatFormat& f : kFloatFormats) {
    const std::u16string format = widen(f.format);
    for (const double v : values) {
      // Room for the longest result here: DBL_MAX under "%.47f" takes 309 digits, the point and 47
      // decimals.
      char expected[512];
      std::snprintf(expected, sizeof expected, f.format, v);
      const std::string want = threeDigitExponent(expected, f.kind, f.width, f.left);
      char16_t got[512];
      const int n = wideSprintf(got, 512, format.c_str(), v);
      EXPECT_EQ(narrow(got), want) << f.format << " of " << expected;
      EXPECT_EQ(n, static_cast<int>(want.size())) << f.format << " of " << expected;
    }
  }
}

// The fast path of plain conversions against glibc on random doubles of every magnitude.
TEST(WideSprintf, RandomDoublesMatchGlibc) {
  // The fixed seed gives the same doubles on every run, so a failure can be repeated.
  std::mt19937_64 random(99);
  const FloatFormat formats[] = {{"%.16g", 'g', 0, false}, {"%.17g", 'g', 0, false},
                                 {"%.6e", 'e', 0, false},  {"%.3f", 'f', 0, false},
                                 {"%G", 'G', 0, false},    {"%.0e", 'e', 0, false}};
  for (int i = 0; i < 50000; ++i) {
    // Random bits, not random numbers, spread the values over all exponents and can also give
    // subnormals, infinities and NaNs.
    const double v = doubleFromBits(random());
    for (const FloatFormat& f : formats) {
      char expected[512];
      std::snprintf(expected, sizeof expected, f.format, v);
      char16_t got[512];
      wideSprintf(got, 512, widen(f.format).c_str(), v);
      // ASSERT stops at the first mismatch; otherwise one fault could report up to 300000 times.
      ASSERT_EQ(narrow(got), threeDigitExponent(expected, f.kind, 0, false)) << f.format;
    }
  }
}

TEST(WideSprintf, ExponentExamples) {
  const struct {
    const char16_t* format;
    double value;
    const char* want;
  } cases[] = {
      {u"%.16g", 1e20, "1e+020"},          {u"%e", 1500.0, "1.500000e+003"},
      {u"%.16g", 1e100, "1e+100"},         {u"%.3e", 1e-300, "1.000e-300"},
      {u"%.16g", 1e-5, "1e-005"},         {u"%.16g", 1.5e-7, "1.5e-007"},
      {u"%.16g", 0.1, "0.1"},              {u"%.16g", 12345.678, "12345.678"},
      {u"%g", 1e-5, "1e-005"},             {u"%E", -2.5e-7, "-2.500000E-007"},
      {u"%12.3e", 1.5, "  1.500e+000"},    {u"%-12.3e|", 1.5, "1.500e+000  |"},
      {u"%012.3e", -1.5, "-01.500e+000"},  {u"%.16g", 1.7976931348623157e308, "1.797693134862316e+308"},
  };
  for (const auto& c : cases) {
    char16_t buffer[64];
    wideSprintf(buffer, c.format, c.value);
    EXPECT_EQ(narrow(buffer), c.want) << narrow(c.format);
  }
  char16_t buffer[64];
  EXPECT_EQ(wideSprintf(buffer, u"%.*e", 3, 1500.0), 10);
  EXPECT_EQ(narrow(buffer), "1.500e+003");
  // A negative width argument means left alignment in a field of 8, and 2.25 is a tie that rounds
  // to the even 2.2. With the bar that makes 9 units.
  EXPECT_EQ(wideSprintf(buffer, u"%*.*f|", -8, 1, 2.25), 9);
  EXPECT_EQ(narrow(buffer), "2.2     |");
  EXPECT_EQ(wideSprintf(buffer, u"%Le", 1500.0L), 13);
  EXPECT_EQ(narrow(buffer), "1.500000e+003");
}

struct IntFormat {
  const char* format;
  long long value;
};

TEST(WideSprintf, IntegersMatchGlibc) {
  const IntFormat cases[] = {
      {"%u", 4294967295LL}, {"%u", 0},      {"%d", -5},        {"%i", 2147483647},
      {"%5d|", 42},         {"%-5d|", 42},  {"%05d", -42},     {"%+d", 7},
      {"% d", 7},           {"%.3d", 5},    {"%x", 255},       {"%#X", 255},
      {"%o", 8},            {"%#o", 8},     {"%hhd", 300},     {"%hu", 70000},
      {"%8.3x", 10},
  };
  for (const IntFormat& c : cases) {
    char expected[64];
    // The cast turns 4294967295 into -1, whose bits %u prints as 4294967295 again. The short forms
    // cut the value: %hhd of 300 prints 44 and %hu of 70000 prints 4464.
    std::snprintf(expected, sizeof expected, c.format, static_cast<int>(c.value));
    char16_t got[64];
    const int n = wideSprintf(got, 64, widen(c.format).c_str(), static_cast<int>(c.value));
    EXPECT_EQ(narrow(got), expected) << c.format;
    EXPECT_EQ(n, static_cast<int>(std::strlen(expected)));
  }
  // The extremes of 64 bits: INT64_MIN has no positive counterpart, and -1 read as unsigned is
  // 18446744073709551615.
  const long long wide[] = {0, -1, INT64_MIN, INT64_MAX, 1234567890123LL};
  for (const long long v : wide) {
    char expected[64];
    char16_t got[64];
    std::snprintf(expected, sizeof expected, "%lld", v);
    wideSprintf(got, u"%lld", v);
    EXPECT_EQ(narrow(got), expected);
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
    wideSprintf(got, u"%llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(narrow(got), expected);
    std::snprintf(expected, sizeof expected, "%20lx|", static_cast<unsigned long>(v));
    wideSprintf(got, u"%20lx|", static_cast<unsigned long>(v));
    EXPECT_EQ(narrow(got), expected);
  }
  char16_t got[64];
  wideSprintf(got, u"%zu %jd %td", size_t(12), intmax_t(-3), ptrdiff_t(9));
  EXPECT_EQ(narrow(got), "12 -3 9");
}

TEST(WideSprintf, TextAndLiteralUnits) {
  char16_t buffer[64];
  // The result counts 16-bit units, so the euro sign is one and the text makes 8.
  EXPECT_EQ(wideSprintf(buffer, u"%.2f \u20ac %%", 1.5), 8);
  EXPECT_EQ(std::u16string(buffer), u"1.50 \u20ac %");
  // Here %s takes 16-bit text. Widths and precisions count its units too: %5s pads "ab" with three
  // spaces and %.2s cuts "xyz" to "xy".
  EXPECT_EQ(wideSprintf(buffer, u"[%s|%5s|%-3c|%.2s]", u"\u00e9t\u00e9", u"ab", u'x', u"xyz"), 18);
  EXPECT_EQ(std::u16string(buffer), u"[\u00e9t\u00e9|   ab|x  |xy]");
  wideSprintf(buffer, u"%s", static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(narrow(buffer), "(null)");
}

TEST(WideSprintf, SmallBuffersAndRefusedFormats) {
  char16_t small[4];
  // Four units hold three characters and the terminator. A result that does not fit returns -1 but
  // leaves the terminated beginning in the buffer.
  EXPECT_EQ(wideSprintf(small, u"%.16g", 12345.678), -1);
  EXPECT_EQ(std::u16string(small), u"123");
  EXPECT_EQ(wideSprintf(small, u"%u", 123u), 3);
  EXPECT_EQ(wideSprintf(small, u"%s", u"abcdef"), -1);
  EXPECT_EQ(std::u16string(small), u"abc");
  char16_t buffer[32];
  EXPECT_EQ(wideSprintf(static_cast<char16_t*>(buffer), 0, u"%d", 1), -1);  // not the array form
  EXPECT_EQ(wideSprintf(nullptr, 5, u"%d", 1), -1);
  // A huge width cannot run past the buffer.
  EXPECT_EQ(wideSprintf(buffer, u"%100000d", 1), -1);
  // The padding fills the buffer up to the last unit, which is kept for the terminator.
  EXPECT_EQ(std::char_traits<char16_t>::length(buffer), 31u);
  // Passed as the argument of each refused format, so a %n that was carried out would show as a
  // changed value at the end.
  int n = 0;
  for (const char16_t* format : {u"%n", u"%k", u"abc%", u"%Ld", u"%hf", u"%99999999999d",
                                 u"%lls"}) {
    buffer[0] = u'x';
    EXPECT_EQ(wideSprintf(buffer, format, &n), -1) << narrow(format);
    // A refused format empties the buffer, unlike a result that is too long. Even "abc%" leaves
    // none of its valid first part.
    EXPECT_EQ(buffer[0], 0);
  }
  EXPECT_EQ(n, 0);
}

// Precisions far beyond what a double holds (a float pattern of a graph may ask for one) are
// answered without building a text of that length.
TEST(WideSprintf, HugePrecisions) {
  char16_t buffer[64];
  char expected[64];
  // The double nearest 0.1 has 55 significant digits and %g drops trailing zeros, so a precision
  // of 1000 already gives the whole text, 57 characters, and a larger one adds nothing.
  std::snprintf(expected, sizeof expected, "%.1000g", 0.1);
  EXPECT_EQ(wideSprintf(buffer, u"%.100000000g", 0.1), int(std::strlen(expected)));
  EXPECT_EQ(narrow(buffer), expected);
  EXPECT_EQ(wideSprintf(buffer, u"%.1000000000G", 1.5), 3);
  EXPECT_EQ(narrow(buffer), "1.5");
  // These forms keep trailing zeros, so the result could never fit in 64 units. They are refused
  // outright, and the literal x before "%.64f" is not kept either.
  for (const char16_t* format : {u"%.100000000f", u"%.100000000e", u"%.100000000a",
                                 u"%#.100000000g", u"x%.64f", u"%.100000000Lf"}) {
    buffer[0] = u'x';
    // The unit before the final letter tells whether the format has an L. The argument type must
    // match it, because a double read as a long double is undefined behaviour.
    const int n = format[std::char_traits<char16_t>::length(format) - 2] == u'L'
                      ? wideSprintf(buffer, format, 1.5L)
                      : wideSprintf(buffer, format, 1.5);
    EXPECT_EQ(n, -1) << narrow(format);
    EXPECT_EQ(buffer[0], 0) << narrow(format);
  }
  // The longest precision that can still fit is formatted as usual.
  EXPECT_EQ(wideSprintf(buffer, u"%.61f", 0.5), 63);
}

// A process locale with a decimal comma changes neither the point nor the digits.
TEST(WideSprintf, IgnoresTheProcessLocale) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("locale"));
  const int rc = testsupport::run({"localedef", "-i", "de_DE", "-f", "UTF-8",
                                   dir + "/de_DE.UTF-8"});
  if (rc != 0) GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  // glibc looks for locales in this folder, so the variable must be set before setlocale is
  // called.
  setenv("LOCPATH", dir.toLocal8Bit().constData(), 1);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char check[16];
  std::snprintf(check, sizeof check, "%5.2f", 1.5);
  EXPECT_STREQ(check, " 1,50");  // the locale is really in force
  char16_t buffer[64];
  wideSprintf(buffer, u"%5.2f", 1.5);
  const std::string plain = narrow(buffer);
  // The unknown flag comes last on purpose: it empties the whole result, including the two valid
  // conversions before it.
  wideSprintf(buffer, u"%+9.2e|%010.3f|%'g", 1234.5, -2.5, 0.25);
  const std::string padded = narrow(buffer);
  wideSprintf(buffer, u"%.16g", 0.5);
  const std::string general = narrow(buffer);
  // The texts were copied into strings first, so the locale can be put back before the
  // comparisons, and a failed one cannot leave the comma in force for later tests.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(plain, " 1.50");
  EXPECT_EQ(general, "0.5");
  EXPECT_EQ(padded, "");  // "'" is no flag of ours: refused
  wideSprintf(buffer, u"%+9.2e|%010.3f", 1234.5, -2.5);
  // The first field needs 10 units and overruns its width of 9, so nothing is cut. The second puts
  // its zeros between the sign and the digits to reach 10.
  EXPECT_EQ(narrow(buffer), "+1.23e+003|-00002.500");
}

}  // namespace
