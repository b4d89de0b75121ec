/*
 * Checks a row as an array of pointers to encoded cells, together with the metadata that says how
 * to read them. Tables of one-cell rows cover the conversions to text, double and key. A row can
 * also borrow both the pointers and the metadata of an upstream row through copyFrom; a column
 * setter then first gives it its own pointers, and a metadata setter its own metadata, so the
 * upstream row stays as it was. Further tests cover growth, row images, raw text views and the
 * stored form of the metadata records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "tests/engine/model/RowFixtures.h"

using rowfixtures::bytesOf;
using rowfixtures::metaOf;

namespace {

// Copies the bits unchanged; a cast would convert the integer's value instead.
double fromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
// Results are compared by their bits because a NaN differs from itself and 0.0 equals -0.0.
uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
const double kMissing = fromBits(kMissingFloatBits);
const double kInf = std::numeric_limits<double>::infinity();

// One value of a one-column row: the column letter and how to set the value.
struct Cell {
  // The letter decides which of the next three fields counts; the others are left at zero or null.
  char type;                  // 'F', 'K', 'U'; 0 for an untyped row
  double f;                   // for F
  uint32_t k;                 // for K
  const char* text;           // for U: null for the null text
};

// The test framework finds this overload through the type of the argument and uses it to describe
// a failed case.
void PrintTo(const Cell& c, std::ostream* os) {
  switch (c.type) {
    case 'F':
      *os << "F " << c.f << " (bits " << std::hex << bitsOf(c.f) << std::dec << ")";
      break;
    case 'K':
      *os << "K " << c.k;
      break;
    default:
      *os << (c.type ? "U " : "untyped ") << (c.text ? c.text : "<null text>");
      break;
  }
}

Cell F(double d) { return {'F', d, 0, nullptr}; }
Cell K(uint32_t k) { return {'K', 0, k, nullptr}; }
Cell T(const char* s) { return {'U', 0, 0, s}; }
Cell Untyped(const char* s) { return {0, 0, 0, s}; }

// A one-column row holding the cell, over its own metadata and arena.
class OneCellRow {
 public:
  // The metadata is declared before the row because the row takes its address. An object of this
  // class must stay in place for the same reason.
  explicit OneCellRow(const Cell& c) : meta_(c.type ? metaOf(std::string(1, c.type).c_str())
                                                    : PinOutMetaData()),
                                       row_(&meta_) {
    row_.setNumberOfColumns(1);
    // Done after setNumberOfColumns, which fills the vector with an entry of unknown type.
    if (c.type == 0) meta_.metaInfos.clear();  // untyped: no MetaInfo at all
    switch (c.type) {
      case 'F':
        row_.setColAsDouble(0, &rb_, c.f);
        break;
      case 'K':
        row_.setColAsKey(0, &rb_, c.k);
        break;
      default:
        // A null pointer becomes a null QString and "" an empty one; the row encodes the two
        // differently.
        row_.setColAsString(0, &rb_, c.text ? QString::fromUtf8(c.text) : QString());
        break;
    }
  }
  OneRow& row() { return row_; }

 private:
  PinOutMetaData meta_;
  RowBuffer rb_;
  OneRow row_;
};

struct TextCase {
  Cell cell;
  const char* text;  // null: a null QString expected
};

void PrintTo(const TextCase& c, std::ostream* os) { PrintTo(c.cell, os); }

class ColAsText : public testing::TestWithParam<TextCase> {};

TEST_P(ColAsText, ShowsTheValue) {
  OneCellRow r(GetParam().cell);
  unsigned short buffer[32];
  const QString s = r.row().col(0, buffer);
  // A null QString compares equal to an empty one, so the null state has to be checked by itself.
  if (GetParam().text == nullptr) {
    EXPECT_TRUE(s.isNull()) << s.toStdString();
  } else {
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(s, QString::fromUtf8(GetParam().text));
  }
}

// Exponents have three digits, as in 1e+020, and -0.0 loses its sign. The largest key shown as a
// number is 4294967293; the two values above it stand for no key and give a null text, as the
// missing float does. A NaN with other bits shows as "nan".
INSTANTIATE_TEST_SUITE_P(
    Table, ColAsText,
    testing::Values(TextCase{F(0.0), "0"}, TextCase{F(-0.0), "0"}, TextCase{F(1e20), "1e+020"},
                    TextCase{F(1.5), "1.5"}, TextCase{F(-2.25e-7), "-2.25e-007"},
                    TextCase{F(0.1), "0.1"}, TextCase{F(kMissing), nullptr},
                    TextCase{F(fromBits(kNanFloatBits)), "nan"},
                    TextCase{F(std::nan("")), "nan"}, TextCase{F(kInf), "inf"},
                    TextCase{F(-kInf), "-inf"}, TextCase{K(0), "0"},
                    TextCase{K(4294967293u), "4294967293"}, TextCase{K(0xFFFFFFFEu), nullptr},
                    TextCase{K(0xFFFFFFFFu), nullptr}, TextCase{T(nullptr), nullptr},
                    TextCase{T(""), ""}, TextCase{T("abc"), "abc"},
                    TextCase{Untyped("x y"), "x y"}, TextCase{Untyped(nullptr), nullptr}));

struct DoubleCase {
  Cell cell;
  // The bits tell the missing float apart from other values without relying on double comparison.
  uint64_t bits;  // expected result bit pattern
  bool ok;
  bool strictOk;  // ok of colAsDoubleStrict
};

uint64_t B(double d) { return bitsOf(d); }

void PrintTo(const DoubleCase& c, std::ostream* os) { PrintTo(c.cell, os); }

class ColAsDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(ColAsDouble, Converts) {
  const DoubleCase& c = GetParam();
  OneCellRow r(c.cell);
  // Starts as the opposite of the expected answer, so a call that does not set it fails the test.
  bool ok = !c.ok;
  EXPECT_EQ(bitsOf(r.row().colAsDouble(0, &ok)), c.bits);
  EXPECT_EQ(ok, c.ok);
  ok = !c.strictOk;
  r.row().colAsDoubleStrict(0, &ok);
  EXPECT_EQ(ok, c.strictOk);
}

// "12x" gives 12 and counts as read, but the strict form refuses the rest behind the number;
// trailing blanks pass in both. An empty text gives 4294967294 and "abc" 4294967295, both with ok
// false. A null text, the word NULL and both reserved keys give the missing float with ok true, so
// a missing value is not an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ColAsDouble,
    testing::Values(DoubleCase{F(2.5), B(2.5), true, true},
                    DoubleCase{F(kMissing), kMissingFloatBits, true, true},
                    DoubleCase{K(7), B(7.0), true, true},
                    DoubleCase{K(0xFFFFFFFEu), kMissingFloatBits, true, true},
                    DoubleCase{K(0xFFFFFFFFu), kMissingFloatBits, true, true},
                    DoubleCase{T(nullptr), kMissingFloatBits, true, true},
                    DoubleCase{T(""), B(4294967294.0), false, false},
                    DoubleCase{T("NULL"), kMissingFloatBits, true, true},
                    DoubleCase{T("1.5"), B(1.5), true, true},
                    DoubleCase{T("12x"), B(12.0), true, false},
                    DoubleCase{T("12  "), B(12.0), true, true},
                    DoubleCase{T("abc"), B(4294967295.0), false, false},
                    DoubleCase{Untyped("-4"), B(-4.0), true, true}));

struct KeyCase {
  Cell cell;
  uint32_t key;
  bool ok;
};

void PrintTo(const KeyCase& c, std::ostream* os) { PrintTo(c.cell, os); }

class ColAsKey : public testing::TestWithParam<KeyCase> {};

TEST_P(ColAsKey, Converts) {
  const KeyCase& c = GetParam();
  OneCellRow r(c.cell);
  bool ok = !c.ok;
  EXPECT_EQ(r.row().colAsKey(0, &ok), c.key);
  EXPECT_EQ(ok, c.ok);
}

// Floats are cut off, not rounded: 3.9 gives 3 and 4294967293.5 gives 4294967293. From 4294967294
// on they would meet the reserved keys and are refused, and so is -0.5, although cutting it off
// would give 0. A missing value gives 0xFFFFFFFF with ok true, while a failure gives the same key
// with ok false, so callers have to look at ok. An untyped text that is no number gives 0, but an
// empty text in a typed column gives 0xFFFFFFFE.
INSTANTIATE_TEST_SUITE_P(
    Table, ColAsKey,
    testing::Values(KeyCase{F(3.9), 3, true}, KeyCase{F(0.0), 0, true},
                    KeyCase{F(-0.5), 0xFFFFFFFFu, false},
                    KeyCase{F(4294967294.0), 0xFFFFFFFFu, false},
                    KeyCase{F(4294967293.5), 4294967293u, true},
                    KeyCase{F(kMissing), 0xFFFFFFFFu, true},
                    KeyCase{F(std::nan("")), 0xFFFFFFFFu, false},
                    KeyCase{F(kInf), 0xFFFFFFFFu, false},
                    KeyCase{K(0xFFFFFFFEu), 0xFFFFFFFEu, true},
                    KeyCase{K(0xFFFFFFFFu), 0xFFFFFFFFu, true}, KeyCase{K(12), 12, true},
                    KeyCase{T(nullptr), 0xFFFFFFFFu, true}, KeyCase{T(""), 0xFFFFFFFEu, false},
                    KeyCase{T("007"), 7, true}, KeyCase{T("null"), 0xFFFFFFFFu, true},
                    KeyCase{T("-5"), 0xFFFFFFFFu, false},
                    KeyCase{Untyped(nullptr), 0xFFFFFFFFu, true},
                    KeyCase{Untyped("42"), 42, true}, KeyCase{Untyped("4x"), 0, false},
                    KeyCase{Untyped(""), 0, false}));

// ---- Borrowing ----

struct Upstream {
  PinOutMetaData meta;
  RowBuffer rb;
  OneRow row{&meta};
  Upstream() {
    const char* names[] = {"a", "b", "c"};
    // Assigned after the row took the address. The row holds a pointer to this object, so it sees
    // the new content.
    meta = metaOf("UKF", names);
    meta.dateFormats = {QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3")};
    meta.sortInfos = {SortInfos(1, SortInfos::KeyAscending)};
    row.setNumberOfColumns(3);
    row.setColAsString(0, &rb, QStringLiteral("up"));
    row.setColAsKey(1, &rb, 5);
    row.setColAsDouble(2, &rb, 1.25);
  }
};

struct SetterCase {
  const char* name;
  std::function<void(OneRow&, RowBuffer&)> change;  // changes column 0
};

class BorrowIsolation : public testing::TestWithParam<SetterCase> {};

TEST_P(BorrowIsolation, ColumnSetterLeavesTheUpstreamRowUntouched) {
  Upstream up;
  // A copy of the three pointers, not of the values: it shows whether a setter has changed an
  // entry in the upstream array.
  const unsigned char* before[3];
  std::memcpy(before, up.row.getAllColForRead(), sizeof before);
  PinOutMetaData ownMeta;
  RowBuffer rb;
  OneRow down(&ownMeta);
  down.copyFrom(&up.row);
  // Borrowing shares the pointer array itself; nothing is copied until the first change.
  EXPECT_EQ(down.getAllColForRead(), up.row.getAllColForRead());
  EXPECT_EQ(down.currentMetaData(), &up.meta);
  GetParam().change(down, rb);
  EXPECT_TRUE(down.usesOwnArray());
  EXPECT_NE(down.getAllColForRead(), up.row.getAllColForRead());
  EXPECT_EQ(std::memcmp(before, up.row.getAllColForRead(), sizeof before), 0);
  EXPECT_EQ(down.getAllColForRead()[1], before[1]);  // the other pointers were copied
  EXPECT_EQ(down.getAllColForRead()[2], before[2]);
  unsigned short buf[32];
  EXPECT_EQ(up.row.col(0, buf), QStringLiteral("up"));
  // Column setters do not take over the metadata.
  EXPECT_EQ(down.currentMetaData(), &up.meta);
}

// Each entry changes column 0 through another setter. getAllColForWrite belongs here too: asking
// for the writable array is enough to end the loan, before anything is written through it.
INSTANTIATE_TEST_SUITE_P(
    EverySetter, BorrowIsolation,
    testing::Values(
        SetterCase{"setCol", [](OneRow& r, RowBuffer&) { r.setCol(0, zeroTextCell); }},
        SetterCase{"setColAsDouble", [](OneRow& r, RowBuffer& rb) { r.setColAsDouble(0, &rb, 1); }},
        SetterCase{"setColAsKey", [](OneRow& r, RowBuffer& rb) { r.setColAsKey(0, &rb, 1); }},
        SetterCase{"setColAsString",
                   [](OneRow& r, RowBuffer& rb) { r.setColAsString(0, &rb, QStringLiteral("x")); }},
        SetterCase{"setColAsStringInt64",
                   [](OneRow& r, RowBuffer& rb) { r.setColAsString(0, &rb, 12LL); }},
        SetterCase{"setNull", [](OneRow& r, RowBuffer&) { r.setNull(0); }},
        SetterCase{"initFromBuffer",
                   [](OneRow& r, RowBuffer&) {
                     // Static because the row keeps a pointer into these bytes after the lambda
                     // has returned.
                     static unsigned char v[] = {0x82, 'z', 0};
                     r.initFromBuffer(v, 0, 1);
                   }},
        SetterCase{"getAllColForWrite",
                   [](OneRow& r, RowBuffer&) { r.getAllColForWrite()[0] = emptyTextCell; }}),
    [](const testing::TestParamInfo<SetterCase>& i) { return std::string(i.param.name); });

struct MetaSetterCase {
  const char* name;
  std::function<void(OneRow&)> change;
  // Runs after the change and looks at the borrower's metadata, which must hold the new value and
  // what was taken over from upstream.
  std::function<void(const PinOutMetaData&)> check;  // on the row's own metadata
};

class MetaBorrowIsolation : public testing::TestWithParam<MetaSetterCase> {};

TEST_P(MetaBorrowIsolation, MetadataSetterCopiesBeforeChanging) {
  Upstream up;
  // The vectors share their data with the upstream metadata until one side is written, so a change
  // upstream leaves this copy with the old values.
  const PinOutMetaData upBefore = up.meta;
  PinOutMetaData ownMeta;
  OneRow down(&ownMeta);
  down.copyFrom(&up.row);
  GetParam().change(down);
  EXPECT_EQ(down.currentMetaData(), &ownMeta);
  EXPECT_EQ(up.meta.colNames, upBefore.colNames);
  EXPECT_EQ(up.meta.dateFormats, upBefore.dateFormats);
  EXPECT_EQ(up.meta.metaInfos, upBefore.metaInfos);
  EXPECT_EQ(up.meta.sortInfos, upBefore.sortInfos);
  GetParam().check(ownMeta);
  // The values are still borrowed.
  EXPECT_EQ(down.getAllColForRead(), up.row.getAllColForRead());
}

// Some checks also look at fields the setter does not touch, such as the three types after
// setColName. They show that the whole metadata was taken over and not just the changed vector.
INSTANTIATE_TEST_SUITE_P(
    EverySetter, MetaBorrowIsolation,
    testing::Values(
        MetaSetterCase{"setColName",
                       [](OneRow& r) { r.setColName(0, QStringLiteral("z")); },
                       [](const PinOutMetaData& m) {
                         EXPECT_EQ(m.colNames, (QVector<QString>{"z", "b", "c"}));
                         EXPECT_EQ(m.metaInfos.size(), 3);
                       }},
        MetaSetterCase{"setDateFormat",
                       [](OneRow& r) { r.setDateFormat(2, QStringLiteral("yyyy")); },
                       [](const PinOutMetaData& m) {
                         EXPECT_EQ(m.dateFormats, (QVector<QString>{"d1", "d2", "yyyy"}));
                       }},
        MetaSetterCase{"setMetaType",
                       [](OneRow& r) { r.setMetaType(0, MetaInfo(MetaInfo::Key, -1)); },
                       [](const PinOutMetaData& m) {
                         EXPECT_EQ(m.metaInfos[0], MetaInfo(MetaInfo::Key, -1));
                         EXPECT_EQ(m.metaInfos[2], MetaInfo(MetaInfo::Float, -1));
                       }},
        MetaSetterCase{"setColNames",
                       [](OneRow& r) { r.setColName(QVector<QString>{"p", "q", "r"}); },
                       [](const PinOutMetaData& m) {
                         EXPECT_EQ(m.colNames, (QVector<QString>{"p", "q", "r"}));
                         EXPECT_EQ(m.dateFormats.size(), 3);
                       }},
        MetaSetterCase{"setMetaData",
                       [](OneRow& r) { r.setMetaData(QVector<MetaInfo>(3)); },
                       [](const PinOutMetaData& m) {
                         EXPECT_EQ(m.metaInfos, QVector<MetaInfo>(3, MetaInfo::unknownInfo()));
                       }},
        MetaSetterCase{"setSortInfos",
                       [](OneRow& r) { r.setSortInfos({SortInfos(0, SortInfos::TextDescending)}); },
                       [](const PinOutMetaData& m) {
                         EXPECT_EQ(m.sortInfos.size(), 1);
                         EXPECT_EQ(m.sortInfos[0], SortInfos(0, SortInfos::TextDescending));
                         EXPECT_EQ(m.colNames.size(), 3);
                       }}),
    [](const testing::TestParamInfo<MetaSetterCase>& i) { return std::string(i.param.name); });

TEST(OneRowBorrowing, BorrowingAgainReplacesTheEarlierLoan) {
  Upstream a, b;
  PinOutMetaData ownMeta;
  RowBuffer rb;
  OneRow down(&ownMeta);
  down.copyFrom(&a.row);
  // Ends the first loan: the row now has an array of three pointers, with key 9 in column 1.
  down.setColAsKey(1, &rb, 9);  // now its own array
  down.copyFrom(&b.row);
  EXPECT_EQ(down.getAllColForRead(), b.row.getAllColForRead());
  EXPECT_EQ(down.capacity(), 3);  // own array kept for the next copy
  bool ok;
  // The value comes from the new upstream row; the 9 written between the loans is gone from view.
  EXPECT_EQ(down.colAsKey(1, &ok), 5u);
}

// ---- Structure ----

TEST(OneRowStructure, SetNumberOfColumnsGrowsOnlyAndSizesTheMetadata) {
  PinOutMetaData meta;
  OneRow row(&meta);
  row.setNumberOfColumns(5);
  EXPECT_EQ(row.capacity(), 5);
  EXPECT_EQ(meta.colNames.size(), 5);
  EXPECT_EQ(meta.dateFormats.size(), 5);
  EXPECT_EQ(meta.metaInfos, QVector<MetaInfo>(5, MetaInfo::unknownInfo()));
  // Going from 5 to 3 columns changes the count alone. The array and the metadata keep 5 entries,
  // so 4 columns fit again without growing.
  row.setNumberOfColumns(3);
  EXPECT_EQ(row.sz(), 3);
  row.setNumberOfColumns(4);
  EXPECT_EQ(row.sz(), 4);
  EXPECT_EQ(row.capacity(), 5);
  EXPECT_EQ(meta.colNames.size(), 5);
  EXPECT_EQ(meta.metaInfos.size(), 5);
}

// Growing a borrowed row ends the loan of the values without copying them: columns 0 and 1 show
// the pointers the row had set before the loan. The metadata goes the other way, with the borrowed
// names and types taken over and extended by an entry for the fourth column.
TEST(OneRowStructure, GrowingKeepsOwnPointersAndTakesOverBorrowedMetadata) {
  Upstream up;
  PinOutMetaData ownMeta;
  OneRow down(&ownMeta);
  down.setNumberOfColumns(2);
  down.setCol(0, zeroTextCell);
  down.setCol(1, emptyTextCell);
  down.copyFrom(&up.row);
  down.setNumberOfColumns(4);
  EXPECT_TRUE(down.usesOwnArray());
  EXPECT_EQ(down.getAllColForRead()[0], zeroTextCell);
  EXPECT_EQ(down.getAllColForRead()[1], emptyTextCell);
  EXPECT_EQ(down.currentMetaData(), &ownMeta);
  EXPECT_EQ(ownMeta.colNames, (QVector<QString>{"a", "b", "c", QString()}));
  EXPECT_EQ(ownMeta.metaInfos[3], MetaInfo::unknownInfo());
  EXPECT_EQ(ownMeta.sortInfos, up.meta.sortInfos);
  EXPECT_EQ(up.meta.colNames.size(), 3);
}

TEST(OneRowStructure, SetMetaTypeSizesAnEmptyVector) {
  PinOutMetaData meta;
  OneRow row(&meta);
  row.setNumberOfColumns(4);
  meta.metaInfos.clear();
  // The vector is empty here, so it is first sized to the 4 columns of the row. The other entries
  // become unknown, not left undefined.
  row.setMetaType(2, MetaInfo(MetaInfo::Float, -1));
  ASSERT_EQ(meta.metaInfos.size(), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(meta.metaInfos[i], i == 2 ? MetaInfo(MetaInfo::Float, -1) : MetaInfo::unknownInfo());
}

TEST(OneRowStructure, NamesAndLookups) {
  PinOutMetaData meta;
  OneRow row(&meta);
  row.setNumberOfColumns(2);
  meta.colNames.clear();
  meta.dateFormats.clear();
  meta.metaInfos.clear();
  // Without a name the column shows as "C" and its number from 1. This name is made for display,
  // so the lookup below does not find it.
  EXPECT_EQ(row.colName(0), QStringLiteral("C1"));
  EXPECT_EQ(row.colName(1), QStringLiteral("C2"));
  EXPECT_EQ(row.getIndexOfColumn(QStringLiteral("C1")), -1);
  EXPECT_EQ(row.getMetaType(1), MetaInfo::unknownInfo());
  EXPECT_TRUE(row.dateFormat(0).isNull());
  EXPECT_EQ(row.vMetaData(), nullptr);
  row.setColName(QVector<QString>{"x", "Y", "Y"});
  // Of two equal names the first wins, and the search respects upper and lower case.
  EXPECT_EQ(row.getIndexOfColumn(QStringLiteral("Y")), 1);
  EXPECT_EQ(row.getIndexOfColumn(QStringLiteral("y")), -1);
  row.setMetaData(QVector<MetaInfo>{MetaInfo(MetaInfo::Key, -1), MetaInfo(MetaInfo::Float, 3)});
  // The pointer is null while there are no types, so callers have to test it before indexing.
  ASSERT_NE(row.vMetaData(), nullptr);
  EXPECT_EQ(row.vMetaData()[1], MetaInfo(MetaInfo::Float, 3));
  OneRow bare(nullptr);
  EXPECT_EQ(bare.vMetaData(), nullptr);
  EXPECT_EQ(bare.colName(0), QStringLiteral("C1"));
}

// A row built without metadata has nowhere to copy a borrowed one to. Its setters then leave the
// names and types alone and do not write through the loan.
TEST(OneRowStructure, RowWithoutOwnMetadataNeverWritesBorrowedMetadata) {
  Upstream up;
  OneRow bytesOnly(nullptr);
  bytesOnly.copyFrom(&up.row);
  bytesOnly.setColName(0, QStringLiteral("changed"));
  bytesOnly.setNumberOfColumns(8);
  EXPECT_EQ(up.meta.colNames, (QVector<QString>{"a", "b", "c"}));
  EXPECT_EQ(up.meta.metaInfos.size(), 3);
}

TEST(OneRowValues, SetNullPointsAtTheSharedCells) {
  PinOutMetaData meta = metaOf("FKUX");
  OneRow row(&meta);
  row.setNumberOfColumns(4);
  // No arena is needed: each column is pointed at a constant cell that other rows use as well, so
  // nothing may be written through these pointers.
  for (int i = 0; i < 4; ++i) row.setNull(i);
  EXPECT_EQ(row.getAllColForRead()[0], missingFloatCell);
  EXPECT_EQ(row.getAllColForRead()[1], missingKeyCell);
  EXPECT_EQ(row.getAllColForRead()[2], nullTextCell);
  EXPECT_EQ(row.getAllColForRead()[3], nullTextCell);  // any other letter is a text
  // With no types at all the float column, too, is treated as text.
  meta.metaInfos.clear();
  row.setNull(0);
  EXPECT_EQ(row.getAllColForRead()[0], nullTextCell);
}

TEST(OneRowValues, StoreAndReadBackTheRowImage) {
  PinOutMetaData meta = metaOf("UKFUK");
  RowBuffer rb;
  OneRow row(&meta);
  row.setNumberOfColumns(5);
  // 70 units take 140 bytes plus a one-byte prefix.
  row.setColAsString(0, &rb, QString(70, QChar('w')));  // more than 64 encoded bytes
  row.setColAsKey(1, &rb, 7);
  row.setColAsDouble(2, &rb, -3.5);
  row.setNull(3);
  row.setColAsKey(4, &rb, 0xFFFFFFFFu);
  const int total = row.totalLengthRow();
  // The sum is 158. Unlike the packed form of BufferWriter, the image keeps the columns in their
  // own order, so texts and numbers alternate.
  EXPECT_EQ(total, (1 + 140) + 4 + 8 + 1 + 4);
  unsigned char* image = row.storeInBuffer(&rb);
  PinOutMetaData meta2 = meta;
  OneRow back(&meta2);
  back.setNumberOfColumns(5);
  // The two numbers are the first column and the one after the last; -1 reads to the end of the
  // row. The result points behind the last byte read.
  EXPECT_EQ(back.initFromBuffer(image, 0, -1), image + total);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bytesOf(back.getAllColForRead()[i], row.totalLengthField(i)),
              bytesOf(row.getAllColForRead()[i], row.totalLengthField(i)))
        << i;
  }
  // Column 0 takes the first 141 bytes, and the pointer goes straight into the image, which has to
  // stay alive.
  EXPECT_EQ(back.getAllColForRead()[1], image + 141);
  // Part of an image: columns 2 .. 4 from the float on.
  OneRow part(&meta2);
  part.setNumberOfColumns(5);
  // The float starts at 141 + 4 = 145. Columns 0 and 1 are not set by this call.
  EXPECT_EQ(part.initFromBuffer(image + 145, 2, 5), image + total);
  bool ok;
  EXPECT_EQ(part.colAsDouble(2, &ok), -3.5);
  // Checked reading accepts the exact image and refuses every shorter one.
  EXPECT_EQ(back.initFromBufferChecked(image, image + total, 0, -1), image + total);
  for (int cut = 0; cut < total; ++cut)
    EXPECT_EQ(back.initFromBufferChecked(image, image + cut, 0, -1), nullptr) << cut;
  // The row has 5 columns, so an end of 6 is refused although the image is whole.
  EXPECT_EQ(back.initFromBufferChecked(image, image + total, 0, 6), nullptr);

  OneRow empty(&meta);
  EXPECT_EQ(empty.totalLengthRow(), 0);
}

TEST(OneRowValues, UntypedRowsReadEveryColumnAsText) {
  RowBuffer rb;
  OneRow row(nullptr);
  row.setNumberOfColumns(2);
  row.setColAsString(0, &rb, QStringLiteral("ab"));
  row.setCol(1, nullTextCell);
  // One prefix byte and two units of 2 bytes; the null text is the prefix alone. Together they
  // fill the 6 bytes of the image exactly.
  EXPECT_EQ(row.totalLengthField(0), 5);
  EXPECT_EQ(row.totalLengthField(1), 1);
  unsigned char image[6];
  EXPECT_EQ(row.storeInBuffer(image), image + 6);
  EXPECT_EQ(bytesOf(image, 6), (std::vector<unsigned char>{0x83, 'a', 0, 'b', 0, 0x80}));
}

TEST(OneRowValues, RawTextAccessAndHashViews) {
  PinOutMetaData meta = metaOf("UUUFK");
  RowBuffer rb;
  OneRow row(&meta);
  row.setNumberOfColumns(5);
  row.setColAsString(0, &rb, QStringLiteral("hey"));
  row.setCol(1, emptyTextCell);
  row.setNull(2);
  row.setColAsDouble(3, &rb, 1.0);
  row.setColAsKey(4, &rb, 0x00410042u);
  const unsigned short* chars = nullptr;
  EXPECT_EQ(row.col(0, &chars), 3);
  // The characters are used in place, just behind the one-byte prefix.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(chars), row.getAllColForRead()[0] + 1);
  EXPECT_EQ(row.col(1, &chars), 0);
  // An empty and a null text both have length 0. The pointer tells them apart: a shared empty
  // string here, null for the null text.
  EXPECT_EQ(chars, emptyText16);
  EXPECT_EQ(row.col(2, &chars), 0);
  EXPECT_EQ(chars, nullptr);
  EXPECT_EQ(row.colForHash(0), QStringLiteral("hey"));
  EXPECT_TRUE(row.colForHash(2).isNull());
  // The 8 bytes of the double are viewed as 4 units without a conversion, so this string serves
  // for hashing and not for display.
  EXPECT_EQ(row.colForHash(3).size(), 4);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(row.colForHash(3).constData()),
            row.getAllColForRead()[3]);
  // In little-endian order the key's bytes are 42 00 41 00, which read as the units 'B' and 'A'.
  EXPECT_EQ(row.colForHash(4), QStringLiteral("BA"));
}

TEST(OneRowValues, DeepRowOutlivesTheArena) {
  PinOutMetaData meta = metaOf("UKF");
  RowBuffer rb;
  OneRow row(&meta);
  row.setNumberOfColumns(3);
  row.setColAsString(0, &rb, QStringLiteral("keep"));
  row.setColAsKey(1, &rb, 0xFFFFFFFEu);
  row.setColAsDouble(2, &rb, 0.5);
  const QVector<QString> deep = row.getRowDeep();
  // Resets the arena that held the cells. The texts are checked after this, so each must own its
  // characters.
  rb.deepReset(0);
  ASSERT_EQ(deep.size(), 3);
  EXPECT_EQ(deep[0], QStringLiteral("keep"));
  // The key 0xFFFFFFFE has no text form, so the deep copy is null, as with col.
  EXPECT_TRUE(deep[1].isNull());
  EXPECT_EQ(deep[2], QStringLiteral("0.5"));
}

// ---- Metadata records ----

TEST(MetaRecords, StoredForms) {
  unsigned char buf[9] = {};
  // Written from an odd offset on purpose of the check: a record is one letter and a 4-byte
  // number, so it cannot rely on alignment.
  MetaInfo(MetaInfo::Key, -1).saveInBuffer(buf + 1);
  EXPECT_EQ(bytesOf(buf + 1, 5), (std::vector<unsigned char>{'K', 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(MetaInfo(buf + 1), MetaInfo(MetaInfo::Key, -1));
  EXPECT_NE(MetaInfo(MetaInfo::Key, -1), MetaInfo(MetaInfo::Key, 0));
  EXPECT_EQ(MetaInfo::memSize(), 5);
  MetaInfo v[2] = {MetaInfo(MetaInfo::Float, 4), MetaInfo(MetaInfo::Float, 4)};
  MetaInfo::InitVector(v, 2);
  // The second entry held a float type before, so this shows that existing values are overwritten.
  EXPECT_EQ(v[1], MetaInfo(MetaInfo::Unknown, 0));

  int n = 0;
  SortInfos(3, SortInfos::FoldedDescending).write(buf + 1, &n);
  EXPECT_EQ(n, 8);
  // The column number takes 4 bytes, the letter for the order 1, and three zero bytes fill the
  // record up to 8. The counter passed in moves on by the same 8.
  EXPECT_EQ(bytesOf(buf + 1, 8), (std::vector<unsigned char>{3, 0, 0, 0, 'z', 0, 0, 0}));
  int used = 0;
  EXPECT_EQ(SortInfos(buf + 1, &used), SortInfos(3, SortInfos::FoldedDescending));
  EXPECT_EQ(used, 8);
  EXPECT_EQ(SortInfos(), SortInfos(-1, SortInfos::TextAscending));
  EXPECT_EQ(SortInfos::memSize(), 8);
}

TEST(MetaRecords, PinMetadataCopiesShareUntilChanged) {
  PinOutMetaData a = metaOf("UK");
  a.colNames = {QStringLiteral("x"), QStringLiteral("y")};
  PinOutMetaData b;
  b.copyFrom(&a);
  // The copy shares the vector's data until one side writes; the change to b below then gives b
  // its own data and leaves a alone.
  EXPECT_TRUE(b.colNames.isSharedWith(a.colNames));
  b.colNames[0] = QStringLiteral("z");
  EXPECT_EQ(a.colNames[0], QStringLiteral("x"));
  b.clear();
  EXPECT_TRUE(b.metaInfos.isEmpty());
  EXPECT_EQ(a.metaInfos.size(), 2);
}

}  // namespace
