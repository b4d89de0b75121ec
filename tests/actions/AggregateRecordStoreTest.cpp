#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "actions/transform/AggregateRecordStore.h"
#include "actions/transform/AggregateTrieStore.h"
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
template <class Store>
std::vector<int64_t> iterationOrder(Store& s) {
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

template <class Store>
void checkGroups(const GroupCase& c) {
  Rows r(c.letters);
  Calls calls;
  {
    Store s(r.header, allColumns(r), onCreate, onUpdate, onDelete, 8, &calls);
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

TEST_P(StoreGroups, EqualKeysShareOneRecord) {
  checkGroups<AggregateRecordStore>(GetParam());
  checkGroups<AggregateTrieStore>(GetParam());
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

TEST(AggregateTrieStore, NodesSplitAtTheFirstDifferingByte) {
  {
    Rows r("K");
    Calls calls;
    AggregateTrieStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
    ASSERT_TRUE(s.insert(r.row({"1"})->getAllColForRead()));
    const OneRow* other = r.row({"257"});  // 0x101: the second byte differs
    ASSERT_TRUE(s.insert(other->getAllColForRead()));
    const AggregateTrieStore::NodeInfo n = s.parentNodeOf(other->getAllColForRead());
    EXPECT_EQ(n.kind, 0);
    EXPECT_EQ(n.column, 0);
    EXPECT_EQ(n.offset, 1);
  }
  {
    Rows r("S");
    Calls calls;
    AggregateTrieStore s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
    const OneRow* ab = r.row({"ab"});
    ASSERT_TRUE(s.insert(ab->getAllColForRead()));
    ASSERT_TRUE(s.insert(r.row({"abc"})->getAllColForRead()));
    const AggregateTrieStore::NodeInfo n = s.parentNodeOf(ab->getAllColForRead());
    EXPECT_EQ(n.kind, 1);
    EXPECT_EQ(n.offset, 4);
    EXPECT_EQ(s.recordCount(), 2);
  }
}

template <class Store>
void checkNewestChunkFirst() {
  Rows r("K");
  Calls calls;
  Store s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls, 4096);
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

TEST(AggregateRecordStore, NewestChunkComesFirst) {
  checkNewestChunkFirst<AggregateRecordStore>();
  checkNewestChunkFirst<AggregateTrieStore>();
}

template <class Store>
void checkEmptyStore() {
  Rows r("S");
  Calls calls;
  {
    Store s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
    EXPECT_TRUE(iterationOrder(s).empty());
  }
  EXPECT_EQ(calls.deletes, 0);
}

TEST(AggregateRecordStore, EmptyStoreIteratesNothing) {
  checkEmptyStore<AggregateRecordStore>();
  checkEmptyStore<AggregateTrieStore>();
}

template <class Store>
void checkPrefixForms() {
  Rows r("S");
  Calls calls;
  Store s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls);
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

TEST(AggregateRecordStore, OneTextWithEitherPrefixFormIsOneGroup) {
  checkPrefixForms<AggregateRecordStore>();
  checkPrefixForms<AggregateTrieStore>();
}

void* noMemory(uint64_t) { return nullptr; }
void noPause(int) {}

template <class Store>
void checkFailures() {
  Rows r("S");
  Calls calls;
  {
    Store s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls, 4096);
    EXPECT_FALSE(s.insert(r.row({std::string(2041, 'z')})->getAllColForRead()));  // 2 + 4082 + 16 > 4096
    EXPECT_EQ(s.failure(), AggregateRecordStore::KeyTooLong);
    EXPECT_EQ(s.failedKeyLength(), 2 + 2 * 2041);
  }
  BigAlloc::setHooks(noMemory, noPause);
  {
    Store s(r.header, {0}, onCreate, onUpdate, onDelete, 8, &calls, 4096);
    BigAlloc::setHooks(nullptr, nullptr);
    EXPECT_EQ(s.failure(), AggregateRecordStore::OutOfMemory);
    EXPECT_FALSE(s.insert(r.row({"a"})->getAllColForRead()));
  }
  BigAlloc::setHooks(nullptr, nullptr);
  EXPECT_EQ(calls.creates, 0);
}

TEST(AggregateRecordStore, FailuresAreReported) {
  checkFailures<AggregateRecordStore>();
  checkFailures<AggregateTrieStore>();
}

// Memory that runs out while groups are added: the group that needs a new record chunk (255
// records of 16 bytes fit in 4096), a new side chunk (128 side blocks of 32 bytes in the first,
// 512 in each later one) or the doubled index (at the 2049th group, half of 4096 slots) fails,
// and no group before it.
class StoreRunsOutOfMemory : public ::testing::TestWithParam<int> {};

void countSideCreate(const unsigned char* const*, unsigned char* slot, void* context) {
  unsigned char* side;
  std::memcpy(&side, slot, sizeof side);
  std::memset(side, 0xA5, 32);
  ++static_cast<Calls*>(context)->creates;
}

TEST_P(StoreRunsOutOfMemory, AtTheGroupThatNeedsIt) {
  const int failAt = GetParam();  // groups added before the memory runs out; one more fits
  Rows r("K");
  Calls calls;
  {
    AggregateRecordStore s(r.header, {0}, countSideCreate, onUpdate, onDelete, 8, &calls, 4096, 32);
    for (int i = 0; i < failAt; ++i) ASSERT_TRUE(s.insert(r.row({std::to_string(i)})->getAllColForRead()));
    BigAlloc::setHooks(noMemory, noPause);
    // Known keys need nothing new, and the next group still fits.
    EXPECT_TRUE(s.insert(r.row({"0"})->getAllColForRead()));
    EXPECT_TRUE(s.insert(r.row({std::to_string(failAt)})->getAllColForRead()));
    EXPECT_FALSE(s.insert(r.row({std::to_string(failAt + 1)})->getAllColForRead()));
    BigAlloc::setHooks(nullptr, nullptr);
    EXPECT_EQ(s.failure(), AggregateRecordStore::OutOfMemory);
    EXPECT_EQ(calls.creates, int(s.recordCount()));
    EXPECT_FALSE(s.insert(r.row({"1"})->getAllColForRead()));
    int records = 0, length;
    s.beginIteration();
    while (s.next(&length) != nullptr) ++records;
    EXPECT_EQ(records, calls.creates);
  }
  EXPECT_EQ(calls.deletes, calls.creates);
}

INSTANTIATE_TEST_SUITE_P(Points, StoreRunsOutOfMemory, ::testing::Values(254, 127, 639, 2047));

// The store against the trie it replaced, on the same rows: random keys of varied lengths
// (nulls and empty texts, repeats, long texts that fill a small chunk early), several column
// layouts and chunk sizes. Each row must call the same callback on the same record, and the
// records must come out in the same order. The hashed store also runs with side blocks and a
// lookahead that prefetches for rows to come (hashes that go stale when the index doubles).
struct RandomCase {
  const char* name;
  std::string letters;
  int chunkSize;
  int distinct;
  int rows;
  int sideSize;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class StoreMatchesTrie : public ::testing::TestWithParam<RandomCase> {};

// Callbacks that write the creation number in the value, or in the side block whose address
// the store put in the value; the log has one entry per row: +n created, n updated.
struct Journal {
  bool side = false;
  int64_t created = 0;
  std::vector<int64_t> log;
  int64_t* numberAt(unsigned char* slot) const {
    if (!side) return reinterpret_cast<int64_t*>(slot);
    unsigned char* place;
    std::memcpy(&place, slot, sizeof place);
    return reinterpret_cast<int64_t*>(place);
  }
};
void journalCreate(const unsigned char* const*, unsigned char* slot, void* context) {
  Journal* j = static_cast<Journal*>(context);
  const int64_t n = j->created++;
  std::memcpy(j->numberAt(slot), &n, 8);
  j->log.push_back(n + 1000000);
}
void journalUpdate(const unsigned char* const*, unsigned char* slot, void* context) {
  Journal* j = static_cast<Journal*>(context);
  int64_t n;
  std::memcpy(&n, j->numberAt(slot), 8);
  j->log.push_back(n);
}
void journalDelete(unsigned char*, void*, const unsigned char*) {}

template <class Store>
std::vector<std::pair<int64_t, std::string>> recordsOf(Store& s, const Journal& j) {
  std::vector<std::pair<int64_t, std::string>> out;
  s.beginIteration();
  int length;
  while (unsigned char* key = s.next(&length)) {
    int64_t n;
    std::memcpy(&n, j.numberAt(key + length), 8);
    out.emplace_back(n, std::string(reinterpret_cast<const char*>(key), size_t(length)));
  }
  return out;
}

TEST_P(StoreMatchesTrie, SameCallsAndOrder) {
  const RandomCase& c = GetParam();
  Rows r(c.letters);
  std::mt19937 random(20261228);
  auto below = [&random](uint32_t n) { return uint32_t(random() % n); };
  // The distinct keys, then rows drawn from them (a few drawn much more often).
  std::vector<std::vector<std::string>> keys;
  for (int k = 0; k < c.distinct; ++k) {
    std::vector<std::string> cells;
    for (char l : c.letters) {
      if (l == 'K') {
        cells.push_back(std::to_string(below(8) == 0 ? below(300) : random()));
      } else if (l == 'F') {
        static const char* const floats[] = {"0", "-0", "1.5", "-2.25", "1e300", "3"};
        cells.push_back(below(4) == 0 ? floats[below(6)] : std::to_string(int(below(100000)) - 50000) + ".5");
      } else {
        const uint32_t kind = below(20);
        if (kind == 0) {
          cells.push_back("<null>");
        } else if (kind == 1) {
          cells.push_back("");
        } else {
          const int length = kind == 2 ? 100 + int(below(200)) : int(below(24));
          std::string s;
          for (int i = 0; i < length; ++i) s += char('a' + below(kind == 3 ? 2 : 26));
          cells.push_back(s);
        }
      }
    }
    keys.push_back(cells);
  }
  std::vector<const OneRow*> rows;
  for (int i = 0; i < c.rows; ++i) {
    const uint32_t pick = below(10) < 3 ? below(uint32_t(std::min(c.distinct, 16))) : below(uint32_t(c.distinct));
    rows.push_back(r.row(keys[pick]));
  }

  Journal trieJournal;
  AggregateTrieStore trie(r.header, allColumns(r), journalCreate, journalUpdate, journalDelete, 8, &trieJournal,
                          c.chunkSize);
  for (const OneRow* row : rows) ASSERT_TRUE(trie.insert(row->getAllColForRead()));

  Journal journal;
  journal.side = c.sideSize > 0;
  AggregateRecordStore store(r.header, allColumns(r), journalCreate, journalUpdate, journalDelete, 8, &journal,
                             c.chunkSize, c.sideSize);
  constexpr int kAhead = 16;
  std::vector<uint64_t> hashes;
  for (const OneRow* row : rows) hashes.push_back(store.hashOf(row->getAllColForRead()));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + kAhead < rows.size()) store.prefetchSlot(hashes[i + kAhead]);
    if (i + kAhead / 2 < rows.size()) store.prefetchRecord(hashes[i + kAhead / 2]);
    ASSERT_TRUE(store.insert(rows[i]->getAllColForRead(), hashes[i]));
  }

  EXPECT_EQ(store.recordCount(), trie.recordCount());
  EXPECT_EQ(journal.log, trieJournal.log);
  const auto records = recordsOf(store, journal);
  EXPECT_EQ(records, recordsOf(trie, trieJournal));
  // Small chunks: the keys came through more than one.
  if (c.chunkSize < AggregateRecordStore::kDefaultChunkSize) EXPECT_NE(records.front().first, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreMatchesTrie,
    ::testing::Values(RandomCase{"text", "S", 4096, 3000, 20000, 0},
                      RandomCase{"textSideBlocks", "S", 4096, 3000, 20000, 56},
                      RandomCase{"key", "K", 512, 5000, 20000, 0},
                      RandomCase{"float", "F", 1024, 2000, 10000, 24},
                      RandomCase{"textKeyFloat", "SKF", 2048, 6000, 20000, 0},
                      RandomCase{"twoTextsAndKeys", "KSKS", 65536, 9000, 30000, 136},
                      RandomCase{"manyGroupsBigChunks", "SS", AggregateRecordStore::kDefaultChunkSize, 20000, 40000, 56}),
    [](const ::testing::TestParamInfo<RandomCase>& i) { return std::string(i.param.name); });

}  // namespace
