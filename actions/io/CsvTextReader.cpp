#include "actions/io/CsvTextReader.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "fileaccess/ArchiveInputFile.h"
#include "foundation/MainUI.h"
#include "foundation/CodePages.h"
#include "foundation/TextScan.h"

namespace {

inline iconv_t asIconv(void* d) { return static_cast<iconv_t>(d); }

// Bytes of one input unit of an encoding: what an invalid sequence skips.
int unitBytesOf(const QString& encoding) {
  if (encoding.startsWith(QLatin1String("UTF-16")) || encoding.startsWith(QLatin1String("UCS-2")) ||
      encoding.startsWith(QLatin1String("UTF16")))
    return 2;
  if (encoding.startsWith(QLatin1String("UTF-32")) || encoding.startsWith(QLatin1String("UCS-4")) ||
      encoding.startsWith(QLatin1String("UTF32")))
    return 4;
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The decode thread

CsvReaderThread::~CsvReaderThread() { stopAndWait(); }

void CsvReaderThread::restart() {
  CsvTextReader* r = owner_;
  pendingRelease = nullptr;
  bufferReady.drain();
  if (lastChunkRead) {
    // The whole file was in the first chunk: the parser will never switch.
    publishedEnd = r->halfB_;
    *r->halfB_ = CsvTextReader::kCR;
    stop.store(true);
    bufferReady.release(1);
    r->lastBuffer_ = true;
    return;
  }
  bufferWanted.drain();
  bufferWanted.release(1);
  stop.store(false);
  nextIsB_ = true;
  ++starts;
  finished_.store(false);
  start(QThread::InheritPriority);
}

void CsvReaderThread::stopAndWait() {
  const bool wasRunning = !stop.exchange(true);
  if (wasRunning) bufferWanted.release(100);
  wait();
  while (!finished_.load(std::memory_order_acquire)) QThread::yieldCurrentThread();
  if (wasRunning) {
    // A parser still waiting for a chunk (a stop from another thread) finds the end of the data.
    publishedEnd = nullptr;
    lastChunkRead = true;
    bufferReady.release(1);
  }
}

void CsvReaderThread::run() {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(true, std::memory_order_release); }
  } done{finished_};
  CsvTextReader* r = owner_;
  bufferWanted.acquire();
  if (stop.load()) return;
  do {
    char16_t* target = nextIsB_ ? r->halfB_ : r->halfA_;
    nextIsB_ = !nextIsB_;
    if (lastChunkRead) {
      publishedEnd = target;
      *target = CsvTextReader::kCR;
      stop.store(true);
      bufferReady.release(1);
      return;
    }
    char16_t* end;
    // A chunk that gave no unit (only discarded or incomplete bytes) is not published: the
    // parser may switch only once inside a row.
    do {
      end = r->decodeNextChunk(target, false);
    } while (end == target && !lastChunkRead);
    publishedEnd = end;
    publishedProgress = r->input ? r->input->progress() : 0.0f;
    bufferReady.release(1);
    if (end == nullptr) {
      lastChunkRead = true;
      stop.store(true);
      bufferReady.release(1);
      return;
    }
    bufferWanted.acquire();
  } while (!stop.load());
}

// ---------------------------------------------------------------------------------------------
// Set-up

CsvTextReader::CsvTextReader(ActionItem* owner, GlobalParameters* gp) : owner_(owner), gp_(gp) {}

CsvTextReader::~CsvTextReader() {
  thread_.stopAndWait();
  closeDecoder();
  freeText();
  std::free(headerBlock_);
}

CsvNulPolicy csvNulPolicy(int damagedFile) {
  return damagedFile >= 0 && damagedFile <= 3 ? CsvNulPolicy(damagedFile) : CsvNulPolicy::Abort;
}

CsvMissingCell csvMissingCell(int fillInEOL) {
  return fillInEOL >= 0 && fillInEOL <= 2 ? CsvMissingCell(fillInEOL) : CsvMissingCell::Null;
}

void CsvTextReader::normaliseSettings() {
  nulPolicy_ = csvNulPolicy(damagedFile);
  missingCell_ = csvMissingCell(fillInEOL);
  // The scanning loops stop at CR (the sentinel), LF and NUL: none of them can separate or
  // qualify.
  if (separator == kCR || separator == kLF || separator == 0) separator = u',';
  if (qualifier == kCR || qualifier == kLF || qualifier == separator) qualifier = 0;
  blank = separator == u'\t' ? u' ' : u'\t';
}

void CsvTextReader::flagError() {
  if (QThread::currentThread() == &thread_)
    threadError_ = true;
  else if (owner_)
    owner_->errorFlag = true;
}

void CsvTextReader::flagWarning() {
  if (QThread::currentThread() == &thread_)
    threadWarning_ = true;
  else if (owner_)
    owner_->warningFlag = true;
}

void CsvTextReader::applyThreadFlags() {
  if (owner_) {
    if (threadError_) owner_->errorFlag = true;
    if (threadWarning_) owner_->warningFlag = true;
  }
  threadError_ = threadWarning_ = false;
}

void CsvTextReader::fatal() {
  flagError();
  if (gp_) gp_->runningState.store(GlobalParameters::Error);
}

void CsvTextReader::decodeLog(int level, const QString& text, bool fatalToo, bool warning) {
  if (deferLog_ != nullptr) {
    deferLog_->push_back(CsvDeferredLog{level, text, fatalToo, warning});
    return;
  }
  MainUI::addLog(MainUI::LogLevel(level), text);
  if (fatalToo) fatal();
  if (warning) flagWarning();
}

bool CsvTextReader::allocateText(int64_t capacity) {
  if (capacity < 1) capacity = 1;
  if (text_ != nullptr && capacity_ == capacity) return true;
  freeText();
  const int64_t bytes = 7 * capacity + 11;
  text_ = static_cast<unsigned char*>(std::malloc(size_t(bytes)));
  if (text_ == nullptr) return false;
  capacity_ = capacity;
  textRegion_ = reinterpret_cast<char16_t*>(text_ + 2);
  halfA_ = textRegion_ + (capacity + 1);
  halfB_ = halfA_ + (capacity + 1);
  unsigned char* guard = reinterpret_cast<unsigned char*>(halfB_ + (capacity + 1));
  *guard = 0x0D;
  rawBuffer_ = reinterpret_cast<char*>(guard + 1);
  rawBuffer_[capacity] = 0;
  rawBuffer_[capacity + 1] = 0x0D;
  assert(reinterpret_cast<unsigned char*>(rawBuffer_ + capacity + 2) == text_ + bytes);
  // A sentinel in both halves, so that nothing scans uninitialised memory.
  *halfA_ = kCR;
  *halfB_ = kCR;
  rowStart_ = textEnd_ = halfA_;
  return true;
}

void CsvTextReader::freeText() {
  std::free(text_);
  text_ = nullptr;
  capacity_ = 0;
  textRegion_ = halfA_ = halfB_ = rowStart_ = textEnd_ = nullptr;
  rawBuffer_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Decoding

const char* CsvTextReader::openTextDecoder(const char* bytes, int64_t* count, int* bomLength) {
  closeDecoder();
  effectiveEncoding_ = encodingName.toUpper();
  int mark = 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  if (*count >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    effectiveEncoding_ = QStringLiteral("UTF-8");
    mark = 3;
  } else if (*count >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    effectiveEncoding_ = QStringLiteral("UTF-16BE");
    mark = 2;
  } else if (*count >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    effectiveEncoding_ = QStringLiteral("UTF-16LE");
    mark = 2;
  } else if (effectiveEncoding_ == QLatin1String("AUTO")) {
    effectiveEncoding_ = currentACPName();
    if (effectiveEncoding_.startsWith(QLatin1String("ERROR"))) {
      MainUI::addLog(MainUI::Error,
                     effectiveEncoding_ + QStringLiteral(" Please manually specify the codepage of your text file."));
      fatal();
      return nullptr;
    }
  } else {
    // A numbered code page: the decoder's name for it.
    bool isNumber = false;
    const uint codePage = effectiveEncoding_.toUInt(&isNumber);
    if (isNumber && codePage != 0) {
      for (const CodePageName* row = codePageTable(); row->codePage != 0; ++row)
        if (row->codePage == codePage) {
          effectiveEncoding_ = QString::fromLatin1(row->name);
          break;
        }
    }
  }
  iconv_t cd = iconv_open("UTF-16LE", effectiveEncoding_.toLatin1().constData());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Invalid character encoding (%1).").arg(effectiveEncoding_));
    fatal();
    decoder_ = nullptr;
    return nullptr;
  }
  decoder_ = cd;
  unitBytes_ = unitBytesOf(effectiveEncoding_);
  chooseFastPath();
  if (bomLength) *bomLength = mark;
  *count -= mark;
  return bytes + mark;
}

void CsvTextReader::closeDecoder() {
  if (decoder_ != nullptr) iconv_close(asIconv(decoder_));
  decoder_ = nullptr;
}

void CsvTextReader::chooseFastPath() {
  fastKind_ = csvdecode::enabled() ? csvdecode::kindFor(effectiveEncoding_.toLatin1().constData(), &byteTable_)
                                   : csvdecode::Kind::None;
}

size_t CsvTextReader::fastStep(const char* in, size_t n, char* out, size_t roomUnits, size_t* written) const {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
  char16_t* o = reinterpret_cast<char16_t*>(out);
  switch (fastKind_) {
    case csvdecode::Kind::Utf8:
      // The portable road of the scans takes the portable decoding loop too.
      return csvdecode::utf8(b, n, o, roomUnits, written, !TextScan::portable());
    case csvdecode::Kind::Utf16LE:
      return csvdecode::utf16le(b, n, o, roomUnits, written);
    case csvdecode::Kind::SingleByte:
      return csvdecode::singleByte(byteTable_, b, n, o, roomUnits, written);
    default:
      *written = 0;
      return 0;
  }
}

int64_t CsvTextReader::convert(const char** in, size_t* inLeft, char16_t* out, int64_t roomUnits, bool endOfInput,
                               int headerStage, bool* failed) {
  *failed = false;
  char* outp = reinterpret_cast<char*>(out);
  size_t outLeft = size_t(roomUnits) * 2;
  iconv_t cd = asIconv(decoder_);
  // An invalid sequence at *in: false to go on after it, true when decoding must stop.
  const auto invalid = [&]() -> bool {
    static const char* const kTexts[] = {"invalid character found in file '%1'",
                                         "invalid character found near start of file '%1'",
                                         "invalid character found in first line of file '%1' (maybe due to a wrong/utf16 encoding?)"};
    const QString text = QString::fromLatin1(kTexts[headerStage]).arg(currentFilePath);
    if (!iconvDiscardUnconvertible) {
      // Near the start the one message serves both forms.
      decodeLog(MainUI::Error, headerStage == 1 ? text : text + QStringLiteral(": aborting"), true, false);
      *failed = true;
      return true;
    }
    if (!invalidWarned_) {
      invalidWarned_ = true;
      decodeLog(MainUI::Warning, text, false, true);
    }
    // The decoder cannot skip by itself: drop one input unit and go on.
    const size_t skip = std::min(size_t(unitBytes_), *inLeft);
    *in += skip;
    *inLeft -= skip;
    return false;
  };
  // The fast path decodes what it can decode exactly; iconv decides every other sequence.
  bool slow = fastKind_ == csvdecode::Kind::None;
  while (!slow && *inLeft > 0) {
    size_t written = 0;
    const size_t used = fastStep(*in, *inLeft, outp, outLeft / 2, &written);
    *in += used;
    *inLeft -= used;
    outp += written * 2;
    outLeft -= written * 2;
    if (*inLeft == 0) break;
    const size_t window = std::min(*inLeft, size_t(fastKind_ == csvdecode::Kind::SingleByte ? 1 : 4));
    size_t windowLeft = window;
    char* inp = const_cast<char*>(*in);
    const size_t r = iconv(cd, &inp, &windowLeft, &outp, &outLeft);
    const size_t consumed = window - windowLeft;
    *in = inp;
    *inLeft -= consumed;
    if (r != size_t(-1)) {
      if (consumed == 0) slow = true;
      continue;
    }
    const int e = errno;
    if (e == E2BIG) break;
    if (e == EINVAL) {
      // The window cut a sequence that may go on: iconv sees the rest.
      if (window < *inLeft + consumed) {
        slow = true;
        continue;
      }
      if (!endOfInput) break;
    }
    if (invalid()) return 0;
  }
  while (slow) {
    char* inp = const_cast<char*>(*in);
    const size_t r = iconv(cd, &inp, inLeft, &outp, &outLeft);
    *in = inp;
    if (r != size_t(-1)) break;
    const int e = errno;
    // An incomplete sequence waits for the next chunk, except at the end of the file.
    if (e != EILSEQ && !(e == EINVAL && endOfInput)) break;
    if (invalid()) return 0;
    if (*inLeft == 0) break;
  }
  // A stateful decoder may still hold a character back.
  if (endOfInput && *inLeft == 0) iconv(cd, nullptr, nullptr, &outp, &outLeft);
  return (outp - reinterpret_cast<char*>(out)) / 2;
}

char16_t* CsvTextReader::decodeNextChunk(char16_t* half, bool first) {
  const int64_t c = capacity_;
  const char* in;
  size_t inLeft;
  bool noRoomToRead = false;
  bool& lastChunkRead = thread_.lastChunkRead;
  auto readFailed = [&]() -> char16_t* {
    decodeLog(MainUI::Error, QStringLiteral("ERROR: cannot read CSV/TXT file '%1'").arg(currentFilePath), true, false);
    closeDecoder();
    return nullptr;
  };
  if (first) {
    const int count = input ? input->read(rawBuffer_, int(c)) : -1;
    if (count < 0) return readFailed();
    pendingRawBytes_ = uint64_t(count);
    lastChunkRead = count != c;
    int64_t n = count;
    in = openTextDecoder(rawBuffer_, &n, nullptr);
    if (in == nullptr) return nullptr;
    inLeft = size_t(n);
  } else {
    if (decoder_ == nullptr) return nullptr;
    const int asked = int(c - int64_t(pendingRawBytes_));
    noRoomToRead = asked <= 0;
    const int count = asked > 0 ? (input ? input->read(rawBuffer_ + pendingRawBytes_, asked) : -1) : 0;
    if (count < 0) return readFailed();
    pendingRawBytes_ += uint64_t(count);
    lastChunkRead = count != asked;
    in = rawBuffer_;
    inLeft = size_t(pendingRawBytes_);
  }
  bool failed = false;
  // A raw region full of bytes that still do not complete a sequence (a lead byte of a form
  // longer than the chunk) can never complete: they are decoded as at the end of the data.
  const bool stuck = !first && !lastChunkRead && noRoomToRead;
  const int64_t n = convert(&in, &inLeft, half, c, lastChunkRead || stuck, 0, &failed);
  if (failed) {
    closeDecoder();
    return nullptr;
  }
  // Bytes the half had no room for are decoded with the next chunk.
  if (lastChunkRead && inLeft > 0) lastChunkRead = false;
  if (inLeft > 0 && in != rawBuffer_) std::memmove(rawBuffer_, in, inLeft);
  pendingRawBytes_ = inLeft;
  assert(n <= c);
  half[n] = kCR;
  return half + n;
}

// Long because the header line is counted as the parser would read it, chunk by chunk, before
// the rows start: mark, qualifiers, line ends and invalid sequences.
int CsvTextReader::readCsvHeader(int64_t* bytesScanned, int* bomLength, bool* empty) {
  *empty = false;
  *bytesScanned = 0;
  if (bomLength) *bomLength = 0;
  if (headerBlock_ == nullptr) {
    headerBlock_ = static_cast<unsigned char*>(std::malloc(kHeaderBlock));
    if (headerBlock_ == nullptr) {
      fatal();
      return -1;
    }
  }
  char* raw = reinterpret_cast<char*>(headerBlock_);
  char16_t* units = reinterpret_cast<char16_t*>(headerBlock_ + (kHeaderBlock - 2 * kHeaderChunk));
  invalidWarned_ = false;
  auto finish = [&](int result) {
    closeDecoder();
    if (input) input->seek(0);
    return result;
  };
  const int count = input ? input->read(raw, kHeaderChunk) : -1;
  if (count < 0) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: cannot read CSV/TXT file '%1'").arg(currentFilePath));
    fatal();
    return finish(-1);
  }
  if (count == 0) {
    *empty = true;
    *bytesScanned = 10;
    return finish(1);
  }
  int64_t n = count;
  const char* in = openTextDecoder(raw, &n, bomLength);
  if (in == nullptr) return finish(-1);
  bool shortRead = count < kHeaderChunk;
  if (n == 0 && shortRead) {
    // Only a byte-order mark.
    *empty = true;
    *bytesScanned = 10;
    return finish(1);
  }
  size_t inLeft = size_t(n);
  int64_t scanned = kHeaderChunk;
  enum { Between, InField, InsideQualifier } state = Between;
  int columns = 1;
  int stage = 1;
  for (;;) {
    bool failed = false;
    const int64_t got = convert(&in, &inLeft, units, kHeaderChunk, shortRead, stage, &failed);
    if (failed) return finish(-1);
    for (int64_t i = 0; i < got; ++i) {
      const char16_t c = units[i];
      const bool eol = c == kCR || c == kLF;
      switch (state) {
        case Between:
          if (qualifier != 0 && c == qualifier)
            state = InsideQualifier;
          else if (c == separator)
            ++columns;
          else if (eol)
            break;
          else if (c != u' ' && c != blank)
            state = InField;
          break;
        case InField:
          if (c == separator) {
            ++columns;
            state = Between;
          }
          break;
        case InsideQualifier:
          if (c == qualifier) {
            state = Between;
          } else if (eol && (firstLineContainsColumnNames || noCRInField)) {
            MainUI::addLog(MainUI::Error,
                           QStringLiteral("ERROR: EOL inside a quoted text on first line inside CSV/TXT file '%1'\n")
                               .arg(currentFilePath));
            fatal();
            return finish(-1);
          }
          continue;
      }
      if (eol && state != InsideQualifier) {
        if (firstLineContainsColumnNames && dropLastColumnIfEmptyName && i > 0 && units[i - 1] == separator)
          --columns;
        *bytesScanned = scanned;
        return finish(columns);
      }
    }
    // Units exhausted without a line end: a line that ends with the data keeps every field.
    const auto endOfData = [&]() {
      *bytesScanned = scanned;
      return finish(columns);
    };
    if (shortRead) return endOfData();
    const size_t keep = inLeft;
    if (keep > 0 && in != raw) std::memmove(raw, in, keep);
    const int asked = kHeaderChunk - int(keep);
    const int r = input->read(raw + keep, asked);
    if (r < 0) {
      MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: cannot read CSV/TXT file '%1'").arg(currentFilePath));
      fatal();
      return finish(-1);
    }
    if (r == 0 && keep == 0) return endOfData();
    shortRead = r < asked;
    scanned += kHeaderChunk;
    in = raw;
    inLeft = keep + size_t(r);
    stage = 2;
  }
}

bool CsvTextReader::startFile(bool detectMark, int skipBytes) {
  char16_t* end = decodeFirstChunk(detectMark, skipBytes);
  if (end == nullptr) return false;
  textEnd_ = end;
  rowStart_ = halfA_;
  switchAllowed_ = true;
  lineEndCarry_ = 0;
  thread_.restart();
  return true;
}

char16_t* CsvTextReader::decodeFirstChunk(bool detectMark, int skipBytes) {
  thread_.stopAndWait();
  applyThreadFlags();
  lastBuffer_ = false;
  thread_.lastChunkRead = false;
  pendingRawBytes_ = 0;
  // The chunk decoding warns once per file, whether or not the header count warned.
  invalidWarned_ = false;
  if (!detectMark) {
    if (input == nullptr) return nullptr;
    input->seek(0);
    if (skipBytes > 0) {
      char mark[4];
      if (input->read(mark, skipBytes) != skipBytes) return nullptr;
    }
    closeDecoder();
    iconv_t cd = iconv_open("UTF-16LE", effectiveEncoding_.toLatin1().constData());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      MainUI::addLog(MainUI::Error, QStringLiteral("Invalid character encoding (%1).").arg(effectiveEncoding_));
      fatal();
      return nullptr;
    }
    decoder_ = cd;
    unitBytes_ = unitBytesOf(effectiveEncoding_);
    chooseFastPath();
  }
  char16_t* end = decodeNextChunk(halfA_, detectMark);
  while (end == halfA_ && !thread_.lastChunkRead) end = decodeNextChunk(halfA_, false);
  if (end == nullptr) return nullptr;
  columnWarnings = damageWarnings = 0;
  lineNumber = 0;
  // A new file gives rows again after a fatal row of the one before.
  rowsStopped_ = false;
  return end;
}

void CsvTextReader::endFile() {
  thread_.stopAndWait();
  applyThreadFlags();
  thread_.pendingRelease = nullptr;
  lineEndCarry_ = 0;
  closeDecoder();
}

void CsvTextReader::passLineEnds(char16_t** p, int n) {
  char16_t* q = *p;
  while (n > 0 && q < textEnd_ && (*q == kCR || *q == kLF)) {
    ++q;
    --n;
  }
  // The half ended first: the next half may begin with the rest.
  if (q >= textEnd_ && !lastBuffer_) lineEndCarry_ += n;
  *p = q;
}

void CsvTextReader::skipLineEnds() { passLineEnds(&rowStart_, 2); }

void CsvTextReader::releaseOwed() {
  if (thread_.pendingRelease != nullptr) {
    thread_.pendingRelease->release(1);
    thread_.pendingRelease = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// The double buffer

bool CsvTextReader::switchTextBuffer(int nCells, unsigned char** cells, char16_t** cursor, char16_t** fieldStart,
                                     char16_t** writePtr) {
  if (chunk_ != nullptr) return passChunkBound(cursor);
  if (!switchAllowed_) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Text Buffer size too small. Reduce row size or Enlarge buffer.\n"));
    fatal();
    rowsStopped_ = true;
    return true;
  }
  switchAllowed_ = false;
  char16_t* other = textEnd_ >= halfB_ ? halfA_ : halfB_;
  const ptrdiff_t partial = textEnd_ - rowStart_;
  if (partial > 0) {
    char16_t* dest = other - partial;
    assert(dest - 1 >= textRegion_);
    // The unit in front of the row holds the prefix of a first field stored in place.
    std::memmove(dest - 1, rowStart_ - 1, size_t(partial + 1) * sizeof(char16_t));
    const ptrdiff_t shift = rowStart_ - dest;
    *cursor -= shift;
    if (fieldStart && *fieldStart) *fieldStart -= shift;
    if (writePtr && *writePtr) *writePtr -= shift;
    const unsigned char* oldEnd = reinterpret_cast<const unsigned char*>(textEnd_);
    for (int i = 0; i < nCells; ++i)
      if (cells[i] >= text_ && cells[i] < oldEnd) cells[i] -= shift * ptrdiff_t(sizeof(char16_t));
    rowStart_ = dest;
  } else {
    *cursor = other;
    if (fieldStart && *fieldStart) *fieldStart = other;
    if (writePtr && *writePtr) *writePtr = other;
    rowStart_ = other;
  }
  // A second switch inside one call (a row dropped after the first) owes the thread the half
  // left at the first: nothing of it is handed out, and the thread must fill it now.
  releaseOwed();
  thread_.bufferReady.acquire();
  thread_.pendingRelease = &thread_.bufferWanted;
  lastBuffer_ = thread_.lastChunkRead;
  textEnd_ = thread_.publishedEnd;
  applyThreadFlags();
  if (fileCount > 0) {
    const float progress = std::max(0.0f, thread_.publishedProgress);
    setCompletion((progress + float(fileIndex)) / float(fileCount));
  }
  if (textEnd_ == nullptr) {
    // Nothing may scan the halves any more in this file.
    lastBuffer_ = true;
    textEnd_ = *cursor;
    rowsStopped_ = true;
    return true;
  }
  // The new text ends inside its half, on the sentinel that stops every scan.
  assert(textEnd_ >= other && textEnd_ <= other + capacity_);
  assert(*textEnd_ == kCR);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The row parser

void CsvTextReader::storeField(unsigned char** cells, int i, char16_t* f, char16_t* end, bool applyTrim) {
  if (i >= nCols) return;
  ptrdiff_t n = end - f;
  if (applyTrim)
    while (n > 0 && (f[n - 1] == u' ' || f[n - 1] == blank)) --n;
  if (n <= 0) {
    cells[i] = emptyTextCell;
    return;
  }
  const uint32_t length = uint32_t(n) + 1;
  unsigned char* b = reinterpret_cast<unsigned char*>(f);
  // A prefix written in place takes the unit in front of the field, which the row has passed
  // (or the unit kept in front of the row): the field lies in the row, inside the text.
  assert(f >= rowStart_ && end <= textEnd_);
  if (length < 128) {
    b[-1] = static_cast<unsigned char>(length + 128);
    cells[i] = b - 1;
  } else if (length < 16384) {
    b[-2] = static_cast<unsigned char>(length & 0x7F);
    b[-1] = static_cast<unsigned char>((length >> 7) + 128);
    cells[i] = b - 2;
  } else {
    unsigned char* cell = rowArena.alloc(memConsumptionInByte(int(n)));
    bytesFromUnits(cell, reinterpret_cast<const unsigned short*>(f), int(n));
    cells[i] = cell;
  }
}

inline __attribute__((always_inline)) char16_t* CsvTextReader::scanFor(char16_t* p, char16_t** w, char16_t a,
                                                                      char16_t b, char16_t c, char16_t d) {
  assert(p <= textEnd_);
  char16_t* const q = p + TextScan::findAny(p, size_t(textEnd_ - p), a, b, c, d);
  if (*w != nullptr) {
    std::memmove(*w, p, size_t(q - p) * sizeof(char16_t));
    *w += q - p;
  }
  return q;
}

CsvTextReader::NulAction CsvTextReader::handleNul(char16_t** p, char16_t** w, int nCells, unsigned char** cells,
                                                  char16_t** f) {
  if (nulPolicy_ == CsvNulPolicy::ReplaceNul) {
    if (*w)
      *(*w)++ = replaceChar;
    else
      **p = replaceChar;
    ++*p;
    return NulGoOn;
  }
  if (nulPolicy_ == CsvNulPolicy::Abort || !noCRInField) {
    if (chunk_ != nullptr) {
      recordEvent(CsvChunkEvent::Kind::NulAbort, 0, lineNumber);
      chunk_->stopped = true;
      return NulAbort;
    }
    MainUI::addLog(MainUI::Warning, QStringLiteral("\nWARNING: corrupted CSV file at line %1 in file '%2': aborting....")
                                        .arg(lineNumber)
                                        .arg(currentFilePath));
    fatal();
    rowsStopped_ = true;
    return NulAbort;
  }
  if (damageWarnings < kMaxWarnings) {
    MainUI::addLog(MainUI::Warning,
                   QStringLiteral("\nWARNING: corrupted CSV file at line %1 in file '%2': Skipping ")
                           .arg(lineNumber)
                           .arg(currentFilePath) +
                       (nulPolicy_ == CsvNulPolicy::DropLine ? QStringLiteral("incomplete&&damaged rows")
                                                             : QStringLiteral("0x00 chars")));
    flagWarning();
  } else if (damageWarnings == kMaxWarnings) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("\nWARNING: some more damage in CSV file are not reported.\n"));
  }
  if (damageWarnings <= kMaxWarnings) ++damageWarnings;
  // The removed NULs leave a gap that the rest of the field is copied over.
  if (nulPolicy_ == CsvNulPolicy::RemoveNul && *w == nullptr) *w = *p;
  for (;;) {
    while (**p == 0) ++*p;
    if (*p < textEnd_) break;
    if (lastBuffer_) return NulEndOfText;
    if (switchTextBuffer(nCells, cells, p, f, w)) return NulAbort;
  }
  return nulPolicy_ == CsvNulPolicy::DropLine ? NulDropLine : NulRemoved;
}

// The end-of-half and NUL step of every field scan, kept outside the states: the scan stopped
// at *p, on the end of the half, a NUL or a unit the state decides on.
inline CsvTextReader::ScanStop CsvTextReader::scanStop(char16_t** p, char16_t** f, char16_t** w, int nCells,
                                                       unsigned char** cells) {
  if (*p >= textEnd_) {
    if (lastBuffer_) return ScanStop::EndOfText;
    return switchTextBuffer(nCells, cells, p, f, w) ? ScanStop::Abort : ScanStop::Rescan;
  }
  if (**p != 0) return ScanStop::Delimiter;
  switch (handleNul(p, w, nCells, cells, f)) {
    case NulGoOn:
    case NulRemoved:
      return ScanStop::Rescan;
    case NulDropLine:
      return dropDamagedLine(p, nCells, cells) ? ScanStop::RowDropped : ScanStop::Abort;
    default:
      return ScanStop::Abort;
  }
}

bool CsvTextReader::dropDamagedLine(char16_t** p, int nCells, unsigned char** cells) {
  for (;;) {
    char16_t* noGap = nullptr;
    *p = scanFor(*p, &noGap, kCR, kLF, kCR, kLF);
    if (*p < textEnd_) break;
    if (lastBuffer_) return false;
    if (switchTextBuffer(nCells, cells, p, nullptr, nullptr)) return false;
  }
  ++*p;
  passLineEnds(p, 1);
  rowStart_ = *p;
  return true;
}

// The states run inside parseCsvRow's loop, as one function: the cursor and the field stay in
// registers between them.
#define TARVELIN_PARSER_STATE inline __attribute__((always_inline))

TARVELIN_PARSER_STATE bool CsvTextReader::nextHalf(CsvRowScan& s, char16_t** fieldStart, char16_t** writePtr) {
  return switchTextBuffer(std::min(s.nf, nCols), s.cells, &s.p, fieldStart, writePtr);
}

TARVELIN_PARSER_STATE void CsvTextReader::storeCurrent(CsvRowScan& s) {
  storeField(s.cells, s.nf, s.f, s.w ? s.w : s.p, trim);
  ++s.nf;
}

TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::startRow(CsvRowScan& s) {
  char16_t*& p = s.p;
  switchAllowed_ = true;
  p = rowStart_;
  if (p >= textEnd_) {
    if (lastBuffer_) return CsvRowState::NoRow;
    s.nf = 0;
    if (switchTextBuffer(0, nullptr, &p, nullptr, nullptr)) return CsvRowState::NoRow;
    // Only the rest of a line end that the end of the last half cut short: after a whole
    // line end, a CR or LF here is an empty line.
    const int owed = lineEndCarry_;
    lineEndCarry_ = 0;
    passLineEnds(&p, owed);
    rowStart_ = p;
    // A half that held nothing but that rest: nothing of the row has been read yet.
    if (p >= textEnd_) return CsvRowState::RowStart;
  }
  assert(lineEndCarry_ == 0);
  s.emptyAfterLastSeparator = false;
  rowArena.reset();
  s.cells = s.row->getAllColForWrite();
  s.nf = 0;
  s.f = p;
  s.w = nullptr;
  return noParsing ? CsvRowState::WholeLine : CsvRowState::OutsideField;
}

TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::readWholeLine(CsvRowScan& s) {
  char16_t*& p = s.p;
  char16_t*& w = s.w;
  ScanStop stop;
  do {
    p = scanFor(p, &w, kCR, kLF, 0, 0);
    stop = scanStop(&p, &s.f, &w, 0, s.cells);
  } while (stop == ScanStop::Rescan);
  if (stop == ScanStop::Abort) return CsvRowState::NoRow;
  if (stop == ScanStop::RowDropped) return CsvRowState::RowStart;
  storeField(s.cells, 0, s.f, w ? w : p, false);
  if (p < textEnd_) {
    ++p;
    passLineEnds(&p, 1);
  }
  rowStart_ = p;
  ++lineNumber;
  return CsvRowState::RowReady;
}

TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::startField(CsvRowScan& s) {
  char16_t*& p = s.p;
  const char16_t sep = separator;
  const char16_t bl = blank;
  s.start = p;
  for (;;) {
    // Blanks in front of a field are passed, unless the space itself separates; either way a
    // field that starts at the end of the half starts in the next one.
    if (sep != u' ')
      while (*p == u' ' || *p == bl) ++p;
    if (p >= textEnd_ && !lastBuffer_) {
      if (nextHalf(s, &s.start, nullptr)) return CsvRowState::NoRow;
      continue;
    }
    break;
  }
  const char16_t c = *p;
  if (p >= textEnd_ || c == sep || c == kCR || c == kLF) {
    if (s.nf < nCols) s.cells[s.nf] = emptyTextCell;
    s.emptyAfterLastSeparator = s.nf > 0 && p == s.start && !(p < textEnd_ && c == sep);
    ++s.nf;
    if (p < textEnd_ && c == sep) {
      ++p;
      return CsvRowState::OutsideField;
    }
    return CsvRowState::RowEnd;
  }
  if (qualifier != 0 && c == qualifier) {
    ++p;
    if (trim) {
      for (;;) {
        while (*p == u' ' || *p == bl) ++p;
        if (p >= textEnd_ && !lastBuffer_) {
          if (nextHalf(s, nullptr, nullptr)) return CsvRowState::NoRow;
          continue;
        }
        break;
      }
    }
    s.f = p;
    s.w = nullptr;
    return CsvRowState::InsideQualifiedField;
  }
  // An unqualified field; the qualifier is ordinary text here.
  s.f = trim ? p : s.start;
  s.w = nullptr;
  return CsvRowState::InsideField;
}

TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::readField(CsvRowScan& s) {
  char16_t*& p = s.p;
  char16_t*& w = s.w;
  const char16_t sep = separator;
  char16_t c;
  ScanStop stop;
  do {
    p = scanFor(p, &w, sep, kCR, kLF, 0);
    c = *p;
    stop = scanStop(&p, &s.f, &w, std::min(s.nf, nCols), s.cells);
  } while (stop == ScanStop::Rescan);
  if (stop == ScanStop::Abort) return CsvRowState::NoRow;
  if (stop == ScanStop::RowDropped) return CsvRowState::RowStart;
  storeCurrent(s);
  if (p < textEnd_ && c == sep) {
    ++p;
    return CsvRowState::OutsideField;
  }
  return CsvRowState::RowEnd;
}

// Long because each unit after a qualifier (doubled, closing, or, in damaged files, text) has
// its own answer, and they share the field's copy over the gaps.
TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::readQualifiedField(CsvRowScan& s) {
  char16_t*& p = s.p;
  char16_t*& w = s.w;
  const char16_t sep = separator;
  const char16_t q = qualifier;
  const bool crIsText = !noCRInField;
  for (;;) {
    // With line ends as text only CR stops the scan (the sentinel is a CR).
    p = scanFor(p, &w, q, kCR, crIsText ? kCR : kLF, 0);
    const char16_t c = *p;
    const ScanStop stop = scanStop(&p, &s.f, &w, std::min(s.nf, nCols), s.cells);
    if (stop == ScanStop::Rescan) continue;
    if (stop == ScanStop::Abort) return CsvRowState::NoRow;
    if (stop == ScanStop::RowDropped) return CsvRowState::RowStart;
    if (stop == ScanStop::EndOfText) {
      // An unterminated qualified field ends with the data.
      storeCurrent(s);
      return CsvRowState::RowEnd;
    }
    if (c == kCR || c == kLF) {
      if (!crIsText) {
        storeCurrent(s);
        return CsvRowState::RowEnd;
      }
      if (w) *w++ = c;
      ++p;
      continue;
    }
    // A qualifier: the characters after it decide.
    if (p + 1 >= textEnd_ && !lastBuffer_) {
      if (nextHalf(s, &s.f, &w)) return CsvRowState::NoRow;
      continue;
    }
    const char16_t c1 = p[1];
    if (!amazonDamaged) {
      if (p + 1 < textEnd_ && c1 == q) {
        // A doubled qualifier leaves one; from here on the text is copied over the gap.
        if (w)
          *w++ = q;
        else
          w = p + 1;
        p += 2;
        continue;
      }
      storeCurrent(s);
      ++p;
      return CsvRowState::AfterClosingQualifier;
    }
    // Unescaped qualifiers inside fields.
    if (p + 1 >= textEnd_ || c1 == kCR || c1 == kLF) {
      storeCurrent(s);
      ++p;
      return CsvRowState::RowEnd;
    }
    if (c1 == sep) {
      if (p + 2 >= textEnd_ && !lastBuffer_) {
        if (nextHalf(s, &s.f, &w)) return CsvRowState::NoRow;
        continue;
      }
      const char16_t c2 = p + 2 < textEnd_ ? p[2] : kCR;
      if (c2 == q) {
        storeCurrent(s);
        p += 2;
        return CsvRowState::OutsideField;
      }
      if (c2 == kCR || c2 == kLF) {
        storeCurrent(s);
        p += 2;
        return CsvRowState::RowEnd;
      }
      if (w) {
        *w++ = q;
        *w++ = sep;
      }
      p += 2;
      continue;
    }
    if (w) *w++ = q;
    ++p;
  }
}

TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::passAfterQualifier(CsvRowScan& s) {
  char16_t*& p = s.p;
  const char16_t sep = separator;
  // Text between the closing qualifier and the separator is dropped; a NUL in it is damage all
  // the same.
  ScanStop stop;
  do {
    char16_t* dropped = nullptr;
    p = scanFor(p, &dropped, sep, kCR, kLF, 0);
    stop = scanStop(&p, nullptr, &dropped, std::min(s.nf, nCols), s.cells);
  } while (stop == ScanStop::Rescan);
  if (stop == ScanStop::Abort) return CsvRowState::NoRow;
  if (stop == ScanStop::RowDropped) return CsvRowState::RowStart;
  if (stop == ScanStop::Delimiter && *p == sep) {
    ++p;
    return CsvRowState::OutsideField;
  }
  return CsvRowState::RowEnd;
}

TARVELIN_PARSER_STATE CsvTextReader::CsvRowState CsvTextReader::endRow(CsvRowScan& s) {
  char16_t*& p = s.p;
  int& nf = s.nf;
  // p stands on the line end (or on the sentinel at the end of the data).
  if (p < textEnd_) {
    ++p;
    passLineEnds(&p, 1);
  }
  rowStart_ = p;
  ++lineNumber;
  // The header count left out the empty name after a separator that ends the line.
  if (headerLine_ && dropLastColumnIfEmptyName && nf == nCols + 1 && s.emptyAfterLastSeparator) nf = nCols;
  unsigned char* const filler = missingCell_ == CsvMissingCell::Empty  ? emptyTextCell
                                : missingCell_ == CsvMissingCell::Zero ? zeroTextCell
                                                                       : nullTextCell;
  for (int i = nf; i < nCols; ++i) s.cells[i] = filler;
  if (nf == nCols) return CsvRowState::RowReady;
  reportColumnCount(nf);
  if (acceptIncompleteRows && !(dropEmptyLine && nf == 1)) return CsvRowState::RowReady;
  passLineEnds(&p, 2);
  rowStart_ = p;
  return CsvRowState::RowStart;
}

int CsvTextReader::parseCsvRow(OneRow* row) {
  if (rowsStopped_) return 1;
  CsvRowScan s;
  s.row = row;
  CsvRowState state = CsvRowState::RowStart;
  for (;;) {
    switch (state) {
      case CsvRowState::RowStart: state = startRow(s); break;
      case CsvRowState::WholeLine: state = readWholeLine(s); break;
      case CsvRowState::OutsideField: state = startField(s); break;
      case CsvRowState::InsideField: state = readField(s); break;
      case CsvRowState::InsideQualifiedField: state = readQualifiedField(s); break;
      case CsvRowState::AfterClosingQualifier: state = passAfterQualifier(s); break;
      case CsvRowState::RowEnd: state = endRow(s); break;
      case CsvRowState::RowReady: return 0;
      case CsvRowState::NoRow: return 1;
    }
  }
}

#undef TARVELIN_PARSER_STATE

void CsvTextReader::reportColumnCount(int nf) {
  if (chunk_ != nullptr)
    recordEvent(CsvChunkEvent::Kind::ColumnCount, nf, lineNumber);
  else
    logColumnCount(lineNumber, nf);
}

void CsvTextReader::logColumnCount(uint64_t line, int nf) {
  if (columnWarnings < kMaxWarnings) {
    MainUI::addLog(MainUI::Warning,
                   QStringLiteral("\nWARNING: column number at line %1 in CSV file '%4' is erroneous (%2 instead of %3).")
                           .arg(line)
                           .arg(nf)
                           .arg(nCols)
                           .arg(currentFilePath) +
                       (acceptIncompleteRows ? QStringLiteral("\n") : QStringLiteral(" Line will be dropped\n")));
    ++columnWarnings;
  } else if (columnWarnings == kMaxWarnings) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("\nWARNING: some more errors in CSV file are not reported.\n"));
    ++columnWarnings;
  }
  flagWarning();
}

int CsvTextReader::parseHeaderRow(OneRow* row) {
  headerLine_ = firstLineContainsColumnNames;
  const int r = parseCsvRow(row);
  headerLine_ = false;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Chunk mode

void CsvTextReader::copySettings(const CsvTextReader& from) {
  separator = from.separator;
  blank = from.blank;
  qualifier = from.qualifier;
  replaceChar = from.replaceChar;
  noParsing = from.noParsing;
  trim = from.trim;
  noCRInField = from.noCRInField;
  amazonDamaged = from.amazonDamaged;
  acceptIncompleteRows = from.acceptIncompleteRows;
  dropEmptyLine = from.dropEmptyLine;
  firstLineContainsColumnNames = from.firstLineContainsColumnNames;
  dropLastColumnIfEmptyName = from.dropLastColumnIfEmptyName;
  iconvDiscardUnconvertible = from.iconvDiscardUnconvertible;
  damagedFile = from.damagedFile;
  fillInEOL = from.fillInEOL;
  nCols = from.nCols;
  nulPolicy_ = from.nulPolicy_;
  missingCell_ = from.missingCell_;
}

void CsvTextReader::beginChunk(CsvChunkParse* chunk) {
  chunk_ = chunk;
  chunk->nextBound = 0;
  chunk->sentinelAt = nullptr;
  chunk->ranOut = chunk->stopped = chunk->cutRowSpent = false;
  chunk->switchLine = -1;
  rowStart_ = chunk->begin;
  switchAllowed_ = true;
  lineEndCarry_ = 0;
  lineNumber = 0;
  headerLine_ = false;
  setChunkEnd();
}

void CsvTextReader::endChunk() {
  if (chunk_ != nullptr && chunk_->sentinelAt != nullptr) *chunk_->sentinelAt = chunk_->saved;
  chunk_ = nullptr;
  rowStart_ = textEnd_ = nullptr;
}

// The text seen up to the next end of a half inside the chunk (a sentinel stands in for the
// unit there until the parse passes it), or up to the chunk's end.
void CsvTextReader::setChunkEnd() {
  CsvChunkParse& c = *chunk_;
  if (c.spentAtStart) {
    textEnd_ = c.begin;
    lastBuffer_ = false;
    c.saved = *textEnd_;
    c.sentinelAt = textEnd_;
    *textEnd_ = kCR;
    return;
  }
  if (c.nextBound < c.boundCount) {
    textEnd_ = c.begin + c.bounds[c.nextBound];
    lastBuffer_ = false;
    if (textEnd_ != c.end) {
      c.saved = *textEnd_;
      c.sentinelAt = textEnd_;
      *textEnd_ = kCR;
    }
    return;
  }
  textEnd_ = c.end;
  lastBuffer_ = c.lastOfFile;
}

void CsvTextReader::recordEvent(CsvChunkEvent::Kind kind, int value, uint64_t line) {
  chunk_->events->push_back(CsvChunkEvent{kind, chunk_->rows, value, line});
}

// The text of the chunk is whole, so nothing moves: passing the end of a half only counts
// against the row as the switch would, and the chunk's end stops the parse.
bool CsvTextReader::passChunkBound(char16_t** cursor) {
  CsvChunkParse& c = *chunk_;
  if (c.spentAtStart) {
    // The first row goes on from a switch of halves that the text before this chunk made.
    c.spentAtStart = false;
    *c.sentinelAt = c.saved;
    c.sentinelAt = nullptr;
    switchAllowed_ = false;
    setChunkEnd();
    return false;
  }
  const bool atBound = c.nextBound < c.boundCount && textEnd_ == c.begin + c.bounds[c.nextBound];
  if (!atBound && !c.failedAfter) {
    c.ranOut = true;
    // A row cut by the end of the chunk that began after a switch made in front of it (the
    // rest of a line end passed in the next half) has no switch left either.
    c.cutRowSpent = c.switchLine == int64_t(lineNumber) && c.switchAt < rowStart_;
    return true;
  }
  if (!switchAllowed_) {
    recordEvent(CsvChunkEvent::Kind::BufferTooSmall, 0, lineNumber);
    c.stopped = true;
    return true;
  }
  switchAllowed_ = false;
  recordEvent(CsvChunkEvent::Kind::Boundary, c.firstBound + c.nextBound, lineNumber);
  if (c.switchLine != int64_t(lineNumber)) {
    c.switchLine = int64_t(lineNumber);
    c.switchAt = textEnd_;
  }
  if (!atBound) {
    // Decoding failed after the chunk: the file ends here.
    c.stopped = true;
    lastBuffer_ = true;
    textEnd_ = *cursor;
    return true;
  }
  if (c.sentinelAt != nullptr) *c.sentinelAt = c.saved;
  c.sentinelAt = nullptr;
  ++c.nextBound;
  setChunkEnd();
  return false;
}
