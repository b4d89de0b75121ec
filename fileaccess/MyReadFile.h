#pragma once
// The abstract byte reader through which the engine reads table data, graph files and
// archives, whether the bytes live in a local file or an S3 object. A reader is used by one
// thread at a time; owners delete it through MyReadFile*.

#include <QByteArray>
#include <QString>

#include <cstdint>

class GlobalParameters;

class MyReadFile {
 public:
  virtual ~MyReadFile() = default;
  MyReadFile(const MyReadFile&) = delete;
  MyReadFile& operator=(const MyReadFile&) = delete;

  // Releases the underlying file or session.
  virtual void close() {}
  virtual bool isOpen() = 0;
  // The read position in bytes; all ones when it cannot be told.
  virtual uint64_t pos() = 0;
  // The total size in bytes; negative when unknown or unreadable.
  virtual int64_t size() = 0;
  // Sets the read position: 0 done, nonzero failed.
  [[nodiscard]] virtual char seek(uint64_t position) = 0;
  // Reads up to count bytes at the position and advances it; the number of bytes delivered
  // (0 at the end and on failure).
  [[nodiscard]] virtual uint64_t read(void* buffer, uint32_t count) = 0;

  // Reads until count bytes came or the stream has no more (a read may deliver less than it was
  // asked for); the number of bytes delivered.
  [[nodiscard]] uint64_t readFully(void* buffer, uint64_t count);
  // size() bytes from the position; empty unless exactly size() bytes came.
  [[nodiscard]] QByteArray readAll();

  // Opens path for reading: an S3 object for an "s3:" path (any letter case), else a local
  // file. Null on failure; a local failure logs nothing (callers name the file themselves).
  // gp may be null; the stream keeps it for the S3 drive settings.
  static MyReadFile* newMyReadFile(GlobalParameters* gp, const QString& path, bool sequential, bool shareWrite);

 protected:
  MyReadFile() = default;
};
