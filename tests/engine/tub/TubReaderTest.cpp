// The Tub reader: large round trips through every writer and reader configuration, the older
// row-image layout, and damaged files, which must give their messages and statuses without
// ever reading past what the file holds.

#include <gtest/gtest.h>

#include <QFile>

#include "engine/core/GlobalParameters.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CItemHDWriter.h"
#include "engine/tub/TubBlockCodec.h"
#include "engine/tub/TubFormat.h"
#include "fileaccess/MyReadFile.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/tub/TubTestSupport.h"

using namespace tubtest;
using testsupport::LogCapture;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const char* const kTypes = "KUFXK";  // X: any other letter is a text

// Writes rows 0 to rows-1, each made from its number, so that readTable can make the same rows
// again to compare. The ASSERTs return only from this function; the calling test goes on after a
// failure.
void writeTable(const QString& file, const char* types, int rows, GlobalParameters* gp, int threads,
                char uncompressed, bool checksum = true, bool withMeta = true) {
  PinOutMetaData meta = metaOf(types);
  RowMaker maker(&meta, types);
  CItemHDWriter w;
  w.setChecksum(checksum);
  w.setWriteMeta(withMeta);
  ASSERT_TRUE(w.openHD(file, gp, threads, uncompressed, QString()));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(w.writeToHD(maker.make(uint64_t(i))));
  ASSERT_EQ(w.closeHD(GlobalParameters::Complete), 0);
}

struct ReadResult {
  int rows = 0;
  int status = 0;
  int columns = 0;
  // Rows are a subsequence of the written ones (all of them unless blocks were skipped).
  bool inOrder = true;
  QString why;
};

// Reads the whole file and checks each row against the one RowMaker makes for its number. written
// is the number of rows in the file and matters only with skip; without skip just the next
// expected row is tried. givenColumns passes the column types in, for files that hold none.
ReadResult readTable(const QString& file, const char* types, int buffers, bool accept, bool skip,
                     bool givenColumns = false, int written = -1) {
  ReadResult res;
  PinOutMetaData meta = metaOf(types);
  // A second copy of the columns, so that nothing the reader does to meta can change the expected
  // rows.
  PinOutMetaData expectMeta = metaOf(types);
  RowMaker maker(&expectMeta, types);
  CItemHDReader r(givenColumns ? &meta : nullptr, !givenColumns);
  (void)r.init(nullptr, file, givenColumns ? int(strlen(types)) : -1, buffers, accept, skip);
  // Lowest row number not yet matched. It moves past each match and never goes back, so a row
  // can't be matched to an earlier number again.
  uint64_t next = 0;
  while (const OneRow* row = r.readFromHD()) {
    ++res.rows;
    QString why;
    // Skipped blocks leave gaps: look ahead for the row read.
    bool found = false;
    // With rows 10 to 19 skipped, next is 10 when row 20 arrives: 10 to 19 fail to match, 20
    // matches and next becomes 21.
    for (uint64_t k = next; k < uint64_t(written < 0 ? next + 1 : written); ++k) {
      if (sameValues(row, maker.make(k), types, &why)) {
        found = true;
        next = k + 1;
        break;
      }
      if (!skip) break;
    }
    if (!found && res.inOrder) {
      res.inOrder = false;
      // The number is the count of rows read so far, from 1, not the row's number in the file; the
      // two differ once blocks are skipped.
      res.why = QStringLiteral("row %1: %2").arg(res.rows).arg(why);
    }
  }
  EXPECT_EQ(r.readFromHD(), nullptr);
  res.status = r.readStatus;
  res.columns = r.columns();
  if (res.status == 0) EXPECT_EQ(r.completion(), 1.0f);
  r.closeHD();
  return res;
}

// Place of one data block in a file's bytes, used to aim damage and to predict which rows survive.
// length counts the stored data without the 12-byte header.
struct Block {
  int offset;  // of the block header
  uint32_t firstRow;
  uint32_t length;
};

// Lists the data blocks by walking from one length field to the next, so it must run on a file's
// bytes before they are damaged. The end block, whose length is 0, stops the walk and isn't
// listed.
std::vector<Block> blocksOf(const QByteArray& f) {
  std::vector<Block> out;
  int at = int(get32(f, tub::kOffHeaderLength));
  while (at + 12 <= f.size()) {
    const uint32_t len = get32(f, at + 4);
    if (len == 0) break;
    out.push_back(Block{at, get32(f, at), len});
    at += 12 + int(len);
  }
  return out;
}

// ---- Round trips ----

struct TripCase {
  int threads;
};

class TubRoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(TubRoundTrip, MillionRowsReadBackIdentically) {
  const int rows = 1000000;
  const QString file = makeTempDir() + "/big.tub_tarvelin";
  writeTable(file, kTypes, rows, nullptr, GetParam().threads, 0);
  // Makes sure the rows cross many block borders; with a single block the test would say little
  // about the order of blocks.
  ASSERT_GT(blocksOf(readFile(file)).size(), 20u);
  for (int buffers : {1, 4}) {
    const ReadResult r = readTable(file, kTypes, buffers, false, false, false, rows);
    EXPECT_EQ(r.rows, rows) << buffers;
    EXPECT_TRUE(r.inOrder) << r.why.toStdString();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.columns, 5);
  }
  QFile::remove(file);
}

INSTANTIATE_TEST_SUITE_P(WriterThreads, TubRoundTrip, ::testing::Values(TripCase{1}, TripCase{2}, TripCase{4}),
                         [](const auto& i) { return "threads" + std::to_string(i.param.threads); });

TEST(TubRoundTrip, SmallBlocksManyThreadsAndEveryForm) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;  // blocks of about 400 bytes: hundreds of blocks
  const QString dir = makeTempDir();
  struct Form {
    const char* name;
    char uncompressed;
    bool checksum;
    bool meta;
  };
  for (Form f : {Form{"snappy", 0, true, true}, Form{"plain", 1, true, true}, Form{"no checksum", 0, false, true},
                 Form{"no metadata", 0, true, false}}) {
    const QString file = dir + "/small.tub_tarvelin";
    writeTable(file, "KFU", 5000, &gp, 3, f.uncompressed, f.checksum, f.meta);
    for (int buffers : {1, 2, 5}) {
      // A file without metadata can't tell its columns, so the reader is given them: givenColumns
      // is !f.meta.
      const ReadResult r = readTable(file, "KFU", buffers, false, false, !f.meta, 5000);
      EXPECT_EQ(r.rows, 5000) << f.name << buffers;
      EXPECT_TRUE(r.inOrder) << f.name << r.why.toStdString();
      EXPECT_EQ(r.status, 0) << f.name;
    }
  }
}

// ---- Small files and names ----

TEST(TubReaderFiles, OtherNameIsTriedWhenTheFileIsMissing) {
  const QString dir = makeTempDir();
  writeTable(dir + "/a.tub", "K", 3, nullptr, 1, 0);
  writeTable(dir + "/b.tub_tarvelin", "K", 4, nullptr, 1, 0);
  // The row counts differ, 3 and 4, so each shows which of the two files was opened. The swap
  // works both ways: asking for .tub_tarvelin finds .tub, and the reverse.
  EXPECT_EQ(readTable(dir + "/a.tub_tarvelin", "K", 1, false, false).rows, 3);
  EXPECT_EQ(readTable(dir + "/b.tub", "K", 1, false, false).rows, 4);
  CItemHDReader r;
  EXPECT_EQ(r.init(nullptr, dir + "/c.tub", -1, 1, false, false), 1);  // not there
  EXPECT_EQ(r.readFromHD(), nullptr);
  // A missing file shows in init's return value of 1, not in readStatus: reading then looks like a
  // good empty file, with null and status 0.
  EXPECT_EQ(r.readStatus, 0);
  r.closeHD();
}

TEST(TubReaderFiles, ReadingAgainStartsOver) {
  const QString file = makeTempDir() + "/again.tub_tarvelin";
  writeTable(file, "KU", 50, nullptr, 1, 0);
  CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
  // The same reader is opened twice with no closeHD between, first with one buffer and then with
  // two, so init itself must drop the state of the earlier read.
  for (int round = 0; round < 2; ++round) {
    (void)r.init(nullptr, file, -1, round + 1, false, false);
    int n = 0;
    while (r.readFromHD()) ++n;
    EXPECT_EQ(n, 50) << round;
    EXPECT_EQ(r.completion(), 1.0f);
  }
  r.closeHD();
}

TEST(TubReaderFiles, EmptyFormsGiveNoRows) {
  const QString dir = makeTempDir();
  // Written without rows: no columns.
  {
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(dir + "/empty.tub_tarvelin", nullptr, 1, 0, QString()));
    (void)w.closeHD(GlobalParameters::Complete);
  }
  ReadResult e = readTable(dir + "/empty.tub_tarvelin", "K", 4, false, false);
  EXPECT_EQ(e.rows, 0);
  EXPECT_EQ(e.columns, 0);
  EXPECT_EQ(e.status, 0);
  // Columns but no rows: the header and metadata of a file, then its end block at once.
  QByteArray two;
  writeTable(dir + "/two.tub_tarvelin", "KF", 2, nullptr, 1, 1);
  two = readFile(dir + "/two.tub_tarvelin");
  const int hl = int(get32(two, tub::kOffHeaderLength));
  // The cut at the header length keeps the header and metadata and drops both rows. The 16 bytes
  // added are an end block (row field, length 0, checksum 0) and four closing bytes. The row field
  // is one more than the row count: 1 here for no rows, 3 in rowImageFile for two.
  QByteArray none = two.left(hl) + hexBytes("01000000" "00000000" "00000000" "7F7F7FFF");
  ASSERT_TRUE(writeFile(dir + "/none.tub_tarvelin", none));
  for (int buffers : {1, 3}) {
    ReadResult n = readTable(dir + "/none.tub_tarvelin", "KF", buffers, false, false);
    EXPECT_EQ(n.rows, 0);
    EXPECT_EQ(n.columns, 2);
    EXPECT_EQ(n.status, 0);
  }
}

TEST(TubReaderFiles, TestMetaAndReadMeta) {
  const QString dir = makeTempDir();
  writeTable(dir + "/ok.tub_tarvelin", "KFU", 10, nullptr, 1, 0);
  QByteArray ok = readFile(dir + "/ok.tub_tarvelin");
  // Byte 4 is the mark of a complete file. This one is a stump of 38 bytes with the mark cleared.
  QByteArray open38 = ok.left(38);
  open38[4] = 0;
  QByteArray notMarked = ok;
  notMarked[4] = 0;
  struct Case {
    const char* name;
    QByteArray bytes;
    bool refused;
  };
  const Case cases[] = {{"complete", ok, false},
                        {"38 bytes not marked", open38, true},
                        {"not marked, no trailer", notMarked, true},
                        {"four bytes", ok.left(4), true},
                        {"wrong magic", QByteArray("ABCDEFGH"), true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(dir + "/t", c.bytes));
    MyReadFile* f = MyReadFile::newMyReadFile(nullptr, dir + "/t", false, false);
    ASSERT_NE(f, nullptr);
    // testMeta answers true for a file it refuses.
    EXPECT_EQ(bool(CItemHDReader::testMeta(f)), c.refused) << c.name;
    delete f;
  }
  MyReadFile* f = MyReadFile::newMyReadFile(nullptr, dir + "/ok.tub_tarvelin", false, false);
  PinOutMetaData meta;
  OneRow row(&meta);
  bool complete = false;
  int first = 0, magic = 0, maxRow = 0, maxBlock = 0, bufferSize = 0, headerLength = 0;
  char unc = 9;
  unsigned sum = 0;
  EXPECT_EQ(CItemHDReader::readMeta(f, &row, &complete, &first, &magic, &unc, &sum, &maxRow, &maxBlock,
                                    &bufferSize, &headerLength),
            0);
  EXPECT_TRUE(complete);
  EXPECT_EQ(uint32_t(magic), tub::kMagic);
  EXPECT_EQ(unc, 0);
  EXPECT_EQ(bufferSize, 1048576);
  EXPECT_EQ(headerLength, int(get32(ok, tub::kOffHeaderLength)));
  // first is the stored length of the first block, the second field of its header; sum is the
  // third field.
  EXPECT_EQ(uint32_t(first), get32(ok, headerLength + 4));
  EXPECT_EQ(sum, get32(ok, headerLength + 8));
  EXPECT_EQ(uint32_t(maxBlock), get32(ok, tub::kOffMaxBlock));
  EXPECT_EQ(row.sz(), 3);
  EXPECT_EQ(meta.colNames, (QVector<QString>{"c0", "c1", "c2"}));
  EXPECT_EQ(row.getMetaType(1).type, MetaInfo::Float);
  // Each output may be null, and the same open file can be asked again.
  EXPECT_EQ(CItemHDReader::readMeta(f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
            0);
  delete f;
}

// ---- The row-image layout ----

// U, K, F columns; rows {"hi", 0xFFFFFFFE, 1.5} and {null, 7, missing}, as row images.
QByteArray rowImageFile(bool compressed) {
  // Each image is the text, a 4-byte key and an 8-byte float, lowest byte first: 17 and 13 bytes
  // here. The prefix of a short text is 0x80 for null, else 0x81 plus the length, so "hi" has
  // 0x83, followed by two bytes per character.
  const QByteArray rows = hexBytes("83680069" "00" "FEFFFFFF" "000000000000F83F"
                                   "80" "07000000" "FFFFFFFFFFFFFFFF");
  QByteArray stored = rows;
  uint32_t checksum = 0;  // none: accepted unchecked
  if (compressed) {
    std::vector<unsigned char> out(tub::storedBlockCapacity(size_t(rows.size())));
    // encodeBlock writes a 12-byte header before the data. Only the data and the checksum at byte
    // 8 are taken, since this function writes the block header itself.
    const uint32_t l = tub::encodeBlock(reinterpret_cast<const unsigned char*>(rows.constData()),
                                        size_t(rows.size()), false, true, out.data());
    stored = QByteArray(reinterpret_cast<const char*>(out.data()) + 12, int(l));
    checksum = get32(QByteArray(reinterpret_cast<const char*>(out.data()), 12), 8);
  }
  QByteArray meta = hexBytes("03000000" "00000000" "55FFFFFFFF" "4BFFFFFFFF" "46FFFFFFFF" "826100" "826200" "826300");
  QByteArray f = hexBytes("58F05900" "01");
  put32(&f, uint32_t(rows.size()));
  put32(&f, uint32_t(stored.size() + 12));
  put32(&f, 65536);
  f += char(compressed ? 0 : 1);
  // The fixed part of the header is 22 bytes and the metadata 32 (8 for the counts, 15 for the
  // types, 9 for the names), so the first block starts at 54.
  put32(&f, uint32_t(22 + meta.size()));
  f += meta;
  put32(&f, 0);
  put32(&f, uint32_t(stored.size()));
  put32(&f, checksum);
  f += stored;
  f += hexBytes("03000000" "00000000" "00000000" "7F7F7FFF");
  return f;
}

TEST(TubReaderRowImages, OlderLayoutReadsBackWithBlankKeysMissing) {
  const QString dir = makeTempDir();
  for (bool compressed : {false, true}) {
    ASSERT_TRUE(writeFile(dir + "/old.tub_tarvelin", rowImageFile(compressed)));
    for (int buffers : {1, 2}) {
      CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
      (void)r.init(nullptr, dir + "/old.tub_tarvelin", -1, buffers, false, false);
      const OneRow* row = r.readFromHD();
      ASSERT_NE(row, nullptr) << compressed;
      unsigned short buf[32];
      EXPECT_EQ(row->col(0, buf), QString("hi"));
      bool ok;
      // Stored as 0xFFFFFFFE, which comes back from this layout as the missing key 0xFFFFFFFF; the
      // 7 of the next row comes back unchanged.
      EXPECT_EQ(row->colAsKey(1, &ok), 0xFFFFFFFFu);
      EXPECT_EQ(row->colAsDouble(2, &ok), 1.5);
      EXPECT_EQ(row->colName(1), "b");
      row = r.readFromHD();
      ASSERT_NE(row, nullptr);
      EXPECT_TRUE(row->col(0, buf).isNull());
      EXPECT_EQ(row->colAsKey(1, &ok), 7u);
      EXPECT_TRUE(isMissingFloat(row->colAsDouble(2, &ok)));
      EXPECT_EQ(r.readFromHD(), nullptr);
      EXPECT_EQ(r.readStatus, 0);
      r.closeHD();
    }
  }
}

// ---- Damaged files ----

struct DamageCase {
  const char* name;
  std::function<void(QByteArray*, const std::vector<Block>&)> damage;
  bool accept, skip;
  // Expected readStatus. In these cases 1 means damaged blocks were skipped, 2 read with a warning
  // although cut, 3 stopped at a cut, 4 corrupted, and 5 not read because the file isn't marked
  // complete.
  int status;
  const char* message;  // %1 the file name, %2 the first row of the second block
  bool someRows;        // rows of the blocks before the damage still come
};

QString expand(const char* m, const QString& file, const std::vector<Block>& b) {
  QString s = QString::fromUtf8(m);
  s.replace("%1", file);
  s.replace("%2", QString::number(b[1].firstRow));
  // The skip message ends with the first row after the damaged block, so its second number isn't
  // among the skipped rows.
  s.replace("%3", QString::number(b[2].firstRow));
  return s;
}

// Changes one bit in the middle of the data. The block header stays whole, so its length still
// leads to the next block and a skipping reader can go on.
void flipInBlock(QByteArray* f, const Block& b) {
  const int at = b.offset + 12 + int(b.length) / 2;
  (*f)[at] = char((*f)[at] ^ 0x20);
}

// Damage to block 1 leaves block 0 readable, so its rows must still come. A false length, count or
// size in the file header gives no rows at all; setting the top byte of the column count, for
// instance, turns 3 into 0x40000003.
const DamageCase kDamage[] = {
    {"flipped byte", [](QByteArray* f, const std::vector<Block>& b) { flipInBlock(f, b[1]); }, false, false, 4,
     "Error: file '%1' is corrupted in data-block starting at row %2", true},
    {"flipped byte, skipped", [](QByteArray* f, const std::vector<Block>& b) { flipInBlock(f, b[1]); }, false, true, 1,
     "Warning: file '%1' is corrupted - skipping rows %2 to %3", true},
    {"cut tail", [](QByteArray* f, const std::vector<Block>&) { f->chop(40); }, false, false, 3,
     "Error: file %1 is truncated", true},
    {"cut tail, skipping", [](QByteArray* f, const std::vector<Block>&) { f->chop(40); }, false, true, 2,
     "Warning: file %1 is truncated", true},
    {"zeroed complete byte", [](QByteArray* f, const std::vector<Block>&) { (*f)[4] = 0; }, false, false, 5,
     "WARNING: Can't read file '%1' because it seems incomplete.", false},
    {"incomplete and cut, accepted",
     [](QByteArray* f, const std::vector<Block>& b) {
       (*f)[4] = 0;
       // Keeps the header of block 3 and 8 bytes of its data, so the file ends inside a block.
       f->truncate(b[3].offset + 20);
     },
     true, false, 2, "Warning: file %1 is truncated", true},
    {"block length lies", [](QByteArray* f, const std::vector<Block>& b) {
       // The length becomes 0xFFFFFFFF, so the start of the next block can't be found; reading
       // ends with status 4 although skipping is on.
       for (int i = 0; i < 4; ++i) (*f)[b[1].offset + 4 + i] = char(0xFF);
     }, false, true, 4, "Error: file '%1' is corrupted in data-block starting at row %2", true},
    {"block length short by one", [](QByteArray* f, const std::vector<Block>& b) {
       (*f)[b[1].offset + 4] = char(uint8_t((*f)[b[1].offset + 4]) - 1);
     }, false, false, 4, "Error: file '%1' is corrupted in data-block starting at row %2", true},
    {"header length lies", [](QByteArray* f, const std::vector<Block>&) {
       (*f)[tub::kOffHeaderLength + 3] = 0x10;
     }, false, false, 4, "ERROR: Corrupted file '%1'.", false},
    {"column count lies", [](QByteArray* f, const std::vector<Block>&) {
       (*f)[22 + 3] = 0x40;
     }, false, false, 4, "ERROR: Corrupted file '%1'.", false},
    {"buffer size lies", [](QByteArray* f, const std::vector<Block>&) {
       (*f)[tub::kOffBufferSize + 3] = 0x7F;
     }, false, false, 4, "ERROR: Corrupted file '%1'.", false},
    {"largest block lies", [](QByteArray* f, const std::vector<Block>&) {
       (*f)[tub::kOffMaxBlock] = 20;
       (*f)[tub::kOffMaxBlock + 1] = 0;
     }, false, false, 4, "Error: file '%1' is corrupted in data-block starting at row 0", false},
};

class TubDamaged : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(TubDamaged, GivesItsMessageAndStatus) {
  const DamageCase& c = kDamage[std::get<0>(GetParam())];
  const int buffers = std::get<1>(GetParam());
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;
  const QString dir = makeTempDir();
  const QString file = dir + "/d.tub_tarvelin";
  writeTable(file, "KFU", 400, &gp, 2, 0);
  QByteArray bytes = readFile(file);
  const std::vector<Block> blocks = blocksOf(bytes);
  // The damage functions and expand index the blocks up to b[3], so a file with too few must stop
  // the test here.
  ASSERT_GE(blocks.size(), 5u);
  c.damage(&bytes, blocks);
  ASSERT_TRUE(writeFile(file, bytes));
  LogCapture log;
  const ReadResult r = readTable(file, "KFU", buffers, c.accept, c.skip, false, 400);
  EXPECT_EQ(r.status, c.status) << c.name;
  EXPECT_TRUE(log.contains(expand(c.message, file, blocks))) << c.name << "\n" << log.all().toStdString();
  EXPECT_TRUE(r.inOrder) << c.name << r.why.toStdString();
  if (c.someRows)
    EXPECT_GE(r.rows, int(blocks[1].firstRow)) << c.name;
  else
    EXPECT_EQ(r.rows, 0) << c.name;
  EXPECT_LT(r.rows, 400) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TubDamaged,
                         ::testing::Combine(::testing::Range(0, int(sizeof kDamage / sizeof kDamage[0])),
                                            ::testing::Values(1, 3)),
                         [](const auto& i) {
                           // Test names may hold only letters, digits and underscores, so "cut
                           // tail, skipping" with one buffer becomes cut_tail__skipping_buffers1.
                           std::string n = kDamage[std::get<0>(i.param)].name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + "_buffers" + std::to_string(std::get<1>(i.param));
                         });

TEST(TubDamagedMore, IncompleteFileAcceptedReadsEveryRow) {
  const QString file = makeTempDir() + "/inc.tub_tarvelin";
  writeTable(file, "KFU", 300, nullptr, 1, 0);
  QByteArray bytes = readFile(file);
  // Only the mark is cleared; the blocks are untouched, so the accepted file gives all 300 rows.
  bytes[4] = 0;
  ASSERT_TRUE(writeFile(file, bytes));
  LogCapture log;
  const ReadResult r = readTable(file, "KFU", 2, true, false, false, 300);
  EXPECT_EQ(r.rows, 300);
  // A file read although it is not marked complete: the status of a warning.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(log.contains(QStringLiteral("WARNING: File '%1' is incomplete.").arg(file)));
}

TEST(TubDamagedMore, DamagedTextPrefixInUncheckedBlockIsCaught) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;
  const QString file = makeTempDir() + "/prefix.tub_tarvelin";
  // Without compression the file holds the texts as they are, and without a checksum the changed
  // prefix gets past the block check, so it must be noticed while the rows are decoded.
  writeTable(file, "U", 200, &gp, 1, 1, false);  // uncompressed, no checksums
  QByteArray bytes = readFile(file);
  const std::vector<Block> blocks = blocksOf(bytes);
  ASSERT_GE(blocks.size(), 3u);
  // The last text of block 1 claims to run far past its block.
  const Block& b = blocks[1];
  // Steps through the texts one by one; when the loop ends, last is the start of the final text in
  // the block.
  int at = b.offset + 12, last = at;
  while (at < b.offset + 12 + int(b.length)) {
    last = at;
    at += textEncodedSize(reinterpret_cast<const unsigned char*>(bytes.constData()) + at);
  }
  bytes[last] = 0x7F;  // the prefix now continues into the next text
  ASSERT_TRUE(writeFile(file, bytes));
  for (int buffers : {1, 4}) {
    LogCapture log;
    const ReadResult r = readTable(file, "U", buffers, false, false, false, 200);
    EXPECT_EQ(r.status, 4);
    // The rows before the damaged one still come; nothing after it.
    EXPECT_GE(r.rows, int(b.firstRow));
    EXPECT_LT(r.rows, int(blocks[2].firstRow));
    EXPECT_TRUE(r.inOrder) << r.why.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Error: file '%1' is corrupted in data-block starting at row %2")
                                 .arg(file)
                                 .arg(b.firstRow)))
        << log.all().toStdString();
    // Skipping: the rest of that block goes, the following blocks come.
    LogCapture skipLog;
    const ReadResult s = readTable(file, "U", buffers, false, true, false, 200);
    EXPECT_EQ(s.status, 1);
    // More rows than blocks 0 and 1 hold together, although block 1 lost some: this shows that
    // reading went on into the later blocks.
    EXPECT_GT(s.rows, int(blocks[2].firstRow));
    EXPECT_LT(s.rows, 200);
    EXPECT_TRUE(s.inOrder) << s.why.toStdString();
    EXPECT_TRUE(skipLog.contains(QStringLiteral("Warning: file '%1' is corrupted - skipping rows %2 to %3")
                                     .arg(file)
                                     .arg(b.firstRow)
                                     .arg(blocks[2].firstRow)))
        << skipLog.all().toStdString();
  }
}

TEST(TubDamagedMore, HundredAndFiftyDamagedBlocksLogAHundredLinesAndOneMore) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;
  const QString file = makeTempDir() + "/many.tub_tarvelin";
  writeTable(file, "KFU", 3000, &gp, 2, 0);
  QByteArray bytes = readFile(file);
  const std::vector<Block> blocks = blocksOf(bytes);
  // Blocks 1 to 150 get damaged and block 151 must exist, as its first row gives the number of
  // lost rows.
  ASSERT_GE(blocks.size(), 160u);
  for (int i = 1; i <= 150; ++i) flipInBlock(&bytes, blocks[size_t(i)]);
  ASSERT_TRUE(writeFile(file, bytes));
  for (int buffers : {1, 4}) {
    LogCapture log;
    const ReadResult r = readTable(file, "KFU", buffers, false, true, false, 3000);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.inOrder) << r.why.toStdString();
    // Each damaged block loses all its rows and no other block loses any: gone are the rows from
    // the first of block 1 up to, but not including, the first of block 151.
    EXPECT_EQ(r.rows, 3000 - int(blocks[151].firstRow - blocks[1].firstRow));
    int skipping = 0, more = 0;
    for (const auto& l : log.lines()) {
      if (l.text.contains(" is corrupted - skipping rows ")) ++skipping;
      if (l.text == QStringLiteral("Warning: file '%1' is corrupted - some more corruptions are not reported").arg(file))
        ++more;
    }
    // Of the 150 damaged blocks 100 are reported one by one; the other 50 share a single line.
    EXPECT_EQ(skipping, 100);
    EXPECT_EQ(more, 1);
  }
}

}  // namespace
