#include "fileaccess/MyReadFileCached.h"

#include <algorithm>
#include <cstring>
#include <new>

MyReadFileCached::MyReadFileCached(MyReadFile* inner, int window)
    : inner_(inner), window_(std::max(window, 1)), total_(inner ? inner->size() : -1) {
  if (total_ >= 0) buffer_ = new (std::nothrow) char[size_t(window_) * 2];
}

MyReadFileCached::~MyReadFileCached() { close(); }

void MyReadFileCached::close() {
  if (inner_) {
    inner_->close();
    delete inner_;
    inner_ = nullptr;
  }
  delete[] buffer_;
  buffer_ = nullptr;
}

char MyReadFileCached::seek(uint64_t position) {
  position_ = int64_t(position);
  return 0;
}

int64_t MyReadFileCached::fetch(int64_t at, int64_t count) {
  if (inner_->seek(uint64_t(at)) != 0) return 0;
  return int64_t(inner_->read(buffer_, uint32_t(count)));
}

// Long because each place of a request against the window (inside, just before, elsewhere, near
// the end) has its own refill, and they share the window's bookkeeping.
uint64_t MyReadFileCached::read(void* out, uint32_t count) {
  if (!buffer_ || !inner_) return 0;
  char* dst = static_cast<char*>(out);
  const int64_t W = window_;
  int64_t n = count;
  // A position past what seek can express lies outside the data.
  if (position_ < 0) return 0;

  // A large request passes straight through; the window stays as it is.
  if (n > W) {
    if (inner_->seek(uint64_t(position_)) != 0) return 0;
    const uint64_t got = inner_->read(dst, count);
    position_ += int64_t(got);
    return got;
  }
  if (position_ >= total_) return 0;
  if (position_ + n > total_) n = total_ - position_;
  if (n == 0) return 0;

  const int64_t P = position_;
  const int64_t S = start_;
  const int64_t V = valid_;

  // Inside the window.
  if (S <= P && P < S + V) {
    if (P + n <= S + V) {
      memcpy(dst, buffer_ + (P - S), size_t(n));
      position_ += n;
      return uint64_t(n);
    }
    const int64_t k = S + V - P;
    memcpy(dst, buffer_ + (P - S), size_t(k));
    start_ = S + V;
    valid_ = int(fetch(start_, W));
    // A short refill is the end of the data (or a failure): deliver only what is there.
    const int64_t more = std::min<int64_t>(n - k, valid_);
    if (more > 0) memcpy(dst + k, buffer_, size_t(more));
    const int64_t copied = k + std::max<int64_t>(more, 0);
    position_ += copied;
    return uint64_t(copied);
  }

  // Just before the window: keep what the window holds, fetch the window before it.
  if (P < S && S - P < W) {
    const int64_t d = S - P;
    // Only the bytes the window really holds can be copied from it.
    int64_t m = std::min<int64_t>(n - d, V);
    if (m > 0) {
      memcpy(dst + d, buffer_, size_t(m));
    } else {
      m = 0;
    }
    const int64_t head = std::min(d, n);
    if (S > W) {
      start_ = S - W;
      if (fetch(start_, W) < W) {
        start_ = 0;
        valid_ = 0;
        return 0;
      }
      memcpy(dst, buffer_ + (P - start_), size_t(head));
      valid_ = int(W);
    } else {
      // The window's first V - S bytes keep their file offsets in the new window at 0.
      if (V > S) memmove(buffer_ + S, buffer_, size_t(V - S));
      if (fetch(0, S) < S) {
        start_ = 0;
        valid_ = 0;
        return 0;
      }
      start_ = 0;
      memcpy(dst, buffer_ + P, size_t(head));
    }
    position_ += head + m;
    return uint64_t(head + m);
  }

  // A jump elsewhere.
  if (P + W < total_) {
    start_ = P;
    valid_ = int(fetch(P, W));
    n = std::min<int64_t>(n, valid_);
    if (n <= 0) return 0;
    memcpy(dst, buffer_, size_t(n));
    position_ += n;
    return uint64_t(n);
  }
  if (total_ > W) {
    // Near the end: one window that ends with the data.
    start_ = total_ - W;
    if (fetch(start_, W) < W) {
      start_ = 0;
      valid_ = 0;
      return 0;
    }
    valid_ = int(W);
    n = std::min(n, W - (P - start_));
    memcpy(dst, buffer_ + (P - start_), size_t(n));
    position_ += n;
    return uint64_t(n);
  }
  // The whole data fits in one window.
  start_ = 0;
  valid_ = int(fetch(0, total_));
  n = std::min<int64_t>(n, valid_ - P);
  if (n <= 0) return 0;
  memcpy(dst, buffer_ + P, size_t(n));
  position_ += n;
  return uint64_t(n);
}
