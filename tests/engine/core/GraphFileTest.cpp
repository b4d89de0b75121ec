/*
 * Checks the graph file as a whole: its encoding mark, XML declaration, root element, body and
 * closing tag, and in the encrypted form a readable header followed by ciphertext. Writing takes
 * two calls in a fixed order: writeGraphFileHeader returns the open file, and
 * writeGraphFileTrailer adds the body and end, then puts the result in the place of the target.
 * Reading starts either at readGraphFile with a path or at parseGraphFileContent with bytes
 * already in memory, which lets tests damage the bytes first. Failures are recognised by an empty
 * node, a null file or a non-zero result together with the captured log.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/resource.h>

#include <memory>

#include "engine/core/GlobalParameters.h"
#include "engine/core/GraphFile.h"
#include "fileaccess/MyWriteFile.h"
#include "foundation/Digests.h"
#include "foundation/MainUI.h"
#include "foundation/XMLNode.h"
#include "tests/common/FileSizeLimit.h"
#include "tests/common/TestSupport.h"

using testsupport::LogCapture;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Gives a null string for an empty node, so a failed read shows as a difference in names instead
// of a crash on a missing name.
QString name(const XMLNode& n) { return n.isEmpty() ? QString() : QString::fromUtf16(n.getName()); }

// Writes the low byte first whatever the byte order of the machine: the euro sign, 20AC, becomes
// AC 20. The expected bytes therefore do not come from the code under test.
QByteArray utf16LE(const QString& s) {
  QByteArray out;
  for (QChar c : s) {
    out.append(char(c.unicode() & 0xFF));
    out.append(char(c.unicode() >> 8));
  }
  return out;
}

// A body as a caller builds it: global parameters, actions (one with non-ASCII text) and an arrow.
QString sampleBody(GlobalParameters& gp) {
  QString body;
  // In an encrypted graph the readable header is a complete document, so the enciphered body needs
  // a root element of its own. It is opened here, and the trailer writes the matching end tag.
  if (gp.crypted) body += QStringLiteral("<A>\n");
  gp.save(body, true);
  body += QStringLiteral(
      "<ACTIONS>\n<readCSV idx='1' file='caf\u00e9 \u20ac \u4e2d.csv'/>\n<RunToFinishLine idx='2'/>\n</ACTIONS>\n"
      "<CONNECTORS>\n<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n");
  return body;
}

// Header, body and trailer to path; the trailer's result.
char save(const QString& path, GlobalParameters& gp, QString body, unsigned char* digest = nullptr) {
  // The body is taken by value, so the text of the caller stays unchanged for later comparison. A
  // header that fails gives 2 without calling the trailer; after the trailer the file is not used
  // again.
  MyWriteFile* f = writeGraphFileHeader(path, &gp);
  if (f == nullptr) return 2;
  return writeGraphFileTrailer(body, f, &gp, digest);
}

// Hidden entries are included, so a temporary file left behind is noticed even if its name starts
// with a dot.
QStringList entriesOf(const QString& dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

struct PlainForm {
  const char* label;
  TarvelinFileEncoding encoding;
};

class PlainRoundTrip : public testing::TestWithParam<PlainForm> {};

// Writes a graph, compares it byte for byte with a document put together by hand, reads it, and
// then writes the recovered body over the same file.
TEST_P(PlainRoundTrip, BytesAreExactAndSurviveReadingAndWritingBack) {
  const QString dir = makeTempDir();
  const QString path = dir + QStringLiteral("/g.tarvelin");
  GlobalParameters gp;
  gp.fileEncoding = GetParam().encoding;
  const QString body = sampleBody(gp);
  ASSERT_EQ(save(path, gp, body), 0);

  const QString declaration = gp.fileEncoding == TarvelinFileUTF16
                                  ? QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n")
                                  : QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  const QString document =
      declaration + QStringLiteral("<TARVELIN version='4.20'>\n") + body + QStringLiteral("</TARVELIN>\n");
  const QByteArray expected = gp.fileEncoding == TarvelinFileUTF16 ? QByteArray("\xFF\xFE") + utf16LE(document)
                                                                    : QByteArray("\xEF\xBB\xBF") + document.toUtf8();
  const QByteArray written = readFile(path);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(entriesOf(dir), QStringList(QStringLiteral("g.tarvelin")));  // no temporary file left

  // The outputs start with values that would be wrong, so one that is not filled in fails its
  // check.
  int encoding = -1;
  bool crypted = true;
  double version = 0;
  QString text;
  XMLNode root = readGraphFile(path, &encoding, &crypted, &text, &version);
  ASSERT_EQ(name(root), QStringLiteral("TARVELIN"));
  EXPECT_EQ(encoding, int(GetParam().encoding));
  EXPECT_FALSE(crypted);
  EXPECT_DOUBLE_EQ(version, 4.2);
  // The text starts with the declaration: the encoding mark has been removed, and line ends and
  // non-ASCII characters are as they were written.
  EXPECT_EQ(text, document);
  EXPECT_EQ(QString::fromUtf16(root.getChildNode(u"ACTIONS").getChildNode(0).getAttribute(u"file")),
            QStringLiteral("caf\u00e9 \u20ac \u4e2d.csv"));
  EXPECT_EQ(root.getChildNode(u"CONNECTORS").nChildNode(), 1);

  // The body recovered from the text writes the same bytes again.
  const QString head = declaration + QStringLiteral("<TARVELIN version='4.20'>\n");
  ASSERT_TRUE(text.startsWith(head) && text.endsWith(QStringLiteral("</TARVELIN>\n")));
  // The 12 is the length of the closing tag with its line end: 11 characters and 1.
  const QString recovered = text.mid(head.size(), text.size() - head.size() - 12);
  ASSERT_EQ(save(path, gp, recovered), 0);
  EXPECT_EQ(readFile(path), written);
}

INSTANTIATE_TEST_SUITE_P(Forms, PlainRoundTrip,
                         testing::Values(PlainForm{"utf8", TarvelinFileUTF8}, PlainForm{"utf16", TarvelinFileUTF16}),
                         [](const testing::TestParamInfo<PlainForm>& i) { return std::string(i.param.label); });

struct Unmarked {
  const char* label;
  bool utf16;
};

class UnmarkedFile : public testing::TestWithParam<Unmarked> {};

// A file without an encoding mark has to be recognised by its content. UTF-16 is reported as 0 and
// UTF-8 as 1, and saving keeps that encoding but adds the mark.
TEST_P(UnmarkedFile, IsReadAndWrittenBackWithItsMark) {
  const QString dir = makeTempDir();
  const QString document = QStringLiteral(
      "<?xml version=\"1.0\"?>\n<TARVELIN version='4.1'>\n<ACTIONS>\n<sort idx='3' note='\u00e9'/>\n</ACTIONS>\n"
      "</TARVELIN>\n");
  const QByteArray bytes = GetParam().utf16 ? utf16LE(document) : document.toUtf8();
  const QString path = dir + QStringLiteral("/u.tarvelin");
  ASSERT_TRUE(writeFile(path, bytes));

  int encoding = -1;
  QString text;
  double version = 0;
  XMLNode root = readGraphFile(path, &encoding, nullptr, &text, &version);
  ASSERT_EQ(name(root), QStringLiteral("TARVELIN"));
  EXPECT_EQ(encoding, GetParam().utf16 ? 0 : 1);
  EXPECT_EQ(text, document);
  EXPECT_DOUBLE_EQ(version, 4.1);
  EXPECT_EQ(QString::fromUtf16(root.getChildNode(u"ACTIONS").getChildNode(0).getAttribute(u"note")),
            QStringLiteral("\u00e9"));

  // Saved in the encoding it was found in, now with the mark.
  GlobalParameters gp;
  gp.fileEncoding = TarvelinFileEncoding(encoding);
  const QString head = QStringLiteral("<TARVELIN version='4.1'>\n");
  // Cuts away everything up to the opening tag and the 12 characters of the closing line. The
  // header writer adds its own opening tag, with its own version number.
  const QString body = text.mid(text.indexOf(head) + head.size()).chopped(12);
  const QString out = dir + QStringLiteral("/back.tarvelin");
  ASSERT_EQ(save(out, gp, body), 0);
  const QByteArray back = readFile(out);
  EXPECT_TRUE(back.startsWith(GetParam().utf16 ? QByteArray("\xFF\xFE") : QByteArray("\xEF\xBB\xBF")));
  // Reuses encoding and text, so from here on text holds the content of the second file.
  EXPECT_EQ(readGraphFile(out, &encoding, nullptr, &text, nullptr).getChildNode(u"ACTIONS").nChildNode(), 1);
  EXPECT_TRUE(text.endsWith(body + QStringLiteral("</TARVELIN>\n")));
}

INSTANTIATE_TEST_SUITE_P(Forms, UnmarkedFile, testing::Values(Unmarked{"utf8", false}, Unmarked{"utf16", true}),
                         [](const testing::TestParamInfo<Unmarked>& i) { return std::string(i.param.label); });

// Writes one encrypted graph for each test and keeps its bytes in memory, so a test can alter or
// shorten them without touching the file.
class EncryptedGraph : public testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir();
    path = dir + QStringLiteral("/e.tarvelin");
    // Set before sampleBody, which looks at the flag to decide on the inner root element; the
    // header writer depends on it as well.
    gp.crypted = true;
    gp.fileEncoding = TarvelinFileUTF8;  // ignored: an encrypted graph is UTF-16
    body = sampleBody(gp);
    ASSERT_EQ(save(path, gp, body), 0);
    bytes = readFile(path);
  }
  QString dir, path, body;
  GlobalParameters gp;
  QByteArray bytes;
};

TEST_F(EncryptedGraph, HeaderIsAPlainDocumentEndedByAZeroUnit) {
  const QString header = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<TARVELIN version='4.20' crypted='1'/>\n");
  const QByteArray expected = QByteArray("\xFF\xFE") + utf16LE(header) + QByteArray(2, '\0');
  // 162 is the size of the readable part: 2 bytes for the mark, 40 and 39 characters of two bytes
  // each, and 2 for the zero unit. The ciphertext starts right after it.
  ASSERT_GT(bytes.size(), 162);
  EXPECT_EQ(bytes.left(162), expected);
  EXPECT_EQ(bytes.indexOf(utf16LE(QStringLiteral("readCSV"))), -1);  // the body is not readable
}

TEST_F(EncryptedGraph, ReadsBackTheSameActions) {
  int encoding = -1;
  bool crypted = false;
  double version = 0;
  QString text;
  XMLNode a = readGraphFile(path, &encoding, &crypted, &text, &version);
  ASSERT_EQ(name(a), QStringLiteral("A"));
  EXPECT_TRUE(crypted);
  EXPECT_EQ(encoding, 0);
  EXPECT_DOUBLE_EQ(version, 4.2);
  // The returned text is the deciphered inner document, not the readable header, and it includes
  // the end tag added by the trailer.
  EXPECT_EQ(text, body + QStringLiteral("</A>\n"));
  XMLNode actions = a.getChildNode(u"ACTIONS");
  ASSERT_EQ(actions.nChildNode(), 2);
  EXPECT_EQ(name(actions.getChildNode(0)), QStringLiteral("readCSV"));
  EXPECT_EQ(QString::fromUtf16(actions.getChildNode(0).getAttribute(u"file")), QStringLiteral("caf\u00e9 \u20ac \u4e2d.csv"));
  EXPECT_FALSE(a.getChildNode(u"GlobalParameters").isEmpty());
}

TEST_F(EncryptedGraph, AlteredOrCutCipherIsADecryptionError) {
  // A position of 0 or more means one changed byte and keep is unused; -1 means the file is cut to
  // keep bytes.
  struct Case {
    const char* label;
    int position;  // byte to change, or -1 to cut the file
    int keep;
  };
  // The ciphertext begins at 162 with a length field, which ends before 166. The cases damage the
  // length, a byte behind it and the end of the payload, and remove part or all of what follows
  // the length.
  const Case cases[] = {{"length field", 162, 0}, {"key word", 167, 0}, {"payload", bytes.size() - 20, 0},
                        {"cut short", -1, bytes.size() - 30}, {"cut after length", -1, 166}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QByteArray altered = c.position >= 0 ? bytes : bytes.left(c.keep);
    // An exclusive or with a non-zero value changes the byte whatever it was, so no case can pass
    // by accident with unaltered data.
    if (c.position >= 0) altered[c.position] = char(altered[c.position] ^ 0x5A);
    LogCapture log;
    XMLNode n = parseGraphFileContent(altered, path, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(n.isEmpty());
    ASSERT_FALSE(log.lines().empty());
    const QString line = log.lines().back().text;
    // Damage behind the length field may show up while deciphering or only when the result is
    // parsed, so either message is accepted. In both cases the node must be empty.
    EXPECT_TRUE(line.startsWith(QStringLiteral("Decryption error: ")) ||
                line.startsWith(QStringLiteral("ERROR: xml-parsing-error in file '")))
        << line.toStdString();
    // A wrong length must be noticed before any parsing, so just one of the messages is right
    // here.
    if (c.position == 162) EXPECT_TRUE(line.startsWith(QStringLiteral("Decryption error: "))) << line.toStdString();
  }
}

TEST_F(EncryptedGraph, MissingCipherFailsInTheInnerParse) {
  LogCapture log;
  // Keeps the complete header, which still says that the graph is encrypted, and nothing after it.
  // Having no ciphertext at all is reported as a parse error, not as a decryption error.
  XMLNode n = parseGraphFileContent(bytes.left(162), path, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(n.isEmpty());
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: xml-parsing-error in file '") + path + QStringLiteral("': ")));
}

TEST(GraphFileDecoding, EmptyFileIsAnEmptyGraphWithAWarning) {
  LogCapture log;
  // An arbitrary start value. With no bytes to judge from, the encoding of the caller has to stay
  // as it was.
  int encoding = 7;
  QString text;
  XMLNode root = parseGraphFileContent(QByteArray(), QStringLiteral("x"), &encoding, nullptr, &text, nullptr);
  EXPECT_EQ(name(root), QStringLiteral("TARVELIN"));
  EXPECT_EQ(root.nChildNode(), 0);
  // The graph is parsed from this replacement text, so callers get a valid root and no error, only
  // the warning.
  EXPECT_EQ(text, QStringLiteral("<TARVELIN><ACTIONS></ACTIONS></TARVELIN>"));
  EXPECT_EQ(encoding, 7);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Warning);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("Warning: empty file?"));
}

TEST(GraphFileDecoding, ChoosesTheEncodingByTheFirstBytes) {
  struct Case {
    const char* label;
    QByteArray bytes;
    int encoding;
    bool parses;
  };
  const QString doc = QStringLiteral("<TARVELIN version='4.2'/>");
  // Two bytes are needed to recognise UTF-16: either its mark or a zero as the second byte. A
  // single zero byte is therefore UTF-8, while "<" with a zero is UTF-16 even though it does not
  // parse. Explicit lengths keep the zero bytes, which would otherwise end the literal. The last
  // case has half a character at its end, which must not spoil the document before it.
  const Case cases[] = {
      {"utf16 mark", QByteArray("\xFF\xFE") + utf16LE(doc), 0, true},
      {"utf16 unmarked", utf16LE(doc), 0, true},
      {"utf8 mark", QByteArray("\xEF\xBB\xBF") + doc.toUtf8(), 1, true},
      {"utf8 unmarked", doc.toUtf8(), 1, true},
      {"EF FF is not utf16", QByteArray("\xEF\xFF", 2) + doc.toUtf8(), 1, true},
      {"one byte", QByteArray("<"), 1, false},
      {"one zero byte", QByteArray(1, '\0'), 1, false},
      {"two bytes", QByteArray("<\0", 2), 0, false},
      {"mark only", QByteArray("\xFF\xFE"), 0, false},
      {"utf8 mark only", QByteArray("\xEF\xBB\xBF"), 1, false},
      {"odd utf16 tail", QByteArray("\xFF\xFE") + utf16LE(doc) + QByteArray(" "), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    int encoding = -1;
    XMLNode n = parseGraphFileContent(c.bytes, QStringLiteral("f"), &encoding, nullptr, nullptr, nullptr);
    // The encoding is reported even when the parse fails afterwards.
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(!n.isEmpty(), c.parses);
    if (!c.parses) EXPECT_TRUE(log.contains(QStringLiteral("ERROR: xml-parsing-error in file 'f': ")));
  }
}

TEST(GraphFileDecoding, AnotherRootIsAParseErrorWithItsPlace) {
  LogCapture log;
  // The content is well-formed XML, so it is the name of the root that is rejected. The file name
  // is used for the message; nothing is opened.
  XMLNode n = parseGraphFileContent(QByteArray("<OTHER/>\n"), QStringLiteral("/g/x.tarvelin"), nullptr, nullptr,
                                    nullptr, nullptr);
  EXPECT_TRUE(n.isEmpty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Error);
  EXPECT_TRUE(log.lines()[0].text.startsWith(QStringLiteral("ERROR: xml-parsing-error in file '/g/x.tarvelin': ")));
  EXPECT_TRUE(log.lines()[0].text.contains(QStringLiteral(" at Line ")));
  EXPECT_TRUE(log.lines()[0].text.endsWith(QLatin1Char('\n')));
}

TEST(GraphFileReading, AppendsTheExtensionOnlyWhenTheNameLacksIt) {
  const QString dir = makeTempDir();
  ASSERT_TRUE(writeFile(dir + QStringLiteral("/a.tarvelin"), QByteArray("<TARVELIN version='4.2'/>")));
  ASSERT_TRUE(writeFile(dir + QStringLiteral("/b.TARVELIN"), QByteArray("<TARVELIN/>")));
  {
    // The capture is limited to this block, so the checks further down see their own messages
    // only.
    LogCapture log;
    XMLNode n = readGraphFile(dir + QStringLiteral("/a"), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(name(n), QStringLiteral("TARVELIN"));
    // Without a text destination the opening is logged with the absolute path.
    EXPECT_TRUE(log.contains(QStringLiteral("Opening Tarvelin graph '") + QFileInfo(dir).absoluteFilePath() +
                             QStringLiteral("/a.tarvelin' with login='")));
  }
  struct Missing {
    QString given;
    QString reported;
  };
  // The extension is recognised in any case, so "c.TARVELIN" stays as given while "c" gets
  // ".tarvelin". The name of a folder is treated like any other name without an extension.
  const Missing missing[] = {{dir + QStringLiteral("/c.TARVELIN"), dir + QStringLiteral("/c.TARVELIN")},
                             {dir + QStringLiteral("/c"), dir + QStringLiteral("/c.tarvelin")},
                             {dir, dir + QStringLiteral(".tarvelin")}};
  for (const Missing& m : missing) {
    LogCapture log;
    EXPECT_TRUE(readGraphFile(m.given, nullptr, nullptr, nullptr, nullptr).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR: file '%1' not found (or unable to open file).").arg(m.reported)))
        << log.all().toStdString();
  }
  LogCapture quiet;
  QString text;
  // Passing a destination for the text also silences the opening message, which the first block
  // expected without one.
  EXPECT_FALSE(readGraphFile(dir + QStringLiteral("/b.TARVELIN"), nullptr, nullptr, &text, nullptr).isEmpty());
  EXPECT_FALSE(quiet.contains(QStringLiteral("Opening Tarvelin graph")));
}

TEST(GraphFileWriting, DigestIsTheShaOfTheBytesAfterTheHeader) {
  for (TarvelinFileEncoding e : {TarvelinFileUTF8, TarvelinFileUTF16}) {
    const QString path = makeTempDir() + QStringLiteral("/d.tarvelin");
    GlobalParameters gp;
    gp.fileEncoding = e;
    unsigned char digest[32] = {0};
    ASSERT_EQ(save(path, gp, sampleBody(gp), digest), 0);
    const QByteArray all = readFile(path);
    // The digest starts after the opening tag. In UTF-8 that is 3 + 39 + 26 = 68 bytes for mark,
    // declaration and tag; in UTF-16 it is 2 + 2 * 66 = 134, because that declaration is one
    // character longer and each character takes two bytes.
    const int headerBytes = e == TarvelinFileUTF8 ? 3 + 39 + 26 : 2 + 2 * (40 + 26);
    const QByteArray after = all.mid(headerBytes);
    // Confirms that the calculated offset falls exactly on the start of the body before the
    // digests are compared.
    ASSERT_TRUE(after.startsWith(e == TarvelinFileUTF8 ? QByteArray("<GlobalParameters")
                                                       : utf16LE(QStringLiteral("<GlobalParameters"))));
    Sha256Context ctx;
    sha256Init(&ctx);
    sha256Update(&ctx, after.constData(), uint64_t(after.size()));
    unsigned char expected[32];
    sha256Final(&ctx, expected);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(digest), 32), QByteArray(reinterpret_cast<char*>(expected), 32));
  }
}

TEST(GraphFileWriting, ReplacementKeepsTheAccessRightsOfTheOldFile) {
  const QString dir = makeTempDir();
  const QString path = dir + QStringLiteral("/p.tarvelin");
  ASSERT_TRUE(writeFile(path, QByteArray("old")));
  const QFile::Permissions rights = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
  ASSERT_TRUE(QFile::setPermissions(path, rights));
  GlobalParameters gp;
  ASSERT_EQ(save(path, gp, sampleBody(gp)), 0);
  // The mask leaves out the rights of the current user, which Qt reports in addition to those of
  // owner, group and others. They depend on who runs the test and were not set above.
  EXPECT_EQ(QFileInfo(path).permissions() & 0x7077, rights & 0x7077);
  EXPECT_NE(readFile(path), QByteArray("old"));
}

using testsupport::FileSizeLimit;

TEST(GraphFileWriting, FailedSaveIsReportedAndLeavesTheOldFile) {
  struct Case {
    const char* label;
    bool directoryTarget;  // the rename cannot replace a folder
    rlim_t sizeLimit;      // 0: none
    const char* message;
  };
  // A limit of 100 bytes lets the header call succeed and stops the body. In the other case
  // everything is written, and the last step fails because a file cannot be renamed over a folder.
  const Case cases[] = {{"body cannot be written", false, 100, "Cannot write to file '%1'."},
                        {"rename fails", true, 0, "Cannot save file '%1'."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const QString dir = makeTempDir();
    const QString path = dir + QStringLiteral("/g.tarvelin");
    if (c.directoryTarget) {
      ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
    } else {
      ASSERT_TRUE(writeFile(path, QByteArray("old graph")));
    }
    GlobalParameters gp;
    QString body = sampleBody(gp);
    LogCapture log;
    char result;
    {
      // Held by a pointer so that the case without a limit can skip it. It is released at the end
      // of the block, before the results are checked.
      std::unique_ptr<FileSizeLimit> limit(c.sizeLimit ? new FileSizeLimit(c.sizeLimit) : nullptr);
      MyWriteFile* f = writeGraphFileHeader(path, &gp);
      ASSERT_NE(f, nullptr);
      result = writeGraphFileTrailer(body, f, &gp);
    }
    EXPECT_NE(result, 0);
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.message).arg(path))) << log.all().toStdString();
    // The target is the only entry left, so the temporary file has been removed after the failure
    // as well.
    EXPECT_EQ(entriesOf(dir), QStringList(QStringLiteral("g.tarvelin")));
    if (!c.directoryTarget) EXPECT_EQ(readFile(path), QByteArray("old graph"));
  }
}

TEST(GraphFileWriting, HeaderThatCannotBeWrittenLeavesNothing) {
  const QString dir = makeTempDir();
  const QString path = dir + QStringLiteral("/h.tarvelin");
  GlobalParameters gp;
  {
    // One byte is less than any header, so the failure occurs in the first call and there is no
    // file to hand to the trailer.
    FileSizeLimit limit(1);
    LogCapture log;
    EXPECT_EQ(writeGraphFileHeader(path, &gp), nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("Cannot write to file '%1'.").arg(path)));
  }
  EXPECT_TRUE(entriesOf(dir).isEmpty());
  LogCapture log;
  // Here the file cannot even be created, and the message differs from the one for a failed write.
  EXPECT_EQ(writeGraphFileHeader(dir + QStringLiteral("/no/such/folder/x.tarvelin"), &gp), nullptr);
  EXPECT_TRUE(log.contains(QStringLiteral("Cannot save file '%1/no/such/folder/x.tarvelin'.").arg(dir)));
  QString body;
  // A caller that did not check the header result gets an error code from the trailer for the null
  // file.
  EXPECT_NE(writeGraphFileTrailer(body, nullptr, &gp), 0);
}

}  // namespace
