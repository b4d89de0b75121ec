#pragma once
// AWS Signature Version 4 for the requests of the S3 drive. A signer belongs to one stream or
// facade object and is used by one thread at a time; the drive settings it signs with are not
// owned and must outlive it (or be replaced with setConfig).
//
// The signing key is derived from the secret, the date and the region at most once every 300
// seconds; every request signed in that window carries the same x-amz-date.

#include <QByteArray>
#include <QList>

#include <cstdint>

class S3DriveConfig;

class S3Signer {
 public:
  // Seconds since 1970 in UTC. Tests replace it to move time.
  using Clock = int64_t (*)();

  explicit S3Signer(S3DriveConfig* config = nullptr);
  S3Signer(const S3Signer&) = default;
  S3Signer& operator=(const S3Signer&) = default;

  // New settings; the next request derives a new key.
  void setConfig(S3DriveConfig* config);
  S3DriveConfig* config() const { return config_; }
  void setClock(Clock clock) { clock_ = clock ? clock : &systemClock; }

  // Refreshes the key and dates when none exists, the key is older than 300 seconds or the clock
  // went back before it was made, and gives "x-amz-date:" + the request time (YYYYMMDDTHHMMSSZ).
  void dateHeader(QByteArray& out);

  // The Authorization builders. canonical holds the start of the canonical request: the
  // method, "\n/", the canonical path after its first "/", "\n", the canonical query, "\n" and
  // the canonical header lines that sort before x-amz-date, the last without its line end.
  // Each returns the header lines to send, as "name:value".

  // Signs "range:bytes=<first>-<last>"; returns x-amz-date, Authorization, payload hash. The
  // request itself sends the range as "Range:bytes=<first>-<last>".
  QList<QByteArray> authorizeRangedRead(const QByteArray& canonical, int64_t first, int64_t last);
  // A request without a body; returns x-amz-date, Authorization, payload hash.
  QList<QByteArray> authorizeNoPayload(const QByteArray& canonical);
  // A request whose body has the lower-case hex SHA-256 payloadHash; returns x-amz-date,
  // Authorization, payload hash.
  QList<QByteArray> authorizeWithPayload(const QByteArray& canonical, const QByteArray& payloadHash);
  // The same with a Content-MD5 header, whose "content-md5:" line the caller's canonical text
  // holds before its "host:" line.
  QList<QByteArray> authorizeWithPayloadAndMD5(const QByteArray& canonical, const QByteArray& payloadHash);
  // A copy from sourceKey of the drive's bucket (sourceKey as it goes on the wire); returns the
  // x-amz-copy-source line, x-amz-date, Authorization, payload hash.
  QList<QByteArray> authorizeCopy(const QByteArray& canonical, const QByteArray& sourceKey);
  // A part copy of the bytes range ("a-b") of sourceKey; returns the x-amz-copy-source and
  // x-amz-copy-source-range lines, x-amz-date, Authorization, payload hash.
  QList<QByteArray> authorizePartCopy(const QByteArray& canonical, const QByteArray& sourceKey,
                                      const QByteArray& range);

  // "x-amz-content-sha256:" + the SHA-256 of the empty text.
  static const QByteArray& emptyPayloadHeader();
  // Lower-case hex SHA-256 of the two ranges taken together (either may be empty).
  static QByteArray sha256Hex(const void* a, size_t lengthA, const void* b = nullptr, size_t lengthB = 0);
  static QByteArray sha256Hex(const QByteArray& data) { return sha256Hex(data.constData(), size_t(data.size())); }
  // HMAC-SHA256 of data under key: 32 bytes.
  static QByteArray hmacSha256(const QByteArray& data, const QByteArray& key);

  // For tests: the current dates and key.
  const char* date() const { return date_; }
  const char* amzDate() const { return amzDate_; }
  int64_t keyTime() const { return keyTime_; }
  const QByteArray& signingKey() const { return signingKey_; }

 private:
  static int64_t systemClock();
  // Completes and signs the canonical request; appends the date and Authorization lines.
  void sign(QByteArray canonical, const QByteArray& extraLines, const char* signedHeaders,
            const QByteArray& payloadHash, QList<QByteArray>& out);

  S3DriveConfig* config_ = nullptr;  // not owned
  char date_[10] = {};               // YYYYMMDD
  char amzDate_[18] = {};            // YYYYMMDDTHHMMSSZ
  int64_t keyTime_ = -1;             // when the key was made; -1: no key yet
  QByteArray signingKey_;            // 32 bytes once made
  Clock clock_ = &systemClock;
};
