// Writing and reading a Tub file of 10 million rows like those of a real table (an id, a
// customer's name, an amount with cents, a date) with 1, 2 and 4 compressor threads, beside
// Snappy alone compressing and decompressing the same blocks: the Tub figures should stay close
// to it. The rows differ across a whole block, so that they compress about as little as real
// rows do (the "ratio" counter); rows repeating inside a block would flatter every figure.
// A writer of N threads runs N + 1 compressor threads (one per ring slot) beside its producer:
// Snappy alone is given the same N + 1 threads. Throughput counts the packed row bytes. Files go
// to /dev/shm when it exists, so that the disk does not decide the figures.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <snappy.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/GlobalParameters.h"
#include "engine/model/BufferWriter.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/CItemHDWriter.h"

namespace {

constexpr int kRows = 10000000;
// More distinct rows than a 1 MiB block holds (about 25000 of these).
constexpr int kDistinctRows = 1 << 17;

// A fixed mix of bits for row i (splitmix64), so that every run packs the same rows.
uint64_t mix(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Names made of two or three syllables: tens of thousands of them, as in a real customer list.
const char* const kSyllables[] = {"an", "ber", "cla", "dav", "el", "far", "gre", "hu", "in", "jo", "ka", "lu",
                                  "ma", "nil", "ol", "pie", "qu", "ro", "ste", "ta", "u", "ve", "wal", "ya",
                                  "zo", "ah", "bir", "car", "den", "fi", "gu", "ho", "ri", "sa", "to", "vi"};
constexpr int kSyllableCount = int(sizeof(kSyllables) / sizeof(kSyllables[0]));

QString nameOf(uint64_t h) {
  QString name;
  const int n = 2 + int(h & 1);
  for (int k = 0; k < n; ++k) {
    name += QLatin1String(kSyllables[(h >> (4 + 6 * k)) % kSyllableCount]);
    if (k == 0) name[0] = name[0].toUpper();
  }
  return name;
}

struct TubSource {
  PinOutMetaData meta;
  RowBuffer rb;
  std::vector<OneRow*> rows;
  int64_t bytes = 0;  // packed bytes of the kRows rows
  BufferWriter layout;
  std::vector<std::vector<char>> blocks;  // the packed blocks a writer with 1 MiB buffers fills

  TubSource() {
    for (char t : {'K', 'F', 'U', 'F'})
      meta.metaInfos.append(MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(t), -1));
    meta.colNames = {"id", "amount", "customer", "date"};
    for (int i = 0; i < kDistinctRows; ++i) {
      const uint64_t h = mix(uint64_t(i));
      OneRow* row = new OneRow(&meta);
      row->setNumberOfColumns(4);
      row->setColAsKey(0, &rb, static_cast<unsigned>(mix(h) & 0x7FFFFFFF));
      // Mostly small amounts, now and then a large one; whole cents, then a tax rate applied.
      const int64_t cents = (h & 7) == 0 ? int64_t(h >> 8) % 10000000 : int64_t(h >> 8) % 50000;
      row->setColAsDouble(1, &rb, double(cents) / 100.0 * 1.0825);
      row->setColAsString(2, &rb, nameOf(h >> 20) + QLatin1Char(' ') + nameOf(mix(h)).toUpper());
      // A date and time as the day number with its fraction, the way date columns are kept.
      row->setColAsDouble(3, &rb, double(42000 + (h >> 48) % 3650) + double(mix(h + 1) % 86400) / 86400.0);
      rows.push_back(row);
    }
    layout.init(rows[0]);
    std::vector<char> block;
    block.reserve(1 << 20);
    for (int i = 0; i < kRows; ++i) {
      const OneRow* r = rows[size_t(i % kDistinctRows)];
      const int size = layout.memRowSize(r->getAllColForRead());
      bytes += size;
      if (block.size() + size_t(size) > (1u << 20)) {
        blocks.push_back(block);
        block.clear();
      }
      const size_t at = block.size();
      block.resize(at + size_t(size));
      layout.writeInBuffer(r->getAllColForRead(), reinterpret_cast<unsigned char*>(block.data() + at));
    }
    if (!block.empty()) blocks.push_back(block);
  }
  ~TubSource() {
    for (OneRow* r : rows) delete r;
  }
};

TubSource& source() {
  static TubSource s;
  return s;
}

QString benchFile() {
  const QString dir = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
  return dir + QStringLiteral("/tarvelin_bench_%1.tub_tarvelin").arg(QCoreApplication::applicationPid());
}

void writeFile(const QString& file, int threads) {
  TubSource& src = source();
  GlobalParameters gp;
  CItemHDWriter w;
  (void)w.openHD(file, &gp, threads, 0, QString());
  for (int i = 0; i < kRows; ++i) (void)w.writeToHD(src.rows[size_t(i % kDistinctRows)]);
  (void)w.closeHD(GlobalParameters::Complete);
}

}  // namespace

static void BM_TubWrite(benchmark::State& state) {
  TubSource& src = source();
  const QString file = benchFile();
  for (auto _ : state) writeFile(file, int(state.range(0)));
  state.SetBytesProcessed(int64_t(state.iterations()) * src.bytes);
  state.counters["fileMB"] = double(QFile(file).size()) / 1048576.0;
  QFile::remove(file);
}
BENCHMARK(BM_TubWrite)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Snappy alone with the threads a Tub writer of that many threads compresses on (N + 1).
static void BM_SnappyAloneCompress(benchmark::State& state) {
  TubSource& src = source();
  const int threads = int(state.range(0)) + 1;
  size_t packed = 0;
  size_t compressed = 0;
  std::string c;
  for (const auto& b : src.blocks) {
    snappy::Compress(b.data(), b.size(), &c);
    packed += b.size();
    compressed += c.size();
  }
  state.counters["ratio"] = double(packed) / double(compressed);
  std::vector<std::vector<char>> out(size_t(threads), std::vector<char>(snappy::MaxCompressedLength(1 << 20)));
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (size_t b; (b = next.fetch_add(1)) < src.blocks.size();) {
          size_t len = 0;
          snappy::RawCompress(src.blocks[b].data(), src.blocks[b].size(), out[size_t(t)].data(), &len);
          benchmark::DoNotOptimize(len);
        }
      });
    for (auto& th : pool) th.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * src.bytes);
}
BENCHMARK(BM_SnappyAloneCompress)->ArgName("tubThreads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_TubRead(benchmark::State& state) {
  TubSource& src = source();
  const QString file = benchFile();
  writeFile(file, 4);
  for (auto _ : state) {
    CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
    (void)r.init(nullptr, file, -1, int(state.range(0)), false, false);
    uint64_t sum = 0;
    while (const OneRow* row = r.readFromHD()) sum += row->getAllColForRead()[0][0];
    benchmark::DoNotOptimize(sum);
    r.closeHD();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * src.bytes);
  QFile::remove(file);
}
BENCHMARK(BM_TubRead)->ArgName("buffers")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reader decompresses on one thread (its read-ahead thread): Snappy alone on one thread.
static void BM_SnappyAloneUncompress(benchmark::State& state) {
  TubSource& src = source();
  std::vector<std::string> compressed;
  for (const auto& b : src.blocks) {
    std::string c;
    snappy::Compress(b.data(), b.size(), &c);
    compressed.push_back(c);
  }
  std::vector<char> out(1 << 21);
  for (auto _ : state) {
    for (const auto& c : compressed) {
      snappy::RawUncompress(c.data(), c.size(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * src.bytes);
}
BENCHMARK(BM_SnappyAloneUncompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
