// readCSV built from its element and pulled through a consumer: attributes and saving, the
// file list, retries, empty and missing files, archives, names from an input pin, column names.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "actions/BuiltinActions.h"
#include "actions/io/ActionReadCSV.h"
#include "engine/core/ActionFactory.h"
#include "engine/model/OneRow.h"
#include "fileaccess/ArchiveInputFile.h"
#include "tests/actions/ReadCsvChain.h"
#include "tests/common/Rar4Writer.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;
using testsupport::LogCapture;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Result of one run, copied out by value so a test can check it after the chain is gone. Names and
// rows stay empty when init fails; names also stay empty when no row arrives, because they are
// taken from the first row.
struct Pulled {
  std::vector<std::string> names;
  Rows rows;
  bool errorFlag = false;
  bool warningFlag = false;
  bool initFailed = false;
  GlobalParameters::RunningState state = GlobalParameters::Running;
  QString log;
};

// Null and empty cells are kept apart: a null QString becomes "<null>", an empty one stays "". The
// fixedNColumn test relies on this to tell a column the line did not supply from one that was
// supplied empty.
std::string cellText(const OneRow* row, int i) {
  unsigned short buf[32];
  const QString s = row->col(i, buf);
  return s.isNull() ? std::string("<null>") : s.toStdString();
}

// Pulls every row of a readCSV element (and, for fileNameFromPin, of an inlineTable feeding
// its pin) through a consumer, as a run would. graphFolder: the graph lives there.
Pulled pullAll(const QString& xml, const QString& pinTable = QString(), const QString& graphFolder = QString()) {
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  if (!graphFolder.isEmpty()) {
    // Names starting with ":/" are resolved against the folder of this graph file. With
    // graphFolder "/tmp/x", ":/b.csv" has to open "/tmp/x/b.csv", which the pin test checks.
    gp.graphFile = graphFolder + QStringLiteral("/g.tarvelin");
    gp.graphRelativePaths = true;
  }
  // Declared outside the inner block so that it outlives the chain: what is logged while the chain
  // is torn down is still captured before log.all() is read.
  LogCapture log;
  Pulled p;
  {
    // The chain holds a pointer to gp and owns the reader and the sink used through the two
    // references below, so neither reference may be used after this block ends.
    actiontest::ReadCsvChain chain(&gp, xml, pinTable);
    ActionReadCSV& reader = chain.reader;
    fakes::FakeSink& sink = chain.sink;
    // A non-zero return from init means failure. The pull is then skipped, but close and the flags
    // below are still exercised, so close must also cope with a reader whose init failed.
    p.initFailed = reader.init() != 0;
    if (!p.initFailed) {
      for (;;) {
        const OneRow* row = sink.getNextRowFromInPin(0);
        if (row == nullptr) break;
        // Names are read from the first row and not compared with those of later rows. The
        // metadata check sits in the same loop: columns come out of the reader untyped, as
        // MetaInfo::Unknown.
        if (p.names.empty())
          for (int i = 0; i < row->sz(); ++i) {
            p.names.push_back(row->colName(i).toStdString());
            EXPECT_EQ(row->getMetaType(i).type, MetaInfo::Unknown);
          }
        std::vector<std::string> cells;
        for (int i = 0; i < row->sz(); ++i) cells.push_back(cellText(row, i));
        p.rows.push_back(cells);
        // Stops a reader that never signals its end from hanging the test and filling memory. The
        // check follows the push, so at most 100001 rows are stored.
        if (p.rows.size() > 100000) break;
      }
    }
    // Close must return false (success) and be repeatable: the second call finds everything
    // already released and must still succeed.
    EXPECT_FALSE(reader.close());
    EXPECT_FALSE(reader.close());
    // Copied here because the reader belongs to the chain, which is destroyed at the end of this
    // block.
    p.errorFlag = reader.errorFlag;
    p.warningFlag = reader.warningFlag;
  }
  p.state = gp.runningState.load();
  p.log = log.all();
  return p;
}

// Writes the given contents into a fresh temporary folder and returns its path. File names may
// carry a subfolder, such as "in/a.csv". A failed write is reported but does not stop the test,
// since EXPECT_TRUE lets it go on.
QString dirWith(const std::vector<std::pair<QString, QByteArray>>& files) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("readcsv"));
  for (const auto& f : files) EXPECT_TRUE(testsupport::writeFile(dir + QLatin1Char('/') + f.first, f.second));
  return dir;
}

// Both values land in XML text unescaped, so attributes must be ready-made XML and file must not
// contain an apostrophe, which would end fileName early. The two-argument arg() replaces both
// markers in one pass, so a "%2" inside attributes is not expanded again.
QString element(const QString& attributes, const QString& file) {
  return QStringLiteral("<readCSV idx='7' encoding='UTF-8' %1 fileName='%2'/>").arg(attributes, file);
}

// ---------------------------------------------------------------------------------------------
// Attributes and saving

TEST(ReadCSVAttributes, SeparatorNames) {
  // Names match whatever their case: "tab" and "TAB" both give a tab. Text that is not a known
  // name is kept as it stands, so "-" stays a dash while the name "DASH" gives "#", and "::" keeps
  // both characters.
  const struct {
    const char* sep;
    const char16_t* expected;
  } cases[] = {{"tab", u"\t"}, {"TAB", u"\t"}, {"DASH", u"#"}, {"hash", u"#"}, {"COMMA", u","}, {"Dot-Comma", u";"},
               {"SEMICOLON", u";"}, {"PIPE", u"|"}, {"space", u" "}, {"::", u"::"}, {"-", u"-"}};
  for (const auto& c : cases) {
    ActionReadCSV a(parseElement(QStringLiteral("<readCSV sep='%1'/>").arg(QLatin1String(c.sep))), nullptr);
    EXPECT_EQ(a.separatorText, QString::fromUtf16(c.expected)) << c.sep;
  }
  // A null name yields the fallback passed as the second argument.
  EXPECT_EQ(separatorFromName(QString(), QStringLiteral(",")), QStringLiteral(","));
}

TEST(ReadCSVAttributes, DefaultElementSavesExactly) {
  ActionReadCSV a(parseElement(QStringLiteral("<readCSV idx='7' fileName=':/in.csv'/>")), nullptr);
  QString out;
  a.save(out, QString());
  // Attributes left at their defaults are not written, so the element gains nothing but v. That
  // value depends on the settings: 3.85 here, 2.14 and 3.1 for the elements of the next test.
  EXPECT_EQ(out, QStringLiteral("<readCSV idx='7' v='3.85' fileName=':/in.csv'/>\n"));
  EXPECT_EQ(a.nPinIn, 0);
  EXPECT_EQ(a.shape, 1);
  EXPECT_EQ(a.displayKind, 0);
}

TEST(ReadCSVAttributes, EveryAttributeRoundTrips) {
  // Some values are given in a form that differs from the saved one: sep='tab' is written back as
  // a real tab character, encoding='1' as 'UTF-8', and the apostrophe qualifier as &apos;. The
  // other attributes must come back with the value they had, in the fixed order that save uses.
  const QString xml = QStringLiteral(
      "<readCSV idx='3' sep='tab' firstLineContainsColumnNames='0' dropLastColumnIfEmptyName='0' textqualifier=\"'\" "
      "fillInEOL='2' acceptIncompleteRows='0' dropEmptyLine='0' allowCRInField='1' trim='0' amazonDamaged='1' "
      "damagedFile='3' parsing='0' encoding='1' iconvDiscardUnconvertible='0' bufferSize='4' fixedNColumn='5' "
      "fileNameFromPin='1' outputFilenames='1' abortIfMissing='0' abortIfEmpty='0' timeOut='-1' replaceChar='#' "
      "fileName='a&amp;b.csv'/>");
  ActionReadCSV a(parseElement(xml), nullptr);
  EXPECT_EQ(a.nPinIn, 1);
  EXPECT_EQ(a.encodingName, QStringLiteral("UTF-8"));
  QString out;
  a.save(out, QString());
  EXPECT_EQ(out, QStringLiteral("<readCSV idx='3' v='2.14' sep='\t' firstLineContainsColumnNames='0' "
                                "dropLastColumnIfEmptyName='0' textqualifier='&apos;' fillInEOL='2' "
                                "acceptIncompleteRows='0' dropEmptyLine='0' allowCRInField='1' trim='0' "
                                "amazonDamaged='1' damagedFile='3' parsing='0' encoding='UTF-8' "
                                "iconvDiscardUnconvertible='0' bufferSize='4' fixedNColumn='5' fileNameFromPin='1' "
                                "outputFilenames='1' abortIfMissing='0' abortIfEmpty='0' timeOut='-1' "
                                "replaceChar='#' fileName='a&amp;b.csv'/>\n"));
  // Saving has to be stable: reading the saved text and saving again must give the same bytes.
  // This also proves that the raw tab and the escaped apostrophe and ampersand survive being
  // parsed.
  ActionReadCSV b(parseElement(out), nullptr);
  QString again;
  b.save(again, QString());
  EXPECT_EQ(again, out);
  // A separator of two characters asks for 3.1 when abortIfEmpty is off.
  ActionReadCSV two(parseElement(QStringLiteral("<readCSV idx='1' sep='::' abortIfEmpty='0' fileName='x'/>")), nullptr);
  QString t;
  two.save(t, QString());
  EXPECT_TRUE(t.startsWith(QStringLiteral("<readCSV idx='1' v='3.1' sep='::'"))) << t.toStdString();
}

// One init check. The name becomes part of the gtest name, so it must be unique and made of
// letters, digits and underscores.
struct InitCase {
  const char* name;
  const char* attributes;
  const char* message;  // "" when init succeeds
};

class ReadCSVInit : public testing::TestWithParam<InitCase> {};

TEST_P(ReadCSVInit, ChecksItsSettings) {
  const InitCase& c = GetParam();
  const QString dir = dirWith({{QStringLiteral("in.csv"), "a,b\n'x,y',2\n"}});
  const Pulled p = pullAll(element(QString::fromUtf8(c.attributes), dir + QStringLiteral("/in.csv")));
  // An empty message marks a case where init must succeed; at least one row must then arrive as
  // well. In a failing case the message must be logged and both the reader's error flag and the
  // run state must show the error.
  if (*c.message == 0) {
    EXPECT_FALSE(p.initFailed) << c.name << p.log.toStdString();
    EXPECT_FALSE(p.rows.empty()) << c.name;
  } else {
    EXPECT_TRUE(p.initFailed) << c.name;
    EXPECT_TRUE(p.log.contains(QString::fromUtf8(c.message))) << p.log.toStdString();
    EXPECT_TRUE(p.errorFlag);
    EXPECT_EQ(p.state, GlobalParameters::Error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCSVInit,
    testing::Values(InitCase{"qualifier_two_chars", "textqualifier='ab'",
                             "ERROR: The text qualifier (currently:ab) must be one character long."},
                    InitCase{"qualifier_none", "textqualifier='{none}'", ""},
                    InitCase{"buffer_2048", "bufferSize='2048'", "ERROR: bufferSize (currently:2048) must be below 2048."},
                    InitCase{"buffer_0", "bufferSize='0'", ""}, InitCase{"buffer_2047", "bufferSize='2'", ""}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST(ReadCSVAttributes, QualifierNoneAndOwnQualifier) {
  const QString dir = dirWith({{QStringLiteral("in.csv"), "a,b\n'x,y',\"2\"\n"}});
  const QString file = dir + QStringLiteral("/in.csv");
  // With the apostrophe as qualifier, 'x,y' is one cell and its comma is plain data, while the
  // double quotes around 2 are ordinary characters and stay in the cell.
  EXPECT_EQ(pullAll(element(QStringLiteral("textqualifier=\"'\""), file)).rows, (Rows{{"x,y", "\"2\""}}));
  // Without a qualifier the same line splits at both commas into three pieces: 'x then y' then
  // "2". The header a,b allows two columns, so the third piece is dropped.
  EXPECT_EQ(pullAll(element(QStringLiteral("textqualifier='{none}'"), file)).rows, (Rows{{"'x", "y'"}}));
  // Only the first character of a longer separator separates.
  const QString colons = dirWith({{QStringLiteral("in.csv"), "a::b\n1::2\n"}}) + QStringLiteral("/in.csv");
  // Splitting "1::2" at every single ':' gives 1, an empty cell and 2. The header "a::b" splits
  // the same way, which is why the row has three columns.
  EXPECT_EQ(pullAll(element(QStringLiteral("sep='::'"), colons)).rows, (Rows{{"1", "", "2"}}));
}

// ---------------------------------------------------------------------------------------------
// Column names

TEST(ReadCSVNames, WithoutHeaderFixedCountAndFileNames) {
  const QString dir = dirWith({{QStringLiteral("in.csv"), "a,b,c\n1,2,3\n"}});
  const QString file = dir + QStringLiteral("/in.csv");
  // With no header line, names are made from the column index starting at 0, and the first line of
  // the file comes out as data.
  Pulled p = pullAll(element(QStringLiteral("firstLineContainsColumnNames='0'"), file));
  EXPECT_EQ(p.names, (std::vector<std::string>{"C0", "C1", "C2"}));
  EXPECT_EQ(p.rows, (Rows{{"a", "b", "c"}, {"1", "2", "3"}}));
  // The header supplies three names; the columns at index 3 and 4 are added as C3 and C4. Lines
  // still hold three values, so the added cells are null rather than empty.
  p = pullAll(element(QStringLiteral("fixedNColumn='5'"), file));
  EXPECT_EQ(p.names, (std::vector<std::string>{"a", "b", "c", "C3", "C4"}));
  EXPECT_EQ(p.rows, (Rows{{"1", "2", "3", "<null>", "<null>"}}));
  // The file name arrives as an extra last column and holds the path of the file actually opened,
  // not the pattern.
  p = pullAll(element(QStringLiteral("outputFilenames='1'"), dir + QStringLiteral("/*.csv")));
  EXPECT_EQ(p.names, (std::vector<std::string>{"a", "b", "c", "_FileNames"}));
  EXPECT_EQ(p.rows, (Rows{{"1", "2", "3", (dir + QStringLiteral("/in.csv")).toStdString()}}));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ReadCSVFiles, PatternInNameOrderWithFileNames) {
  // The files are written in the order b, a, c, d to show that rows follow name order instead;
  // c.txt does not match the pattern. The header of d.csv differs and its last line has no line
  // feed, yet its first line is skipped, d1 is read and no warning is raised.
  const QString dir = dirWith({{QStringLiteral("in/b.csv"), "h\nb1\nb2\n"},
                               {QStringLiteral("in/a.csv"), "h\na1\n"},
                               {QStringLiteral("in/c.txt"), "h\nc1\n"},
                               {QStringLiteral("in/d.csv"), "other\nd1"}});
  const Pulled p = pullAll(element(QStringLiteral("outputFilenames='1'"), dir + QStringLiteral("/in/*.csv")));
  const std::string in = (dir + QStringLiteral("/in/")).toStdString();
  EXPECT_EQ(p.rows, (Rows{{"a1", in + "a.csv"}, {"b1", in + "b.csv"}, {"b2", in + "b.csv"}, {"d1", in + "d.csv"}}));
  EXPECT_FALSE(p.warningFlag) << p.log.toStdString();
}

TEST(ReadCSVFiles, EmptyFiles) {
  // Two empty files sit at different places: a.csv comes first, before any column name is known,
  // and c.csv comes after b.csv has supplied the names. The file mark.csv holds just the three
  // bytes of a UTF-8 byte order mark.
  const QString dir = dirWith({{QStringLiteral("in/a.csv"), ""}, {QStringLiteral("in/b.csv"), "h\n1\n"},
                               {QStringLiteral("in/c.csv"), ""}, {QStringLiteral("in/d.csv"), "h\n2\n"},
                               {QStringLiteral("mark.csv"), "\xEF\xBB\xBF"}});
  Pulled p = pullAll(element(QStringLiteral("abortIfEmpty='0'"), dir + QStringLiteral("/in/*.csv")));
  EXPECT_EQ(p.rows, (Rows{{"1"}, {"2"}}));
  // The empty file at the start is warned about once; the later one is passed over without its
  // name appearing in the log. The run goes on and the rows of b.csv and d.csv are joined.
  EXPECT_EQ(p.log.count(QStringLiteral("Warning: Empty file '%1/in/a.csv'?").arg(dir)), 1) << p.log.toStdString();
  EXPECT_FALSE(p.log.contains(QStringLiteral("c.csv")));
  EXPECT_TRUE(p.warningFlag);
  EXPECT_EQ(p.state, GlobalParameters::Running);
  // Here abortIfEmpty keeps its default, so a file with nothing after its byte order mark counts
  // as empty and ends the run with an error.
  p = pullAll(element(QString(), dir + QStringLiteral("/mark.csv")));
  EXPECT_TRUE(p.rows.empty());
  EXPECT_TRUE(p.log.contains(QStringLiteral("Empty file: No column names?\n")));
  EXPECT_EQ(p.state, GlobalParameters::Error);
  EXPECT_TRUE(p.errorFlag);
}

// A later file whose header line is longer than the text halves allow: the read ends there
// with the one message, and nothing of that line is read again.
TEST(ReadCSVFiles, LaterHeaderTooLongForTheBufferEndsTheRead) {
  // A line of 3 MiB without a line feed, placed in the second file so that the failure happens
  // after a row has already been delivered.
  const QByteArray longLine(3 * 1024 * 1024, 'x');
  const QString dir = dirWith({{QStringLiteral("in/a.csv"), "h\n1\n"}, {QStringLiteral("in/b.csv"), longLine + "\n2\n"},
                               {QStringLiteral("in/c.csv"), "h\n3\n"}});
  const Pulled p = pullAll(element(QString(), dir + QStringLiteral("/in/*.csv")));
  // The row from a.csv is kept. Neither the 2 that follows the long line nor the 3 of c.csv may
  // appear, because the error ends the whole read and not just that file.
  EXPECT_EQ(p.rows, (Rows{{"1"}}));
  EXPECT_EQ(p.log.count(QStringLiteral("Text Buffer size too small. Reduce row size or Enlarge buffer.\n")), 1)
      << p.log.toStdString();
  EXPECT_EQ(p.state, GlobalParameters::Error);
  EXPECT_TRUE(p.errorFlag);
}

TEST(ReadCSVFiles, MissingFileWithRetries) {
  const QString dir = dirWith({{QStringLiteral("b.csv"), "h\n1\n"}});
  const QString missing = dir + QStringLiteral("/nope.csv");
  Pulled p = pullAll(element(QStringLiteral("timeOut='2'"), missing));
  // A timeOut of 2 gives two retry messages before the final error; with abortIfMissing at its
  // default, that error stops the run.
  EXPECT_EQ(p.log.count(QStringLiteral("Warning: cannot read file '%1': Attempting again...").arg(missing)), 2);
  EXPECT_TRUE(p.log.contains(QStringLiteral("ERROR: cannot open CSV/TXT file '%1'").arg(missing)));
  EXPECT_EQ(p.state, GlobalParameters::Error);
  // Without abortIfMissing: the warning and the next file, from an input pin.
  const QString table = QStringLiteral("<inlineTable><ColumnNames><c>f</c></ColumnNames><Rows><r><c>%1</c></r><r><c>%2</c></r>"
                                       "<r><c>%1</c></r></Rows></inlineTable>")
                            .arg(missing, dir + QStringLiteral("/b.csv"));
  p = pullAll(element(QStringLiteral("fileNameFromPin='1' abortIfMissing='0'"), QString()), table);
  EXPECT_EQ(p.rows, (Rows{{"1"}}));
  EXPECT_TRUE(p.log.contains(QStringLiteral("Warning: cannot open CSV/TXT file '%1'").arg(missing)));
  // The later missing file uses the form ending in a line feed.
  EXPECT_TRUE(p.log.contains(QStringLiteral("Warning: cannot open CSV/TXT file '%1'\n").arg(missing)));
  // Missing files are just warnings here, so the run state must be untouched after two of them.
  EXPECT_EQ(p.state, GlobalParameters::Running);
}

TEST(ReadCSVFiles, StopDuringRetriesEndsAtOnce) {
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  // A timeOut of -1 retries without limit, so a change of the run state is what ends the step. The
  // reader keeps a pointer to gp, which is declared first and so outlives it.
  ActionReadCSV reader(parseElement(element(QStringLiteral("timeOut='-1'"), QStringLiteral("/nonexistent/x.csv"))), &gp);
  fakes::prepare(&reader);
  // Must come before the thread is started: a failing ASSERT returns from the test, and destroying
  // a std::thread that was not joined would terminate the program.
  ASSERT_FALSE(reader.init());
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // The run is stopped while the step retries; the step must then return.
    QThread::msleep(50);
    gp.runningState = GlobalParameters::UserAbort;
  });
  // Called directly, without a consumer, so the retry loop runs on this thread while the other one
  // changes the state. The step must return non-zero; if it ignored the abort, the test would hang
  // on this line.
  EXPECT_TRUE(reader.stepFunction(&reader));
  done = true;
  stopper.join();
  reader.close();
}

// ---------------------------------------------------------------------------------------------
// Archives

TEST(ReadCSVArchives, EveryKindGivesTheSameRows) {
  const QByteArray csv = "a,b\n1,x\n2,y\n";
  // Each compressed copy has its own folder because gzip and compress replace their input:
  // gz/in.csv becomes gz/in.csv.gz and z/in.csv becomes z/in.csv.Z. The plain in.csv at the top
  // must survive for the comparison.
  const QString dir = dirWith({{QStringLiteral("in.csv"), csv}, {QStringLiteral("gz/in.csv"), csv},
                               {QStringLiteral("z/in.csv"), csv}, {QStringLiteral("folder/part1.csv"), csv},
                               {QStringLiteral("folder/part2.csv"), "a,b\n3,z\n"}});
  // The test needs gzip, compress and python3 on the machine. ASSERT stops it here if a tool is
  // missing, since the reads below would fail without the archives.
  ASSERT_EQ(testsupport::run({QStringLiteral("gzip"), QStringLiteral("-f"), dir + QStringLiteral("/gz/in.csv")}), 0);
  ASSERT_EQ(testsupport::run({QStringLiteral("compress"), QStringLiteral("-f"), dir + QStringLiteral("/z/in.csv")}), 0);
  ASSERT_EQ(testsupport::run({QStringLiteral("python3"), QStringLiteral("-c"),
                              QStringLiteral("import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1]+'/data.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                                             " z.write(sys.argv[1]+'/folder/part1.csv','folder/part1.csv')\n"
                                             " z.write(sys.argv[1]+'/folder/part2.csv','folder/part2.csv')\n"),
                              dir}),
            0);
  ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/t.rar"), testsupport::makeStoredRar4({{"in.csv", csv}})));
  const Rows expected{{"1", "x"}, {"2", "y"}};
  // The part after '@' names the entry inside the zip. The rar is named without an entry and holds
  // a single file.
  for (const char* name : {"in.csv", "gz/in.csv.gz", "z/in.csv.Z", "data.zip@folder/part1.csv", "t.rar"}) {
    const Pulled p = pullAll(element(QString(), dir + QLatin1Char('/') + QLatin1String(name)));
    EXPECT_EQ(p.rows, expected) << name << p.log.toStdString();
    EXPECT_EQ(p.names, (std::vector<std::string>{"a", "b"})) << name;
  }
  // Two entries of one zip named on the pin.
  const QString table = QStringLiteral("<inlineTable><ColumnNames><c>f</c></ColumnNames><Rows><r><c>%1</c></r><r><c>%2</c></r>"
                                       "</Rows></inlineTable>")
                            .arg(dir + QStringLiteral("/data.zip@folder/part1.csv"), dir + QStringLiteral("/data.zip@folder/part2.csv"));
  // Both pin rows name the same zip, so the reader has to move from one entry to the next. The
  // header a,b of part2.csv is skipped like that of a later plain file and does not show up as a
  // row.
  const Pulled p = pullAll(element(QStringLiteral("fileNameFromPin='1'"), QString()), table);
  EXPECT_EQ(p.rows, (Rows{{"1", "x"}, {"2", "y"}, {"3", "z"}})) << p.log.toStdString();
}

TEST(ReadCSVArchives, SwitchZipEntryAndCloseTwice) {
  const QString dir = dirWith({{QStringLiteral("p1.csv"), "a\n1\n"}, {QStringLiteral("p2.csv"), "a\n2\n"}});
  ASSERT_EQ(testsupport::run({QStringLiteral("python3"), QStringLiteral("-c"),
                              QStringLiteral("import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1]+'/d.zip','w') as z:\n"
                                             " z.write(sys.argv[1]+'/p1.csv','p1.csv')\n z.write(sys.argv[1]+'/p2.csv','p2.csv')\n"),
                              dir}),
            0);
  // Works on the input file class directly, below the reader, to check the entry switch that names
  // on a pin can lead to.
  ArchiveInputFile in(nullptr, dir + QStringLiteral("/d.zip@p1.csv"), false);
  ASSERT_TRUE(in.isOpen());
  EXPECT_TRUE(in.switchZipEntry(dir + QStringLiteral("/d.zip@p2.csv")));
  char buf[16];
  // The entry holds "a\n2\n", which is 4 bytes: read returns the count it delivered, not the 16
  // asked for.
  EXPECT_EQ(in.read(buf, 16), 4);
  // Switching works within the archive that is already open. A name in another zip returns false,
  // which leaves it to the caller to open that archive anew.
  EXPECT_FALSE(in.switchZipEntry(dir + QStringLiteral("/other.zip@p2.csv")));
  in.close();
  EXPECT_FALSE(in.isOpen());
  // A second close must do no harm, and reading after it gives 0, the same as at the end of the
  // data.
  in.close();
  EXPECT_EQ(in.read(buf, 16), 0);
}

// ---------------------------------------------------------------------------------------------
// Names on the input pin

TEST(ReadCSVPin, NamesAreDataInArrivalOrder) {
  // One file is really named >'b.csv', quotes included, and has its own content, so the rows show
  // whether that file or b.csv was opened.
  const QString dir = dirWith({{QStringLiteral("a.csv"), "h\na\n"}, {QStringLiteral("b.csv"), "h\nb\n"},
                               {QStringLiteral("c.csv"), "h\nc\n"}, {QStringLiteral(">'b.csv'"), "h\nliteral\n"}});
  QString table = QStringLiteral("<inlineTable><ColumnNames><c>f</c></ColumnNames><Rows><r><c>%1/c.csv</c></r>"
                                 "<r><c>%1/a.csv</c></r><r><c>:/b.csv</c></r></Rows></inlineTable>")
                      .arg(dir);
  // Passing dir as the graph folder is what lets the third name, ":/b.csv", resolve. The expected
  // order c, a, b is that of the pin rows, not name order.
  Pulled p = pullAll(element(QStringLiteral("fileNameFromPin='1'"), QString()), table, dir);
  EXPECT_EQ(p.rows, (Rows{{"c"}, {"a"}, {"b"}})) << p.log.toStdString();
  // A name that looks like an expression is opened as the file of that very name.
  const QString old = QDir::currentPath();
  // The name on the pin has no folder, so it is looked up in the current folder. That setting is
  // shared by the whole process and is put back before the result is checked.
  ASSERT_TRUE(QDir::setCurrent(dir));
  table = QStringLiteral("<inlineTable><ColumnNames><c>f</c></ColumnNames><Rows><r><c>&gt;'b.csv'</c></r></Rows></inlineTable>");
  p = pullAll(element(QStringLiteral("fileNameFromPin='1'"), QString()), table);
  QDir::setCurrent(old);
  EXPECT_EQ(p.rows, (Rows{{"literal"}})) << p.log.toStdString();
  // A pin without rows.
  table = QStringLiteral("<inlineTable><ColumnNames><c>f</c></ColumnNames><Rows/></inlineTable>");
  // Without a first name there is no file to take column names from, so an empty pin is an error
  // and not an empty result.
  p = pullAll(element(QStringLiteral("fileNameFromPin='1'"), QString()), table);
  EXPECT_TRUE(p.log.contains(QStringLiteral("ERROR: Cannot read the name of the csv file on input pin??")));
  EXPECT_EQ(p.state, GlobalParameters::Error);
}

TEST(ReadCSVRegistry, BuiltByTheRegistry) {
  // The built-in actions must be declared before the factory's init, and both must come before a
  // lookup. The type is asked for as READCSV but reports itself as readCSV, so the lookup ignores
  // case.
  declareBuiltinActions();
  ActionFactory::instance().init();
  EXPECT_TRUE(ActionFactory::instance().hasType(QStringLiteral("READCSV")));
  std::unique_ptr<ActionItem> a(ActionFactory::instance().create(parseElement(QStringLiteral("<readCSV fileName='x'/>")), nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->getTypeName(), "readCSV");
}

}  // namespace
