// The attribute readers of foundation/XMLAttributes.h on the texts that tell them apart, and
// the probe of the attribute names an element is asked for.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cstdint>

#include "foundation/XMLAttributes.h"
#include "foundation/XMLNode.h"

namespace {

// One element whose attribute "a" holds text, or none when text is null.
XMLNode elementWith(const char* text) {
  QString xml = QStringLiteral("<e");
  if (text != nullptr) xml += QStringLiteral(" a='") + xmlEscaped(QString::fromUtf8(text)) + QLatin1Char('\'');
  xml += QStringLiteral("/>");
  return XMLNode::parseString(xmlText(xml));
}

struct NumberCase {
  const char* text;  // null: no attribute
  bool flag;         // xmlFlag, default on
  int leading;       // xmlInt, default 42
  int whole;         // xmlWholeInt and xmlDecimalInt, default 42
  double real;       // xmlReal, default 0.5
  double wholeReal;  // xmlWholeReal, default 0.5
};

class NumberReaders : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberReaders, ReadTheOddTextsTheirOwnWay) {
  const NumberCase& c = GetParam();
  const XMLNode e = elementWith(c.text);
  EXPECT_EQ(xmlFlag(e, u"a", true), c.flag);
  EXPECT_EQ(xmlInt(e, u"a", 42), c.leading);
  EXPECT_EQ(xmlWholeInt(e, u"a", 42), c.whole);
  EXPECT_EQ(xmlDecimalInt(e, u"a", 42), c.whole);
  EXPECT_EQ(xmlReal(e, u"a", 0.5), c.real);
  EXPECT_EQ(xmlWholeReal(e, u"a", 0.5), c.wholeReal);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NumberReaders,
    testing::Values(NumberCase{nullptr, true, 42, 42, 0.5, 0.5}, NumberCase{"", true, 42, 42, 0.5, 0.5},
                    NumberCase{" 7 ", true, 7, 7, 7, 7}, NumberCase{"5x", true, 5, 42, 5, 0.5},
                    NumberCase{"true", false, 0, 42, 0.5, 0.5}, NumberCase{"256", false, 256, 256, 256, 256},
                    NumberCase{"1x", true, 1, 42, 1, 0.5}, NumberCase{"-1", true, -1, -1, -1, -1},
                    // Leading numbers saturate at the int range; a whole number that does not fit is no number.
                    NumberCase{"99999999999", true, 2147483647, 42, 99999999999.0, 99999999999.0},
                    // Blanks are no empty text: the leading readers find no digit.
                    NumberCase{"  ", false, 0, 42, 0.5, 0.5}));

TEST(TextReaders, TellMissingFromEmpty) {
  const XMLNode missing = elementWith(nullptr);
  const XMLNode empty = elementWith("");
  const XMLNode x = elementWith("xy");
  const QString def = QStringLiteral("d");
  EXPECT_EQ(xmlTextOr(missing, u"a", def), def);
  EXPECT_EQ(xmlTextOr(empty, u"a", def), QString());
  EXPECT_FALSE(xmlTextOr(empty, u"a", def).isNull());
  EXPECT_EQ(xmlNonEmptyText(empty, u"a", def), def);
  EXPECT_EQ(xmlNonEmptyText(x, u"a", def), QStringLiteral("xy"));
  EXPECT_EQ(xmlChar(missing, u"a", u'q'), u'q');
  EXPECT_EQ(xmlChar(empty, u"a", u'q'), u'q');
  EXPECT_EQ(xmlChar(x, u"a", u'q'), u'x');
  EXPECT_EQ(xmlCharOrNone(missing, u"a", u'q'), u'q');
  EXPECT_EQ(xmlCharOrNone(empty, u"a", u'q'), char16_t(0));
  EXPECT_EQ(xmlCharOrNone(x, u"a", u'q'), u'x');
  EXPECT_EQ(xmlSeparator(missing, u"a", QStringLiteral(",")), QStringLiteral(","));
  EXPECT_EQ(xmlSeparator(elementWith("tab"), u"a", QStringLiteral(",")), QStringLiteral("\t"));
  EXPECT_EQ(xmlSeparator(elementWith("DASH"), u"a", QStringLiteral(",")), QStringLiteral("#"));
  EXPECT_EQ(xmlSeparator(elementWith(";;"), u"a", QStringLiteral(",")), QStringLiteral(";;"));
}

// A key reads back the whole unsigned range it is saved with.
TEST(KeyReader, ReadsTheWholeUnsignedRange) {
  EXPECT_EQ(xmlUnsignedLong(elementWith(nullptr), u"a", 3), 3u);
  EXPECT_EQ(xmlUnsignedLong(elementWith(""), u"a", 3), 3u);
  EXPECT_EQ(xmlUnsignedLong(elementWith("18446744073709551615"), u"a", 3), UINT64_MAX);
  EXPECT_EQ(xmlUnsignedLong(elementWith("-1"), u"a", 3), UINT64_MAX);
  EXPECT_EQ(xmlUnsignedLong(elementWith("12x"), u"a", 3), 12u);
  EXPECT_EQ(xmlLong(elementWith("-9223372036854775809"), u"a", 3), INT64_MIN);
}

class Recorder : public XMLNode::AttributeProbe {
 public:
  void asked(const XMLNode& node, XMLCSTR name) override {
    names << (node.isSameNode(watched) ? QString() : QStringLiteral("other:")) + QString::fromUtf16(name);
  }
  XMLNode watched;
  QStringList names;
};

TEST(AttributeProbe, RecordsTheNamesAskedOfWhichElement) {
  const XMLNode root = XMLNode::parseString(u"<e a='1'><c b='2'/></e>");
  Recorder r;
  r.watched = root;
  XMLNode::AttributeProbe* before = XMLNode::setAttributeProbe(&r);
  xmlInt(root, u"a", 0);
  root.isAttributeSet(u"z");
  xmlTextOr(root.getChildNode(0), u"b", QString());
  EXPECT_EQ(XMLNode::setAttributeProbe(before), &r);
  xmlInt(root, u"after", 0);
  EXPECT_EQ(r.names, (QStringList{QStringLiteral("a"), QStringLiteral("z"), QStringLiteral("other:b")}));
}

}  // namespace
