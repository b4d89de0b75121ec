/*
 * Covers the way from a tree to text and to a file, and back again. Trees are built by hand or
 * parsed, written with and without formatting, and compared as exact text or, for files, as exact
 * bytes. File reading is tried with several encodings and with a configurable code page for files
 * without a mark. Global parser options and the code page setting outlive a single test, so the
 * tests that change them put them back.
 */
#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLNode.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/XMLTestUtil.h"

using xmltest::S;

namespace {

// The text returned by createXMLString belongs to the caller, so it is copied into a std::string
// and then released with freeXMLString.
std::string written(const XMLNode& n, int nFormat, int* length = nullptr) {
  XMLSTR s = n.createXMLString(nFormat, length);
  std::string r = S(s);
  freeXMLString(s);
  return r;
}

// The example document: a declaration xml holding R with an empty c and a d with a text.
XMLNode exampleDocument() {
  XMLNode decl = XMLNode::createXMLTopNode(u"xml", 1);
  decl.addAttribute(u"version", u"1.0");
  // The node returned by addChild refers to the same data as the tree, so what is added through r
  // later appears when decl is written.
  XMLNode r = decl.addChild(u"R");
  r.addChild(u"c");
  r.addChild(u"d").addText(u"hi");
  return decl;
}

TEST(XMLWriter, FormattedAndUnformattedExample) {
  XMLNode doc = exampleDocument();
  int length = -1;
  EXPECT_EQ(written(doc, 1, &length),
            "<?xml version=\"1.0\"?>\n<R>\n\t<c/>\n\t<d>hi</d>\n</R>\n");
  // The length counts the line feeds and tabs but not the terminator: 22 for the declaration line,
  // 4 for <R>, 6 for c, 11 for d and 5 for </R>.
  EXPECT_EQ(length, 48);
  EXPECT_EQ(written(doc, 0), "<?xml version=\"1.0\"?><R><c/><d>hi</d></R>");
  // Attribute values are escaped.
  doc.getChildNode(0).addAttribute(u"a", u"x&y");
  EXPECT_EQ(written(doc, 0), "<?xml version=\"1.0\"?><R a=\"x&amp;y\"><c/><d>hi</d></R>");
}

struct FormatCase {
  const char* input;
  const char* formatted;
};

// An element whose only content is one text stays on one line. Other content goes one entry per
// line, a tab deeper, in source order; a lone CDATA section counts as such too. The comment
// survives here because it stands between a text and an element, not between two texts.
TEST(XMLWriter, FormattedLayouts) {
  const FormatCase cases[] = {
      {"<d>hi</d>", "<d>hi</d>\n"},
      {"<d k='1'>a&lt;b</d>", "<d k=\"1\">a&lt;b</d>\n"},
      {"<a><b>t</b>u<!--c--><e/></a>",
       "<a>\n\t<b>t</b>\n\tu\n\t<!--c-->\n\t<e/>\n</a>\n"},
      {"<a><b><c>x</c></b></a>", "<a>\n\t<b>\n\t\t<c>x</c>\n\t</b>\n</a>\n"},
      {"<a x y='2'/>", "<a x y=\"2\"/>\n"},
      {"<a><![CDATA[<raw>]]></a>", "<a>\n\t<![CDATA[<raw>]]>\n</a>\n"},
  };
  for (const FormatCase& c : cases) {
    XMLNode n = XMLNode::parseString(QString::fromUtf8(c.input).toStdU16String().c_str());
    EXPECT_EQ(written(n, 1), c.formatted) << c.input;
    // Unformatted output reads back to the same tree.
    XMLSTR flat = n.createXMLString(0);
    XMLNode again = XMLNode::parseString(flat);
    EXPECT_EQ(written(again, 1), c.formatted) << c.input;
    freeXMLString(flat);
  }
}

// A nameless record writes its entries without a tag around them. The empty node has no text at
// all, so the result is null and the length is set to 0.
TEST(XMLWriter, NamelessRecordsAndEmptyNode) {
  XMLNode two = XMLNode::parseString(u"<a/>text<b/>");
  // Texts sit one level deeper than the elements beside them.
  EXPECT_EQ(written(two, 1), "<a/>\n\ttext\n<b/>\n");
  EXPECT_EQ(written(two, 0), "<a/>text<b/>");
  int length = 5;
  EXPECT_EQ(XMLNode().createXMLString(1, &length), nullptr);
  EXPECT_EQ(length, 0);
}

// With trimming off, line feeds and tabs added for layout would read back as part of the texts, so
// the writer leaves them out even when formatting is requested.
TEST(XMLWriter, NoIndentationWithoutTrimming) {
  XMLNode::setGlobalOptions(char_encoding_keep, 1, 0, 1);
  XMLNode doc = exampleDocument();
  const std::string out = written(doc, 1);
  // Restored before the comparison, once the text has been copied into out.
  XMLNode::setGlobalOptions();
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><R><c/><d>hi</d></R>");
}

// Puts the low byte first by hand, so the result does not depend on the machine's byte order. A
// QChar is one UTF-16 unit, so a character beyond the basic plane gives four bytes.
QByteArray utf16le(const char* utf8, bool bom) {
  const QString s = QString::fromUtf8(utf8);
  QByteArray b;
  if (bom) b += "\xFF\xFE";
  for (QChar c : s) {
    b += char(c.unicode() & 0xFF);
    b += char(c.unicode() >> 8);
  }
  return b;
}

TEST(XMLWriteToFile, BytesOnDisk) {
  const QString dir = testsupport::makeTempDir();
  const QString path = dir + "/out.xml";
  XMLNode r = XMLNode::parseString(u"<R><c/></R>");
  // A tree without a declaration gets one in front, followed by a line feed even when unformatted.
  // The file begins with the byte order mark FF FE.
  EXPECT_EQ(r.writeToFile(reinterpret_cast<XMLCSTR>(path.utf16()), nullptr, 0), eXMLErrorNone);
  EXPECT_EQ(testsupport::readFile(path),
            utf16le("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<R><c/></R>", true));
  // An element that brings its declaration gets no second one.
  XMLNode doc = exampleDocument();
  EXPECT_EQ(doc.writeToFile(reinterpret_cast<XMLCSTR>(path.utf16())), eXMLErrorNone);
  EXPECT_EQ(testsupport::readFile(path),
            utf16le("<?xml version=\"1.0\"?>\n<R>\n\t<c/>\n\t<d>hi</d>\n</R>\n", true));
  // And reading it back gives the same tree.
  XMLResults res;
  XMLNode back = XMLNode::parseFile(reinterpret_cast<XMLCSTR>(path.utf16()), u"R", &res);
  EXPECT_EQ(res.error, eXMLErrorNone);
  EXPECT_EQ(written(back, 0), "<R><c/><d>hi</d></R>");

  // An empty node reports success without touching the path; otherwise the absent directory would
  // give the open error seen on the next line.
  EXPECT_EQ(XMLNode().writeToFile(u"/nonexistent-dir/x.xml"), eXMLErrorNone);
  EXPECT_EQ(r.writeToFile(u"/nonexistent-dir/x.xml"), eXMLErrorCannotOpenWriteFile);
  // On Linux this device can be opened but refuses written data, which separates a write failure
  // from an open failure. The check skips systems that lack it.
  if (QFile::exists("/dev/full"))
    EXPECT_EQ(r.writeToFile(u"/dev/full"), eXMLErrorCannotWriteFile);
}

struct FileCase {
  const char* label;
  QByteArray bytes;
  XMLError code;
  const char* text;  // UTF-8 of the text of element a
};

TEST(XMLParseFile, Encodings) {
  // The big-endian bytes need an explicit length of 18, 2 for the mark and 16 for eight
  // characters, because their zero bytes would end a plain string. That literal is split before
  // each a, since a is a hex digit and would be drawn into the escape. Without a mark, byte 0x80
  // reads as the euro sign, as in code page 1252.
  const FileCase cases[] = {
      {"UTF-16LE with mark", utf16le("<a>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</a>", true),
       eXMLErrorNone, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"UTF-16LE without mark", utf16le("<a>plain</a>", false), eXMLErrorNone, "plain"},
      {"UTF-16BE with mark", QByteArray("\xFE\xFF\x00<\x00" "a\x00>\x00x\x00<\x00/\x00" "a\x00>", 18),
       eXMLErrorNone, "x"},
      {"UTF-8 with mark", QByteArray("\xEF\xBB\xBF<a>\xc3\xa9\xe2\x82\xac</a>"), eXMLErrorNone,
       "\xc3\xa9\xe2\x82\xac"},
      {"1252 without mark", QByteArray("<a>\x80\xe9\x93q\x94</a>"), eXMLErrorNone,
       "\xe2\x82\xac\xc3\xa9\xe2\x80\x9cq\xe2\x80\x9d"},
      {"empty", QByteArray(), eXMLErrorEmpty, "<null>"},
  };
  const QString dir = testsupport::makeTempDir();
  for (const FileCase& c : cases) {
    const QString path = dir + "/in.xml";
    ASSERT_TRUE(testsupport::writeFile(path, c.bytes));
    XMLResults r{eXMLErrorCannotWriteFile, 9, 9};
    XMLNode n = XMLNode::parseFile(reinterpret_cast<XMLCSTR>(path.utf16()), nullptr, &r);
    EXPECT_EQ(r.error, c.code) << c.label;
    EXPECT_EQ(S(n.getText()), c.text) << c.label;
  }
  XMLResults r;
  EXPECT_TRUE(XMLNode::parseFile(reinterpret_cast<XMLCSTR>((dir + "/missing").utf16()), nullptr, &r).isEmpty());
  EXPECT_EQ(r.error, eXMLErrorFileNotFound);
  EXPECT_EQ(r.line, 0);
  // A directory is reported in the same way as a missing file.
  XMLNode::parseFile(reinterpret_cast<XMLCSTR>(dir.utf16()), nullptr, &r);
  EXPECT_EQ(r.error, eXMLErrorFileNotFound);
}

TEST(XMLParseFile, OtherAnsiCodePageAndUnknownOne) {
  const QString dir = testsupport::makeTempDir();
  const QString path = dir + "/in.xml";
  ASSERT_TRUE(testsupport::writeFile(path, QByteArray("<a>\xb9</a>")));
  // The setting is looked up when a file is parsed, so a change takes effect on the next call.
  // Byte 0xb9 is a superscript one in 1252, so the expected letter proves that 1250 was used.
  ASSERT_TRUE(Settings::setValue("ansiCodePage", "1250"));
  XMLResults r;
  XMLNode n = XMLNode::parseFile(reinterpret_cast<XMLCSTR>(path.utf16()), nullptr, &r);
  EXPECT_EQ(S(n.getText()), "\xc4\x85");  // a with ogonek in 1250
  ASSERT_TRUE(Settings::setValue("ansiCodePage", "4"));
  n = XMLNode::parseFile(reinterpret_cast<XMLCSTR>(path.utf16()), nullptr, &r);
  EXPECT_TRUE(n.isEmpty());
  EXPECT_EQ(r.error, eXMLErrorCharConversionError);
  // Removed so that later tests read unmarked files with the default code page again.
  Settings::open()->remove("ansiCodePage");
}

TEST(XMLOpenFileHelper, EndsTheProcessWithTheReason) {
  const QString dir = testsupport::makeTempDir();
  const QString path = dir + "/bad.xml";
  ASSERT_TRUE(testsupport::writeFile(path, QByteArray("<a>\n<b>&zz;</b></a>")));
  XMLCSTR p = reinterpret_cast<XMLCSTR>(path.utf16());
  EXPECT_EXIT(XMLNode::openFileHelper(p, nullptr), ::testing::ExitedWithCode(255),
              "XML Parsing error inside file '.*bad.xml'.\nError: Unknown character entity\n"
              "At line 2, column 10.\n");
  ASSERT_TRUE(testsupport::writeFile(path, QByteArray("<a/>")));
  // The file itself is well formed and only the requested tag is absent, so the place is 0, 0 and
  // the message adds the expected name.
  EXPECT_EXIT(XMLNode::openFileHelper(p, u"Graph"), ::testing::ExitedWithCode(255),
              "Error: First Tag not found\nAt line 0, column 0.\nFirst Tag should be 'Graph'.");
  XMLNode ok = XMLNode::openFileHelper(p, u"a");
  EXPECT_EQ(S(ok.getName()), "a");
}

}  // namespace
