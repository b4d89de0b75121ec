// libFuzzer target: any bytes as a Tub file, read through the header and metadata readers and
// then row by row, with every combination of the reader's options. The first input byte
// chooses the options; the rest is the file. A crash, an overread or a hang is a finding.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/tub/CItemHDReader.h"
#include "fileaccess/MyReadFile.h"

namespace {

QString fuzzFile() {
  static const QString name = (QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath()) +
                              QStringLiteral("/tarvelin_fuzz_%1.tub_tarvelin").arg(QCoreApplication::applicationPid());
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const QString file = fuzzFile();
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
  }

  if (MyReadFile* f = MyReadFile::newMyReadFile(nullptr, file, false, false)) {
    CItemHDReader::testMeta(f);
    PinOutMetaData meta;
    OneRow row(&meta);
    bool complete = false;
    int first, magic, maxRow, maxBlock, bufferSize, headerLength;
    char unc;
    unsigned sum;
    CItemHDReader::readMeta(f, &row, (options & 0x80) ? &complete : nullptr, &first, &magic, &unc, &sum,
                            &maxRow, &maxBlock, &bufferSize, &headerLength);
    f->close();
    delete f;
  }

  // Given columns: the types come from the caller's metadata.
  PinOutMetaData given;
  static const MetaInfo::MetaTypeColumn kinds[4] = {MetaInfo::Key, MetaInfo::Float, MetaInfo::Unknown,
                                                    MetaInfo::Unknown};
  const int columns = 1 + ((options >> 4) & 3);
  for (int c = 0; c < columns; ++c) given.metaInfos.append(MetaInfo(kinds[(c + options) & 3], -1));
  const bool fromFile = (options & 0x08) == 0;
  CItemHDReader reader(&given, fromFile);
  reader.init(nullptr, file, fromFile ? -1 : columns, (options & 0x04) ? 3 : 1, options & 0x02, options & 0x01);
  uint64_t checksum = 0;
  int rows = 0;
  while (const OneRow* r = reader.readFromHD()) {
    // Touch every value the row points at, as a consumer would.
    for (int c = 0; c < r->sz(); ++c) {
      const unsigned char* v = r->getAllColForRead()[c];
      const int n = r->totalLengthField(c);
      for (int i = 0; i < n; ++i) checksum += v[i];
    }
    if (++rows > 10000000) break;
  }
  reader.closeHD();
  return checksum == 42 ? 0 : 0;
}
