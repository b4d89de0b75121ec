#pragma once
// A reader over one local file descriptor. Made by MyReadFile::newMyReadFile.

#include "fileaccess/MyReadFile.h"
#include "platform/ReadOnlyFile.h"

class MyReadFileLocal : public MyReadFile {
 public:
  // Takes over fd (an open regular file).
  explicit MyReadFileLocal(int fd) : fd_(fd) {}
  ~MyReadFileLocal() override;

  // Opens path for reading; null when it cannot be opened or is a folder (with RegularOnly:
  // anything but a regular file). sequential chooses the read-ahead hint given to the system.
  static MyReadFileLocal* open(const QString& path, bool sequential,
                               ReadOpenCheck check = ReadOpenCheck::AnyFile);

  void close() override;
  bool isOpen() override { return fd_ >= 0; }
  uint64_t pos() override;
  int64_t size() override;
  char seek(uint64_t position) override;
  uint64_t read(void* buffer, uint32_t count) override;

 private:
  int fd_;  // -1 once closed
};
