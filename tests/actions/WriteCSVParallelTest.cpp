// writeCSV's parallel road against its serial road: random tables of every column type and of
// the values that take the rare rules (missing values, NaN, infinities, -0.0, texts with
// separators, qualifiers, line ends, leading blanks, non-ASCII characters, surrogate pairs and
// lone surrogates at every 8- and 16-unit edge) written under sampled settings by both roads,
// with batches, slices and buffers forced small, from rows pulled one by one and from blocks;
// the files must be the same bytes. Then the failures: a value too long for the buffer, a
// write that fails, and how far the input is pulled before the failure is seen.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "actions/io/ActionWriteCSV.h"
#include "actions/io/CsvParallelWriter.h"
#include "engine/core/RowBlock.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/TextScan.h"
#include "platform/Settings.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Tables

struct Cell {
  bool null = false;
  std::u16string text;  // 'U' columns
  uint64_t bits = 0;    // 'K' (the key) and 'F' (the double's bits) columns
};

struct TestTable {
  std::vector<QString> names;
  std::vector<char> types;
  std::vector<std::vector<Cell>> rows;
};

uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Units that take a rule of their own somewhere: separators, qualifiers, blanks, line ends,
// non-ASCII characters, a surrogate pair, lone surrogates, NUL.
const std::vector<std::u16string> kSpecials = {
    u",", u";", u"\t", u"|", u" ", u"\"", u"'", u"\r", u"\n", u"\r\n", u"\u00E9", u"\u20AC", u"\u4E2D",
    u"\U0001F600", std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDBFF)),
    std::u16string(1, char16_t(0xDC00)), std::u16string(1, char16_t(0xDFFF)), u"\uFFFD", std::u16string(1, char16_t(0)),
    u"x", u"\u0080"};

class TableMaker {
 public:
  explicit TableMaker(uint32_t seed) : rnd_(seed) {}

  int below(int n) { return int(rnd_() % uint32_t(n)); }

  Cell text() {
    Cell c;
    switch (below(12)) {
      case 0:
        c.null = true;
        return c;
      case 1:
        return c;  // empty
      case 2:
      case 3: {
        // ASCII up to an 8- or 16-unit edge with a special unit on either side of it.
        static const int kLengths[] = {7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33};
        const int n = kLengths[below(12)];
        for (int i = 0; i < n; ++i) c.text += char16_t(u'a' + below(26));
        const int at = std::min(n, std::max(0, n - 2 + below(4)));
        const int edge = (below(2) == 0 ? 8 : 16) - 1 + below(3);
        c.text.insert(size_t(below(2) == 0 ? at : std::min(n, edge)), kSpecials[size_t(below(int(kSpecials.size())))]);
        return c;
      }
      case 4: {
        // Leading blanks, then a qualifier or a separator.
        static const std::u16string kLeads[] = {u" ", u"  ", u"\t", u" \t "};
        static const std::u16string kThen[] = {u"\"x", u"'y", u",z", u"q\"r", u";", u"|"};
        c.text = kLeads[below(4)] + kThen[below(6)];
        return c;
      }
      case 5:
        c.text = below(2) == 0 ? u"   " : u"\t";
        return c;
      default: {
        const int n = below(41);
        for (int i = 0; i < n; ++i) {
          if (below(8) == 0)
            c.text += kSpecials[size_t(below(int(kSpecials.size())))];
          else
            c.text += char16_t(u'A' + below(58));
        }
        return c;
      }
    }
  }

  Cell number() {
    static const uint64_t kBits[] = {
        ~uint64_t(0),          0xFFF8000000000000ull, 0x7FF8000000000000ull, 0x7FF0000000000001ull,
        0xFFF0000000000000ull, 0x7FF0000000000000ull, 0x8000000000000000ull, 0,
        bitsOf(1.5e10),        bitsOf(123.456),       bitsOf(-1e-300),       bitsOf(5e-324),
        bitsOf(1.7976931348623157e308), bitsOf(0.1),  bitsOf(1e20),          bitsOf(2.5),
        bitsOf(-2.5),          bitsOf(1e-5),          bitsOf(99999.5),       bitsOf(-0.000123)};
    Cell c;
    switch (below(4)) {
      case 0:
        c.bits = kBits[below(20)];
        break;
      case 1: {
        // Finite bits of any exponent.
        uint64_t b = (uint64_t(rnd_()) << 32) | rnd_();
        if (((b >> 52) & 0x7FF) == 0x7FF) b &= ~(uint64_t(1) << 62);
        c.bits = b;
        break;
      }
      default: {
        const double v = (double(rnd_()) / 4294967296.0 - 0.5) * std::pow(10.0, below(30) - 12);
        c.bits = bitsOf(v);
      }
    }
    return c;
  }

  Cell key() {
    static const uint32_t kKeys[] = {0, 1, 7, 42, 99999, 4294967293u, 4294967294u, 4294967295u};
    Cell c;
    c.bits = below(3) == 0 ? kKeys[below(8)] : rnd_();
    return c;
  }

  // rows rows of columns of random types; the names take the header's quoting rules.
  TestTable table(int rows, int columns) {
    static const QString kNames[] = {QStringLiteral("a"),     QStringLiteral("b,c"), QStringLiteral("  \"q"),
                                     QStringLiteral("x\"y"),  QStringLiteral("\u00E9t\u00E9"), QStringLiteral("t;u"),
                                     QStringLiteral("k"),     QStringLiteral("f"),   QStringLiteral("v w"),
                                     QStringLiteral("tab\tx"), QStringLiteral("last")};
    TestTable t;
    static const char kTypes[] = {'U', 'U', 'K', 'F', 'Z'};  // 'Z': another letter, written as a text
    for (int c = 0; c < columns; ++c) {
      t.names.push_back(kNames[c % 11] + (c >= 11 ? QString::number(c) : QString()));
      t.types.push_back(kTypes[below(5)]);
    }
    for (int r = 0; r < rows; ++r) {
      std::vector<Cell> row;
      for (int c = 0; c < columns; ++c) {
        const char type = t.types[size_t(c)];
        row.push_back(type == 'K' ? key() : type == 'F' ? number() : text());
      }
      t.rows.push_back(std::move(row));
    }
    return t;
  }

 private:
  std::mt19937 rnd_;
};

// ---------------------------------------------------------------------------------------------
// A source of a table: row by row, and as blocks of blockRows rows when that is not 0.

class TableBlockSource : public fakes::FakeBase {
 public:
  TableBlockSource(GlobalParameters* gp, const TestTable* table, int blockRows)
      : FakeBase(fakes::parseElement(QStringLiteral("<TableBlockSource/>")), gp), table_(table), blockRows_(blockRows) {
    nPinIn = 0;
  }
  void resetStepFunction() override { stepFunction = &TableBlockSource::step; }
  ActionItem* createFromXML(XMLNode, GlobalParameters*, int) override { return nullptr; }
  bool offersBlocks(int pin) const override { return pin == 0 && blockRows_ > 0; }

  static bool step(ActionItem* a) {
    TableBlockSource* s = static_cast<TableBlockSource*>(a);
    OneRow* row = s->setUpRow();
    if (s->next_ >= s->table_->rows.size()) return true;
    s->arena_.reset();
    for (int c = 0; c < row->sz(); ++c) row->setCol(c, s->encode(s->next_, c));
    ++s->next_;
    s->setRowReadyForOutput(0);
    return false;
  }

  const RowBlock* nextBlock(int, bool*) override {
    ++blocks;
    OneRow* row = setUpRow();
    if (next_ >= table_->rows.size()) return nullptr;
    const size_t n = std::min(table_->rows.size() - next_, size_t(blockRows_));
    arena_.reset();
    cells_.clear();
    for (size_t r = 0; r < n; ++r)
      for (int c = 0; c < row->sz(); ++c) cells_.push_back(encode(next_ + r, c));
    next_ += n;
    block_.set(cells_.data(), int(n), row->sz(), row->currentMetaData());
    return &block_;
  }

  int blocks = 0;  // calls of nextBlock

 private:
  OneRow* setUpRow() {
    OneRow* row = getOutputRowForOutputPin(0);
    if (!named_) {
      named_ = true;
      const int n = int(table_->names.size());
      row->setNumberOfColumns(n);
      for (int c = 0; c < n; ++c) {
        row->setMetaType(c, MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(table_->types[size_t(c)]), 0));
        row->setColName(c, table_->names[size_t(c)]);
      }
    }
    return row;
  }

  unsigned char* encode(size_t r, int c) {
    const Cell& v = table_->rows[r][size_t(c)];
    const char type = table_->types[size_t(c)];
    if (type == 'K') {
      unsigned char* p = arena_.alloc(4);
      writeKey(p, uint32_t(v.bits));
      return p;
    }
    if (type == 'F') {
      unsigned char* p = arena_.alloc(8);
      std::memcpy(p, &v.bits, 8);
      return p;
    }
    if (v.null) return nullTextCell;
    const int n = int(v.text.size());
    unsigned char* p = arena_.alloc(memConsumptionInByte(n));
    bytesFromUnits(p, reinterpret_cast<const unsigned short*>(v.text.data()), n);
    return p;
  }

  const TestTable* table_;
  int blockRows_;
  bool named_ = false;
  size_t next_ = 0;
  RowBuffer arena_{65536};
  std::vector<const unsigned char*> cells_;
  CellRowBlock block_;
};

// ---------------------------------------------------------------------------------------------
// Runs

// The serial road of this test uses the portable scans, so that a fault of the fast scans,
// which both roads share, shows as a difference: the one place that switches them. Off again
// restores what the run had (TARVELIN_PORTABLE_SCANS may have put the whole run on them).
void usePortableScans(bool on) {
  static bool before = false;
  if (on) before = TextScan::portable();
  TextScan::setPortable(on || before);
}

struct Outcome {
  QByteArray bytes;
  bool exists = false;
  QStringList files;  // what the folder holds afterwards
  QStringList log;
  bool errorFlag = false;
  bool warningFlag = false;
  GlobalParameters::RunningState state = GlobalParameters::Running;
  int passed = 0;        // rows passed on
  QByteArray passedValues;  // their values, one after the other
  int parallel = 0;      // files the parallel road took
  int blocks = 0;        // block pulls of the source
  int blocksOut = 0;     // blocks writeCSV passed on
};

struct Road {
  CsvWriteTuning tuning;
  int blockRows = 0;        // the source offers blocks of that many rows (0: rows only)
  bool blocksOut = false;   // the consumer of writeCSV pulls blocks
};

// The bytes of a row's values, each by its type.
void appendValues(const unsigned char* const* cols, int n, const PinOutMetaData* meta, QByteArray* out) {
  for (int c = 0; c < n; ++c) {
    const char type = c < meta->metaInfos.size() ? char(meta->metaInfos[c].type) : 'U';
    const int size = type == 'K' ? 4 : type == 'F' ? 8 : textEncodedSize(cols[c]);
    out->append(reinterpret_cast<const char*>(cols[c]), size);
  }
}

// Writes table through <writeCSV attributes filename='dir/out.csv'/> on road (or into target).
Outcome runWrite(const QString& attributes, const TestTable& table, const Road& road, const QString& target = QString()) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("wcsvp"));
  const QString file = target.isEmpty() ? dir + QStringLiteral("/out.csv") : target;
  CsvParallelWriter::setTuningForTest(road.tuning);
  if (road.tuning.serialOnly) usePortableScans(true);
  const int startedBefore = CsvParallelWriter::filesStarted();
  Outcome o;
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  {
    testsupport::LogCapture log;
    TableBlockSource source(&gp, &table, road.blockRows);
    const QString end = attributes.contains(QStringLiteral("</writeCSV")) ? QStringLiteral(">") : QStringLiteral("/>");
    ActionWriteCSV writer(fakes::parseElement(QStringLiteral("<writeCSV filename='%1' %2%3").arg(file, attributes, end)), &gp);
    fakes::FakeSink sink(fakes::parseElement(QStringLiteral("<FakeSink/>")), &gp);
    fakes::chain({&source, &writer, &sink});
    EXPECT_FALSE(writer.init());
    bool rowsInstead = !road.blocksOut;
    if (road.blocksOut) {
      std::vector<const unsigned char*> cols;
      while (const RowBlock* b = sink.getNextBlockFromInPin(0, &rowsInstead)) {
        cols.resize(size_t(b->columnCount()));
        for (int r = 0; r < b->rowCount(); ++r) {
          b->rowAt(r, cols.data());
          appendValues(cols.data(), b->columnCount(), b->metaData(), &o.passedValues);
        }
        o.passed += b->rowCount();
        ++o.blocksOut;
      }
    }
    if (rowsInstead)
      while (const OneRow* row = sink.getNextRowFromInPin(0)) {
        appendValues(row->getAllColForRead(), row->sz(), row->currentMetaData(), &o.passedValues);
        ++o.passed;
      }
    writer.close();
    o.errorFlag = writer.errorFlag;
    o.warningFlag = writer.warningFlag;
    o.blocks = source.blocks;
    for (const auto& line : log.lines())
      o.log << QString::number(int(line.level)) + QLatin1Char(' ') + QString(line.text).replace(dir, QStringLiteral("{dir}"));
  }
  if (road.tuning.serialOnly) usePortableScans(false);
  CsvParallelWriter::setTuningForTest(CsvWriteTuning());
  o.state = gp.runningState.load();
  o.parallel = CsvParallelWriter::filesStarted() - startedBefore;
  o.exists = QFile::exists(file);
  if (o.exists && QFileInfo(file).isFile()) o.bytes = testsupport::readFile(file);
  o.files = QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
  return o;
}

std::string hex(const QByteArray& b) { return b.left(400).toHex(' ').toStdString(); }
std::string lines(const QStringList& l) { return l.join(QStringLiteral(" | ")).toStdString(); }

// The settings sampled: each list is walked with its own stride, so that the combinations vary.
const char* const kEncodings[] = {"encoding='0'", "encoding='1'", "encoding='2'", "encoding='3'", "encoding='4'",
                                  "encoding='-1'"};
const char* const kQuoting[] = {"", "forceQualifier='1'", "forceQualifier='2'", "forceQualifier='5'",
                                "forceQualifier='-1'"};
const char* const kLineEnds[] = {"", "eol='1'", "eol='2'"};
const char* const kFill[] = {"", "fillInNull='NA'", "fillInNull='n,a'", "fillInNull='&quot;q'", "fillInNull='\u00E9'"};
const char* const kFloats[] = {"",
                               "floatToString='%.16g'",
                               "floatToString='%.3f'",
                               "floatToString='%e'",
                               "floatToString='%10.2E'",
                               "floatToString='x%+.4g%%'",
                               "floatToString='%.0f'",
                               "floatToString='%-12.5g'",
                               "floatToString='%a'"};
const char* const kNumbers[] = {"", "useComma='1'", "E='1'", "useComma='1' E='1'", "noNans='0'", "noNans='0' E='1'",
                                "noNans='0' useComma='1'"};
const char* const kQualifiers[] = {"", "textqualifier=''", "textqualifier=\"'\"", "textqualifier='|'"};
const char* const kSeparators[] = {"sep=','", "sep=';'", "sep='TAB'", "sep='PIPE'", "sep='SPACE'", "sep='x'",
                                   "sep='\u00E9'"};
const char* const kHeaders[] = {"", "firstLineContainsColumnNames='0'"};
// B of both roads: most tables fit one serial buffer (each flush of the serial writer costs a
// sync of the file); the small ones make the serial writer flush between rows.
const int kBuffers[] = {65536, 65536, 65536, 2048};
const int kThreads[] = {1, 2, 8};
const int kSlices[] = {0, 1, 2, 5};
const int kScratch[] = {8, 13, 64, 0};

TEST(WriteCSVParallel, SameBytesAsTheSerialRoad) {
  TableMaker maker(20261228);
  int cases = 0;
  for (int i = 0; i < 160; ++i) {
    // Tables of 0 rows, 1 row and many.
    const int rows = i % 8 == 0 ? 0 : i % 8 == 1 ? 1 : 20 + maker.below(180);
    const TestTable table = maker.table(rows, 1 + maker.below(8));
    QString attributes = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                             .arg(QLatin1String(kEncodings[i % 6]), QLatin1String(kQuoting[i % 5]),
                                  QLatin1String(kLineEnds[i % 3]), QString::fromUtf8(kFill[i % 5]),
                                  QLatin1String(kFloats[i % 9]), QLatin1String(kNumbers[i % 7]),
                                  QLatin1String(kQualifiers[(i / 2) % 4]), QString::fromUtf8(kSeparators[(i / 3) % 7]),
                                  QLatin1String(kHeaders[(i / 5) % 2]));
    // Now and then a list of columns (reordered, one twice) or a row filter.
    if (i % 11 == 3 && table.names.size() >= 2)
      attributes += QStringLiteral(" writeAllColumns='0'><c>%1</c><c>%2</c><c>%1</c></writeCSV")
                        .arg(table.names.back().toHtmlEscaped(), table.names.front().toHtmlEscaped());
    else if (i % 11 == 7)
      attributes += QStringLiteral(" writeAllRows='0' testCol='%1' testValue='%2'")
                        .arg(table.names.front().toHtmlEscaped(), table.types.front() == 'K' ? QStringLiteral("7") : QString());
    Road serial;
    serial.tuning.serialOnly = true;
    serial.tuning.bufferBytes = kBuffers[i % 4];
    const Outcome expected = runWrite(attributes, table, serial);
    ASSERT_EQ(expected.parallel, 0);
    // Every way in and out: rows pulled one by one into batches of 1 to 40 rows, and blocks of
    // 1 to 40 rows, passed on as rows or as the blocks.
    for (int blocks = 0; blocks < 3; ++blocks) {
      Road road;
      road.tuning.bufferBytes = serial.tuning.bufferBytes;
      road.tuning.threads = kThreads[(i + blocks) % 3];
      road.tuning.batchRows = 1 + i % 40;
      road.tuning.sliceRows = kSlices[(i / 4) % 4];
      road.tuning.scratchUnits = kScratch[(i / 3) % 4];
      road.blockRows = blocks ? 1 + (i * 7 + 3 * blocks) % 40 : 0;
      road.blocksOut = blocks == 2;
      const Outcome got = runWrite(attributes, table, road);
      SCOPED_TRACE(QStringLiteral("case %1 blocks %2%3: %4")
                       .arg(i)
                       .arg(road.blockRows)
                       .arg(road.blocksOut ? QStringLiteral(" out") : QString())
                       .arg(attributes)
                       .toStdString());
      EXPECT_EQ(got.parallel, expected.exists ? 1 : 0);
      if (blocks && rows > 0) EXPECT_GT(got.blocks, 0);
      if (road.blocksOut && got.passed > 0) EXPECT_GT(got.blocksOut, 0);
      EXPECT_EQ(got.exists, expected.exists);
      EXPECT_EQ(hex(got.bytes), hex(expected.bytes));
      EXPECT_EQ(got.bytes, expected.bytes);
      EXPECT_EQ(lines(got.log), lines(expected.log));
      EXPECT_EQ(got.errorFlag, expected.errorFlag);
      EXPECT_EQ(got.warningFlag, expected.warningFlag);
      EXPECT_EQ(got.state, expected.state);
      EXPECT_EQ(got.passed, expected.passed);
      EXPECT_EQ(got.passedValues, expected.passedValues);
      EXPECT_EQ(got.files, expected.files);
      ++cases;
    }
  }
  EXPECT_EQ(cases, 480);
}

TEST(WriteCSVParallel, SameBytesInAMultiByteCodePage) {
  // GBK takes two bytes for most characters and has none for the others.
  ASSERT_TRUE(Settings::setValue(QStringLiteral("ansiCodePage"), QStringLiteral("936")));
  TableMaker maker(936);
  for (int i = 0; i < 12; ++i) {
    const TestTable table = maker.table(10 + maker.below(60), 1 + maker.below(6));
    Road serial;
    serial.tuning.serialOnly = true;
    serial.tuning.bufferBytes = 1024;
    const Outcome expected = runWrite(QStringLiteral("encoding='2'"), table, serial);
    Road road;
    road.tuning.bufferBytes = 1024;
    road.tuning.threads = kThreads[i % 3];
    road.tuning.batchRows = 1 + i * 3;
    road.tuning.scratchUnits = kScratch[i % 4];
    road.blockRows = i % 2 ? 1 + i : 0;
    const Outcome got = runWrite(QStringLiteral("encoding='2'"), table, road);
    EXPECT_EQ(got.parallel, 1);
    EXPECT_EQ(hex(got.bytes), hex(expected.bytes)) << i;
    EXPECT_EQ(lines(got.log), lines(expected.log));
  }
  Settings::open()->remove(QStringLiteral("ansiCodePage"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Failures

// A table of one text column whose values grow by one unit a row, from 1 to rows units.
TestTable growingTexts(int rows) {
  TestTable t;
  t.names = {QStringLiteral("t")};
  t.types = {'U'};
  for (int r = 0; r < rows; ++r) {
    Cell c;
    c.text = std::u16string(size_t(r + 1), u'a');
    t.rows.push_back({c});
  }
  return t;
}

// The rows the parallel road may pass on when the row at failedRow fails: the failure is seen
// before the batch two after its own is handed over, or before the block two after its own is
// pulled; never more than the table.
int mostPassed(int failedRow, const Road& road, int rows) {
  const int most = road.blockRows > 0 ? (failedRow / road.blockRows + 2) * road.blockRows
                                      : (failedRow / road.tuning.batchRows + 3) * road.tuning.batchRows - 1;
  return std::min(most, rows);
}

TEST(WriteCSVParallel, AValueTooLongForTheBufferFailsAsOnTheSerialRoad) {
  // B = 64 bytes holds 31 units: the value of 32 units fails, at row 31 (or 29 quoted).
  const TestTable table = growingTexts(200);
  for (const char* quoting : {"", "forceQualifier='1'"}) {
    Road serial;
    serial.tuning.serialOnly = true;
    serial.tuning.bufferBytes = 64;
    const QString attributes = QStringLiteral("encoding='1' %1").arg(QLatin1String(quoting));
    const Outcome expected = runWrite(attributes, table, serial);
    ASSERT_TRUE(expected.errorFlag);
    ASSERT_TRUE(expected.log.join(QString()).contains(QStringLiteral("': output buffer too small\n")))
        << lines(expected.log);
    EXPECT_EQ(expected.passed, *quoting ? 29 : 31);
    for (int i = 0; i < 8; ++i) {
      Road road;
      road.tuning.bufferBytes = 64;
      road.tuning.threads = kThreads[i % 3];
      road.tuning.batchRows = 1 + i * 5;
      road.tuning.scratchUnits = kScratch[i % 4];
      road.blockRows = i % 2 ? 1 + i * 3 : 0;
      const Outcome got = runWrite(attributes, table, road);
      SCOPED_TRACE(i);
      EXPECT_EQ(got.parallel, 1);
      EXPECT_EQ(lines(got.log), lines(expected.log));
      EXPECT_TRUE(got.errorFlag);
      EXPECT_EQ(got.state, GlobalParameters::Error);
      EXPECT_FALSE(got.exists);
      EXPECT_TRUE(got.files.isEmpty()) << lines(got.files);
      EXPECT_GE(got.passed, expected.passed);
      EXPECT_LE(got.passed, mostPassed(expected.passed, road, 200));
    }
  }
}

TEST(WriteCSVParallel, AValueAsLongAsTheBufferIsWritten) {
  // 31 units fill the buffer of B = 64 bytes exactly: unquoted 31 units, quoted 29.
  for (const int quoted : {0, 1}) {
    TestTable table = growingTexts(3);
    table.rows[1][0].text = std::u16string(size_t(quoted ? 29 : 31), u'z');
    const QString attributes = QStringLiteral("encoding='1' forceQualifier='%1'").arg(quoted);
    Road serial;
    serial.tuning.serialOnly = true;
    serial.tuning.bufferBytes = 64;
    const Outcome expected = runWrite(attributes, table, serial);
    ASSERT_FALSE(expected.errorFlag) << lines(expected.log);
    for (int i = 0; i < 4; ++i) {
      Road road;
      road.tuning.bufferBytes = 64;
      road.tuning.batchRows = 1 + i;
      road.tuning.scratchUnits = kScratch[i];
      road.blockRows = i % 2 ? 2 : 0;
      const Outcome got = runWrite(attributes, table, road);
      EXPECT_EQ(got.parallel, 1);
      EXPECT_EQ(hex(got.bytes), hex(expected.bytes)) << i;
      EXPECT_EQ(lines(got.log), lines(expected.log));
    }
  }
}

TEST(WriteCSVParallel, AFailedWriteGivesTheWritersMessageSoon) {
  // Every write to /dev/full fails: the first one, with the header, in the first batch.
  const TestTable table = growingTexts(300);
  Road serial;
  serial.tuning.serialOnly = true;
  serial.tuning.bufferBytes = 256;
  const Outcome expected = runWrite(QStringLiteral("encoding='1'"), table, serial, QStringLiteral("/dev/full"));
  const QString message = QStringLiteral("1 \nERROR: cannot write to CSV file '/dev/full'\n");
  ASSERT_TRUE(expected.log.contains(message)) << lines(expected.log);
  ASSERT_EQ(expected.state, GlobalParameters::Error);
  for (int i = 0; i < 8; ++i) {
    Road road;
    road.tuning.bufferBytes = 256;
    road.tuning.threads = kThreads[i % 3];
    road.tuning.batchRows = 1 + i * 4;
    road.blockRows = i % 2 ? 2 + i : 0;
    const Outcome got = runWrite(QStringLiteral("encoding='1'"), table, road, QStringLiteral("/dev/full"));
    SCOPED_TRACE(i);
    EXPECT_EQ(got.parallel, 1);
    // The message of the failed write; its retry at the close fails again, as the serial
    // writer's flush of its buffer does.
    EXPECT_TRUE(got.log.contains(message)) << lines(got.log);
    for (const QString& line : got.log) EXPECT_EQ(line, message);
    EXPECT_TRUE(got.errorFlag);
    EXPECT_EQ(got.state, GlobalParameters::Error);
    EXPECT_LE(got.passed, mostPassed(0, road, 300));
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Surrogates in the encodings that narrow

TEST(WriteCSVParallel, ALoneSurrogateIsOneUnknownCharacterOnBothRoads) {
  TestTable t;
  t.names = {QStringLiteral("t"), QStringLiteral("u")};
  t.types = {'U', 'U'};
  Cell lone, pair, low;
  lone.text = {u'a', char16_t(0xD800), u'b'};
  pair.text = {char16_t(0xD83D), char16_t(0xDE00)};
  low.text = {char16_t(0xDC00), u'c'};
  t.rows = {{lone, pair}, {low, lone}};
  // The unit after a lone surrogate stays itself: it is not taken as the second half.
  const struct {
    const char* encoding;
    QByteArray bytes;
  } cases[] = {{"1", QByteArray("t,u\na\xEF\xBF\xBD" "b,\xF0\x9F\x98\x80\n\xEF\xBF\xBD" "c,a\xEF\xBF\xBD" "b")},
               {"2", QByteArray("t,u\na?b,?\n?c,a?b")}};
  for (const auto& c : cases) {
    for (const bool serialOnly : {true, false}) {
      Road road;
      road.tuning.serialOnly = serialOnly;
      road.tuning.batchRows = 1;
      const Outcome got = runWrite(QStringLiteral("encoding='%1'").arg(QLatin1String(c.encoding)), t, road);
      EXPECT_EQ(hex(got.bytes), hex(c.bytes)) << c.encoding << " serial " << serialOnly;
      EXPECT_EQ(got.parallel, serialOnly ? 0 : 1);
    }
  }
}

}  // namespace

namespace {

TEST(WriteCSVParallel, ASetUpThatFailsPassesTheSameRowsOnEveryRoad) {
  // Rows 0 to 4 do not pass the filter; row 5 sets the file up and finds a listed column missing.
  TestTable t;
  t.names = {QStringLiteral("t"), QStringLiteral("v")};
  t.types = {'U', 'K'};
  for (int r = 0; r < 12; ++r) {
    Cell c, k;
    c.text = r >= 5 ? u"go" : u"no";
    k.bits = uint64_t(r);
    t.rows.push_back({c, k});
  }
  const QString attributes =
      QStringLiteral("writeAllRows='0' testCol='t' testValue='go' writeAllColumns='0'><c>v</c><c>nope</c></writeCSV");
  Road serial;
  serial.tuning.serialOnly = true;
  const Outcome expected = runWrite(attributes, t, serial);
  ASSERT_TRUE(expected.log.join(QString()).contains(QStringLiteral("': cannot find column 'nope' to write\n")));
  EXPECT_EQ(expected.passed, 5);
  for (const int blockRows : {0, 1, 3, 5, 6, 40}) {
    for (const bool blocksOut : {false, true}) {
      Road road;
      road.blockRows = blockRows;
      road.blocksOut = blocksOut;
      const Outcome got = runWrite(attributes, t, road);
      SCOPED_TRACE(blockRows * 2 + int(blocksOut));
      EXPECT_EQ(lines(got.log), lines(expected.log));
      EXPECT_EQ(got.passed, 5);
      EXPECT_EQ(got.passedValues, expected.passedValues);
      EXPECT_EQ(got.state, GlobalParameters::Error);
      EXPECT_FALSE(got.exists);
    }
  }
}

}  // namespace
