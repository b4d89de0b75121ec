// The text encoders and the decoder name of the ANSI code page.

#include <QSettings>

#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>

#include "foundation/TextNumbers.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"

namespace {

// Checks the percent, XML and JSON encoders against tables of literal results, and backs two of
// them with a round trip through an independent decoder. The code page tests store a setting, ask
// currentACPName for the decoder name it leads to, and remove the setting afterwards. The last
// tests leave the setting alone: they open the names of the code page table with iconv and decode
// a few CP1252 bytes.
struct EncodeCase {
  const char* text;  // UTF-8
  const char* path;  // uriEncodePath of the UTF-8 bytes
  const char* query;  // uriEncode
  const char* form;  // urlEncodeText
};

// The three encoders differ in two characters. Only the path form keeps '/', and only the form
// encoding writes a space as '+'. A literal '+' becomes %2B in all three, so it cannot be mistaken
// for a space.
TEST(PercentEncoding, Table) {
  const EncodeCase cases[] = {
      {"a/b c", "a/b%20c", "a%2Fb%20c", "a%2Fb+c"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"", "", "", ""},
      {"100%+=&?#", "100%25%2B%3D%26%3F%23", "100%25%2B%3D%26%3F%23", "100%25%2B%3D%26%3F%23"},
      {"\x7F\x01", "%7F%01", "%7F%01", "%7F%01"},
      {"\xE2\x82\xAC/x", "%E2%82%AC/x", "%E2%82%AC%2Fx", "%E2%82%AC%2Fx"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(uriEncodePath(QByteArray(c.text)), QByteArray(c.path));
    EXPECT_EQ(uriEncode(text), QByteArray(c.query));
    EXPECT_EQ(urlEncodeText(text), QString::fromLatin1(c.form));
  }
  // Every byte that is not unreserved is escaped, including those above 127.
  QByteArray all;
  for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
  const QByteArray encoded = uriEncodePath(all);
  // An escaped byte takes three characters and a kept one takes one, so each kept byte saves two.
  // Kept are 52 letters, 10 digits, the four marks - . _ ~ and the slash, 67 in all, which gives
  // 768 - 134 = 634.
  EXPECT_EQ(encoded.size(), 256 * 3 - 2 * (26 + 26 + 10 + 4 + 1));
  EXPECT_EQ(QByteArray::fromPercentEncoding(encoded), all);
}

// Only spaces at the start and end become &#32;, inner ones stay. Quotes and '>' are left as they
// are, so the result suits element content but not attribute values. Escaping twice changes the
// text, as "&lt;" turning into "&amp;lt;" shows.
TEST(XmlEscape, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" ", "&#32;"},
      {"  ", "&#32;&#32;"},
      {"a<b&c", "a&lt;b&amp;c"},
      {" a b ", "&#32;a b&#32;"},
      {"&lt;", "&amp;lt;"},
      {"a>b\"c'", "a>b\"c'"},
      {"", ""},
      {"\xC3\xA9 ", "\xC3\xA9&#32;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xmlEscapeText(QString::fromUtf8(c.first)), QString::fromUtf8(c.second)) << c.first;
}

TEST(JsonEscape, Table) {
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("\\\""), QStringLiteral("\\\\\\\"")},
      {QStringLiteral("a\nb\tc\r"), QStringLiteral("a\\nb\\tc\\r")},
      {QStringLiteral("\b\f"), QStringLiteral("\\b\\f")},
      {QString(QChar(0)), QStringLiteral("\\u0000")},
      {QStringLiteral("\x01\x1f"), QStringLiteral("\\u0001\\u001f")},
      {QStringLiteral("\x7f/\u00e9\u20ac"), QStringLiteral("\x7f/\u00e9\u20ac")},
      {QString(), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscapeText(c.first), c.second) << c.first.toStdString();
}

// What a JSON reader makes of the escaped text is the text itself, for every unit up to 0x7F
// and a few beyond.
TEST(JsonEscape, PythonJsonReadsItBack) {
  QString text;
  for (int u = 0; u < 0x80; ++u) text.append(QChar(u));
  text.append(QStringLiteral("\u00e9\u20ac\U0001F600"));
  const QString dir = testsupport::makeTempDir();
  const QString json = dir + "/in.json";
  // jsonEscapeText adds no surrounding quotes, so they are put on here to make the file a complete
  // JSON string.
  ASSERT_TRUE(testsupport::writeFile(json, ("\"" + jsonEscapeText(text) + "\"").toUtf8()));
  QByteArray out;
  // Needs python3. Its json module refuses raw control characters inside strings, so a missed
  // escape ends in a nonzero exit code. The answer is written as UTF-16 bytes to the binary
  // stream, which keeps the zero and the line ends intact.
  const int rc = testsupport::run(
      {"python3", "-c",
       "import json,sys; s=json.load(open(sys.argv[1],encoding='utf-8')); "
       "sys.stdout.buffer.write(s.encode('utf-16-le','surrogatepass'))",
       json},
      &out);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(out.constData()), out.size() / 2),
            text);
}

class AnsiCodePage : public testing::Test {
 protected:
  // Removes the key rather than restoring an earlier value, so the setting is unset after each
  // test.
  void TearDown() override { store(nullptr); }
  // A null value removes the key, while an empty string is stored as such. The two lead to
  // different names.
  static void store(const char* value) {
    auto s = Settings::open();
    if (value)
      s->setValue(QStringLiteral("ansiCodePage"), QString::fromLatin1(value));
    else
      s->remove(QStringLiteral("ansiCodePage"));
    // Writes the change out at once, before currentACPName is asked for the name.
    s->sync();
  }
};

// An unset key falls back to CP1252, and blanks around the number are ignored, as " 932 " shows.
TEST_F(AnsiCodePage, NamesForTheSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "CP1252"},  {"1252", "CP1252"},     {"65001", "UTF-8"},     {"874", "CP874"},
      {"932", "SHIFT_JIS"}, {"936", "GBK"},         {"949", "UHC"},         {"950", "BIG5"},
      {"1250", "MS-EE"},    {"1251", "MS-CYRL"},    {"1253", "MS-GREEK"},   {"1254", "MS-TURK"},
      {"1255", "MS-HEBR"},  {"1256", "MS-ARAB"},    {"1257", "WINBALTRIM"}, {"1258", "WINDOWS-1258"},
      {"1361", "JOHAB"},    {"1200", "UTF-16LE"},   {"1201", "UTF-16BE"},   {"12000", "UTF-32LE"},
      {"12001", "UTF-32BE"}, {"20127", "US-ASCII"}, {"28591", "LATIN1"},    {"437", "IBM437"},
      {"850", "IBM850"},    {"866", "IBM866"},      {"51932", "EUC-JP"},    {"50221", "ISO-2022-JP"},
      {" 932 ", "SHIFT_JIS"},
  };
  for (const auto& c : cases) {
    store(c.first);
    EXPECT_EQ(currentACPName(), QString::fromLatin1(c.second)) << (c.first ? c.first : "(unset)");
  }
}

// The error comes back in place of a name, with the stored text quoted in it. An empty setting is
// an error, unlike an unset one.
TEST_F(AnsiCodePage, UnknownCodePageGivesTheErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "ERROR: Unknown Windows ANSI code page identifier (ACP=1)."},
      {"0", "ERROR: Unknown Windows ANSI code page identifier (ACP=0)."},
      {"cp1252", "ERROR: Unknown Windows ANSI code page identifier (ACP=cp1252)."},
      {"", "ERROR: Unknown Windows ANSI code page identifier (ACP=)."},
  };
  for (const auto& c : cases) {
    store(c.first);
    EXPECT_EQ(currentACPName(), QString::fromLatin1(c.second));
  }
}

// Every name of the table is one the decoder opens, and 1252 keeps 0x80-0x9F as the characters
// they stand for.
TEST(CodePageTable, EveryNameOpensInTheDecoder) {
  int rows = 0;
  std::set<uint32_t> codePages;
  // A row with code page 0 ends the table, so 0 can never be a real entry.
  for (const CodePageName* row = codePageTable(); row->codePage != 0; ++row, ++rows) {
    codePages.insert(row->codePage);
    iconv_t cd = iconv_open("UTF-16LE", row->name);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << row->codePage << " " << row->name;
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  // These bounds keep an empty or cut-off table from passing because the loop had little to check.
  // The second is lower since a code page may have several names.
  EXPECT_GT(rows, 150);
  EXPECT_GT(codePages.size(), 80u);
}

TEST(CodePageTable, WindowsAnsiDecodesEuroAndQuotes) {
  iconv_t cd = iconv_open("UTF-16LE", "CP1252");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char in[] = "\x80\x93\x94";
  char16_t out[8] = {};
  // iconv moves the pointers and lowers the counts it is given, so it gets copies and out can
  // still be read from its start.
  char* inp = in;
  char* outp = reinterpret_cast<char*>(out);
  // Three bytes, without the terminator of the literal. UTF-16LE output carries no byte order
  // mark, so the euro sign lands in out[0].
  size_t inLeft = 3, outLeft = sizeof out;
  ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  EXPECT_EQ(out[0], 0x20AC);
  EXPECT_EQ(out[1], 0x201C);
  EXPECT_EQ(out[2], 0x201D);
}

}  // namespace
