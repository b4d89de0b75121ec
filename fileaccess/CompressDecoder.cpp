/*
 * Turns LZW codes back into bytes, one string at a time. A decoder from open starts with stack_
 * empty; read drains stack_ and calls decodeNext for another string when it runs dry. decodeNext
 * takes codes from input_, which refill slides down and tops up. When the code width changes,
 * skipToGroupEnd must run with the old nBits_ and refill with the new one, because both compute
 * from it.
 */
#include "fileaccess/CompressDecoder.h"

#include <QFile>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/ReadOnlyFile.h"

namespace {

constexpr int kClear = 256;

// Reads exactly n bytes unless the file ends; the count, or -1 on a read error.
ssize_t readFully(int fd, unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

// Callers of open learn the cause from errno, which close may overwrite.
void closeKeepingErrno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
}

}  // namespace

CompressDecoder* CompressDecoder::open(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (name.isEmpty()) {
    errno = ENOENT;
    return nullptr;
  }
  const int fd = openReadOnly(name.constData(), ReadOpenCheck::AnyFile);
  if (fd < 0) return nullptr;
  unsigned char header[3];
  const ssize_t got = readFully(fd, header, 3);
  if (got < 0) {
    closeKeepingErrno(fd);
    return nullptr;
  }
  // Bits 5 and 6 of the flags are not used by the format: a file with them set is not ours.
  if (got != 3 || header[0] != 0x1F || header[1] != 0x9D || (header[2] & 0x60) != 0 || (header[2] & 0x1F) > 16) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<CompressDecoder> d(new (std::nothrow) CompressDecoder);
  if (d) {
    // refill reads only when fewer than kLookAhead bytes remain, so the remainder, a full read and
    // four zero bytes fit.
    d->input_.reset(new (std::nothrow) unsigned char[kInputSize + kLookAhead + 4]);
    d->prefix_.reset(new (std::nothrow) uint16_t[kCodes]);
    d->suffix_.reset(new (std::nothrow) unsigned char[kCodes]);
    d->stack_.reset(new (std::nothrow) unsigned char[kCodes + 1]);
  }
  if (!d || !d->input_ || !d->prefix_ || !d->suffix_ || !d->stack_) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  d->fd_ = fd;
  d->maxBits_ = header[2] & 0x1F;
  d->blockMode_ = (header[2] & 0x80) != 0;
  d->maxMaxCode_ = int64_t(1) << d->maxBits_;
  // In block mode 256 is the CLEAR code, so the first free entry is 257.
  d->freeEnt_ = d->blockMode_ ? 257 : 256;
  std::memset(d->prefix_.get(), 0, sizeof(uint16_t) * kCodes);
  std::memset(d->suffix_.get(), 0, kCodes);
  for (int i = 0; i < 256; ++i) d->suffix_[i] = static_cast<unsigned char>(i);
  std::memset(d->input_.get(), 0, kInputSize + kLookAhead + 4);
  d->stackPos_ = d->stackEnd_ = kCodes + 1;
  return d.release();
}

CompressDecoder::~CompressDecoder() {
  if (fd_ >= 0) ::close(fd_);
}

// Includes the header and bytes still undecoded in input_, so it runs ahead of what read has
// delivered.
int64_t CompressDecoder::filePosition() const {
  if (fd_ < 0) return -1;
  return int64_t(lseek(fd_, 0, SEEK_CUR));
}

bool CompressDecoder::refill() {
  // bitPos_ is on a byte boundary at each call, so no bits are lost. At the end of the data
  // skipToGroupEnd can pass inputBytes_; then nothing is kept.
  const int64_t from = bitPos_ >> 3;
  const int keep = from <= inputBytes_ ? int(inputBytes_ - from) : 0;
  if (keep > 0 && from > 0) std::memmove(input_.get(), input_.get() + from, size_t(keep));
  inputBytes_ = keep;
  bitPos_ = 0;
  if (inputBytes_ < kLookAhead) {
    ssize_t r;
    do {
      r = ::read(fd_, input_.get() + inputBytes_, kInputSize);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    lastRead_ = int(r);
    inputBytes_ += int(r);
  }
  // Codes are read three bytes at a time: the bytes behind the data are kept at zero.
  std::memset(input_.get() + inputBytes_, 0, 4);
  // Before the end of the file only whole groups count: 100 bytes of 9-bit codes give 99 usable
  // bytes, or 88 codes. At the end every complete code counts: 5 bytes give a limit of 32, so
  // codes start at bits 0, 9, 18 and 27.
  usableBits_ = lastRead_ != 0 ? int64_t(inputBytes_ - inputBytes_ % nBits_) * 8
                               : int64_t(inputBytes_) * 8 - (nBits_ - 1);
  return true;
}

void CompressDecoder::skipToGroupEnd() {
  const int64_t group = int64_t(nBits_) * 8;
  bitPos_ = (bitPos_ + group - 1) / group * group;
}

int CompressDecoder::decodeNext() {
  for (;;) {
    if (bitPos_ >= usableBits_) {
      if (lastRead_ == 0) return 0;
      if (!refill()) return -1;
      continue;
    }
    // A freeEnt_ of 512 moves 9-bit codes to 10 bits. On reaching maxBits_ the limit becomes
    // maxMaxCode_, which freeEnt_ cannot exceed, so the width then stays.
    if (freeEnt_ > maxCode_) {
      skipToGroupEnd();
      if (nBits_ >= 16) return -1;  // cannot happen with a table of at most 2^16 codes
      ++nBits_;
      maxCode_ = nBits_ == maxBits_ ? maxMaxCode_ : (int64_t(1) << nBits_) - 1;
      bitMask_ = (1u << nBits_) - 1;
      if (!refill()) return -1;
      continue;
    }
    const unsigned char* p = input_.get() + (bitPos_ >> 3);
    // A shift of up to 7 plus 16 code bits makes 23, so three bytes suffice.
    const uint32_t window = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    int64_t code = (window >> (bitPos_ & 7)) & bitMask_;
    bitPos_ += nBits_;

    if (oldCode_ == -1) {
      if (code >= 256) return -1;
      oldCode_ = code;
      finChar_ = int(code);
      stack_[kCodes] = static_cast<unsigned char>(code);
      stackPos_ = kCodes;
      stackEnd_ = kCodes + 1;
      return 1;
    }
    if (code == kClear && blockMode_) {
      std::memset(prefix_.get(), 0, sizeof(uint16_t) * kCodes);
      // Not 257: the next string fills entry 256, which no code can reach in block mode, and real
      // entries start at 257 again.
      freeEnt_ = 256;
      skipToGroupEnd();
      nBits_ = 9;
      maxCode_ = 511;
      bitMask_ = 511;
      if (!refill()) return -1;
      continue;
    }
    const int64_t inCode = code;
    int sp = kCodes + 1;
    // With codes 97, 257 in block mode, entry 257 is not stored yet: finChar_ 97 behind the string
    // of oldCode_ 97 gives two bytes of 97.
    if (code >= freeEnt_) {
      if (code > freeEnt_) {
        errno = EINVAL;
        return -1;
      }
      // A code defined by itself: the previous string followed by its own first byte.
      stack_[--sp] = static_cast<unsigned char>(finChar_);
      code = oldCode_;
    }
    while (code >= 256) {
      if (sp <= 1) {
        errno = EINVAL;
        return -1;
      }
      stack_[--sp] = suffix_[code];
      code = prefix_[code];
    }
    finChar_ = suffix_[code];
    stack_[--sp] = static_cast<unsigned char>(finChar_);
    if (freeEnt_ < maxMaxCode_) {
      prefix_[freeEnt_] = uint16_t(oldCode_);
      suffix_[freeEnt_] = static_cast<unsigned char>(finChar_);
      ++freeEnt_;
    }
    // Keeps the code as read; code itself has been unwound to a single byte.
    oldCode_ = inCode;
    stackPos_ = sp;
    stackEnd_ = kCodes + 1;
    return 1;
  }
}

int CompressDecoder::read(char* buffer, int n) {
  if (failed_) return -1;
  if (end_ || n <= 0 || !buffer) return 0;
  int done = 0;
  while (done < n) {
    if (stackPos_ < stackEnd_) {
      const int k = std::min(n - done, stackEnd_ - stackPos_);
      std::memcpy(buffer + done, stack_.get() + stackPos_, size_t(k));
      stackPos_ += k;
      done += k;
      continue;
    }
    const int r = decodeNext();
    if (r < 0) {
      // Bytes already copied by this call are not reported.
      failed_ = true;
      return -1;
    }
    if (r == 0) {
      end_ = true;
      break;
    }
  }
  return done;
}
