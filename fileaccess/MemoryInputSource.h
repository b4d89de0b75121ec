#pragma once
// An XML input source over bytes in memory. The bytes are not copied: they must stay alive
// and unchanged while the source is read.

#include "fileaccess/XMLInputSource.h"

class MemoryInputSource : public XMLInputSource {
 public:
  MemoryInputSource(const char* start, const char* end);

  // min(n, bytes left) bytes; 0 once everything was delivered.
  int read(char* buffer, int n) override;
  const char* buffer() const override { return start_; }
  void reset() override { position_ = start_; }

 private:
  const char* start_;
  const char* position_;
  const char* end_;
};
