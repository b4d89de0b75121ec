/*
 * Table-driven checks of two text helpers: toXML, which appends one element to a string, and
 * stringFromStringList, which joins a list with ", " and cuts it with "..." at a limit. Each table
 * row becomes its own test, run by the TEST_P body of its fixture. The inputs include null, empty,
 * escaped and over-long text.
 */
#include <gtest/gtest.h>

#include "engine/model/XMLTextTools.h"

namespace {

struct ToXMLCase {
  QString value;
  const char* expected;
};

class ToXMLText : public testing::TestWithParam<ToXMLCase> {};

TEST_P(ToXMLText, WritesOneElement) {
  // Text already in out must survive, since toXML appends to it.
  QString out = QStringLiteral("prefix|");
  toXML(QStringLiteral("c"), GetParam().value, out);
  EXPECT_EQ(out, QStringLiteral("prefix|") + QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, ToXMLText,
    testing::Values(ToXMLCase{QString(), "<c isNull='1'/>"},
                    ToXMLCase{QStringLiteral(""), "<c></c>"},
                    ToXMLCase{QStringLiteral(" ab "), "<c>&#32;ab&#32;</c>"},
                    ToXMLCase{QStringLiteral("\tab\t"), "<c>&#9;ab&#9;</c>"},
                    // A blank wins over a tab at the same end; only one character is replaced.
                    ToXMLCase{QStringLiteral("  x"), "<c>&#32; x</c>"},
                    ToXMLCase{QStringLiteral(" "), "<c>&#32;</c>"},
                    ToXMLCase{QStringLiteral("a&b<c>d\"e'"), "<c>a&amp;b&lt;c>d\"e'</c>"},
                    ToXMLCase{QStringLiteral("l1\r\nl2"), "<c>l1&#13;&#10;l2</c>"},
                    // "&" is escaped first, so the references added later stay intact.
                    ToXMLCase{QStringLiteral("&#32;"), "<c>&amp;#32;</c>"}));

struct ListCase {
  QStringList list;
  int maximum;
  QString expected;
};

class ShortList : public testing::TestWithParam<ListCase> {};

TEST_P(ShortList, CutsAtTheLimit) {
  EXPECT_EQ(stringFromStringList(GetParam().list, GetParam().maximum), GetParam().expected);
}

// The limit counts the dots: for 10, "ab, cd," and "..." make exactly ten characters. At 8, three
// letters stay whole and four already get the dots.
INSTANTIATE_TEST_SUITE_P(
    Limits, ShortList,
    testing::Values(ListCase{{}, 10, QString()},
                    ListCase{{"abcdef"}, 8, "abcd..."},
                    ListCase{{"ab", "cd", "ef"}, 10, "ab, cd,..."},
                    ListCase{{"ab", "cd", "ef"}, 20, "ab, cd, ef"},
                    ListCase{{"abc"}, 8, "abc"},
                    ListCase{{"abcd"}, 8, "abcd..."},
                    // A maximum below the "..." room still gives a bounded text.
                    ListCase{{"abc"}, 2, "..."}));

// QString's == holds a null and an empty string equal, so the empty-list row above can't tell them
// apart; isNull does.
TEST(ShortList, NullForEmptyList) { EXPECT_TRUE(stringFromStringList({}, 10).isNull()); }

}  // namespace
