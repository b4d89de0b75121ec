// Benchmarks of the engine's hot paths; run build/bin/tarvelin_bench.
#include <benchmark/benchmark.h>

#include "foundation/MainUI.h"

static void BM_VersionString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MainUI::versionNumberString());
}
BENCHMARK(BM_VersionString);
