// Arbitrary bytes through the CSV text decoder and row parser: the first bytes choose the
// encoding, the qualifier and NUL settings and a small chunk size, so that chunk and half
// boundaries fall anywhere; the rest is the file. The same file is then read again as Latin-1
// (one unit per byte: the chunks end exactly where their size says) with settings drawn from
// the same bytes, and its rows must be those of the reference parser.

#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "actions/io/CsvTextReader.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"
#include "tests/actions/CsvReferenceParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const kEncodings[] = {"UTF-8",     "UTF-16LE", "UTF-16BE", "UTF-32LE", "CP1252", "SHIFT_JIS",
                                           "CP1255",    "GB18030",  "ISO-8859-1", "Auto",   "UTF-16", "EUC-JP"};
  const uint8_t a = data[0], b = data[1], c = data[2], d = data[3];
  const QString file = QStringLiteral("/tmp/tarvelin-fuzz-csv-%1.csv").arg(getpid());
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
    f.write(reinterpret_cast<const char*>(data + 4), qint64(size - 4));
  }
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  CsvTextReader reader(nullptr, &gp);
  reader.encodingName = QString::fromLatin1(kEncodings[a % 12]);
  reader.iconvDiscardUnconvertible = (a & 0x80) != 0;
  reader.qualifier = (b & 1) ? u'"' : (b & 2) ? u'\'' : 0;
  reader.separator = (b & 4) ? u';' : (b & 8) ? u' ' : u',';
  reader.amazonDamaged = (b & 16) != 0;
  reader.noCRInField = (b & 32) == 0;
  reader.trim = (b & 64) != 0;
  reader.noParsing = (b & 128) != 0;
  reader.damagedFile = c & 3;
  reader.fillInEOL = (c >> 2) & 3;
  reader.acceptIncompleteRows = (c & 16) != 0;
  reader.dropEmptyLine = (c & 32) != 0;
  reader.firstLineContainsColumnNames = (c & 64) != 0;
  reader.dropLastColumnIfEmptyName = (c & 128) != 0;
  reader.normaliseSettings();
  {
    ArchiveInputFile input(&gp, file, false);
    if (!input.isOpen()) abort();
    reader.input = &input;
    reader.currentFilePath = file;
    int bom = 0;
    int64_t scanned = 0;
    bool empty = false;
    int count = reader.noParsing ? 1 : reader.readCsvHeader(&scanned, &bom, &empty);
    if (count > 0 && !empty) {
      if (count > 4096) count = 4096;
      reader.nCols = count;
      // Chunks of 4 to 259 units: the halves switch every few rows.
      if (!reader.allocateText(4 + d)) abort();
      PinOutMetaData meta;
      OneRow row(&meta);
      row.setNumberOfColumns(count);
      const bool detect = reader.noParsing;
      if (reader.startFile(detect, detect ? 0 : bom)) {
        for (int i = 0; i < 100000; ++i) {
          reader.releaseOwed();
          if (reader.parseCsvRow(&row) != 0) break;
          for (int k = 0; k < count; ++k) {
            const unsigned char* cell = row.getAllColForRead()[k];
            int units = 0;
            const unsigned char* p = decodeText(cell, &units);
            // Touch every unit so that a cell pointing outside its buffer is found.
            unsigned sum = 0;
            for (int u = 0; u < units; ++u) sum += p[2 * u] + p[2 * u + 1];
            if (sum == 0xFFFFFFFFu) abort();
          }
        }
      }
      reader.endFile();
    }
  }
  {
    static const char16_t kSeparators[] = {u',', u';', u' ', u'\t'};
    static const char16_t kQualifiers[] = {0, u'"', u'\'', u'"'};
    csvreference::Settings settings;
    settings.separator = kSeparators[(b >> 2) & 3];
    settings.qualifier = kQualifiers[b & 3];
    settings.allowCRInField = (b & 32) != 0;
    settings.trim = (b & 64) != 0;
    settings.acceptIncompleteRows = (c & 16) != 0;
    settings.dropEmptyLine = (c & 32) != 0;
    settings.header = (c & 64) != 0;
    settings.replaceChar = (c & 128) ? u' ' : u'#';
    std::string why;
    if (csvreference::differsFromReference(file, settings, 4 + d, 4096, &why)) {
      std::fprintf(stderr, "CSV rows differ from the reference (chunks of %d): %s\n", 4 + d, why.c_str());
      abort();
    }
  }
  QFile::remove(file);
  return 0;
}
