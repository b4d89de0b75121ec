#pragma once
// A local file written under a temporary name in the target's folder and renamed over the
// target only when everything was written and closed: a save that fails half way leaves the
// old file as it was, and readers never see a partly written one. Used by one thread at a
// time, like every MyWriteFile.

#include <memory>

#include "fileaccess/MyWriteFile.h"

class ReplacingWriteFile : public MyWriteFile {
 public:
  // Creates the temporary file beside path (a fresh file under a random name, never through
  // a link). Null on failure; nothing is logged.
  static ReplacingWriteFile* open(const QString& path);
  // Without a successful close, the temporary file is removed and the target is untouched.
  ~ReplacingWriteFile() override;

  using MyWriteFile::write;
  // Writes lastData, flushes and closes the temporary file, gives it the permissions of the
  // file it replaces, then renames it over path. 0 when the target now holds the bytes;
  // nonzero, after logging "Cannot write to file '%1'." or "Cannot save file '%1'.", when a
  // write, the close or the rename failed (the temporary file is removed, the target kept).
  char close(const void* lastData, uint32_t length) override;
  bool isOpen() override;
  char seek(uint64_t position) override;
  uint64_t pos() override;
  // 0 all written; nonzero failure, after which close fails as well.
  int write(const void* data, uint32_t length) override;
  char flush() override;

  const QString& targetPath() const { return target_; }
  const QString& temporaryPath() const { return temporary_; }

 private:
  ReplacingWriteFile(MyWriteFile* inner, const QString& target, const QString& temporary);
  void abandon();

  std::unique_ptr<MyWriteFile> inner_;  // null once closed or abandoned
  QString target_;
  QString temporary_;
  bool failed_ = false;  // some write failed: the close must not replace the target
};
