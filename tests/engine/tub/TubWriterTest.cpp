// The Tub writer: byte layout of small files against bytes written out by hand, the empty
// and aborted forms, the trailer of streams that cannot seek, the index file, block
// boundaries, the preview and what happens when writes fail.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <atomic>

#include "engine/core/GlobalParameters.h"
#include "engine/tub/BlockChecksum.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CItemHDWriter.h"
#include "engine/tub/PinOutDataPreview.h"
#include "engine/tub/TubFormat.h"
#include "fileaccess/MyWriteFileLocal.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/tub/TubTestSupport.h"

using namespace tubtest;
using testsupport::LogCapture;
using testsupport::makeTempDir;
using testsupport::readFile;

namespace {

// Sixteen bytes in all. Byte 4 is the complete byte, which the tests below patch to 0 for files
// that were aborted.
const QByteArray kEmptyFile = hexBytes("59F0590001" "00000000" "0C000000" "7F7FFF");

// The two rows {1, 2.5, "ab"} and {missing, missing, ""} of columns K, F, U named k, f, u.
struct TwoRows {
  // The row is built with the address of meta, so meta comes first. The arena is not reset, so the
  // values of both rows live as long as the struct.
  PinOutMetaData meta;
  RowBuffer arena;
  OneRow row{&meta};
  TwoRows() {
    // Type letter and -1 go into the file header as they are: K with -1 becomes 4B FFFFFFFF in
    // twoRowsFile.
    meta.metaInfos = {MetaInfo(MetaInfo::Key, -1), MetaInfo(MetaInfo::Float, -1), MetaInfo(MetaInfo::Unknown, -1)};
    meta.colNames = {"k", "f", "u"};
    row.setNumberOfColumns(3);
  }
  // Both methods fill and return the same OneRow, so a caller must be done with the first row
  // before asking for the second.
  const OneRow* first() {
    row.setColAsKey(0, &arena, 1);
    row.setColAsDouble(1, &arena, 2.5);
    row.setColAsString(2, &arena, QStringLiteral("ab"));
    return &row;
  }
  // A missing key is stored as four FF bytes and a missing float as eight, while the empty text is
  // a value of its own, the single byte 81.
  const OneRow* second() {
    row.setNull(0);
    row.setNull(1);
    row.setColAsString(2, &arena, QStringLiteral(""));
    return &row;
  }
};

// The first row takes 4 + 8 + 5 = 17 bytes and the second 4 + 8 + 1 = 13, together 30. Numbers are
// little-endian; "ab" is the length byte 83 and two UTF-16 units.
const QByteArray kTwoRowsData = hexBytes("01000000" "0000000000000440" "8361006200"
                                         "FFFFFFFF" "FFFFFFFFFFFFFFFF" "81");

// Builds the expected file for both forms. They differ in the fields known at the close: a
// seekable stream gets them in the header, the other one has nine zero bytes there and carries
// them in a trailer.
QByteArray twoRowsFile(bool seekable) {
  QByteArray f;
  f += hexBytes("59F05900");
  f += seekable ? hexBytes("01" "11000000" "2A000000") : QByteArray(9, '\0');
  // 36000000 is 54, the length of the whole header: 22 bytes up to here and 32 for the column
  // count, types and names that follow.
  f += hexBytes("00001000" "01" "36000000");
  f += hexBytes("03000000" "00000000" "4BFFFFFFFF" "46FFFFFFFF" "55FFFFFFFF" "826B00" "826600" "827500");
  put32(&f, 0);
  put32(&f, uint32_t(kTwoRowsData.size()));
  // Computed with the engine's own function, so the comparison checks where the checksum stands
  // and what it covers, not the algorithm.
  put32(&f, blockChecksum(reinterpret_cast<const unsigned char*>(kTwoRowsData.constData()), kTwoRowsData.size()));
  f += kTwoRowsData;
  // The end block has length 0, and its row field is the row count plus one: 3 for two rows.
  f += hexBytes("03000000" "00000000" "00000000");
  // The seekable form ends with a 4-byte mark. The trailer has 17 bytes: the complete byte and the
  // two fields left zero in the header, between two equal marks.
  if (seekable)
    f += hexBytes("7F7F7FFF");
  else
    f += hexBytes("807F7FFF" "01" "11000000" "2A000000" "807F7FFF");
  return f;
}

TEST(TubWriterLayout, EmptyFileIsSixteenBytes) {
  const QString dir = makeTempDir();
  struct Case {
    GlobalParameters::RunningState state;
    char complete;
  };
  // Running counts as complete at the close just as Complete does; UserAbort and Error leave the
  // byte at 0.
  for (Case c : {Case{GlobalParameters::Complete, 1}, Case{GlobalParameters::Running, 1},
                 Case{GlobalParameters::UserAbort, 0}, Case{GlobalParameters::Error, 0}}) {
    const QString file = dir + "/empty.tub_tarvelin";
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(file, nullptr, 2, 0, QString()));
    EXPECT_EQ(w.closeHD(c.state), 0);
    QByteArray expected = kEmptyFile;
    expected[4] = c.complete;
    EXPECT_EQ(readFile(file).toHex().toStdString(), expected.toHex().toStdString()) << int(c.state);

    // A stream that cannot seek gets the same bytes, written in order.
    QByteArray mem;
    CItemHDWriter s;
    ASSERT_TRUE(s.openHD(new MemoryWriteFile(&mem, false), "mem", nullptr, 1, 0));
    EXPECT_EQ(s.closeHD(c.state), 0);
    EXPECT_EQ(mem.toHex().toStdString(), expected.toHex().toStdString());
  }
}

TEST(TubWriterLayout, AbortedEmptyFileIsRefusedAsIncomplete) {
  const QString file = makeTempDir() + "/aborted.tub_tarvelin";
  {
    // The inner scope ends the writer before the file is read back.
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(file, nullptr, 1, 0, QString()));
    (void)w.closeHD(GlobalParameters::UserAbort);
  }
  ASSERT_EQ(uint8_t(readFile(file)[4]), 0);
  {
    LogCapture log;
    CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
    // init answers 0 even for this file. The refusal shows at the first readFromHD, as a null row
    // with status 5.
    EXPECT_EQ(r.init(nullptr, file, -1, 1, false, false), 0);
    EXPECT_EQ(r.readFromHD(), nullptr);
    EXPECT_EQ(r.readStatus, 5);
    EXPECT_TRUE(log.contains(QStringLiteral("WARNING: Can't read file '%1' because it seems incomplete.").arg(file)))
        << log.all().toStdString();
    r.closeHD();
  }
  {
    // Given a column count: refused with the same status and no message.
    LogCapture log;
    PinOutMetaData meta = metaOf("K");
    CItemHDReader r(&meta, false);
    (void)r.init(nullptr, file, 1, 1, false, false);
    EXPECT_EQ(r.readFromHD(), nullptr);
    EXPECT_EQ(r.readStatus, 5);
    EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
    r.closeHD();
  }
}

TEST(TubWriterLayout, TwoUncompressedRowsAreByteExact) {
  const QString file = makeTempDir() + "/two.tub_tarvelin";
  TwoRows rows;
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(file, nullptr, 1, 1, QString()));
  // first and second hand out the same OneRow, so the writer must have taken over the values of
  // the first row before the second call changes it. If it kept pointers, the byte comparison
  // below would fail.
  ASSERT_TRUE(w.writeToHD(rows.first()));
  ASSERT_TRUE(w.writeToHD(rows.second()));
  EXPECT_EQ(w.rowCount(), 2u);
  EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  // Compared as hex strings so that a failure prints readable bytes.
  EXPECT_EQ(readFile(file).toHex().toStdString(), twoRowsFile(true).toHex().toStdString());

  CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
  (void)r.init(nullptr, file, -1, 1, false, false);
  // A second set of rows serves as expectation, independent of the one handed to the writer.
  TwoRows expect;
  QString why;
  const OneRow* got = r.readFromHD();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(sameValues(got, expect.first(), "KFU", &why)) << why.toStdString();
  EXPECT_EQ(got->colName(2), "u");
  got = r.readFromHD();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(sameValues(got, expect.second(), "KFU", &why)) << why.toStdString();
  // The end is a null row with status 0, which tells it from a failure, and asking again after the
  // end must give null once more.
  EXPECT_EQ(r.readFromHD(), nullptr);
  EXPECT_EQ(r.readStatus, 0);
  EXPECT_EQ(r.completion(), 1.0f);
  EXPECT_EQ(r.readFromHD(), nullptr);
  r.closeHD();
}

TEST(TubWriterLayout, StreamThatCannotSeekEndsWithTrailer) {
  QByteArray mem;
  TwoRows rows;
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(new MemoryWriteFile(&mem, false), "mem", nullptr, 2, 1));
  ASSERT_TRUE(w.writeToHD(rows.first()));
  ASSERT_TRUE(w.writeToHD(rows.second()));
  EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  EXPECT_EQ(mem.toHex().toStdString(), twoRowsFile(false).toHex().toStdString());

  // Readable as complete, whether the reader takes the metadata from the file or not.
  const QString file = makeTempDir() + "/trailer.tub_tarvelin";
  // The reader works on files, so the bytes from memory are written out first.
  ASSERT_TRUE(testsupport::writeFile(file, mem));
  for (bool fromFile : {true, false}) {
    PinOutMetaData meta = metaOf("KFU");
    CItemHDReader r(&meta, fromFile);
    (void)r.init(nullptr, file, fromFile ? -1 : 3, 1, false, false);
    int n = 0;
    while (r.readFromHD()) ++n;
    EXPECT_EQ(n, 2) << fromFile;
    EXPECT_EQ(r.readStatus, 0) << fromFile;
    r.closeHD();
  }
}

TEST(TubWriterLayout, IndexFileListsBlocksAndEnd) {
  const QString dir = makeTempDir();
  const QString file = dir + "/indexed.tub_tarvelin";
  const QString index = dir + "/indexed.idx";
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;  // blocks of 20 bytes per column: many blocks
  PinOutMetaData meta = metaOf("KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK");
  RowMaker maker(&meta, "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK");
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(file, &gp, 3, 0, index));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.writeToHD(maker.make(i)));
  EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);

  const QByteArray idx = readFile(index);
  const QByteArray data = readFile(file);
  // The end block is 12 bytes of header and the 4-byte mark, the last 16 bytes of the file.
  const int before = data.size() - 16;  // the end block
  // Length 14 takes in the terminating zero after the 13 letters.
  QByteArray head("TarvelinIndex", 14);
  // The index names the data file by its path without the last four characters, in UTF-16 with a
  // two-byte zero at the end.
  const QString stem = file.left(file.size() - 4);
  head.append(reinterpret_cast<const char*>(stem.utf16()), stem.size() * 2);
  head.append(2, '\0');
  ASSERT_TRUE(idx.startsWith(head));
  // Buffer: 2000 bytes (20 per column), raised for the metadata; rows of 400 bytes.
  const int bufferSize = int(get32(data, tub::kOffBufferSize));
  // Rows are not split, so the division rounds down here and up for the blocks. A buffer of 2400
  // bytes would hold 6 rows, and 50 rows would need 9 blocks, the last one with 2.
  const int perBlock = bufferSize / 400;
  const int blocks = (50 + perBlock - 1) / perBlock;
  // 16 bytes per block, then 16 for the end entry and 16 of FF that close the index.
  ASSERT_EQ(idx.size(), head.size() + 16 * blocks + 32);
  int at = head.size();
  for (int b = 0; b < blocks; ++b, at += 16) {
    const uint32_t firstRow = get32(idx, at);
    const uint32_t offset = get32(idx, at + 8);
    EXPECT_EQ(firstRow, uint32_t(b * perBlock));
    // The offset names the block header, whose first-row field agrees.
    EXPECT_EQ(get32(data, int(offset)), firstRow);
  }
  // The end entry holds the plain row count, 50, while the end block it points to holds 51.
  EXPECT_EQ(get32(idx, at), 50u);
  EXPECT_EQ(get32(idx, at + 8), uint32_t(before));
  EXPECT_EQ(idx.mid(at + 16), QByteArray(16, char(0xFF)));
  EXPECT_EQ(get32(data, int(before)), 51u);
}

// Syncs (made) and write-back starts (only counted) of local files.
std::atomic<int> syncCalls{0}, writeBackCalls{0};
// Passes the call on to fsync, so the close still gets a real result. The counters are atomic
// because hooks can run on the writer threads.
int countedSync(int fd) {
  ++syncCalls;
  return fsync(fd);
}
// Reports success without touching the file; the test needs the number of calls, not their effect.
int countedWriteBack(int fd) {
  ++writeBackCalls;
  return 0;
}

// The writer threads start the write-back of every block they write; the data file and its
// index are each synced once, at the close.
TEST(TubWriterLayout, EachBlockStartsItsWriteBackAndTheCloseSyncsOnce) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    const QString dir = makeTempDir();
    GlobalParameters gp;
    gp.minBufferSizeHDCache = 0;
    PinOutMetaData meta = metaOf("KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK");
    RowMaker maker(&meta, "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK");
    // The counters and hooks are shared by the whole process: the counters start from zero in each
    // round, and the hooks are taken out after the close so that other tests are not counted.
    syncCalls = writeBackCalls = 0;
    MyWriteFileLocal::setSyncHooks(&countedSync, &countedWriteBack);
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(dir + "/f.tub_tarvelin", &gp, threads, 0, dir + "/f.idx"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.writeToHD(maker.make(i)));
    EXPECT_EQ(syncCalls.load(), 0);
    EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);
    MyWriteFileLocal::setSyncHooks(nullptr, nullptr);
    EXPECT_EQ(syncCalls.load(), 2);
    // Rows of 200 bytes in small blocks (20 bytes per column, raised for the metadata): each
    // block started in the data file and in the index, and the header once.
    const int perBlock = int(get32(readFile(dir + "/f.tub_tarvelin"), tub::kOffBufferSize)) / 200;
    // A row is 50 keys of 4 bytes. A buffer of 2000 bytes would hold 10 rows, giving 20 blocks and
    // 2 * 20 + 1 = 41 write-back calls.
    const int blocks = (200 + perBlock - 1) / perBlock;
    // Makes sure there are enough blocks for the count below to show one start per block.
    EXPECT_GE(blocks, 10);
    EXPECT_EQ(writeBackCalls.load(), 2 * blocks + 1);
  }
}

TEST(TubWriterLayout, RowThatDoesNotFitMovesWholeToTheNextBlock) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;
  std::string types(100, 'U');
  PinOutMetaData meta = metaOf(types.c_str());
  RowBuffer arena;
  OneRow row(&meta);
  row.setNumberOfColumns(100);
  // Eight characters take one length byte and 16 bytes of UTF-16. A row is thus 1700 bytes, and
  // two rows (3400) cannot share a buffer of 2000.
  for (int c = 0; c < 100; ++c) row.setColAsString(c, &arena, QStringLiteral("12345678"));  // 17 bytes
  QByteArray mem;
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(new MemoryWriteFile(&mem, true), "mem", &gp, 1, 1));
  ASSERT_TRUE(w.writeToHD(&row));
  ASSERT_TRUE(w.writeToHD(&row));
  (void)w.closeHD(GlobalParameters::Complete);
  const int headerLength = int(get32(mem, tub::kOffHeaderLength));
  EXPECT_EQ(get32(mem, tub::kOffBufferSize), 2000u);
  EXPECT_EQ(get32(mem, headerLength + 4), 1700u);  // the first block ends after the first row
  // The next block header follows 12 bytes of header and 1700 of data later. Its first row is 1,
  // as rows count from 0.
  EXPECT_EQ(get32(mem, headerLength + 12 + 1700), 1u);
  EXPECT_EQ(get32(mem, headerLength + 12 + 1700 + 4), 1700u);
}

TEST(TubWriterLayout, RowLargerThanABlockIsRefused) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;
  PinOutMetaData meta = metaOf("KU");
  RowBuffer arena;
  OneRow row(&meta);
  row.setNumberOfColumns(2);
  row.setColAsKey(0, &arena, 5);
  // 1,200,000 characters of two bytes each; the message rounds the 2.4 MB up to 3.
  row.setColAsString(1, &arena, QString(1200000, QChar('x')));  // 2.4 MB
  const QString file = makeTempDir() + "/big.tub_tarvelin";
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(file, &gp, 1, 0, QString()));
  LogCapture log;
  EXPECT_FALSE(w.writeToHD(&row));
  EXPECT_TRUE(log.contains("\nERROR: HD cache write buffer is to small: Enlarge to at least 3 MB")) << log.all().toStdString();
  // A refused row must leave the writer usable. Column 0 still holds its key, so replacing the
  // text is enough to make a row that fits.
  row.setColAsString(1, &arena, QStringLiteral("small"));
  EXPECT_TRUE(w.writeToHD(&row));
  EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
  (void)r.init(nullptr, file, -1, 1, false, false);
  int n = 0;
  while (r.readFromHD()) ++n;
  // One row: the refused one left nothing in the file.
  EXPECT_EQ(n, 1);
  r.closeHD();
}

TEST(TubWriterPreview, BlockListEndsWithTheEndEntry) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;
  PinOutMetaData meta = metaOf("KFU");
  // The table has columns 0 to 2. The descending sort on column 2 gives the mark [1Z] in the
  // display names; the entry for column 7 matches no column and must leave no trace there.
  meta.sortInfos = {SortInfos(2, SortInfos::TextDescending), SortInfos(7, SortInfos::TextAscending)};
  RowMaker maker(&meta, "KFU");
  PinOutDataPreview preview(nullptr, 0);
  QByteArray mem;
  CItemHDWriter w;
  w.setPoDP(&preview);
  ASSERT_TRUE(w.openHD(new MemoryWriteFile(&mem, true), "mem", &gp, 2, 0));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.writeToHD(maker.make(i)));
  EXPECT_EQ(preview.complete, 0);
  (void)w.closeHD(GlobalParameters::Complete);
  // At least two data blocks besides the end entry, so the offsets below are checked on more than
  // one.
  ASSERT_GE(preview.blocks.size(), 3);
  const PreviewBlock last = preview.blocks.last();
  // The end entry mirrors the end block: length 0 and row count plus one, 301 for 300 rows.
  EXPECT_EQ(last.length, 0u);
  EXPECT_EQ(last.firstRow, 301u);
  EXPECT_EQ(get32(mem, int(last.offset)), 301u);
  EXPECT_EQ(preview.complete, 1);
  EXPECT_EQ(preview.magic, tub::kMagic);
  // Stops before the end entry, which was checked above. Each offset must lead to a block header
  // with the same first row.
  for (int b = 0; b + 1 < preview.blocks.size(); ++b)
    EXPECT_EQ(get32(mem, int(preview.blocks[b].offset)), uint32_t(preview.blocks[b].firstRow));
  EXPECT_EQ(preview.displayNames, (QVector<QString>{"c0", "c1", "[1Z] c2"}));
}

TEST(TubWriterFailures, FinishingWritesThatFailLeaveTheFileIncomplete) {
  struct Case {
    const char* name;
    bool seekable;
    bool failSeek;
    bool failClose;
    // The limit of 90 set for this lies past the 83 bytes of header and block and below the 95
    // that the end block's 12-byte header alone would reach.
    bool endWrite;  // fail the end block write
  };
  const Case cases[] = {
      {"seek refused", true, true, false, false},
      {"close fails", true, false, true, false},
      {"end block fails", true, false, false, true},
      {"trailer close fails", false, false, true, false},
      {"end block fails, no seek", false, false, false, true},
  };
  for (const Case& c : cases) {
    QByteArray mem;
    TwoRows rows;
    // The pointer is kept to make the stream fail after the open; it is not used again once
    // closeHD has been called.
    auto* stream = new MemoryWriteFile(&mem, c.seekable);
    stream->failSeek = c.failSeek;
    stream->failClose = c.failClose;
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(stream, "failing", nullptr, 1, 1));
    ASSERT_TRUE(w.writeToHD(rows.first()));
    // Header (54 bytes) and the block (12 + 17) go through; the end block does not.
    if (c.endWrite) stream->failAt = 90;
    LogCapture log;
    EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 1) << c.name;
    EXPECT_TRUE(log.contains("ERROR: Cannot finish file 'failing': it is left incomplete.")) << c.name;
    // A close that fails after the header was marked can only be reported.
    if (!c.failClose) EXPECT_EQ(uint8_t(mem[4]), 0) << c.name;
  }
}

// A flush that fails may leave the header's bytes short of storage: the file is not finished as
// complete. A stream that cannot seek has nothing of its own to push and answers 1 anyway.
TEST(TubWriterFailures, AFailedFlushLeavesTheFileIncomplete) {
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    QByteArray mem;
    TwoRows rows;
    auto* stream = new MemoryWriteFile(&mem, seekable);
    stream->failFlush = true;
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(stream, "unflushed", nullptr, 1, 1));
    ASSERT_TRUE(w.writeToHD(rows.first()));
    LogCapture log;
    EXPECT_EQ(w.closeHD(GlobalParameters::Complete), seekable ? 1 : 0);
    EXPECT_EQ(log.contains("ERROR: Cannot finish file 'unflushed': it is left incomplete."), seekable);
    // Checked for the seekable form alone: in the other one this byte is 0 even in a complete
    // file.
    if (seekable) EXPECT_EQ(uint8_t(mem[4]), 0);
  }
}

// Beyond the file-size limit there is room on the disk: the file fails at its close with the
// writer's message and the process goes on. Without writer threads the block is written on the
// calling thread, so the row that finds the failure is known.
TEST(TubWriterFailures, ABlockBeyondTheFileSizeLimitFailsTheFileNotTheProcess) {
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    GlobalParameters gp;
    gp.minBufferSizeHDCache = 0;
    PinOutMetaData meta = metaOf("KFU");
    RowMaker rows(&meta, "KFU");
    QByteArray mem;
    auto* stream = new MemoryWriteFile(&mem, true);
    stream->failAt = 5000;
    // EFBIG is what makes this a failure of the file. The death test below refuses writes without
    // setting errno, and there the process ends.
    stream->failErrno = EFBIG;
    CItemHDWriter w;
    ASSERT_TRUE(w.openHD(stream, "limited", &gp, threads, 0));
    // Stops at the first refused row. With writer threads the refusal may come later than the
    // failed write, so the count is checked for 0 threads only.
    uint64_t written = 0;
    while (written < 20000 && w.writeToHD(rows.make(written))) ++written;
    if (threads == 0) EXPECT_LT(written, 20000u);
    LogCapture log;
    EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 1);
    EXPECT_TRUE(log.contains("ERROR: Cannot finish file 'limited': it is left incomplete.")) << log.all().toStdString();
    // The stream refuses a write as a whole before it grows the array, so no part of the failing
    // block is stored.
    EXPECT_LE(mem.size(), 5000);
    EXPECT_EQ(uint8_t(mem[4]), 0);
  }
}

TEST(TubWriterFailuresDeathTest, BlockThatCannotBeWrittenEndsTheProcessWith99) {
  // The threadsafe style runs the test program anew for the child instead of going on in a plain
  // fork, which matters as the writer uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The header takes 54 bytes, and a block header would already reach 66, beyond the limit of 60.
  // If the writer did not end the process, _Exit(0) would give the wrong code and fail the test.
  EXPECT_EXIT(
      {
        QByteArray mem;
        TwoRows rows;
        auto* stream = new MemoryWriteFile(&mem, true);
        stream->failAt = 60;  // the header fits, the first block does not
        CItemHDWriter w;
        (void)w.openHD(stream, "full.tub_tarvelin", nullptr, 2, 0);
        (void)w.writeToHD(rows.first());
        (void)w.closeHD(GlobalParameters::Complete);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(99), "");
  // Here the process must end without a closeHD: the child reaches _Exit(0) right after the first
  // row.
  EXPECT_EXIT(
      {
        QByteArray mem;
        TwoRows rows;
        auto* stream = new MemoryWriteFile(&mem, true);
        stream->failAt = 10;  // not even the header
        CItemHDWriter w;
        (void)w.openHD(stream, "full.tub_tarvelin", nullptr, 1, 0);
        (void)w.writeToHD(rows.first());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(99), "");
}

TEST(TubWriterFailures, MissingFolderIsNotOpened) {
  CItemHDWriter w;
  EXPECT_FALSE(w.openHD(makeTempDir() + "/no/such/folder/x.tub_tarvelin", nullptr, 1, 0, QString()));
  EXPECT_FALSE(w.isOpen());
  const QString dir = makeTempDir();
  // The data file could be created here, but not its index. The open must then fail as a whole and
  // leave the writer closed.
  EXPECT_FALSE(w.openHD(dir + "/x.tub_tarvelin", nullptr, 1, 0, dir + "/no/such/x.idx"));
  EXPECT_FALSE(w.isOpen());
}

}  // namespace

namespace {

TEST(TubWriterFiles, FreshFileReplacesAPlantedLinkAndIsPrivate) {
  const QString dir = makeTempDir();
  const QString target = dir + "/elsewhere";
  ASSERT_TRUE(testsupport::writeFile(target, "keep"));
  const QString file = dir + "/pin.tub_tarvelin";
  // Puts a link to target at the path the writer is about to use. An ordinary open would follow it
  // and overwrite the file behind it.
  ASSERT_TRUE(QFile::link(target, file));
  TwoRows rows;
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(file, nullptr, 1, 1, QString(), CItemHDWriter::Creation::FreshPrivate));
  ASSERT_TRUE(w.writeToHD(rows.first()));
  EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  // The old content shows that nothing was written through the link; the next check shows that the
  // link itself gave way to a regular file.
  EXPECT_EQ(readFile(target), QByteArray("keep"));
  EXPECT_FALSE(QFileInfo(file).isSymLink());
  // The mask keeps the read and write rights of group and others, and none of them may be set.
  EXPECT_EQ(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());
  EXPECT_EQ(uint8_t(readFile(file)[4]), 1);
}

}  // namespace
