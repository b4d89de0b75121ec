/*
 * Hands out a caller's byte range by moving one pointer towards its end.
 */
#include "fileaccess/MemoryInputSource.h"

#include <cstddef>
#include <cstring>

// A null or reversed range becomes empty, so read returns 0.
MemoryInputSource::MemoryInputSource(const char* start, const char* end)
    : start_(start), position_(start), end_(end && start && end > start ? end : start) {}

int MemoryInputSource::read(char* buffer, int n) {
  if (n <= 0 || !position_) return 0;
  const ptrdiff_t left = end_ - position_;
  const int take = left < n ? int(left) : n;
  if (take > 0) std::memcpy(buffer, position_, size_t(take));
  position_ += take;
  return take;
}
