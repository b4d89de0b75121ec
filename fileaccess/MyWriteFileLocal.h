#pragma once
// A writer over one local file descriptor. Made by MyWriteFile::newMyWriteFile.

#include "fileaccess/MyWriteFile.h"

class MyWriteFileLocal : public MyWriteFile {
 public:
  // Takes over fd, opened for writing on path.
  MyWriteFileLocal(int fd, const QString& path);
  // Releases the descriptor if close was never called (nothing is flushed then).
  ~MyWriteFileLocal() override;

  // Opens path: with append at the end of an existing file (created when missing), else
  // truncated or created. Null on failure.
  static MyWriteFileLocal* open(const QString& path, bool append);
  // See MyWriteFile::newMyWriteFileFresh.
  static MyWriteFileLocal* openFresh(const QString& path, bool ownerOnly);

  using MyWriteFile::write;
  // Writes lastData, syncs the file to the disk (unless scratch) and closes; nonzero when the
  // write, the sync or the close failed. A closed writer answers 0 and does nothing.
  char close(const void* lastData, uint32_t length) override;
  bool isOpen() override { return fd_ >= 0; }
  char seek(uint64_t position) override;
  uint64_t pos() override;
  int write(const void* data, uint32_t length) override;
  // Starts the write-back of what was written, without waiting (nothing for scratch): 0 done,
  // 1 when the system says the bytes cannot reach the disk.
  char flush() override;
  void markScratch() override { scratch_ = true; }
  // Cuts the file to size bytes (the position stays): 0 done, 1 failed.
  char truncate(uint64_t size);

  const QString& path() const { return path_; }

  // Replaces fsync (used by close) and the start of the write-back (used by flush), for tests
  // that count or fail them; each answers 0 or -1 with errno set, as the system calls do. Null
  // restores the system call.
  using SyncFn = int (*)(int fd);
  static void setSyncHooks(SyncFn sync, SyncFn writeBack);

 private:
  int fd_;        // -1 once closed
  QString path_;  // cleared on close
  bool scratch_ = false;
};
