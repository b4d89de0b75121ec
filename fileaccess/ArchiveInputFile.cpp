/*
 * Hands out the decoded bytes of a rar archive, a gzip file, a zip or xlsx entry, a .Z file or a
 * plain file as one stream. The path's ending decides the kind, and kind_ and hasSource_ are set
 * only once the source is open; read, seek, progress and closeSource then branch on kind_.
 * Compressed kinds cannot be placed freely, so seek reopens them and decodes forward again.
 * bytesRead_ follows the decoded position, and totalSize_ keeps the size once it has been found.
 */
#include "fileaccess/ArchiveInputFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/unzip.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "fileaccess/CompressDecoder.h"
#include "fileaccess/MyReadFile.h"
#include "fileaccess/RarInput.h"
#include "fileaccess/YrimFileInfo.h"
#include "fileaccess/ZipFileCallbacks.h"
#include "fileaccess/ZipNames.h"
#include "foundation/MainUI.h"

namespace {

inline unzFile asZip(void* p) { return static_cast<unzFile>(p); }
inline gzFile asGz(void* p) { return static_cast<gzFile>(p); }

void logCannotOpen(const QString& path) {
  MainUI::addLog(MainUI::Error, QStringLiteral("Cannot open file '%1' for read.").arg(path));
}

// The size of the file at path as the file-system facade reports it; -1 when it cannot be had.
int64_t fileSize(GlobalParameters* gp, const QString& path) {
  // A failed open leaves archivePath_ empty, so size() ends here with -1.
  if (path.isEmpty()) return -1;
  YrimFileInfo info(gp, path);
  return info.size();
}

}  // namespace

// A failed open is not thrown; it shows in isOpen.
ArchiveInputFile::ArchiveInputFile(GlobalParameters* gp, const QString& path, bool shareWrite) : gp_(gp) {
  open(path, shareWrite);
}

ArchiveInputFile::~ArchiveInputFile() { closeSource(); }

bool ArchiveInputFile::splitZipPath(const QString& path, QString* archive, QString* entry) {
  entry->clear();
  const int i = path.indexOf(QLatin1String(".zip@"));
  const int j = i < 0 ? path.indexOf(QLatin1String(".xlsx@")) : -1;
  if (i >= 0) {
    *archive = path.left(i + 4);
    *entry = path.mid(i + 5);
    return true;
  }
  if (j >= 0) {
    *archive = path.left(j + 5);
    *entry = path.mid(j + 6);
    return true;
  }
  *archive = path;
  return path.endsWith(QLatin1String(".zip"));
}

void ArchiveInputFile::open(const QString& path, bool shareWrite) {
  if (path.isEmpty()) return;
  if (path.endsWith(QLatin1String(".rar"))) {
    rar_.reset(RarInput::open(QFile::encodeName(path)));
    if (!rar_) return;
    archivePath_ = path;
    kind_ = Rar;
    hasSource_ = true;
    return;
  }
  if (path.endsWith(QLatin1String(".gz"))) {
    archivePath_ = path;
    // openGzip takes its name from archivePath_, so the path is set beforehand and cleared again
    // on failure.
    if (!openGzip()) {
      archivePath_.clear();
      logCannotOpen(path);
      return;
    }
    kind_ = Gzip;
    hasSource_ = true;
    return;
  }
  QString archive, entry;
  if (splitZipPath(path, &archive, &entry)) {
    zip_ = unzOpenWithGlobalParameters(gp_, archive);
    if (!zip_) return;
    archivePath_ = archive;
    entryName_ = entry;
    if (!openZipEntry()) {
      closeZip();
      return;
    }
    kind_ = ZipEntry;
    hasSource_ = true;
    return;
  }
  if (path.endsWith(QLatin1String(".Z"))) {
    compress_.reset(CompressDecoder::open(path));
    if (!compress_) {
      logCannotOpen(path);
      return;
    }
    archivePath_ = path;
    kind_ = Compress;
    hasSource_ = true;
    return;
  }
  reader_ = MyReadFile::newMyReadFile(gp_, path, true, shareWrite);
  if (!reader_) return;
  archivePath_ = path;
  kind_ = Plain;
  hasSource_ = true;
}

bool ArchiveInputFile::openGzip() {
  const QByteArray name = QFile::encodeName(archivePath_);
  if (name.isEmpty()) return false;
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Opening a directory read-only succeeds, so its type has to be tested separately.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  gzFile gz = gzdopen(fd, "rb");
  // gzdopen takes over the descriptor only when it succeeds; from then on gzclose closes both.
  if (!gz) {
    ::close(fd);
    return false;
  }
  // zlib would hand out a file without the gzip header as it is; under this name that is a
  // damaged file, not data.
  if (gzdirect(gz) != 0) {
    gzclose(gz);
    return false;
  }
  gzip_ = gz;
  return true;
}

bool ArchiveInputFile::openZipEntry() {
  const int found = entryName_.isEmpty() ? unzGoToFirstFile(asZip(zip_)) : unzLocateFileUtf16(asZip(zip_), entryName_.utf16());
  if (found != UNZ_OK) return false;
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(asZip(zip_), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  if (unzOpenCurrentFile(asZip(zip_)) != UNZ_OK) return false;
  // Setting the size here makes size() report the entry's decoded size instead of the archive's
  // size on disk. The running checksum and byte count start afresh with each opening, since read
  // compares them with the directory's values at the end of the entry.
  totalSize_ = double(info.uncompressed_size);
  zipExpectedCrc_ = uint32_t(info.crc);
  zipExpectedSize_ = info.uncompressed_size;
  zipCrc_ = uint32_t(crc32(0L, Z_NULL, 0));
  zipDelivered_ = 0;
  return true;
}

void ArchiveInputFile::closeZip() {
  if (zip_) unzClose(asZip(zip_));
  zip_ = nullptr;
  archivePath_.clear();
}

void ArchiveInputFile::closeSource() {
  if (!hasSource_) return;
  hasSource_ = false;
  switch (kind_) {
    case Rar:
      rar_.reset();
      break;
    case Gzip:
      if (gzip_) gzclose(asGz(gzip_));
      gzip_ = nullptr;
      break;
    case ZipEntry:
      if (zip_) unzCloseCurrentFile(asZip(zip_));
      closeZip();
      break;
    case Compress:
      compress_.reset();
      break;
    case Plain:
      if (reader_) {
        reader_->close();
        delete reader_;
      }
      reader_ = nullptr;
      break;
  }
}

bool ArchiveInputFile::isOpen() { return hasSource_ && size() >= 0; }

double ArchiveInputFile::size() {
  // Any value above -2 is an answer already found. That includes -1, so a failed lookup is not
  // repeated.
  if (totalSize_ > -2.0) return totalSize_;
  if (kind_ == Plain && hasSource_ && reader_ && reader_->isOpen()) {
    totalSize_ = double(reader_->size());
  } else {
    totalSize_ = double(fileSize(gp_, archivePath_));
  }
  return totalSize_;
}

// Both numbers of a fraction must be of the same sort: gzip divides the offset in the packed file
// by the packed size, rar and zip divide decoded bytes by the decoded size. A 1000-byte gzip file
// read up to packed offset 250 gives 0.25.
float ArchiveInputFile::progress() {
  if (!hasSource_) return -1.0f;
  switch (kind_) {
    case Rar:
      return float(bytesRead_) / float(rar_->unpackedSize());
    case Gzip:
      return float(gzoffset64(asGz(gzip_))) / float(size());
    case ZipEntry:
      return float(unztell64(asZip(zip_))) / float(totalSize_);
    case Compress:
      return float(compress_->filePosition()) / float(size());
    case Plain:
      return float(reader_->pos()) / float(size());
  }
  return -1.0f;
}

// Returns the bytes delivered, 0 at the end or without a source, and a negative value on an error;
// only a positive count moves bytesRead_.
int ArchiveInputFile::read(char* buffer, int n) {
  if (!hasSource_ || !buffer || n <= 0) return 0;
  int r = 0;
  switch (kind_) {
    case Rar:
      r = rar_->read(buffer, n);
      break;
    case Gzip:
      r = gzread(asGz(gzip_), buffer, unsigned(n));
      // zlib reports a file cut short only through its error state, not through the count.
      if (r >= 0 && r < n) {
        int err = Z_OK;
        gzerror(asGz(gzip_), &err);
        if (err != Z_OK) r = -1;
      }
      break;
    case ZipEntry:
      // The comparison below runs only on a short count. A 100-byte entry read with n = 100
      // returns 100 unchecked and is compared on the next call, which gets 0 bytes, so a caller
      // must read on until a count falls short.
      r = unzReadCurrentFile(asZip(zip_), buffer, unsigned(n));
      if (r > 0) {
        zipCrc_ = uint32_t(crc32(zipCrc_, reinterpret_cast<const Bytef*>(buffer), uInt(r)));
        zipDelivered_ += uint64_t(r);
      }
      // At the end, the bytes must be those the directory promised.
      if (r >= 0 && r < n && (zipCrc_ != zipExpectedCrc_ || zipDelivered_ != zipExpectedSize_)) r = UNZ_CRCERROR;
      break;
    case Compress:
      r = compress_->read(buffer, n);
      break;
    case Plain:
      r = int(reader_->read(buffer, uint32_t(n)));
      break;
  }
  if (r > 0) bytesRead_ += r;
  return r;
}

// Only a plain file is placed directly. The other kinds start over even for a small step forward,
// so the cost grows with the position. A negative position means the start.
void ArchiveInputFile::seek(int64_t position) {
  if (!hasSource_) return;
  if (position < 0) position = 0;
  bool reopened = true;
  switch (kind_) {
    case Plain:
      // A stream that cannot be placed has no source any more, rather than serving the bytes
      // of another position.
      if (reader_->seek(uint64_t(position)) != 0) {
        hasSource_ = false;
        return;
      }
      bytesRead_ = position;
      return;
    case Gzip:
      gzclose(asGz(gzip_));
      gzip_ = nullptr;
      reopened = openGzip() && gzseek64(asGz(gzip_), position, SEEK_SET) >= 0;
      break;
    case ZipEntry:
      unzCloseCurrentFile(asZip(zip_));
      reopened = openZipEntry();
      // closeSource passes over an object without a source, so the archive has to be released
      // here.
      if (!reopened) closeZip();
      break;
    case Compress:
      compress_.reset(CompressDecoder::open(archivePath_));
      reopened = compress_ != nullptr;
      break;
    case Rar:
      rar_.reset();
      rar_.reset(RarInput::open(QFile::encodeName(archivePath_)));
      reopened = rar_ != nullptr;
      break;
  }
  if (!reopened) {
    // A handle still present means the file was reopened but gzseek64 failed; openGzip leaves none
    // when it fails itself.
    if (kind_ == Gzip && gzip_) gzclose(asGz(gzip_));
    gzip_ = nullptr;
    hasSource_ = false;
    return;
  }
  if (kind_ != Gzip) {
    // The decoded stream is re-read from its start up to the position.
    std::vector<char> sink(size_t(std::min<int64_t>(position, 65536)));
    // Position 150000 is reached with reads of 65536, 65536 and 18928 bytes; position 0 needs
    // none.
    int64_t left = position;
    while (left > 0) {
      const int want = int(std::min<int64_t>(left, int64_t(sink.size())));
      // Skipping through read keeps the zip checksum and count running, so the comparison at the
      // end still covers the whole entry.
      const int got = read(sink.data(), want);
      if (got <= 0) break;
      left -= got;
      if (got < want) break;
    }
  }
  // Assigned rather than added, because read has counted the skipped bytes on top of the old
  // position.
  bytesRead_ = position;
}

// The leading :: selects the free function; without it the method would call itself.
bool ArchiveInputFile::loadUnrar(UnrarFunctions* table) { return ::loadUnrar(table); }

bool ArchiveInputFile::ensureUnrarLoaded() { return ::ensureUnrarLoaded(); }

// Moves to another entry while the archive stays open. A path into a different archive is refused
// with the current entry untouched; if the new entry cannot be opened, the archive is closed and
// the object has no source any more.
bool ArchiveInputFile::switchZipEntry(const QString& newPath) {
  if (newPath.isEmpty() || !hasSource_ || kind_ != ZipEntry || !zip_) return false;
  QString archive, entry;
  splitZipPath(newPath, &archive, &entry);
  if (archive != archivePath_) return false;
  unzCloseCurrentFile(asZip(zip_));
  entryName_ = entry;
  if (openZipEntry()) {
    bytesRead_ = 0;
    return true;
  }
  closeZip();
  hasSource_ = false;
  return false;
}
