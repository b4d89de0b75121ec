#include "actions/io/CsvFileWriter.h"

#include <errno.h>
#include <iconv.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>

#include "actions/io/ActionWriteCSV.h"
#include "engine/core/Expansion.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/FilePatterns.h"
#include "fileaccess/MyWriteFile.h"
#include "fileaccess/MyWriteFileLocal.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/MainUI.h"
#include "foundation/CodePages.h"
#include "foundation/TextScan.h"
#include "foundation/WideFormat.h"

namespace {

constexpr char16_t kCR = 0x000D;
constexpr char16_t kLF = 0x000A;

// A regular file (or a name still free, or a link, which is replaced) is written under a
// temporary name and put in place whole. Anything else is written where it is: an "s3:" object,
// a FIFO, a terminal, a device, and the names under /dev and /proc, which stand for open files
// of the process (/dev/stdout may lead to a regular file, and is not ours to replace).
bool writtenThroughTemporary(const QString& name) {
  if (YrimFileInfo::isNetDrive(name)) return false;
  const QString path = QDir::cleanPath(QFileInfo(name).absoluteFilePath());
  if (path.startsWith(QLatin1String("/dev/")) || path.startsWith(QLatin1String("/proc/"))) return false;
  const QFileInfo info(name);
  if (!info.exists()) return true;  // a free name, or a link that leads nowhere
  return info.isFile();
}

// Texts of rows are not aligned: their units are read one by one.
inline char16_t unitAt(const unsigned char* units, int i) {
  char16_t u;
  std::memcpy(&u, units + 2 * i, sizeof u);
  return u;
}

}  // namespace

CsvFileWriter::~CsvFileWriter() {
  if (file_ != nullptr) {
    (void)file_->close(nullptr, 0);
    delete file_;
    // Never closed: not a whole file.
    if (temporary_) QFile::remove(temporaryName());
  }
  std::free(bytes_);
}

QString CsvFileWriter::temporaryName() const { return fileName_ + QStringLiteral("_TMP"); }

bool CsvFileWriter::fail(const QString& message) { return owner_->fail(message); }

// Long because the name's checks, the temporary name, append mode and the byte-order mark are
// settled in one order before the first byte is written.
bool CsvFileWriter::open(const QString& splitValue, bool reopen) {
  ActionWriteCSV* o = owner_;
  bytesWritten_ = 0;
  QString name;
  const CsvSplit split = csvSplit(o->split);
  if (split == CsvSplit::BySize) {
    name = o->expandFile(o->filename);
    name.insert(splitInsertionPoint(name), QStringLiteral("%1").arg(o->sizeSplitCounter, 3, 10, QLatin1Char('0')));
    ++o->sizeSplitCounter;
  } else if (split == CsvSplit::ByValue) {
    // A split value is data: it may not lead the name out of its folder.
    if (!splitValueIsSafe(splitValue)) {
      const QString shown = o->expandFile(o->filename);
      QString n = shown;
      n.insert(splitInsertionPoint(n), splitValue);
      return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for write\n").arg(n));
    }
    if (o->advancedNaming) {
      bool failed = false;
      name = o->expandOutputFile(o->filename, splitValue, &failed);
      if (failed) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for write\n").arg(name));
    } else {
      name = o->expandFile(o->filename);
      name.insert(splitInsertionPoint(name), splitValue);
    }
  } else {
    name = o->expandFile(o->filename);
  }
  fileName_ = name;
  if (bytes_ == nullptr) {
    bufferBytes_ = o->bufferBytes;
    bytes_ = static_cast<unsigned char*>(std::malloc(size_t(2 * bufferBytes_)));
    if (bytes_ == nullptr) return fail(QStringLiteral("\nERROR: cannot allocate the output buffer of CSV file '%1'\n").arg(name));
    textStart_ = cursor_ = reinterpret_cast<char16_t*>(bytes_ + bufferBytes_);
    textEnd_ = textStart_ + (bufferBytes_ - 2) / 2;
  }
  cursor_ = textStart_;
  if (o->createDir) {
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
      YrimFileInfo folder(o->gp, name.left(slash));
      folder.mkdir(name.left(slash));
    }
  }
  temporary_ = false;
  if (reopen) {
    file_ = MyWriteFile::newMyWriteFile(o->gp, name, true);
    if (file_ == nullptr) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for append\n").arg(name));
    lineWritten_ = true;
    // The file put in place at its value's end goes back under its temporary name until it is
    // whole again; the open stream follows it.
    if (writtenThroughTemporary(name)) {
      QFile::remove(temporaryName());
      if (!QFile::rename(name, temporaryName())) {
        (void)file_->close(nullptr, 0);
        delete file_;
        file_ = nullptr;
        return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for append\n").arg(name));
      }
      temporary_ = true;
    }
    return false;
  }
  const CsvEncoding encoding = csvEncoding(o->encoding);
  if (split == CsvSplit::Append) {
    if (YrimFileInfo::isNetDrive(name)) return fail(QStringLiteral("\nERROR: append operation in NetworkDrive is currently not supported"));
    QFile existing(name);
    int64_t size = existing.exists() ? existing.size() : 0;
    if (size >= 2) {
      char last[4] = {0, 0, 0, 0};
      const bool wide = isUtf16(encoding);
      // UTF-16 files end in whole units: 0D 00 and 0A 00 (a single 0A byte may be half of
      // U+0A41).
      const int want = wide && size >= 4 ? 4 : 2;
      if (!existing.open(QIODevice::ReadOnly) || !existing.seek(size - want) || existing.read(last, want) != want)
        return fail(QStringLiteral("\nERROR: cannot find EOF of CSV file '%1'\n").arg(name));
      existing.close();
      const auto eolByte = [](char c) { return c == '\r' || c == '\n'; };
      if (wide) {
        if (want == 4 && last[3] == 0 && eolByte(last[2])) {
          size -= 2;
          if (last[1] == 0 && eolByte(last[0])) size -= 2;
        } else if (want == 2 && last[1] == 0 && eolByte(last[0])) {
          size -= 2;
        }
      } else if (eolByte(last[want - 1])) {
        --size;
        if (eolByte(last[want - 2])) --size;
      }
    } else if (size == 1) {
      char last = 0;
      if (existing.open(QIODevice::ReadOnly) && existing.read(&last, 1) == 1 && (last == '\r' || last == '\n')) size = 0;
      existing.close();
    }
    if (size > 0) {
      file_ = MyWriteFile::newMyWriteFile(o->gp, name, true);
      if (file_ == nullptr) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for append\n").arg(name));
      // The trailing line ends are cut, so that nothing of them stays behind what is written.
      MyWriteFileLocal* local = dynamic_cast<MyWriteFileLocal*>(file_);
      if ((local != nullptr && local->truncate(uint64_t(size)) != 0) || file_->seek(uint64_t(size)) != 0)
        return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for append\n").arg(name));
      lineWritten_ = true;
      return false;
    }
  }
  if (writtenThroughTemporary(name)) {
    // The old output goes at once, so that no old or partial file stands under the name after
    // a kill or a failure; the temporary name is predictable: made anew, never through a link.
    QFile::remove(name);
    file_ = MyWriteFile::newMyWriteFileFresh(o->gp, temporaryName(), false);
    temporary_ = file_ != nullptr;
  } else {
    file_ = MyWriteFile::newMyWriteFile(o->gp, name, false);
  }
  if (file_ == nullptr) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for write\n").arg(name));
  if (encoding == CsvEncoding::Utf8WithMark)
    file_->write("\xEF\xBB\xBF", 3);
  else if (encoding == CsvEncoding::Utf16WithMark)
    file_->write("\xFF\xFE", 2);
  if (!o->firstLineContainsColumnNames) {
    lineWritten_ = false;
    return false;
  }
  lineWritten_ = true;
  const OneRow* row = o->getOutputRowForOutputPin(0);
  const int n = o->columns.isEmpty() ? row->sz() : o->columns.size();
  for (int i = 0; i < n; ++i) {
    const int c = o->columns.isEmpty() ? i : o->columns[i];
    if (i > 0 && put(&o->separator, 1)) return true;
    const QString h = quoteHeaderName(row->colName(c));
    if (put(reinterpret_cast<const char16_t*>(h.utf16()), h.size())) return true;
  }
  return false;
}

QString CsvFileWriter::quoteHeaderName(const QString& name) const {
  const char16_t q = owner_->qualifier;
  if (q == 0) return name;
  const QString qs = QString(QChar(q));
  const auto wrap = [&]() {
    QString t = name;
    t.replace(qs, qs + qs);
    return qs + t + qs;
  };
  if (name.contains(QChar(owner_->separator))) return wrap();
  const int first = name.indexOf(qs);
  if (first < 0) return name;
  for (int i = 0; i < first; ++i)
    if (name[i] != QLatin1Char(' ') && name[i].unicode() != owner_->otherBlank) return name;
  return wrap();
}

bool CsvFileWriter::room(int64_t n) {
  if (textEnd_ - cursor_ >= n) return false;
  if (flush()) return true;
  if (textEnd_ - cursor_ >= n) return false;
  return fail(QStringLiteral("\nERROR writing to CSV file '%1': output buffer too small\n").arg(fileName_));
}

bool CsvFileWriter::put(const char16_t* units, int64_t n) {
  if (room(n)) return true;
  std::memcpy(cursor_, units, size_t(n) * sizeof(char16_t));
  cursor_ += n;
  return false;
}

bool CsvFileWriter::putLatin1(const char* text) {
  const int64_t n = int64_t(std::strlen(text));
  if (room(n)) return true;
  for (int64_t i = 0; i < n; ++i) *cursor_++ = char16_t(static_cast<unsigned char>(text[i]));
  return false;
}

bool CsvFileWriter::writeRow(const OneRow* row) {
  ActionWriteCSV* o = owner_;
  if (lineWritten_) {
    static const char16_t kEol[3][2] = {{kLF, 0}, {kCR, kLF}, {kCR, 0}};
    const CsvLineEnd eol = csvLineEnd(o->eol);
    if (eol != CsvLineEnd::None && put(kEol[int(eol)], eol == CsvLineEnd::CRLF ? 2 : 1)) return true;
  } else {
    lineWritten_ = true;
  }
  const PinOutMetaData* meta = row->currentMetaData();
  const int n = o->columns.isEmpty() ? row->sz() : o->columns.size();
  for (int i = 0; i < n; ++i) {
    const int c = o->columns.isEmpty() ? i : o->columns[i];
    char type = 'U';
    if (meta != nullptr && c < meta->metaInfos.size()) type = char(meta->metaInfos[c].type);
    if (i > 0 && put(&o->separator, 1)) return true;
    if (writeCell(row, c, type)) return true;
  }
  return false;
}

bool CsvFileWriter::writeMissing() {
  const QString& m = owner_->missingText;
  return put(reinterpret_cast<const char16_t*>(m.utf16()), m.size());
}

bool CsvFileWriter::writeCell(const OneRow* row, int column, char type) {
  ActionWriteCSV* o = owner_;
  const unsigned char* v = row->getAllColForRead()[column];
  const CsvQuoting quoting = csvQuoting(o->forceQualifier);
  if (type == 'K') {
    const uint32_t k = readKey(v);
    const bool missing = k >= kBlankKey;
    if (quoting != CsvQuoting::Everything) {
      if (missing) return put(reinterpret_cast<const char16_t*>(o->fillInNull.utf16()), o->fillInNull.size());
    } else if (missing) {
      return writeMissing();
    }
    if (room(14)) return true;
    const bool quote = quoting == CsvQuoting::Everything;
    if (quote) *cursor_++ = u'"';
    cursor_ += formatUnsignedDecimal(reinterpret_cast<unsigned short*>(cursor_), k);
    if (quote) *cursor_++ = u'"';
    return false;
  }
  if (type == 'F') {
    const uint64_t bits = readFloatBits(v);
    if (bits == kMissingFloatBits)
      return quoting != CsvQuoting::Everything ? put(reinterpret_cast<const char16_t*>(o->fillInNull.utf16()), o->fillInNull.size())
                                   : writeMissing();
    const bool finite = (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
    if (!finite) {
      if (o->noNans) return false;
      // Every NaN prints "nan", whatever its sign or payload (a script's own NaN is
      // 0x7FF8000000000000); only the infinities print "inf".
      const bool isNan = (bits & 0x000FFFFFFFFFFFFFull) != 0;
      const char* t = isNan ? "nan" : (bits >> 63) ? "-inf" : "inf";
      if (quoting != CsvQuoting::Everything) return putLatin1(t);
      return putLatin1(isNan ? "\"nan\"" : (bits >> 63) ? "\"-inf\"" : "\"inf\"");
    }
    const bool quote = quoting == CsvQuoting::Everything && o->qualifier != 0;
    if (room(int64_t(o->floatRoom) + 2)) return true;
    if (quote) *cursor_++ = o->qualifier;
    char16_t* start = cursor_;
    // The spare unit behind the text end takes the terminator.
    const int n = wideSprintf(start, int(textEnd_ - start) + 1, reinterpret_cast<const char16_t*>(o->floatToString.utf16()),
                              readDouble(v));
    if (n < 0) return fail(QStringLiteral("\nERROR writing to CSV file '%1': output buffer too small\n").arg(fileName_));
    if (o->useComma)
      for (int i = n - 1; i >= 0; --i)
        if (start[i] == u'.') {
          start[i] = u',';
          break;
        }
    if (o->E && n >= 6 && start[n - 5] == u'e') start[n - 5] = u'E';
    cursor_ = start + n;
    if (quote) {
      if (room(1)) return true;
      *cursor_++ = o->qualifier;
    }
    return false;
  }
  const unsigned short* chars = nullptr;
  const int n = row->col(column, &chars);
  if (chars == nullptr) return writeMissing();
  const unsigned char* units = reinterpret_cast<const unsigned char*>(chars);
  if (o->qualifier == 0) {
    if (room(n)) return true;
    std::memcpy(cursor_, units, size_t(n) * 2);
    cursor_ += n;
    return false;
  }
  if (quoting == CsvQuoting::AsNeeded) return writeTextAsNeeded(units, n);
  return writeQuoted(units, n);
}

bool CsvFileWriter::writeTextAsNeeded(const unsigned char* units, int n) {
  const ActionWriteCSV* o = owner_;
  const char16_t sep = o->separator, q = o->qualifier, blank = o->otherBlank;
  // Up to the first unit that is not a blank (that one included), a qualifier needs quotes too.
  int i = 0;
  for (; i < n; ++i) {
    const char16_t c = unitAt(units, i);
    if (c == sep || c == kCR || c == kLF || c == q) return writeQuoted(units, n);
    if (c != u' ' && c != blank) break;
  }
  if (i < n) {
    ++i;
    if (TextScan::findAny(units + 2 * i, size_t(n - i), sep, kCR, kLF, sep) < size_t(n - i))
      return writeQuoted(units, n);
  }
  if (room(n)) return true;
  std::memcpy(cursor_, units, size_t(n) * 2);
  cursor_ += n;
  return false;
}

bool CsvFileWriter::writeQuoted(const unsigned char* units, int n) {
  const char16_t q = owner_->qualifier;
  const size_t count = size_t(n);
  int64_t need = int64_t(n) + 2;
  for (size_t i = 0; (i += TextScan::findAny(units + 2 * i, count - i, q, q, q, q)) < count; ++i) ++need;
  // The whole field at once: when it does not fit behind what is there, what precedes it is
  // flushed and the field goes into the empty buffer.
  if (room(need)) return true;
  *cursor_++ = q;
  // The runs between qualifiers whole; each qualifier doubled.
  for (size_t i = 0; i < count;) {
    const size_t run = TextScan::findAny(units + 2 * i, count - i, q, q, q, q);
    std::memcpy(cursor_, units + 2 * i, run * 2);
    cursor_ += run;
    i += run;
    if (i < count) {
      *cursor_++ = q;
      *cursor_++ = q;
      ++i;
    }
  }
  *cursor_++ = q;
  return false;
}

bool CsvFileWriter::writeBytes(const char* bytes, int64_t n) {
  while (n > 0) {
    const uint32_t part = uint32_t(std::min<int64_t>(n, int64_t(1) << 30));
    if (file_->write(bytes, part) != 0) {
      bytesWritten_ += part;
      return fail(QStringLiteral("\nERROR: cannot write to CSV file '%1'\n").arg(fileName_));
    }
    bytesWritten_ += part;
    bytes += part;
    n -= part;
  }
  return false;
}

bool CsvFileWriter::flush() {
  if (cursor_ == textStart_ || file_ == nullptr) return false;
  const CsvEncoding encoding = csvEncoding(owner_->encoding);
  const int64_t units = cursor_ - textStart_;
  if (isUtf16(encoding)) {
    if (writeBytes(reinterpret_cast<const char*>(textStart_), units * 2)) return true;
  } else if (encoding == CsvEncoding::Ansi) {
    // The ANSI code page; what it cannot represent becomes "?".
    iconv_t cd = iconv_open(currentACPName().toLatin1().constData(), "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
      return fail(QStringLiteral("\nERROR: cannot write to CSV file '%1'\n").arg(fileName_));
    char* in = reinterpret_cast<char*>(textStart_);
    size_t inLeft = size_t(units) * 2;
    bool failed = false;
    while (inLeft > 0 && !failed) {
      char* out = reinterpret_cast<char*>(bytes_);
      size_t outLeft = size_t(bufferBytes_);
      while (inLeft > 0 && outLeft > 0) {
        const size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
        if (r != size_t(-1)) break;
        if (errno == E2BIG) break;
        // One character it cannot represent (a pair of surrogates counts as one).
        char16_t c;
        std::memcpy(&c, in, 2);
        const size_t skip = (c >= 0xD800 && c < 0xDC00 && inLeft >= 4) ? 4 : 2;
        in += std::min(skip, inLeft);
        inLeft -= std::min(skip, inLeft);
        *out++ = '?';
        --outLeft;
      }
      failed = writeBytes(reinterpret_cast<const char*>(bytes_), reinterpret_cast<unsigned char*>(out) - bytes_);
    }
    iconv_close(cd);
    if (failed) return true;
  } else {
    // UTF-8, converted in parts that fit the byte half (a character may take 4 bytes).
    const size_t limit = size_t(bufferBytes_) - 4;
    for (const char16_t* p = textStart_; p < cursor_;) {
      size_t written = 0;
      p += TextScan::toUtf8(p, size_t(cursor_ - p), bytes_, limit, &written);
      if (writeBytes(reinterpret_cast<const char*>(bytes_), int64_t(written))) return true;
    }
  }
  file_->flush();
  cursor_ = textStart_;
  return false;
}

bool CsvFileWriter::close() {
  if (file_ == nullptr) return false;
  bool failed = false;
  if (file_->isOpen()) {
    failed = flush();
    // The stream's own close result counts like the last flush.
    if (file_->close(nullptr, 0) != 0 && !failed)
      failed = fail(QStringLiteral("\nERROR: cannot write to CSV file '%1'\n").arg(fileName_));
  }
  delete file_;
  file_ = nullptr;
  cursor_ = textStart_;
  if (!temporary_) return failed;
  temporary_ = false;
  // Put in place only by a run that is still going well; a failed or stopped one leaves
  // nothing behind.
  const GlobalParameters::RunningState state =
      owner_->gp ? owner_->gp->runningState.load() : GlobalParameters::Complete;
  if (failed || (state != GlobalParameters::Running && state != GlobalParameters::Complete)) {
    QFile::remove(temporaryName());
    return failed;
  }
  if (!renameTMPFile(fileName_, owner_->gp, 1))
    return fail(QStringLiteral("\nERROR cannot rename CSV file '%1_TMP' to '%1'").arg(fileName_));
  return false;
}

bool CsvFileWriter::closeAndFreeBuffer() {
  const bool r = close();
  std::free(bytes_);
  bytes_ = nullptr;
  textStart_ = cursor_ = textEnd_ = nullptr;
  return r;
}
