/*
 * Builds, signs, sends and judges the S3 requests on objects and on the bucket itself. An
 * operation forms a URL and a matching canonical text, has the signer turn that text into headers,
 * performs the request and logs failures. The bool results mean true for failure, except in
 * probeDirectory, which reports success through ok. A multipart upload runs
 * initiateMultipartUpload, then uploadPart or uploadPartCopy for its parts, then
 * completeMultipartUpload or abortMultipartUpload, with S3UploadState carrying the upload id and
 * the growing completion body from call to call.
 */
#include "fileaccess/S3Requests.h"

#include "fileaccess/S3DriveConfig.h"
#include "fileaccess/S3Session.h"
#include "fileaccess/S3Signer.h"
#include "foundation/Digests.h"
#include "foundation/MainUI.h"
#include "foundation/TextEscapes.h"

namespace {

// Replies of writes are read only for their error document: a short prefix is enough.
constexpr int kKeptReplyBytes = 2000;

// A signer without a config reads as an empty drive, so the callers need no null check of their
// own.
const S3DriveConfig& driveOf(const S3Signer& signer) {
  static const S3DriveConfig none;
  return signer.config() ? *signer.config() : none;
}

// A PUT of the two pieces as its body to the key (with query), signed with the body's hash.
S3Request bodyPut(S3Signer& signer, const QByteArray& key, const QByteArray& query, const char* piece1,
                  uint64_t length1, const char* piece2, uint64_t length2) {
  S3Request r;
  r.method = "PUT";
  r.url = s3Url(signer, key, query);
  r.headers = signer.authorizeWithPayload(s3Canonical(signer, "PUT", key, query),
                                          S3Signer::sha256Hex(piece1, length1, piece2, length2));
  // The request holds the pieces by pointer, so the caller's buffers must live until perform has
  // returned.
  r.piece1 = piece1;
  r.length1 = length1;
  r.piece2 = piece2;
  r.length2 = length2;
  r.keepBody = kKeptReplyBytes;
  return r;
}

void logStreamFailure(const S3Reply& reply) {
  MainUI::addLog(MainUI::Error, QStringLiteral("Error S3: ") + reply.describe());
}

void logFacadeFailure(const S3Reply& reply) {
  MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3:") + reply.describe());
}

// The text between open and the next "</" after it; null when open is absent.
QByteArray elementText(const QByteArray& xml, const char* open) {
  // In "<UploadId>ab</UploadId>" the text runs from 10 to 12 and gives "ab". It stops at the first
  // closing tag, so it suits only elements without children.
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

// A request on the bucket itself: the base URL without its last "/", and the canonical path
// of the bucket.
QByteArray bucketUrl(const S3Signer& signer, const QByteArray& query) {
  // baseUrl ends in "/" whether the prefix is empty or not, so the chop removes just that
  // separator.
  QByteArray base = driveOf(signer).baseUrl();
  base.chop(1);
  return base + '?' + query;
}

QByteArray bucketCanonical(const S3Signer& signer, const char* method, const QByteArray& query,
                           const QByteArray& linesBeforeHost = QByteArray()) {
  // Prefix "b/" gives the path "/b" and an empty prefix gives "/". linesBeforeHost must bring its
  // own line end, as in deleteObjects.
  QByteArray path = driveOf(signer).prefix;
  if (path.endsWith('/')) path.chop(1);
  return QByteArray(method) + "\n/" + path + '\n' + query + '\n' + linesBeforeHost + "host:" + driveOf(signer).host;
}

// Line ends and tabs anywhere, and blanks at either end, go as character references: an XML
// reader may fold line ends or trim a text, and a key keeps every character it has.
QByteArray xmlEscaped(const QByteArray& utf8) {
  QByteArray out;
  out.reserve(utf8.size() + 16);
  // first and last enclose the text without its outer blanks. For " a b " they are 1 and 3, so the
  // blanks at 0 and 4 are escaped and the one at 2 stays. In a text of blanks only, first runs
  // past the end and every blank is escaped.
  int first = 0;
  int last = utf8.size() - 1;
  while (first <= last && utf8[first] == ' ') ++first;
  while (last >= first && utf8[last] == ' ') --last;
  for (int i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case ' ':
        if (i < first || i > last) {
          out += "&#32;";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// With prefix "b/", key "k" and no query, a GET gives the lines "GET", "/b/k", an empty one and
// "host:" with the host. The empty query keeps its line. Key and query go in unchanged, so they
// must already be encoded just as they are in the URL.
QByteArray s3Canonical(const S3Signer& signer, const char* method, const QByteArray& key, const QByteArray& query) {
  const S3DriveConfig& d = driveOf(signer);
  return QByteArray(method) + "\n/" + d.prefix + key + '\n' + query + "\nhost:" + d.host;
}

QByteArray s3Url(const S3Signer& signer, const QByteArray& key, const QByteArray& query) {
  QByteArray url = driveOf(signer).baseUrl() + key;
  if (!query.isEmpty()) url += '?' + query;
  return url;
}

// Returns -1 both for a missing object and for a failed request; only failed tells the two apart.
int64_t headObject(S3Session& session, S3Signer& signer, const QByteArray& key, QByteArray* contentType,
                   bool* failed) {
  if (failed) *failed = false;
  S3Request r;
  r.method = "HEAD";
  r.url = s3Url(signer, key);
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "HEAD", key));
  const S3Reply reply = session.perform(r);
  // A missing object is an ordinary answer here, so it is neither logged nor marked as failed.
  if (reply.code == CURLE_OK && reply.status == 404) return -1;
  // Any other reply than a 200 carries the length of something else (an error document).
  const QByteArray length = reply.header("content-length");
  bool numeric = false;
  const qlonglong size = length.toLongLong(&numeric);
  // A missing length header also ends here, because an empty text does not parse as a number.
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
  const S3Reply reply = session.perform(bodyPut(signer, key, QByteArray(), piece1, length1, piece2, length2));
  if (reply.isOk200()) return false;
  logStreamFailure(reply);
  return true;
}

bool initiateMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key) {
  // Cleared before the request, so that a failure cannot leave the id of an earlier upload behind.
  state.clear();
  S3Request r;
  r.method = "POST";
  // The "=" is written in the URL as well, so that it matches the signed query exactly.
  r.url = s3Url(signer, key, "uploads=");
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "POST", key, "uploads="));
  const S3Reply reply = session.perform(r);
  const QByteArray id = elementText(reply.body, "<UploadId>");
  // A 200 without an id counts as a failure, because every later request of the upload has to name
  // it.
  if (!reply.isOk200() || id.isEmpty()) {
    logStreamFailure(reply);
    return true;
  }
  state.uploadId = id;
  // The root element stays open: the part calls append to it and completeMultipartUpload adds the
  // closing tag.
  state.completeBody = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
  return false;
}

bool uploadPart(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key, int partNumber,
                const char* piece1, uint64_t length1, const char* piece2, uint64_t length2) {
  const QByteArray query = "partNumber=" + QByteArray::number(partNumber) + '&' + uploadIdQuery(state.uploadId);
  S3Request r = bodyPut(signer, key, query, piece1, length1, piece2, length2);
  // Added after signing; the canonical text names only the host, so this header is not part of it.
  r.headers.append("Content-Type: application/octet-stream");
  const S3Reply reply = session.perform(r);
  QByteArray etag = reply.header("etag");
  while (etag.startsWith('"')) etag.remove(0, 1);
  while (etag.endsWith('"')) etag.chop(1);
  // A part without an ETag cannot be listed in the completion body, so even a 200 fails here.
  // Nothing has been appended yet, and the same part number can be sent again.
  if (!reply.isOk200() || etag.isEmpty()) {
    logStreamFailure(reply);
    return true;
  }
  // The quotes stripped above are put back as exactly one pair. Parts are listed in the order of
  // the calls, and S3 wants ascending part numbers, so the calls must come in that order.
  state.completeBody += "<Part><PartNumber>" + QByteArray::number(partNumber) + "</PartNumber><ETag>\"" + etag +
                        "\"</ETag></Part>";
  return false;
}

bool completeMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key) {
  // The closing tag goes into a copy: if the request fails, completeBody is still open and the
  // call can be repeated.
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
  // Cleared only on success; after a failure the id remains for abortMultipartUpload.
  state.clear();
  return false;
}

void abortMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key) {
  if (!state.active()) return;
  // The query must be built before the state is cleared, because it needs the upload id.
  const QByteArray query = uploadIdQuery(state.uploadId);
  state.clear();
  S3Request r;
  r.method = "DELETE";
  r.url = s3Url(signer, key, query);
  r.headers = signer.authorizeNoPayload(s3Canonical(signer, "DELETE", key, query));
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  // 204 is the usual answer to a DELETE. A failure is only logged: the state is already cleared,
  // so a second call would not send the request again.
  if (reply.code != CURLE_OK || (reply.status != 204 && reply.status != 200)) logStreamFailure(reply);
}

bool probeDirectory(S3Session& session, S3Signer& signer, const QString& dirKey, bool* ok) {
  // The parameters stand in alphabetical order, as the signature requires. The "%2F" after the key
  // ends the name: "docs" asks for "docs/" and so does not match "docs2". One entry is enough to
  // show that the directory exists.
  const QByteArray query = "delimiter=%2F&list-type=2&max-keys=1&prefix=" + uriEncode(dirKey) + "%2F";
  S3Request r;
  r.method = "GET";
  r.url = bucketUrl(signer, query);
  r.headers = signer.authorizeNoPayload(bucketCanonical(signer, "GET", query));
  const S3Reply reply = session.perform(r);
  // A 200 whose body is not a listing fails too; otherwise it would pass for a directory that does
  // not exist.
  if (!reply.isOk200() || !reply.body.contains("<ListBucketResult")) {
    logFacadeFailure(reply);
    *ok = false;
    return false;
  }
  *ok = true;
  // An object under the prefix, the directory's own marker included, shows as Contents, and a
  // subdirectory as CommonPrefixes. False with ok set means that nothing is there.
  return reply.body.contains("<Contents>") || reply.body.contains("<CommonPrefixes>");
}

bool putDirectoryMarker(S3Session& session, S3Signer& signer, const QString& dirKey) {
  // The marker is an object without content whose key ends in "/", which probeDirectory then finds
  // under its prefix.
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

bool listObjectsPage(S3Session& session, S3Signer& signer, const QString& dirKey, const QByteArray& continuationToken,
                     QByteArray* reply) {
  // Emptied first, so that after a failure the caller does not read the previous page again.
  reply->clear();
  if (driveOf(signer).host.isEmpty()) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3: empty S3 URL?"));
    return true;
  }
  QByteArray query;
  if (!continuationToken.isEmpty()) {
    // Placed before "delimiter" to keep the parameters in alphabetical order for the signature.
    query = "continuation-token=" + uriEncode(QString::fromUtf8(continuationToken)) + '&';
  }
  query += "delimiter=%2F&list-type=2";
  // An empty dirKey lists the top of the bucket; a prefix of "%2F" alone would match only keys
  // that begin with "/".
  if (!dirKey.isEmpty()) query += "&prefix=" + uriEncode(dirKey) + "%2F";
  S3Request r;
  r.method = "GET";
  r.url = bucketUrl(signer, query);
  r.headers = signer.authorizeNoPayload(bucketCanonical(signer, "GET", query));
  S3Reply got = session.perform(r);
  if (got.code == CURLE_URL_MALFORMAT) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3: malformed URL: ") + QString::fromUtf8(r.url));
    return true;
  }
  if (got.code != CURLE_OK) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR S3(CURL error code %1):").arg(int(got.code)) +
                                      QString::fromUtf8(got.curlError));
    return true;
  }
  if (!got.isOk200() || !got.body.contains("<ListBucketResult")) {
    logFacadeFailure(got);
    return true;
  }
  *reply = std::move(got.body);
  return false;
}

bool deleteObjects(S3Session& session, S3Signer& signer, const QStringList& keys) {
  QByteArray body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The keys are plain text here, escaped for XML and not URI-encoded as they are in URLs.
  for (const QString& key : keys) body += "<Object><Key>" + xmlEscaped(key.toUtf8()) + "</Key></Object>";
  // In quiet mode the server lists only the keys that it could not delete.
  body += "<Quiet>true</Quiet></Delete>";
  // 16 digest bytes make 24 Base64 characters, and one more byte holds the terminator.
  char md5[25];
  compute_MD5Base64(reinterpret_cast<const unsigned char*>(body.constData()), body.size(), md5);
  const QByteArray m(md5);
  S3Request r;
  r.method = "POST";
  // The URL carries the bare name, while the canonical query below needs "delete=", since signing
  // writes a parameter without a value with its "=".
  r.url = bucketUrl(signer, "delete");
  // The MD5 line comes before the host line because signed headers are sorted by name. Its value
  // must equal the Content-MD5 header added below, or the signature does not match.
  r.headers = signer.authorizeWithPayloadAndMD5(bucketCanonical(signer, "POST", "delete=", "content-md5:" + m + '\n'),
                                                S3Signer::sha256Hex(body));
  r.headers.insert(1, "Content-MD5:" + m);
  r.piece1 = body.constData();
  r.length1 = uint64_t(body.size());
  const S3Reply reply = session.perform(r);
  if (reply.isOk200()) return false;
  logFacadeFailure(reply);
  return true;
}

bool copyObject(S3Session& session, S3Signer& signer, const QByteArray& sourceKey, const QByteArray& destinationKey) {
  S3Request r;
  r.method = "PUT";
  r.url = s3Url(signer, destinationKey);
  // The request has no body; the source key is handed to the signer, and the URL names only the
  // destination.
  r.headers = signer.authorizeCopy(s3Canonical(signer, "PUT", destinationKey), sourceKey);
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  // A copy can fail after its 200 has been sent: the body then holds an error document.
  if (reply.isOk200()) return false;
  logFacadeFailure(reply);
  return true;
}

bool uploadPartCopy(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& sourceKey,
                    const QByteArray& destinationKey, int partNumber, int64_t first, int64_t last) {
  const QByteArray query = "partNumber=" + QByteArray::number(partNumber) + '&' + uploadIdQuery(state.uploadId);
  // Both ends are included: first 0 and last 9 give "0-9", which is ten bytes.
  const QByteArray range = QByteArray::number(qlonglong(first)) + '-' + QByteArray::number(qlonglong(last));
  S3Request r;
  r.method = "PUT";
  r.url = s3Url(signer, destinationKey, query);
  r.headers = signer.authorizePartCopy(s3Canonical(signer, "PUT", destinationKey, query), sourceKey, range);
  r.keepBody = kKeptReplyBytes;
  const S3Reply reply = session.perform(r);
  const int open = reply.body.indexOf("<ETag>");
  // A part copy returns its ETag in the body, not in a header as uploadPart expects. The kept part
  // of the reply must reach the closing tag, or the part counts as failed.
  const int close = open < 0 ? -1 : reply.body.indexOf("</ETag>", open);
  if (!reply.isOk200() || close < 0) {
    logStreamFailure(reply);
    return true;
  }
  // 6 is the length of "<ETag>": with open 0 and close 7 one character is taken. The text is still
  // escaped as the server sent it, quotes included, so it goes back into XML unchanged.
  state.completeBody += "<Part><PartNumber>" + QByteArray::number(partNumber) + "</PartNumber><ETag>" +
                        reply.body.mid(open + 6, close - open - 6) + "</ETag></Part>";
  return false;
}
