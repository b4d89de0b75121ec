#include "fileaccess/MyReadFile.h"

#include <algorithm>
#include <limits>

#include "fileaccess/MyReadFileLocal.h"
#include "fileaccess/MyReadFileS3.h"
#include "fileaccess/S3Path.h"

namespace {
// The most one call of read is asked for.
constexpr uint64_t kLargestRead = 0x40000000u;
}  // namespace

uint64_t MyReadFile::readFully(void* buffer, uint64_t count) {
  uint64_t got = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < count) {
    const uint64_t want = std::min<uint64_t>(count - got, kLargestRead);
    const uint64_t n = read(out + got, static_cast<uint32_t>(want));
    if (n == 0 || n > want) break;
    got += n;
  }
  return got;
}

QByteArray MyReadFile::readAll() {
  const int64_t total = size();
  // At most what a QByteArray can hold.
  if (total < 0 || total > int64_t(std::numeric_limits<int>::max() - 64)) return QByteArray();
  QByteArray bytes(int(total), Qt::Uninitialized);
  if (total == 0) return bytes;
  if (readFully(bytes.data(), uint64_t(total)) != uint64_t(total)) return QByteArray();
  return bytes;
}

MyReadFile* MyReadFile::newMyReadFile(GlobalParameters* gp, const QString& path, bool sequential, bool shareWrite) {
  // Share modes have no Linux meaning: other processes may always write and delete.
  if (isS3Path(path)) return MyReadFileS3::open(gp, s3ObjectKey(path));
  return MyReadFileLocal::open(path, sequential);
}
