#include "fileaccess/YrimFileInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/GlobalParameters.h"
#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3DriveOf.h"
#include "fileaccess/S3Path.h"
#include "fileaccess/S3Requests.h"
#include "foundation/MainUI.h"
#include "foundation/TextEscapes.h"

YrimFileInfo::YrimFileInfo(GlobalParameters* gp, const QString& path) : path_(path), globalParameters_(gp) {}

YrimFileInfo::YrimFileInfo(const YrimFileInfo& other)
    : path_(other.path_),
      globalParameters_(other.globalParameters_),
      signer_(other.signer_),
      cachedSize_(other.cachedSize_),
      reply_(other.reply_) {
  // The signer may point at the other object's own settings: it is put on this object's
  // settings before the first request.
  signer_.setConfig(nullptr);
}

YrimFileInfo& YrimFileInfo::operator=(const YrimFileInfo& other) {
  if (this == &other) return *this;
  path_ = other.path_;
  globalParameters_ = other.globalParameters_;
  cachedSize_ = other.cachedSize_;
  reply_ = other.reply_;
  signer_ = other.signer_;
  signer_.setConfig(nullptr);
  closeListDirectory();
  return *this;
}

YrimFileInfo::~YrimFileInfo() { closeListDirectory(); }

void YrimFileInfo::setFile(const QString& path) {
  closeListDirectory();
  path_ = path;
  cachedSize_ = -2;
  reply_.clear();
}

// ---- Paths ----

bool YrimFileInfo::isNetDrive(const QString& path) { return isS3Path(path); }

char YrimFileInfo::canRename(const QString& path) { return isS3Path(path) ? 0 : 1; }

QString YrimFileInfo::normalizePath(const QString& path) {
  QString p = path;
  if (p.indexOf(QLatin1String("//"), 2) >= 0) p = p.left(2) + p.mid(2).replace(QLatin1String("//"), QLatin1String("/"));
  // What a ".." may not climb above: "s3:" on the drive, the first "/" of a network path.
  // A ":" means nothing in a local path.
  int keep;
  int from;
  if (isS3Path(p)) {
    keep = 3;
    from = 3;
  } else {
    keep = p.startsWith(QLatin1String("//")) ? 1 : 0;
    from = 0;
  }
  for (;;) {
    const int j = p.indexOf(QLatin1String("../"), from);
    if (j < 0) break;
    const int k = j >= 2 ? p.lastIndexOf(QLatin1Char('/'), j - 2) : -1;
    p = (k < 1 ? p.left(keep) : p.left(k)) + p.mid(j + 2);
    from = k + 1;
  }
  return p;
}

QString YrimFileInfo::absoluteFilePath(GlobalParameters* gp, const QString& path) {
  if (path.isEmpty()) return QString();
  QString p = path;
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // A path that begins with "/" is local and absolute, also for a graph on the drive.
  if (isS3Path(p) || p.startsWith(QLatin1Char('/'))) return normalizePath(p);
  if (p.startsWith(QLatin1String(":/"))) p.remove(0, 2);
  QString folder;
  const int slash = gp ? gp->graphFile.lastIndexOf(QLatin1Char('/')) : -1;
  if (slash >= 0) {
    folder = gp->graphFile.left(slash + 1);
  } else {
    folder = QDir::currentPath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  }
  return normalizePath(folder + p);
}

QString YrimFileInfo::getParentDir() const {
  const int n = path_.size();
  if (n < 2) return QString();
  const int i = path_.lastIndexOf(QLatin1Char('/'), n - 2);
  if (isS3Path(path_)) {
    if (i == 3) return path_.left(4);
    return i > 3 ? path_.left(i) : QString();
  }
  if (i == 0) return QStringLiteral("/");
  return i > 0 ? path_.left(i) : QString();
}

// ---- Queries ----

bool YrimFileInfo::prepareS3() {
  S3DriveConfig* drive = s3DriveOrEnvironment(globalParameters_, ownDrive_);
  // A new record needs a new signing key; the same one keeps it.
  if (signer_.config() != drive) signer_.setConfig(drive);
  return session_.ready();
}

char YrimFileInfo::exists() {
  if (path_.isEmpty()) return 0;
  if (isS3Path(path_)) return size() >= 0 ? 1 : 0;
  const QFileInfo info(path_);
  if (!info.exists()) return 0;
  return info.isFile() ? 1 : 2;
}

int64_t YrimFileInfo::size() {
  if (isS3Path(path_)) {
    if (cachedSize_ >= -1) return cachedSize_;
    const QString objectKey = s3ObjectKey(path_);
    // No object has an empty key: a HEAD without one would ask about the bucket.
    if (objectKey.isEmpty()) return -1;
    if (!prepareS3()) return -1;
    QByteArray contentType;
    bool failed = false;
    const QByteArray key = uriEncodePath(objectKey.toUtf8());
    const int64_t size = headObject(session_, signer_, key, &contentType, &failed);
    // Only the server's answer is kept: a request that failed is asked again.
    if (!failed) {
      cachedSize_ = size;
      reply_ = contentType;
    }
    return size;
  }
  if (path_.isEmpty()) return -1;
  const QByteArray local = QFile::encodeName(path_);
  const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return file ? int64_t(st.st_size) : -1;
}

bool YrimFileInfo::isDir(bool* ok) {
  if (ok) *ok = true;
  if (!isS3Path(path_)) return path_.isEmpty() || QFileInfo(path_).isDir();
  QString key = s3ObjectKey(path_);
  while (key.endsWith(QLatin1Char('/'))) key.chop(1);
  if (key.isEmpty()) return true;  // the drive's root
  if (!prepareS3()) {
    if (ok) *ok = false;
    return false;
  }
  bool answered = false;
  const bool dir = probeDirectory(session_, signer_, key, &answered);
  if (ok) *ok = answered;
  return dir;
}

int YrimFileInfo::permissions() const {
  if (path_.isEmpty()) return 0;
  if (isS3Path(path_)) return 7;
  return int(QFileInfo(path_).permissions());
}

// ---- Changes ----

char YrimFileInfo::mkdir(const QString& dirPath) {
  if (!isS3Path(dirPath)) return QDir().mkpath(dirPath) ? 0 : 1;
  QString key = s3ObjectKey(dirPath);
  while (key.endsWith(QLatin1Char('/'))) key.chop(1);
  if (key.isEmpty()) return 0;  // the root is always there
  if (!prepareS3()) return 1;
  return putDirectoryMarker(session_, signer_, key) ? 1 : 0;
}

char YrimFileInfo::rename(const QString& oldName, const QString& newName) {
  if (oldName == newName) return 1;
  if (!path_.endsWith(QLatin1Char('/'))) path_ += QLatin1Char('/');
  if (isS3Path(path_)) return 1;
  if (QFile::rename(path_ + oldName, path_ + newName)) return 0;
  MainUI::addLog(MainUI::Error, QStringLiteral("Cannot rename"));
  return 1;
}
