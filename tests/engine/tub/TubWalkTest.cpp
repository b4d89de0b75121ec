// The walk over a Tub file's block headers that decides whether a kept file is whole: files
// of both completion forms, whole and damaged, and the complete byte.

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/GlobalParameters.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CItemHDWriter.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/TubWalk.h"
#include "fileaccess/MyReadFile.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/tub/TubTestSupport.h"

using namespace tubtest;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// One letter per column, as metaOf reads them: K takes 4 bytes, F 8 and U a text of varying
// length. The three columns are what the walk has to report for a whole file.
const char* const kTypes = "KFU";
constexpr int kRows = 3000;

// A table of small blocks, written on a stream that can seek (end mark) or cannot (trailer).
QByteArray table(bool seekable) {
  GlobalParameters gp;
  gp.minBufferSizeHDCache = 0;  // blocks of a few hundred bytes
  PinOutMetaData meta = metaOf(kTypes);
  RowMaker maker(&meta, kTypes);
  // The stream writes into this array by pointer, so the array must outlive the writing; closeHD
  // runs before it is returned.
  QByteArray mem;
  CItemHDWriter w;
  EXPECT_TRUE(w.openHD(new MemoryWriteFile(&mem, seekable), "mem", &gp, 2, 0));
  for (int i = 0; i < kRows; ++i) EXPECT_TRUE(w.writeToHD(maker.make(uint64_t(i))));
  EXPECT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  return mem;
}

// One data block as found in an undamaged file. at is the offset of its 12-byte header (first row,
// data length, checksum), so the data starts at at + 12, and length counts the data without that
// header.
struct Block {
  int at;
  uint32_t firstRow;
  uint32_t length;
};

// Follows the length fields from the end of the file header: a block at 54 with 29 bytes of data
// puts the next one at 54 + 12 + 29 = 95. A zero length ends the list, so the end block is not in
// it. It trusts the lengths and therefore must see the bytes before they are damaged.
std::vector<Block> blocksOf(const QByteArray& f) {
  std::vector<Block> out;
  int at = int(get32(f, tub::kOffHeaderLength));
  while (at + 12 <= f.size() && get32(f, at + 4) != 0) {
    out.push_back(Block{at, get32(f, at), get32(f, at + 4)});
    at += 12 + int(get32(f, at + 4));
  }
  return out;
}

// Overwrites four bytes in place, so the file keeps its size and the other fields stay where
// blocksOf found them.
void set32(QByteArray* f, int at, uint32_t v) { tub::putU32(reinterpret_cast<unsigned char*>(f->data() + at), v); }

// A null damage leaves the file as written. blockAtFault counts in the list taken before the
// damage and is read for Damaged alone; the 0 in other cases has no meaning.
struct WalkCase {
  const char* name;
  bool seekable;
  std::function<void(QByteArray*, const std::vector<Block>&)> damage;
  tub::WalkResult result;
  int blockAtFault;  // Damaged: index of the block reported, -1 the last
};

// Lets googletest print the name of a failing case instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const WalkCase& c) { return os << c.name; }

// The walk reads through MyReadFile, so the bytes go to a file in a temporary folder first. The
// report is a copy and stays valid after the file object is deleted.
tub::WalkReport walkBytes(const QByteArray& bytes) {
  const QString file = makeTempDir() + QStringLiteral("/t.tub_tarvelin");
  EXPECT_TRUE(writeFile(file, bytes));
  MyReadFile* f = MyReadFile::newMyReadFile(nullptr, file, false, false);
  EXPECT_NE(f, nullptr);
  const tub::WalkReport r = tub::walkBlocks(f);
  delete f;
  return r;
}

class TubWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(TubWalk, FindsWhatIsWrong) {
  const WalkCase& c = GetParam();
  QByteArray bytes = table(c.seekable);
  // Taken before the damage: a changed length field would lead blocksOf astray, and the expected
  // first row must be the original one.
  const std::vector<Block> blocks = blocksOf(bytes);
  // The cases reach up to index 3 and to the last block; five blocks keep these apart.
  ASSERT_GE(blocks.size(), 5u);
  if (c.damage) c.damage(&bytes, blocks);
  const tub::WalkReport r = walkBytes(bytes);
  EXPECT_EQ(int(r.result), int(c.result));
  if (c.result == tub::WalkResult::Whole) EXPECT_EQ(r.columns, 3);
  if (c.result == tub::WalkResult::Damaged) {
    // With 5 blocks, -1 becomes index 4.
    const Block& b = blocks[size_t(c.blockAtFault < 0 ? int(blocks.size()) - 1 : c.blockAtFault)];
    EXPECT_EQ(r.firstRow, b.firstRow);
  }
}

using R = tub::WalkResult;
using Blocks = const std::vector<Block>&;

// A wrong length or row number is charged to the block before the place where the numbering
// breaks: giving block 2 the first row of block 1 reports block 1, and a misnumbered end block
// reports the last data block. The end block starts 16 bytes before the end in the seekable form,
// 12 for its header and 4 for the mark. Cutting the mark or a block gives Truncated, but a cut
// trailer gives Incomplete, since the header of that form holds a zero complete byte.
INSTANTIATE_TEST_SUITE_P(
    Files, TubWalk,
    testing::Values(
        WalkCase{"end_mark_whole", true, nullptr, R::Whole, 0},
        WalkCase{"trailer_whole", false, nullptr, R::Whole, 0},
        // Checksums are the reader's: the walk does not decode.
        WalkCase{"data_byte_flipped", true, [](QByteArray* f, Blocks b) { (*f)[b[2].at + 20] = char((*f)[b[2].at + 20] ^ 1); },
                 R::Whole, 0},
        WalkCase{"length_zero", true, [](QByteArray* f, Blocks b) { set32(f, b[2].at + 4, 0); }, R::Damaged, 2},
        WalkCase{"length_zero_trailer", false, [](QByteArray* f, Blocks b) { set32(f, b[1].at + 4, 0); }, R::Damaged, 1},
        WalkCase{"length_plus_one", true, [](QByteArray* f, Blocks b) { set32(f, b[3].at + 4, b[3].length + 1); },
                 R::Damaged, 3},
        WalkCase{"length_minus_one_trailer", false,
                 [](QByteArray* f, Blocks b) { set32(f, b[0].at + 4, b[0].length - 1); }, R::Damaged, 0},
        WalkCase{"last_length_huge", true, [](QByteArray* f, Blocks b) { set32(f, b.back().at + 4, 0xFFFFFFF0u); },
                 R::Damaged, -1},
        WalkCase{"rows_out_of_order", true, [](QByteArray* f, Blocks b) { set32(f, b[2].at, b[1].firstRow); },
                 R::Damaged, 1},
        WalkCase{"end_block_misnumbered", true,
                 [](QByteArray* f, Blocks b) { set32(f, f->size() - 16, b.back().firstRow); }, R::Damaged, -1},
        WalkCase{"end_mark_cut", true, [](QByteArray* f, Blocks) { f->chop(1); }, R::Truncated, 0},
        WalkCase{"cut_inside_block", true, [](QByteArray* f, Blocks b) { f->truncate(b[2].at + 30); }, R::Truncated, 0},
        // Without its trailer a file of an unseekable stream is not marked complete.
        WalkCase{"trailer_cut", false, [](QByteArray* f, Blocks) { f->chop(3); }, R::Incomplete, 0},
        WalkCase{"not_marked", true, [](QByteArray* f, Blocks) { (*f)[tub::kOffComplete] = 0; }, R::Incomplete, 0},
        WalkCase{"marked_two", true, [](QByteArray* f, Blocks) { (*f)[tub::kOffComplete] = 2; }, R::Whole, 0},
        WalkCase{"bad_magic", true, [](QByteArray* f, Blocks) { (*f)[0] = 'x'; }, R::BadHeader, 0}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(TubWalkForms, EmptyFormIsWholeWithoutColumns) {
  QByteArray mem;
  CItemHDWriter w;
  ASSERT_TRUE(w.openHD(new MemoryWriteFile(&mem, true), "mem", nullptr, 1, 0));
  ASSERT_EQ(w.closeHD(GlobalParameters::Complete), 0);
  // Without a row the close writes the short form, which has neither blocks nor column data; hence
  // the column count of 0 below.
  ASSERT_EQ(mem.size(), tub::kEmptyFileSize);
  const tub::WalkReport r = walkBytes(mem);
  EXPECT_EQ(int(r.result), int(tub::WalkResult::Whole));
  EXPECT_EQ(r.columns, 0);
}

// Any complete byte but 0 says complete, for every reader of the header alike.
TEST(TubWalkForms, AnyCompleteByteButZeroReadsEveryRow) {
  QByteArray bytes = table(true);
  bytes[tub::kOffComplete] = 7;
  const QString file = makeTempDir() + QStringLiteral("/seven.tub_tarvelin");
  ASSERT_TRUE(writeFile(file, bytes));
  MyReadFile* f = MyReadFile::newMyReadFile(nullptr, file, false, false);
  ASSERT_NE(f, nullptr);
  // False from testMeta and 0 from readMeta are the answers for a header that is accepted.
  EXPECT_FALSE(CItemHDReader::testMeta(f));
  PinOutMetaData meta;
  OneRow row(&meta);
  EXPECT_EQ(CItemHDReader::readMeta(f, &row, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
            0);
  delete f;
  // Once with the columns given by the caller and their count of 3, once with -1 and the metadata
  // taken from the file; the two paths must judge the complete byte alike.
  for (bool givenColumns : {false, true}) {
    PinOutMetaData given = metaOf(kTypes);
    CItemHDReader r(givenColumns ? &given : nullptr, !givenColumns);
    r.init(nullptr, file, givenColumns ? 3 : -1, 1, false, false);
    int rows = 0;
    while (r.readFromHD() != nullptr) ++rows;
    EXPECT_EQ(rows, kRows) << givenColumns;
    // A null row ends the loop after a failure too, so the status has to confirm a regular end.
    EXPECT_EQ(r.readStatus.load(), 0);
    r.closeHD();
  }
}

}  // namespace
