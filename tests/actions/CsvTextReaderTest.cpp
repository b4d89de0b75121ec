// The text side of readCSV on real files, without a graph: decoding, the header count, the
// double buffer and the row parser.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QThread>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "actions/io/CsvFastDecode.h"
#include "actions/io/CsvTextReader.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/BufferWriter.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/ValueEncoding.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CItemHDWriter.h"
#include "fileaccess/ArchiveInputFile.h"
#include "foundation/TextScan.h"
#include "tests/actions/CsvReferenceParser.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using testsupport::LogCapture;

namespace {

// Reads small and large CSV files through CsvTextReader and checks the cells, messages and flags
// that come out. readCsv is the common path: it counts the header, sizes the two text halves,
// parses row by row and copies the outcome into this struct of plain values, which outlives the
// reader. The tests differ mainly in the bytes they write and in the Setup callback that changes
// reader settings before the file is opened. The boundary and random tests repeat one text with
// several chunk sizes or scan settings and demand equal rows. The last tests drive a reader by
// hand, to reuse it for two files or to look at the raw cell bytes.
struct Result {
  int columns = 0;
  bool empty = false;
  std::vector<std::string> header;  // the header line's cells, when it has one
  std::vector<std::vector<std::string>> rows;
  bool errorFlag = false;
  bool warningFlag = false;
  bool runError = false;
  int threadStarts = 0;
  int64_t capacity = 0;
  int64_t scanned = 0;
  QString log;
};

using Setup = std::function<void(CsvTextReader&)>;

// A first byte of 0x80 marks a null cell. It becomes the visible text <null>, so an expected row
// can tell a null from an empty string; other cells are decoded and returned as UTF-8.
std::string cellString(const unsigned char* cell) {
  if (cell[0] == 0x80) return "<null>";
  const QString s = qStringFromBytes(cell);
  return s.toStdString();
}

// Reads the file as the action does: header count, chunk size, first chunk, rows. capacity 0
// takes the action's rule with bufferSize 1.
Result readCsv(const QString& path, const Setup& setup = nullptr, int64_t capacity = 0, int maxRows = 100000,
               int pauseMicroseconds = 0) {
  Result r;
  GlobalParameters gp;
  // The state starts at Running, so an Error seen after the read was set during it. A run error is
  // recorded apart from errorFlag and warningFlag, which the reader sets on the owner.
  gp.runningState = GlobalParameters::Running;
  fakes::FakeSink owner(fakes::parseElement(QStringLiteral("<FakeSink/>")), &gp);
  LogCapture log;
  {
    CsvTextReader reader(&owner, &gp);
    reader.encodingName = QStringLiteral("UTF-8");
    if (setup) setup(reader);
    // Must come after setup, so that it works on the values the test chose and not on the
    // defaults.
    reader.normaliseSettings();
    ArchiveInputFile input(&gp, path, false);
    EXPECT_TRUE(input.isOpen()) << path.toStdString();
    reader.input = &input;
    reader.currentFilePath = path;
    int bom = 0;
    int64_t scanned = 0;
    // In line mode no header is counted: each line is one cell, so the count stays 1.
    int count = 1;
    if (!reader.noParsing) {
      count = reader.readCsvHeader(&scanned, &bom, &r.empty);
    } else {
      // Line mode still has to know whether the file is empty and whether it starts with a mark.
      // Up to 20 bytes are enough to open a decoder on, and a null decoder turns the count into
      // -1, which skips the rows below.
      char first[20];
      const int n = input.read(first, 20);
      r.empty = n == 0;
      int64_t left = n;
      if (n > 0 && reader.openTextDecoder(first, &left, &bom) == nullptr) count = -1;
      reader.closeDecoder();
      // The probe has moved the file position, and the rows must be read from the first byte
      // again.
      input.seek(0);
    }
    r.columns = count;
    r.scanned = scanned;
    // A negative count means that the header or the decoder failed, and an empty file has no rows.
    // In both cases the rows stay empty and the flags and the log tell what happened.
    if (count > 0 && !r.empty) {
      reader.nCols = count;
      // A given capacity is used as it stands, which is how tests get halves of 16 or 64 units.
      // Otherwise the largest of three values wins: 2,501 columns ask for 25,010, which is below
      // 1,048,576, so the latter is taken unless the header scan went further. The share of the
      // columns stops growing at 100,663,296.
      const int64_t c = capacity > 0 ? capacity : std::max<int64_t>({std::min<int64_t>(10 * count, 100663296), 1048576, scanned});
      EXPECT_TRUE(reader.allocateText(c));
      r.capacity = reader.capacity();
      PinOutMetaData meta;
      OneRow row(&meta);
      row.setNumberOfColumns(count);
      if (reader.startFile(false, bom)) {
        // The header line is taken by parseHeaderRow and kept apart, so rows holds data lines
        // only. With firstLineContainsColumnNames off, the first line is parsed as the first row.
        if (reader.firstLineContainsColumnNames) {
          reader.releaseOwed();
          if (reader.parseHeaderRow(&row) == 0)
            for (int k = 0; k < count; ++k) r.header.push_back(cellString(row.getAllColForRead()[k]));
        }
        for (int i = 0; i < maxRows; ++i) {
          // Called before each parse, when the cells of the row before have already been copied
          // into strings. A cell may lie in the reader's own text, as holdsInText shows in
          // CsvPrefixes, so a pointer kept from one turn to the next could end up on other text.
          reader.releaseOwed();
          // Any result but 0 ends the loop, at the end of the file and after a failure alike.
          // Tests that care about the difference look at runError.
          if (reader.parseCsvRow(&row) != 0) break;
          // A slow consumer: the decode thread runs ahead meanwhile (the result is the same).
          if (pauseMicroseconds > 0) QThread::usleep(pauseMicroseconds);
          std::vector<std::string> cells;
          for (int k = 0; k < count; ++k) cells.push_back(cellString(row.getAllColForRead()[k]));
          r.rows.push_back(cells);
        }
      }
      reader.endFile();
    }
    // Has to be read inside the block, while the reader exists. The flags and the log are taken
    // after the block, when the reader and its input are gone, so they include what closing them
    // may add.
    r.threadStarts = reader.threadStarts();
  }
  r.errorFlag = owner.errorFlag;
  r.warningFlag = owner.warningFlag;
  r.runError = gp.runningState.load() == GlobalParameters::Error;
  r.log = log.all();
  return r;
}

// The default name is the same for each call, so two files that exist together need separate
// directories from makeTempDir. ColumnCountersRestartWithEachFile depends on this.
QString writeTemp(const QByteArray& bytes, const QString& name = QStringLiteral("in.csv")) {
  const QString path = testsupport::makeTempDir(QStringLiteral("csv")) + QLatin1Char('/') + name;
  EXPECT_TRUE(testsupport::writeFile(path, bytes));
  return path;
}

// The bytes of text (UTF-8 in the source) in a Python codec, made by Python itself.
QByteArray pythonEncode(const QString& text, const char* codec) {
  QByteArray out;
  // The text and the codec travel as arguments, so nothing has to be quoted inside the script.
  // Writing to sys.stdout.buffer puts out the encoded bytes as they are, past Python's own output
  // encoding.
  const int rc = testsupport::run({QStringLiteral("python3"), QStringLiteral("-c"),
                                   QStringLiteral("import sys; sys.stdout.buffer.write(sys.argv[1].encode(sys.argv[2]))"),
                                   text, QString::fromLatin1(codec)},
                                  &out);
  EXPECT_EQ(rc, 0);
  return out;
}

// Gives a braced list its type, and its parentheses keep the commas of the list from splitting the
// arguments of the EXPECT macros.
std::vector<std::vector<std::string>> rowsOf(std::initializer_list<std::vector<std::string>> l) { return l; }

// ---------------------------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  const char* name;
  const char* codec;   // Python codec of the file's bytes
  const char* mark;    // bytes in front (hex), or ""
  const char* encoding;
  const char* text;    // UTF-8
};

class CsvDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(CsvDecoding, DecodesAsPythonDoes) {
  const DecodeCase& c = GetParam();
  const QString text = QString::fromUtf8(c.text);
  // The mark is joined on as raw bytes, because the codecs with a fixed byte order, such as
  // utf-16-le, write none themselves.
  const QByteArray bytes = QByteArray::fromHex(c.mark) + pythonEncode(text, c.codec);
  const QString path = writeTemp(bytes);
  // The same with the fast decoding paths and with iconv alone.
  for (bool fast : {true, false}) {
    csvdecode::setEnabled(fast);
    const Result r = readCsv(path, [&](CsvTextReader& rd) {
      rd.encodingName = QString::fromLatin1(c.encoding);
      // Makes the first line a row, so the place where a wrongly kept mark would show up is
      // compared too.
      rd.firstLineContainsColumnNames = false;
    });
    // The switch is not part of the reader, so it is put back to on before the checks and later
    // tests start with the fast paths enabled.
    csvdecode::setEnabled(true);
    // Every line of text is one row of one column; the mark never belongs to the first line.
    std::vector<std::vector<std::string>> expected;
    // The line end after the last line leaves an empty part in the split, but it starts no row of
    // its own, so empty parts are skipped. None of the texts has an empty line in the middle or a
    // comma, so each line is exactly one cell.
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) expected.push_back({line.toStdString()});
    EXPECT_EQ(r.rows, expected) << c.name << " fast " << fast << "\n" << r.log.toStdString();
    EXPECT_FALSE(r.warningFlag) << r.log.toStdString();
  }
}

// A mark wins over the chosen encoding: utf8_mark_over_latin1 names ISO-8859-1, under which the
// two bytes of each accented letter would come out as two characters. The same holds for
// utf16be_mark, which names UTF-8. In cp1255_flush the text has no final line end, so its last
// letter arrives only if the decoder is flushed at the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvDecoding,
    testing::Values(DecodeCase{"utf8_plain", "utf-8", "", "UTF-8", "h\xC3\xA9llo\nw\xE2\x82\xACrld \xF0\x9F\x98\x80\n"},
                    DecodeCase{"utf8_mark_over_latin1", "utf-8", "EFBBBF", "ISO-8859-1", "\xC3\xA9t\xC3\xA9\nx\n"},
                    DecodeCase{"utf16le_mark", "utf-16-le", "FFFE", "Auto", "\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC\n"},
                    DecodeCase{"utf16be_mark", "utf-16-be", "FEFF", "UTF-8", "\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC\n"},
                    // CP1252 bytes 0x80-0x9F are the euro sign and quotes, not control characters.
                    DecodeCase{"cp1252_auto", "cp1252", "", "Auto", "\xE2\x82\xAC 5\n\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x94\n"},
                    DecodeCase{"cp1252_numbered", "cp1252", "", "1252", "\xE2\x80\x98x\xE2\x80\x99\n"},
                    DecodeCase{"shift_jis", "shift_jis", "", "SHIFT_JIS", "\xE3\x82\xAB\xE3\x83\x8A\n\xE6\xBC\xA2\xE5\xAD\x97\n"},
                    // glibc holds a Hebrew letter back until the decoder is flushed.
                    DecodeCase{"cp1255_flush", "cp1255", "", "CP1255", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\n\xD7\x90\xD7\x91"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(CsvDecoding, CharacterAcrossTheFirstChunkIsWhole) {
  // A 3-byte character that straddles byte 1,048,576 of a file without a mark.
  QByteArray bytes(1048575, 'a');
  // The letters fill offsets 0 to 1,048,574, so the euro sign puts its first byte at 1,048,575,
  // the last of the first chunk, and its other two bytes in the next. The literal is split before
  // the b because b is a hex digit and would be taken into the escape.
  bytes += "\xE2\x82\xAC" "b\n";
  const Result r = readCsv(writeTemp(bytes), [](CsvTextReader& rd) { rd.firstLineContainsColumnNames = false; },
                           1048576);
  ASSERT_EQ(r.rows.size(), 1u) << r.log.toStdString();
  const QString cell = QString::fromStdString(r.rows[0][0]);
  // Counted in UTF-16 units: the euro sign is one unit and the b another, so two are added to the
  // 1,048,575 letters. A character cut in half would give a different length or a warning.
  EXPECT_EQ(cell.size(), 1048575 + 2);
  EXPECT_EQ(cell.right(2), QString::fromUtf8("\xE2\x82\xAC" "b"));
  EXPECT_FALSE(r.warningFlag);
}

TEST(CsvDecoding, InvalidBytesDiscardedWithOneWarningPerFile) {
  // Past the 25,000 bytes that the header count decodes.
  QByteArray bytes = "h\n";
  for (int i = 0; i < 3000; ++i) bytes += "0123456789\n";
  bytes += "a\xFFz\nb\xFE\xFFy\n";
  Result r = readCsv(writeTemp(bytes));
  ASSERT_EQ(r.rows.size(), 3002u) << r.log.toStdString();
  // The good rows only push the bad bytes past the header count: 2 bytes of header and 3,000 lines
  // of 11 make 33,002. Just the last two rows are compared.
  r.rows.erase(r.rows.begin(), r.rows.begin() + 3000);
  EXPECT_EQ(r.rows, rowsOf({{"az"}, {"by"}})) << r.log.toStdString();
  EXPECT_TRUE(r.warningFlag);
  EXPECT_FALSE(r.errorFlag);
  // Three bad bytes on two lines give one message, so the warning is tied to the file and not to
  // the byte or the line.
  EXPECT_EQ(r.log.count(QStringLiteral("invalid character found in file '")), 1) << r.log.toStdString();
}

TEST(CsvDecoding, InvalidBytesWithoutDiscardAbortTheFile) {
  // The header count reads the first 25,000 bytes: the bad byte lies after them.
  QByteArray bytes = "h\n";
  for (int i = 0; i < 3000; ++i) bytes += "0123456789\n";
  bytes += "x\xFFy\n";
  const QString path = writeTemp(bytes);
  const Result r = readCsv(path, [](CsvTextReader& rd) { rd.iconvDiscardUnconvertible = false; });
  EXPECT_TRUE(r.log.contains(QStringLiteral("invalid character found in file '%1': aborting").arg(path))) << r.log.toStdString();
  EXPECT_TRUE(r.errorFlag);
  EXPECT_TRUE(r.runError);
  // The whole file is 33,006 bytes and fits in the first chunk of 1,048,576. The bad byte is
  // therefore met while that chunk is decoded, before any of the 3,000 good rows in front of it is
  // handed out.
  EXPECT_TRUE(r.rows.empty());
}

TEST(CsvDecoding, InvalidNearStartIsReportedOnceByTheHeaderAndOnceByTheRows) {
  // The file is far below 25,000 bytes, so the header count decodes all of it and the row pass
  // decodes it again. Each pass meets both bad bytes and reports once, with its own wording: "near
  // start of file" from the count, "in file" from the rows.
  const QString path = writeTemp("a\xFF,b\n1,\xFE" "2\n");
  const Result r = readCsv(path);
  EXPECT_EQ(r.rows, rowsOf({{"1", "2"}}));
  EXPECT_EQ(r.log.count(QStringLiteral("invalid character found")), 2) << r.log.toStdString();
  EXPECT_EQ(r.log.count(QStringLiteral("invalid character found near start of file '%1'").arg(path)), 1);
  EXPECT_EQ(r.log.count(QStringLiteral("invalid character found in file '%1'").arg(path)), 1);
  EXPECT_TRUE(r.warningFlag);
  EXPECT_FALSE(r.runError);
}

TEST(CsvDecoding, InvalidNearStartWithoutDiscardFailsTheHeader) {
  const QString path = writeTemp("a\xFF,b\n1,2\n");
  const Result r = readCsv(path, [](CsvTextReader& rd) { rd.iconvDiscardUnconvertible = false; });
  // The negative count is how the header pass reports failure; readCsv then never starts the row
  // pass, so the message for the rows is not expected here.
  EXPECT_LT(r.columns, 0);
  EXPECT_TRUE(r.log.contains(QStringLiteral("invalid character found near start of file '%1'").arg(path)));
  EXPECT_TRUE(r.runError);
}

TEST(CsvDecoding, UnknownEncodingAndUnknownCodePage) {
  const QString path = writeTemp("a\n");
  // The file itself is plain ASCII, so the failure can only come from the encoding name.
  Result r = readCsv(path, [](CsvTextReader& rd) { rd.encodingName = QStringLiteral("NO-SUCH-CODE"); });
  EXPECT_LT(r.columns, 0);
  EXPECT_TRUE(r.log.contains(QStringLiteral("Invalid character encoding (NO-SUCH-CODE).")));
  EXPECT_TRUE(r.runError);
  EXPECT_TRUE(r.errorFlag);
}

// ---------------------------------------------------------------------------------------------
// Header count

struct HeaderCase {
  const char* name;
  QByteArray bytes;
  // Goes into dropLastColumnIfEmptyName: whether an empty name after a final separator is left out
  // of the count.
  bool dropLast;
  int expected;
};

class CsvHeaderCount : public testing::TestWithParam<HeaderCase> {};

TEST_P(CsvHeaderCount, Counts) {
  const HeaderCase& c = GetParam();
  const Result r = readCsv(writeTemp(c.bytes), [&](CsvTextReader& rd) { rd.dropLastColumnIfEmptyName = c.dropLast; });
  EXPECT_EQ(r.columns, c.expected) << c.name;
}

// With dropLast on, "a,b," followed by a line end counts 2, but a blank after the last comma makes
// a third name. Without a line end in the file the empty name is counted even with dropLast on, so
// "a,b," gives 3. Separators inside qualifiers do not count, and a doubled qualifier does not
// close the field: "a"",b" is one name and c the second.
INSTANTIATE_TEST_SUITE_P(Cases, CsvHeaderCount,
                         testing::Values(HeaderCase{"trailing_sep_dropped", "a,b,\n1,2\n", true, 2},
                                         HeaderCase{"trailing_sep_kept", "a,b,\n1,2\n", false, 3},
                                         HeaderCase{"blank_after_sep", "a,b, \n1,2\n", true, 3},
                                         HeaderCase{"one_line_no_eol", "a;b,c,d", true, 3},
                                         HeaderCase{"one_line_trailing_sep_no_eol", "a,b,", true, 3},
                                         HeaderCase{"qualified_separator", "\"a,b\",c\n", true, 2},
                                         HeaderCase{"doubled_qualifier", "\"a\"\",b\",c\n", true, 2}),
                         [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The header line is read with the count it was given: a name left out after a final
// separator is not an extra field, so nothing is warned and no line is lost.
TEST(CsvHeaderCount, TrailingSeparatorHeaderReadsItsRows) {
  // Both values matter. If the final separator made the header a row of three fields, the reader
  // would warn when it accepts such rows and drop the line when it does not, and then 1;2 could be
  // taken as the header.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    const Result r = readCsv(writeTemp("a;b;\n1;2\n3;4\n"), [&](CsvTextReader& rd) {
      rd.separator = u';';
      rd.acceptIncompleteRows = accept;
    });
    EXPECT_EQ(r.columns, 2);
    EXPECT_EQ(r.header, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.rows, rowsOf({{"1", "2"}, {"3", "4"}}));
    EXPECT_FALSE(r.warningFlag) << r.log.toStdString();
  }
  // A blank after the final separator is a third name, as the count says.
  const Result blank = readCsv(writeTemp("a,b, \n1,2,3\n"));
  // The third name is a single blank in the file. It counts as a column, and trimming then leaves
  // an empty string in the header cell.
  EXPECT_EQ(blank.header, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(blank.rows, rowsOf({{"1", "2", "3"}}));
  EXPECT_FALSE(blank.warningFlag);
  // A data row that ends with the separator still has one field too many.
  const Result data = readCsv(writeTemp("a,b,\n1,2,\n"));
  EXPECT_EQ(data.rows, rowsOf({{"1", "2"}}));
  EXPECT_TRUE(data.log.contains(QStringLiteral("(3 instead of 2)")));
  // A file of one line without a line end keeps its last, empty name.
  const Result one = readCsv(writeTemp("a,b,"));
  EXPECT_EQ(one.header, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(one.rows.empty());
  EXPECT_FALSE(one.warningFlag) << one.log.toStdString();
}

TEST(CsvHeaderCount, LongHeaderOverTwoChunks) {
  QByteArray header;
  // 2,500 names of 10 bytes end exactly at byte 25,000, just after a separator. The name "last"
  // lies wholly beyond the first 25,000 bytes, so a count that stopped there would miss it.
  for (int i = 0; i < 2500; ++i) header += "name" + QByteArray::number(i % 10) + "_xyz,";  // 10 bytes each
  header += "last\n1\n";
  const Result r = readCsv(writeTemp(header), nullptr, 0, 1);
  EXPECT_EQ(r.columns, 2501);
  // 25,000 bytes of names and the 4 letters of "last" give 25,004, the least that must be scanned
  // to reach the end of the header line.
  EXPECT_GE(r.scanned, 25004);
  EXPECT_GE(r.capacity, r.scanned);
}

TEST(CsvHeaderCount, LineBreakInsideQualifiedName) {
  const QString path = writeTemp("\"a\nb\",c\n");
  const Result r = readCsv(path);
  EXPECT_LT(r.columns, 0);
  EXPECT_TRUE(r.log.contains(QStringLiteral("ERROR: EOL inside a quoted text on first line inside CSV/TXT file '%1'\n").arg(path)));
  EXPECT_TRUE(r.runError);
}

TEST(CsvHeaderCount, EmptyFileAndMarkOnly) {
  EXPECT_TRUE(readCsv(writeTemp("")).empty);
  // A file with nothing after the mark counts as empty, just like one of 0 bytes. A single letter
  // after the mark is enough to change that.
  EXPECT_TRUE(readCsv(writeTemp("\xEF\xBB\xBF")).empty);
  EXPECT_FALSE(readCsv(writeTemp("\xEF\xBB\xBF" "a")).empty);
}

// ---------------------------------------------------------------------------------------------
// Double buffer

TEST(CsvDoubleBuffer, FileInOneChunkStartsNoThread) {
  const Result r = readCsv(writeTemp("a,b\n1,2\n3,4\n"));
  EXPECT_EQ(r.rows, rowsOf({{"1", "2"}, {"3", "4"}}));
  EXPECT_EQ(r.threadStarts, 0);
}

TEST(CsvDoubleBuffer, RowTooLongForTheHalves) {
  // With the default capacity the two halves hold 2 × 1,048,576 = 2,097,152 units, less than the
  // 2,500,000 of this row. Doubling the capacity gives 4,194,304 and the row fits.
  QByteArray bytes = "a\n" + QByteArray(2500000, 'x') + "\n";
  const QString path = writeTemp(bytes);
  const Result r = readCsv(path);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.log.contains(QStringLiteral("Text Buffer size too small. Reduce row size or Enlarge buffer.\n")));
  EXPECT_TRUE(r.runError);
  EXPECT_TRUE(r.errorFlag);
  // bufferSize 2 lets the same row through.
  const Result big = readCsv(path, nullptr, 2 * 1048576);
  ASSERT_EQ(big.rows.size(), 1u) << big.log.toStdString();
  EXPECT_EQ(big.rows[0][0].size(), 2500000u);
  EXPECT_FALSE(big.runError);
}

TEST(CsvDoubleBuffer, RowAcrossOneBoundaryIsRead) {
  // 1,500,000 units are more than one half of 1,048,576 but less than both together. A row may
  // thus run over the end of one half into the other, as long as it does not need a third.
  const Result r = readCsv(writeTemp("a\n" + QByteArray(1500000, 'y') + "\nz\n"));
  ASSERT_EQ(r.rows.size(), 2u) << r.log.toStdString();
  EXPECT_EQ(r.rows[0][0], std::string(1500000, 'y'));
  EXPECT_EQ(r.rows[1][0], "z");
  // One thread serves the whole file. SmallHalvesKeepEveryCell expects 1 as well, although its
  // halves are filled many times over.
  EXPECT_EQ(r.threadStarts, 1);
}

TEST(CsvDoubleBuffer, SmallHalvesKeepEveryCell) {
  // Many rows through halves of 64 units: rows cross the boundary at every offset, with
  // qualified fields, escaped qualifiers, blanks and CR LF line ends split between halves.
  QByteArray bytes = "id,text,q\r\n";
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string id = std::to_string(i);
    const std::string text(size_t(i % 23), char('a' + i % 26));
    const std::string q = "q\"" + id;
    // For i = 5 the line is the id with a blank on each side, five times f, and q, a doubled
    // qualifier and 5 inside qualifiers. The expected cells are 5, fffff and q"5. The longest line
    // has 37 characters and its CR LF, so each row fits in a half of 64, wherever it starts.
    bytes += QByteArray::fromStdString(" " + id + " ," + text + ",\"q\"\"" + id + "\"\r\n");
    expected.push_back({id, text.empty() ? "" : text, q});
  }
  const Result r = readCsv(writeTemp(bytes), nullptr, 64);
  EXPECT_EQ(r.rows, expected) << r.log.toStdString();
  EXPECT_EQ(r.threadStarts, 1);
  EXPECT_FALSE(r.warningFlag) << r.log.toStdString();
}

TEST(CsvDoubleBuffer, PausingConsumerGetsEveryRow) {
  QByteArray bytes = "a,b\n";
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < 120; ++i) {
    bytes += QByteArray::number(i) + ",\"v" + QByteArray::number(i * 7) + "\"\n";
    expected.push_back({std::to_string(i), "v" + std::to_string(i * 7)});
  }
  // The row limit is written out only to reach the last parameter, a pause of 200 microseconds
  // after each row. With halves of 32 units the decode thread has time to get ahead and must wait
  // for the parser before it reuses a half.
  const Result r = readCsv(writeTemp(bytes), nullptr, 32, 100000, 200);
  EXPECT_EQ(r.rows, expected);
  EXPECT_EQ(r.threadStarts, 1);
}

TEST(CsvDoubleBuffer, DroppedRowsSwitchSeveralTimesInOneCall) {
  // Runs of dropped rows longer than a half: one parse call switches halves again and again
  // before it has a row to return.
  QByteArray bytes = "a,b\n";
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < 50; ++i) {
    // Nine lines of 8 bytes are 72 units, more than four halves of 16. Each has four fields
    // instead of two, so with acceptIncompleteRows off none of them becomes a row, and a single
    // parse call has to walk over all of them.
    for (int k = 0; k < 9; ++k) bytes += "1,2,3,4\n";
    bytes += QByteArray::number(i) + ",x\n";
    expected.push_back({std::to_string(i), "x"});
  }
  const Result r = readCsv(writeTemp(bytes), [](CsvTextReader& rd) { rd.acceptIncompleteRows = false; }, 16);
  EXPECT_EQ(r.rows, expected);
  EXPECT_FALSE(r.runError) << r.log.toStdString();
}

// Texts whose rows come out the same wherever the halves end: each is read in one chunk and
// then with every chunk size from its longest row up, so that each character (a space that
// separates, one or both units of a line end, a NUL after a qualifier) is in turn the last of
// a half.
struct BoundaryCase {
  const char* name;
  QByteArray bytes;
  Setup setup;
  std::vector<std::vector<std::string>> rows;
};

class CsvBoundaries : public testing::TestWithParam<BoundaryCase> {};

TEST_P(CsvBoundaries, RowsDoNotDependOnTheChunkSize) {
  const BoundaryCase& c = GetParam();
  const QString path = writeTemp(c.bytes);
  const Result whole = readCsv(path, c.setup);
  EXPECT_EQ(whole.rows, c.rows) << whole.log.toStdString();
  // Finds the longest line without its line end. These texts are plain ASCII, so counting bytes
  // gives the same number as counting text units.
  int longest = 0, current = 0;
  for (const char ch : c.bytes) {
    current = (ch == '\n' || ch == '\r') ? 0 : current + 1;
    longest = std::max(longest, current);
  }
  // The 2 leaves room for both units of a line end. For space_separator the longest line has 12
  // characters and the text 37, so the sizes run from 14 to 38; the last holds the whole text with
  // one unit to spare.
  for (int capacity = longest + 2; capacity <= c.bytes.size() + 1; ++capacity) {
    const Result r = readCsv(path, c.setup, capacity);
    // An ASSERT, so the first size that fails is reported and the many larger ones after it are
    // not repeated.
    ASSERT_EQ(r.rows, c.rows) << "chunks of " << capacity << "\n" << r.log.toStdString();
    ASSERT_EQ(r.runError, whole.runError) << "chunks of " << capacity;
  }
}

// A blank that separates cannot also be trimmed away: the line "1  3" has an empty cell between
// its two blanks, and " 2 " gives three cells with only the middle one filled.
const Setup kSpace = [](CsvTextReader& r) { r.separator = u' '; };

// Two line-end units in a row, in any mix of CR and LF, make one line end. After 3,4 the units LF
// CR CR LF are two of them, with an empty line between that is dropped because the file has two
// columns. With one column such a line is kept as a row with an empty cell. Texts with a NUL pass
// their length, since the literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvBoundaries,
    testing::Values(
        BoundaryCase{"space_separator", "a b\n1 22\n333 4\n55555 666666\n7 8\n99 x\n", kSpace,
                     {{"1", "22"}, {"333", "4"}, {"55555", "666666"}, {"7", "8"}, {"99", "x"}}},
        BoundaryCase{"space_separator_empty_cells", "a b c\n1  3\n 2 \n\"q r\" s t\n", kSpace,
                     {{"1", "", "3"}, {"", "2", ""}, {"q r", "s", "t"}}},
        // One column: LF LF is one line end, the LF after it an empty row.
        BoundaryCase{"empty_line_after_pair", "h\n\"cZ\"\n\n\n\"\"\nx\n\n\ny\n", nullptr,
                     {{"cZ"}, {""}, {""}, {"x"}, {""}, {"y"}}},
        BoundaryCase{"line_end_pairs", "a,b\r\n1,2\r\n\r\n3,4\n\r\r\n5,6\r\r7,8\n\n\n9,10", nullptr,
                     {{"1", "2"}, {"3", "4"}, {"5", "6"}, {"7", "8"}, {"9", "10"}}},
        BoundaryCase{"dropped_rows_pass_their_line_ends", "a,b\n1,2,3\r\n\r\n\n4,5\nx\r\r\r\r6,7\n",
                     [](CsvTextReader& r) { r.acceptIncompleteRows = false; }, {{"4", "5"}, {"6", "7"}}},
        BoundaryCase{"qualified_across", "a,b\n\"x\"\"y\" , \" z \"\n\"p\"tail,q\r\n", nullptr,
                     {{"x\"y", "z"}, {"p", "q"}}},
        BoundaryCase{"nul_after_qualifier_dropped_line", QByteArray("a,b\n1,2\n\"h\"\0,9\n3,4\n", 19),
                     [](CsvTextReader& r) { r.damagedFile = 1; }, {{"1", "2"}, {"3", "4"}}},
        BoundaryCase{"nul_replaced", QByteArray("a,b\nx\0y,\"p\0\"\0\n3,4\n", 18),
                     [](CsvTextReader& r) {
                       // The NUL between the qualifiers of the second cell is replaced and stays
                       // as #. The one after the closing qualifier goes with the other text
                       // dropped there, so the cell is p# and not p##.
                       r.damagedFile = 3;
                       r.replaceChar = u'#';
                     },
                     {{"x#y", "p#"}, {"3", "4"}}},
        BoundaryCase{"line_mode", "h\r\nab\r\n\r\ncd\n\n\nef", [](CsvTextReader& r) { r.noParsing = true; },
                     {{"ab"}, {""}, {"cd"}, {""}, {"ef"}}}),
    [](const testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

// Texts made of the characters that matter to the parser, read in chunks of several sizes,
// against the reference parser: the same rows, wherever the halves end. The texts come from a
// fixed seed, so every run reads the same ones.
TEST(CsvAgainstReference, RowsOfManyTextsAndSettings) {
  std::mt19937 random(20261228u);
  // Takes the raw number modulo n. The output of mt19937 is fixed by the C++ standard while that
  // of the standard distributions is not, so the same texts appear on each platform. Adding or
  // moving a call changes the texts and settings that follow.
  const auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
  // A list of characters and not a string literal, so sizeof counts exactly these 11 and the NUL
  // is one of the choices on purpose.
  static const char kAlphabet[] = {'a', 'b', ' ', '\t', ',', ';', '"', '\'', '\r', '\n', '\0'};
  static const char16_t kSeparators[] = {u',', u';', u' ', u'\t'};
  // 0 stands for no qualifier at all; quotes are then ordinary text, as in the no_qualifier case.
  static const char16_t kQualifiers[] = {0, u'"', u'\''};
  const QString dir = testsupport::makeTempDir(QStringLiteral("csvref"));
  for (int k = 0; k < 300; ++k) {
    QByteArray bytes;
    const uint32_t length = pick(90);
    for (uint32_t i = 0; i < length; ++i) bytes += kAlphabet[pick(sizeof kAlphabet)];
    csvreference::Settings settings;
    settings.separator = kSeparators[pick(4)];
    settings.qualifier = kQualifiers[pick(3)];
    settings.allowCRInField = pick(4) == 0;
    settings.trim = pick(2) == 0;
    settings.acceptIncompleteRows = pick(2) == 0;
    settings.dropEmptyLine = pick(2) == 0;
    settings.header = pick(2) == 0;
    settings.replaceChar = pick(2) ? u'#' : u' ';
    const QString path = dir + QStringLiteral("/t%1.csv").arg(k);
    ASSERT_TRUE(testsupport::writeFile(path, bytes));
    // The sizes fall in 5 to 12 and in 16 to 47. The last, 4096, is larger than any of these
    // texts, which have at most 89 bytes, so it reads them in one chunk. Rows too long for the
    // small halves can occur.
    for (const int64_t chunk : {int64_t(5 + pick(8)), int64_t(16 + pick(32)), int64_t(4096)}) {
      std::string why;
      EXPECT_FALSE(csvreference::differsFromReference(path, settings, chunk, 64, &why))
          << "text " << k << " chunks of " << chunk << " sep " << int(settings.separator) << " qualifier "
          << int(settings.qualifier) << " allowCRInField " << settings.allowCRInField << " trim " << settings.trim
          << " accept " << settings.acceptIncompleteRows << " dropEmptyLine " << settings.dropEmptyLine << " header "
          << settings.header << ": " << why << "\n" << bytes.toHex(' ').toStdString();
    }
  }
}

// Texts with long runs between the characters the parser stops at, so that the field scans
// go 8 units at a time across fields, chunk ends and doubled qualifiers. From a fixed seed.
QByteArray longRunText(std::mt19937& random) {
  static const char kStops[] = {',', ';', ' ', '\t', '"', '\'', '\r', '\n', '\0'};
  QByteArray bytes;
  const uint32_t tokens = random() % 40;
  for (uint32_t t = 0; t < tokens; ++t) {
    // Three of five tokens are runs of 1 to 30 characters, so many are longer than the 8 units of
    // one scan step and end at differing offsets within it. The rest are single characters that
    // can stop a scan.
    if (random() % 5 < 3) {
      const uint32_t run = 1 + random() % 30;
      // About one character in nine is a two-byte letter. It becomes one text unit, so byte
      // offsets and unit offsets drift apart within a run.
      for (uint32_t i = 0; i < run; ++i) bytes += random() % 9 == 0 ? QByteArray("\xC3\xA9") : QByteArray(1, char('a' + i % 26));
    } else {
      bytes += kStops[random() % sizeof kStops];
    }
  }
  return bytes;
}

// The field scans against the portable ones, on every road of the parser (line mode, each
// NUL policy, unescaped qualifiers, line ends in fields, dropped rows, rows too long for the
// halves): the same rows, messages, flags and failures.
TEST(CsvScanRoads, SameRowsMessagesAndFailures) {
  std::mt19937 random(20261229u);
  const auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
  static const char16_t kSeparators[] = {u',', u';', u' ', u'\t'};
  static const char16_t kQualifiers[] = {0, u'"', u'\''};
  const QString dir = testsupport::makeTempDir(QStringLiteral("roads"));
  // The choice of scan belongs to TextScan and not to a reader, so the value found here is put
  // back at the end of the test.
  const bool before = TextScan::portable();
  for (int k = 0; k < 400; ++k) {
    const QByteArray bytes = longRunText(random);
    const char16_t separator = kSeparators[pick(4)], qualifier = kQualifiers[pick(3)];
    const bool crInField = pick(4) == 0, trim = pick(2) == 0, amazon = pick(4) == 0, lineMode = pick(8) == 0;
    // Draws 0 to 3, the four NUL policies that the parser cases show: abort, drop the line, remove
    // the character, replace it.
    const int damaged = int(pick(4));
    const bool accept = pick(2) == 0, dropEmpty = pick(2) == 0, header = pick(2) == 0;
    // The leading :: is needed because the test base class of GoogleTest has a member of its own
    // called Setup, which would hide the alias inside a test body.
    const ::Setup setup = [&](CsvTextReader& r) {
      r.separator = separator;
      r.qualifier = qualifier;
      // The reader's setting has the opposite sense of the drawn value: noCRInField true means
      // that a line end closes even a qualified field.
      r.noCRInField = !crInField;
      r.trim = trim;
      r.amazonDamaged = amazon;
      r.noParsing = lineMode;
      r.damagedFile = damaged;
      r.replaceChar = u'#';
      r.acceptIncompleteRows = accept;
      r.dropEmptyLine = dropEmpty;
      r.firstLineContainsColumnNames = header;
    };
    const QString path = dir + QStringLiteral("/t%1.csv").arg(k);
    ASSERT_TRUE(testsupport::writeFile(path, bytes));
    // At most 39 tokens of 30 two-byte letters make 2,340 bytes, so 4096 always reads the text in
    // one chunk. The smaller sizes may fail on a long row, which is wanted: both scans must then
    // fail alike.
    for (const int64_t chunk : {int64_t(8 + pick(40)), int64_t(48 + pick(64)), int64_t(4096)}) {
      // The portable scan runs first and its outcome is the yardstick. Both reads use the same
      // path, so messages that name the file can be compared as whole logs.
      TextScan::setPortable(true);
      const Result portable = readCsv(path, setup, chunk);
      TextScan::setPortable(false);
      const Result sse2 = readCsv(path, setup, chunk);
      const auto where = [&] { return "text " + std::to_string(k) + " chunks of " + std::to_string(chunk) + "\n" + bytes.toHex(' ').toStdString(); };
      ASSERT_EQ(sse2.header, portable.header) << where();
      ASSERT_EQ(sse2.rows, portable.rows) << where();
      ASSERT_EQ(sse2.log, portable.log) << where();
      ASSERT_EQ(sse2.errorFlag, portable.errorFlag) << where();
      ASSERT_EQ(sse2.warningFlag, portable.warningFlag) << where();
      ASSERT_EQ(sse2.runError, portable.runError) << where();
    }
  }
  TextScan::setPortable(before);
}

// The same long runs against the reference parser, which shares no code with the reader: a
// fault where the parser calls the scans shows here, whichever road is taken.
TEST(CsvAgainstReference, LongRunsOnBothScans) {
  std::mt19937 random(20261230u);
  const auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
  static const char16_t kSeparators[] = {u',', u';', u' ', u'\t'};
  static const char16_t kQualifiers[] = {0, u'"', u'\''};
  const QString dir = testsupport::makeTempDir(QStringLiteral("longref"));
  const bool before = TextScan::portable();
  for (int k = 0; k < 300; ++k) {
    const QByteArray bytes = longRunText(random);
    csvreference::Settings settings;
    settings.separator = kSeparators[pick(4)];
    settings.qualifier = kQualifiers[pick(3)];
    settings.allowCRInField = pick(4) == 0;
    settings.trim = pick(2) == 0;
    settings.acceptIncompleteRows = pick(2) == 0;
    settings.dropEmptyLine = pick(2) == 0;
    settings.header = pick(2) == 0;
    const QString path = dir + QStringLiteral("/t%1.csv").arg(k);
    ASSERT_TRUE(testsupport::writeFile(path, bytes));
    for (const bool portable : {true, false})
      for (const int64_t chunk : {int64_t(12 + pick(40)), int64_t(4096)}) {
        TextScan::setPortable(portable);
        std::string why;
        EXPECT_FALSE(csvreference::differsFromReference(path, settings, chunk, 64, &why))
            << "text " << k << " portable " << portable << " chunks of " << chunk << ": " << why << "\n"
            << bytes.toHex(' ').toStdString();
      }
  }
  TextScan::setPortable(before);
}

// ---------------------------------------------------------------------------------------------
// Parser

struct ParseCase {
  const char* name;
  QByteArray bytes;  // with the header line "a,b" unless noHeader
  Setup setup;
  // With dropEmptyLine left as it is, a row that ends after its first field vanishes when the rest
  // is filled with null: "1" under two columns gives no row in fill_null, but 1 and null in
  // fill_null_kept. Two fields out of three are kept and only the third is filled.
  std::vector<std::vector<std::string>> rows;
  std::vector<const char*> logs;  // texts the log contains ("%F": the file path)
  bool runError = false;
};

class CsvParser : public testing::TestWithParam<ParseCase> {};

TEST_P(CsvParser, Cells) {
  const ParseCase& c = GetParam();
  const QString path = writeTemp(c.bytes);
  const Result r = readCsv(path, c.setup);
  EXPECT_EQ(r.rows, c.rows) << c.name << "\n" << r.log.toStdString();
  for (const char* l : c.logs) {
    // The path is known only when the test runs, so the table holds a placeholder that is replaced
    // here.
    const QString expected = QString::fromUtf8(l).replace(QStringLiteral("%F"), path);
    EXPECT_TRUE(r.log.contains(expected)) << c.name << ": " << expected.toStdString() << "\n" << r.log.toStdString();
  }
  EXPECT_EQ(r.runError, c.runError) << c.name;
}

const Setup kTrimOff = [](CsvTextReader& r) { r.trim = false; };
// The first line is data here and holds a line break inside qualifiers. With noCRInField off that
// break is part of the cell, where LineBreakInsideQualifiedName expects the header count to fail
// on it.
const Setup kCRInField = [](CsvTextReader& r) { r.noCRInField = false; r.firstLineContainsColumnNames = false; };
// Qualifiers inside a field are not doubled in this mode. One closes the field only before a line
// end or before a separator that is itself followed by a qualifier: in "p",q","z" the second quote
// is followed by a comma and a q, so it stays in the text and the cell is p",q.
const Setup kAmazon = [](CsvTextReader& r) { r.amazonDamaged = true; };
// The replacement character is set for all policies but shows only with policy 3. The policy is
// captured by value because the returned function is called long after this one has ended.
Setup damaged(int policy) {
  return [policy](CsvTextReader& r) {
    r.damagedFile = policy;
    r.replaceChar = u'#';
  };
}
// Chooses what stands in for missing fields: 0 gives null, 1 an empty string, 2 the text 0. The
// case with 7 expects null for a value outside these.
Setup fillIn(int value) {
  return [value](CsvTextReader& r) { r.fillInEOL = value; };
}

// With trimming off a cell keeps its blanks, yet one made only of blanks still comes out empty,
// and blanks before an opening qualifier are skipped. Text between a closing qualifier and the
// next separator is lost: "x"junk gives x. A qualifier that is never closed ends with its line,
// separators included, so "x,y is one cell and the second is missing. NUL policy 9 is expected to
// abort like policy 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvParser,
    testing::Values(
        ParseCase{"blanks_trim_off_empty", "a,b\n   ,x\n", kTrimOff, {{"", "x"}}, {}},
        ParseCase{"leading_blanks_kept_trim_off", "a,b\n  p ,x\n", kTrimOff, {{"  p ", "x"}}, {}},
        ParseCase{"trim_both_ends", "a,b\n  p q  ,\" r \"\n", nullptr, {{"p q", "r"}}, {}},
        ParseCase{"qualifier_after_blanks", "a,b\n  \"x,y\",z\n", kTrimOff, {{"x,y", "z"}}, {}},
        ParseCase{"doubled_qualifier", "a,b\n\"say \"\"hi\"\"\",z\n", nullptr, {{"say \"hi\"", "z"}}, {}},
        ParseCase{"text_after_closing_dropped", "a,b\n\"x\"junk,z\n", nullptr, {{"x", "z"}}, {}},
        ParseCase{"unterminated_ends_at_eol", "a,b\n\"x,y\nq,r\n", [](CsvTextReader& r) { r.dropEmptyLine = false; }, {{"x,y", "<null>"}, {"q", "r"}},
                  {"(1 instead of 2)"}},
        ParseCase{"cr_in_field_spans_lines", "\"x\ny\",z\nq,r\n", kCRInField, {{"x\ny", "z"}, {"q", "r"}}, {}},
        ParseCase{"amazon_qualifier_sep_qualifier", "a,b\n\"say \"hi\"\",\"z\"\n", kAmazon, {{"say \"hi\"", "z"}}, {}},
        ParseCase{"amazon_qualifier_eol", "a,b\nx,\"a\"b\"\n", kAmazon, {{"x", "a\"b"}}, {}},
        ParseCase{"amazon_qualifier_sep_text", "a,b\n\"p\",q\",\"z\"\n", kAmazon, {{"p\",q", "z"}}, {}},
        ParseCase{"last_line_without_eol", "a,b\n1,2\n3,4", nullptr, {{"1", "2"}, {"3", "4"}}, {}},
        ParseCase{"line_ends_as_one", "a,b\r\n1,2\n\r3,4\r\r5,6\n\n7,8\n", nullptr, {{"1", "2"}, {"3", "4"}, {"5", "6"}, {"7", "8"}}, {}},
        ParseCase{"fill_null", "a,b\n1\n", fillIn(0), {}, {"(1 instead of 2)"}},
        ParseCase{"fill_null_kept", "a,b\n1\n", [](CsvTextReader& r) { r.dropEmptyLine = false; }, {{"1", "<null>"}}, {}},
        ParseCase{"fill_empty", "a,b,c\n1,2\n", fillIn(1), {{"1", "2", ""}}, {}},
        ParseCase{"fill_zero", "a,b,c\n1,2\n", fillIn(2), {{"1", "2", "0"}}, {}},
        ParseCase{"fill_out_of_range_is_null", "a,b,c\n1,2\n", fillIn(7), {{"1", "2", "<null>"}}, {}},
        ParseCase{"nul_policy_0", QByteArray("a,b\n1,2\nx\0y,3\n4,5\n", 18), damaged(0), {{"1", "2"}},
                  {"\nWARNING: corrupted CSV file at line 2 in file '%F': aborting...."}, true},
        ParseCase{"nul_after_closing_qualifier_policy_0", QByteArray("a,b\n1,2\n\"h28\"\0,h29\n4,5\n", 23), damaged(0),
                  {{"1", "2"}}, {"\nWARNING: corrupted CSV file at line 2 in file '%F': aborting...."}, true},
        ParseCase{"nul_policy_out_of_range", QByteArray("a,b\nx\0y,3\n", 10), damaged(9), {},
                  {"aborting...."}, true},
        ParseCase{"nul_policy_1_drops_line", QByteArray("a,b\n1,2\nx\0y,3\n4,5\n", 18), damaged(1), {{"1", "2"}, {"4", "5"}},
                  {"\nWARNING: corrupted CSV file at line 2 in file '%F': Skipping incomplete&&damaged rows"}},
        ParseCase{"nul_policy_2_removes", QByteArray("a,b\nx\0\0y,3\n", 11), damaged(2), {{"xy", "3"}},
                  {"Skipping 0x00 chars"}},
        ParseCase{"nul_policy_3_replaces", QByteArray("a,b\nx\0y,3\n", 10), damaged(3), {{"x#y", "3"}}, {}},
        ParseCase{"extra_field_warned_and_dropped", "a,b\n1,2,\n", nullptr, {{"1", "2"}},
                  {"\nWARNING: column number at line 2 in CSV file '%F' is erroneous (3 instead of 2).\n"}},
        ParseCase{"wrong_row_dropped_without_accept", "a,b\n1,2,3\n4,5\n", [](CsvTextReader& r) { r.acceptIncompleteRows = false; },
                  {{"4", "5"}}, {"(3 instead of 2). Line will be dropped\n"}},
        ParseCase{"line_mode", "a,b\n \"c\" ,d\n", [](CsvTextReader& r) { r.noParsing = true; },
                  {{" \"c\" ,d"}}, {}},
        ParseCase{"no_qualifier", "a,b\n\"x,y\"\n", [](CsvTextReader& r) { r.qualifier = 0; }, {{"\"x", "y\""}}, {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(CsvParser, WarningCapPerFile) {
  QByteArray bytes = "a,b\n";
  // 60 wrong rows are 10 more than the 50 that are reported. The rows themselves are all kept;
  // only the messages are capped, with one closing line for the rest.
  for (int i = 0; i < 60; ++i) bytes += "1,2,3\n";
  const QString path = writeTemp(bytes);
  // readCsv makes a new reader and a new log each time. Counters that live on inside one reader
  // are covered by the next test.
  for (int file = 0; file < 2; ++file) {
    const Result r = readCsv(path);
    EXPECT_EQ(r.rows.size(), 60u);
    EXPECT_EQ(r.log.count(QStringLiteral("is erroneous")), 50);
    EXPECT_EQ(r.log.count(QStringLiteral("\nWARNING: some more errors in CSV file are not reported.\n")), 1);
    EXPECT_TRUE(r.warningFlag);
  }
}

TEST(CsvParser, ColumnCountersRestartWithEachFile) {
  // Two files read through one reader: the second counts its warnings from 0.
  QByteArray bytes = "a,b\n";
  // 55 short rows take the first file past its cap of 50 messages. If the count went on into the
  // second file, its single warning would be held back and the last check would fail.
  for (int i = 0; i < 55; ++i) bytes += "1\n";
  const QString one = writeTemp(bytes);
  const QString two = writeTemp("a,b\n1,2,3\n");
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  LogCapture log;
  CsvTextReader reader(nullptr, &gp);
  reader.encodingName = QStringLiteral("UTF-8");
  // Otherwise the rows with one field out of two would be dropped and not counted.
  reader.dropEmptyLine = false;
  // No header count runs here, so the number of columns is set by hand, and before the first file
  // is started.
  reader.nCols = 2;
  ASSERT_TRUE(reader.allocateText(1048576));
  PinOutMetaData meta;
  OneRow row(&meta);
  row.setNumberOfColumns(2);
  int rows = 0;
  for (const QString& path : {one, two}) {
    ArchiveInputFile input(&gp, path, false);
    reader.input = &input;
    reader.currentFilePath = path;
    ASSERT_TRUE(reader.startFile(true, 0));
    ASSERT_EQ(reader.parseHeaderRow(&row), 0);  // the header
    while (reader.parseCsvRow(&row) == 0) ++rows;
    // The file is ended while its input still exists; the input goes away at the end of each turn,
    // whereas the reader and its text are used again.
    reader.endFile();
  }
  // 55 rows from the first file and 1 from the second. The extra field in the latter is warned
  // about but does not cost the row.
  EXPECT_EQ(rows, 56);
  EXPECT_TRUE(log.contains(QStringLiteral("at line 2 in CSV file '%1' is erroneous (3 instead of 2)").arg(two))) << log.all().toStdString();
}

// ---------------------------------------------------------------------------------------------
// Length prefixes in place and in the arena

struct PrefixCase {
  int length;
  std::vector<unsigned char> prefix;
  // Whether the finished cell, prefix included, lies in the reader's text or had to be stored
  // elsewhere.
  bool inPlace;
};

class CsvPrefixes : public testing::TestWithParam<PrefixCase> {};

TEST_P(CsvPrefixes, StoredAndReadBack) {
  const PrefixCase& c = GetParam();
  const QString text(c.length, QLatin1Char('v'));
  const QString path = writeTemp("h\n" + text.toLatin1() + "\n");
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  CsvTextReader reader(nullptr, &gp);
  reader.encodingName = QStringLiteral("UTF-8");
  reader.nCols = 1;
  ASSERT_TRUE(reader.allocateText(1048576));
  ArchiveInputFile input(&gp, path, false);
  reader.input = &input;
  reader.currentFilePath = path;
  PinOutMetaData meta;
  meta.colNames = {QStringLiteral("h")};
  meta.metaInfos = {MetaInfo(MetaInfo::Unknown, 0)};
  OneRow row(&meta);
  row.setNumberOfColumns(1);
  ASSERT_TRUE(reader.startFile(true, 0));
  ASSERT_EQ(reader.parseCsvRow(&row), 0);
  // The first call took the header line h, since a plain row parse makes no difference between
  // names and data. This second one leaves the long cell in the row.
  ASSERT_EQ(reader.parseCsvRow(&row), 0);
  const unsigned char* cell = row.getAllColForRead()[0];
  EXPECT_EQ(reader.holdsInText(cell), c.inPlace);
  for (size_t i = 0; i < c.prefix.size(); ++i) EXPECT_EQ(cell[i], c.prefix[i]) << i;
  unsigned short buffer[32];
  EXPECT_EQ(row.col(0, buffer), text);
  // The total counts bytes: the prefix and two for each character. For length 126 that is 1 + 252
  // = 253, and for 127 it is 2 + 254 = 256.
  EXPECT_EQ(row.totalLengthField(0), int(c.prefix.size()) + 2 * c.length);
  // Through a packed row and back.
  RowBuffer rb;
  unsigned char* packed = row.storeInBuffer(&rb);
  OneRow back(&meta);
  back.setNumberOfColumns(1);
  // Reads the cell back from the packed bytes alone, so a prefix that was copied wrongly or only
  // in part would show as a different text.
  back.initFromBuffer(packed, 0, 1);
  EXPECT_EQ(back.col(0, buffer), text);
  // Through a Tub file and back.
  const QString tub = testsupport::makeTempDir(QStringLiteral("tub")) + QStringLiteral("/t.tub");
  {
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(tub, nullptr, 1, 0, QString()));
    ASSERT_TRUE(w.writeToHD(&row));
    // The file has to be closed before it is read back, and the result 0 is the sign that closing
    // succeeded.
    ASSERT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  }
  CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
  // init returns true on failure, hence the ASSERT_FALSE.
  ASSERT_FALSE(r.init(nullptr, tub, -1, 2, false, false));
  const OneRow* read = r.readFromHD();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->col(0, buffer), text);
  // One row was written, so the second read must report the end with a null pointer.
  EXPECT_EQ(r.readFromHD(), nullptr);
  r.closeHD();
  // Comes last because the row's cell may point into the reader's text, and the row is still used
  // by the packing and the writer above.
  reader.endFile();
}

// The lengths sit on both sides of the two steps in prefix size: 126 characters need one byte and
// 127 need two, 16,382 still need two and 16,383 need three. The three-byte prefix is also the
// point from which the cell is no longer kept in the reader's text.
INSTANTIATE_TEST_SUITE_P(Cases, CsvPrefixes,
                         testing::Values(PrefixCase{126, {0xFF}, true}, PrefixCase{127, {0x00, 0x81}, true},
                                         PrefixCase{16382, {0x7F, 0xFF}, true},
                                         PrefixCase{16383, {0x00, 0x00, 0x81}, false}));

}  // namespace
