#include "actions/io/CsvFileWriter.h"

#include <iconv.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>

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

namespace {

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

}  // namespace

CsvFileWriter::CsvFileWriter(ActionWriteCSV* owner)
    : owner_(owner), cells_(&owner->cellRules, &CsvFileWriter::makeRoom, this) {}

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

bool CsvFileWriter::failTooSmall() {
  return fail(QStringLiteral("\nERROR writing to CSV file '%1': output buffer too small\n").arg(fileName_));
}

bool CsvFileWriter::failWrite() { return fail(QStringLiteral("\nERROR: cannot write to CSV file '%1'\n").arg(fileName_)); }

bool CsvFileWriter::failAllocation() {
  return fail(QStringLiteral("\nERROR: cannot allocate the output buffer of CSV file '%1'\n").arg(fileName_));
}

// Long because the name's checks, the temporary name, append mode and the byte-order mark are
// settled in one order before the first byte is written.
bool CsvFileWriter::open(const QString& splitValue, bool reopen) {
  ActionWriteCSV* o = owner_;
  bytesWritten_ = 0;
  QString name;
  const CsvSplit split = csvSplit(o->split);
  // A name expression that throws names no file: its text is the error.
  bool failed = false;
  if (split == CsvSplit::BySize) {
    name = o->expandFile(o->filename, &failed);
    if (failed) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for write\n").arg(name));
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
    if (o->advancedNaming)
      name = o->expandOutputFile(o->filename, splitValue, &failed);
    else
      name = o->expandFile(o->filename, &failed);
    if (failed) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for write\n").arg(name));
    if (!o->advancedNaming) name.insert(splitInsertionPoint(name), splitValue);
  } else {
    name = o->expandFile(o->filename, &failed);
    if (failed) return fail(QStringLiteral("\nERROR: cannot open CSV file '%1' for write\n").arg(name));
  }
  fileName_ = name;
  if (bytes_ == nullptr) {
    bufferBytes_ = o->bufferBytes;
    bytes_ = static_cast<unsigned char*>(std::malloc(size_t(2 * bufferBytes_)));
    if (bytes_ == nullptr) return failAllocation();
    textStart_ = reinterpret_cast<char16_t*>(bytes_ + bufferBytes_);
    textEnd_ = textStart_ + (bufferBytes_ - 2) / 2;
  }
  cells_.cursor = textStart_;
  cells_.end = textEnd_;
  outcome_ = Outcome::Written;
  retryBytes_.clear();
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

bool CsvFileWriter::makeRoom(void* self, int64_t n) {
  CsvFileWriter* w = static_cast<CsvFileWriter*>(self);
  if (n == CsvCellWriter::kNoRoom) return w->failTooSmall();
  if (w->flush()) return true;
  if (w->cells_.end - w->cells_.cursor >= n) return false;
  return w->failTooSmall();
}

bool CsvFileWriter::writeRow(const OneRow* row) {
  ActionWriteCSV* o = owner_;
  const bool lineBefore = lineWritten_;
  lineWritten_ = true;
  const PinOutMetaData* meta = row->currentMetaData();
  const int n = o->columns.isEmpty() ? row->sz() : o->columns.size();
  fieldColumns_.resize(size_t(n));
  fieldTypes_.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    const int c = o->columns.isEmpty() ? i : o->columns[i];
    fieldColumns_[size_t(i)] = c;
    fieldTypes_[size_t(i)] = csvTypeLetter(meta, c);
  }
  return cells_.writeRow(row->getAllColForRead(), fieldColumns_.data(), fieldTypes_.data(), n, lineBefore);
}

bool CsvFileWriter::writeCell(const OneRow* row, int column, char type) {
  return cells_.writeCell(row->getAllColForRead()[column], type);
}

bool CsvFileWriter::writeBytes(const char* bytes, int64_t n) {
  while (n > 0) {
    const uint32_t part = uint32_t(std::min<int64_t>(n, int64_t(1) << 30));
    if (file_->write(bytes, part) != 0) {
      bytesWritten_ += part;
      return failWrite();
    }
    bytesWritten_ += part;
    bytes += part;
    n -= part;
  }
  return false;
}

bool CsvFileWriter::flush() {
  char16_t* const cursor = cells_.cursor;
  if (cursor == textStart_ || file_ == nullptr) return false;
  const CsvEncoding encoding = csvEncoding(owner_->encoding);
  const int64_t units = cursor - textStart_;
  if (isUtf16(encoding)) {
    if (writeBytes(reinterpret_cast<const char*>(textStart_), units * 2)) return true;
  } else if (encoding == CsvEncoding::Ansi) {
    // The ANSI code page; what it cannot represent becomes "?".
    iconv_t cd = iconv_open(currentACPName().toLatin1().constData(), "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return failWrite();
    char* in = reinterpret_cast<char*>(textStart_);
    size_t inLeft = size_t(units) * 2;
    bool failed = false;
    while (inLeft > 0 && !failed) {
      char* out = reinterpret_cast<char*>(bytes_);
      char* end = narrowToCodePage(cd, &in, &inLeft, out, size_t(bufferBytes_));
      failed = writeBytes(out, end - out);
    }
    iconv_close(cd);
    if (failed) return true;
  } else {
    // UTF-8, converted in parts that fit the byte half.
    const char16_t* p = textStart_;
    while (p < cursor) {
      unsigned char* end = narrowToUtf8(&p, cursor, bytes_, bytes_ + bufferBytes_ - 4);
      if (writeBytes(reinterpret_cast<const char*>(bytes_), end - bytes_)) return true;
    }
  }
  (void)file_->flush();
  cells_.cursor = textStart_;
  return false;
}

void CsvFileWriter::takeText(CsvBytes* bytes) {
  const CsvEncoding encoding = csvEncoding(owner_->encoding);
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  if (encoding == CsvEncoding::Ansi) cd = iconv_open(currentACPName().toLatin1().constData(), "UTF-16LE");
  // The parallel road takes the code page only when it converts.
  Q_ASSERT(encoding != CsvEncoding::Ansi || cd != reinterpret_cast<iconv_t>(-1));
  appendEncoded(encoding, cd, textStart_, cells_.cursor, bytes);
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  cells_.cursor = textStart_;
}

void CsvFileWriter::setOutcome(Outcome outcome, CsvBytes retryBytes) {
  outcome_ = outcome;
  retryBytes_ = std::move(retryBytes);
}

bool CsvFileWriter::close() {
  if (file_ == nullptr) return false;
  bool failed = false;
  if (file_->isOpen()) {
    if (outcome_ == Outcome::Retry)
      failed = writeBytes(reinterpret_cast<const char*>(retryBytes_.data()), int64_t(retryBytes_.size()));
    else
      failed = outcome_ == Outcome::Failed || flush();
    outcome_ = Outcome::Written;
    retryBytes_.clear();
    // The stream's own close result counts like the last flush.
    if (file_->close(nullptr, 0) != 0 && !failed)
      failed = failWrite();
  }
  delete file_;
  file_ = nullptr;
  cells_.cursor = textStart_;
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
  textStart_ = textEnd_ = cells_.cursor = cells_.end = nullptr;
  return r;
}
