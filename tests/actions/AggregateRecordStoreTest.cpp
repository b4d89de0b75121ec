#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "actions/transform/AggregateRecordStore.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/BigAlloc.h"

namespace {

// Every callback call, and the value slot of each record numbered in creation order.
struct Calls {
  int creates = 0;
  int updates = 0;
  int deletes = 0;
};

void onCreate(const unsigned char* const*, unsigned char* slot, void* context) {
  Calls* c = static_cast<Calls*>(context);
  const int64_t n = c->creates++;
  std::memcpy(slot, &n, 8);
}
void onUpdate(const unsigned char* const*, unsigned char*, void* context) { ++static_cast<Calls*>(context)->updates; }
void onDelete(unsigned char*, void* context, const unsigned char*) { ++static_cast<Calls*>(context)->deletes; }

// Rows of one column layout ("K", "F" or "S" per column); a cell "<null>" is the null text.
class Rows {
 public:
  explicit Rows(const std::string& letters) {
    for (char l : letters) {
      meta.colNames.append(QString(QLatin1Char('c')) + QString::number(meta.colNames.size()));
      meta.metaInfos.append(MetaInfo(MetaInfo::MetaTypeColumn(l), -1));
    }
    header = make();
  }
  OneRow* make() {
    rows.push_back(std::make_unique<OneRow>(&meta));
    rows.back()->setNumberOfColumns(meta.colNames.size());
    for (int i = 0; i < meta.colNames.size(); ++i) rows.back()->setNull(i);
    return rows.back().get();
  }
  OneRow* row(const std::vector<std::string>& cells) {
    OneRow* r = make();
    for (int i = 0; i < int(cells.size()); ++i) {
      const QString s = QString::fromStdString(cells[i]);
      const MetaInfo::MetaTypeColumn t = meta.metaInfos[i].type;
      if (t == MetaInfo::Key)
        r->setColAsKey(i, &arena, s.toUInt());
      else if (t == MetaInfo::Float)
        r->setColAsDouble(i, &arena, s.toDouble());
      else if (s != QLatin1String("<null>"))
        r->setColAsString(i, &arena, s);
    }
    return r;
  }
  PinOutMetaData meta;
  RowBuffer arena{1 << 20};
  OneRow* header;
  std::vector<std::unique_ptr<OneRow>> rows;
};

QVector<int> allColumns(const Rows& r) {
  QVector<int> v;
  for (int i = 0; i < r.meta.colNames.size(); ++i) v.append(i);
  return v;
}

// The creation numbers of the records in iteration order.
std::vector<int64_t> iterationOrder(AggregateRecordStore& s) {
  std::vector<int64_t> order;
  s.beginIteration();
  int length;
  while (unsigned char* key = s.next(&length)) {
    int64_t n;
    std::memcpy(&n, key + length, 8);
    order.push_back(n);
  }
  return order;
}

struct GroupCase {
  const char* name;
  std::string letters;
  std::vector<std::vector<std::string>> rows;
  int records;
};

class StoreGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(StoreGroups, EqualKeysShareOneRecord) {
  const GroupCase& c = GetParam();
  Rows r(c.letters);
  Calls calls;
  {
    AggregateRecordStore s(r.header, allColumns(r), onCreate, onUpdate, onDelete, 8, &calls);
    for (const auto& cells : c.rows) ASSERT_TRUE(s.insert(r.row(cells)->getAllColForRead()));
    EXPECT_EQ(s.recordCount(), c.records);
    EXPECT_EQ(calls.creates, c.records);
    EXPECT_EQ(calls.updates, int(c.rows.size()) - c.records);
    // Every row finds its record again.
    for (const auto& cells : c.rows) ASSERT_TRUE(s.insert(r.row(cells)->getAllColForRead()));
    EXPECT_EQ(s.recordCount(), c.records);
    EXPECT_EQ(int(iterationOrder(s).size()), c.records);
  }
  EXPECT_EQ(calls.deletes, c.records);
}

const std::string kLong(40, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreGroups,
    ::testing::Values(GroupCase{"sameKeyTwice", "K", {{"7"}, {"7"}}, 1},
                      GroupCase{"keysSecondByte", "K", {{"1"}, {"257"}, {"513"}}, 3},
                      GroupCase{"nullEmptyText", "S", {{"<null>"}, {""}, {"a"}, {""}, {"<null>"}}, 3},
                      GroupCase{"prefixTexts", "S", {{"ab"}, {"abc"}, {"a"}, {"abc"}}, 3},
                      GroupCase{"longTexts", "S", {{kLong + "a"}, {kLong + "b"}, {kLong}, {kLong + "a"}}, 3},
                      GroupCase{"floatsZeroSigns", "F", {{"0"}, {"-0"}, {"1.5"}, {"0"}}, 3},
                      GroupCase{"mixed", "SKFS",
                                {{"a", "1", "2", "x"}, {"a", "1", "2", "y"}, {"a", "2", "2", "x"},
                                 {"b", "1", "2", "x"}, {"a", "1", "3", "x"}, {"a", "1", "2", "x"}},
                                5},
                      GroupCase{"twoKeysTwoFloats", "KKFF",
                                {{"1", "2", "1", "2"}, {"2", "1", "1", "2"}, {"1", "2", "2", "1"}, {"1", "3", "1", "2"},
                                 {"2", "1", "1", "2"}, {"1", "2", "1", "3"}, {"1", "2", "2", "1"}},
                                5},
                      GroupCase{"threeTexts", "SSS",
                                {{"a", "b", "c"}, {"a", "c", "b"}, {"b", "a", "c"}, {"a", "b", "d"}, {"a", "c", "b"},
                                 {"a", "b", "c"}},
                                4},
                      GroupCase{"secondTextDiffers", "SS", {{"a", "b"}, {"a", "c"}, {"a", ""}, {"a", "<null>"}}, 4}),
    [](const ::testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

TEST(AggregateRecordStore, NodesSplitAtTheFirstDifferingByte) {
  {
    Rows r("K");
    Calls calls;
    AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
    ASSERT_TRUE(s.insert(r.row({"1"})->getAllColForRead()));
    const OneRow* other = r.row({"257"});  // 0x101: the second byte differs
    ASSERT_TRUE(s.insert(other->getAllColForRead()));
    const AggregateRecordStore::NodeInfo n = s.parentNodeOf(other->getAllColForRead());
    EXPECT_EQ(n.kind, 0);
    EXPECT_EQ(n.column, 0);
    EXPECT_EQ(n.offset, 1);
  }
  {
    Rows r("S");
    Calls calls;
    AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
    const OneRow* ab = r.row({"ab"});
    ASSERT_TRUE(s.insert(ab->getAllColForRead()));
    ASSERT_TRUE(s.insert(r.row({"abc"})->getAllColForRead()));
    const AggregateRecordStore::NodeInfo n = s.parentNodeOf(ab->getAllColForRead());
    EXPECT_EQ(n.kind, 1);
    EXPECT_EQ(n.offset, 4);
    EXPECT_EQ(s.recordCount(), 2);
  }
}

TEST(AggregateRecordStore, NewestChunkComesFirst) {
  Rows r("K");
  Calls calls;
  AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls, 4096);
  // 16 bytes a record (header, key, value): a key must stay below the chunk's end minus the
  // value and a header word, so 255 fit in the first chunk and the rest go to the second.
  const int n = 300;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(s.insert(r.row({std::to_string(i)})->getAllColForRead()));
  const std::vector<int64_t> order = iterationOrder(s);
  ASSERT_EQ(int(order.size()), n);
  const int firstChunk = 255;
  std::vector<int64_t> expected;
  for (int i = firstChunk; i < n; ++i) expected.push_back(i);
  for (int i = 0; i < firstChunk; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AggregateRecordStore, EmptyStoreIteratesNothing) {
  Rows r("S");
  Calls calls;
  {
    AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
    EXPECT_TRUE(iterationOrder(s).empty());
  }
  EXPECT_EQ(calls.deletes, 0);
}

TEST(AggregateRecordStore, OneTextWithEitherPrefixFormIsOneGroup) {
  Rows r("S");
  Calls calls;
  AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
  const QString text(126, QLatin1Char('q'));
  OneRow* canonical = r.row({text.toStdString()});
  // The one-byte prefix FF (L = 127) that the CSV reader writes in place.
  std::vector<unsigned char> raw(1 + 2 * 126);
  raw[0] = 0xFF;
  for (int i = 0; i < 126; ++i) {
    raw[1 + 2 * i] = 'q';
    raw[2 + 2 * i] = 0;
  }
  OneRow* inPlace = r.make();
  inPlace->setCol(0, raw.data());
  ASSERT_TRUE(s.insert(inPlace->getAllColForRead()));
  ASSERT_TRUE(s.insert(canonical->getAllColForRead()));
  EXPECT_EQ(s.recordCount(), 1);
  EXPECT_EQ(calls.updates, 1);
}

void* noMemory(uint64_t) { return nullptr; }
void noPause(int) {}

TEST(AggregateRecordStore, FailuresAreReported) {
  Rows r("S");
  Calls calls;
  {
    AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls, 4096);
    EXPECT_FALSE(s.insert(r.row({std::string(2041, 'z')})->getAllColForRead()));  // 2 + 4082 + 16 > 4096
    EXPECT_EQ(s.failure(), AggregateRecordStore::KeyTooLong);
    EXPECT_EQ(s.failedKeyLength(), 2 + 2 * 2041);
  }
  BigAlloc::setHooks(noMemory, noPause);
  {
    AggregateRecordStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls, 4096);
    BigAlloc::setHooks(nullptr, nullptr);
    EXPECT_EQ(s.failure(), AggregateRecordStore::OutOfMemory);
    EXPECT_FALSE(s.insert(r.row({"a"})->getAllColForRead()));
  }
  BigAlloc::setHooks(nullptr, nullptr);
  EXPECT_EQ(calls.creates, 0);
}

}  // namespace
