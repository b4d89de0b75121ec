/*
 * Packs rows into one block of bytes and checks layout, sizes and reading back. An init call first
 * fixes which columns are packed and in what order; sizing, writing, reading and skipping then
 * follow that plan. The block holds the 4-byte keys, then the 8-byte floats, then the texts with
 * their length prefix, and reading sets pointers into the block. Most tests share one example row
 * of 22 bytes. The checked variants also take the end of the block and return null when the row
 * does not fit in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/model/BufferWriter.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/model/RowFixtures.h"

using rowfixtures::bytesOf;
using rowfixtures::metaOf;

namespace {

// The row U,K,F,U,K = ("ab", 7, 2.0, null text, missing key).
struct ExampleRow {
  // Declared before the row, which is built with its address. The types must be there before the
  // values are set, since setNull picks the cell by column type.
  PinOutMetaData meta = metaOf("UKFUK");
  RowBuffer rb;
  OneRow row{&meta};
  ExampleRow() {
    row.setNumberOfColumns(5);
    row.setColAsString(0, &rb, QStringLiteral("ab"));
    row.setColAsKey(1, &rb, 7);
    row.setColAsDouble(2, &rb, 2.0);
    row.setNull(3);
    row.setNull(4);
  }
};

// Bytes 0-3 are key 7 of column 1, 4-7 the missing key of column 4, 8-15 the double 2.0, 16-20
// "ab" and 21 the null text. A text prefix holds the number of units plus one, seven bits per
// byte, with the high bit on its last byte: 0x83 is 3, so two units follow; 0x80 is 0, the null
// text.
const std::vector<unsigned char> kExamplePacked = {0x07, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
                                                   0x83, 0x61, 0x00, 0x62, 0x00, 0x80};

TEST(BufferWriterPacking, ExampleRowLayoutAndBytes) {
  ExampleRow ex;
  BufferWriter w;
  w.init(&ex.row);
  EXPECT_EQ(w.nKey(), 2);
  EXPECT_EQ(w.nFloat(), 1);
  EXPECT_EQ(w.nText(), 2);
  // Two keys of 4 bytes and one float of 8. The texts add 5 and 1, which gives the 22 below.
  EXPECT_EQ(w.fixedSize(), 16);
  EXPECT_EQ(w.ncol(), 5);
  const unsigned char* const* cols = ex.row.getAllColForRead();
  ASSERT_EQ(w.memRowSize(cols), 22);
  unsigned char out[32];
  // The filler shows any byte written behind the row.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(w.writeInBufferDefault(cols, out), out + 22);
  EXPECT_EQ(bytesOf(out, 22), kExamplePacked);
  EXPECT_EQ(out[22], 0xEE);
  EXPECT_EQ(w.skipBuffer(out), out + 22);

  // The reading row needs the same column types, because the block itself does not store them.
  PinOutMetaData meta2 = ex.meta;
  OneRow back(&meta2);
  back.setNumberOfColumns(5);
  EXPECT_EQ(w.readFromBuffer(back.getAllColForWrite(), out), out + 22);
  unsigned short buf[32];
  EXPECT_EQ(back.col(0, buf), QStringLiteral("ab"));
  bool ok;
  EXPECT_EQ(back.colAsKey(1, &ok), 7u);
  EXPECT_EQ(back.colAsDouble(2, &ok), 2.0);
  EXPECT_TRUE(back.col(3, buf).isNull());
  EXPECT_EQ(back.colAsKey(4, &ok), kMissingKey);
  // The values are read in place, not copied.
  EXPECT_EQ(back.getAllColForRead()[1], out);
  EXPECT_EQ(back.getAllColForRead()[4], out + 4);
  EXPECT_EQ(back.getAllColForRead()[3], out + 21);
}

// The bounded pack gives the same bytes when the room suffices and refuses any shorter room,
// whichever part of the row (fixed part, first text, last text) is the one left out.
TEST(BufferWriterPacking, BoundedPackFitsExactlyOrRefuses) {
  ExampleRow ex;
  BufferWriter w;
  w.init(&ex.row);
  const unsigned char* const* cols = ex.row.getAllColForRead();
  // 22 fits exactly and 40 leaves spare room. 21 lacks the last text, 20 and 16 cut the first one,
  // and 15 and 0 are too short for the 16 fixed bytes.
  for (int room : {22, 40, 21, 20, 16, 15, 0}) {
    SCOPED_TRACE(room);
    unsigned char out[48];
    std::memset(out, 0xEE, sizeof out);
    unsigned char* end = w.writeInBufferBounded(cols, out, out + room);
    if (room >= 22) {
      EXPECT_EQ(end, out + 22);
      EXPECT_EQ(bytesOf(out, 22), kExamplePacked);
    } else {
      // What a refused pack leaves before the given end is not checked, so callers cannot count on
      // those bytes being unchanged.
      EXPECT_EQ(end, nullptr);
    }
    // Nothing is ever written at or past the end given.
    for (int i = std::max(room, 22); i < int(sizeof out); ++i) EXPECT_EQ(out[i], 0xEE);
    for (int i = room; i < 22 && room < 22; ++i) EXPECT_EQ(out[i], 0xEE);
  }
}

TEST(BufferWriterPacking, SlotOrderAndIndexOf) {
  ExampleRow ex;
  BufferWriter w;
  w.init(&ex.row);
  // Slot 0 of a group holds its last column.
  EXPECT_EQ(w.columnOfSlot(0), 4);
  // Keys take slots 0 and 1, the float slot 2 and the texts slots 3 and 4. Slots run backwards
  // within a group, while the bytes of the block run in column order.
  EXPECT_EQ(w.columnOfSlot(1), 1);
  EXPECT_EQ(w.columnOfSlot(2), 2);
  EXPECT_EQ(w.columnOfSlot(3), 3);
  EXPECT_EQ(w.columnOfSlot(4), 0);
  EXPECT_EQ(w.indexOf(1), w.nKey() - 1);
  EXPECT_EQ(w.indexOf(0), 4);
  // A column that is not packed has no slot.
  EXPECT_EQ(w.indexOf(9), -1);
}

// With no metadata there is no fixed part: "a" takes 3 bytes, the null text 1 and "bc" 5.
TEST(BufferWriterPacking, RowWithoutTypesPacksEveryColumnAsText) {
  RowBuffer rb;
  OneRow row(nullptr);
  row.setNumberOfColumns(3);
  row.setColAsString(0, &rb, QStringLiteral("a"));
  row.setColAsString(1, &rb, QString());
  row.setColAsString(2, &rb, QStringLiteral("bc"));
  BufferWriter w;
  w.init(&row);
  EXPECT_EQ(w.fixedSize(), 0);
  EXPECT_EQ(w.nText(), 3);
  unsigned char out[16];
  unsigned char* end = w.writeInBuffer(row.getAllColForRead(), out);
  EXPECT_EQ(bytesOf(out, end - out),
            (std::vector<unsigned char>{0x82, 'a', 0, 0x80, 0x83, 'b', 0, 'c', 0}));
}

TEST(BufferWriterPacking, ListVariantsFollowListOrder) {
  ExampleRow ex;
  const unsigned char* const* cols = ex.row.getAllColForRead();
  unsigned char out[32];
  // Both variants write key 4 before key 1, as listed, but differ in where reading puts the
  // pointers. After init they are indexed by column number, after initForAggr by place in the
  // list.
  struct Case {
    const char* name;
    bool aggr;
    std::vector<int> readPointers;  // pointers readFromBuffer sets, key 4 then key 1
  } cases[] = {{"init", false, {4, 1}}, {"initForAggr", true, {0, 1}}};
  for (const Case& c : cases) {
    BufferWriter w;
    EXPECT_EQ(c.aggr ? w.initForAggr(&ex.row, {4, 1}) : w.init(&ex.row, QVector<int>{4, 1}), 0);
    EXPECT_EQ(w.writeInBuffer(cols, out), out + 8) << c.name;
    EXPECT_EQ(bytesOf(out, 8), (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}));
    unsigned char* ptrs[5] = {};
    w.readFromBuffer(ptrs, out);
    EXPECT_EQ(ptrs[c.readPointers[0]], out) << c.name;
    EXPECT_EQ(ptrs[c.readPointers[1]], out + 4) << c.name;
  }
}

TEST(BufferWriterPacking, SkippingAColumn) {
  ExampleRow ex;
  BufferWriter w;
  QVector<int> map;
  // Packs all columns but number 2. The map gives the source column of each rank, and without the
  // 8 bytes of the float the row shrinks from 22 to 14.
  w.init(&ex.row, 2, &map);
  EXPECT_EQ(map, (QVector<int>{0, 1, 3, 4}));
  EXPECT_EQ(w.nFloat(), 0);
  unsigned char out[32];
  unsigned char* end = w.writeInBuffer(ex.row.getAllColForRead(), out);
  EXPECT_EQ(end - out, 14);
  unsigned char* ptrs[4] = {};
  EXPECT_EQ(w.readFromBuffer(ptrs, out), end);
  // Pointers are ranks among the packed columns: 0 "ab", 1 key 7, 2 null, 3 missing key.
  EXPECT_EQ(readKey(ptrs[1]), 7u);
  EXPECT_EQ(readKey(ptrs[3]), kMissingKey);
  EXPECT_EQ(qStringFromBytes(ptrs[0]), QStringLiteral("ab"));
  EXPECT_EQ(ptrs[2][0], 0x80);
}

// Columns chosen by name are read back by their place in the list: "f" is pointer 0 and "t"
// pointer 1. The size is 8 for the float plus 3 for "x".
TEST(BufferWriterPacking, NamedColumns) {
  PinOutMetaData meta = metaOf("UKF");
  meta.colNames = {QStringLiteral("t"), QStringLiteral("k"), QStringLiteral("f")};
  RowBuffer rb;
  OneRow row(&meta);
  row.setNumberOfColumns(3);
  row.setColAsString(0, &rb, QStringLiteral("x"));
  row.setColAsKey(1, &rb, 3);
  row.setColAsDouble(2, &rb, 1.0);
  BufferWriter w;
  QVector<int> map;
  EXPECT_EQ(w.init(&row, QStringList{"f", "t"}, &map), 0);
  EXPECT_EQ(map, (QVector<int>{2, 0}));
  unsigned char out[16];
  EXPECT_EQ(w.memRowSize(row.getAllColForRead()), 11);
  w.writeInBuffer(row.getAllColForRead(), out);
  unsigned char* ptrs[2] = {};
  w.readFromBuffer(ptrs, out);
  EXPECT_EQ(readDouble(ptrs[0]), 1.0);
  EXPECT_EQ(qStringFromBytes(ptrs[1]), QStringLiteral("x"));

  testsupport::LogCapture log;
  // One unknown name makes the whole call fail with 1 and logs one error that names it.
  EXPECT_EQ(w.init(&row, QStringList{"t", "nope"}, &map), 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Error);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("cannot find column 'nope'"));
}

// Valid columns are 0 to 4. A list with one bad index is refused as a whole: the good index 1
// leaves nothing behind, and ncol stays 0.
TEST(BufferWriterPacking, ColumnIndexOutsideTheRowIsRefused) {
  ExampleRow ex;
  testsupport::LogCapture log;
  BufferWriter w;
  EXPECT_EQ(w.init(&ex.row, QVector<int>{1, 5}), 1);
  EXPECT_EQ(w.initForAggr(&ex.row, {-1}), 1);
  EXPECT_EQ(w.ncol(), 0);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(BufferWriterPacking, TextsAroundTheCopyKernelBoundary) {
  // Copies below 64 bytes take the fixed-size kernels, longer ones copyBytes.
  struct Case {
    int units;
    // Prefix plus two bytes per unit: 31 units give 1 + 62 = 63, the last size below 64, and 32
    // give 65. With 125 units the prefix is still one byte (251), with 126 it takes two (254).
    int encoded;
  } cases[] = {{31, 63}, {0, 1}, {62, 125}, {125, 251}, {126, 254}, {32, 65}};
  for (const Case& c : cases) {
    PinOutMetaData meta = metaOf("UU");
    RowBuffer rb;
    OneRow row(&meta);
    row.setNumberOfColumns(2);
    QString s;
    for (int i = 0; i < c.units; ++i) s.append(QChar(0x263A + i));
    row.setColAsString(0, &rb, s);
    row.setColAsString(1, &rb, QStringLiteral("z"));
    BufferWriter w;
    w.init(&row);
    // The second text "z" adds 3 bytes. It also shows that the text behind a long one is found at
    // the right place.
    ASSERT_EQ(w.memRowSize(row.getAllColForRead()), c.encoded + 3);
    std::vector<unsigned char> out(static_cast<size_t>(c.encoded) + 3 + 1, 0xEE);
    EXPECT_EQ(w.writeInBuffer(row.getAllColForRead(), out.data()), out.data() + c.encoded + 3);
    EXPECT_EQ(out.back(), 0xEE);
    EXPECT_EQ(bytesOf(out.data(), c.encoded), bytesOf(row.getAllColForRead()[0], c.encoded));
    unsigned char* ptrs[2] = {};
    w.readFromBuffer(ptrs, out.data());
    EXPECT_EQ(qStringFromBytes(ptrs[0]), s);
    EXPECT_EQ(qStringFromBytes(ptrs[1]), QStringLiteral("z"));
  }
}

// The prefix 0x20 0x80 reads as 32 + 0 * 128, so 31 units follow. The usual form has a one-byte
// prefix and 63 bytes in all; a size worked out from the unit count alone would drop the last
// byte.
TEST(BufferWriterPacking, NonCanonicalPrefixOfExactly64Bytes) {
  // 31 units behind a two-byte prefix (as the CSV reader may write in place): 64 bytes.
  std::vector<unsigned char> value = {0x20, 0x80};
  for (int i = 0; i < 31; ++i) value.insert(value.end(), {static_cast<unsigned char>('a' + i % 26), 0});
  ASSERT_EQ(value.size(), 64u);
  PinOutMetaData meta = metaOf("KU");
  RowBuffer rb;
  OneRow row(&meta);
  row.setNumberOfColumns(2);
  row.setColAsKey(0, &rb, 1);
  // The row keeps this pointer and does not copy the bytes, so the vector has to outlive its use.
  row.setCol(1, value.data());
  BufferWriter w;
  w.init(&row);
  ASSERT_EQ(w.memRowSize(row.getAllColForRead()), 68);
  std::vector<unsigned char> out(69, 0xEE);
  EXPECT_EQ(w.writeInBuffer(row.getAllColForRead(), out.data()), out.data() + 68);
  EXPECT_EQ(bytesOf(out.data() + 4, 64), value);
  EXPECT_EQ(out[68], 0xEE);
  unsigned char* ptrs[2] = {};
  EXPECT_EQ(w.readFromBufferChecked(ptrs, out.data(), out.data() + 68), out.data() + 68);
  EXPECT_EQ(qStringFromBytes(ptrs[1]).size(), 31);
}

// Both calls write the same bytes and also fill an array of pointers into the block. The first
// array is indexed by column, the second by slot, so the two key entries change places.
TEST(BufferWriterPacking, RepointingVariants) {
  ExampleRow ex;
  BufferWriter w;
  w.init(&ex.row);
  unsigned char out[32];
  unsigned char* byColumn[5] = {};
  w.writeInBuffer(ex.row.getAllColForRead(), byColumn, out);
  EXPECT_EQ(byColumn[1], out);
  EXPECT_EQ(byColumn[4], out + 4);
  EXPECT_EQ(byColumn[2], out + 8);
  EXPECT_EQ(byColumn[0], out + 16);
  EXPECT_EQ(byColumn[3], out + 21);
  unsigned char* bySlot[5] = {};
  w.writeInBufferForTimeTravel(ex.row.getAllColForRead(), bySlot, out);
  // Slot 0 is the last key column (4), slot 1 the first (1).
  EXPECT_EQ(bySlot[1], out);
  EXPECT_EQ(bySlot[0], out + 4);
  EXPECT_EQ(bySlot[2], out + 8);
  EXPECT_EQ(bySlot[4], out + 16);
  EXPECT_EQ(bySlot[3], out + 21);
  EXPECT_EQ(bytesOf(out, 22), kExamplePacked);
}

TEST(BufferWriterCopies, CopiesAreDeep) {
  ExampleRow ex;
  BufferWriter original;
  // Packs key 4 and text 0: 4 + 5 = 9 bytes, read back by rank.
  original.initForAggr(&ex.row, {4, 0});
  auto* copy = new BufferWriter(original);
  BufferWriter assigned;
  assigned = original;
  BufferWriter viaCopyFrom;
  viaCopyFrom.copyFrom(copy);
  // The sources of both copies go away before the copies are used, so an array shared with them
  // would show here.
  original.close();
  delete copy;
  for (const BufferWriter* w : {&assigned, &viaCopyFrom}) {
    EXPECT_EQ(w->nKey(), 1);
    EXPECT_EQ(w->nText(), 1);
    unsigned char out[16];
    EXPECT_EQ(w->writeInBuffer(ex.row.getAllColForRead(), out), out + 9);
    unsigned char* ptrs[2] = {};
    w->readFromBuffer(ptrs, out);
    EXPECT_EQ(ptrs[0], out);
    EXPECT_EQ(ptrs[1], out + 4);
  }
}

TEST(BufferWriterChecked, DamagedPackedRowsAreDetected) {
  ExampleRow ex;
  BufferWriter w;
  w.init(&ex.row);
  std::vector<unsigned char> packed = kExamplePacked;
  unsigned char* ptrs[5] = {};
  unsigned char* in = packed.data();
  EXPECT_EQ(w.readFromBufferChecked(ptrs, in, in + 22), in + 22);
  EXPECT_EQ(w.skipBufferChecked(in, in + 22), in + 22);
  // Every shorter end must be refused, whether it cuts the fixed part, a prefix or the characters.
  for (int cut = 0; cut < 22; ++cut) {
    EXPECT_EQ(w.readFromBufferChecked(ptrs, in, in + cut), nullptr) << cut;
    EXPECT_EQ(w.skipBufferChecked(in, in + cut), nullptr) << cut;
  }
  // A text prefix that claims more units than the block holds.
  packed[16] = 0x00;
  packed[17] = 0x00;
  // The three bytes read as 0x40 shifted left by 14, or 1048576, which claims 1048575 units in a
  // block of 22 bytes.
  packed[18] = 0xC0;
  EXPECT_EQ(w.readFromBufferChecked(ptrs, in, in + 22), nullptr);
  // A prefix that never ends.
  packed = kExamplePacked;
  packed[16] = packed[17] = packed[18] = packed[19] = packed[20] = 0x01;
  EXPECT_EQ(w.skipBufferChecked(packed.data(), packed.data() + 22), nullptr);
}

TEST(BufferWriterChecked, RandomBytesNeverReadPastTheEnd) {
  ExampleRow ex;
  BufferWriter w;
  w.init(&ex.row);
  PinOutMetaData meta = ex.meta;
  OneRow row(&meta);
  row.setNumberOfColumns(5);
  // A fixed seed makes each run see the same bytes.
  std::mt19937 rng(3);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const size_t n = rng() % 40;
    // Exactly n bytes on the heap, so that a memory checker sees any overread.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) {
      // Mostly short prefixes and bytes with the high bit set, so that some rows are whole.
      const unsigned r = rng();
      // About one byte in three becomes 0x80 to 0x83, a complete prefix for a null text or for
      // zero to two units.
      buf[i] = static_cast<unsigned char>(r % 3 == 0 ? 0x80 | (r >> 8) % 4 : r >> 8);
    }
    unsigned char* end = buf.get() + n;
    unsigned char* ptrs[5] = {};
    unsigned char* next = w.readFromBufferChecked(ptrs, buf.get(), end);
    if (next != nullptr) {
      ASSERT_LE(next, end);
      // skipBuffer takes no end, so it runs only on rows the checked reader has accepted; both
      // must then agree on the length.
      ASSERT_EQ(next, w.skipBuffer(buf.get()));
      ++accepted;
    } else {
      ASSERT_EQ(w.skipBufferChecked(buf.get(), end), nullptr);
    }
    // The row image keeps the columns in their own order, so the same bytes may be accepted here
    // and refused above, or the reverse.
    unsigned char* image = row.initFromBufferChecked(buf.get(), end, 0, -1);
    if (image != nullptr) ASSERT_LE(image, end);
  }
  // Without one accepted row the comparison with skipBuffer would never have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace
