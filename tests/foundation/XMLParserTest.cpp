/*
 * Feeds small documents to the parser and compares the error code, the resulting node and, where
 * it matters, the place of the fault. A table drives the bulk of the checks by writing the parsed
 * tree back as unformatted text, so parser and writer are exercised together. The remaining tests
 * cover declarations with a subset, surrogate pairs, the nesting limit and the message texts.
 * Parsing options are global to the process, so the test that changes them has to restore the
 * defaults before it ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLNode.h"
#include "tests/foundation/XMLTestUtil.h"

using xmltest::S;
using xmltest::flat;
using xmltest::U;

namespace {

struct ParseCase {
  const char* text;
  const char* tag;      // null: none
  XMLError code;
  const char* name;     // name of the result, "<null>" for the empty node
  const char* written;  // unformatted text of the result ("" for the empty node)
};

class XMLParseCases : public ::testing::TestWithParam<ParseCase> {};

// The written column is compared only when the node is not empty. A nameless top record also shows
// "<null>" as its name, yet it has content, as with "<a/><b/>", so the name alone does not tell
// the two apart.
TEST_P(XMLParseCases, CodeAndTree) {
  const ParseCase& c = GetParam();
  const std::u16string text = U(c.text);
  const std::u16string tag = c.tag ? U(c.tag) : std::u16string();
  // The start values differ from the expected codes, so a parse that never fills in the error is
  // noticed.
  XMLResults r{eXMLErrorCannotWriteFile, -5, -5};
  XMLNode n = XMLNode::parseString(text.c_str(), c.tag ? tag.c_str() : nullptr, &r);
  EXPECT_EQ(r.error, c.code) << c.text;
  EXPECT_EQ(S(n.getName()), c.name) << c.text;
  EXPECT_EQ(flat(n), n.isEmpty() ? std::string("<null>") : std::string(c.written)) << c.text;
}

// Without a tag, a single top entry is itself the result, and several are held by a nameless
// record. A declaration takes the element after it as its child, so it becomes the result unless a
// tag is asked for. A missing end tag still returns the tree, while a wrong end tag gives the
// empty node. Tag search, end tags and entity names ignore case. Inside pre the content is kept
// raw, so the unclosed <b> there is no fault. A comment between two texts vanishes and the texts
// join to "tu".
INSTANTIATE_TEST_SUITE_P(
    Documents, XMLParseCases,
    ::testing::Values(
        ParseCase{"<?xml version=\"1.0\"?><R/>", "R", eXMLErrorNone, "R", "<R/>"},
        ParseCase{"<?xml version=\"1.0\"?><R/>", nullptr, eXMLErrorNone, "xml",
                  "<?xml version=\"1.0\"?><R/>"},
        ParseCase{"<a><b></a>", nullptr, eXMLErrorMissingEndTag, "a", "<a><b/></a>"},
        ParseCase{"<a></b>", nullptr, eXMLErrorUnmatchedEndTag, "<null>", ""},
        ParseCase{"<a>", nullptr, eXMLErrorMissingEndTag, "a", "<a/>"},
        ParseCase{"<a/></b>x", nullptr, eXMLErrorMissingEndTag, "a", "<a/>"},
        ParseCase{"<a x=1 y></a>", nullptr, eXMLErrorNone, "a", "<a x=\"1\" y/>"},
        ParseCase{"<a>&AMP;&#x41;&#66;</a>", nullptr, eXMLErrorNone, "a", "<a>&amp;AB</a>"},
        ParseCase{"<a>&foo;</a>", nullptr, eXMLErrorUnknownCharacterEntity, "<null>", ""},
        ParseCase{"<a>&#x4g;</a>", nullptr, eXMLErrorUnknownCharacterEntity, "<null>", ""},
        ParseCase{"<a>&amp</a>", nullptr, eXMLErrorUnknownCharacterEntity, "<null>", ""},
        ParseCase{"<a> <b/> t <!--c--> u </a>", nullptr, eXMLErrorNone, "a", "<a><b/>tu</a>"},
        ParseCase{"<a><![CDATA[]]></a>", nullptr, eXMLErrorNone, "a", "<a/>"},
        ParseCase{"<a><![CDATA[x<y&z]]></a>", nullptr, eXMLErrorNone, "a",
                  "<a><![CDATA[x<y&z]]></a>"},
        ParseCase{"<a><![CDATA[x</a>", nullptr, eXMLErrorUnmatchedEndClearTag, "<null>", ""},
        ParseCase{"<a><pre>x</pre></a>", nullptr, eXMLErrorNone, "a", "<a><pre>x</pre></a>"},
        ParseCase{"<a><PRE>x<b></PRE></a>", nullptr, eXMLErrorNone, "a", "<a><PRE>x<b></PRE></a>"},
        ParseCase{"<a b='it''s'/>", nullptr, eXMLErrorUnexpectedToken, "<null>", ""},
        ParseCase{"<a b=\"&lt;&quot;\"/>", nullptr, eXMLErrorNone, "a", "<a b=\"&lt;&quot;\"/>"},
        ParseCase{"<a><b/><c/></a>", "c", eXMLErrorNone, "c", "<c/>"},
        ParseCase{"<a><b/></a>", "z", eXMLErrorFirstTagNotFound, "<null>", ""},
        ParseCase{"<A><b/></A>", "a", eXMLErrorNone, "A", "<A><b/></A>"},
        ParseCase{"", nullptr, eXMLErrorNoXMLTagFound, "<null>", ""},
        ParseCase{"just text", nullptr, eXMLErrorNoXMLTagFound, "<null>", "just text"},
        // Without any element the code is 2 whatever went wrong before.
        ParseCase{"<>", nullptr, eXMLErrorNoXMLTagFound, "<null>", ""},
        ParseCase{"<!-- open", nullptr, eXMLErrorNoXMLTagFound, "<null>", ""},
        ParseCase{"<a><>", nullptr, eXMLErrorMissingTagName, "<null>", ""},
        ParseCase{"<a></>", nullptr, eXMLErrorMissingEndTagName, "<null>", ""},
        ParseCase{"<a></a b>", nullptr, eXMLErrorMissingEndTagName, "<null>", ""},
        ParseCase{"<a =x/>", nullptr, eXMLErrorUnexpectedToken, "<null>", ""},
        ParseCase{"<a/><b/>", nullptr, eXMLErrorNone, "<null>", "<a/><b/>"},
        ParseCase{"<a></A >", nullptr, eXMLErrorNone, "a", "<a/>"},
        ParseCase{"<ab></a>", nullptr, eXMLErrorUnmatchedEndTag, "<null>", ""},
        ParseCase{"<a b=\"x>y\"/>", nullptr, eXMLErrorNone, "a", "<a b=\"x&gt;y\"/>"},
        ParseCase{"<a>it's \"fine\" = ok</a>", nullptr, eXMLErrorNone, "a",
                  "<a>it&apos;s &quot;fine&quot; = ok</a>"},
        ParseCase{"<a b='x<y'/>", nullptr, eXMLErrorUnexpectedToken, "<null>", ""},
        ParseCase{"<a><?pi x=\"1\"?><b/></a>", nullptr, eXMLErrorNone, "a",
                  "<a><?pi x=\"1\"?><b/></a>"}));

// The place is set to 0, 0 even though nothing was read, so callers do not see their old values.
TEST(XMLParse, NullTextIsNoElements) {
  XMLResults r{eXMLErrorNone, 7, 7};
  XMLNode n = XMLNode::parseString(nullptr, nullptr, &r);
  EXPECT_TRUE(n.isEmpty());
  EXPECT_EQ(r.error, eXMLErrorNoElements);
  EXPECT_EQ(r.line, 0);
  EXPECT_EQ(r.column, 0);
}

// The value is everything between the opening and closing marks, including the leading blank. With
// an internal subset the closing mark is "]>", because a plain ">" would already match the end of
// the ENTITY declaration inside it.
TEST(XMLParse, DoctypeKeepsItsInternalSubset) {
  XMLNode n = XMLNode::parseString(u"<!DOCTYPE r [<!ENTITY e \"x\">]><r/>");
  // Two top-level entries: the nameless top record is the result.
  ASSERT_EQ(n.nClear(), 1);
  const XMLClear c = n.getClear(0);
  EXPECT_EQ(S(c.value), " r [<!ENTITY e \"x\">");
  EXPECT_EQ(S(c.openTag), "<!DOCTYPE");
  EXPECT_EQ(S(c.closeTag), "]>");
  XMLNode simple = XMLNode::parseString(u"<!DOCTYPE r SYSTEM \"r.dtd\"><r/>");
  EXPECT_EQ(S(simple.getClear(0).value), " r SYSTEM \"r.dtd\"");
  EXPECT_EQ(S(simple.getClear(0).closeTag), ">");
}

TEST(XMLParse, LineAndColumnOfFaults) {
  struct Case {
    const char16_t* text;
    XMLError code;
    int line, column;
  } cases[] = {
      {u"<a>\n<b>\n</a>", eXMLErrorMissingEndTag, 3, 5},
      // The place is where reading stopped: just past the "</" that ended the text.
      {u"<a>\n  &x;</a>", eXMLErrorUnknownCharacterEntity, 2, 8},
      {u"<a>\n<b>", eXMLErrorMissingEndTag, 2, 4},
  };
  for (const Case& c : cases) {
    XMLResults r{eXMLErrorNone, 0, 0};
    XMLNode::parseString(c.text, nullptr, &r);
    EXPECT_EQ(r.error, c.code) << S(c.text);
    EXPECT_EQ(r.line, c.line) << S(c.text);
    EXPECT_EQ(r.column, c.column) << S(c.text);
  }
}

// Codes above 0xFFFF become a surrogate pair: 0x1F600 - 0x10000 is 0xF600, whose upper ten bits
// 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
TEST(XMLParse, CharacterReferencesBeyondTheBasicPlane) {
  XMLNode n = XMLNode::parseString(u"<a>&#x1F600;&#;&#65;</a>");
  XMLCSTR t = n.getText();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0], 0xD83D);
  EXPECT_EQ(t[1], 0xDE00);
  EXPECT_EQ(t[2], 0);  // no digit at all gives the character 0
}

// The error code matters here: these tags are never closed, so a parser that read them all would
// report a missing end tag. The limit stops it with an unexpected token and discards the tree.
TEST(XMLParse, DeepNestingIsRefusedNotRecursedForEver) {
  std::u16string deep;
  for (int i = 0; i < 200000; ++i) deep += u"<a>";
  XMLResults r;
  XMLNode n = XMLNode::parseString(deep.c_str(), nullptr, &r);
  EXPECT_TRUE(n.isEmpty());
  EXPECT_EQ(r.error, eXMLErrorUnexpectedToken);

  // Exactly maxParseDepth levels must still be accepted. All of them are closed, so no missing end
  // tag can blur the result.
  std::u16string ok;
  for (int i = 0; i < XMLNode::maxParseDepth; ++i) ok += u"<a>";
  for (int i = 0; i < XMLNode::maxParseDepth; ++i) ok += u"</a>";
  XMLNode m = XMLNode::parseString(ok.c_str(), nullptr, &r);
  EXPECT_EQ(r.error, eXMLErrorNone);
  EXPECT_FALSE(m.isEmpty());
}

TEST(XMLParse, OptionsChangeTrimmingAndJoining) {
  // The third argument turns trimming of texts on, the fourth the dropping of comments between
  // texts. With both off, the blanks stay and the comment separates two texts.
  XMLNode::setGlobalOptions(char_encoding_keep, 1, 0, 0);
  XMLNode n = XMLNode::parseString(u"<a> t <!--c--> u </a>");
  EXPECT_EQ(n.nText(), 2);
  EXPECT_EQ(S(n.getText(0)), " t ");
  EXPECT_EQ(n.nClear(), 1);
  XMLNode::setGlobalOptions(char_encoding_keep, 1, 1, 0);
  XMLNode m = XMLNode::parseString(u"<a> t <!--c--> u </a>");
  EXPECT_EQ(m.nText(), 2);
  EXPECT_EQ(S(m.getText(1)), "u");
  // Back to the defaults, which both trim and join. The checks above are EXPECTs, which carry on
  // after a failure, so this reset is reached and later tests are not affected.
  XMLNode::setGlobalOptions();
  XMLNode k = XMLNode::parseString(u"<a> t <!--c--> u </a>");
  EXPECT_EQ(k.nText(), 1);
  EXPECT_EQ(S(k.getText(0)), "tu");
}

// The array index is the numeric value of the error code, so a code inserted in the middle of the
// enumeration would shift the messages after it.
TEST(XMLError, Texts) {
  const char* texts[] = {"No error",
                         "Warning: Unmatched end tag",
                         "Warning: No XML tag found",
                         "Error: No XML data",
                         "Error: Missing start tag name",
                         "Error: Missing end tag name",
                         "Error: Unmatched end tag",
                         "Error: Unmatched clear tag end",
                         "Error: Unexpected token found",
                         "Error: No elements found",
                         "Error: File not found",
                         "Error: First Tag not found",
                         "Error: Unknown character entity",
                         "Error: Character code above 255 is forbidden in MultiByte char mode.",
                         "Error: unable to convert between WideChar and MultiByte chars",
                         "Error: unable to open file for writing",
                         "Error: cannot write into file",
                         "Warning: Base64-string length is not a multiple of 4",
                         "Error: Base64-string contains an illegal character",
                         "Warning: Base64-string is truncated",
                         "Error: Base64 decode output buffer is too small"};
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(S(XMLNode::getError(XMLError(i))), texts[i]) << i;
  // Values just outside the range on both sides must give a fixed text instead of reading past the
  // table.
  EXPECT_EQ(S(XMLNode::getError(XMLError(21))), "Unknown");
  EXPECT_EQ(S(XMLNode::getError(XMLError(-1))), "Unknown");
}

}  // namespace
