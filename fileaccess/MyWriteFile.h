#pragma once
// The abstract byte writer through which the engine writes table data and the trace file,
// to a local file or an S3 object. Used by one thread at a time: write any number of times
// (seek/pos only when canSeek), optionally flush, then close with the last piece, then delete.

#include <QByteArray>
#include <QString>

#include <cstdint>

class GlobalParameters;

class MyWriteFile {
 public:
  // Releases what the writer holds; it does not finish the file: owners call close first.
  virtual ~MyWriteFile() = default;
  MyWriteFile(const MyWriteFile&) = delete;
  MyWriteFile& operator=(const MyWriteFile&) = delete;

  // Writes lastData (length bytes, may be 0) as the last piece, then finishes and releases
  // the file. 0 on success, nonzero when any of it failed.
  [[nodiscard]] virtual char close(const void* lastData, uint32_t length) { return 0; }
  virtual bool isOpen() = 0;
  // 0 done, nonzero failed or refused.
  [[nodiscard]] virtual char seek(uint64_t position) = 0;
  // The write position; all ones when it cannot be told.
  virtual uint64_t pos() = 0;
  // Appends length bytes at the position: 0 all written, nonzero failure.
  [[nodiscard]] virtual int write(const void* data, uint32_t length) = 0;
  // Pushes buffered bytes towards storage without waiting for them to land (a local file
  // starts their write-back; only close makes them durable): 0 done; the base has nothing to
  // push and returns 1.
  [[nodiscard]] virtual char flush() { return 1; }
  // The file is scratch that the run itself deletes (sort tapes): it is never made durable,
  // neither by flush nor at close. The base ignores it.
  virtual void markScratch() {}

  // The whole array through the virtual write.
  [[nodiscard]] int write(QByteArray data) { return write(data.constData(), uint32_t(data.size())); }

  // True for local files: the Tub writer may seek back into what it wrote.
  bool canSeek = false;

  // Creates (or, with append, opens at its end) path for writing: an S3 object for an "s3:"
  // path (any letter case), else a local file. Null on failure. gp may be null.
  static MyWriteFile* newMyWriteFile(GlobalParameters* gp, const QString& path, bool append);

  // A local file under a name others could predict (pin cache files, sort tapes, "_TMP"
  // files): any old file or link of that name is removed and a new file is created
  // exclusively, never through a link; mode 0600 when ownerOnly, else 0666 less the umask.
  // An "s3:" path goes to newMyWriteFile. Null on failure.
  static MyWriteFile* newMyWriteFileFresh(GlobalParameters* gp, const QString& path, bool ownerOnly);

 protected:
  MyWriteFile() = default;
};
