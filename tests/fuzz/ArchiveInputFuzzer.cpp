// Writes arbitrary bytes to a file named as a zip entry, a gzip, ".Z", rar or xlsx input and
// reads it through ArchiveInputFile, with a seek back into the data half way.

#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fileaccess/ArchiveInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"f.zip", "f.zip@b.csv", "f.csv.gz", "f.csv.Z", "f.rar", "f.xlsx@xl/a.xml"};
  const int mode = data[0] % 6;
  const QString base = QStringLiteral("/tmp/tarvelin-fuzz-%1-").arg(getpid());
  const QString name = QString::fromLatin1(kNames[mode]);
  const QString file = base + name.left(name.indexOf(QLatin1Char('@')) < 0 ? name.size() : name.indexOf(QLatin1Char('@')));
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
    f.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
  }
  {
    ArchiveInputFile in(nullptr, base + name, false);
    if (in.isOpen()) {
      in.size();
      std::vector<char> buffer(4096);
      int64_t total = 0;
      for (int round = 0; round < 2; ++round) {
        for (;;) {
          const int r = in.read(buffer.data(), int(buffer.size()));
          if (r < 0 || r > int(buffer.size())) {
            if (r > int(buffer.size())) abort();
            break;
          }
          if (r == 0) break;
          total += r;
          if (total > (64 << 20)) break;
        }
        in.progress();
        in.seek(total / 2);
        if (!in.isOpen()) break;
      }
    }
  }
  QFile::remove(file);
  return 0;
}
