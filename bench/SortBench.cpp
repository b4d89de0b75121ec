// Sorting key records in memory: the radix sorter (serial, and parallel on 2 to every
// processor), the key quicksort and std::sort over the comparator, on 1 and 10 million
// records of one text field, one double field, one key field and a text + double pair.
// Items are records (records/s).
#include <benchmark/benchmark.h>

#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sort/KeyQuickSort.h"
#include "sort/RadixSorter.h"
#include "sort/SortCompare.h"
#include "sort/SortField.h"

namespace {

// Compares three ways of sorting the same key records. The layout number chooses the key fields;
// lettersOf turns it into field types, and Data builds the records, their texts and the matching
// field list from a fixed seed. What gets sorted is a vector of pointers, so the records stay in
// place and fresh only has to restore the pointer order, with the timer paused, before each pass.
// data keeps every set it has made, so all three sorters work on the same records without building
// them again.
enum Layout { kText = 0, kDouble = 1, kKey = 2, kTextDouble = 3 };

std::vector<uint32_t> lettersOf(int layout) {
  switch (layout) {
    case kText: return {'A'};
    case kDouble: return {'0'};
    case kKey: return {'1'};
    // Covers kTextDouble and any number not named above; the text comes first, so it is the
    // leading key.
    default: return {'A', '0'};
  }
}

// Records with their texts, made once per layout and size.
struct Data {
  std::vector<uint64_t> records;
  std::vector<unsigned char> texts;
  std::vector<SortKeyRecord*> input;
  QVector<SortField> fields;

  Data(int layout, int n) {
    const std::vector<uint32_t> letters = lettersOf(layout);
    // In 8-byte words: two for the record's head and two per key slot, so 32 bytes with one field
    // and 48 with two. This has to match the layout of SortKeyRecord.
    const int words = 2 + 2 * static_cast<int>(letters.size());
    records.resize(static_cast<size_t>(n) * words);
    // The longest text has 13 characters and takes 27 bytes. The full size is set now because the
    // slots keep pointers into this vector, which must not move.
    texts.resize(static_cast<size_t>(n) * 40);
    std::mt19937_64 rng(42);
    size_t used = 0;
    for (int i = 0; i < n; ++i) {
      SortKeyRecord* r = reinterpret_cast<SortKeyRecord*>(records.data() + static_cast<size_t>(i) * words);
      r->fieldCount = static_cast<int>(letters.size());
      r->tag = i;
      r->row = nullptr;
      for (size_t f = 0; f < letters.size(); ++f) {
        SortKeySlot& s = r->keySlots()[f];
        s.type = letters[f];
        if (letters[f] == 'A') {
          // Customer-like codes: a shared stem and a number of varying width.
          const std::string t = "cust-" + std::to_string(rng() % 100000000);
          unsigned char* p = texts.data() + used;
          // The first byte is the character count plus one with the top bit set, so the count must
          // stay below 127. The characters follow as two bytes each, low byte first: cust-42
          // starts with 0x88 and takes 15 bytes.
          p[0] = static_cast<unsigned char>(0x80 | (t.size() + 1));
          for (size_t k = 0; k < t.size(); ++k) {
            p[1 + 2 * k] = static_cast<unsigned char>(t[k]);
            p[2 + 2 * k] = 0;
          }
          used += 1 + 2 * t.size();
          s.text = p;
        } else if (letters[f] == '0') {
          // 53 random bits scaled to the range from 0 to 2^33, then shifted down, so the values
          // run from -4e9 to about 4.59e9 and both signs occur.
          s.number = std::ldexp(static_cast<double>(rng() >> 11), -20) - 4e9;
        } else {
          s.bits = 0;
          // The remainder is at most 0xFFFFFFFD, so the two highest 32-bit values never occur as
          // keys.
          s.key = static_cast<uint32_t>(rng() % 0xFFFFFFFEu);
        }
      }
      input.push_back(r);
    }
    for (size_t f = 0; f < letters.size(); ++f) {
      SortField sf;
      // The list repeats what the slots say: the radix sorter is set up from the fields, while
      // compareSortKeys gets only the records.
      sf.type = sf.effectiveType = static_cast<int>(letters[f]);
      sf.column = static_cast<int>(f);
      fields.append(sf);
    }
  }
};

Data& data(int layout, int n) {
  static std::map<std::pair<int, int>, std::unique_ptr<Data>> made;
  // Held by pointer, so references handed out earlier stay valid when more sets are added.
  std::unique_ptr<Data>& d = made[{layout, n}];
  if (!d) d = std::make_unique<Data>(layout, n);
  return *d;
}

void fresh(benchmark::State& state, const Data& d, std::vector<SortKeyRecord*>& v) {
  state.PauseTiming();
  // Every sort reorders v, so without this copy the next pass would start from sorted input.
  v = d.input;
  state.ResumeTiming();
}

void BM_SortRadix(benchmark::State& state) {
  Data& d = data(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  RadixSorter sorter;
  const int64_t rowBytes = sorter.setup(threads, d.fields);
  const int n = static_cast<int>(d.input.size());
  // setup returns the workspace needed per record. aligned_alloc wants a size that is a multiple
  // of the alignment, hence the rounding up: 100 bytes become 112.
  unsigned char* ws = static_cast<unsigned char*>(std::aligned_alloc(16, (rowBytes * n + 15) / 16 * 16));
  std::vector<SortKeyRecord*> v;
  for (auto _ : state) {
    fresh(state, d, v);
    if (sorter.sort(threads, v.data(), n, ws, nullptr)) state.SkipWithError("no counting area");
  }
  std::free(ws);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SortQuick(benchmark::State& state) {
  Data& d = data(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  QuickSortWorkspace qs;
  std::vector<SortKeyRecord*> v;
  for (auto _ : state) {
    fresh(state, d, v);
    quickSortKeys(qs, v.data(), 0, static_cast<int>(v.size()), nullptr);
  }
  // The workspace is shared by all passes, so its stack is released once, after the loop.
  releaseQuickSortStack(qs);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.input.size()));
}

void BM_SortStd(benchmark::State& state) {
  Data& d = data(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<SortKeyRecord*> v;
  for (auto _ : state) {
    fresh(state, d, v);
    // Equal keys give false both ways round, as std::sort requires of its comparison.
    std::sort(v.begin(), v.end(),
              [](const SortKeyRecord* a, const SortKeyRecord* b) { return compareSortKeys(*a, *b) < 0; });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.input.size()));
}

void layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layout", "n"});
  for (int n : {1000000, 10000000})
    for (int layout : {kText, kDouble, kKey, kTextDouble}) b->Args({layout, n});
}

// The serial kernel on both sizes; the parallel kernel on 10 million records from 2 threads
// to every processor.
void radixLayouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layout", "n", "threads"});
  for (int n : {1000000, 10000000})
    for (int layout : {kText, kDouble, kKey, kTextDouble}) b->Args({layout, n, 1});
  // hardware_concurrency may return 0 when the number is not known, so at least 2 is assumed.
  const int all = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int layout : {kText, kDouble, kKey, kTextDouble})
    for (int threads : {2, 4, 8, all})
      if (threads != 8 || all != 8) b->Args({layout, 10000000, threads});
}

}  // namespace

// Wall-clock time is needed here: the default is the CPU time of the main thread, which leaves out
// the work of the other sorting threads.
BENCHMARK(BM_SortRadix)->Apply(radixLayouts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortQuick)->Apply(layouts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortStd)->Apply(layouts)->Unit(benchmark::kMillisecond)->UseRealTime();
