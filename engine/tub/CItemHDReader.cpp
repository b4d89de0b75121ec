/*
 * Turns a Tub file into rows handed out one at a time from decoded blocks held in memory. The
 * first readFromHD after init runs open, which reads the header, sizes the buffers from checked
 * values and decodes the first block; later calls decode from the current slot and fetch a block
 * when it is used up. Each block is read together with the header of its successor, so firstRow_,
 * nextLength_ and nextChecksum_ describe the block still to come. Once a read-ahead thread runs,
 * the consumer side leaves that state and stream_ alone until stopThread returns.
 */
#include "engine/tub/CItemHDReader.h"

#include <snappy.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "engine/tub/TubBlockCodec.h"
#include "engine/tub/TubFormat.h"
#include "engine/tub/TubMetadata.h"
#include "engine/tub/TubReaderThread.h"
#include "engine/tub/TubWalk.h"
#include "fileaccess/MyReadFile.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"

namespace {

// Upper limit for the nBuffers given to init; each buffer costs one raw and one decoded
// allocation.
constexpr int kMaxBuffers = 64;
// Room a decoded block buffer keeps beyond the block buffer size and the largest row.
constexpr size_t kDecodedSlack = 44;
// Damaged blocks reported one by one before the reader falls silent.
constexpr int kReportedCorruptions = 100;
// Snappy output is never more than this many times its input.
constexpr uint64_t kSnappyMaxExpansion = 22;

// The trailer of a file written on a stream that cannot seek: true when both marks match;
// then *complete, *maxRowBytes and *maxBlock come from it.
bool readTrailer(MyReadFile* f, bool* complete, uint32_t* maxRowBytes, uint32_t* maxBlock) {
  const int64_t size = f->size();
  // Also covers a negative size, which stands for an unknown one: without a size the trailer
  // cannot be located.
  if (size < tub::kMinTrailerFileSize) return false;
  unsigned char t[tub::kTrailerSize];
  if (f->seek(uint64_t(size - tub::kTrailerSize)) != 0) return false;
  if (f->readFully(t, sizeof t) != sizeof t) return false;
  // The outputs are written only after both marks match, so on false the callers still hold the
  // values they took from the header. The stream position has moved either way, and callers must
  // seek before reading on.
  if (tub::getU32(t) != tub::kTrailerMagic || tub::getU32(t + tub::kTrailerOffMagic2) != tub::kTrailerMagic)
    return false;
  *complete = t[tub::kTrailerOffComplete] != 0;
  *maxRowBytes = tub::getU32(t + tub::kTrailerOffMaxRowBytes);
  *maxBlock = tub::getU32(t + tub::kTrailerOffMaxBlock);
  return true;
}

// Tells a properly written table without rows from a file that merely happens to be as short; h
// must hold at least 16 bytes.
bool isEmptyForm(const unsigned char* h) {
  return h[13] == 0x7F && h[14] == 0x7F && h[15] == 0xFF;
}

// Two layouts share the header: packed rows (kMagic), checked one by one while decoding, and row
// images (kMagicRowImages), checked a block at a time.
bool knownMagic(uint32_t m) { return m == tub::kMagic || m == tub::kMagicRowImages; }

}  // namespace

CItemHDReader::CItemHDReader(PinOutMetaData* metadata, bool readMetadata) {
  reset(metadata, readMetadata);
}

// A null row ends up like null metadata: open then builds its own row on privateMeta_.
CItemHDReader::CItemHDReader(OneRow* row, bool readMetadata) {
  reset(row ? row->currentMetaData() : nullptr, readMetadata);
}

// closeHD nulls what it frees, so running it again here after an explicit call does no harm.
CItemHDReader::~CItemHDReader() { closeHD(); }

void CItemHDReader::reset(PinOutMetaData* metadata, bool readMetadata) {
  metadata_ = metadata;
  readMetadata_ = readMetadata;
  stage_ = Stage::NotOpened;
  current_ = nullptr;
  nBuffers_ = 1;
  completion_.store(0, std::memory_order_relaxed);
  columns_ = 0;
}

// Only records the request and clears the state of the last read; the file is not opened here.
// Returns 1 when the file does not exist, yet the reader is set up in that case too.
char CItemHDReader::init(GlobalParameters* gp, const QString& file, int columns, int nBuffers,
                         bool acceptIncomplete, bool skipCorrupted) {
  // Reading again always starts from the beginning of the file.
  closeHD();
  stage_ = Stage::NotOpened;
  gp_ = gp;
  fileName_ = file;
  columns_ = columns;
  // A negative count cannot size a row, so the columns have to come from the file.
  if (columns < 0) readMetadata_ = true;
  // freeBuffers walks nBuffers_ entries of the old tables, so closeHD has to run before the count
  // changes here. A request of 0 becomes 1 and one of 100 becomes 64.
  nBuffers_ = std::max(1, std::min(nBuffers, kMaxBuffers));
  acceptIncomplete_ = acceptIncomplete;
  skipCorrupted_ = skipCorrupted;
  completion_.store(0, std::memory_order_relaxed);
  readStatus.store(0);
  corruptions_ = 0;
  return YrimFileInfo(gp, file).exists() != 0 ? 0 : 1;
}

void CItemHDReader::logCorrupted() {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR: Corrupted file '%1'.").arg(fileName_));
  raiseStatus(4);
}

void CItemHDReader::logIncomplete() {
  MainUI::addLog(MainUI::Error,
                 QStringLiteral("WARNING: Can't read file '%1' because it seems incomplete.").arg(fileName_));
  // Stored directly rather than raised, as 5 is the highest status.
  readStatus.store(5);
}

void CItemHDReader::logTruncated() {
  MainUI::addLog(MainUI::Error, QStringLiteral("Error: file %1 is truncated").arg(fileName_));
  raiseStatus(3);
}

void CItemHDReader::logCorruptedBlock(uint64_t firstRow) {
  MainUI::addLog(MainUI::Error, QStringLiteral("Error: file '%1' is corrupted in data-block starting at row %2")
                                    .arg(fileName_)
                                    .arg(firstRow));
  raiseStatus(4);
}

// Tries the name given and then its counterpart with the "_tarvelin" ending added or removed: "a"
// falls back to "a_tarvelin", and "a_tarvelin" to "a". A failure is not logged and leaves
// readStatus as it is; openError_ carries the reason.
bool CItemHDReader::openStream() {
  auto openOne = [this](const QString& name) {
    return regularOnly_ ? MyReadFile::newMyReadFileRegular(gp_, name, true)
                        : MyReadFile::newMyReadFile(gp_, name, true, true);
  };
  // Cleared so that an error number left by an earlier call is not taken for the reason of this
  // one.
  errno = 0;
  stream_ = openOne(fileName_);
  if (stream_ == nullptr) {
    // The reason of the name asked for; the other name is only a fallback.
    openError_ = errno != 0 ? errno : EIO;
    // The ending cut off is 9 characters long, matching the literal tested here.
    const QString other = fileName_.endsWith(QLatin1String("_tarvelin"))
                              ? fileName_.left(fileName_.size() - 9)
                              : fileName_ + QLatin1String("_tarvelin");
    stream_ = openOne(other);
  }
  if (stream_ != nullptr) openError_ = 0;
  return stream_ != nullptr;
}

// Takes the column count from init and skips the metadata by seeking to headerLength. On success
// the stream stands just behind the first block header, where readNextBlock expects the block's
// data.
bool CItemHDReader::readHeaderOnly() {
  own_->setNumberOfColumns(std::max(columns_, 0));
  unsigned char h[tub::kHeaderSize];
  const uint64_t got = stream_->readFully(h, sizeof h);
  // Two lengths are accepted: a full header, or the short form of a table without rows. Any other
  // count is a damaged file.
  if ((got != tub::kHeaderSize && got != tub::kEmptyFileSize) || !knownMagic(tub::getU32(h))) {
    logCorrupted();
    return false;
  }
  magic_ = tub::getU32(h);
  uint32_t maxRowBytes = tub::getU32(h + tub::kOffMaxRowBytes);
  uint32_t maxBlock = tub::getU32(h + tub::kOffMaxBlock);
  bool complete = h[tub::kOffComplete] != 0;
  // A file written on a stream that cannot seek keeps a zero byte and says it in its trailer.
  if (!complete) readTrailer(stream_, &complete, &maxRowBytes, &maxBlock);
  if (!complete) {
    readStatus.store(5);
    return false;
  }
  // False here means "no row to give", not necessarily an error: readStatus stays 0 when the short
  // form is valid.
  if (got == tub::kEmptyFileSize) {
    if (!isEmptyForm(h)) logCorrupted();
    return false;  // a table without rows
  }
  // The file holds unsigned 32-bit sizes; one above INT32_MAX would turn negative as an int, so it
  // is clamped.
  maxRowBytes_ = int(std::min<uint32_t>(maxRowBytes, INT32_MAX));
  maxBlock_ = int(std::min<uint32_t>(maxBlock, INT32_MAX));
  bufferSize_ = int(std::min<uint32_t>(tub::getU32(h + tub::kOffBufferSize), INT32_MAX));
  uncompressed_ = h[tub::kOffUncompressed] != 0;
  const uint32_t headerLength = tub::getU32(h + tub::kOffHeaderLength);
  unsigned char b[tub::kBlockHeaderSize];
  if (headerLength < tub::kHeaderSize || stream_->seek(headerLength) != 0 ||
      stream_->readFully(b, sizeof b) != sizeof b) {
    logCorrupted();
    return false;
  }
  firstRow_ = tub::getU32(b + tub::kBlockOffFirstRow);
  nextLength_ = tub::getU32(b + tub::kBlockOffLength);
  nextChecksum_ = tub::getU32(b + tub::kBlockOffChecksum);
  // A first block of length 0 is the end block, so the table has no rows.
  return nextLength_ != 0;
}

// Reads the header through readMeta, at first without a complete flag so that an unfinished file
// comes back as 2. When such files are accepted, a second call passes the flag and goes on to the
// metadata. The stream is left just behind the first block header, as in readHeaderOnly.
bool CItemHDReader::readHeaderAndMetadata() {
  int firstLength = 0, magic = 0, maxRowBytes = 0, maxBlock = 0, bufferSize = 0, headerLength = 0;
  char uncompressed = 0;
  unsigned checksum = 0;
  char r = readMeta(stream_, own_, nullptr, &firstLength, &magic, &uncompressed, &checksum,
                    &maxRowBytes, &maxBlock, &bufferSize, &headerLength);
  if (r == 1) {
    // Replaces a negative count given to init, so columns() does not report it after the failure.
    columns_ = 1;
    logCorrupted();
    return false;
  }
  if (r == 2) {
    columns_ = 1;
    if (!acceptIncomplete_) {
      logIncomplete();
      return false;
    }
    MainUI::addLog(MainUI::Warning, QStringLiteral("WARNING: File '%1' is incomplete.").arg(fileName_));
    // Read as far as it goes: a warning of the run, as a truncated file read on request is.
    raiseStatus(2);
    // readMeta seeks to the start itself, so the repeated call needs no rewinding here.
    bool complete = false;
    r = readMeta(stream_, own_, &complete, &firstLength, &magic, &uncompressed, &checksum,
                 &maxRowBytes, &maxBlock, &bufferSize, &headerLength);
    if (r != 0) {
      logCorrupted();
      return false;
    }
    // The sizes are written at closing only: a block buffer bounds a row, and Snappy's bound
    // of a block buffer bounds a stored block.
    maxRowBytes = bufferSize;
    maxBlock = int(std::min<size_t>(tub::storedBlockCapacity(size_t(std::max(bufferSize, 0))), INT32_MAX));
  }
  magic_ = uint32_t(magic);
  maxRowBytes_ = maxRowBytes;
  maxBlock_ = maxBlock;
  bufferSize_ = bufferSize;
  uncompressed_ = uncompressed != 0;
  nextLength_ = uint32_t(firstLength);
  nextChecksum_ = checksum;
  // readMeta does not hand out the first row number of the first block; counting starts at 0.
  firstRow_ = 0;
  return true;
}

// Sizes and allocates one raw and one decoded buffer per slot. On failure the buffers already
// obtained stay in the tables until freeBuffers.
bool CItemHDReader::allocateBuffers() {
  // Sizes from the header are checked before anything is sized from them.
  const int64_t fileSize = stream_->size();
  // The row size is compared in 64 bits, so a large buffer size plus the slack cannot overflow an
  // int. The last test keeps the subtraction below from wrapping.
  if (bufferSize_ <= 0 || bufferSize_ > tub::kMaxBufferSize || maxRowBytes_ < 0 ||
      maxRowBytes_ > bufferSize_ + int64_t(kDecodedSlack) || maxBlock_ < tub::kBlockHeaderSize) {
    logCorrupted();
    return false;
  }
  // A buffer size of 1000 with rows of up to 100 bytes gives 1000 + 100 + 44 = 1144 bytes.
  decodedCapacity_ = size_t(bufferSize_) + size_t(maxRowBytes_) + kDecodedSlack;
  uint64_t maxStored = uint64_t(maxBlock_) - tub::kBlockHeaderSize;
  if (maxStored > tub::storedBlockCapacity(decodedCapacity_)) {
    logCorrupted();
    return false;
  }
  // No block is longer than the file: a larger bound would only cost memory.
  if (fileSize >= 0) maxStored = std::min<uint64_t>(maxStored, uint64_t(fileSize));
  // Room for a block's data and the header of the next block, read together.
  rawCapacity_ = size_t(maxStored) + 2 * tub::kBlockHeaderSize;
  // Nor does a block decode to more than its stored form can expand to (Snappy's densest
  // copy stands for 64 bytes in 3), so a small damaged file cannot ask for large buffers.
  const uint64_t expand = uncompressed_ ? maxStored : maxStored * kSnappyMaxExpansion;
  // With that capacity of 1144, a stored bound of 20 bytes allows 20 * 22 + 45 = 485 when
  // compressed, and 20 + 45 = 65 when not; the smaller figure wins. The extra 1 is for the zero
  // byte put behind the data.
  decodedCapacity_ = size_t(std::min<uint64_t>(decodedCapacity_, expand + kDecodedSlack + 1));
  const size_t n = size_t(nBuffers_);
  // The tables start zeroed, so after an allocation failure midway the untouched entries are null
  // and not stray pointers.
  decoded_ = new unsigned char*[n]();
  decodedEnd_ = new unsigned char*[n]();
  raw_ = new unsigned char*[n]();
  rawBytes_ = new uint64_t[n]();
  blockFirstRow_ = new uint64_t[n]();
  nextFirstRow_ = new uint64_t[n]();
  for (size_t i = 0; i < n; ++i) {
    decoded_[i] = static_cast<unsigned char*>(bigMalloc(decodedCapacity_));
    // A failed decoded buffer also makes the raw entry null, so the single test below covers both
    // allocations.
    raw_[i] = decoded_[i] ? static_cast<unsigned char*>(bigMalloc(rawCapacity_)) : nullptr;
    if (raw_[i] == nullptr) {
      MainUI::addLog(MainUI::Error,
                     QStringLiteral("ERROR: Cannot allocate the read buffers of file '%1'.").arg(fileName_));
      readStatus.store(4);
      return false;
    }
  }
  return true;
}

// nBuffers_ must still be the count the tables were allocated with. The tables are nulled
// afterwards so that a second call finds nothing to free.
void CItemHDReader::freeBuffers() {
  if (decoded_) {
    for (int i = 0; i < nBuffers_; ++i) {
      bigFree(decoded_[i]);
      bigFree(raw_[i]);
    }
  }
  delete[] decoded_;
  delete[] decodedEnd_;
  delete[] raw_;
  delete[] rawBytes_;
  delete[] blockFirstRow_;
  delete[] nextFirstRow_;
  decoded_ = decodedEnd_ = raw_ = nullptr;
  rawBytes_ = blockFirstRow_ = nextFirstRow_ = nullptr;
}

// Walks the block column by column, so p has to land exactly on end after a last column; a block
// that stops inside a row fails. There must be at least one column, or the outer loop would not
// advance: open returns before this for a table without columns.
bool CItemHDReader::checkRowImages(unsigned char* p, const unsigned char* end) const {
  const char* kinds = kinds_.constData();
  const int n = kinds_.size();
  while (p < end) {
    for (int c = 0; c < n; ++c) {
      int size;
      if (kinds[c] == 'F') {
        size = 8;
      } else if (kinds[c] == 'K') {
        size = 4;
      } else {
        size = checkedTextSize(p, end);
        // A negative size means the text does not fit between p and end.
        if (size < 0) return false;
      }
      // Compared as a remaining length, before the key is read or p moves, so that nothing behind
      // end is touched.
      if (size > end - p) return false;
      // Older files stored blank keys as 0xFFFFFFFE; today they read as missing.
      if (kinds[c] == 'K' && readKey(p) == kBlankKey) writeKey(p, kMissingKey);
      p += size;
    }
  }
  return true;
}

// Reads the announced block and the 12-byte header after it in one go, then moves the next-block
// state on before judging the result. That order lets a damaged block be skipped: the loop simply
// continues with the state already taken from the following header.
CItemHDReader::BlockResult CItemHDReader::readNextBlock(int slot, const std::atomic<bool>* stop) {
  uint64_t skipped = 0;
  for (;;) {
    // Tested for each block, so a long run of damaged blocks can be interrupted too.
    if (stop && stop->load()) return BlockResult::Stopped;
    if (nextLength_ == 0) return BlockResult::DataEnded;
    // Kept because firstRow_ is overwritten below, while the messages and the slot need the number
    // of this block.
    const uint64_t firstRow = firstRow_;
    const uint32_t length = nextLength_;
    // Added in 64 bits: a length near the 32-bit maximum would otherwise wrap and pass the test.
    if (uint64_t(length) + tub::kBlockHeaderSize > rawCapacity_) {
      // A length larger than any block of the file: what follows cannot be found again.
      logCorruptedBlock(firstRow);
      return BlockResult::Stopped;
    }
    unsigned char* raw = raw_[slot];
    // A block of 1000 bytes asks for 1012. The data end is marked by a block header of length 0,
    // so a good last block has a header behind it as well.
    const uint64_t want = uint64_t(length) + tub::kBlockHeaderSize;
    if (stream_->readFully(raw, want) != want) {
      if (!skipCorrupted_ && !acceptIncomplete_) {
        logTruncated();
      } else {
        // Either tolerance option turns the truncation into a warning. Rows of earlier blocks stay
        // valid, but nothing of this block is handed out.
        MainUI::addLog(MainUI::Warning, QStringLiteral("Warning: file %1 is truncated").arg(fileName_));
        raiseStatus(2);
      }
      return BlockResult::Stopped;
    }
    const unsigned char* following = raw + length;
    // Uses nextChecksum_ while it still belongs to this block; the lines below replace it. One
    // byte of capacity is held back for the terminating zero.
    const int64_t decoded = tub::decodeBlock(raw, length, nextChecksum_, uncompressed_,
                                             decoded_[slot], decodedCapacity_ - 1);
    nextChecksum_ = tub::getU32(following + tub::kBlockOffChecksum);
    firstRow_ = tub::getU32(following + tub::kBlockOffFirstRow);
    nextLength_ = tub::getU32(following + tub::kBlockOffLength);
    // Packed rows get no check here, as decodeRow finds a bad one later; row images must pass now,
    // because decodeRow steps through them without bounds.
    if (decoded >= 0 &&
        (magic_ == tub::kMagic || checkRowImages(decoded_[slot], decoded_[slot] + decoded))) {
      decodedEnd_[slot] = decoded_[slot] + decoded;
      *decodedEnd_[slot] = 0;
      // Includes the skipped blocks, so progress stays in step with the file: a skipped 512 bytes
      // and a good block of 1012 count as 1524.
      rawBytes_[slot] = skipped + want;
      blockFirstRow_[slot] = firstRow;
      nextFirstRow_[slot] = firstRow_;
      return BlockResult::Read;
    }
    if (!skipCorrupted_) {
      logCorruptedBlock(firstRow);
      return BlockResult::Stopped;
    }
    raiseStatus(1);
    skipped += want;
    reportSkipped(firstRow, firstRow_);
  }
}

// Both threads may raise the status, so the maximum is kept with compare-and-exchange: a failed
// exchange reloads now and the comparison is made again. Raising 1 when 2 is stored changes
// nothing.
void CItemHDReader::raiseStatus(int status) {
  int now = readStatus.load();
  while (now < status && !readStatus.compare_exchange_weak(now, status)) {
  }
}

void CItemHDReader::reportSkipped(uint64_t firstRow, uint64_t nextRow) {
  QMutexLocker lock(&reportMutex_);
  if (corruptions_ < kReportedCorruptions) {
    ++corruptions_;
    MainUI::addLog(MainUI::Error, QStringLiteral("Warning: file '%1' is corrupted - skipping rows %2 to %3")
                                      .arg(fileName_)
                                      .arg(firstRow)
                                      .arg(nextRow));
  } else if (corruptions_ == kReportedCorruptions) {
    // The count stops one past the limit, so the closing message appears once and later damage is
    // not logged.
    corruptions_ = kReportedCorruptions + 1;
    MainUI::addLog(MainUI::Error,
                   QStringLiteral("Warning: file '%1' is corrupted - some more corruptions are not reported")
                       .arg(fileName_));
  }
}

bool CItemHDReader::damagedRestOfBlock() {
  if (!skipCorrupted_) {
    // Row numbers come from the slot's own entries: with read-ahead, firstRow_ may already belong
    // to a much later block.
    logCorruptedBlock(blockFirstRow_[slot_]);
    return false;
  }
  raiseStatus(1);
  reportSkipped(blockFirstRow_[slot_], nextFirstRow_[slot_]);
  return true;
}

// The order matters: header before column kinds, kinds before the first block is checked, sizes
// before buffers. False covers both failures and tables without rows; readStatus tells them apart,
// except for a file that could not be opened, where openError_ does.
bool CItemHDReader::open() {
  if (!openStream()) return false;
  fileSize_ = double(stream_->size());
  if (own_ == nullptr) own_ = new OneRow(metadata_ ? metadata_ : &privateMeta_);
  current_ = own_;
  const bool ok = readMetadata_ ? readHeaderAndMetadata() : readHeaderOnly();
  if (!ok) return false;
  columns_ = own_->sz();
  if (columns_ == 0) return false;  // a table without columns
  const uint64_t pos = stream_->pos();
  // The all-ones position stands for an unknown one; progress then counts from 0.
  bytesConsumed_ = pos == ~uint64_t(0) ? 0 : pos;
  completion_.store(fileSize_ > 0 ? 0.0f : -1.0f, std::memory_order_relaxed);
  // The row layout is needed to check the rows of the first block.
  if (magic_ == tub::kMagic) {
    layout_.init(own_);
  } else {
    kinds_.resize(columns_);
    for (int c = 0; c < columns_; ++c) {
      const int32_t t = own_->getMetaType(c).type;
      // Types other than Float and Key are handled as text.
      kinds_[c] = t == MetaInfo::Float ? 'F' : t == MetaInfo::Key ? 'K' : 'U';
    }
  }
  if (nextLength_ == 0) return false;  // a table without rows
  if (!allocateBuffers()) return false;
  // The first block is read on the calling thread even with several buffers, so a table of one
  // block needs no thread.
  if (readNextBlock(0, nullptr) != BlockResult::Read) return false;
  bytesConsumed_ += rawBytes_[0];
  slot_ = 0;
  pos_ = decoded_[0];
  end_ = decodedEnd_[0];
  if (checkFirstBlock_ && !firstBlockDecodesWhole()) return false;
  if (nBuffers_ > 1 && nextLength_ != 0) {
    // Started last: from here on the thread advances the stream and the next-block state, which
    // the code above still used freely.
    thread_ = new TubReaderThread(this);
    thread_->start(QThread::InheritPriority);
  }
  return true;
}

// Points the columns of the own row into the decoded block instead of copying values, which is why
// a row lasts only until the next call. A failed packed row leaves pos_ null.
bool CItemHDReader::decodeRow() {
  unsigned char** cols = own_->getAllColForWrite();
  if (magic_ == tub::kMagic) {
    pos_ = layout_.readFromBufferChecked(cols, pos_, end_);
    return pos_ != nullptr;
  }
  // Row images were checked whole when their block was read.
  const char* kinds = kinds_.constData();
  for (int c = 0; c < columns_; ++c) {
    cols[c] = pos_;
    pos_ += kinds[c] == 'F' ? 8 : kinds[c] == 'K' ? 4 : textEncodedSize(pos_);
  }
  return true;
}

bool CItemHDReader::nextBlock() {
  int slot = 0;
  if (thread_) {
    // Several buffers without a thread mean that open found no block after the first, so the data
    // have ended.
    if (!thread_->nextBlock(&slot)) return false;
  } else if (nBuffers_ > 1 || readNextBlock(0, nullptr) != BlockResult::Read) {
    return false;
  }
  slot_ = slot;
  pos_ = decoded_[slot];
  end_ = decodedEnd_[slot];
  bytesConsumed_ += rawBytes_[slot];
  // A relaxed store per block: the status thread only reads a progress figure from it.
  if (fileSize_ > 0)
    completion_.store(float(std::min(1.0, double(bytesConsumed_) / fileSize_)), std::memory_order_relaxed);
  return true;
}

void CItemHDReader::stopThread() {
  if (thread_ == nullptr) return;
  // The thread works on stream_ and the buffers, so it must have stopped before either is
  // released.
  thread_->stopAndWait();
  delete thread_;
  thread_ = nullptr;
}

// Runs at the normal end and after a failure midway alike, so completion reaches 1 in both cases
// and only readStatus tells them apart. The decoded buffers stay allocated until closeHD.
void CItemHDReader::endOfData() {
  current_ = nullptr;
  stage_ = Stage::Ended;
  completion_.store(1.0f, std::memory_order_relaxed);
  if (thread_) {
    // The thread has finished with the stream; close it now rather than at closeHD.
    stopThread();
    if (stream_) {
      stream_->close();
      delete stream_;
      stream_ = nullptr;
    }
  }
}

// Opens on the first call, then decodes rows until the data end. After Ended every further call
// gives null until init sets the stage back.
OneRow* CItemHDReader::readFromHD() {
  if (stage_ == Stage::Ended) {
    current_ = nullptr;
    return nullptr;
  }
  if (stage_ == Stage::NotOpened) {
    // Set before open runs, so a failed open is not tried again by the next call.
    stage_ = Stage::Open;
    if (!open()) {
      current_ = nullptr;
      stage_ = Stage::Ended;
      // An empty table is read to its end.
      if (readStatus.load() == 0) completion_.store(1.0f, std::memory_order_relaxed);
      if (stream_) {
        stopThread();
        stream_->close();
        delete stream_;
        stream_ = nullptr;
      }
      return nullptr;
    }
  }
  // closeHD in mid-read leaves the stage at Open but clears current_; this stops a further call
  // from using the freed buffers.
  if (current_ == nullptr) return nullptr;
  for (;;) {
    // A loop rather than a single test, because a block may decode to zero bytes.
    while (pos_ >= end_) {
      if (!nextBlock()) {
        endOfData();
        return nullptr;
      }
    }
    if (decodeRow()) return current_;
    if (!damagedRestOfBlock()) {
      endOfData();
      return nullptr;
    }
    // Drops the rest of the block and replaces the null that a failed decodeRow left in pos_, so
    // the loop above moves on to the next block.
    pos_ = end_;
  }
}

// The thread stops first, since it uses the stream and buffers released below. readStatus is kept,
// so the outcome can still be asked for after closing.
char CItemHDReader::closeHD() {
  stopThread();
  layout_.close();
  if (stream_) {
    stream_->close();
    delete stream_;
    stream_ = nullptr;
  }
  freeBuffers();
  delete own_;
  own_ = nullptr;
  current_ = nullptr;
  pos_ = end_ = nullptr;
  return false;
}

char CItemHDReader::readMeta(MyReadFile* file, OneRow* row, bool* complete, int* firstBlockLength,
                             int* magic, char* uncompressed, unsigned* firstBlockChecksum,
                             int* maxRowBytes, int* maxBlock, int* bufferSize, int* headerLength) {
  if (file == nullptr || file->seek(0) != 0) return 1;
  unsigned char h[tub::kHeaderSize];
  const uint64_t got = file->readFully(h, sizeof h);
  if (got != tub::kHeaderSize && got != tub::kEmptyFileSize) return 1;
  const uint32_t m = tub::getU32(h);
  if (magic) *magic = int(m);
  if (!knownMagic(m)) return 1;
  uint32_t mrb = tub::getU32(h + tub::kOffMaxRowBytes);
  uint32_t mb = tub::getU32(h + tub::kOffMaxBlock);
  // Any byte but 0 says complete, as testMeta reads it.
  bool done = h[tub::kOffComplete] != 0;
  if (!done) {
    readTrailer(file, &done, &mrb, &mb);
    // Looking for the trailer moved the stream, so it goes back to the metadata. The short form
    // has none, and there a failed seek does not matter.
    if (file->seek(tub::kHeaderSize) != 0 && got == tub::kHeaderSize) return 1;
  }
  auto clampInt = [](uint32_t v) { return int(std::min<uint32_t>(v, INT32_MAX)); };
  if (maxRowBytes) *maxRowBytes = clampInt(mrb);
  if (maxBlock) *maxBlock = clampInt(mb);
  // Without a complete pointer an unfinished file stops here with 2, before row is touched.
  if (complete)
    *complete = done;
  else if (!done)
    return 2;
  if (got == tub::kEmptyFileSize) {
    if (!done || !isEmptyForm(h)) return 1;
    if (maxRowBytes) *maxRowBytes = 0;
    if (maxBlock) *maxBlock = 0;
    if (bufferSize) *bufferSize = 0;
    if (uncompressed) *uncompressed = 0;
    if (firstBlockLength) *firstBlockLength = 0;
    if (firstBlockChecksum) *firstBlockChecksum = 0;
    if (row) row->setNumberOfColumns(0);
    // headerLength is left unset for the short form, so a caller should initialise it.
    return 0;
  }
  const uint32_t bs = tub::getU32(h + tub::kOffBufferSize);
  const uint32_t hl = tub::getU32(h + tub::kOffHeaderLength);
  if (bufferSize) *bufferSize = clampInt(bs);
  if (uncompressed) *uncompressed = char(h[tub::kOffUncompressed]);
  if (headerLength) *headerLength = clampInt(hl);
  // The metadata and the first block header, checked against what the file holds.
  const int64_t size = file->size();
  // Checked before the vector is sized from it, so a damaged length cannot ask for a huge
  // allocation; the second limit applies only when the file size is known.
  if (hl < tub::kHeaderSize || hl > uint32_t(tub::kMaxBufferSize) ||
      (size >= 0 && int64_t(hl) + tub::kBlockHeaderSize > size))
    return 1;
  // Metadata and first block header are read together: a header length 100 bytes beyond
  // kHeaderSize gives 112.
  const size_t want = size_t(hl) - tub::kHeaderSize + tub::kBlockHeaderSize;
  std::vector<unsigned char> meta(want);
  if (file->readFully(meta.data(), want) != want) return 1;
  const unsigned char* metaEnd = meta.data() + (want - tub::kBlockHeaderSize);
  PinOutMetaData scratchMeta;
  // Stands in when no row is given, so the metadata are still parsed and a damaged set is noticed.
  OneRow scratch(&scratchMeta);
  const unsigned char* p = tub::readMetadata(meta.data(), metaEnd, row ? row : &scratch);
  // The metadata must fill their space exactly; the first block header starts at metaEnd.
  if (p != metaEnd) return 1;
  if (firstBlockLength) *firstBlockLength = clampInt(tub::getU32(p + tub::kBlockOffLength));
  if (firstBlockChecksum) *firstBlockChecksum = tub::getU32(p + tub::kBlockOffChecksum);
  return 0;
}

char CItemHDReader::testMeta(MyReadFile* file) {
  if (file == nullptr || file->seek(0) != 0) return true;
  // Four bytes of magic and the complete byte are enough here, so the metadata are not looked at.
  unsigned char h[5];
  if (file->readFully(h, sizeof h) != sizeof h) return true;
  if (!knownMagic(tub::getU32(h))) return true;
  if (h[tub::kOffComplete] != 0) return false;
  bool complete = false;
  uint32_t mrb, mb;
  // A zero complete byte is not final: a file written without seeking counts as complete when its
  // trailer says so.
  return !(readTrailer(file, &complete, &mrb, &mb) && complete);
}
