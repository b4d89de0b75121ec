#pragma once
// A writer of one object of the S3 drive. What fits in the first part is sent as one PUT when
// the writer is closed; a larger object becomes a multipart upload on its first full part.
// Parts grow with their number (partSizeFor), so that the server's part limit is reached
// only by very large objects; at most one part is kept in memory. canSeek is false.
//
// The object appears only when close succeeds. A writer whose write failed creates nothing:
// its close abandons the upload and fails.

#include <memory>

#include "fileaccess/MyWriteFile.h"
#include "fileaccess/S3Requests.h"
#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"

class S3DriveConfig;

class MyWriteFileS3 : public MyWriteFile {
 public:
  // A writer of key (UTF-8, not encoded) on drive, which must outlive the writer; or, when
  // drive is null, on ownDrive, which the writer keeps. Nothing is sent yet.
  MyWriteFileS3(S3DriveConfig* drive, std::unique_ptr<S3DriveConfig> ownDrive, const QString& key);
  // Releases what close has not; an unfinished upload is abandoned on the server.
  ~MyWriteFileS3() override;

  // A writer of key on gp's drive (gp may be null: the environment's drive). Null, after
  // logging "ERROR loading curl engine", when the HTTP client library cannot be loaded, or
  // after an error line when the key is empty.
  static MyWriteFileS3* open(GlobalParameters* gp, const QString& key);

  // The size of part partNumber (from 1): 5335040 bytes up to part 24, then 10 MiB, from part
  // 50 25 MiB, from part 75 50 MiB, from part 100 100 MiB.
  static uint32_t partSizeFor(int partNumber);

  using MyWriteFile::write;
  // Appends the bytes: 0 done, 1 an upload request failed (logged); every later write and
  // the close then fail too.
  int write(const void* data, uint32_t length) override;
  // Writes lastData as the last piece and finishes the object: one PUT (of 0 bytes for a
  // writer that received nothing) or the last part and the completion. 0 done, 1 failed.
  // Releases the session and the part buffer on every path. A second close answers the
  // first one's result.
  char close(const void* lastData, uint32_t length) override;
  bool isOpen() override { return true; }
  // Refused: an object is written front to back.
  char seek(uint64_t) override { return 1; }
  // The bytes accepted so far.
  uint64_t pos() override { return accepted_; }

  // For copies that fill the part buffer themselves: the buffer of the current part size
  // (null when it cannot be allocated, logged), its size and how much of it is filled. A
  // filled buffer is sent by write(nullptr, 0) when full, or by close(nullptr, 0).
  char* partBuffer();
  uint32_t partSize() const { return partSize_; }
  void setFill(uint32_t fill) { fill_ = fill; }

 private:
  // Sends the buffered bytes with the data as full parts while at least one part is there;
  // data and length are advanced past what was sent. True on failure.
  bool sendFullParts(const char*& data, uint64_t& length);
  // Applies the part-size schedule after a part was sent.
  void advancePart();
  void releaseBuffer();
  // Ends everything the writer holds on the server and here.
  void release();

  uint32_t fill_ = 0;            // bytes in the part buffer
  char* buffer_ = nullptr;       // the part buffer (bigMalloc), allocated when first needed
  uint32_t bufferSize_ = 0;      // its size
  uint32_t partSize_;            // size of the part being filled
  uint64_t accepted_ = 0;
  std::unique_ptr<S3DriveConfig> ownDrive_;
  S3Signer signer_;
  S3Session session_;
  S3UploadState upload_;
  QByteArray key_;               // percent-encoded UTF-8 key
  int nextPart_ = 1;
  bool failed_ = false;
  bool closed_ = false;
  char closeResult_ = 0;
};
