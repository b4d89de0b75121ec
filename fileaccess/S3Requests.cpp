#include "fileaccess/S3Requests.h"

#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"
#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"

namespace {

// Replies of writes are read only for their error document: a short prefix is enough.
constexpr int kKeptReplyBytes = 2000;

const S3DriveConfig& driveOf(const S3Signer& signer) {
  static const S3DriveConfig none;
  return signer.config() ? *signer.config() : none;
}

void logStreamFailure(const S3Reply& reply) {
  MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: ") + reply.describe());
}

void logFacadeFailure(const S3Reply& reply) {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3:") + reply.describe());
}

// The text between open and the next "</" after it; null when open is absent.
QByteArray elementText(const QByteArray& xml, const char* open) {
  const int start = xml.indexOf(open);
  if (start < 0) return QByteArray();
  const int from = start + int(qstrlen(open));
  const int end = xml.indexOf("</", from);
  return end < 0 ? QByteArray() : xml.mid(from, end - from);
}

// Upload ids are opaque: they are encoded like any query value.
QByteArray uploadIdQuery(const QByteArray& uploadId) {
  return "uploadId=" + uriEncode(QString::fromLatin1(uploadId));
}

}  // namespace

QByteArray s3Canonical(const S3Signer& signer, const char* method, const QByteArray& key, const QByteArray& query) {
  const S3DriveConfig& d = driveOf(signer);
  return QByteArray(method) + "\n/" + d.prefix + key + '\n' + query + "\nhost:" + d.host;
}

QByteArray s3Url(const S3Signer& signer, const QByteArray& key, const QByteArray& query) {
  QByteArray url = driveOf(signer).baseUrl() + key;
  if (!query.isEmpty()) url += '?' + query;
  return url;
}

int64_t headObject(S3Session& session, S3Signer& signer, const QByteArray& key, QByteArray* contentType,
                   bool* failed) {
  if (failed) *failed = false;
  S3Request r;
  r.method = "HEAD";
  r.url = s3Url(signer, key);
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "HEAD", key));
  const S3Reply reply = session.perform(r);
  if (reply.code == CURLE_OK && reply.status == 404) return -1;
  // Any other reply than a 200 carries the length of something else (an error document).
  const QByteArray length = reply.header("content-length");
  bool numeric = false;
  const qlonglong size = length.toLongLong(&numeric);
  if (reply.code != CURLE_OK || reply.status != 200 || !numeric || size < 0) {
    logStreamFailure(reply);
    if (failed) *failed = true;
    return -1;
  }
  if (contentType) *contentType = reply.header("content-type");
  return int64_t(size);
}

bool putObject(S3Session& session, S3Signer& signer, const QByteArray& key, const char* piece1, uint64_t length1,
               const char* piece2, uint64_t length2) {
  S3Request r;
  r.method = "PUT";
  r.url = s3Url(signer, key);
  r.headers = signer.authorizeWithPayload(s3Canonical(signer, "PUT", key),
                                          S3Signer::sha256Hex(piece1, length1, piece2, length2));
  r.piece1 = piece1;
  r.length1 = length1;
  r.piece2 = piece2;
  r.length2 = length2;
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  if (reply.isOk200()) return false;
  logStreamFailure(reply);
  return true;
}

bool initiateMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key) {
  state.clear();
  S3Request r;
  r.method = "POST";
  r.url = s3Url(signer, key, "uploads=");
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "POST", key, "uploads="));
  const S3Reply reply = session.perform(r);
  const QByteArray id = elementText(reply.body, "<UploadId>");
  if (!reply.isOk200() || id.isEmpty()) {
    logStreamFailure(reply);
    return true;
  }
  state.uploadId = id;
  state.completeBody = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
  return false;
}

bool uploadPart(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key, int partNumber,
                const char* piece1, uint64_t length1, const char* piece2, uint64_t length2) {
  const QByteArray query = "partNumber=" + QByteArray::number(partNumber) + '&' + uploadIdQuery(state.uploadId);
  S3Request r;
  r.method = "PUT";
  r.url = s3Url(signer, key, query);
  r.headers = signer.authorizeWithPayload(s3Canonical(signer, "PUT", key, query),
                                          S3Signer::sha256Hex(piece1, length1, piece2, length2));
  r.headers.append("Content-Type: application/octet-stream");
  r.piece1 = piece1;
  r.length1 = length1;
  r.piece2 = piece2;
  r.length2 = length2;
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  QByteArray etag = reply.header("etag");
  while (etag.startsWith('"')) etag.remove(0, 1);
  while (etag.endsWith('"')) etag.chop(1);
  if (!reply.isOk200() || etag.isEmpty()) {
    logStreamFailure(reply);
    return true;
  }
  state.completeBody += "<Part><PartNumber>" + QByteArray::number(partNumber) + "</PartNumber><ETag>\"" + etag +
                        "\"</ETag></Part>";
  return false;
}

bool completeMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key) {
  const QByteArray body = state.completeBody + "</CompleteMultipartUpload>";
  const QByteArray query = uploadIdQuery(state.uploadId);
  S3Request r;
  r.method = "POST";
  r.url = s3Url(signer, key, query);
  r.headers = signer.authorizeWithPayload(s3Canonical(signer, "POST", key, query), S3Signer::sha256Hex(body));
  r.headers.append("Content-Type: text/plain");
  r.piece1 = body.constData();
  r.length1 = uint64_t(body.size());
  const S3Reply reply = session.perform(r);
  // The server may answer 200 and still report in the body that the object was not made.
  if (!reply.isOk200()) {
    logStreamFailure(reply);
    return true;
  }
  state.clear();
  return false;
}

void abortMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key) {
  if (!state.active()) return;
  const QByteArray query = uploadIdQuery(state.uploadId);
  state.clear();
  S3Request r;
  r.method = "DELETE";
  r.url = s3Url(signer, key, query);
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "DELETE", key, query));
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  if (reply.code != CURLE_OK || (reply.status != 204 && reply.status != 200)) logStreamFailure(reply);
}

bool probeDirectory(S3Session& session, S3Signer& signer, const QString& dirKey, bool* ok) {
  const QByteArray query = "delimiter=%2F&list-type=2&max-keys=1&prefix=" + uriEncode(dirKey) + "%2F";
  const QByteArray prefix = driveOf(signer).prefix;
  const QByteArray bucketPath = prefix.endsWith('/') ? prefix.left(prefix.size() - 1) : prefix;
  S3Request r;
  r.method = "GET";
  QByteArray base = driveOf(signer).baseUrl();
  base.chop(1);
  r.url = base + '?' + query;
  r.headers = signer.authorizeNoPayload("GET\n/" + bucketPath + '\n' + query + "\nhost:" + driveOf(signer).host);
  const S3Reply reply = session.perform(r);
  if (!reply.isOk200() || !reply.body.contains("<ListBucketResult")) {
    logFacadeFailure(reply);
    *ok = false;
    return false;
  }
  *ok = true;
  return reply.body.contains("<Contents>") || reply.body.contains("<CommonPrefixes>");
}

bool putDirectoryMarker(S3Session& session, S3Signer& signer, const QString& dirKey) {
  const QByteArray key = uriEncodePath((dirKey + QLatin1Char('/')).toUtf8());
  S3Request r;
  r.method = "PUT";
  r.url = s3Url(signer, key);
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "PUT", key));
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  if (reply.isOk200()) return false;
  logFacadeFailure(reply);
  return true;
}
