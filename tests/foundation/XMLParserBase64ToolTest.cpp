/*
 * Checks Base64 encoding and decoding against fixed texts, and against each other with seeded
 * random bytes. The static calls compute sizes or decode into storage the caller supplies, while a
 * tool object hands back pointers that the tests read and do not free. An encoded text stays in
 * the tool's buffer, which the copy test inspects directly. Error variables start at a code
 * unrelated to Base64, so a call that forgets to set them fails the comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "foundation/XMLParserBase64Tool.h"
#include "tests/foundation/XMLTestUtil.h"

using xmltest::S;

namespace {

struct EncodeCase {
  const char* bytes;
  bool formatted;
  const char* expected;
};

TEST(XMLBase64Encode, KnownTexts) {
  const EncodeCase cases[] = {
      {"", false, ""},
      {"a", false, "YQ=="},
      {"ab", false, "YWI="},
      {"abc", false, "YWJj"},
      {"abcd", false, "YWJjZA=="},
      {"\xff\xfe\x00", false, "//4A"},
  };
  XMLParserBase64Tool tool;
  for (const EncodeCase& c : cases) {
    // The three-byte case contains a zero byte, where strlen would stop at 2, so its length is
    // given by hand. The bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, which is
    // "//4A" without padding.
    const int n = c.bytes[0] == '\xff' ? 3 : int(strlen(c.bytes));
    XMLSTR out = tool.encode(reinterpret_cast<const unsigned char*>(c.bytes), n, c.formatted);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(S(out), c.expected) << c.bytes;
  }
}

// A line of 72 characters is 18 groups of 4, which stand for 54 input bytes. The counts lie just
// around one and two full lines, where an off-by-one in the break logic would show.
TEST(XMLBase64Encode, FormattedBreaksEvery72Characters) {
  XMLParserBase64Tool tool;
  std::vector<unsigned char> bytes(200);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  for (int count : {51, 52, 53, 54, 55, 106, 108, 109, 200}) {
    const std::string out = S(tool.encode(bytes.data(), count, 1));
    size_t lines = 0, pos = 0, start = 0;
    while ((pos = out.find('\n', start)) != std::string::npos) {
      EXPECT_EQ(pos - start, 72u) << count;
      start = pos + 1;
      ++lines;
    }
    // Groups are rounded up, so a partial group can complete a line: 51 bytes make 17 groups and
    // no break, 52 make 18 groups and one break, 200 make 67 groups and three breaks.
    EXPECT_EQ(lines, size_t((count + 2) / 3 / 18)) << count;
    // 54 bytes end exactly on a line break.
    if (count % 54 == 0) {
      EXPECT_EQ(out.back(), '\n') << count;
    }
    // The reserved length covers the text and its terminator.
    EXPECT_GE(XMLParserBase64Tool::encodeLength(count, 1), int(out.size()) + 1) << count;
  }
}

// The unformatted length is ((n - 1) / 3) * 4 + 5, that is 4 characters per started group plus the
// terminator. Integer division turns -1 / 3 into 0, so even empty input reserves 5. Formatting
// adds one for each full line.
TEST(XMLBase64Encode, EncodeLengthFormula) {
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(0), 5);
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(1), 5);
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(3), 5);
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(4), 9);
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(54, 1), 73 + 1);
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(108, 1), ((108 - 1) / 3) * 4 + 5 + 2);
  // 53 bytes make 18 groups, the last one partial, and end with a line feed too.
  EXPECT_EQ(XMLParserBase64Tool::encodeLength(53, 1), ((53 - 1) / 3) * 4 + 5 + 1);
}

// Blanks, tabs and line breaks are skipped before counting. A length that is no multiple of 4
// still yields a size, 3 for five characters, while an illegal character yields 0. U+0141 has the
// low byte of 'A', so it catches a lookup that cuts characters to 8 bits.
TEST(XMLBase64DecodeSize, CountsAndWarnings) {
  struct Case {
    const char16_t* text;
    int size;
    XMLError err;
  } cases[] = {
      {u"YQ==", 1, eXMLErrorNone},
      {u"YWI=", 2, eXMLErrorNone},
      {u"YWJj", 3, eXMLErrorNone},
      {u"YWJjZ", 3, eXMLErrorBase64DataSizeIsNotMultipleOf4},
      {u"Y Q==", 1, eXMLErrorNone},
      {u"YW\r\nJj\t", 3, eXMLErrorNone},
      {u"YQ*=", 0, eXMLErrorBase64DecodeIllegalCharacter},
      {u"YQ\u0141=", 0, eXMLErrorBase64DecodeIllegalCharacter},
      {u"", 0, eXMLErrorNone},
  };
  for (const Case& c : cases) {
    XMLError err = eXMLErrorCannotWriteFile;
    EXPECT_EQ(XMLParserBase64Tool::decodeSize(c.text, &err), c.size) << S(c.text);
    EXPECT_EQ(err, c.err) << S(c.text);
  }
  EXPECT_EQ(XMLParserBase64Tool::decodeSize(nullptr, nullptr), 0);
}

// The result is 2 when exactly the requested size was decoded, 1 when the text ran out first and 0
// for an illegal character or too small a buffer. Bytes decoded before the failure remain in the
// output, as the prefixes show.
TEST(XMLBase64DecodeStatic, ResultsAndErrors) {
  struct Case {
    const char16_t* text;
    int size;
    unsigned char result;
    XMLError err;
    const char* bytes;  // expected prefix written
  } cases[] = {
      {u"YQ==", 1, 2, eXMLErrorNone, "a"},
      {u"Y Q==", 1, 2, eXMLErrorNone, "a"},
      {u"YWJj", 3, 2, eXMLErrorNone, "abc"},
      {u"YWI=", 2, 2, eXMLErrorNone, "ab"},
      {u"YWJj", 2, 0, eXMLErrorBase64DecodeBufferTooSmall, "ab"},
      {u"YWJj", 1, 0, eXMLErrorBase64DecodeBufferTooSmall, "a"},
      {u"YWJjYQ==", 3, 0, eXMLErrorBase64DecodeBufferTooSmall, "abc"},
      {u"YQ==", 2, 1, eXMLErrorBase64DecodeTruncatedData, "a"},
      {u"YWJ", 3, 1, eXMLErrorBase64DecodeTruncatedData, "ab"},
      {u"Y", 3, 1, eXMLErrorBase64DecodeTruncatedData, ""},
      {u"YW*j", 3, 0, eXMLErrorBase64DecodeIllegalCharacter, "a"},
      {u"", 0, 2, eXMLErrorNone, ""},
      {u"====", 0, 2, eXMLErrorNone, ""},
  };
  for (const Case& c : cases) {
    unsigned char out[8] = {0};
    XMLError err = eXMLErrorCannotWriteFile;
    EXPECT_EQ(XMLParserBase64Tool::decode(c.text, out, c.size, &err), c.result) << S(c.text);
    EXPECT_EQ(err, c.err) << S(c.text);
    EXPECT_EQ(memcmp(out, c.bytes, strlen(c.bytes)), 0) << S(c.text);
  }
}

TEST(XMLBase64DecodeTool, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  XMLParserBase64Tool enc, dec;
  for (int n = 0; n < 300; n += 1 + n / 10) {
    // One spare byte keeps data() usable when n is 0.
    std::vector<unsigned char> bytes(size_t(n) + 1);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    for (char formatted : {char(0), char(1)}) {
      XMLSTR text = enc.encode(bytes.data(), n, formatted);
      int size = -1;
      XMLError err = eXMLErrorCannotWriteFile;
      unsigned char* out = dec.decode(text, &size, &err);
      // An empty text decodes to a null pointer, whereas a null text gives a non-null result of
      // size 0, as the next test checks.
      if (n == 0) {
        EXPECT_EQ(out, nullptr);  // nothing to decode
        continue;
      }
      ASSERT_NE(out, nullptr) << n;
      EXPECT_EQ(err, eXMLErrorNone);
      ASSERT_EQ(size, n);
      EXPECT_EQ(memcmp(out, bytes.data(), size_t(n)), 0) << n;
    }
  }
}

TEST(XMLBase64DecodeTool, NullIllegalAndPadsBeforeBlanks) {
  XMLParserBase64Tool tool;
  int size = -1;
  XMLError err = eXMLErrorCannotWriteFile;
  unsigned char* out = tool.decode(nullptr, &size, &err);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(err, eXMLErrorNone);

  EXPECT_EQ(tool.decode(u"YQ*=", &size, &err), nullptr);
  EXPECT_EQ(err, eXMLErrorBase64DecodeIllegalCharacter);

  // Pads followed by a blank count in the size step; only the decoded byte is reported.
  out = tool.decode(u"YQ== ", &size, &err);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(out[0], 'a');
}

TEST(XMLBase64Tool, CopiesOwnTheirBuffers) {
  XMLParserBase64Tool a;
  a.encode(reinterpret_cast<const unsigned char*>("abc"), 3);
  {
    // The inner scope destroys both copies before a is read again, so a shared buffer would show
    // up as a damaged text in a.
    XMLParserBase64Tool b(a);
    XMLParserBase64Tool c;
    c = a;
    EXPECT_NE(b.buffer, a.buffer);
    EXPECT_NE(c.buffer, a.buffer);
    EXPECT_EQ(S(static_cast<XMLCSTR>(b.buffer)), "YWJj");
  }
  EXPECT_EQ(S(static_cast<XMLCSTR>(a.buffer)), "YWJj");
  a.freeBuffer();
  EXPECT_EQ(a.buffer, nullptr);
  EXPECT_EQ(a.capacity, 0);
}

}  // namespace
