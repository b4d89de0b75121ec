// Writing and reading a Tub file of 10 million rows of four mixed columns (key, float, two
// texts) with 1, 2 and 4 compressor threads, beside Snappy alone compressing (on as many
// threads) and decompressing the same blocks: the Tub figures should stay close to it.
// Throughput counts the packed row bytes. Files go to /dev/shm when it exists, so that the
// disk does not decide the figures.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <snappy.h>

#include <atomic>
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
constexpr int kDistinctRows = 4096;

struct TubSource {
  PinOutMetaData meta;
  RowBuffer rb;
  std::vector<OneRow*> rows;
  int64_t bytes = 0;  // packed bytes of the kRows rows
  BufferWriter layout;
  std::vector<std::vector<char>> blocks;  // the packed blocks a writer with 1 MiB buffers fills

  TubSource() {
    for (char t : {'K', 'F', 'U', 'U'})
      meta.metaInfos.append(MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(t), -1));
    meta.colNames = {"id", "amount", "customer", "note"};
    for (int i = 0; i < kDistinctRows; ++i) {
      OneRow* row = new OneRow(&meta);
      row->setNumberOfColumns(4);
      row->setColAsKey(0, &rb, static_cast<unsigned>(i * 2654435761u));
      row->setColAsDouble(1, &rb, i * 0.25);
      row->setColAsString(2, &rb, QStringLiteral("customer-%1").arg(i));
      row->setColAsString(3, &rb, QString((i * 7) % 90, QChar('a' + i % 26)));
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
  w.openHD(file, &gp, threads, 0, QString());
  for (int i = 0; i < kRows; ++i) w.writeToHD(src.rows[size_t(i % kDistinctRows)]);
  w.closeHD(GlobalParameters::Complete);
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

static void BM_SnappyAloneCompress(benchmark::State& state) {
  TubSource& src = source();
  const int threads = int(state.range(0));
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
BENCHMARK(BM_SnappyAloneCompress)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_TubRead(benchmark::State& state) {
  TubSource& src = source();
  const QString file = benchFile();
  writeFile(file, 4);
  for (auto _ : state) {
    CItemHDReader r(static_cast<PinOutMetaData*>(nullptr), true);
    r.init(nullptr, file, -1, int(state.range(0)), false, false);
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
