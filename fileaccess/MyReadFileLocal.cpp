/*
 * Reads a local file through one descriptor whose kernel offset is the only position kept, so
 * seek, read and pos share it. After close sets fd_ to -1, they report failure or no data.
 */
#include "fileaccess/MyReadFileLocal.h"

#include <QFile>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

MyReadFileLocal::~MyReadFileLocal() { close(); }

MyReadFileLocal* MyReadFileLocal::open(const QString& path, bool sequential, ReadOpenCheck check) {
  const QByteArray name = QFile::encodeName(path);
  if (name.isEmpty()) return nullptr;
  const int fd = openReadOnly(name.constData(), check);
  if (fd < 0) return nullptr;
  // Only a hint: its result is ignored because a refusal affects speed, not the bytes read.
  posix_fadvise(fd, 0, 0, sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  return new MyReadFileLocal(fd);
}

void MyReadFileLocal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint64_t MyReadFileLocal::pos() {
  if (fd_ < 0) return ~uint64_t(0);
  const off_t p = lseek(fd_, 0, SEEK_CUR);
  return p < 0 ? ~uint64_t(0) : uint64_t(p);
}

int64_t MyReadFileLocal::size() {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return int64_t(st.st_size);
}

char MyReadFileLocal::seek(uint64_t position) {
  // A larger value would turn negative as off_t.
  if (fd_ < 0 || position > uint64_t(INT64_MAX)) return 1;
  return lseek(fd_, off_t(position), SEEK_SET) < 0 ? 1 : 0;
}

uint64_t MyReadFileLocal::read(void* buffer, uint32_t count) {
  if (fd_ < 0) return 0;
  char* out = static_cast<char*>(buffer);
  uint64_t done = 0;
  // The system may deliver less than asked before the end (signals, pipes): keep reading.
  while (done < count) {
    // If 60 of 100 bytes arrive, the next call asks for 40 at out + 60.
    const ssize_t got = ::read(fd_, out + done, count - done);
    if (got > 0) {
      done += uint64_t(got);
    } else if (got == 0 || errno != EINTR) {
      // End of data or a real error; bytes already copied still count.
      break;
    }
  }
  return done;
}
