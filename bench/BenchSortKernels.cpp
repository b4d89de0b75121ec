// The exported sort kernels against std::sort on the same million keys: doubles alone
// (sortDouble), doubles with an int companion (sortDoubleInt against std::sort of pairs), and
// pointers to doubles sorted in full and up to their 100th position (sortDoubleStar).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "sort/SortKernels.h"

namespace {

// Times each kernel on random keys that are put back in their unsorted order before every pass.
// randomKeys builds them once from a fixed seed and hands them out as const, so all benchmarks
// start from the same sequence. The refill runs with the timer paused, which leaves only the sort
// itself in the figures.
constexpr int kCount = 1000000;

const std::vector<double>& randomKeys() {
  static const std::vector<double> keys = [] {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    std::vector<double> k(kCount);
    for (double& x : k) x = d(random);
    return k;
  }();
  return keys;
}

void BM_SortDouble(benchmark::State& state) {
  std::vector<double> keys;
  for (auto _ : state) {
    state.PauseTiming();
    // Sorting works in place, so without this copy every pass after the first would time keys
    // already in order.
    keys = randomKeys();
    state.ResumeTiming();
    sortDouble(keys.data(), 0, kCount);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SortDouble)->Unit(benchmark::kMillisecond);

void BM_StdSortDouble(benchmark::State& state) {
  std::vector<double> keys;
  for (auto _ : state) {
    state.PauseTiming();
    keys = randomKeys();
    state.ResumeTiming();
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_StdSortDouble)->Unit(benchmark::kMillisecond);

void BM_SortDoubleInt(benchmark::State& state) {
  std::vector<double> keys;
  std::vector<int> companions(kCount);
  for (auto _ : state) {
    state.PauseTiming();
    keys = randomKeys();
    // Each companion is its key's starting position, and has to be reset because the previous pass
    // moved it along with its key.
    for (int i = 0; i < kCount; ++i) companions[i] = i;
    state.ResumeTiming();
    sortDoubleInt(keys.data(), companions.data(), 0, kCount);
    benchmark::DoNotOptimize(companions.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SortDoubleInt)->Unit(benchmark::kMillisecond);

void BM_StdSortDoubleIntPairs(benchmark::State& state) {
  std::vector<std::pair<double, int>> pairs(kCount);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kCount; ++i) pairs[i] = {randomKeys()[i], i};
    state.ResumeTiming();
    // Only the keys are compared, so pairs with equal keys may end in either order.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_StdSortDoubleIntPairs)->Unit(benchmark::kMillisecond);

// The argument is k: -1 sorts every position, 99 only the first hundred.
void BM_SortDoubleStar(benchmark::State& state) {
  std::vector<double> values = randomKeys();
  std::vector<double*> p(kCount);
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // The kernel is given the pointers to sort, so restoring their order is enough and values
    // needs only the one copy above.
    for (int i = 0; i < kCount; ++i) p[i] = &values[i];
    state.ResumeTiming();
    sortDoubleStar(p.data(), 0, kCount, k);
    benchmark::DoNotOptimize(p.data());
  }
  // The count is the full input even when k is 99, so both cases report rates per record given,
  // not per position sorted.
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SortDoubleStar)->Arg(-1)->Arg(99)->Unit(benchmark::kMillisecond);

}  // namespace
