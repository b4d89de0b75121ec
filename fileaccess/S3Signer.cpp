/*
 * Turns the start of a canonical request into the header lines that authorize it under AWS
 * Signature Version 4. The authorize builders differ in the extra lines, signed header names and
 * payload hash they pass to sign(), which completes the text, hashes it and signs the result.
 * sign() first goes through dateHeader(), which refreshes the cached dates and signing key
 * together when they have expired. Those cached members are shared by successive requests, so the
 * date sent, the credential scope and the key agree only while they are replaced as one.
 */
#include "fileaccess/S3Signer.h"

#include <cstring>
#include <ctime>

#include "fileaccess/S3DriveConfig.h"
#include "foundation/Digests.h"

namespace {

// Must stay in the lower case that toHex() writes, because sign() compares payload hashes with it
// by content.
const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QByteArray toHex(const unsigned char* bytes, int n) {
  static const char digits[] = "0123456789abcdef";
  QByteArray out(n * 2, Qt::Uninitialized);
  char* p = out.data();
  for (int i = 0; i < n; ++i) {
    *p++ = digits[bytes[i] >> 4];
    *p++ = digits[bytes[i] & 15];
  }
  return out;
}

// Writes value as exactly n decimal digits, leading zeros included.
void putDigits(char* out, int value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

S3Signer::S3Signer(S3DriveConfig* config) : config_(config) {}

// Resetting keyTime_ forces a new derivation even when the pointer is unchanged, so a password
// edited in place takes effect at the next request.
void S3Signer::setConfig(S3DriveConfig* config) {
  config_ = config;
  keyTime_ = -1;
}

int64_t S3Signer::systemClock() { return int64_t(std::time(nullptr)); }

const QByteArray& S3Signer::emptyPayloadHeader() {
  static const QByteArray header = QByteArray("x-amz-content-sha256:") + kEmptyHash;
  return header;
}

QByteArray S3Signer::sha256Hex(const void* a, size_t lengthA, const void* b, size_t lengthB) {
  Sha256Context ctx;
  sha256Init(&ctx);
  // An empty piece is skipped, so its pointer may be null. Feeding both pieces to one context
  // gives the hash of their concatenation without joining them.
  if (lengthA) sha256Update(&ctx, a, lengthA);
  if (lengthB) sha256Update(&ctx, b, lengthB);
  unsigned char digest[32];
  sha256Final(&ctx, digest);
  return toHex(digest, 32);
}

QByteArray S3Signer::hmacSha256(const QByteArray& data, const QByteArray& key) {
  QByteArray out(32, Qt::Uninitialized);
  ::hmacSha256(reinterpret_cast<unsigned char*>(out.data()), data.constData(), size_t(data.size()),
               key.constData(), size_t(key.size()));
  return out;
}

void S3Signer::dateHeader(QByteArray& out) {
  const int64_t now = clock_();
  // A clock set back (a time correction after a pause) would otherwise keep sending a date
  // from the future, which the server refuses once the skew passes its limit.
  if (keyTime_ == -1 || now > keyTime_ + 300 || now < keyTime_) {
    keyTime_ = now;
    const time_t t = time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // A clock beyond year 9999 cannot be written in four digits; such a request fails anyway.
    const int year = utc.tm_year + 1900 < 0 ? 0 : utc.tm_year + 1900 > 9999 ? 9999 : utc.tm_year + 1900;
    putDigits(date_, year, 4);
    putDigits(date_ + 4, utc.tm_mon + 1, 2);
    putDigits(date_ + 6, utc.tm_mday, 2);
    // The terminators matter: both buffers are later read as C strings.
    date_[8] = 0;
    std::memcpy(amzDate_, date_, 8);
    amzDate_[8] = 'T';
    putDigits(amzDate_ + 9, utc.tm_hour, 2);
    putDigits(amzDate_ + 11, utc.tm_min, 2);
    putDigits(amzDate_ + 13, utc.tm_sec, 2);
    amzDate_[15] = 'Z';
    amzDate_[16] = 0;
    const QByteArray secret = config_ ? config_->password : QByteArray();
    const QByteArray region = config_ ? config_->region : QByteArray();
    // Each result becomes the key, the second argument, of the next step. The order date, region,
    // service, terminator must match the scope built in sign().
    QByteArray key = hmacSha256(QByteArray(date_), QByteArray("AWS4") + secret);
    key = hmacSha256(region, key);
    key = hmacSha256(QByteArray("s3"), key);
    signingKey_ = hmacSha256(QByteArray("aws4_request"), key);
  }
  out = QByteArray("x-amz-date:") + QByteArray(amzDate_);
}

void S3Signer::sign(QByteArray canonical, const QByteArray& extraLines, const char* signedHeaders,
                    const QByteArray& payloadHash, QList<QByteArray>& out) {
  QByteArray date;
  // Must come before date_, amzDate_ and signingKey_ are read below, since it may replace all
  // three.
  dateHeader(date);
  canonical.reserve(canonical.size() + extraLines.size() + 200);
  canonical += '\n';
  canonical += extraLines;
  canonical += date;
  // The first line end closes the x-amz-date line; the second is the blank line that ends the
  // canonical headers.
  canonical += "\n\n";
  canonical += signedHeaders;
  canonical += '\n';
  canonical += payloadHash;

  const QByteArray region = config_ ? config_->region : QByteArray();
  const QByteArray login = config_ ? config_->login : QByteArray();
  const QByteArray scope = QByteArray(date_) + '/' + region + "/s3/aws4_request";
  const QByteArray stringToSign =
      QByteArray("AWS4-HMAC-SHA256\n") + QByteArray(amzDate_) + '\n' + scope + '\n' + sha256Hex(canonical);
  const QByteArray signature = hmacSha256(stringToSign, signingKey_);
  out.append(date);
  out.append(QByteArray("Authorization:AWS4-HMAC-SHA256 Credential=") + login + '/' + scope +
             ", SignedHeaders=" + signedHeaders + ", Signature=" +
             toHex(reinterpret_cast<const unsigned char*>(signature.constData()), 32));
  out.append(payloadHash == kEmptyHash ? emptyPayloadHeader()
                                       : QByteArray("x-amz-content-sha256:") + payloadHash);
}

QList<QByteArray> S3Signer::authorizeRangedRead(const QByteArray& canonical, int64_t first, int64_t last) {
  QList<QByteArray> out;
  // Both ends are inclusive: 0 and 99 ask for 100 bytes. This line is only signed, not returned,
  // so the caller has to send the same range itself.
  const QByteArray range = "range:bytes=" + QByteArray::number(qlonglong(first)) + '-' +
                           QByteArray::number(qlonglong(last)) + '\n';
  sign(canonical, range, "host;range;x-amz-date", kEmptyHash, out);
  return out;
}

QList<QByteArray> S3Signer::authorizeNoPayload(const QByteArray& canonical) {
  QList<QByteArray> out;
  sign(canonical, QByteArray(), "host;x-amz-date", kEmptyHash, out);
  return out;
}

QList<QByteArray> S3Signer::authorizeWithPayload(const QByteArray& canonical, const QByteArray& payloadHash) {
  QList<QByteArray> out;
  sign(canonical, QByteArray(), "host;x-amz-date", payloadHash, out);
  return out;
}

QList<QByteArray> S3Signer::authorizeWithPayloadAndMD5(const QByteArray& canonical,
                                                       const QByteArray& payloadHash) {
  QList<QByteArray> out;
  // Only the list of signed names changes here; the caller adds the content-md5 line to the
  // request, as it is not among the returned ones.
  sign(canonical, QByteArray(), "content-md5;host;x-amz-date", payloadHash, out);
  return out;
}

QList<QByteArray> S3Signer::authorizeCopy(const QByteArray& canonical, const QByteArray& sourceKey) {
  const QByteArray bucket = config_ ? config_->bucket : QByteArray();
  const QByteArray source = "x-amz-copy-source:/" + bucket + '/' + sourceKey;
  QList<QByteArray> out{source};
  sign(canonical, source + '\n', "host;x-amz-copy-source;x-amz-date", kEmptyHash, out);
  return out;
}

QList<QByteArray> S3Signer::authorizePartCopy(const QByteArray& canonical, const QByteArray& sourceKey,
                                              const QByteArray& range) {
  const QByteArray bucket = config_ ? config_->bucket : QByteArray();
  const QByteArray source = "x-amz-copy-source:/" + bucket + '/' + sourceKey;
  const QByteArray sourceRange = "x-amz-copy-source-range:bytes=" + range;
  QList<QByteArray> out{source, sourceRange};
  // The lines must follow the order of the signed names, and the same strings are both signed and
  // sent, so the two cannot differ.
  sign(canonical, source + '\n' + sourceRange + '\n',
       "host;x-amz-copy-source;x-amz-copy-source-range;x-amz-date", kEmptyHash, out);
  return out;
}
