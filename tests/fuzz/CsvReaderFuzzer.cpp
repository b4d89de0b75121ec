// Arbitrary bytes through the CSV text decoder and row parser: the first bytes choose the
// encoding, the qualifier and NUL settings and a small chunk size, so that chunk and half
// boundaries fall anywhere; the rest is the file. It is read on the portable scans (the
// reference road) and on the SSE2 scans, which must give the same rows, line count, warning
// counts, messages and failure. The same file is then read again as Latin-1 (one unit per byte:
// the chunks end exactly where their size says) with settings drawn from the same bytes, on
// both scans, and its rows must be those of the reference parser.

#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QThread>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "actions/io/CsvTextReader.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"
#include "foundation/Logging.h"
#include "foundation/TextScan.h"
#include "tests/actions/CsvReferenceParser.h"

namespace {

// What one read of the file gave. The lines the decode thread logs are kept apart: their place
// among the parser's lines depends on timing, their order does not; and when the parse stops
// early, whether the thread had decoded the chunk after it yet depends on timing too.
struct Outcome {
  std::vector<std::vector<std::optional<std::u16string>>> rows;
  uint64_t lines = 0;
  int columnWarnings = 0;
  int damageWarnings = 0;
  bool runError = false;
  std::vector<QString> parserLog;
  std::vector<QString> threadLog;
  bool operator==(const Outcome& o) const {
    return rows == o.rows && lines == o.lines && columnWarnings == o.columnWarnings &&
           damageWarnings == o.damageWarnings && runError == o.runError && parserLog == o.parserLog &&
           (runError || threadLog == o.threadLog);
  }
};

QMutex logMutex;
Outcome* logTarget = nullptr;
QThread* parserThread = nullptr;

void captureLog(MainUI::LogLevel, const QString& text) {
  QMutexLocker lock(&logMutex);
  if (logTarget == nullptr) return;
  (QThread::currentThread() == parserThread ? logTarget->parserLog : logTarget->threadLog).push_back(text);
}

void installLogCapture() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  parserThread = QThread::currentThread();
  QObject::connect(Logging::instance(), &Logging::newLogPosted, Logging::instance(), &captureLog, Qt::DirectConnection);
  QObject::connect(Logging::instance(), &Logging::newLogPosted2, Logging::instance(), &captureLog, Qt::DirectConnection);
}

}  // namespace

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
  installLogCapture();
  // One read of the file with the settings the first bytes choose.
  const auto readOnce = [&](bool portableScans) {
    TextScan::setPortable(portableScans);
    Outcome out;
    {
      QMutexLocker lock(&logMutex);
      logTarget = &out;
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
            std::vector<std::optional<std::u16string>> cells;
            for (int k = 0; k < count; ++k) {
              const unsigned char* cell = row.getAllColForRead()[k];
              if (cell[0] == 0x80) {
                cells.emplace_back();
                continue;
              }
              int units = 0;
              // Every unit is read, so that a cell pointing outside its buffer is found.
              const unsigned char* p = decodeText(cell, &units);
              std::u16string text;
              for (int u = 0; u < units; ++u) text += char16_t(p[2 * u] | (p[2 * u + 1] << 8));
              cells.emplace_back(text);
            }
            out.rows.push_back(cells);
          }
        }
        reader.endFile();
      }
    }
    out.lines = reader.lineNumber;
    out.columnWarnings = reader.columnWarnings;
    out.damageWarnings = reader.damageWarnings;
    out.runError = gp.runningState.load() == GlobalParameters::Error;
    {
      QMutexLocker lock(&logMutex);
      logTarget = nullptr;
    }
    return out;
  };
  const Outcome reference = readOnce(true);
  const Outcome fast = readOnce(false);
  if (!(fast == reference)) {
    size_t row = 0;
    while (row < fast.rows.size() && row < reference.rows.size() && fast.rows[row] == reference.rows[row]) ++row;
    const auto joined = [](const std::vector<QString>& lines) {
      QString all;
      for (const QString& l : lines) all += l + QStringLiteral(" | ");
      return all.toLocal8Bit();
    };
    std::fprintf(stderr,
                 "the SSE2 scans differ from the portable ones: first row that differs %zu of %zu/%zu, lines %llu/%llu, "
                 "warnings %d/%d and %d/%d, run error %d/%d\nparser log %s\nreference %s\nthread log %s\nreference %s\n",
                 row, fast.rows.size(), reference.rows.size(), (unsigned long long)fast.lines,
                 (unsigned long long)reference.lines, fast.columnWarnings, reference.columnWarnings, fast.damageWarnings,
                 reference.damageWarnings, int(fast.runError), int(reference.runError),
                 joined(fast.parserLog).constData(), joined(reference.parserLog).constData(),
                 joined(fast.threadLog).constData(), joined(reference.threadLog).constData());
    abort();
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
