#include "fileaccess/MyReadFile.h"

#include <limits>

#include "fileaccess/MyReadFileLocal.h"
#include "fileaccess/MyReadFileS3.h"
#include "fileaccess/S3Path.h"

QByteArray MyReadFile::readAll() {
  const int64_t total = size();
  // One read carries at most what a QByteArray can hold.
  if (total < 0 || total > int64_t(std::numeric_limits<int>::max() - 64)) return QByteArray();
  QByteArray bytes(int(total), Qt::Uninitialized);
  if (total == 0) return bytes;
  if (read(bytes.data(), uint32_t(total)) != uint64_t(total)) return QByteArray();
  return bytes;
}

MyReadFile* MyReadFile::newMyReadFile(GlobalParameters* gp, const QString& path, bool sequential, bool shareWrite) {
  // Share modes have no Linux meaning: other processes may always write and delete.
  if (isS3Path(path)) return MyReadFileS3::open(gp, s3ObjectKey(path));
  return MyReadFileLocal::open(path, sequential);
}

MyReadFile* MyReadFile::newMyReadFileRegular(GlobalParameters* gp, const QString& path, bool sequential) {
  if (isS3Path(path)) return MyReadFileS3::open(gp, s3ObjectKey(path));
  return MyReadFileLocal::open(path, sequential, ReadOpenCheck::RegularOnly);
}
