#pragma once
// A reader of one object of the S3 drive: the size comes from a HEAD request, every read is
// one ranged GET. Made by MyReadFile::newMyReadFile; small scattered reads belong behind a
// MyReadFileCached.

#include <memory>

#include "fileaccess/MyReadFile.h"
#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"

class S3DriveConfig;

class MyReadFileS3 : public MyReadFile {
 public:
  // A reader of key (UTF-8, not encoded) on drive, which must outlive the reader; or, when
  // drive is null, on ownDrive, which the reader keeps. Nothing is sent yet.
  MyReadFileS3(S3DriveConfig* drive, std::unique_ptr<S3DriveConfig> ownDrive, const QString& key);
  ~MyReadFileS3() override;

  // A reader of key on gp's drive (gp may be null: the environment's drive). Null, after
  // logging "ERROR loading curl engine", when the HTTP client library cannot be loaded, or
  // after an error line when the key is empty.
  static MyReadFileS3* open(GlobalParameters* gp, const QString& key);

  // Ends the HTTP session; a later request opens a new one.
  void close() override;
  // Always true: the object is first contacted by size or read.
  bool isOpen() override { return true; }
  uint64_t pos() override { return position_; }
  // The object's size from a HEAD (asked once; a failure, -1, is asked again next time).
  int64_t size() override;
  // Only moves the position; nothing is sent.
  char seek(uint64_t position) override {
    position_ = position;
    return 0;
  }
  // One ranged GET of count bytes at the position, which advances by count. The bytes
  // delivered: fewer at the end of the object, 0 at a known end (without a request) and when
  // the request failed (logged).
  uint64_t read(void* buffer, uint32_t count) override;

 private:
  std::unique_ptr<S3DriveConfig> ownDrive_;  // settings made for this reader alone
  S3Signer signer_;
  S3Session session_;
  uint64_t position_ = 0;
  int64_t size_ = -2;  // -2 not asked, -1 unknown after a failed HEAD
  QByteArray key_;     // percent-encoded UTF-8 key
};
