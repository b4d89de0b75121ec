// The chunked road of readCSV against the serial road: generated files whose line ends,
// qualified fields, NULs and long rows meet the ends of halves and of jobs everywhere must give
// the same rows, messages (with their line numbers, order and caps) and run state; and the
// action gives the same rows and log on both roads over several files, marks, UTF-16 and a zip,
// by the row pull and by the block pull.

#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "actions/io/ActionReadCSV.h"
#include "actions/io/CsvChunkReader.h"
#include "engine/core/RowBlock.h"
#include "engine/model/OneRow.h"
#include "tests/actions/CsvRoadCompare.h"
#include "tests/actions/ReadCsvChain.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::parseElement;
using testsupport::LogCapture;

namespace {

// Tests fill this by position, and the three flags side by side are all bool, so a field inserted
// or swapped in the middle would compile and quietly change the texts.
struct TextShape {
  const char* name;
  int columns;
  int rows;
  bool lineEndsInQuotes;  // qualified fields hold CR and LF
  bool nul;               // a NUL somewhere after the middle
  bool wrongCounts;       // many rows of a wrong field count (past the cap of warnings)
  int longRow;            // one row of about this many units, 0: none
};

// A seeded text of the given shape: words with blanks, multibyte characters and stray
// qualifiers, qualified fields with separators, doubled qualifiers and text after the closing
// one, empty fields, every kind of line end and runs of them.
std::u16string makeText(const TextShape& shape, unsigned seed) {
  // The engine's sequence is fixed by the C++ standard and is reduced with a plain modulo, so a
  // seed gives the same text with every library; the standard distributions would not promise
  // that.
  std::mt19937 rnd(seed);
  // n must be positive, as zero would divide by zero; hence a shape with a NUL needs at least two
  // rows.
  const auto pick = [&](int n) { return int(rnd() % unsigned(n)); };
  static const char16_t* const kWords[] = {u"alpha", u"b", u"caf\u00e9", u"\u20ac5", u"x\"y", u"\U0001D11E", u"z z", u"  pad  "};
  // The order counts: the first four are single line ends, and qualified fields draw from those
  // with pick(4), while the ends of rows draw from all seven, runs included.
  static const char16_t* const kEnds[] = {u"\n", u"\r\n", u"\r", u"\n\r", u"\n\n", u"\r\n\r\n", u"\n\n\n"};
  std::u16string t;
  // The names are h0, h1 and so on, with one digit made from the index, so this fits up to ten
  // columns.
  for (int c = 0; c < shape.columns; ++c) t += (c ? u"," : u"") + std::u16string(u"h") + char16_t(u'0' + c);
  t += u"\n";
  // With 200 rows the NUL falls in a row from 100 to 199, so that many rows come before the abort.
  // The -1 matches no row and turns the feature off.
  const int nulRow = shape.nul ? shape.rows / 2 + pick(shape.rows / 2) : -1;
  const int longAt = shape.longRow > 0 ? shape.rows / 3 : -1;
  for (int r = 0; r < shape.rows; ++r) {
    int fields = shape.columns;
    // About a third of the rows get one field too many or too few when wrongCounts is set,
    // otherwise about one in 25, so the other shapes meet bad rows too.
    if (shape.wrongCounts ? pick(3) == 0 : pick(25) == 0) fields += pick(2) ? 1 : -1;
    if (fields < 1) fields = 1;
    for (int f = 0; f < fields; ++f) {
      if (f) t += u',';
      switch (pick(6)) {
        case 0:
          break;  // empty
        case 1:
        case 2: {
          t += u'"';
          const int parts = 1 + pick(4);
          for (int k = 0; k < parts; ++k) {
            switch (pick(6)) {
              case 0: t += u"\"\""; break;
              case 1: t += u','; break;
              // Without lineEndsInQuotes this part adds nothing. With it, the same text serves
              // both settings of allowCRInField, under which the line end is either content or the
              // end of an unterminated field.
              case 2:
                if (shape.lineEndsInQuotes) t += kEnds[pick(4)];
                break;
              default: t += kWords[pick(8)];
            }
          }
          t += u'"';
          if (pick(8) == 0) t += u"junk";
          break;
        }
        default:
          t += kWords[pick(8)];
      }
      // Both additions follow the finished first field, so when that field is qualified they land
      // after its closing qualifier, outside the quotes.
      if (r == nulRow && f == 0) t += char16_t(0);
      if (r == longAt && f == 0) t += std::u16string(size_t(shape.longRow), u'L');
    }
    // The last row goes without a line end about half of the time, so the end of the file also has
    // to complete a row.
    if (r + 1 < shape.rows || pick(2)) t += kEnds[pick(7)];
  }
  return t;
}

// Settings copied into the reader one by one by the test's setup; allowCRInField is the inverse of
// the reader's noCRInField.
struct Variant {
  const char* name;
  bool allowCRInField, trim, accept, dropEmpty, header;
  int damagedFile, fillInEOL;
};

const Variant kVariants[] = {
    {"defaults", false, true, true, true, true, 0, 0},
    {"allowCRInField", true, true, true, true, true, 0, 0},
    {"allowCRInField, no header, drop bad rows", true, false, false, false, false, 0, 1},
    {"replace NULs, keep blanks", false, false, true, false, true, 3, 2},
};

// Writes the text as t<n>.csv, so n must differ within a directory. UTF-16 goes out as the units
// lie in memory behind a little-endian mark, which presumes a little-endian host.
QString writeText(const QString& dir, const std::u16string& t, bool utf16, int n) {
  QByteArray bytes;
  if (utf16) {
    bytes = QByteArray("\xFF\xFE", 2);
    bytes.append(reinterpret_cast<const char*>(t.data()), int(t.size() * 2));
  } else {
    bytes = QString::fromStdU16String(t).toUtf8();
    // An odd n puts a UTF-8 mark in front. In the action test files 1 and 3 carry it, file 0 has
    // none and file 2 is UTF-16.
    if (n % 2) bytes.prepend("\xEF\xBB\xBF");
  }
  const QString path = dir + QStringLiteral("/t%1.csv").arg(n);
  // EXPECT is needed here, as ASSERT does not compile in a function that returns a value.
  EXPECT_TRUE(testsupport::writeFile(path, bytes));
  return path;
}

// Five shapes, four variants and two encodings give 40 files; each is read serially once per
// capacity, and that outcome is held against eight chunked reads, four job sizes by two worker
// counts.
TEST(CsvChunkRoad, SameRowsAndMessagesAsTheSerialRoad) {
  const TextShape shapes[] = {
      {"plain", 4, 300, false, false, false, 0},
      {"quoted line ends", 3, 300, true, false, false, 0},
      {"NUL abort", 3, 200, false, true, false, 0},
      {"warnings past the cap", 2, 400, true, false, true, 0},
      {"a row longer than a half", 3, 100, false, false, false, 90},
  };
  const QString dir = testsupport::makeTempDir(QStringLiteral("csvchunks"));
  int n = 0;
  for (const TextShape& shape : shapes) {
    for (const Variant& v : kVariants) {
      for (const bool utf16 : {false, true}) {
        // The seed follows the running number, so inserting a shape or variant changes the text of
        // those after it.
        const QString path = writeText(dir, makeText(shape, 17u + unsigned(n)), utf16, n);
        ++n;
        const csvroads::Setup setup = [&](CsvTextReader& r) {
          // The UTF-16 files keep this setting too; their byte-order mark, found while the header
          // is read, chooses the encoding instead.
          r.encodingName = QStringLiteral("UTF-8");
          r.noCRInField = !v.allowCRInField;
          r.trim = v.trim;
          r.acceptIncompleteRows = v.accept;
          r.dropEmptyLine = v.dropEmpty;
          r.firstLineContainsColumnNames = v.header;
          r.damagedFile = v.damagedFile;
          r.fillInEOL = v.fillInEOL;
        };
        // Halves from a few units (a qualifier, a CR of a CR LF, a multibyte character at the end
        // of every other one) to the whole file; jobs from one unit on.
        for (const int64_t capacity : {7, 16, 61, 100, 1000, 1 << 20}) {
          const csvroads::Outcome serial = csvroads::read(path, setup, capacity, false);
          // Small halves stop at the first row that reaches two of their ends.
          if (capacity > 100) ASSERT_GT(serial.rows.size(), 50u) << shape.name;
          for (const int64_t jobUnits : {1, 2, 9, 150}) {
            for (const int workers : {1, 3}) {
              const csvroads::Outcome chunked = csvroads::read(path, setup, capacity, true, jobUnits, workers);
              // This must come before the comparison, because difference returns an empty string
              // for settings that are not covered and the test would pass without comparing
              // anything.
              ASSERT_TRUE(chunked.covered);
              ASSERT_EQ(csvroads::difference(serial, chunked), "")
                  << shape.name << ", " << v.name << (utf16 ? ", UTF-16" : "") << ", halves of " << capacity
                  << ", jobs of " << jobUnits << ", workers " << workers << "\nserial log:\n"
                  << csvroads::joined(serial.log) << "chunked log:\n"
                  << csvroads::joined(chunked.log);
            }
          }
        }
      }
    }
  }
}

// The serial road's last message is checked first, so that both roads cannot agree by failing for
// some other reason.
TEST(CsvChunkRoad, FailuresStopAtTheSameRow) {
  // The last row the serial road serves before each failure, and the failure's message.
  const QString dir = testsupport::makeTempDir(QStringLiteral("csvchunkfail"));
  struct Case {
    const char* name;
    std::u16string text;
    int64_t capacity;
    const char* message;
  };
  // The header and 40 rows come before the NUL, which so stands in the 42nd line of the text; the
  // 41 in the expected message equals the lines completed before it.
  std::u16string nul = u"a,b\n";
  for (int i = 0; i < 40; ++i) nul += u"1,2\n";
  nul += u"3,";
  // Appended as a single unit, because a NUL inside a literal would end the string there and drop
  // the rest. The row 5,6 behind it would show up if a road read on.
  nul += char16_t(0);
  nul += u"4\n5,6\n";
  // The long row has 42 units before its line end, 40 of x and two more, while two halves of 16
  // hold only 32.
  std::u16string tooLong = u"a,b\n1,2\n" + std::u16string(40, u'x') + u",y\n7,8\n";
  const Case cases[] = {
      {"NUL", nul, 32, "corrupted CSV file at line 41"},
      {"row over two halves", tooLong, 16, "Text Buffer size too small"},
  };
  int n = 100;
  for (const Case& c : cases) {
    // The doubled number is even, so writeText adds no mark and the text starts at the first byte.
    const QString path = writeText(dir, c.text, false, 2 * n++);
    const csvroads::Outcome serial = csvroads::read(path, nullptr, c.capacity, false);
    EXPECT_TRUE(serial.runError) << c.name;
    // ASSERT, since back() on an empty log would be undefined.
    ASSERT_FALSE(serial.log.empty());
    EXPECT_NE(serial.log.back().find(c.message), std::string::npos) << serial.log.back();
    // 1000 units exceed either text, so this also tries jobs that are not cut by their size.
    for (const int64_t jobUnits : {1, 5, 1000}) {
      const csvroads::Outcome chunked = csvroads::read(path, nullptr, c.capacity, true, jobUnits, 2);
      EXPECT_EQ(csvroads::difference(serial, chunked), "") << c.name << ", jobs of " << jobUnits;
    }
  }
}

// Settings are applied, normalised and only then asked about, in the same order as csvroads::read
// does it; no file is opened.
TEST(CsvChunkRoad, CoversTheDefaultModesOnly) {
  struct Case {
    const char* name;
    std::function<void(CsvTextReader&)> set;
    bool covered;
  };
  const Case cases[] = {
      {"defaults", [](CsvTextReader&) {}, true},
      {"replace NULs", [](CsvTextReader& r) { r.damagedFile = 3; }, true},
      {"drop damaged lines", [](CsvTextReader& r) { r.damagedFile = 1; }, false},
      {"drop damaged lines with allowCRInField (they abort)", [](CsvTextReader& r) { r.damagedFile = 1; r.noCRInField = false; }, true},
      {"remove NULs", [](CsvTextReader& r) { r.damagedFile = 2; }, false},
      {"line mode", [](CsvTextReader& r) { r.noParsing = true; }, false},
      {"amazonDamaged", [](CsvTextReader& r) { r.amazonDamaged = true; }, false},
      {"too many columns", [](CsvTextReader& r) { r.nCols = CsvChunkReader::kMaxColumns + 1; }, false},
  };
  for (const Case& c : cases) {
    CsvTextReader r(nullptr, nullptr);
    // Set before the case's own function, so that the case with too many columns can replace it.
    r.nCols = 3;
    c.set(r);
    r.normaliseSettings();
    EXPECT_EQ(CsvChunkReader::covers(r), c.covered) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The action on both roads

struct Pulled {
  std::vector<std::vector<std::string>> rows;
  std::vector<LogCapture::Line> log;
  bool errorFlag = false, warningFlag = false;
  int blocks = 0;
};

// The chunk reader's switches are static and outlive the call, so they are set before the chain is
// built and put back at the end for the tests that follow.
Pulled pull(const QString& xml, bool chunked, bool blocks, const QString& pinTable) {
  CsvChunkReader::setEnabled(chunked);
  CsvChunkReader::setJobUnits(chunked ? 3 : 0);
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  // Declared outside the inner scope, so that lines logged while the chain is destroyed are
  // captured before lines() is taken.
  LogCapture log;
  Pulled p;
  {
    actiontest::ReadCsvChain chain(&gp, xml, pinTable);
    ActionReadCSV& reader = chain.reader;
    fakes::FakeSink& sink = chain.sink;
    EXPECT_FALSE(reader.init());
    // Copies the cells into strings at once, as the row may point into a block that the next pull
    // replaces. A null cell is written as <null> to keep it apart from an empty one.
    const auto keep = [&](const OneRow& row) {
      std::vector<std::string> cells;
      for (int i = 0; i < row.sz(); ++i) {
        unsigned short buf[32];
        const QString s = row.col(i, buf);
        cells.push_back(s.isNull() ? "<null>" : s.toStdString());
      }
      p.rows.push_back(cells);
    };
    // True from the start for a row pull. In a block pull the sink receives its address and can
    // set it, and the loop after the blocks then fetches the rows singly.
    bool rowsInstead = !blocks;
    if (blocks) {
      while (const RowBlock* b = sink.getNextBlockFromInPin(0, &rowsInstead)) {
        ++p.blocks;
        OneRow row(b->metaData());
        row.setNumberOfColumns(b->columnCount());
        std::vector<const unsigned char*> cols(size_t(b->columnCount()));
        for (int r = 0; r < b->rowCount(); ++r) {
          b->rowAt(r, cols.data());
          // The row borrows the block's cell pointers without copying; the cast only satisfies the
          // setter's signature, and the cells are just read here.
          for (int c = 0; c < b->columnCount(); ++c) row.setCol(c, const_cast<unsigned char*>(cols[size_t(c)]));
          keep(row);
        }
      }
    }
    if (rowsInstead)
      while (const OneRow* row = sink.getNextRowFromInPin(0)) keep(*row);
    EXPECT_FALSE(reader.close());
    // Read after close, so that flags raised while closing count, and before the chain takes the
    // reader with it.
    p.errorFlag = reader.errorFlag;
    p.warningFlag = reader.warningFlag;
  }
  p.log = log.lines();
  CsvChunkReader::setEnabled(true);
  CsvChunkReader::setJobUnits(0);
  return p;
}

void expectSame(const Pulled& a, const Pulled& b, const std::string& what) {
  EXPECT_EQ(a.rows, b.rows) << what;
  // ASSERT leaves only this helper: it keeps the loop from indexing past the shorter log, while
  // the calling test goes on.
  ASSERT_EQ(a.log.size(), b.log.size()) << what;
  for (size_t i = 0; i < a.log.size(); ++i) {
    EXPECT_EQ(a.log[i].level, b.log[i].level) << what;
    EXPECT_EQ(a.log[i].text, b.log[i].text) << what;
  }
  EXPECT_EQ(a.errorFlag, b.errorFlag) << what;
  EXPECT_EQ(a.warningFlag, b.warningFlag) << what;
}

TEST(CsvChunkRoad, ActionReadsSeveralFilesAndAZipAlike) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("csvchunkfiles"));
  // Each file with its own warnings, so that their counts, caps and line numbers restart.
  const TextShape shape{"files", 3, 120, true, false, true, 0};
  for (int i = 0; i < 4; ++i) writeText(dir + QStringLiteral("/in"), makeText(shape, 90u + unsigned(i)), i == 2, i);
  // With a header this file has no data rows; without one its single line is data.
  ASSERT_TRUE(testsupport::writeFile(dir + QStringLiteral("/in/t4.csv"), "h0,h1,h2\n"));  // a header only
  // The -j option drops the directories, so the entries are plainly t0.csv and t1.csv, as the
  // table below names them after the @.
  ASSERT_EQ(testsupport::run({QStringLiteral("zip"), QStringLiteral("-q"), QStringLiteral("-j"), dir + QStringLiteral("/all.zip"),
                              dir + QStringLiteral("/in/t0.csv"), dir + QStringLiteral("/in/t1.csv")}),
            0);
  // The two paths are filled in by one call, so a percent sign in the first is not taken for a
  // placeholder.
  const QString table = QStringLiteral("<inlineTable><ColumnNames><c>f</c></ColumnNames><Rows><r><c>%1</c></r><r><c>%2</c></r>"
                                       "</Rows></inlineTable>")
                            .arg(dir + QStringLiteral("/all.zip@t0.csv"), dir + QStringLiteral("/all.zip@t1.csv"));
  struct Case {
    const char* name;
    QString attributes, file, pinTable;
  };
  const Case cases[] = {
      {"a pattern of files", QStringLiteral("outputFilenames='1'"), dir + QStringLiteral("/in/*.csv"), QString()},
      {"allowCRInField, no header", QStringLiteral("allowCRInField='1' firstLineContainsColumnNames='0'"),
       dir + QStringLiteral("/in/*.csv"), QString()},
      {"two entries of a zip", QStringLiteral("allowCRInField='1' fileNameFromPin='1' outputFilenames='1'"), QString(), table},
  };
  for (const Case& c : cases) {
    const QString xml = QStringLiteral("<readCSV idx='7' encoding='UTF-8' %1 fileName='%2'/>").arg(c.attributes, c.file);
    // The serial row pull is the yardstick for both chunked pulls.
    const Pulled serial = pull(xml, false, false, c.pinTable);
    ASSERT_GT(serial.rows.size(), 100u) << c.name;
    expectSame(serial, pull(xml, true, false, c.pinTable), std::string(c.name) + ", rows");
    const Pulled blocks = pull(xml, true, true, c.pinTable);
    expectSame(serial, blocks, std::string(c.name) + ", blocks");
    // More than one block shows that the block pull was really used and did not just fall back to
    // single rows.
    EXPECT_GT(blocks.blocks, 1) << c.name;
  }
}

}  // namespace
