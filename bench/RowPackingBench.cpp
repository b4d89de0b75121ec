// Packing and unpacking rows of four mixed columns (key, float, two texts), 10 million rows
// per iteration, the way the Tub writer and reader move rows through their blocks.
#include <benchmark/benchmark.h>

#include <QString>

#include <vector>

#include "engine/model/BufferWriter.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"

namespace {

// Moves rows between arrays of value pointers and packed blocks of 1 MiB, in both directions.
// Source holds 4096 distinct rows that packAll repeats until ten million are written, calling its
// consumer for each block. The packing benchmark reuses one block and throws the contents away;
// the unpacking one first keeps a copy of every block and then times only the reading. Both set up
// their BufferWriter from a row with the same four columns, since the layout of the packed bytes
// depends on them.
constexpr int kRows = 10000000;
constexpr int kDistinctRows = 4096;
constexpr int kBlockSize = 1 << 20;

struct Source {
  PinOutMetaData meta;
  RowBuffer rb;
  // The pointers refer to values stored through rb, so they are valid only as long as this object.
  std::vector<std::vector<const unsigned char*>> rows;  // value pointers of each row

  Source() {
    for (char t : {'K', 'F', 'U', 'U'})
      meta.metaInfos.append(MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(t), -1));
    OneRow row(&meta);
    row.setNumberOfColumns(4);
    for (int i = 0; i < kDistinctRows; ++i) {
      // The product wraps at 32 bits, and as the factor is odd, different rows get different keys:
      // row 2 gets 1013904226.
      row.setColAsKey(0, &rb, static_cast<unsigned>(i * 2654435761u));
      row.setColAsDouble(1, &rb, i * 0.25);
      row.setColAsString(2, &rb, QStringLiteral("customer-%1").arg(i));
      // Lengths run from 0 to 89, so empty texts occur: row 0 is empty and row 13 is a single n.
      row.setColAsString(3, &rb, QString((i * 7) % 90, QChar('a' + i % 26)));
      const unsigned char* const* c = row.getAllColForRead();
      rows.emplace_back(c, c + 4);
    }
  }
};

Source& source() {
  static Source s;
  return s;
}

// Packs every row into blocks; each full block is handed to consume.
template <typename Consume>
long long packAll(const BufferWriter& w, std::vector<unsigned char>& block, Consume consume) {
  Source& s = source();
  unsigned char* out = block.data();
  unsigned char* const end = block.data() + block.size();
  long long bytes = 0;
  for (int r = 0; r < kRows; ++r) {
    const unsigned char* const* cols = s.rows[static_cast<size_t>(r % kDistinctRows)].data();
    // A row is never split across blocks: when it does not fit in the rest, the block is handed
    // over and the row starts the next one. A single row must therefore fit in an empty block.
    if (end - out < w.memRowSize(cols)) {
      consume(block.data(), out);
      bytes += out - block.data();
      out = block.data();
    }
    out = w.writeInBuffer(cols, out);
  }
  // Hands over the last, usually partly filled block; without it the final rows would be lost.
  consume(block.data(), out);
  return bytes + (out - block.data());
}

void BM_PackRows(benchmark::State& state) {
  Source& s = source();
  OneRow shape(&s.meta);
  shape.setNumberOfColumns(4);
  BufferWriter w;
  w.init(&shape);
  std::vector<unsigned char> block(kBlockSize);
  long long bytes = 0;
  for (auto _ : state) {
    bytes += packAll(w, block, [](unsigned char* b, unsigned char*) { benchmark::DoNotOptimize(b); });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // bytes has been added up over all iterations, so unlike the row count it is not multiplied
  // again.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PackRows)->Unit(benchmark::kMillisecond);

void BM_UnpackRows(benchmark::State& state) {
  Source& s = source();
  PinOutMetaData meta = s.meta;
  OneRow row(&meta);
  row.setNumberOfColumns(4);
  BufferWriter w;
  w.init(&row);
  // Every packed block of one pass, kept so that only unpacking is timed.
  std::vector<std::vector<unsigned char>> blocks;
  std::vector<unsigned char> block(kBlockSize);
  // The blocks are copied because packAll overwrites its one block as soon as the consumer
  // returns.
  packAll(w, block, [&](unsigned char* b, unsigned char* e) { blocks.emplace_back(b, e); });
  unsigned char** cols = row.getAllColForWrite();
  for (auto _ : state) {
    long long rows = 0;
    unsigned int check = 0;
    for (auto& b : blocks) {
      unsigned char* in = b.data();
      unsigned char* const end = in + b.size();
      while (in < end) {
        in = w.readFromBufferChecked(cols, in, end);
        // Null means the reader refused the bytes; the rest of this block is given up and the
        // count check below reports it.
        if (in == nullptr) break;
        // Touches the first byte of the first and last column, so the unpacked pointers are really
        // used.
        check += cols[0][0] + cols[3][0];
        ++rows;
      }
    }
    benchmark::DoNotOptimize(check);
    if (rows != kRows) state.SkipWithError("row count mismatch");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_UnpackRows)->Unit(benchmark::kMillisecond);

}  // namespace
