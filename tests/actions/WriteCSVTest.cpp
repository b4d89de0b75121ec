// writeCSV and its file writer: golden bytes of every encoding and quoting rule, append,
// splits, the row filter, the column list and name collisions.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "actions/BuiltinActions.h"
#include "actions/io/ActionWriteCSV.h"
#include "engine/core/ActionFactory.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/FilePatterns.h"
#include "foundation/TextNumbers.h"
#include "foundation/TextScan.h"
#include "tests/actions/TableSource.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;
using testsupport::LogCapture;

namespace {

using actiontest::Table;
using actiontest::TableSource;
using actiontest::Value;

using actiontest::WriteRun;

// Pulls the table through writeCSV (attributes as given, filename in dir) into a sink;
// afterRow runs after every row passed on.
WriteRun write(const QString& attributes, std::vector<const char*> names, Table rows, int sortedOn = -1,
               bool metadataOnly = false, const std::function<void(int, GlobalParameters&)>& afterRow = nullptr) {
  // The run is handed to the shared runner with ActionWriteCSV as the writer type. names and rows
  // come in by value and are moved on, so a shared table such as kTwoRows is copied at the call
  // and stays whole for the next test. sortedOn is the index of the column the source declares as
  // sorted. The default -1 declares none, and the sort kind passed with it is text ascending.
  return actiontest::runWriter<ActionWriteCSV>(QStringLiteral("writeCSV"), attributes, std::move(names),
                                               std::move(rows), sortedOn, SortInfos::TextAscending, afterRow,
                                               metadataOnly);
}

QByteArray readBytes(const QString& path) { return testsupport::readFile(path); }

// Gives the bytes of a text as UTF-16 in the byte order of the machine. The golden cases put FF FE
// in front of them, which agrees with that order on a little-endian machine.
QByteArray utf16(const char* utf8) {
  const QString s = QString::fromUtf8(utf8);
  // The length is given in bytes, two for a unit, because the text is full of zero bytes that
  // would end a plain C string. The two lines "a" and "é" make three units with their line end, so
  // six bytes. The array copies them, so s may go out of scope.
  return QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * 2);
}

// ---------------------------------------------------------------------------------------------
// Golden bytes

struct GoldenCase {
  // Also the suffix of the generated test name, so it must be unique in the list and made of
  // letters, digits and underscores.
  const char* name;
  // Put behind the filename inside the element. A case with child elements closes the opening tag
  // itself and stops at "</writeCSV", without the last bracket, as listed_columns does.
  const char* attributes;
  std::vector<const char*> names;
  Table rows;
  // A plain literal is converted up to its first zero byte, which is enough for the one-byte and
  // UTF-8 cases. UTF-16 content has to come from utf16(), which carries its length.
  QByteArray expected;
};

class WriteCSVGolden : public testing::TestWithParam<GoldenCase> {};

// A fresh folder for each case means that no earlier output can be taken for the result. The bytes
// are compared in hex, so that a byte-order mark, a carriage return or a wrong code page byte can
// be seen in the failure message.
TEST_P(WriteCSVGolden, Bytes) {
  const GoldenCase& c = GetParam();
  const QString file = testsupport::makeTempDir(QStringLiteral("wcsv")) + QStringLiteral("/out.csv");
  // The attributes are joined on after arg() has filled in the path, so a percent sign in them, as
  // in floatToString, is not read as a place marker.
  const WriteRun r = write(QStringLiteral("filename='%1' ").arg(file) + QString::fromUtf8(c.attributes), c.names, c.rows);
  EXPECT_FALSE(r.errorFlag) << c.name << r.log.toStdString();
  const QByteArray got = readBytes(file);
  EXPECT_EQ(got.toHex(' ').toStdString(), c.expected.toHex(' ').toStdString()) << c.name << "\n" << got.toStdString();
}

// Division by zero gives infinity in IEEE arithmetic. The cases negate it for the other sign.
const double kInf = 1.0 / 0.0;

// Line ends stand between lines and not after the last one; with eol='5' there is none at all, so
// header a and row x give "ax". Keys 4294967294 and 4294967295 both count as missing and take the
// fillInNull text. In the code page case the euro sign has the single byte 80, while the Chinese
// character has no place there and becomes a question mark. Literals are broken after a hex escape
// because a following letter such as a or b would be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCSVGolden,
    testing::Values(
        GoldenCase{"defaults", "", {"a", "b"}, {{Value::t("x"), Value::t("1")}, {Value::t("y"), Value::t("2")}},
                   "\xEF\xBB\xBF" "a,b\nx,1\ny,2"},
        GoldenCase{"eol_crlf", "eol='1'", {"a", "b"}, {{Value::t("x"), Value::t("1")}, {Value::t("y"), Value::t("2")}},
                   "\xEF\xBB\xBF" "a,b\r\nx,1\r\ny,2"},
        GoldenCase{"eol_out_of_range", "eol='5' encoding='1'", {"a"}, {{Value::t("x")}}, "ax"},
        GoldenCase{"utf16_mark", "encoding='3'", {"a"}, {{Value::t("\xC3\xA9")}}, "\xFF\xFE" + utf16("a\n\xC3\xA9")},
        GoldenCase{"utf16_no_mark", "encoding='4'", {"a"}, {{Value::t("x")}}, utf16("a\nx")},
        GoldenCase{"utf8_no_mark_negative", "encoding='-1'", {"a"}, {{Value::t("\xE2\x82\xAC")}}, "a\n\xE2\x82\xAC"},
        GoldenCase{"ansi_code_page", "encoding='2'", {"a"}, {{Value::t("\xE2\x82\xAC\xE4\xB8\x80!")}}, "a\n\x80?!"},
        GoldenCase{"header_quoting", "encoding='1'", {"a,b", "  \"x", "x\"y"}, {{Value::t("1"), Value::t("2"), Value::t("3")}},
                   "\"a,b\",\"  \"\"x\",x\"y\n1,2,3"},
        GoldenCase{"text_quoting_as_needed", "encoding='1' firstLineContainsColumnNames='0'", {"a", "b", "c", "d"},
                   {{Value::t("x\"y"), Value::t(" \"y"), Value::t("p\nq"), Value::t("")}},
                   "x\"y,\" \"\"y\",\"p\nq\","},
        GoldenCase{"keys", "encoding='1' firstLineContainsColumnNames='0' fillInNull='-'", {"k", "m", "n"},
                   {{Value::k(7), Value::k(4294967294u), Value::k(4294967295u)}}, "7,-,-"},
        GoldenCase{"key_force_2", "encoding='1' firstLineContainsColumnNames='0' forceQualifier='2' textqualifier=\"'\"",
                   {"k"}, {{Value::k(7)}}, "\"7\""},
        // A number above 2 quotes every value as 2 does; a negative one quotes texts as 1 does.
        GoldenCase{"force_5_as_2", "encoding='1' firstLineContainsColumnNames='0' forceQualifier='5'", {"k", "t"},
                   {{Value::k(7), Value::t("x")}}, "\"7\",\"x\""},
        GoldenCase{"force_negative_as_1", "encoding='1' firstLineContainsColumnNames='0' forceQualifier='-1'", {"k", "t"},
                   {{Value::k(7), Value::t("x")}}, "7,\"x\""},
        GoldenCase{"float_comma_E", "encoding='1' firstLineContainsColumnNames='0' E='1' useComma='1'", {"f"},
                   {{Value::f(1.5e10)}}, "1,5E+010"},
        GoldenCase{"nan_inf_shown", "encoding='1' firstLineContainsColumnNames='0' noNans='0'", {"f", "g", "h"},
                   {{Value::fb(0xFFF8000000000000ull), Value::f(kInf), Value::f(-kInf)}}, "nan,inf,-inf"},
        // Every NaN, whatever its sign and payload (a script's own NaN is positive).
        GoldenCase{"every_nan_shown", "encoding='1' firstLineContainsColumnNames='0' noNans='0'", {"f", "g", "h", "i"},
                   {{Value::fb(0x7FF8000000000000ull), Value::fb(0xFFF8000000000001ull), Value::fb(0x7FF0000000000001ull),
                     Value::f(-kInf)}},
                   "nan,nan,nan,-inf"},
        GoldenCase{"every_nan_forced", "encoding='1' firstLineContainsColumnNames='0' noNans='0' forceQualifier='2'",
                   {"f", "g", "h"}, {{Value::fb(0x7FF8000000000000ull), Value::fb(0xFFF8000000000000ull), Value::f(kInf)}},
                   "\"nan\",\"nan\",\"inf\""},
        GoldenCase{"nan_inf_empty", "encoding='1' firstLineContainsColumnNames='0'", {"f", "g"},
                   {{Value::fb(0xFFF8000000000000ull), Value::f(kInf)}}, ","},
        GoldenCase{"float_formats", "encoding='1' firstLineContainsColumnNames='0' floatToString='%.2lf'", {"f"},
                   {{Value::f(3.14159)}}, "3.14"},
        GoldenCase{"float_no_digits", "encoding='1' firstLineContainsColumnNames='0' floatToString='%.f'", {"f"},
                   {{Value::f(3.14159)}}, "3"},
        GoldenCase{"fill_in_null_forced", "encoding='1' firstLineContainsColumnNames='0' fillInNull='NA' forceQualifier='1'",
                   {"t", "k", "u"}, {{Value::t(nullptr), Value::k(4294967295u), Value::t("v")}}, "\"NA\",NA,\"v\""},
        GoldenCase{"no_qualifier", "encoding='1' firstLineContainsColumnNames='0' textqualifier=''", {"t"},
                   {{Value::t("a,\"b")}}, "a,\"b"},
        GoldenCase{"listed_columns", "encoding='1' writeAllColumns='0'><c>b</c><c>a</c></writeCSV", {"a", "b", "c"},
                   {{Value::t("1"), Value::t("2"), Value::t("3")}}, "b,a\n2,1"}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The format comes from the graph and is meant for one double, so a format that takes another
// argument, or none, has to stop the run at init, before a file is made.
TEST(WriteCSVInit, FloatFormatsFromTheGraphAreChecked) {
  // In turn: a text conversion, a width taken from an extra argument, two conversions, an integer
  // conversion, a conversion that stores through a pointer, no conversion, and a good conversion
  // followed by a lone percent sign.
  for (const char* format : {"%s", "%*g", "%g%g", "%d", "%n", "abc", "%.2lfx%"}) {
    const QString file = testsupport::makeTempDir(QStringLiteral("wcsv")) + QStringLiteral("/out.csv");
    // The form of arg() with two texts fills both markers in one pass, so the percent sign that
    // the format brings in cannot be mistaken for the second marker.
    const WriteRun r = write(QStringLiteral("floatToString='%1' filename='%2'").arg(QString::fromLatin1(format), file), {"f"},
                        {{Value::f(1)}});
    EXPECT_TRUE(r.initFailed) << format;
    EXPECT_TRUE(r.log.contains(QStringLiteral("ERROR: floatToString '%1' must format one floating-point number.")
                                   .arg(QString::fromLatin1(format))))
        << r.log.toStdString();
    EXPECT_EQ(r.state, GlobalParameters::Error);
    EXPECT_FALSE(QFile::exists(file));
  }
  int room = 0;
  // A doubled percent sign is a literal and does not count as a conversion, and flags, width,
  // precision and the letter l are accepted. Here the result is x, a percent sign, a field at
  // least 12 wide and another percent sign, 15 characters at the least, and the reported room must
  // cover that with something to spare.
  EXPECT_TRUE(checkFloatFormat(QStringLiteral("x%%%-+ #012.3lE%%"), &room));
  EXPECT_GE(room, 20);
  EXPECT_TRUE(checkFloatFormat(QStringLiteral("%f"), &room));
  // The largest double has 309 digits before the point and %f adds 6 after it, so a room computed
  // from typical values would be too small.
  EXPECT_GE(room, 309 + 6);
}

// The values 0 and 1024 lie just outside the accepted range of 1 to 1023. An absent filename is an
// error as well, except in a metadata-only run.
TEST(WriteCSVInit, BufferSizeAndFileName) {
  WriteRun r = write(QStringLiteral("bufferSize='0' filename='/tmp/x.csv'"), {"a"}, {});
  EXPECT_TRUE(r.log.contains(QStringLiteral("ERROR: bufferSize (currently:0) must lie between 1 and 1023.")));
  r = write(QStringLiteral("bufferSize='1024' filename='/tmp/x.csv'"), {"a"}, {});
  EXPECT_TRUE(r.initFailed);
  r = write(QString(), {"a"}, {});
  EXPECT_TRUE(r.log.contains(QStringLiteral("No filename?")));
  EXPECT_EQ(r.state, GlobalParameters::Error);
  // A metadata-only run accepts an empty name, passes the first row on and writes nothing.
  r = write(QString(), {"a"}, {{Value::t("x")}}, -1, true);
  EXPECT_FALSE(r.initFailed);
  // The single row still goes through to the sink, so later actions get their columns although
  // nothing is written.
  EXPECT_EQ(r.passed, 1);
}

TEST(WriteCSVSave, DefaultElementAndRoundTrip) {
  // Loading and saving work without global parameters, so null is enough here.
  ActionWriteCSV a(parseElement(QStringLiteral("<writeCSV idx='3' filename=':/out.csv'/>")), nullptr);
  QString out;
  a.save(out, QString());
  // Settings left at their defaults are not written out. sep and filename are, sep even though the
  // element did not give it. The filename comes back as it was typed, with its leading colon.
  EXPECT_EQ(out, QStringLiteral("<writeCSV idx='3' sep=',' filename=':/out.csv'/>\n"));
  EXPECT_EQ(a.shape, 2);
  EXPECT_EQ(a.displayKind, 2);
  // Sets the attributes away from their defaults, so that each has to show up in the saved text;
  // one that is not saved would be missing from the comparison below.
  const QString all = QStringLiteral(
      "<writeCSV idx='4' sep='TAB' useComma='1' firstLineContainsColumnNames='0' checkNameCollision='0' eol='1' "
      "forceQualifier='2' createDir='1' writeAllColumns='0' noNans='0' textqualifier='' fillInNull='NA' encoding='3' "
      "floatToString='%.3f' split='2' segmentSize='2.5' splitVar='k' advancedNaming='1' writeAllRows='0' testCol='t' "
      "testValue='v' E='1' bufferSize='4' filename='o.csv'><c>a</c><c>b</c></writeCSV>");
  ActionWriteCSV b(parseElement(all), nullptr);
  QString saved;
  b.save(saved, QString());
  // Attribute order is part of what is compared. The name TAB has become the tab character itself,
  // and a v attribute is there that the default element did not get. The column list is covered by
  // the second round trip, since this comparison ends just before it.
  EXPECT_TRUE(saved.startsWith(QStringLiteral("<writeCSV idx='4' v='3.07' sep='\t' useComma='1' firstLineContainsColumnNames='0' "
                                              "checkNameCollision='0' eol='1' forceQualifier='2' createDir='1' "
                                              "writeAllColumns='0' noNans='0' textqualifier='' fillInNull='NA' encoding='3' "
                                              "floatToString='%.3f' split='2' segmentSize='2.5' splitVar='k' "
                                              "advancedNaming='1' writeAllRows='0' testCol='t' testValue='v' E='1' "
                                              "bufferSize='4' filename='o.csv'>\n  ")))
      << saved.toStdString();
  EXPECT_TRUE(saved.endsWith(QStringLiteral("\n</writeCSV>\n")));
  // The saved text is read back and saved once more. It holds a raw tab in sep, so a parser that
  // turned it into a blank would show up here as a difference, as would a lost column of the list.
  ActionWriteCSV c(parseElement(saved), nullptr);
  QString again;
  c.save(again, QString());
  EXPECT_EQ(again, saved);
}

// ---------------------------------------------------------------------------------------------
// Append

struct AppendCase {
  const char* name;
  // The marker text stands for a missing file because an empty array already means a file of no
  // bytes, which is a case of its own.
  QByteArray existing;  // "<missing>" for no file
  const char* attributes;
  // The whole file after the run, old content included, not just the part that was added.
  QByteArray expected;
};

class WriteCSVAppend : public testing::TestWithParam<AppendCase> {};

// Two rows are appended to a prepared file with split='3', which is append mode. The column name a
// doubles as the header, so a header written a second time would show in the bytes.
TEST_P(WriteCSVAppend, Bytes) {
  const AppendCase& c = GetParam();
  const QString file = testsupport::makeTempDir(QStringLiteral("wcsv")) + QStringLiteral("/out.csv");
  if (c.existing != "<missing>") ASSERT_TRUE(testsupport::writeFile(file, c.existing));
  const WriteRun r = write(QStringLiteral("split='3' %1 filename='%2'").arg(QString::fromUtf8(c.attributes), file), {"a"},
                      {{Value::t("n1")}, {Value::t("n2")}});
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  EXPECT_EQ(readBytes(file).toHex(' ').toStdString(), c.expected.toHex(' ').toStdString()) << c.name;
}

// Up to two units of line end are cut from the old file, then the configured line end is put
// before the first new row. If nothing is left, mark and header are written as for a new file.
// Three line feeds show the limit: one stays and counts as content, so there is no header, and
// with the new line end it gives two before n1. In UTF-16 the cut goes by units: the last unit
// 0A41 is stored as 41 0A and stays, though its last byte looks like a line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCSVAppend,
    testing::Values(AppendCase{"crlf_replaced", "a\r\nold\r\n", "", "a\r\nold\nn1\nn2"},
                    AppendCase{"no_line_end", "a\nold", "eol='1'", "a\nold\r\nn1\r\nn2"},
                    AppendCase{"empty_file", "", "", "\xEF\xBB\xBF" "a\nn1\nn2"},
                    AppendCase{"missing_file", "<missing>", "", "\xEF\xBB\xBF" "a\nn1\nn2"},
                    AppendCase{"only_lf", "\n", "", "\xEF\xBB\xBF" "a\nn1\nn2"},
                    AppendCase{"only_crlf", "\r\n", "", "\xEF\xBB\xBF" "a\nn1\nn2"},
                    AppendCase{"only_lflf", "\n\n", "", "\xEF\xBB\xBF" "a\nn1\nn2"},
                    AppendCase{"three_lf", "\n\n\n", "", "\n\nn1\nn2"},
                    AppendCase{"utf16_keeps_0a41", QByteArray("\xFF\xFE" "a\x00\n\x00\x41\x0A", 8), "encoding='3'",
                               QByteArray("\xFF\xFE" "a\x00\n\x00\x41\x0A", 8) + utf16("\nn1\nn2")},
                    AppendCase{"utf16_trims_units", QByteArray("\xFF\xFE" "a\x00\r\x00\n\x00", 8), "encoding='3'",
                               QByteArray("\xFF\xFE" "a\x00", 4) + utf16("\nn1\nn2")}),
    [](const testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

TEST(WriteCSVAppend, NetworkDriveRefused) {
  const WriteRun r = write(QStringLiteral("split='3' filename='s3://bucket/x.csv'"), {"a"}, {{Value::t("x")}});
  EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR: append operation in NetworkDrive is currently not supported")));
  EXPECT_EQ(r.state, GlobalParameters::Error);
}

// ---------------------------------------------------------------------------------------------
// The temporary name

// What a folder holds, by name.
QStringList filesIn(const QString& dir) { return QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name); }

// With a column named a and encoding='1' this gives the bytes "a\nx\ny". Two rows leave a moment
// in the run when one has been passed on and the file is not finished.
const Table kTwoRows{{Value::t("x")}, {Value::t("y")}};

TEST(WriteCSVTemporaryName, WrittenAsTMPAndPutInPlaceWhole) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  const QString file = dir + QStringLiteral("/out.csv");
  // An output of an earlier run stands under the name, to show when it goes away.
  ASSERT_TRUE(testsupport::writeFile(file, "old output"));
  std::vector<QStringList> seen;
  // The folder is listed from inside the run, after each row passed on, since the temporary name
  // can no longer be seen once the writer has closed.
  const WriteRun r = write(QStringLiteral("encoding='1' filename='%1'").arg(file), {"a"}, kTwoRows, -1, false,
                           [&](int, GlobalParameters&) { seen.push_back(filesIn(dir)); });
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  // From the first row on, no old and no partial file stands under the name.
  for (const QStringList& files : seen) EXPECT_EQ(files, QStringList{QStringLiteral("out.csv_TMP")});
  EXPECT_EQ(filesIn(dir), QStringList{QStringLiteral("out.csv")});
  EXPECT_EQ(readBytes(file), QByteArray("a\nx\ny"));
}

// The state is changed from outside, as another action or the user would do it, so the writer has
// to notice at its close that the run did not succeed. The old output does not come back either: a
// reader finds no file instead of one that is out of date.
TEST(WriteCSVTemporaryName, AFailedRunLeavesNothing) {
  for (const auto state : {GlobalParameters::Error, GlobalParameters::UserAbort}) {
    const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
    const QString file = dir + QStringLiteral("/out.csv");
    ASSERT_TRUE(testsupport::writeFile(file, "old output"));
    const WriteRun r = write(QStringLiteral("encoding='1' filename='%1'").arg(file), {"a"}, kTwoRows, -1, false,
                             [&](int n, GlobalParameters& gp) {
                               if (n == 1) gp.runningState.store(state);
                             });
    EXPECT_TRUE(filesIn(dir).isEmpty()) << filesIn(dir).join(QLatin1Char(' ')).toStdString();
  }
}

TEST(WriteCSVTemporaryName, AFailedRenameIsAnError) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  const QString file = dir + QStringLiteral("/out.csv");
  // Two failures are needed to reach the error: the log then holds the warning for a failed
  // attempt as well as the final message.
  failNextTMPRenamesForTest(2);
  const WriteRun r = write(QStringLiteral("encoding='1' filename='%1'").arg(file), {"a"}, kTwoRows);
  // The count of failures outlives this run, so it is set back to zero to keep any that were not
  // used up out of the tests that follow.
  failNextTMPRenamesForTest(0);
  EXPECT_TRUE(r.log.contains(QStringLiteral("\nWARNING failed attempt to rename file '%1_TMP' to '%1'").arg(file)));
  EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR cannot rename CSV file '%1_TMP' to '%1'").arg(file))) << r.log.toStdString();
  EXPECT_TRUE(r.errorFlag);
  EXPECT_EQ(r.state, GlobalParameters::Error);
  // The name stays empty after the failed rename, so a later step cannot read a file that the run
  // reported as failed.
  EXPECT_FALSE(QFile::exists(file));
}

TEST(WriteCSVTemporaryName, ALinkAsTheNameIsReplacedNotItsTarget) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  const QString target = dir + QStringLiteral("/target.csv");
  ASSERT_TRUE(testsupport::writeFile(target, "kept"));
  // The first argument is the file pointed to, the second is the link that is made.
  ASSERT_TRUE(QFile::link(target, dir + QStringLiteral("/out.csv")));
  // A link planted under the temporary name does not redirect the write either.
  const QString planted = dir + QStringLiteral("/planted.csv");
  ASSERT_TRUE(testsupport::writeFile(planted, "kept too"));
  ASSERT_TRUE(QFile::link(planted, dir + QStringLiteral("/out.csv_TMP")));
  const WriteRun r = write(QStringLiteral("encoding='1' filename='%1/out.csv'").arg(dir), {"a"}, kTwoRows);
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  // The name now belongs to a regular file. Writing through the link instead would have changed
  // target.csv and left the link standing, which the check of its content below would show.
  EXPECT_FALSE(QFileInfo(dir + QStringLiteral("/out.csv")).isSymLink());
  EXPECT_EQ(readBytes(dir + QStringLiteral("/out.csv")), QByteArray("a\nx\ny"));
  EXPECT_EQ(readBytes(target), QByteArray("kept"));
  EXPECT_EQ(readBytes(planted), QByteArray("kept too"));
}

TEST(WriteCSVTemporaryName, AppendAndSplitFiles) {
  // Append mode writes in place.
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  const QString file = dir + QStringLiteral("/out.csv");
  // The old content ends in a line feed. It is replaced by the one before the first new row, so
  // the result has no blank line between old and x.
  ASSERT_TRUE(testsupport::writeFile(file, "a\nold\n"));
  std::vector<QStringList> seen;
  WriteRun r = write(QStringLiteral("split='3' encoding='1' filename='%1'").arg(file), {"a"}, kTwoRows, -1, false,
                     [&](int, GlobalParameters&) { seen.push_back(filesIn(dir)); });
  // Append has to keep the existing content, so the file stays under its own name during the run
  // and no temporary file appears beside it.
  for (const QStringList& files : seen) EXPECT_EQ(files, QStringList{QStringLiteral("out.csv")});
  EXPECT_EQ(readBytes(file), QByteArray("a\nold\nx\ny"));
  // Each file of a split, and a value's file continued later in the run, is put in place whole.
  const Table abA{{Value::t("A"), Value::t("1")}, {Value::t("B"), Value::t("2")}, {Value::t("A"), Value::t("3")}};
  for (const int sortedOn : {-1, 0}) {
    const QString d = testsupport::makeTempDir(QStringLiteral("wcsv"));
    // The lists of the append run, and of the round before, must not be judged by the rules of
    // this split.
    seen.clear();
    r = write(QStringLiteral("split='2' splitVar='s' encoding='1' filename='%1/data.csv'").arg(d), {"s", "v"}, abA, sortedOn,
              false, [&](int, GlobalParameters&) { seen.push_back(filesIn(d)); });
    EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
    // While the run goes on, a value's file is either unfinished under its temporary name or whole
    // under its own name. Which of the two depends on whether the split column is declared as
    // sorted.
    for (const QStringList& files : seen)
      for (const QString& f : files)
        EXPECT_TRUE(f.endsWith(QLatin1String("_TMP")) || f == QLatin1String("dataA.csv") || f == QLatin1String("dataB.csv"))
            << f.toStdString();
    // The third row continues A: only B stands whole by then when the split is sorted.
    if (sortedOn == 0) EXPECT_EQ(seen.back(), (QStringList{QStringLiteral("dataA.csv_TMP"), QStringLiteral("dataB.csv")}));
    // After the close no temporary name is left, whether the files were finished one after the
    // other or together at the end.
    EXPECT_EQ(filesIn(d), (QStringList{QStringLiteral("dataA.csv"), QStringLiteral("dataB.csv")}));
    // Both ways give the same file: one header, then the rows of A in input order, although B came
    // between them.
    EXPECT_EQ(readBytes(d + QStringLiteral("/dataA.csv")), QByteArray("s,v\nA,1\nA,3"));
  }
}

// ---------------------------------------------------------------------------------------------
// Splits

TEST(WriteCSVSplit, BySizeWithSegmentZero) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  // The out folder does not exist yet; createDir makes it.
  const WriteRun r = write(QStringLiteral("split='1' segmentSize='0' encoding='1' filename='%1/out/data.csv' createDir='1'").arg(dir),
                      {"a"}, {{Value::t("1")}, {Value::t("2")}, {Value::t("3")}});
  EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
  // With a limit of zero the header alone fills the first file. Each row then opens the next one,
  // which starts with the header again: three rows give data001 to data003. No further file is
  // opened after the last row.
  EXPECT_EQ(readBytes(dir + QStringLiteral("/out/data000.csv")), QByteArray("a"));
  EXPECT_EQ(readBytes(dir + QStringLiteral("/out/data001.csv")), QByteArray("a\n1"));
  EXPECT_EQ(readBytes(dir + QStringLiteral("/out/data002.csv")), QByteArray("a\n2"));
  EXPECT_EQ(readBytes(dir + QStringLiteral("/out/data003.csv")), QByteArray("a\n3"));
  EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/out/data004.csv")));
}

TEST(WriteCSVSplit, ByKeyAndByText) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  WriteRun r = write(QStringLiteral("split='2' splitVar='k' encoding='1' filename='%1/data.csv'").arg(dir), {"k", "v"},
                {{Value::k(7), Value::t("a")}, {Value::k(12), Value::t("b")}, {Value::k(4294967295u), Value::t("c")}});
  // A key used in a file name is padded to five digits, so 7 becomes 00007, while the value inside
  // the file stays 7.
  EXPECT_EQ(readBytes(dir + QStringLiteral("/data00007.csv")), QByteArray("k,v\n7,a"));
  EXPECT_EQ(readBytes(dir + QStringLiteral("/data00012.csv")), QByteArray("k,v\n12,b"));
  // Three rows but two files: the row whose key is missing is written nowhere.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 2);
  // Unsorted text values: one writer per value, and the warning.
  const Table abA{{Value::t("A"), Value::t("1")}, {Value::t("B"), Value::t("2")}, {Value::t("A"), Value::t("3")}};
  const QString d2 = testsupport::makeTempDir(QStringLiteral("wcsv"));
  r = write(QStringLiteral("split='2' splitVar='s' encoding='1' filename='%1/data.csv'").arg(d2), {"s", "v"}, abA);
  EXPECT_EQ(readBytes(d2 + QStringLiteral("/dataA.csv")), QByteArray("s,v\nA,1\nA,3"));
  EXPECT_EQ(readBytes(d2 + QStringLiteral("/dataB.csv")), QByteArray("s,v\nB,2"));
  EXPECT_TRUE(r.log.contains(QStringLiteral("\nWARNING writing to CSV file: The table to split is not sorted on the split variable: ")));
  EXPECT_TRUE(r.warningFlag);
  // Declared sorted on the split column although A comes back: its file is continued, once
  // with its header.
  const QString d3 = testsupport::makeTempDir(QStringLiteral("wcsv"));
  // The last argument declares column 0 as sorted. The claim is wrong for these rows on purpose,
  // so the writer meets a value whose file it has already finished.
  r = write(QStringLiteral("split='2' splitVar='s' encoding='1' filename='%1/data.csv'").arg(d3), {"s", "v"}, abA, 0);
  EXPECT_EQ(readBytes(d3 + QStringLiteral("/dataA.csv")), QByteArray("s,v\nA,1\nA,3"));
  EXPECT_EQ(readBytes(d3 + QStringLiteral("/dataB.csv")), QByteArray("s,v\nB,2"));
  EXPECT_FALSE(r.warningFlag) << r.log.toStdString();
}

TEST(WriteCSVSplit, ValuesThatLeaveTheFolderAreRefused) {
  // Parent folders, alone or inside a longer value, and both kinds of slash. A split value may
  // only add to the file name and must not choose a folder, with plain naming and with
  // advancedNaming alike.
  for (const char* value : {"..", "../x", "a/../../x", "a/b", "a\\b"}) {
    for (const char* naming : {"", "advancedNaming='1'"}) {
      const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
      const WriteRun r = write(QStringLiteral("split='2' splitVar='s' %1 filename='%2/d/data.csv'").arg(QLatin1String(naming), dir),
                          {"s"}, {{Value::t(value)}});
      EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR: cannot open CSV file '"))) << value << r.log.toStdString();
      EXPECT_TRUE(r.log.contains(QStringLiteral("' for write\n")));
      EXPECT_EQ(r.state, GlobalParameters::Error) << value;
      // The name points into a folder d below dir, so both a folder made for the output and a file
      // that ended up one level higher would be found here.
      EXPECT_TRUE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) << value;
    }
  }
  // A failing naming expression is a failed open too.
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  // Once the XML is decoded, the filename begins with a greater-than sign, which makes it an
  // expression to evaluate instead of a literal name.
  const WriteRun r = write(QStringLiteral("split='2' splitVar='s' advancedNaming='1' filename='&gt;throw 1'"), {"s"},
                      {{Value::t("x")}});
  EXPECT_TRUE(r.log.contains(QStringLiteral("' for write\n"))) << r.log.toStdString();
  EXPECT_EQ(r.state, GlobalParameters::Error);
}

// A name expression that throws names no file: in every mode the open fails with the error's
// text, and nothing is created, not even a file named after that text in the working folder.
TEST(WriteCSVSplit, ANameExpressionThatThrowsOpensNoFile) {
  const QString cwd = QDir::currentPath();
  // One file, split by size, split by value and append, since the name is needed in each of these
  // modes.
  for (const char* mode : {"", "split='1'", "split='2' splitVar='s'", "split='3'"}) {
    const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
    // A relative name would be created in the working folder, so an empty folder is made current
    // to catch it. The old one is set again right after the run, before the checks, so that a
    // failed check does not leave later tests in the wrong place.
    ASSERT_TRUE(QDir::setCurrent(dir));
    const WriteRun r = write(QStringLiteral("%1 filename='&gt;throw new Error(&quot;no name&quot;)'").arg(QLatin1String(mode)),
                             {"s"}, {{Value::t("x")}});
    ASSERT_TRUE(QDir::setCurrent(cwd));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR: cannot open CSV file '"))) << mode << r.log.toStdString();
    EXPECT_TRUE(r.log.contains(QStringLiteral("no name"))) << mode;
    EXPECT_EQ(r.state, GlobalParameters::Error) << mode;
    EXPECT_TRUE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty()) << mode;
  }
}

// ---------------------------------------------------------------------------------------------
// Filter, columns, names

TEST(WriteCSVFilter, EmptyTestValueKeepsEmptyAndMissing) {
  // No testValue is given, so the filter looks for the empty text. A missing value matches it too,
  // which keeps the rows with 2 and 3 and leaves out those with x and y.
  const QString file = testsupport::makeTempDir(QStringLiteral("wcsv")) + QStringLiteral("/out.csv");
  const WriteRun r = write(QStringLiteral("writeAllRows='0' testCol='t' encoding='1' filename='%1'").arg(file), {"t", "v"},
                      {{Value::t("x"), Value::t("1")}, {Value::t(""), Value::t("2")}, {Value::t(nullptr), Value::t("3")},
                       {Value::t("y"), Value::t("4")}});
  EXPECT_EQ(readBytes(file), QByteArray("t,v\n,2\n,3"));
  // The filter decides what goes into the file, not what flows on: the rows that are left out
  // still reach the sink.
  EXPECT_EQ(r.passed, 4);
}

TEST(WriteCSVFilter, MissingColumns) {
  const QString file = testsupport::makeTempDir(QStringLiteral("wcsv")) + QStringLiteral("/out.csv");
  const struct {
    const char* attributes;
    const char* message;
  } cases[] = {{"writeAllRows='0' testCol='zz'", "': cannot find column 'zz' to test\n"},
               {"writeAllColumns='0'><c>a</c><c>zz</c></writeCSV", "': cannot find column 'zz' to write\n"},
               {"split='2' splitVar='zz'", "': cannot find column 'zz' for split\n"}};
  for (const auto& c : cases) {
    // The filename has to come first, because the second case closes the opening tag and goes on
    // with child elements. The cases can share one path since none of them gets as far as making
    // the file.
    const WriteRun r = write(QStringLiteral("filename='%1' %2").arg(file, QLatin1String(c.attributes)), {"a"}, {{Value::t("1")}});
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR writing to CSV file '%1").arg(file) + QLatin1String(c.message)))
        << c.attributes << r.log.toStdString();
    EXPECT_EQ(r.state, GlobalParameters::Error);
  }
  EXPECT_FALSE(QFile::exists(file));
}

TEST(WriteCSVFilter, NameCollisionOfListedColumns) {
  const QString file = testsupport::makeTempDir(QStringLiteral("wcsv")) + QStringLiteral("/out.csv");
  // The name n is used twice, in the sixth and the eighth place; the message counts columns from
  // one.
  const std::vector<const char*> names{"a", "b", "c", "d", "e", "n", "f", "n"};
  const Table rows{std::vector<Value>(8, Value::t("v"))};
  WriteRun r = write(QStringLiteral("filename='%1' writeAllColumns='0'><c>n</c><c>a</c><c>n</c></writeCSV").arg(file), names, rows);
  (void)r;
  // The list names n twice: both are the first n (column 6).
  const QString table = QStringLiteral("filename='%1'").arg(file);
  // With all columns written, both columns named n would go into the header, which ends the run by
  // default. With checkNameCollision='0' the same finding is a warning and the run goes on.
  r = write(table, names, rows);
  EXPECT_TRUE(r.log.contains(QStringLiteral("\nERROR: writing to file '%1': Column name collision:\nThe name 'n' is used for column 6 and 8.").arg(file)))
      << r.log.toStdString();
  EXPECT_EQ(r.state, GlobalParameters::Error);
  r = write(table + QStringLiteral(" checkNameCollision='0'"), names, rows);
  EXPECT_TRUE(r.log.contains(QStringLiteral("\nWARNING: writing to file '%1': Column name collision:").arg(file)));
  EXPECT_TRUE(r.warningFlag);
  EXPECT_EQ(r.state, GlobalParameters::Running);
}

// An empty table leaves the disk as it was: no file with a lone header appears, and an older
// output under the name keeps its content, even though this is not append mode.
TEST(WriteCSVFilter, NoRowsMakesNoFile) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsv"));
  write(QStringLiteral("filename='%1/new.csv'").arg(dir), {"a"}, {});
  EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/new.csv")));
  ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/old.csv"), "keep"));
  write(QStringLiteral("filename='%1/old.csv'").arg(dir), {"a"}, {});
  EXPECT_EQ(readBytes(dir + QStringLiteral("/old.csv")), QByteArray("keep"));
}

// ---------------------------------------------------------------------------------------------
// Texts, their quoting and their UTF-8, on both scan roads

// The form of a text in the file, written plainly from the rules: quoted when a separator or a
// line end is anywhere in it, or a qualifier before its first unit that is not a blank
// (forceQualifier 0); always (1); never without a qualifier.
QString expectedField(const QString& t, QChar sep, QChar q, int force) {
  // Blanks are the space and the tab. When the tab is the separator it cannot be a blank as well,
  // so the second blank is then the space again.
  const QChar blank = sep == QLatin1Char('\t') ? QLatin1Char(' ') : QLatin1Char('\t');
  if (q.isNull()) return t;
  bool quote = force != 0;
  bool leading = true;
  // The test for a qualifier comes before leading is updated, so the first unit that is not a
  // blank is itself still tested. With a double quote as qualifier, x"y stays as it is because x
  // ends the leading part, while a blank followed by "y is quoted and its qualifier doubled.
  for (const QChar c : t) {
    if (c == sep || c == QLatin1Char('\r') || c == QLatin1Char('\n') || (leading && c == q)) quote = true;
    if (c != QLatin1Char(' ') && c != blank) leading = false;
  }
  if (!quote) return t;
  // Once a field is quoted, the qualifiers at every place in it are doubled, not just the one that
  // caused the quoting.
  QString doubled = t;
  doubled.replace(q, QString(q) + q);
  return q + doubled + q;
}

// Random texts of up to 40 units (so that the scans go 8 and 16 units at a time, the wanted
// unit at any place) with separators, qualifiers, blanks, line ends and characters of two,
// three and four bytes in UTF-8, through writeCSV with both scans: the bytes of the rules.
TEST(WriteCSVTexts, QuotingAndUtf8OnBothScanRoads) {
  static const char* const kPieces[] = {"a", "b", " ", "\t", ",", ";", "\"", "'", "\r", "\n", "\xC3\xA9", "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80", "xyz"};
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(20261231u);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int pieces = int(random() % 24);
    // About a third of the texts use just the pieces 0 and 13, "a" and "xyz". They let the scans
    // run to the end of a text without a hit, which the mixed texts seldom do.
    const bool plain = random() % 3 == 0;  // long runs with nothing to look for
    for (int k = 0; k < pieces; ++k) t += plain ? kPieces[random() % 2 == 0 ? 0 : 13] : kPieces[random() % 14];
    texts.push_back(t);
  }
  struct Settings {
    const char* attributes;
    // A null q stands for an empty textqualifier; expectedField then returns the text unchanged.
    QChar sep, q;
    int force;
    bool utf16;
  };
  const Settings settings[] = {{"", QLatin1Char(','), QLatin1Char('"'), 0, false},
                               {"sep=';' textqualifier=\"'\"", QLatin1Char(';'), QLatin1Char('\''), 0, false},
                               {"sep='TAB' forceQualifier='1'", QLatin1Char('\t'), QLatin1Char('"'), 1, false},
                               {"textqualifier=''", QLatin1Char(','), QChar(), 0, false},
                               {"", QLatin1Char(','), QLatin1Char('"'), 0, true}};
  // The scan switch holds for the whole process and may have been set before this test, so its
  // value is kept and put back at the end.
  const bool before = TextScan::portable();
  for (const Settings& set : settings) {
    Table rows;
    QString expected;
    // Three texts make a row, so 3000 texts give 1000 rows. The expected text is built once for
    // each setting and knows nothing of the scans, so both of them are held to the same rules and
    // not merely to each other.
    for (size_t i = 0; i + 3 <= texts.size(); i += 3) {
      rows.push_back({Value::t(texts[i].c_str()), Value::t(texts[i + 1].c_str()), Value::t(texts[i + 2].c_str())});
      if (i > 0) expected += QLatin1Char('\n');
      for (int c = 0; c < 3; ++c) {
        if (c > 0) expected += set.sep;
        expected += expectedField(QString::fromStdString(texts[i + size_t(c)]), set.sep, set.q, set.force);
      }
    }
    const QByteArray want = set.utf16 ? QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(expected.utf16()), expected.size() * 2)
                                      : expected.toUtf8();
    for (const bool portable : {true, false}) {
      TextScan::setPortable(portable);
      const QString file = testsupport::makeTempDir(QStringLiteral("wtexts")) + QStringLiteral("/out.csv");
      const WriteRun r = write(QStringLiteral("filename='%1' firstLineContainsColumnNames='0' encoding='%2' ")
                                       .arg(file, set.utf16 ? QStringLiteral("3") : QStringLiteral("1")) +
                                   QString::fromLatin1(set.attributes),
                               {"a", "b", "c"}, rows);
      EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
      const QByteArray got = readBytes(file);
      // Compared as a plain condition, so that a mismatch prints the first 400 bytes and not two
      // whole files.
      EXPECT_TRUE(got == want) << set.attributes << " portable " << portable << "\n" << got.left(400).toStdString();
    }
  }
  TextScan::setPortable(before);
}

// More than one buffer of text that is not ASCII: the UTF-8 of a full buffer is handed over in
// parts, and no character is cut between them, on both roads.
TEST(WriteCSVTexts, BuffersOfWideTextInParts) {
  std::vector<std::string> texts;
  // The rows come to about 1.4 million units, more than the buffer asked for below holds.
  for (int i = 0; i < 60000; ++i) {
    std::string t = "row" + std::to_string(i) + " ";
    // The pattern of characters of three bytes, four bytes and two ASCII letters shifts with the
    // row number, and the number itself grows longer. The place where a buffer or a part ends
    // therefore falls on different characters, also near the middle of a surrogate pair.
    for (int k = 0; k < 8; ++k) t += (i + k) % 3 == 0 ? "\xE2\x82\xAC" : (i + k) % 3 == 1 ? "\xF0\x9F\x98\x80" : "ab";
    texts.push_back(t);
  }
  Table rows;
  QString expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    rows.push_back({Value::t(texts[i].c_str())});
    if (i > 0) expected += QLatin1Char('\n');
    expected += QString::fromStdString(texts[i]);
  }
  const bool before = TextScan::portable();
  for (const bool portable : {true, false}) {
    TextScan::setPortable(portable);
    const QString file = testsupport::makeTempDir(QStringLiteral("wwide")) + QStringLiteral("/out.csv");
    // A bufferSize of 1 is the smallest value allowed, which makes the writer empty its buffer
    // during the run and not just at the close.
    const WriteRun r = write(QStringLiteral("filename='%1' encoding='1' bufferSize='1' firstLineContainsColumnNames='0'").arg(file),
                             {"a"}, rows);
    EXPECT_FALSE(r.errorFlag) << r.log.toStdString();
    EXPECT_TRUE(readBytes(file) == expected.toUtf8()) << "portable " << portable;
  }
  TextScan::setPortable(before);
}

TEST(WriteCSVRegistry, BuiltByTheRegistry) {
  // The built-in types are declared before the factory is initialised, and the lookup comes last.
  // It shows that the type name is known, without building an action.
  declareBuiltinActions();
  ActionFactory::instance().init();
  EXPECT_TRUE(ActionFactory::instance().hasType(QStringLiteral("writeCSV")));
}

}  // namespace
