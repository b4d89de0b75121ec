/*
 * Runs a table of text cases through one parameterized test, where the operation in each case
 * selects the function to call and the shared checks follow the switch. List results are flattened
 * to a single text, so they fit the same table as trimming, file names and extensions. Null and
 * empty texts are kept apart throughout, because QString's comparison treats them as equal. Two
 * separate tests look at list details that the flattened form does not show directly.
 */
#include <gtest/gtest.h>

#include "engine/model/TextUtilities.h"

namespace {

enum class Op { Trim, TrimLeft, TrimRight, Ponctuation, Filename, AddCsv, FromXMLSL, FromXMLSV, ListRoundTrip };

struct TextCase {
  const char* name;
  Op op;
  QString input;
  // The expected text; for the list operations the entries joined by "|", a null entry shown
  // as "<null>".
  QString expected;
  // Needed beside the expected text, since comparing a null QString with an empty one succeeds.
  bool expectNull;
  // The result must be the argument itself, not a copy.
  bool expectShared;
};

QString showList(const QStringList& l) {
  QStringList shown;
  for (const QString& s : l) shown << (s.isNull() ? QStringLiteral("<null>") : s);
  // Starting from a non-null literal keeps the result non-null even when the join is empty, which
  // the list cases rely on with expectNull false.
  return QStringLiteral("") + shown.join(QLatin1Char('|'));
}

QStringList parseList(const QString& xml) {
  // The pointer from utf16() belongs to xml, so it is used only while xml is alive and unchanged.
  XMLNode l = XMLNode::parseString(reinterpret_cast<const char16_t*>(xml.utf16()), u"l");
  return fromXMLSL(l);
}

class TextUtilities : public testing::TestWithParam<TextCase> {};

TEST_P(TextUtilities, GivesTheExpectedText) {
  const TextCase& c = GetParam();
  QString result;
  switch (c.op) {
    case Op::Trim: result = myTrim(c.input); break;
    case Op::TrimLeft: result = myTrimLeft(c.input); break;
    case Op::TrimRight: result = myTrimRight(c.input); break;
    case Op::Ponctuation: result = removePonctuation(c.input); break;
    case Op::Filename: result = stringToFilename(c.input); break;
    case Op::AddCsv:
      // The function edits its argument in place, and the case itself is const, so it works on a
      // copy.
      result = c.input;
      addExtentionIfRequired(&result, QStringLiteral(".csv"));
      break;
    case Op::FromXMLSL: result = showList(parseList(c.input)); break;
    case Op::FromXMLSV: {
      XMLNode l = XMLNode::parseString(reinterpret_cast<const char16_t*>(c.input.utf16()), u"l");
      result = showList(QStringList(fromXMLSV(l).toList()));
      break;
    }
    case Op::ListRoundTrip: {
      // The entries of the input ("|"-separated, "<null>" for a null text) written and read
      // back.
      QStringList entries;
      // The split keeps empty parts, so "<null>||x" gives a null entry, an empty entry and "x". An
      // entry can't contain the separator itself.
      for (const QString& s : c.input.split(QLatin1Char('|')))
        entries << (s == QStringLiteral("<null>") ? QString() : s);
      // toXML appends only the child elements, so the enclosing root has to be opened here and
      // closed before parsing.
      QString xml = QStringLiteral("<l>");
      toXML(entries, xml);
      QString xmlV = QStringLiteral("<l>");
      toXML(entries.toVector(), xmlV);
      // The list and vector writers must agree character for character; both texts still lack the
      // closing tag at this point.
      EXPECT_EQ(xml, xmlV);
      xml += QStringLiteral("</l>");
      result = showList(parseList(xml));
      break;
    }
  }
  EXPECT_EQ(result.isNull(), c.expectNull) << c.name;
  EXPECT_EQ(result, c.expected) << c.name;
  // Equal data pointers mean that the implicitly shared buffer was handed back without a copy.
  // Empty results are left out, because unrelated empty strings can point to the same static data
  // and would look shared.
  if (c.op == Op::Trim || c.op == Op::TrimLeft || c.op == Op::TrimRight) {
    EXPECT_EQ(result.size() != 0 && result.constData() == c.input.constData(), c.expectShared)
        << c.name;
  }
}

// A one-character text holding NUL, which is neither null nor empty. A plain C literal can't
// express it, because the conversion stops at the first NUL.
const QString kNul = QString(QChar(0));

// The extension belongs to the part before the first "|", so "a||b|" becomes "a.csv||b|". It is
// left out when that part already ends in .csv in either case, when the text starts with ">", or
// when the whole text is empty; an empty first part alone still gets it, as "|e" shows. In the
// list cases isSpace yields one blank and overrides the element's own text, and text of nested
// elements is not collected.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, TextUtilities,
    testing::Values(
        TextCase{"trim blank letter", Op::Trim, " a", "a", false, false},
        TextCase{"trim letter blank", Op::Trim, "a ", "a", false, false},
        TextCase{"trim two blanks", Op::Trim, "  ", "", false, false},
        TextCase{"trim null", Op::Trim, QString(), QString(), true, false},
        TextCase{"trim empty", Op::Trim, "", "", false, false},
        TextCase{"trim nothing to do", Op::Trim, "a b", "a b", false, true},
        TextCase{"trim tabs and line ends", Op::Trim, "\t\r\nab c\n", "ab c", false, false},
        TextCase{"trim NUL ends", Op::Trim, kNul + "x" + kNul, "x", false, false},
        TextCase{"trim NUL only", Op::Trim, kNul + kNul, "", false, false},
        TextCase{"trim no-break space", Op::Trim, QString(QChar(0xA0)) + "x", "x", false, false},
        TextCase{"right two blanks", Op::TrimRight, "  ", "", false, false},
        TextCase{"right keeps left", Op::TrimRight, " a ", " a", false, false},
        TextCase{"right NUL", Op::TrimRight, "a" + kNul, "a", false, false},
        TextCase{"right nothing to do", Op::TrimRight, " a", " a", false, true},
        TextCase{"left blank letter", Op::TrimLeft, " a", "a", false, false},
        TextCase{"left letter blank unchanged", Op::TrimLeft, "a ", "a ", false, true},
        TextCase{"left null", Op::TrimLeft, QString(), QString(), true, false},
        TextCase{"left NUL", Op::TrimLeft, kNul + "a", "a", false, false},
        TextCase{"ponctuation six", Op::Ponctuation, "a.b!c?d;e,f:g-h'i", "a b c d e f g-h'i", false, false},
        TextCase{"ponctuation null", Op::Ponctuation, QString(), QString(), true, false},
        TextCase{"filename twelve", Op::Filename, "| \"'/:*?<>()", "____________", false, false},
        TextCase{"filename keeps", Op::Filename, "aZ09.-\\_x", "aZ09.-\\_x", false, false},
        TextCase{"filename login", Op::Filename, "dom/john doe", "dom_john_doe", false, false},
        TextCase{"csv entry part", Op::AddCsv, "data|sheet1", "data.csv|sheet1", false, false},
        TextCase{"csv upper case kept", Op::AddCsv, "data.CSV|x", "data.CSV|x", false, false},
        TextCase{"csv expression kept", Op::AddCsv, ">a+'x'", ">a+'x'", false, false},
        TextCase{"csv empty kept", Op::AddCsv, "", "", false, false},
        TextCase{"csv plain", Op::AddCsv, "/d/out", "/d/out.csv", false, false},
        TextCase{"csv empty parts kept", Op::AddCsv, "a||b|", "a.csv||b|", false, false},
        TextCase{"csv only entry", Op::AddCsv, "|e", ".csv|e", false, false},
        TextCase{"list any child names", Op::FromXMLSL, "<l><c>a</c><x>b</x><c>c</c></l>", "a|b|c", false, false},
        TextCase{"list null and empty", Op::FromXMLSL, "<l><c isNull='1'/><c/><c>z</c></l>", "<null>||z", false, false},
        TextCase{"list isNull zero", Op::FromXMLSL, "<l><c isNull='0'>q</c></l>", "q", false, false},
        TextCase{"list isSpace", Op::FromXMLSL, "<l><c isSpace='1'/><c isSpace='1'>ignored</c></l>", " | ", false, false},
        TextCase{"list nested child text", Op::FromXMLSL, "<l><c>t<d>u</d></c></l>", "t", false, false},
        TextCase{"vector same", Op::FromXMLSV, "<l><c>a</c><y isNull='1'/></l>", "a|<null>", false, false},
        TextCase{"round trip blanks", Op::ListRoundTrip, " a |<null>||x<&y\n", " a |<null>||x<&y\n", false, false}),
    [](const testing::TestParamInfo<TextCase>& info) {
      std::string n = info.param.name;
      // Test names may hold only letters, digits and underscores, so "trim two blanks" becomes
      // "trim_two_blanks". Names that differ only in replaced characters would collide, and
      // googletest rejects duplicates. The cast matters because isalnum is undefined for negative
      // char values.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(TextUtilitiesList, EmptyTextOfAChildIsNotNull) {
  QStringList l = parseList(QStringLiteral("<l><c/></l>"));
  // Stops the test here if the list is empty, since the next lines index its first entry.
  ASSERT_EQ(l.size(), 1);
  EXPECT_FALSE(l[0].isNull());
  EXPECT_TRUE(l[0].isEmpty());
}

TEST(TextUtilitiesList, WritesCElements) {
  QString out;
  // The null entry is marked by an attribute; a bare element would read back as an empty text.
  toXML(QStringList{QStringLiteral("a"), QString()}, out);
  EXPECT_EQ(out, QStringLiteral("<c>a</c><c isNull='1'/>"));
}

}  // namespace
