/*
 * Parses small XML documents and checks the resulting nodes, the error code and the line of the
 * error. Most tests go through parse(), which puts a byte source behind an XMLTreeReader, hands
 * the reader to an XMLTreeBuilder and returns the whole chain in one object, because nodes are
 * read after the parse has ended. The sources share one read interface, so the same documents can
 * arrive whole, in tiny pieces or with a failure. Tables of cases drive the decoding, error and
 * size tests, while tests that need other settings build their own reader.
 */
#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

#include "fileaccess/MemoryInputSource.h"
#include "fileaccess/XMLTreeBuilder.h"
#include "fileaccess/XMLTreeReader.h"

namespace {

// Delivers its bytes a few at a time, so that UTF-8 sequences and tokens are cut at every
// possible place and the window is refilled and moved often.
class TrickleSource : public XMLInputSource {
 public:
  // The step must be above 0, since with 0 the first read would already look like the end of the
  // input; parse() picks this source only for a positive trickle.
  TrickleSource(const QByteArray& bytes, int step) : bytes_(bytes), step_(step) {}
  int read(char* buffer, int n) override {
    // The smallest of the room offered, the step and the bytes left. Ten bytes with a step of 3
    // arrive as 3, 3, 3, 1 and then 0, which ends the input.
    const int take = std::min({n, step_, bytes_.size() - position_});
    memcpy(buffer, bytes_.constData() + position_, size_t(take));
    position_ += take;
    return take;
  }

 private:
  QByteArray bytes_;
  int step_;
  int position_ = 0;
};

// Delivers one piece of a document and then fails, like a transfer that breaks off in the middle.
class FailingSource : public XMLInputSource {
 public:
  explicit FailingSource(const QByteArray& first) : first_(first) {}
  int read(char* buffer, int n) override {
    if (done_) return -1;
    done_ = true;
    // Bytes that do not fit into n are never delivered, because done_ is already set; keep the
    // first piece short.
    const int take = std::min(n, first_.size());
    memcpy(buffer, first_.constData(), size_t(take));
    return take;
  }

 private:
  QByteArray first_;
  bool done_ = false;
};

// One parse with everything it needs kept alive while the tree is read.
struct Parsed {
  // Declared first and so destroyed last: the memory source points into this buffer instead of
  // holding its own bytes.
  QByteArray bytes;
  std::unique_ptr<XMLInputSource> source;
  std::unique_ptr<XMLTreeReader> reader;
  XMLTreeBuilder builder;
  XMLTreeError error;
  // Declared after the builder, so this handle is destroyed before the builder whose nodes it
  // refers to.
  XMLNode root;
};

// Checks nothing itself; callers look at error.code first. The result must stay alive as long as
// any node taken from it is in use. A trickle of 0 reads straight from memory.
std::unique_ptr<Parsed> parse(const QByteArray& bytes, int bufferBytes = 1048576, int trickle = 0,
                              const QStringList& verbatim = {}) {
  auto p = std::make_unique<Parsed>();
  // The pointers taken below must refer to this member and not to the parameter, which is often a
  // temporary that ends with the call.
  p->bytes = bytes;
  if (trickle > 0) {
    p->source = std::make_unique<TrickleSource>(p->bytes, trickle);
  } else {
    p->source = std::make_unique<MemoryInputSource>(p->bytes.constData(), p->bytes.constData() + p->bytes.size());
  }
  p->reader = std::make_unique<XMLTreeReader>(p->source.get(), bufferBytes);
  // With detection off and the encoding set by hand, no case depends on a guess made from its
  // first bytes.
  p->reader->setDetectEncoding(false);
  p->reader->setEncoding(XMLPullReader::kUtf8);
  p->builder.setVerbatimElements(verbatim);
  p->root = p->builder.parse(*p->reader, &p->error);
  return p;
}

// A null text becomes a null QString, which compares equal to an empty one. Tests that must tell
// "no text" from "empty text" use nText() or compare getText() with nullptr.
QString text(const XMLNode& n, int i = 0) {
  const char16_t* t = n.getText(i);
  return t ? QString::fromUtf16(t) : QString();
}

QString name(const XMLNode& n) { return n.getName() ? QString::fromUtf16(n.getName()) : QString(); }

// ---- Texts and references ----

struct TextCase {
  const char* xml;
  const char16_t* expected;
};

class DecodedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DecodedText, DecodesAndTrims) {
  auto p = parse(GetParam().xml);
  ASSERT_EQ(p->error.code, 0) << GetParam().xml;
  EXPECT_EQ(text(p->root), QString::fromUtf16(GetParam().expected)) << GetParam().xml;
}

// Reference names match in either case, and &#x and &#X both start a hexadecimal number. CR LF, a
// lone CR and LF CR each become one line feed, so the five-line case ends with exactly four. The
// byte e9, which starts no complete UTF-8 sequence here, comes out as U+00E9 instead of failing
// the parse.
INSTANTIATE_TEST_SUITE_P(
    References, DecodedText,
    ::testing::Values(TextCase{"<a>&AMP;</a>", u"&"}, TextCase{"<a>x&nbsp;y</a>", u"x y"},
                      TextCase{"<a>&lt;&GT;&quot;&apos;&amp;</a>", u"<>\"'&"}, TextCase{"<a>&#65;&#x42;&#X43;</a>", u"ABC"},
                      TextCase{"<a>&#x1F600;</a>", u"\U0001F600"}, TextCase{"<a>  abc  </a>", u"abc"},
                      TextCase{"<a>l1\r\nl2\rl3\n\rl4\nl5</a>", u"l1\nl2\nl3\nl4\nl5"},
                      TextCase{"<a>caf\xc3\xa9</a>", u"caf\u00e9"}, TextCase{"<a>caf\xe9</a>", u"caf\u00e9"},
                      TextCase{"<a>\xe9<b/></a>", u"\u00e9"}, TextCase{"<a>\xf0\x9f\x98\x80!</a>", u"\U0001F600!"},
                      TextCase{"\xef\xbb\xbf<a>bom</a>", u"bom"}, TextCase{"<a>a>b</a>", u"a>b"}));

// Covers both quote characters, blanks around the equals sign and lookup without regard to case: Y
// is found as y, and z as Z.
TEST(XMLTreeReader, AttributesAreDecodedAndTrimmed) {
  auto p = parse("<a x=' 1 ' Y=\"&lt;2&gt;\" z = '3'/>");
  ASSERT_EQ(p->error.code, 0);
  EXPECT_EQ(name(p->root), "a");
  ASSERT_EQ(p->root.nAttribute(), 3);
  EXPECT_EQ(QString::fromUtf16(p->root.getAttribute(u"x")), "1");
  EXPECT_EQ(QString::fromUtf16(p->root.getAttribute(u"y")), "<2>");
  EXPECT_EQ(QString::fromUtf16(p->root.getAttribute(u"Z")), "3");
}

// ---- Structure ----

TEST(XMLTreeReader, WhiteSpaceBetweenElementsLeavesNoText) {
  // The line breaks and indents between the tags are blank throughout, so trimming leaves nothing
  // to store as a text.
  auto p = parse("<a>\n  <b>1</b>\r\n  <c>2</c>\n</a>");
  ASSERT_EQ(p->error.code, 0);
  EXPECT_EQ(p->root.nText(), 0);
  ASSERT_EQ(p->root.nChildNode(), 2);
  EXPECT_EQ(text(p->root.getChildNode(u"c")), "2");
}

// Texts and children share one numbering in document order: t1 is 0, b is 1, t2 is 2 and c is 3.
// Hence the second child sits at position 3 and the second text at position 2.
TEST(XMLTreeReader, ContentOrderUsesTheDocumentModelKinds) {
  auto p = parse("<a>t1<b/>t2<c/></a>");
  ASSERT_EQ(p->error.code, 0);
  ASSERT_EQ(p->root.nElement(), 4);
  EXPECT_EQ(p->root.enumContents(0).kind, eNodeText);
  EXPECT_EQ(p->root.enumContents(1).kind, eNodeChild);
  EXPECT_EQ(p->root.enumContents(2).kind, eNodeText);
  EXPECT_EQ(QString::fromUtf16(p->root.enumContents(2).text), "t2");
  EXPECT_EQ(name(p->root.enumContents(3).child), "c");
  EXPECT_EQ(p->root.positionOfChildNode(1), 3);
  EXPECT_EQ(p->root.positionOfText(1), 2);
}

// Neither the declaration nor the line break after it becomes a parent or sibling of the root. The
// comment and the CDATA section are passed over, which is why nClear() stays 0.
TEST(XMLTreeReader, ListingReplyWithDeclarationParsesToItsRootElement) {
  auto p = parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                 "<Name>b</Name><Prefix></Prefix><!-- note --><![CDATA[skipped]]><Contents><Key>k</Key></Contents>"
                 "</ListBucketResult>");
  ASSERT_EQ(p->error.code, 0);
  EXPECT_EQ(name(p->root), "ListBucketResult");
  EXPECT_TRUE(p->root.getParentNode().isEmpty());
  EXPECT_EQ(p->root.nClear(), 0);
  EXPECT_EQ(text(XMLTreeBuilder::childNamed(p->root, u"contents").getChildNode(u"Key")), "k");
  // Compares the pointer itself, because text() would hide the difference between null and an
  // empty string.
  EXPECT_EQ(p->root.getChildNode(u"Prefix").getText(), nullptr);
}

TEST(XMLTreeReader, EndTagMayDifferInCase) {
  auto p = parse("<Contents><Key>k</KEY></contents>");
  EXPECT_EQ(p->error.code, 0);
  EXPECT_EQ(text(p->root.getChildNode(u"Key")), "k");
}

// When </b> arrives, c is still open, so c and then b are closed and d becomes the second child of
// a. The error is reported although the rest of the document is still built.
TEST(XMLTreeReader, MismatchedEndTagClosesUpToTheElementItNames) {
  auto p = parse("<a><b><c>x</b><d/></a>");
  EXPECT_EQ(p->error.code, XMLTreeBuilder::kUnmatchedEndTag);
  ASSERT_EQ(name(p->root), "a");
  ASSERT_EQ(p->root.nChildNode(), 2);
  EXPECT_EQ(text(p->root.getChildNode(u"b").getChildNode(u"c")), "x");
  EXPECT_EQ(name(p->root.getChildNode(1)), "d");
}

// The input ends inside a text with Key, Contents and r open; the pending "k2" must still reach
// the tree.
TEST(XMLTreeReader, CutReplyKeepsWhatWasBuilt) {
  auto p = parse("<r><Contents><Key>k1</Key></Contents><Contents><Key>k2");
  EXPECT_EQ(p->error.code, XMLTreeBuilder::kUnmatchedEndTag);
  ASSERT_EQ(name(p->root), "r");
  ASSERT_EQ(p->root.nChildNode(u"Contents"), 2);
  EXPECT_EQ(text(p->root.getChildNode(u"Contents", 1).getChildNode(u"Key")), "k2");

  // This cut falls inside a start tag, so the reader's own code is reported. The second Contents
  // was complete as a tag and counts, even though it stays empty.
  auto q = parse("<r><Contents><Key>k1</Key></Contents><Contents><Ke");
  EXPECT_EQ(q->error.code, XMLPullReader::kStartTagNotClosed);
  ASSERT_EQ(q->root.nChildNode(u"Contents"), 2);
  EXPECT_EQ(text(q->root.getChildNode(u"Contents").getChildNode(u"Key")), "k1");
}

// Input without any tag and input without any byte have different codes, though both give the
// empty node.
TEST(XMLTreeReader, DocumentWithoutElementsIsTheEmptyNode) {
  auto p = parse("just text");
  EXPECT_TRUE(p->root.isEmpty());
  EXPECT_EQ(p->error.code, XMLTreeBuilder::kNoElement);
  auto q = parse("");
  EXPECT_TRUE(q->root.isEmpty());
  EXPECT_EQ(q->error.code, XMLPullReader::kNoInput);
}

// A single top element is returned as the root itself. With two there is no such element, so the
// nameless node above them comes back.
TEST(XMLTreeReader, TwoTopElementsKeepTheDocumentNode) {
  auto p = parse("<a/><b/>");
  EXPECT_EQ(p->error.code, 0);
  EXPECT_EQ(p->root.getName(), nullptr);
  EXPECT_EQ(p->root.nChildNode(), 2);
}

// ---- Errors ----

struct ErrorCase {
  const char* xml;
  int code;
  // Counted from 1; a 0 here leaves the line unchecked.
  int line;
};

class ReaderError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderError, IsReportedWithItsLine) {
  auto p = parse(GetParam().xml);
  EXPECT_EQ(p->error.code, GetParam().code) << GetParam().xml;
  if (GetParam().line > 0) EXPECT_EQ(p->error.line, GetParam().line) << GetParam().xml;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReaderError,
    ::testing::Values(ErrorCase{"<a>&unknown;</a>", 9, 1}, ErrorCase{"<a>&#x;</a>", 9, 1}, ErrorCase{"<a>&#12a;</a>", 9, 1},
                      ErrorCase{"<a>&#0;</a>", 9, 1}, ErrorCase{"<a>&#xD800;</a>", 9, 1}, ErrorCase{"<a>x &amp</a>", 9, 1},
                      ErrorCase{"<a>\n\n<![CDATA[x</a>", 6, 3}, ErrorCase{"<a><!-- x</a>", 6, 0},
                      ErrorCase{"<a></a$>", 11, 1}, ErrorCase{"<a></>", 11, 0}, ErrorCase{"<a></a b>", 12, 1},
                      ErrorCase{"<a>\r\n</a", 12, 2}, ErrorCase{"<a b='1'", 13, 1}, ErrorCase{"<a/ >", 13, 1},
                      ErrorCase{"<?xml version='1.0'", 14, 1}, ErrorCase{"<?xml version='1.0'><a/>", 14, 1},
                      ErrorCase{"<a b=1>", 15, 1}, ErrorCase{"<a b>", 16, 1}, ErrorCase{"< a>", 16, 1},
                      ErrorCase{"<a \"x\">", 16, 1}));

// The element a is still open when the source fails, yet the read error is reported and not the
// missing end tag. What was built before the failure is kept.
TEST(XMLTreeReader, ReadErrorOfTheSourceIsCode20) {
  FailingSource source("<a><b>x</b>");
  XMLTreeReader reader(&source, 1024);
  XMLTreeBuilder builder;
  XMLTreeError error;
  XMLNode root = builder.parse(reader, &error);
  EXPECT_EQ(error.code, XMLPullReader::kReadError);
  EXPECT_EQ(name(root), "a");
}

// Only the setter is exercised, so a source over an empty range is enough.
TEST(XMLTreeReader, OnlyUtfEncodingsAreAccepted) {
  MemoryInputSource source(nullptr, nullptr);
  XMLTreeReader reader(&source, 1024);
  for (int e : {1, 2, 3}) EXPECT_FALSE(reader.setEncoding(e)) << e;
  for (int e : {0, 4, 5, 8}) EXPECT_TRUE(reader.setEncoding(e)) << e;
  EXPECT_EQ(reader.encoding(), XMLPullReader::kUtf8);
}

// ---- Sizes ----

QByteArray listingOf(int count) {
  // Each entry holds a two-byte character, a reference and a size worked out from its index: entry
  // 3 reads back as "dir/fé3 & x.csv" with size 21. A lost, doubled or shifted piece therefore
  // shows at the entry where it happened.
  QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
  for (int i = 0; i < count; ++i) {
    xml += "<Contents><Key>dir/f\xc3\xa9" + QByteArray::number(i) + " &amp; x.csv</Key><Size>" +
           QByteArray::number(i * 7) + "</Size></Contents>\n";
  }
  return xml + "</ListBucketResult>";
}

struct SizeCase {
  int bufferBytes;
  // Bytes handed over per read; 0 means the memory source.
  int trickle;
};

class TenThousandEntries : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TenThousandEntries, EveryEntryArrivesOnceInOrder) {
  auto p = parse(listingOf(10000), GetParam().bufferBytes, GetParam().trickle);
  ASSERT_EQ(p->error.code, 0);
  ASSERT_EQ(p->root.nChildNode(u"Contents"), 10000);
  // childNamed moves this past each match, so every call goes on where the last one stopped.
  int index = 0;
  for (int i = 0; i < 10000; ++i) {
    XMLNode c = XMLTreeBuilder::childNamed(p->root, u"Contents", &index);
    ASSERT_EQ(text(c.getChildNode(u"Key")), QStringLiteral("dir/f\u00e9%1 & x.csv").arg(i));
    // The fallback of -1 can never equal an expected size, as i * 7 is at least 0.
    ASSERT_EQ(xmltol(c.getChildNode(u"Size").getText(), -1), i * 7);
  }
  EXPECT_TRUE(XMLTreeBuilder::childNamed(p->root, u"Contents", &index).isEmpty());
}

// The listing is far larger than the 1024 and 4096 byte windows, so both must be refilled many
// times. With one byte per read, the two bytes of é never arrive together.
INSTANTIATE_TEST_SUITE_P(Windows, TenThousandEntries,
                         ::testing::Values(SizeCase{1048576, 0}, SizeCase{1024, 0}, SizeCase{1024, 3}, SizeCase{4096, 1}));

TEST(XMLTreeReader, TokenLongerThanTheWindowIsReadWhole) {
  QByteArray longText(100000, 'x');
  // Different characters at both ends make a missing first or last character visible in a run of
  // equal ones.
  longText[0] = 'a';
  longText[99999] = 'z';
  QByteArray value(5000, 'v');
  // Both the value of 5000 bytes and the text of 100000 exceed the window of 1024.
  auto p = parse("<a><t k='" + value + "'>" + longText + "</t></a>", 1024, 7);
  ASSERT_EQ(p->error.code, 0);
  XMLNode t = p->root.getChildNode(u"t");
  EXPECT_EQ(text(t), QString::fromLatin1(longText));
  EXPECT_EQ(QString::fromUtf16(t.getAttribute(u"k")), QString::fromLatin1(value));
}

// A parse or a release that called itself once per level could exhaust the stack at 200000 levels.
// The test itself walks down in a loop for the same reason.
TEST(XMLTreeReader, DeepNestingNeedsNoDeepStack) {
  QByteArray xml;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) xml += "<e>";
  xml += "x";
  for (int i = 0; i < depth; ++i) xml += "</e>";
  auto p = parse(xml);
  ASSERT_EQ(p->error.code, 0);
  XMLNode n = p->root;
  // Starts at 1 because the root is the first level.
  int levels = 1;
  while (n.nChildNode() == 1) {
    n = n.getChildNode(0);
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(text(n), "x");
}

// The partly built tree is returned with the error. A child count strictly between 0 and 20000
// shows that the build stopped midway.
TEST(XMLTreeReader, MemoryLimitStopsTheBuild) {
  QByteArray xml = listingOf(20000);
  MemoryInputSource source(xml.constData(), xml.constData() + xml.size());
  XMLTreeReader reader(&source, 4096);
  XMLTreeBuilder builder;
  builder.setMemoryLimit(2 * 1048576);
  XMLTreeError error;
  XMLNode root = builder.parse(reader, &error);
  EXPECT_EQ(error.code, XMLTreeBuilder::kMemoryLimit);
  EXPECT_GT(root.nChildNode(), 0);
  EXPECT_LT(root.nChildNode(), 20000);
}

// ---- Texts kept as they are ----

TEST(XMLTreeReader, VerbatimElementsKeepBlanks) {
  // Key and Prefix are on the verbatim list and Size is not, so " 3 " is still trimmed. A Key of
  // blanks alone keeps its text, which trimming would have removed.
  auto p = parse("<r><Contents><Key>  </Key><Key> a b </Key><Size> 3 </Size></Contents><Prefix> p/</Prefix></r>", 1048576,
                 0, {QStringLiteral("Key"), QStringLiteral("Prefix")});
  ASSERT_EQ(p->error.code, 0);
  XMLNode c = p->root.getChildNode(u"Contents");
  EXPECT_EQ(text(c.getChildNode(u"Key", 0)), "  ");
  EXPECT_EQ(text(c.getChildNode(u"Key", 1)), " a b ");
  EXPECT_EQ(text(c.getChildNode(u"Size")), "3");
  EXPECT_EQ(text(p->root.getChildNode(u"Prefix")), " p/");
}

// The index is left one past the match: a at 0 gives 1, A at 2 gives 3. A search without a match
// leaves it at 3.
TEST(XMLTreeReader, ChildLookupWalksEveryMatch) {
  auto p = parse("<r><a/><x/><A/></r>");
  ASSERT_EQ(p->error.code, 0);
  int index = 0;
  EXPECT_FALSE(XMLTreeBuilder::childNamed(p->root, u"a", &index).isEmpty());
  EXPECT_EQ(index, 1);
  EXPECT_EQ(name(XMLTreeBuilder::childNamed(p->root, u"a", &index)), "A");
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(XMLTreeBuilder::childNamed(p->root, u"a", &index).isEmpty());
  EXPECT_EQ(index, 3);
}

// One builder serves two parses. The inner blocks end the life of each root handle before the next
// parse or the release replaces what it refers to.
TEST(XMLTreeReader, ReparseReplacesTheTree) {
  QByteArray one = "<a><b>1</b></a>";
  QByteArray two = "<c>2</c>";
  XMLTreeBuilder builder;
  MemoryInputSource s1(one.constData(), one.constData() + one.size());
  XMLTreeReader r1(&s1, 1024);
  XMLTreeError error;
  {
    XMLNode root = builder.parse(r1, &error);
    EXPECT_EQ(text(root.getChildNode(u"b")), "1");
  }
  MemoryInputSource s2(two.constData(), two.constData() + two.size());
  XMLTreeReader r2(&s2, 1024);
  XMLNode copy;
  {
    XMLNode root = builder.parse(r2, &error);
    EXPECT_EQ(text(root), "2");
    copy = root.deepCopy();
  }
  // Arena handles must be gone before the release; the deep copy lives on the heap.
  builder.release();
  EXPECT_EQ(text(copy), "2");
}

}  // namespace
