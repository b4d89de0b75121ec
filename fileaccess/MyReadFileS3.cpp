#include "fileaccess/MyReadFileS3.h"

#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3DriveOf.h"
#include "fileaccess/S3Requests.h"
#include "foundation/MainUI.h"
#include "foundation/TextEscapes.h"

MyReadFileS3::MyReadFileS3(S3DriveConfig* drive, std::unique_ptr<S3DriveConfig> ownDrive, const QString& key)
    : ownDrive_(std::move(ownDrive)), signer_(drive ? drive : ownDrive_.get()), key_(uriEncodePath(key.toUtf8())) {}

MyReadFileS3::~MyReadFileS3() { close(); }

MyReadFileS3* MyReadFileS3::open(GlobalParameters* gp, const QString& key) {
  if (loadCurl(curlFunctions())) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR loading curl engine"));
    return nullptr;
  }
  // A request without a key would address the bucket itself.
  if (key.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: cannot read the drive's root as an object"));
    return nullptr;
  }
  std::unique_ptr<S3DriveConfig> own;
  S3DriveConfig* drive = s3DriveOrEnvironment(gp, own);
  return new MyReadFileS3(drive, std::move(own), key);
}

void MyReadFileS3::close() { session_.end(); }

int64_t MyReadFileS3::size() {
  if (size_ >= 0) return size_;
  if (!session_.ready()) return -1;
  size_ = headObject(session_, signer_, key_);
  return size_;
}

uint64_t MyReadFileS3::read(void* buffer, uint32_t count) {
  if (count == 0) return 0;
  // Past a known end there is nothing to ask for.
  if (size_ >= 0 && position_ >= uint64_t(size_)) return 0;
  if (!session_.ready()) return 0;
  const uint64_t first = position_;
  const uint64_t last = first + count - 1;
  position_ += count;
  S3Request r;
  r.method = "GET";
  r.url = s3Url(signer_, key_);
  r.headers = signer_.authorizeRangedRead(s3Canonical(signer_, "GET", key_), int64_t(first), int64_t(last));
  r.headers.append("Range:bytes=" + QByteArray::number(qulonglong(first)) + '-' + QByteArray::number(qulonglong(last)));
  r.deliverTo = static_cast<char*>(buffer);
  r.deliverRoom = count;
  r.rangeFirst = int64_t(first);
  r.keepBody = 2000;
  const S3Reply reply = session_.perform(r);
  if (reply.delivering) {
    if (reply.code == CURLE_OK || reply.bufferFull) return reply.delivered;
    MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: ") + reply.describe());
    return 0;
  }
  if (reply.code == CURLE_OK) {
    const QByteArray range = reply.header("content-range");
    const bool rightStart = range.startsWith("bytes " + QByteArray::number(qulonglong(first)) + '-');
    // The range begins at or after the end of the object: the end of the data.
    if (reply.status == 416) return 0;
    // A correct reply that carried no body at all.
    if (reply.status == 206 && rightStart && reply.body.isEmpty()) return 0;
    if (reply.status == 200 || reply.status == 206) {
      // Bytes from elsewhere in the object must not pass for the ones asked for.
      MainUI::addLog(MainUI::Error,
                     QStringLiteral("Error S3: the reply to a read of bytes %1-%2 holds other bytes (HTTP %3, "
                                    "Content-Range '%4')")
                         .arg(first).arg(last).arg(reply.status).arg(QString::fromLatin1(range)));
      return 0;
    }
  }
  MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: ") + reply.describe());
  return 0;
}
