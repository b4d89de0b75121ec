// The merge heap of the k-way merges: its shape, its tie rules, and whole merges run in the
// callers' order (initial quicksort of the heads, emit the top, refill or drop the input). The
// heap of lead heads must answer and merge exactly as the plain heap.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sort/KeyQuickSort.h"
#include "sort/MergeHeap.h"
#include "tests/sort/SortFixtures.h"

using sortfixtures::Prefix;
using sortfixtures::RecordSet;
using sortfixtures::TextStore;

namespace {

// Inputs of sorted keys; every input has one record that is refilled in place, as the
// merging actions do. The output lists (input, key) in emission order.
std::vector<std::pair<int, uint32_t>> merge(const std::vector<std::vector<uint32_t>>& inputs) {
  const int k = static_cast<int>(inputs.size());
  sortfixtures::RecordSet heads(k, {'1'});
  std::vector<size_t> next(k, 0);
  std::vector<SortKeyRecord*> heap;
  for (int i = 0; i < k; ++i) {
    heads.slot(i, 0).key = inputs[i][0];
    next[i] = 1;
    heap.push_back(heads[i]);
  }
  QuickSortWorkspace ws;
  quickSortKeys(ws, heap.data(), 0, k, nullptr);
  releaseQuickSortStack(ws);
  std::vector<std::pair<int, uint32_t>> out;
  int n = k;
  while (n > 0) {
    SortKeyRecord* top = heap[0];
    const int from = top->tag;
    out.emplace_back(from, top->keySlots()[0].key);
    if (next[from] < inputs[from].size()) {
      top->keySlots()[0].key = inputs[from][next[from]++];
      siftDownMergeHeap(top, heap.data(), n);
    } else if (--n > 0) {
      SortKeyRecord* item = heap[n];
      heap[n] = nullptr;
      siftDownMergeHeap(item, heap.data(), n);
    }
  }
  return out;
}

using Emitted = std::vector<std::pair<int, uint32_t>>;

TEST(MergeHeap, OfTwoEqualHeadsTheLowerSlotComesFirst) {
  EXPECT_EQ(merge({{5}, {5}}), (Emitted{{0, 5}, {1, 5}}));
  EXPECT_EQ(merge({{5, 5}, {5}}), (Emitted{{0, 5}, {0, 5}, {1, 5}}));
}

TEST(MergeHeap, ARefilledHeadThatTiesStaysOnTopAndADryInputBringsUpTheLastSlot) {
  // Input 0 is refilled with 2, equal to the other heads: it stays on top. When it runs dry
  // the last slot (input 2) moves to the top and comes before input 1.
  EXPECT_EQ(merge({{1, 2}, {2}, {2}}), (Emitted{{0, 1}, {0, 2}, {2, 2}, {1, 2}}));
}

TEST(MergeHeap, TheMergeEndsWithTheLastInputAndEmitsEveryRecordInOrder) {
  std::mt19937 rng(77);
  for (int k : {1, 2, 3, 7, 16}) {
    std::vector<std::vector<uint32_t>> inputs(k);
    size_t total = 0;
    for (auto& in : inputs) {
      const int len = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < len; ++i) in.push_back(static_cast<uint32_t>(rng() % 20));
      std::sort(in.begin(), in.end());
      total += in.size();
    }
    const Emitted out = merge(inputs);
    ASSERT_EQ(out.size(), total) << k;
    std::vector<size_t> taken(k, 0);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i > 0) EXPECT_LE(out[i - 1].second, out[i].second) << k;
      EXPECT_EQ(inputs[out[i].first][taken[out[i].first]++], out[i].second) << "each input in its own order";
    }
  }
}

TEST(MergeHeap, SlotOneHasChildrenTwoAndThree) {
  sortfixtures::RecordSet r(5, {'1'});
  const uint32_t keys[] = {0, 1, 2, 3, 9};
  for (int i = 0; i < 5; ++i) r.slot(i, 0).key = keys[i];
  std::vector<SortKeyRecord*> heap{nullptr, r[1], r[2], r[3]};
  EXPECT_EQ(siftDownMergeHeap(r[4], heap.data(), 4), 2);
  EXPECT_EQ(heap, (std::vector<SortKeyRecord*>{r[1], r[2], r[4], r[3]}));
  std::vector<SortKeyRecord*> single{nullptr};
  EXPECT_EQ(siftDownMergeHeap(r[0], single.data(), 1), 0);
  EXPECT_EQ(single[0], r[0]);
}

// ---- Lead heads: the first units of a text key in the heap entry ----

// One key of a record: a text (missing when absent) or a number.
struct KeyValue {
  bool missing = false;
  std::u16string text;
  Prefix form = Prefix::Shortest;
  double number = 0;
};

KeyValue t(std::u16string s, Prefix form = Prefix::Shortest) {
  KeyValue v;
  v.text = std::move(s);
  v.form = form;
  return v;
}
KeyValue missing() {
  KeyValue v;
  v.missing = true;
  return v;
}
KeyValue n(double d) {
  KeyValue v;
  v.number = d;
  return v;
}

bool isText(uint32_t letter) { return letter == 'A' || letter == 'Z' || letter == 'a' || letter == 'z'; }

void setKey(SortKeySlot& slot, const KeyValue& v, TextStore& texts) {
  if (isText(slot.type))
    slot.text = v.missing ? texts.missing() : texts.text(v.text, v.form);
  else
    slot.number = v.number;
}

// Texts that tie on the first four units in every way a lead can tie: missing, empty, units
// of 0 where a shorter text has none, texts that differ only after 8 bytes, non-ASCII units
// (at and above 0x8000, surrogates) and length prefixes of more than one byte.
std::vector<KeyValue> tieTexts() {
  const std::u16string z(1, u'\0');
  return {missing(),
          t(u""),
          t(u"", Prefix::TwoBytes),
          t(z),
          t(z + z + z + z),
          t(z + z + z + z + u"a"),
          t(u"a"),
          t(u"a" + z),
          t(u"a" + z + z + z),
          t(u"a" + z + z + z + z),
          t(u"ab", Prefix::TwoBytes),
          t(u"abc"),
          t(u"abcd"),
          t(u"abcd", Prefix::TwoBytes),
          t(u"abcd" + z),
          t(u"abcda"),
          t(u"abcdb"),
          t(u"abcdefgh1"),
          t(u"abcdefgh2"),
          t(u"abcdefgh2x"),
          t(u"abce"),
          t(std::u16string(200, u'q')),
          t(std::u16string(200, u'q') + u"r", Prefix::TwoBytes),
          t(u"\u00e9t\u00e9"),
          t(u"\u00e9t\u00e9s"),
          t(u"\u7f16\u7801\u8868\u4e00"),
          t(u"\u7f16\u7801\u8868\u4e00\u4e8c"),
          t(u"\u7f16\u7801\u8868\u4e01"),
          t(u"\U0001F600"),
          t(u"\U0001F600\U0001F601"),
          t(u"\U0001F600\U0001F602"),
          t(std::u16string(1, char16_t(0xD83D))),
          t(std::u16string(1, char16_t(0xDE00)) + u"a"),
          t(u"\uFFFF\uFFFF\uFFFF\uFFFF"),
          t(u"\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF"),
          t(u"\u8000"),
          t(u"\u7FFF\uFFFF")};
}

// The letters of a case; when the first is a text, records take each text of tieTexts with
// the numbers given for the later fields.
struct LeadCase {
  const char* label;
  std::vector<uint32_t> letters;
  int units;  // what leadKeyUnits must answer
};

class LeadKeyHeads : public testing::TestWithParam<LeadCase> {};

// Records of every first key (the tie texts, or a few numbers), each once per value of the
// later fields (1, then 0 and 2).
std::unique_ptr<RecordSet> leadRecords(const LeadCase& c, TextStore& texts) {
  std::vector<KeyValue> firsts = tieTexts();
  if (!isText(c.letters[0])) {
    firsts.clear();
    for (double d : {-1.0, 0.0, 0.5, 2.0, 1e300}) firsts.push_back(n(d));
  }
  const std::vector<double> later = c.letters.size() > 1 ? std::vector<double>{1, 0, 2} : std::vector<double>{0};
  auto r = std::make_unique<RecordSet>(int(firsts.size() * later.size()), c.letters);
  int i = 0;
  for (const KeyValue& first : firsts) {
    for (double d : later) {
      setKey(r->slot(i, 0), first, texts);
      for (size_t f = 1; f < c.letters.size(); ++f) setKey(r->slot(i, int(f)), n(d), texts);
      ++i;
    }
  }
  return r;
}

TEST_P(LeadKeyHeads, EveryPairComparesAsCompareSortKeys) {
  const LeadCase& c = GetParam();
  TextStore texts;
  const std::unique_ptr<RecordSet> records = leadRecords(c, texts);
  RecordSet& r = *records;
  ASSERT_EQ(leadKeyUnits(*r[0]), c.units);
  for (int a = 0; a < r.size(); ++a) {
    const LeadKeyHead ha{c.units != 0 ? leadKeyOf(*r[a]) : 0, r[a]};
    for (int b = 0; b < r.size(); ++b) {
      const LeadKeyHead hb{c.units != 0 ? leadKeyOf(*r[b]) : 0, r[b]};
      EXPECT_EQ(compareLeadKeyHeads(ha, hb, c.units), compareSortKeys(*r[a], *r[b])) << "records " << a << " and " << b;
    }
  }
}

// A k-way merge run as the sort action runs it over its tapes, with the plain heap or with
// lead heads; the output lists (input, position in the input) in emission order.
std::vector<std::pair<int, int>> mergeRecords(const std::vector<std::vector<SortKeyRecord*>>& inputs, int fields,
                                              bool withLeads) {
  const int k = int(inputs.size());
  std::vector<uint32_t> letters;
  for (int f = 0; f < fields; ++f) letters.push_back(inputs[0][0]->keySlots()[f].type);
  RecordSet heads(k, letters);
  const size_t slotBytes = sizeof(SortKeySlot) * size_t(fields);
  std::vector<int> next(size_t(k), 1);
  std::vector<SortKeyRecord*> sorted;
  for (int i = 0; i < k; ++i) {
    std::memcpy(heads[i]->keySlots(), inputs[i][0]->keySlots(), slotBytes);
    sorted.push_back(heads[i]);
  }
  QuickSortWorkspace ws;
  quickSortKeys(ws, sorted.data(), 0, k, nullptr);
  releaseQuickSortStack(ws);
  const int units = withLeads ? leadKeyUnits(*sorted[0]) : 0;
  std::vector<LeadKeyHead> leadHeap;
  for (SortKeyRecord* h : sorted) leadHeap.push_back(LeadKeyHead{units != 0 ? leadKeyOf(*h) : 0, h});
  std::vector<std::pair<int, int>> out;
  int live = k;
  while (live > 0) {
    SortKeyRecord* top = withLeads ? leadHeap[0].record : sorted[0];
    const int from = top->tag;
    out.emplace_back(from, next[size_t(from)] - 1);
    const std::vector<SortKeyRecord*>& in = inputs[size_t(from)];
    if (next[size_t(from)] < int(in.size())) {
      std::memcpy(top->keySlots(), in[size_t(next[size_t(from)]++)]->keySlots(), slotBytes);
      if (withLeads)
        siftDownLeadKeyHeap(LeadKeyHead{units != 0 ? leadKeyOf(*top) : 0, top}, leadHeap.data(), live, units);
      else
        siftDownMergeHeap(top, sorted.data(), live);
    } else if (--live > 0) {
      if (withLeads)
        siftDownLeadKeyHeap(leadHeap[size_t(live)], leadHeap.data(), live, units);
      else
        siftDownMergeHeap(sorted[size_t(live)], sorted.data(), live);
    }
  }
  return out;
}

TEST_P(LeadKeyHeads, AMergeEmitsTheSameRecordsInTheSameOrder) {
  const LeadCase& c = GetParam();
  TextStore texts;
  const std::unique_ptr<RecordSet> records = leadRecords(c, texts);
  RecordSet& r = *records;
  std::mt19937 rng(2026);
  for (int k : {2, 3, 7, 16, 40}) {
    // Each input a sorted random draw (with repeats) of the records: many heads tie.
    std::vector<std::vector<SortKeyRecord*>> inputs(static_cast<size_t>(k));
    for (auto& in : inputs) {
      const int len = 1 + int(rng() % 30);
      for (int i = 0; i < len; ++i) in.push_back(r[int(rng() % uint32_t(r.size()))]);
      QuickSortWorkspace ws;
      quickSortKeys(ws, in.data(), 0, len, nullptr);
      releaseQuickSortStack(ws);
    }
    const auto plain = mergeRecords(inputs, int(c.letters.size()), false);
    EXPECT_EQ(mergeRecords(inputs, int(c.letters.size()), true), plain) << k << " inputs";
  }
}

INSTANTIATE_TEST_SUITE_P(Letters, LeadKeyHeads,
                         testing::Values(LeadCase{"ascending", {'A'}, 4}, LeadCase{"descending", {'Z'}, 4},
                                         LeadCase{"ascendingThenNumber", {'A', '0'}, 4},
                                         LeadCase{"descendingThenDescendingNumber", {'Z', '9'}, 4},
                                         LeadCase{"foldedHasNoLead", {'a', '0'}, 0},
                                         LeadCase{"numberHasNoLead", {'0', '9'}, 0}),
                         [](const testing::TestParamInfo<LeadCase>& i) { return std::string(i.param.label); });

}  // namespace
