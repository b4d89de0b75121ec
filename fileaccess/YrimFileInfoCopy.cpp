// Deleting, moving and copying with YrimFileInfo: local files and folders, and objects of the
// S3 drive.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "fileaccess/MyReadFile.h"
#include "fileaccess/MyWriteFileS3.h"
#include "fileaccess/S3Path.h"
#include "fileaccess/S3Requests.h"
#include "fileaccess/YrimFileInfo.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"
#include "foundation/TextEscapes.h"

namespace {

// Copies from the drive stream through one buffer of this size.
constexpr uint32_t kCopyBlock = 10485760;
// Local files below this size go to the drive from one buffer in one call.
constexpr int64_t kOneBufferUpload = 52428800;
// One multi-object delete names at most this many keys: the server refuses more.
constexpr int kDeleteBatch = 1000;

std::atomic<int64_t> partCopyBytes{int64_t(1) << 30};

bool hasWildcards(const QString& path) {
  return path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?'));
}

// The plain files that the last element of source matches in its folder, which must exist.
QFileInfoList wildcardSet(const QString& source, bool* folderExists) {
  const QFileInfo info(source);
  const QDir folder = info.dir();
  *folderExists = folder.exists();
  if (!*folderExists) return QFileInfoList();
  return folder.entryInfoList(QStringList{info.fileName()}, QDir::Files, QDir::NoSort);
}

// Present as an entry: an existing file or folder, or a link even when its target is gone.
bool entryExists(const QString& path) {
  const QFileInfo info(path);
  return info.exists() || info.isSymLink();
}

// A local file (or link): read-only (the owner may not write) only goes with force, which
// first lets the owner write. True when it is gone.
bool deleteLocalFile(const QString& path, bool force) {
  QFileInfo info(path);
  if (!info.isSymLink() && !(info.permissions() & QFileDevice::WriteOwner)) {
    if (!force) return false;
    QFile::setPermissions(path, info.permissions() | QFileDevice::WriteOwner);
  }
  return QFile::remove(path);
}

// A whole folder with its contents; links inside are removed as links, never followed.
bool deleteFolderTree(const QString& path) { return QDir(path).removeRecursively(); }

void logFailed(const char* what, const QString& source, const QString& target) {
  MainUI::addLog(MainUI::Warning, QStringLiteral("Cannot %1 %2 to %3").arg(QLatin1String(what), source, target));
}

// Writes exactly size bytes of in to target under a temporary name beside it and renames it
// into place; a short read, a failed write or a failed rename leaves the target untouched.
bool streamIntoPlace(MyReadFile* in, int64_t size, const QString& target) {
  QSaveFile out(target);
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return false;
  const uint32_t blockSize = uint32_t(std::min<int64_t>(std::max<int64_t>(size, 1), kCopyBlock));
  std::unique_ptr<char[]> block(new (std::nothrow) char[blockSize]);
  if (!block) {
    out.cancelWriting();
    return false;
  }
  int64_t left = size;
  while (left > 0) {
    const uint32_t want = uint32_t(std::min<int64_t>(left, blockSize));
    if (in->read(block.get(), want) != want || out.write(block.get(), want) != qint64(want)) {
      out.cancelWriting();
      return false;
    }
    left -= want;
  }
  return out.commit();
}

// A local file copied to target (replaced when it exists) through a temporary name; the copy
// keeps the source's permission bits and time of last write.
bool copyLocalFile(const QString& source, const QString& target) {
  std::unique_ptr<MyReadFile> in(MyReadFile::newMyReadFile(nullptr, source, true, false));
  if (!in) return false;
  const int64_t size = in->size();
  if (size < 0) return false;
  const QFileInfo from(source);
  if (!streamIntoPlace(in.get(), size, target)) return false;
  QFile copy(target);
  copy.setPermissions(from.permissions());
  if (copy.open(QIODevice::ReadWrite)) copy.setFileTime(from.lastModified(), QFileDevice::FileModificationTime);
  return true;
}

// The folder from copied as to (made when missing; what is there is merged and replaced).
// Links to files are copied as the files; linked folders are not entered (logged).
bool copyFolderTree(const QString& from, const QString& to) {
  if (!QDir().mkpath(to)) return false;
  bool ok = true;
  const QFileInfoList entries =
      QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& e : entries) {
    const QString target = to + QLatin1Char('/') + e.fileName();
    bool done;
    if (e.isDir() && e.isSymLink()) {
      done = false;
    } else if (e.isDir()) {
      done = copyFolderTree(e.filePath(), target);
    } else {
      done = copyLocalFile(e.filePath(), target);
    }
    if (!done) {
      logFailed("copy", e.filePath(), target);
      ok = false;
    }
  }
  return ok;
}

// Moves a file, link or folder to target: a rename, or across file systems a copy to a
// temporary name and a rename followed by removing the source. An existing target is
// replaced only when replace is set.
bool moveEntry(const QString& source, const QString& target, bool replace) {
  if (!replace && entryExists(target)) return false;
  const QByteArray from = QFile::encodeName(source);
  const QByteArray to = QFile::encodeName(target);
  if (std::rename(from.constData(), to.constData()) == 0) return true;
  if (errno != EXDEV) return false;
  const QFileInfo info(source);
  if (info.isDir() && !info.isSymLink()) {
    if (entryExists(target) || !copyFolderTree(source, target)) return false;
    return deleteFolderTree(source);
  }
  if (info.isSymLink()) return false;  // a link is not rewritten on another file system
  return copyLocalFile(source, target) && QFile::remove(source);
}

// target lies inside source (or is it): nothing may be moved or copied into itself.
bool inside(const QString& target, const QString& source) {
  const QString s = QFileInfo(source).absoluteFilePath();
  const QString t = QFileInfo(target).absoluteFilePath();
  return t == s || t.startsWith(s + QLatin1Char('/'));
}

QByteArray wireKey(const QString& path) { return uriEncodePath(s3ObjectKey(path).toUtf8()); }

}  // namespace

void YrimFileInfo::setPartCopySize(int64_t bytes) { partCopyBytes.store(bytes > 0 ? bytes : int64_t(1) << 30); }

int64_t YrimFileInfo::partCopySize() { return partCopyBytes.load(); }

// ---- Delete ----

char YrimFileInfo::deleteFiles(const QStringList& paths, bool force) {
  QStringList keys;
  for (const QString& p : paths) {
    if (isS3Path(p)) {
      keys.append(s3ObjectKey(p));
      continue;
    }
    const QFileInfo info(p);
    if (info.isDir() && !info.isSymLink()) {
      QDir parent;
      if (parent.rmdir(p) || parent.rmdir(p)) continue;
      if (!force || !deleteFolderTree(p)) return 1;
    } else if (hasWildcards(p)) {
      bool folderExists = false;
      for (const QFileInfo& f : wildcardSet(p, &folderExists))
        if (!deleteLocalFile(f.filePath(), force)) return 1;
    } else if (entryExists(p)) {
      if (!deleteLocalFile(p, force)) return 1;
    }
  }
  if (keys.isEmpty()) return 0;
  if (!prepareS3()) return 1;
  for (int from = 0; from < keys.size(); from += kDeleteBatch) {
    if (deleteObjects(session_, signer_, keys.mid(from, kDeleteBatch))) return 1;
  }
  return 0;
}

namespace {
std::atomic<int> removesToFail{0};
}  // namespace

void YrimFileInfo::failNextRemovesForTest(int n) { removesToFail.store(n); }

char YrimFileInfo::remove(bool force) {
  for (int left = removesToFail.load(); left > 0; left = removesToFail.load())
    if (removesToFail.compare_exchange_weak(left, left - 1)) return 1;
  return deleteFiles(QStringList{path_}, force);
}

// ---- Move ----

char YrimFileInfo::moveFiles(const QString& destination, const QString& source, bool force) {
  // Objects are not moved: an S3 path is a path the local file system cannot find.
  if (isS3Path(destination) || isS3Path(source)) return 1;
  if (hasWildcards(source)) {
    QDir().mkpath(destination);
    bool folderExists = false;
    const QFileInfoList files = wildcardSet(source, &folderExists);
    if (!folderExists || files.isEmpty()) return 1;
    for (const QFileInfo& f : files) {
      const QString target = destination + QLatin1Char('/') + f.fileName();
      if (!moveEntry(f.filePath(), target, force)) logFailed("move", f.filePath(), target);
    }
    return 0;
  }
  const QFileInfo from(source);
  if (!entryExists(source)) return 1;
  QString target = destination;
  if (QFileInfo(destination).isDir()) {
    target = destination + QLatin1Char('/') + from.fileName();
  } else {
    const QDir folder = QFileInfo(destination).absoluteDir();
    if (!folder.exists()) QDir().mkpath(folder.absolutePath());
  }
  const bool folder = from.isDir() && !from.isSymLink();
  if (folder && inside(target, source)) return 1;
  if (moveEntry(source, target, true)) return 0;
  if (!folder || !force) return 1;
  const QFileInfo t(target);
  if (!t.isDir() || t.isSymLink()) return 1;
  // As the shell's move of a folder onto an existing folder: the source goes inside it, under
  // its own name. Nothing is merged; an entry of that name already there refuses the move, as
  // rename(2) and mv do.
  const QString inner = target + QLatin1Char('/') + from.fileName();
  if (entryExists(inner)) return 1;
  return moveEntry(source, inner, false) ? 0 : 1;
}

// ---- Copy ----

char YrimFileInfo::copyFiles(const QString& destination, const QString& source, bool force) {
  const bool fromS3 = isS3Path(source);
  const bool toS3 = isS3Path(destination);
  if (fromS3 && toS3) return copyS3ToS3(destination, source);
  if (fromS3) return copyS3ToLocal(destination, source);
  if (toS3) return copyLocalToS3(destination, source);
  return copyLocalToLocal(destination, source, force);
}

char YrimFileInfo::copyLocalToLocal(const QString& destination, const QString& source, bool force) {
  const QFileInfo from(source);
  if (from.isDir()) {
    if (!force || !QFileInfo(destination).isDir()) return 1;
    const QString target = destination + QLatin1Char('/') + from.fileName();
    if (inside(target, source)) return 1;
    return copyFolderTree(source, target) ? 0 : 1;
  }
  if (hasWildcards(source)) {
    if (!from.dir().exists()) return 1;
    QDir().mkpath(destination);
    bool folderExists = false;
    const QFileInfoList files = wildcardSet(source, &folderExists);
    if (!folderExists || files.isEmpty()) return 1;
    for (const QFileInfo& f : files) {
      const QString target = destination + QLatin1Char('/') + f.fileName();
      if ((!force && entryExists(target)) || !copyLocalFile(f.filePath(), target)) logFailed("copy", f.filePath(), target);
    }
    return 0;
  }
  QString target = destination;
  if (QFileInfo(destination).isDir()) {
    target = destination + QLatin1Char('/') + from.fileName();
  } else {
    const QDir folder = QFileInfo(destination).absoluteDir();
    if (!folder.exists()) QDir().mkpath(folder.absolutePath());
  }
  return copyLocalFile(source, target) ? 0 : 1;
}

char YrimFileInfo::copyS3ToLocal(const QString& destination, const QString& source) {
  std::unique_ptr<MyReadFile> in(MyReadFile::newMyReadFile(globalParameters_, source, false, true));
  if (!in) return 1;
  const int64_t size = in->size();
  // An object that cannot be read leaves the destination as it was.
  if (size < 0) return 1;
  const bool done = streamIntoPlace(in.get(), size, destination);
  in->close();
  return done ? 0 : 1;
}

char YrimFileInfo::copyLocalToS3(const QString& destination, const QString& source) {
  std::unique_ptr<MyReadFile> in(MyReadFile::newMyReadFile(globalParameters_, source, false, false));
  if (!in) return 1;
  const int64_t size = in->size();
  if (size < 0) return 1;
  std::unique_ptr<MyWriteFileS3> out(MyWriteFileS3::open(globalParameters_, s3ObjectKey(destination)));
  if (!out) return 1;
  // An empty file makes an empty object, like any other copy.
  if (size == 0) return out->close(nullptr, 0) ? 1 : 0;
  // A writer destroyed without close abandons what it sent: no partial object appears.
  if (size < kOneBufferUpload) {
    char* buffer = static_cast<char*>(bigMalloc(size_t(size)));
    if (!buffer) return 1;
    const bool whole = in->read(buffer, uint32_t(size)) == uint64_t(size);
    const char result = whole ? out->close(buffer, uint32_t(size)) : 1;
    bigFree(buffer);
    return result ? 1 : 0;
  }
  // One part at a time through the writer's own part buffer.
  int64_t left = size;
  while (left > 0) {
    char* part = out->partBuffer();
    if (!part) return 1;
    const uint32_t want = uint32_t(std::min<int64_t>(left, out->partSize()));
    if (in->read(part, want) != want) return 1;
    out->setFill(want);
    left -= want;
    if (left == 0) return out->close(nullptr, 0) ? 1 : 0;
    if (out->write(nullptr, 0)) return 1;
  }
  return 1;
}

char YrimFileInfo::copyS3ToS3(const QString& destination, const QString& source) {
  if (!prepareS3()) return 1;
  if (s3ObjectKey(source).isEmpty() || s3ObjectKey(destination).isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3: a copy needs two object keys: %1 to %2").arg(source, destination));
    return 1;
  }
  const QByteArray from = wireKey(source);
  const QByteArray to = wireKey(destination);
  int64_t size = -1;
  if (source == path_ && cachedSize_ >= 0) {
    size = cachedSize_;
  } else {
    size = headObject(session_, signer_, from);
  }
  if (size < 0) return 1;
  const int64_t partBytes = partCopySize();
  if (size < partBytes) return copyObject(session_, signer_, from, to) ? 1 : 0;
  S3UploadState upload;
  if (initiateMultipartUpload(upload, session_, signer_, to)) return 1;
  int part = 1;
  for (int64_t start = 0; start < size; ++part) {
    const int64_t end = std::min(start + partBytes, size);
    if (uploadPartCopy(upload, session_, signer_, from, to, part, start, end - 1)) {
      // The parts copied so far would stay on the server, unseen, until someone aborted them.
      abortMultipartUpload(upload, session_, signer_, to);
      return 1;
    }
    start = end;
  }
  if (completeMultipartUpload(upload, session_, signer_, to)) {
    abortMultipartUpload(upload, session_, signer_, to);
    return 1;
  }
  return 0;
}
