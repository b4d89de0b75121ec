// The number hot paths of every CSV: parseDouble against strtod on the same ten million texts
// (UTF-16 for parseDouble, bytes for strtod), and wideSprintf("%.16g") against snprintf on ten
// million doubles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "foundation/TextNumbers.h"
#include "foundation/WideFormat.h"

namespace {

// Compares two number conversions with their C library counterparts, each pair on identical input.
// The inputs come from numericTexts and formatValues, which build them from fixed seeds on the
// first call and keep them until the program ends; the benchmarks make that call before their
// timed loop, so the building is not measured. Each loop adds up what the conversions return and
// hands the total to DoNotOptimize, because the compiler could otherwise drop work whose result is
// unused.
constexpr size_t kCount = 10000000;

// Numeric texts of the kinds CSV files hold: prices, counts, measurements, scientific values.
struct NumericTexts {
  std::vector<char> bytes;       // each text NUL-terminated
  std::vector<char16_t> units;   // the same texts in UTF-16, at the same offsets
  // 32 bits are enough: no text takes more than the 64 bytes of the buffer it is printed in, so
  // ten million stay below 640 million bytes.
  std::vector<uint32_t> offsets;
  // Lengths leave out the closing NUL; they are below 64 and so fit in a byte.
  std::vector<uint8_t> lengths;

  NumericTexts() {
    std::mt19937_64 random(42);
    bytes.reserve(kCount * 12);
    offsets.reserve(kCount);
    lengths.reserve(kCount);
    char text[64];
    for (size_t i = 0; i < kCount; ++i) {
      // kind runs from 0 to 9, so the four branches below get 40, 20, 30 and 10 percent of the
      // texts.
      const unsigned kind = random() % 10;
      int n;
      // One text in five is negative, whatever its kind.
      const char* sign = random() % 5 == 0 ? "-" : "";
      if (kind < 4) {  // amounts with two decimals
        n = std::snprintf(text, sizeof text, "%s%llu.%02u", sign,
                          static_cast<unsigned long long>(random() % 100000),
                          static_cast<unsigned>(random() % 100));
      } else if (kind < 6) {  // counts and identifiers
        n = std::snprintf(text, sizeof text, "%s%llu", sign,
                          static_cast<unsigned long long>(random() % 1000000000));
      } else if (kind < 9) {  // measurements with many digits
        // The shift leaves 53 random bits, as many as a double holds exactly, and ldexp scales
        // them to a value from 0 up to but not including 1. The power of ten then runs from -4 to
        // 7.
        const double v = std::ldexp(static_cast<double>(random() >> 11), -53) *
                         std::pow(10.0, static_cast<int>(random() % 12) - 4);
        // The number of decimals is drawn too, from 0 to 9: 1234.5678 with two decimals becomes
        // 1234.57.
        n = std::snprintf(text, sizeof text, "%s%.*f", sign, static_cast<int>(random() % 10), v);
      } else {  // scientific notation
        const double v = std::ldexp(static_cast<double>(random() >> 11), -53) * 10.0;
        n = std::snprintf(text, sizeof text, "%s%.6e", sign,
                          v * std::pow(10.0, static_cast<int>(random() % 60) - 30));
      }
      // The offset is taken before the text is appended, while the size still marks its start.
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
      lengths.push_back(static_cast<uint8_t>(n));
      // snprintf's count leaves out the NUL, hence n + 1: strtod gets no length and needs the NUL
      // to stop, while parseDouble is given the length.
      bytes.insert(bytes.end(), text, text + n + 1);
    }
    // The texts are pure ASCII, so widening each byte gives valid UTF-16 and keeps the offsets.
    units.assign(bytes.begin(), bytes.end());
  }
};

const NumericTexts& numericTexts() {
  static const NumericTexts texts;
  return texts;
}

const std::vector<double>& formatValues() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(43);
    std::vector<double> v;
    v.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      // Even positions get amounts from 0 to 99999.99, odd ones a fraction below 1 times a power
      // of ten from -20 to 19.
      if (i % 2 == 0)  // amounts
        v.push_back(static_cast<double>(random() % 10000000) / 100.0);
      else  // measurements and computed values of every magnitude
        v.push_back(std::ldexp(static_cast<double>(random() >> 11), -53) *
                    std::pow(10.0, static_cast<int>(random() % 40) - 20));
    }
    return v;
  }();
  return values;
}

void BM_ParseDouble_Utf16(benchmark::State& state) {
  const NumericTexts& t = numericTexts();
  for (auto _ : state) {
    double sum = 0;
    size_t good = 0;
    for (size_t i = 0; i < kCount; ++i) {
      bool ok;
      sum += parseDouble(t.units.data() + t.offsets[i], &ok, t.lengths[i]);
      good += ok;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(good);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_ParseDouble_Utf16)->Unit(benchmark::kMillisecond);

void BM_Strtod_Bytes(benchmark::State& state) {
  const NumericTexts& t = numericTexts();
  for (auto _ : state) {
    double sum = 0;
    size_t good = 0;
    for (size_t i = 0; i < kCount; ++i) {
      const char* begin = t.bytes.data() + t.offsets[i];
      char* end;
      sum += std::strtod(begin, &end);
      // strtod leaves end at begin when it converts nothing, so this counts the texts it accepted.
      good += end != begin;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(good);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_Strtod_Bytes)->Unit(benchmark::kMillisecond);

void BM_WideSprintf_16g(benchmark::State& state) {
  const std::vector<double>& values = formatValues();
  for (auto _ : state) {
    size_t total = 0;
    // The longest %.16g text has 23 characters (sign, 16 digits, point, and an exponent such as
    // e-308), so 56 units leave ample room.
    char16_t buffer[56];
    for (const double v : values) {
      total += static_cast<size_t>(wideSprintf(buffer, u"%.16g", v));
      benchmark::DoNotOptimize(buffer);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_WideSprintf_16g)->Unit(benchmark::kMillisecond);

void BM_Snprintf_16g(benchmark::State& state) {
  const std::vector<double>& values = formatValues();
  for (auto _ : state) {
    size_t total = 0;
    char buffer[56];
    for (const double v : values) {
      total += static_cast<size_t>(std::snprintf(buffer, sizeof buffer, "%.16g", v));
      // Counting lengths alone would not keep the digits alive; this makes the compiler treat the
      // buffer as read after each call.
      benchmark::DoNotOptimize(buffer);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_Snprintf_16g)->Unit(benchmark::kMillisecond);

}  // namespace
