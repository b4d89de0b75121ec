// A damaged pin cache file is never served in part: each damage of the table is applied to
// the file a "-reuse" run kept, then the console runs twice more with "-reuse". Each run
// either delivers every row with exit 0 (the damage was found before the first row and the
// pin computed again) or ends with exit 2, the reader's message and the file gone; a third
// run then delivers every row with exit 0. The RowDigest plug-in logs what was delivered.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <string>
#include <vector>

#include "engine/tub/TubFormat.h"
#include "tests/common/TestSupport.h"

namespace {

const QString kBinDir = QStringLiteral(TARVELIN_BIN_DIR);
const QString kCacheName = QStringLiteral("cache/anonymous_inlineTable_1234-1_pin_0.tub_tarvelin");
constexpr int kRows = 40000;

// 40,000 rows wide enough for several blocks of the 1 MiB block buffer.
QByteArray graphText() {
  QString rows;
  const QString pad(40, QLatin1Char('x'));
  for (int i = 0; i < kRows; ++i)
    rows += QStringLiteral("<r><c>%1</c><c>%2%3</c><c>%4.5</c></r>").arg(i).arg(pad).arg(i * 7).arg(i % 977);
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<GlobalParameters/>\n<ACTIONS>\n"
             "<inlineTable idx='1' keyHD='1234' forceHDBuffering='1'><ColumnNames><c>id</c><c>name</c><c>v</c>"
             "</ColumnNames><Rows>%1</Rows></inlineTable>\n"
             "<RowDigest module='RowDigest' idx='2' v='4.2'/>\n<RunToFinishLine idx='3'/>\n</ACTIONS>\n<CONNECTORS>\n"
             "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n"
             "<c idxSrc='2' idxDest='3' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n")
      .arg(rows)
      .toUtf8();
}

struct RunResult {
  int exitCode = -1;
  QString err;
  QString digestLine;  // "RowDigest: ..." or empty
};

RunResult runConsole(const QString& work) {
  RunResult r;
  QByteArray out, err;
  r.exitCode = testsupport::run({kBinDir + QStringLiteral("/TarvelinConsole"), QStringLiteral("g.tarvelin"),
                                 QStringLiteral("-reuse"), QStringLiteral("-Wcache")},
                                &out, &err, work, 120000);
  r.err = QString::fromUtf8(err);
  for (const QString& line : r.err.split(QRegularExpression(QStringLiteral("[\r\n]")))) {
    if (line.startsWith(QLatin1String("RowDigest: "))) r.digestLine = line;
  }
  return r;
}

// One data block of the kept file: where its header lies, its first row and stored length.
struct Block {
  int64_t at;
  uint32_t firstRow;
  uint32_t length;
};

std::vector<Block> dataBlocks(const QByteArray& file) {
  std::vector<Block> blocks;
  const auto* p = reinterpret_cast<const unsigned char*>(file.constData());
  int64_t at = tub::getU32(p + tub::kOffHeaderLength);
  while (at + tub::kBlockHeaderSize <= file.size()) {
    const uint32_t length = tub::getU32(p + at + tub::kBlockOffLength);
    if (length == 0) break;
    blocks.push_back(Block{at, tub::getU32(p + at + tub::kBlockOffFirstRow), length});
    at += tub::kBlockHeaderSize + length;
  }
  return blocks;
}

enum class Damage {
  FlipData,        // one byte in the middle of the block's data
  FlipChecksum,    // one byte of the block's checksum
  FlipFirstRow,    // the block's first-row number, out of order
  LengthZero,      // the block's length set to 0
  LengthHuge,      // the block's length set to 2^31 - 1
  LengthPlus3,     // the block's length off by a few
  LengthMinus3,
  CutInside,       // the file ends in the middle of the block's data
  CutAtEnd,        // the file ends right after the block's data
  CutEndMark,      // the last two bytes of the file are gone
  TypeFloat,       // the type of the first column (a text) becomes a float
  TypeKey,         // ... becomes a key
  Unmarked,        // the header's complete byte is 0, as a run that did not end well closes it
  Torn,            // unmarked and ending inside the block: a write killed on the way
  BadMagic,        // the header's magic
};

// How the second run must find it.
enum class Found { BeforeFirstRow, WhileReading };

struct DamageCase {
  const char* name;
  Damage damage;
  int block;  // data block the damage is applied to; -1 the last one
  Found found;
  const char* message;  // a stderr line the damaged run shows ({row}: the block's first row)
};

const char* const kCorruptedBlock = "Error: file '*' is corrupted in data-block starting at row {row}";
const char* const kTruncated = "Error: file * is truncated";

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

void put32(QByteArray* f, int64_t at, uint32_t v) {
  tub::putU32(reinterpret_cast<unsigned char*>(f->data() + at), v);
}

void flip(QByteArray* f, int64_t at, char bits) { f->data()[at] = char(f->data()[at] ^ bits); }

// Applies the damage to the file's bytes; the first row of the block it hit.
uint32_t applyDamage(const DamageCase& c, const std::vector<Block>& blocks, QByteArray* f) {
  const Block& b = blocks[size_t(c.block < 0 ? int(blocks.size()) - 1 : c.block)];
  const int64_t data = b.at + tub::kBlockHeaderSize;
  const auto* p = reinterpret_cast<const unsigned char*>(f->constData());
  const int64_t metaTypes = tub::kHeaderSize + tub::kMetaCountsSize +
                            int64_t(tub::getU32(p + tub::kHeaderSize + 4)) * tub::kSortEntrySize;
  switch (c.damage) {
    case Damage::FlipData: flip(f, data + b.length / 2, 0x20); break;
    case Damage::FlipChecksum: flip(f, b.at + tub::kBlockOffChecksum + 1, 0x01); break;
    case Damage::FlipFirstRow: put32(f, b.at + tub::kBlockOffFirstRow, b.firstRow + 0x10000000u); break;
    case Damage::LengthZero: put32(f, b.at + tub::kBlockOffLength, 0); break;
    case Damage::LengthHuge: put32(f, b.at + tub::kBlockOffLength, 0x7FFFFFFFu); break;
    case Damage::LengthPlus3: put32(f, b.at + tub::kBlockOffLength, b.length + 3); break;
    case Damage::LengthMinus3: put32(f, b.at + tub::kBlockOffLength, b.length - 3); break;
    case Damage::CutInside: f->truncate(int(data + b.length / 2)); break;
    case Damage::CutAtEnd: f->truncate(int(data + b.length)); break;
    case Damage::CutEndMark: f->chop(2); break;
    case Damage::TypeFloat: (*f)[int(metaTypes)] = 'F'; break;
    case Damage::TypeKey: (*f)[int(metaTypes)] = 'K'; break;
    case Damage::Unmarked: (*f)[tub::kOffComplete] = 0; break;
    case Damage::Torn:
      (*f)[tub::kOffComplete] = 0;
      f->truncate(int(data + b.length / 3));
      break;
    case Damage::BadMagic: (*f)[tub::kOffMagic + 1] = char(0x11); break;
  }
  return b.firstRow;
}

bool hasLine(const QString& err, const QString& pattern) {
  QStringList parts;
  for (const QString& part : pattern.split(QLatin1Char('*'))) parts << QRegularExpression::escape(part);
  const QRegularExpression re(QStringLiteral("^") + parts.join(QStringLiteral(".*")) + QStringLiteral("$"),
                              QRegularExpression::MultilineOption);
  QString lines = err;
  lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return re.match(lines).hasMatch();
}

class PinCacheDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(PinCacheDamage, IsRecomputedOrFailsTheRunAndGoes) {
  const DamageCase& c = GetParam();
  const QString work = testsupport::makeTempDir(QStringLiteral("damage"));
  ASSERT_TRUE(testsupport::writeFile(work + QStringLiteral("/g.tarvelin"), graphText()));
  ASSERT_TRUE(testsupport::writeFile(work + QStringLiteral("/cache/.keep"), QByteArray()));
  const QString cacheFile = work + QLatin1Char('/') + kCacheName;

  const RunResult first = runConsole(work);
  ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
  ASSERT_TRUE(first.digestLine.startsWith(QStringLiteral("RowDigest: %1 rows, ").arg(kRows))) << first.err.toStdString();
  QByteArray bytes = testsupport::readFile(cacheFile);
  const std::vector<Block> blocks = dataBlocks(bytes);
  ASSERT_GE(blocks.size(), 4u) << "the table must fill several blocks";
  const uint32_t row = applyDamage(c, blocks, &bytes);
  QFile::remove(cacheFile);
  ASSERT_TRUE(testsupport::writeFile(cacheFile, bytes));
  const QString message = QString::fromUtf8(c.message).replace(QStringLiteral("{row}"), QString::number(row));

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunResult r = runConsole(work);
    const std::string shown = r.err.toStdString();
    const bool failed = run == 1 && c.found == Found::WhileReading;
    if (failed) {
      EXPECT_EQ(r.exitCode, 2) << shown;
      EXPECT_FALSE(QFileInfo::exists(cacheFile)) << "the damaged file was kept";
      EXPECT_FALSE(hasLine(r.err, QStringLiteral("Success!*"))) << shown;
    } else {
      EXPECT_EQ(r.exitCode, 0) << shown;
      EXPECT_EQ(r.digestLine, first.digestLine) << shown;
      EXPECT_TRUE(QFileInfo::exists(cacheFile));
    }
    if (run == 1) EXPECT_TRUE(hasLine(r.err, message)) << "no line " << message.toStdString() << "\n" << shown;
    if (run > 1) EXPECT_FALSE(hasLine(r.err, QStringLiteral("*rror: file*"))) << shown;
  }
  // The last run reused the file it was given by the run before.
  const std::vector<Block> after = dataBlocks(testsupport::readFile(cacheFile));
  EXPECT_EQ(after.size(), blocks.size());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, PinCacheDamage,
    testing::Values(
        // The first block is read before the first row is served: found in time.
        DamageCase{"flip_data_0", Damage::FlipData, 0, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"flip_data_1", Damage::FlipData, 1, Found::WhileReading, kCorruptedBlock},
        DamageCase{"flip_data_2", Damage::FlipData, 2, Found::WhileReading, kCorruptedBlock},
        DamageCase{"flip_data_last", Damage::FlipData, -1, Found::WhileReading, kCorruptedBlock},
        DamageCase{"flip_checksum_1", Damage::FlipChecksum, 1, Found::WhileReading, kCorruptedBlock},
        DamageCase{"flip_first_row_2", Damage::FlipFirstRow, 2, Found::BeforeFirstRow,
                   "Error: file '*' is corrupted in data-block starting at row *"},
        DamageCase{"length_zero_0", Damage::LengthZero, 0, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_zero_1", Damage::LengthZero, 1, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_zero_2", Damage::LengthZero, 2, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_zero_last", Damage::LengthZero, -1, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_huge_0", Damage::LengthHuge, 0, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_huge_1", Damage::LengthHuge, 1, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_huge_last", Damage::LengthHuge, -1, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_plus_3_1", Damage::LengthPlus3, 1, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_plus_3_last", Damage::LengthPlus3, -1, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_minus_3_0", Damage::LengthMinus3, 0, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"length_minus_3_2", Damage::LengthMinus3, 2, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"cut_inside_0", Damage::CutInside, 0, Found::BeforeFirstRow, kTruncated},
        DamageCase{"cut_inside_1", Damage::CutInside, 1, Found::BeforeFirstRow, kTruncated},
        DamageCase{"cut_inside_last", Damage::CutInside, -1, Found::BeforeFirstRow, kTruncated},
        DamageCase{"cut_at_end_0", Damage::CutAtEnd, 0, Found::BeforeFirstRow, kTruncated},
        DamageCase{"cut_at_end_2", Damage::CutAtEnd, 2, Found::BeforeFirstRow, kTruncated},
        DamageCase{"cut_at_end_last", Damage::CutAtEnd, -1, Found::BeforeFirstRow, kTruncated},
        DamageCase{"cut_end_mark", Damage::CutEndMark, 0, Found::BeforeFirstRow, kTruncated},
        // Metadata that do not fit the rows: the first block does not decode whole.
        DamageCase{"type_float", Damage::TypeFloat, 0, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"type_key", Damage::TypeKey, 0, Found::BeforeFirstRow, kCorruptedBlock},
        DamageCase{"unmarked", Damage::Unmarked, 0, Found::BeforeFirstRow,
                   "WARNING: Can't read file '*' because it seems incomplete."},
        DamageCase{"torn_2", Damage::Torn, 2, Found::BeforeFirstRow,
                   "WARNING: Can't read file '*' because it seems incomplete."},
        DamageCase{"bad_magic", Damage::BadMagic, 0, Found::BeforeFirstRow, "ERROR: Corrupted file '*'."}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
