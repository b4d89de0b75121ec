#include "fileaccess/MyWriteFileLocal.h"

#include <QFile>

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int startWriteBack(int fd) { return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::atomic<MyWriteFileLocal::SyncFn> syncHook{&fsync};
std::atomic<MyWriteFileLocal::SyncFn> writeBackHook{&startWriteBack};

// fsync of a terminal, pipe or other special file cannot be done and is not a failure.
bool syncFailed(int fd) { return syncHook.load()(fd) != 0 && errno != EINVAL && errno != EROFS; }

// Only a failure that says the bytes will not get to the disk counts: a pipe or terminal has
// no write-back (ESPIPE), and a start refused for want of memory is made good by the sync at
// close.
bool writeBackFailed(int fd) { return writeBackHook.load()(fd) != 0 && (errno == EIO || errno == ENOSPC); }

}  // namespace

void MyWriteFileLocal::setSyncHooks(SyncFn sync, SyncFn writeBack) {
  syncHook = sync ? sync : &fsync;
  writeBackHook = writeBack ? writeBack : &startWriteBack;
}

MyWriteFileLocal::MyWriteFileLocal(int fd, const QString& path) : fd_(fd), path_(path) { canSeek = true; }

MyWriteFileLocal::~MyWriteFileLocal() {
  if (fd_ >= 0) ::close(fd_);
}

MyWriteFileLocal* MyWriteFileLocal::open(const QString& path, bool append) {
  const QByteArray name = QFile::encodeName(path);
  if (name.isEmpty()) return nullptr;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC);
  const int fd = ::open(name.constData(), flags, 0666);
  if (fd < 0) return nullptr;
  if (append && lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return nullptr;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return new MyWriteFileLocal(fd, path);
}

MyWriteFileLocal* MyWriteFileLocal::openFresh(const QString& path, bool ownerOnly) {
  const QByteArray name = QFile::encodeName(path);
  if (name.isEmpty()) return nullptr;
  // Remove whatever holds the name (a file or a planted link), then create anew: with
  // O_EXCL the create fails rather than follow a link that reappeared in between.
  if (unlink(name.constData()) != 0 && errno != ENOENT) return nullptr;
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        ownerOnly ? 0600 : 0666);
  if (fd < 0) return nullptr;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return new MyWriteFileLocal(fd, path);
}

char MyWriteFileLocal::close(const void* lastData, uint32_t length) {
  if (fd_ < 0) return 0;
  char result = 0;
  if (length != 0 && write(lastData, length) != 0) result = 1;
  // Durability comes once, here: a failed sync fails the close.
  if (!scratch_ && syncFailed(fd_)) result = 1;
  if (::close(fd_) != 0 && errno != EINTR) result = 1;
  fd_ = -1;
  path_.clear();
  return result;
}

char MyWriteFileLocal::truncate(uint64_t size) {
  if (fd_ < 0 || size > uint64_t(INT64_MAX)) return 1;
  return ftruncate(fd_, off_t(size)) == 0 ? 0 : 1;
}

char MyWriteFileLocal::seek(uint64_t position) {
  if (fd_ < 0 || position > uint64_t(INT64_MAX)) return 1;
  return lseek(fd_, off_t(position), SEEK_SET) < 0 ? 1 : 0;
}

uint64_t MyWriteFileLocal::pos() {
  if (fd_ < 0) return ~uint64_t(0);
  const off_t p = lseek(fd_, 0, SEEK_CUR);
  return p < 0 ? ~uint64_t(0) : uint64_t(p);
}

int MyWriteFileLocal::write(const void* data, uint32_t length) {
  if (fd_ < 0) return 1;
  const char* in = static_cast<const char*>(data);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(fd_, in + done, length - done);
    if (put > 0) {
      done += uint64_t(put);
    } else if (put == 0 || errno != EINTR) {
      return 1;
    }
  }
  return 0;
}

// A file is used whole only after its close, which syncs it; the write-back started here only
// leaves that sync little to wait for.
char MyWriteFileLocal::flush() {
  if (fd_ < 0) return 1;
  if (scratch_) return 0;
  return writeBackFailed(fd_) ? 1 : 0;
}
