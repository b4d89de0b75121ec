// Arbitrary bytes through the CSV text decoder and row parser: the first bytes choose the
// encoding, the qualifier and NUL settings and a small chunk size, so that chunk and half
// boundaries fall anywhere; the rest is the file. The serial road on the portable scans is the
// reference: the serial road on the SSE2 scans and the chunked road must match it row for row and
// message for message. The same file is then read again as Latin-1 (one unit per byte: the
// chunks end exactly where their size says) with settings drawn from the same bytes, on both
// scans, and its rows must be those of the reference parser.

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
#include "foundation/TextScan.h"
#include "tests/actions/CsvReferenceParser.h"
#include "tests/actions/CsvRoadCompare.h"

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
  const csvroads::Setup setup = [&](CsvTextReader& reader) {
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
  };
  {
    // Chunks of 4 to 259 units: the halves switch every few rows. The serial road touches every
    // unit of every cell (so that a cell pointing outside its buffer is found); the chunked
    // road, with jobs from one unit (each cut moved to its line end) on, must give the same
    // rows, messages and run state.
    const int64_t capacity = 4 + d;
    const auto mustMatch = [&](const csvroads::Outcome& reference, const csvroads::Outcome& other, const char* road,
                               int64_t jobUnits) {
      const std::string why = csvroads::difference(reference, other);
      if (why.empty()) return;
      std::fprintf(stderr, "%s differs (chunks of %lld, jobs of %lld units): %s\n", road, (long long)capacity,
                   (long long)jobUnits, why.c_str());
      for (const std::string& line : reference.log) std::fprintf(stderr, "reference: %s\n", line.c_str());
      for (const std::string& line : other.log) std::fprintf(stderr, "%s: %s\n", road, line.c_str());
      abort();
    };
    TextScan::setPortable(true);
    const csvroads::Outcome reference = csvroads::read(file, setup, capacity, false, 0, 0, 4096, 100000);
    TextScan::setPortable(false);
    const csvroads::Outcome serial = csvroads::read(file, setup, capacity, false, 0, 0, 4096, 100000);
    mustMatch(reference, serial, "serial road on SSE2 scans", 0);
    const int64_t jobUnits = 1 + (int64_t(a) * 7 + c) % 97;
    const int workers = 1 + (d % 3);
    const csvroads::Outcome chunked = csvroads::read(file, setup, capacity, true, jobUnits, workers, 4096, 100000);
    mustMatch(reference, chunked, "chunked road", jobUnits);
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
    for (const bool portableScans : {true, false}) {
      TextScan::setPortable(portableScans);
      std::string why;
      if (csvreference::differsFromReference(file, settings, 4 + d, 4096, &why)) {
        std::fprintf(stderr, "CSV rows differ from the reference (chunks of %d, portable scans %d): %s\n", 4 + d,
                     int(portableScans), why.c_str());
        abort();
      }
    }
  }
  QFile::remove(file);
  return 0;
}
