#include "platform/ReadOnlyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void closeKeepingErrno(int fd, int error) {
  ::close(fd);
  errno = error;
}

}  // namespace

int openReadOnly(const char* path, ReadOpenCheck check) {
  if (path == nullptr || *path == 0) {
    errno = ENOENT;
    return -1;
  }
  const bool regularOnly = check == ReadOpenCheck::RegularOnly;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before fstat
  // could tell what it is.
  const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NOFOLLOW | O_NONBLOCK : 0);
  const int fd = ::open(path, flags);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    closeKeepingErrno(fd, errno != 0 ? errno : EIO);
    return -1;
  }
  // A folder opens on Linux, but it has no bytes to read.
  if (S_ISDIR(st.st_mode)) {
    closeKeepingErrno(fd, EISDIR);
    return -1;
  }
  if (regularOnly) {
    if (!S_ISREG(st.st_mode)) {
      closeKeepingErrno(fd, EINVAL);
      return -1;
    }
    // Reads of the regular file block as usual.
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      closeKeepingErrno(fd, errno != 0 ? errno : EIO);
      return -1;
    }
  }
  return fd;
}
