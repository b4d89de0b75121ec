#pragma once
// Reads one file through the serial road of the CSV reader (CsvTextReader's halves and parser)
// and through the chunked road (CsvChunkReader), with the same settings and chunk size, and
// tells where their rows, messages, flags and run state differ. The fuzz target and the unit
// tests share it.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "actions/io/CsvChunkReader.h"
#include "actions/io/CsvTextReader.h"
#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"
#include "foundation/Logging.h"

namespace csvroads {

struct Outcome {
  bool covered = true;  // the chunked road reads these settings
  std::vector<std::vector<std::string>> rows;  // the header's cells first, when there is one
  std::vector<std::string> log;                // level, then the text
  bool runError = false;
};

using Setup = std::function<void(CsvTextReader&)>;

// Every line logged while it lives.
class Capture {
 public:
  Capture() {
    auto add = [this](MainUI::LogLevel l, const QString& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines.push_back(std::to_string(int(l)) + " " + s.toStdString());
    };
    c1_ = QObject::connect(Logging::instance(), &Logging::newLogPosted, Logging::instance(), add, Qt::DirectConnection);
    c2_ = QObject::connect(Logging::instance(), &Logging::newLogPosted2, Logging::instance(), add, Qt::DirectConnection);
  }
  ~Capture() {
    QObject::disconnect(c1_);
    QObject::disconnect(c2_);
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
  QMetaObject::Connection c1_, c2_;
};

inline std::string cellText(const unsigned char* cell) {
  if (cell[0] == 0x80) return "<null>";
  return qStringFromBytes(cell).toStdString();
}

// chunked: the chunked road with jobs of jobUnits units and the given workers (0: default).
// capacity: the chunk size C (units per half). maxColumns bounds the header's count.
inline Outcome read(const QString& path, const Setup& setup, int64_t capacity, bool chunked, int64_t jobUnits = 0,
                    int workers = 0, int maxColumns = 4096, int maxRows = 200000) {
  Outcome out;
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  Capture capture;
  {
    CsvTextReader reader(nullptr, &gp);
    if (setup) setup(reader);
    reader.normaliseSettings();
    ArchiveInputFile input(&gp, path, false);
    if (!input.isOpen()) {
      out.log.push_back("cannot open");
      return out;
    }
    reader.input = &input;
    reader.currentFilePath = path;
    int bom = 0;
    int64_t scanned = 0;
    bool empty = false;
    int count = reader.noParsing ? 1 : reader.readCsvHeader(&scanned, &bom, &empty);
    if (count > 0 && !empty) {
      if (count > maxColumns) count = maxColumns;
      reader.nCols = count;
      if (!reader.allocateText(capacity)) abort();
      PinOutMetaData meta;
      OneRow row(&meta);
      row.setNumberOfColumns(count);
      const auto keep = [&]() {
        std::vector<std::string> cells;
        for (int k = 0; k < count; ++k) cells.push_back(cellText(row.getAllColForRead()[k]));
        out.rows.push_back(cells);
      };
      const bool header = reader.firstLineContainsColumnNames;
      if (!chunked) {
        // Without parsing the first chunk detects the mark itself.
        if (reader.startFile(reader.noParsing, reader.noParsing ? 0 : bom)) {
          if (header && reader.parseHeaderRow(&row) == 0) keep();
          if (!header || !out.rows.empty())
            for (int i = 0; i < maxRows; ++i) {
              reader.releaseOwed();
              if (reader.parseCsvRow(&row) != 0) break;
              keep();
            }
        }
      } else if (!CsvChunkReader::covers(reader)) {
        out.covered = false;
      } else {
        CsvChunkReader::setJobUnits(jobUnits);
        CsvChunkReader::setWorkers(workers);
        CsvChunkReader chunks(&reader);
        if (chunks.startFile(false, bom, header ? CsvChunkReader::Header::Names : CsvChunkReader::Header::None,
                             nullptr, count)) {
          if (header && chunks.headerRow(&row)) keep();
          if (!header || !out.rows.empty())
            for (int i = 0; i < maxRows; ++i) {
              if (!chunks.nextRow(&row)) break;
              keep();
            }
        }
        chunks.endFile();
        CsvChunkReader::setJobUnits(0);
        CsvChunkReader::setWorkers(0);
      }
      reader.endFile();
    }
  }
  out.log = capture.lines;
  out.runError = gp.runningState.load() == GlobalParameters::Error;
  return out;
}

// The messages of the chunk decoder. The serial road logs them from its decode thread while the
// parser goes on, so their place among the parser's messages (and, when the parse ends inside
// the half before, whether they come at all) is not fixed there; they are left out.
inline std::vector<std::string> parserLog(const std::vector<std::string>& log) {
  std::vector<std::string> kept;
  for (const std::string& line : log)
    if (line.find("invalid character found in file '") == std::string::npos) kept.push_back(line);
  return kept;
}

inline std::string joined(const std::vector<std::string>& log) {
  std::string all;
  for (const std::string& line : log) all += line + "\n";
  return all;
}

// "" when both outcomes are the same, else where they part.
inline std::string difference(const Outcome& serial, const Outcome& chunked) {
  if (!chunked.covered) return std::string();
  const size_t n = std::min(serial.rows.size(), chunked.rows.size());
  for (size_t i = 0; i < n; ++i)
    if (serial.rows[i] != chunked.rows[i]) {
      std::string a, b;
      for (const std::string& c : serial.rows[i]) a += "[" + c + "]";
      for (const std::string& c : chunked.rows[i]) b += "[" + c + "]";
      return "row " + std::to_string(i) + ": " + a + " against " + b;
    }
  if (serial.rows.size() != chunked.rows.size())
    return "rows " + std::to_string(serial.rows.size()) + " against " + std::to_string(chunked.rows.size());
  const std::vector<std::string> a = parserLog(serial.log), b = parserLog(chunked.log);
  if (a != b) {
    const size_t m = std::min(a.size(), b.size());
    for (size_t i = 0; i < m; ++i)
      if (a[i] != b[i]) return "log line " + std::to_string(i) + ": " + a[i] + " against " + b[i];
    return "log lines " + std::to_string(a.size()) + " against " + std::to_string(b.size());
  }
  if (serial.runError != chunked.runError) return "run state";
  return std::string();
}

}  // namespace csvroads
