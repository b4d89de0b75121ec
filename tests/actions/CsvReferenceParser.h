#pragma once
// A small reference for the CSV row parser: the same rules, written plainly over the whole text
// at once (no halves, no sentinel, no cells in place), for the settings that shape a field:
// the separator, the qualifier, allowCRInField and trim, with acceptIncompleteRows,
// dropEmptyLine and a header line. NULs are replaced (damagedFile 3, which wins over
// allowCRInField). differsFromReference reads a file through CsvTextReader in chunks of a
// given size and tells where its rows differ from the reference's; the fuzz target and the
// unit tests share it.

#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actions/io/CsvTextReader.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"

namespace csvreference {

using Cell = std::optional<std::u16string>;  // nullopt: the null text of a missing cell
using Row = std::vector<Cell>;

struct Settings {
  char16_t separator = u',';
  char16_t qualifier = u'"';  // 0: none
  bool allowCRInField = false;
  bool trim = true;
  bool acceptIncompleteRows = true;
  bool dropEmptyLine = true;
  bool header = true;  // firstLineContainsColumnNames and dropLastColumnIfEmptyName
  char16_t replaceChar = u'#';
};

struct Result {
  std::vector<Row> rows;  // the header line's first, when there is one
  uint64_t lines = 0;     // rows completed, dropped ones and the header included
};

inline Result parse(const std::u16string& t, const Settings& s, int nCols) {
  constexpr char16_t CR = 0x0D, LF = 0x0A;
  const size_t n = t.size();
  const char16_t sep = s.separator, q = s.qualifier;
  const char16_t bl = sep == u'\t' ? u' ' : u'\t';
  const auto isBlank = [&](char16_t c) { return c == u' ' || c == bl; };
  const auto isEol = [&](size_t i) { return i < n && (t[i] == CR || t[i] == LF); };
  Result r;
  bool header = s.header;
  size_t i = 0;
  while (i < n) {
    Row row(static_cast<size_t>(nCols), Cell());
    int nf = 0;
    bool emptyAfterSep = false;
    const auto store = [&](std::u16string text) {
      if (s.trim)
        while (!text.empty() && isBlank(text.back())) text.pop_back();
      if (nf < nCols) row[size_t(nf)] = text;
      ++nf;
    };
    for (;;) {  // one field per turn
      const size_t start = i;
      if (sep != u' ')
        while (i < n && isBlank(t[i])) ++i;
      if (i >= n || t[i] == sep || t[i] == CR || t[i] == LF) {
        const bool atSep = i < n && t[i] == sep;
        emptyAfterSep = nf > 0 && i == start && !atSep;
        store(std::u16string());
        if (atSep) {
          ++i;
          continue;
        }
        break;
      }
      if (q != 0 && t[i] == q) {
        ++i;
        if (s.trim)
          while (i < n && isBlank(t[i])) ++i;
        std::u16string text;
        bool closed = false;
        for (;;) {
          if (i >= n) break;
          const char16_t c = t[i];
          if (c == 0) {
            text += s.replaceChar;
            ++i;
          } else if ((c == CR || c == LF) && !s.allowCRInField) {
            break;  // an unterminated field ends with its line
          } else if (c == q) {
            if (i + 1 < n && t[i + 1] == q) {
              text += q;
              i += 2;
            } else {
              ++i;
              closed = true;
              break;
            }
          } else {
            text += c;
            ++i;
          }
        }
        store(text);
        if (!closed) break;
        // What follows the closing qualifier up to the separator is dropped.
        while (i < n && t[i] != sep && t[i] != CR && t[i] != LF) ++i;
        if (i < n && t[i] == sep) {
          ++i;
          continue;
        }
        break;
      }
      std::u16string text = t.substr(s.trim ? i : start, i - (s.trim ? i : start));
      while (i < n && t[i] != sep && t[i] != CR && t[i] != LF) {
        text += t[i] == 0 ? s.replaceChar : t[i];
        ++i;
      }
      store(text);
      if (i < n && t[i] == sep) {
        ++i;
        continue;
      }
      break;
    }
    // The line end: one character, and a second one with it (CR LF, LF CR, CR CR, LF LF).
    if (i < n) {
      ++i;
      if (isEol(i)) ++i;
    }
    ++r.lines;
    if (header && nf == nCols + 1 && emptyAfterSep) nf = nCols;
    if (nf == nCols || (s.acceptIncompleteRows && !(s.dropEmptyLine && nf == 1))) {
      r.rows.push_back(row);
      header = false;
    } else {
      for (int k = 0; k < 2 && isEol(i); ++k) ++i;
    }
  }
  return r;
}

// Reads path (Latin-1: one unit per byte, so that the chunks end exactly every chunk bytes)
// through CsvTextReader with the settings, and compares with the reference. True when they
// differ; why receives how. A run that fails (a row longer than the halves allow) must have
// given the reference's first rows; a whole run all of them and the same line count.
inline bool differsFromReference(const QString& path, const Settings& s, int64_t chunk, int maxColumns,
                                 std::string* why) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *why = "cannot read the file";
    return true;
  }
  const QByteArray bytes = f.readAll();
  f.close();
  std::u16string text;
  for (const char b : bytes) text += char16_t(static_cast<unsigned char>(b));

  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  CsvTextReader reader(nullptr, &gp);
  reader.encodingName = QStringLiteral("ISO-8859-1");
  reader.separator = s.separator;
  reader.qualifier = s.qualifier;
  reader.noCRInField = !s.allowCRInField;
  reader.trim = s.trim;
  reader.acceptIncompleteRows = s.acceptIncompleteRows;
  reader.dropEmptyLine = s.dropEmptyLine;
  reader.firstLineContainsColumnNames = s.header;
  reader.dropLastColumnIfEmptyName = s.header;
  reader.damagedFile = 3;
  reader.replaceChar = s.replaceChar;
  reader.normaliseSettings();
  ArchiveInputFile input(&gp, path, false);
  if (!input.isOpen()) {
    *why = "cannot open the file";
    return true;
  }
  reader.input = &input;
  reader.currentFilePath = path;
  int bom = 0;
  int64_t scanned = 0;
  bool empty = false;
  int count = reader.readCsvHeader(&scanned, &bom, &empty);
  // A byte-order mark chooses another encoding, and a header the reader refuses has no rows.
  if (count <= 0 || empty || bom != 0) return false;
  if (count > maxColumns) count = maxColumns;
  reader.nCols = count;
  if (!reader.allocateText(chunk)) {
    *why = "no text allocation";
    return true;
  }
  std::vector<Row> rows;
  if (reader.startFile(false, 0)) {
    PinOutMetaData meta;
    OneRow row(&meta);
    row.setNumberOfColumns(count);
    for (int k = 0; k < 1000000; ++k) {
      reader.releaseOwed();
      if ((k == 0 && s.header ? reader.parseHeaderRow(&row) : reader.parseCsvRow(&row)) != 0) break;
      Row cells;
      for (int c = 0; c < count; ++c) {
        const unsigned char* cell = row.getAllColForRead()[c];
        if (cell[0] == 0x80) {
          cells.emplace_back();
          continue;
        }
        int units = 0;
        const unsigned char* p = decodeText(cell, &units);
        std::u16string u;
        for (int j = 0; j < units; ++j) u += char16_t(p[2 * j] | (p[2 * j + 1] << 8));
        cells.emplace_back(u);
      }
      rows.push_back(cells);
    }
  }
  const uint64_t lines = reader.lineNumber;
  reader.endFile();
  const bool failed = gp.runningState.load() == GlobalParameters::Error;
  const Result ref = parse(text, s, count);
  const auto show = [](const std::vector<Row>& rs, size_t at) {
    if (at >= rs.size()) return std::string("(none)");
    std::string out;
    for (const Cell& c : rs[at]) {
      if (!c) {
        out += "<null>|";
        continue;
      }
      for (const char16_t u : *c) out += u >= 0x20 && u < 0x7F ? char(u) : '.';
      out += '|';
    }
    return out;
  };
  size_t same = 0;
  while (same < rows.size() && same < ref.rows.size() && rows[same] == ref.rows[same]) ++same;
  if (same < rows.size() || (!failed && same < ref.rows.size())) {
    *why = "row " + std::to_string(same) + ": read " + show(rows, same) + " reference " + show(ref.rows, same);
    return true;
  }
  if (!failed && lines != ref.lines) {
    *why = "lines " + std::to_string(lines) + " reference " + std::to_string(ref.lines);
    return true;
  }
  return false;
}

}  // namespace csvreference
