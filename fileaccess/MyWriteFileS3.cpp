#include "fileaccess/MyWriteFileS3.h"

#include <cstring>

#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3DriveOf.h"
#include "foundation/BigAlloc.h"
#include "foundation/MainUI.h"
#include "foundation/TextEscapes.h"

MyWriteFileS3::MyWriteFileS3(S3DriveConfig* drive, std::unique_ptr<S3DriveConfig> ownDrive, const QString& key)
    : partSize_(partSizeFor(1)),
      ownDrive_(std::move(ownDrive)),
      signer_(drive ? drive : ownDrive_.get()),
      key_(uriEncodePath(key.toUtf8())) {
  canSeek = false;
}

MyWriteFileS3::~MyWriteFileS3() { release(); }

MyWriteFileS3* MyWriteFileS3::open(GlobalParameters* gp, const QString& key) {
  if (loadCurl(curlFunctions())) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR loading curl engine"));
    return nullptr;
  }
  // A request without a key would address the bucket itself.
  if (key.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: cannot write the drive's root as an object"));
    return nullptr;
  }
  std::unique_ptr<S3DriveConfig> own;
  S3DriveConfig* drive = s3DriveOrEnvironment(gp, own);
  return new MyWriteFileS3(drive, std::move(own), key);
}

uint32_t MyWriteFileS3::partSizeFor(int partNumber) {
  if (partNumber >= 100) return 104857600;
  if (partNumber >= 75) return 52428800;
  if (partNumber >= 50) return 26214400;
  if (partNumber >= 25) return 10485760;
  return 5335040;
}

char* MyWriteFileS3::partBuffer() {
  if (buffer_ && bufferSize_ == partSize_) return buffer_;
  releaseBuffer();
  buffer_ = static_cast<char*>(bigMalloc(partSize_));
  if (!buffer_) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: no memory for a part of %1 bytes").arg(partSize_));
    return nullptr;
  }
  bufferSize_ = partSize_;
  return buffer_;
}

void MyWriteFileS3::releaseBuffer() {
  bigFree(buffer_);
  buffer_ = nullptr;
  bufferSize_ = 0;
}

void MyWriteFileS3::advancePart() {
  ++nextPart_;
  const uint32_t next = partSizeFor(nextPart_);
  if (next != partSize_) {
    // The buffer is empty after each part: it is made again at the new size when needed.
    releaseBuffer();
    partSize_ = next;
  }
}

bool MyWriteFileS3::sendFullParts(const char*& data, uint64_t& length) {
  if (!upload_.active()) {
    if (!session_.ready()) return true;
    if (initiateMultipartUpload(upload_, session_, signer_, key_)) return true;
  }
  // The first part: what is buffered, completed from the data.
  const uint64_t fromData = partSize_ - fill_;
  if (uploadPart(upload_, session_, signer_, key_, nextPart_, buffer_, fill_, data, fromData)) return true;
  data += fromData;
  length -= fromData;
  fill_ = 0;
  advancePart();
  // Whole parts straight from the caller's data.
  while (length >= partSize_) {
    if (uploadPart(upload_, session_, signer_, key_, nextPart_, nullptr, 0, data, partSize_)) return true;
    data += partSize_;
    length -= partSize_;
    advancePart();
  }
  return false;
}

int MyWriteFileS3::write(const void* data, uint32_t length) {
  if (failed_ || closed_) return 1;
  const char* bytes = static_cast<const char*>(data);
  uint64_t left = length;
  if (uint64_t(fill_) + left == 0) return 0;
  if (uint64_t(fill_) + left >= partSize_ && sendFullParts(bytes, left)) {
    failed_ = true;
    return 1;
  }
  if (left > 0) {
    char* b = partBuffer();
    if (!b) {
      failed_ = true;
      return 1;
    }
    std::memcpy(b + fill_, bytes, size_t(left));
    fill_ += uint32_t(left);
  }
  accepted_ += length;
  return 0;
}

char MyWriteFileS3::close(const void* lastData, uint32_t length) {
  if (closed_) return closeResult_;
  closed_ = true;
  bool failed = failed_;
  const char* bytes = static_cast<const char*>(lastData);
  uint64_t left = length;
  if (!failed && uint64_t(fill_) + left >= partSize_) failed = sendFullParts(bytes, left);
  if (!failed) {
    if (upload_.active()) {
      // The rest as the last part, unless the parts sent already hold everything.
      if (fill_ + left > 0) failed = uploadPart(upload_, session_, signer_, key_, nextPart_, buffer_, fill_, bytes, left);
      if (!failed) failed = completeMultipartUpload(upload_, session_, signer_, key_);
    } else {
      // One PUT, also of 0 bytes: a file that was written and closed exists afterwards.
      failed = !session_.ready() || putObject(session_, signer_, key_, buffer_, fill_, bytes, left);
    }
  }
  if (!failed) accepted_ += length;
  fill_ = 0;
  release();
  closeResult_ = failed ? 1 : 0;
  return closeResult_;
}

void MyWriteFileS3::release() {
  // An upload that did not complete holds parts on the server that no object will use.
  if (upload_.active() && session_.isOpen()) abortMultipartUpload(upload_, session_, signer_, key_);
  upload_.clear();
  session_.end();
  releaseBuffer();
}
