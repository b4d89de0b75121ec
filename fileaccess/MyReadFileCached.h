#pragma once
// A reader that serves small reads of another reader from a read-ahead window, so that
// scattered reads (a zip directory on S3) cost one request of the inner reader per window.

#include "fileaccess/MyReadFile.h"

class MyReadFileCached : public MyReadFile {
 public:
  // Takes over inner (it is closed and deleted with the wrapper). The window holds window
  // bytes; its buffer exists only when the inner size is known, else isOpen() is false.
  MyReadFileCached(MyReadFile* inner, int window);
  ~MyReadFileCached() override;

  // Closes and deletes the inner reader and frees the window.
  void close() override;
  bool isOpen() override { return buffer_ != nullptr; }
  uint64_t pos() override { return uint64_t(position_); }
  // The inner reader's size when the wrapper was made.
  int64_t size() override { return total_; }
  // Only moves the position: the next read fetches what it needs. Always 0.
  char seek(uint64_t position) override;
  // At most count bytes from the position, cut at the end of the data; the number of bytes
  // really copied. A request larger than the window goes straight to the inner reader.
  uint64_t read(void* buffer, uint32_t count) override;

 private:
  // Seeks the inner reader to at and reads count bytes into the start of the window;
  // the count delivered (0 when the seek fails).
  int64_t fetch(int64_t at, int64_t count);

  MyReadFile* inner_;
  int window_;              // W
  int valid_ = 0;           // V: bytes of the window that hold data
  char* buffer_ = nullptr;  // 2 x W bytes
  int64_t start_ = 0;       // S: file offset of the window's first byte
  int64_t position_ = 0;    // P
  int64_t total_;           // T
};
