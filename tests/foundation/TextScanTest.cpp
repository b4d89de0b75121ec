// The SSE2 scans against their portable twins: every length from 1 to 40 units, every start
// within a 16-byte line and odd byte addresses, targets at every position, none, several, and
// units that only look like targets (bytes swapped, one byte equal); the switch that sends
// every caller down the portable road.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/TextScan.h"

namespace {

// ---------------------------------------------------------------------------------------------
// findAny

struct FindCase {
  const char* name;
  char16_t targets[4];
  // Units that are no target (near misses among them), the filler of every text.
  std::vector<char16_t> others;
};

class TextScanFind : public testing::TestWithParam<FindCase> {};

// Copies units to a byte address that is byteOffset past a 16-byte boundary; the unit just past
// the end is a target, so a scan that reads beyond its range answers wrongly.
struct Placed {
  alignas(16) unsigned char bytes[2 * 64 + 32];
  const unsigned char* at(const std::u16string& units, int byteOffset, char16_t beyond) {
    std::memset(bytes, 0xAB, sizeof bytes);
    unsigned char* p = bytes + byteOffset;
    for (size_t i = 0; i < units.size(); ++i) {
      p[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
      p[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    p[2 * units.size()] = static_cast<unsigned char>(beyond & 0xFF);
    p[2 * units.size() + 1] = static_cast<unsigned char>(beyond >> 8);
    return p;
  }
};

size_t expectedFind(const std::u16string& u, const char16_t* t) {
  for (size_t i = 0; i < u.size(); ++i)
    if (u[i] == t[0] || u[i] == t[1] || u[i] == t[2] || u[i] == t[3]) return i;
  return u.size();
}

TEST_P(TextScanFind, SameIndexAsThePortableScan) {
  const FindCase& c = GetParam();
  const char16_t* t = c.targets;
  Placed placed;
  int checked = 0;
  // what() says which text failed; it is built only then.
  const auto check = [&](const std::u16string& units, const auto& what) {
    const size_t want = expectedFind(units, t);
    for (int byteOffset = 0; byteOffset < 32; ++byteOffset) {
      const unsigned char* p = placed.at(units, byteOffset, t[0]);
      const size_t portable = TextScan::findAnyPortable(p, units.size(), t[0], t[1], t[2], t[3]);
      const size_t sse2 = TextScan::findAnySse2(p, units.size(), t[0], t[1], t[2], t[3]);
      if (portable != want || sse2 != want) {
        ADD_FAILURE() << what() << ", length " << units.size() << ", byte offset " << byteOffset << ": expected "
                      << want << ", portable " << portable << ", sse2 " << sse2;
        return false;
      }
      ++checked;
    }
    return true;
  };
  for (size_t n = 1; n <= 40; ++n) {
    for (const char16_t filler : c.others)
      if (!check(std::u16string(n, filler), [&] { return "only unit " + std::to_string(filler); })) return;
    // Near misses everywhere, no target.
    std::u16string misses(n, 0);
    for (size_t i = 0; i < n; ++i) misses[i] = c.others[i % c.others.size()];
    if (!check(misses, [] { return std::string("near misses"); })) return;
    for (size_t k = 0; k < n; ++k)
      for (int ti = 0; ti < 4; ++ti) {
        std::u16string one = misses;
        one[k] = t[ti];
        if (!check(one, [&] { return "target " + std::to_string(ti) + " at " + std::to_string(k); })) return;
        // Several: a second target behind the first, at every later place.
        for (size_t k2 = k + 1; k2 < n; ++k2) {
          std::u16string two = one;
          two[k2] = t[(ti + 1) % 4];
          if (!check(two, [&] { return "targets at " + std::to_string(k) + " and " + std::to_string(k2); })) return;
        }
      }
  }
  EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextScanFind,
    testing::Values(
        // A field of the parser: separator, CR, LF, NUL; 0x2C00 is the separator's bytes swapped.
        FindCase{"field", {u',', 0x0D, 0x0A, 0}, {u'a', 0x2C00, 0x2C2C, 0x0D0A, 0x0100, u' '}},
        // A qualified field with line ends as text: three targets, one repeated.
        FindCase{"qualified", {u'"', 0x0D, 0x0D, 0}, {u'x', 0x0A, 0x2200, 0x220D, 0xFFFF}},
        // The writer's qualifier count: one target four times.
        FindCase{"one_target", {u'\'', u'\'', u'\'', u'\''}, {u'"', 0x2700, 0x2727 ^ 0x0100, 0x00E9}},
        // Units with the high bit set, where a signed compare would go wrong.
        FindCase{"high_units", {0xFFFF, 0x8000, 0xD800, 0x00FF}, {0x7FFF, 0xFF00, 0x8001, 0xDC00, 0x00FE, 0xFEFF}}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(TextScanFind, EmptyRangeFindsNothing) {
  const char16_t u = u',';
  EXPECT_EQ(TextScan::findAnySse2(&u, 0, u',', u',', u',', u','), 0u);
  EXPECT_EQ(TextScan::findAnyPortable(&u, 0, u',', u',', u',', u','), 0u);
}

// ---------------------------------------------------------------------------------------------
// toUtf8

struct Utf8Case {
  const char* name;
  std::u16string text;
  const char* expected;  // hex of the whole text's bytes
};

std::string hexOf(const unsigned char* b, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

class TextScanUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(TextScanUtf8, WholeTextBytes) {
  const Utf8Case& c = GetParam();
  std::vector<unsigned char> out(4 * c.text.size() + 4);
  for (const bool sse2 : {false, true}) {
    size_t written = 0;
    const size_t used = sse2 ? TextScan::toUtf8Sse2(c.text.data(), c.text.size(), out.data(), out.size() - 3, &written)
                             : TextScan::toUtf8Portable(c.text.data(), c.text.size(), out.data(), out.size() - 3, &written);
    EXPECT_EQ(used, c.text.size()) << c.name << " sse2 " << sse2;
    EXPECT_EQ(hexOf(out.data(), written), c.expected) << c.name << " sse2 " << sse2;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextScanUtf8,
    testing::Values(Utf8Case{"ascii", u"a,b\r\n", "61 2c 62 0d 0a"},
                    Utf8Case{"two_and_three_bytes", u"\u00e9\u20ac", "c3 a9 e2 82 ac"},
                    Utf8Case{"pair", u"x\U0001F600", "78 f0 9f 98 80"},
                    Utf8Case{"lone_high_at_end", u"x\xD83D", "78 ef bf bd"},
                    Utf8Case{"lone_low_then_high_low", u"\xDE00\xD83D\xDE00", "ef bf bd f0 9f 98 80"},
                    Utf8Case{"high_high_low", u"\xD83D\xD83D\xDE00", "ef bf bd f0 9f 98 80"},
                    Utf8Case{"nul_and_7f_80", std::u16string(u"\u0000\u007f\u0080", 3), "00 7f c2 80"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// Texts of 1 to 40 units with a character that is not ASCII (of each width, pairs and lone
// surrogates) at every position, from every start within a 16-byte line, converted whole and
// with every limit that cuts them: both scans consume, write and stop alike.
TEST(TextScanUtf8, SameBytesAndStopsAsThePortableScan) {
  static const std::u16string kSpecials[] = {u"\u00e9", u"\u20ac", u"\U0001F600", u"\xD83D", u"\xDE00", u"\u0080",
                                              u"\u07ff", u"\uffff"};
  // Limits around the 16-byte blocks, and one above the whole text.
  static const size_t kLimits[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 18, 31, 32, 33, 1000};
  alignas(16) char16_t input[64 + 8];
  std::vector<unsigned char> out(4 * 64 + 64);
  // Every part that consecutive calls give, as a writer that hands each one over: its units
  // consumed, then its bytes.
  const auto parts = [&](bool sse2, const char16_t* in, size_t n, size_t limit) {
    std::vector<size_t> all;
    for (size_t i = 0; i < n;) {
      size_t written = 0;
      const size_t used = sse2 ? TextScan::toUtf8Sse2(in + i, n - i, out.data(), limit, &written)
                               : TextScan::toUtf8Portable(in + i, n - i, out.data(), limit, &written);
      if (used == 0) return std::vector<size_t>{size_t(-1)};
      all.push_back(used);
      all.insert(all.end(), out.begin(), out.begin() + std::ptrdiff_t(written));
      i += used;
    }
    return all;
  };
  int checked = 0;
  const auto compare = [&](const std::u16string& text, const auto& what) {
    for (int start = 0; start < 8; ++start) {
      char16_t* in = input + start;
      std::memcpy(in, text.data(), text.size() * sizeof(char16_t));
      for (const size_t limit : kLimits) {
        const std::vector<size_t> portable = parts(false, in, text.size(), limit);
        if (parts(true, in, text.size(), limit) != portable || portable == std::vector<size_t>{size_t(-1)}) {
          ADD_FAILURE() << what() << ", length " << text.size() << ", start " << start << ", limit " << limit;
          return false;
        }
        ++checked;
      }
    }
    return true;
  };
  for (size_t n = 1; n <= 40; ++n) {
    const std::u16string plain(n, u'a');
    if (!compare(plain, [] { return std::string("ascii"); })) return;
    for (const std::u16string& special : kSpecials)
      for (size_t k = 0; k + special.size() <= n; ++k) {
        std::u16string one = plain;
        one.replace(k, special.size(), special);
        if (!compare(one, [&] { return "one special at " + std::to_string(k); })) return;
        // A second one further on: a run of ASCII between them, or none.
        for (size_t k2 = k + special.size(); k2 < n; k2 += 3) {
          std::u16string two = one;
          two[k2] = u'\u00e9';
          if (!compare(two, [&] { return "specials at " + std::to_string(k) + " and " + std::to_string(k2); })) return;
        }
      }
  }
  EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------------------------
// The switch

TEST(TextScanSwitch, SendsEveryCallerDownThePortableRoad) {
  // Set from the environment when the library loaded (every test leaves it as it found it).
  const char* env = std::getenv("TARVELIN_PORTABLE_SCANS");
  EXPECT_EQ(TextScan::portable(), env != nullptr && std::string(env) == "1");
  const bool before = TextScan::portable();
  TextScan::setPortable(true);
  EXPECT_TRUE(TextScan::portable());
  const std::u16string text = u"abcdefghijklmnopqrstuvw,xyz";
  EXPECT_EQ(TextScan::findAny(text.data(), text.size(), u',', 0x0D, 0x0A, 0), 23u);
  TextScan::setPortable(false);
  EXPECT_FALSE(TextScan::portable());
  EXPECT_EQ(TextScan::findAny(text.data(), text.size(), u',', 0x0D, 0x0A, 0), 23u);
  TextScan::setPortable(before);
}

}  // namespace
