// Writes a Tub file of one float column "f" through the Tub writer, one row per argument, each
// cell holding the bit pattern given as hexadecimal digits (foreign data: any NaN pattern):
//   tub_float_cells FILE BITS...
// Ends with 0 when the file is complete. The .cc suffix keeps the source out of the test
// program.

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/GlobalParameters.h"
#include "engine/model/MetaInfo.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/RowBuffer.h"
#include "engine/tub/CItemHDWriter.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tub_float_cells FILE BITS...\n");
    return 2;
  }
  PinOutMetaData meta;
  meta.metaInfos.append(MetaInfo(MetaInfo::Float, -1));
  meta.colNames.append(QStringLiteral("f"));
  OneRow row(&meta);
  row.setNumberOfColumns(1);
  RowBuffer arena;
  CItemHDWriter writer;
  if (!writer.openHD(QString::fromLocal8Bit(argv[1]), nullptr, 1, 0, QString())) return 1;
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(argv[i], &end, 16);
    if (end == argv[i] || *end != '\0') {
      std::fprintf(stderr, "not hexadecimal: %s\n", argv[i]);
      return 2;
    }
    double d;
    static_assert(sizeof d == sizeof bits, "a double is 64 bits");
    std::memcpy(&d, &bits, sizeof d);
    arena.reset();
    row.setColAsDouble(0, &arena, d);
    if (!writer.writeToHD(&row)) return 1;
  }
  return writer.closeHD(GlobalParameters::Complete) ? 1 : 0;
}
