#pragma once
// The requests the system sends to the S3 drive, each written once here: those of the object
// streams and those of the file-system facade. Each signs with the given signer (which must
// be on the drive's settings), goes out once on the given session (which ready() must have
// made), and logs its own failure at level 1.
//
// "key" is the object key as it goes on the wire: the percent-encoded UTF-8 key
// (uriEncodePath). A request succeeds only when the transfer completed, the server answered
// with the status that request expects and the reply is no S3 error document.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

class S3Session;
class S3Signer;

// A multipart upload in progress: its id and the CompleteMultipartUpload body built from the
// parts sent so far. An empty id: no upload.
struct S3UploadState {
  QByteArray uploadId;
  QByteArray completeBody;
  bool active() const { return !uploadId.isEmpty(); }
  void clear() {
    uploadId.clear();
    completeBody.clear();
  }
};

// The canonical text that precedes the signer's lines: method, path, query and the host line.
QByteArray s3Canonical(const S3Signer& signer, const char* method, const QByteArray& key,
                       const QByteArray& query = QByteArray());
// baseUrl + key, and "?" + query when there is one.
QByteArray s3Url(const S3Signer& signer, const QByteArray& key, const QByteArray& query = QByteArray());

// HEAD: the object's size, only from a 200 reply. -1 when the object is missing (404, not
// logged) or the request failed (logged; *failed, when given, becomes true). contentType (may
// be null) receives the reply's Content-Type.
int64_t headObject(S3Session& session, S3Signer& signer, const QByteArray& key, QByteArray* contentType = nullptr,
                   bool* failed = nullptr);

// One PUT of the bytes of two pieces taken together (an empty body makes an empty object).
// True on failure.
bool putObject(S3Session& session, S3Signer& signer, const QByteArray& key, const char* piece1,
               uint64_t length1, const char* piece2, uint64_t length2);

// Starts a multipart upload: state gets its id and the start of the completion body. True on
// failure (state stays without an upload).
bool initiateMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key);
// Sends part partNumber (from 1) made of two pieces and adds its ETag to the completion body.
// True on failure.
bool uploadPart(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key, int partNumber,
                const char* piece1, uint64_t length1, const char* piece2, uint64_t length2);
// Completes the upload with the parts of the completion body. True on failure. The state is
// cleared only on success.
bool completeMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key);
// Abandons the upload so that the server drops its parts; the state is cleared. A failure is
// logged; nothing else depends on it.
void abortMultipartUpload(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& key);

// The directory probe of the facade: whether anything lies below key + "/" (an object,
// directory markers included, or a sub-prefix). dirKey is the UTF-8 key, not encoded. False
// with *ok false when the request failed.
bool probeDirectory(S3Session& session, S3Signer& signer, const QString& dirKey, bool* ok);

// The directory marker: an empty object named dirKey + "/" (dirKey not encoded). True on
// failure.
bool putDirectoryMarker(S3Session& session, S3Signer& signer, const QString& dirKey);

// One page of the listing of the "directory" dirKey (UTF-8, not encoded; empty for the
// drive's top): objects and sub-prefixes directly below dirKey + "/". continuationToken is
// empty for the first page, else the previous page's NextContinuationToken. *reply receives
// the page's XML. True on failure.
bool listObjectsPage(S3Session& session, S3Signer& signer, const QString& dirKey, const QByteArray& continuationToken,
                     QByteArray* reply);

// Deletes the objects of the keys (UTF-8, not encoded; at most 1000) in one request. True
// when the request failed or the server reports an error for any of them.
bool deleteObjects(S3Session& session, S3Signer& signer, const QStringList& keys);

// Copies the object sourceKey to destinationKey (both encoded) on the server. True on failure.
bool copyObject(S3Session& session, S3Signer& signer, const QByteArray& sourceKey, const QByteArray& destinationKey);

// Copies the bytes first..last of sourceKey as part partNumber of the upload of
// destinationKey (both encoded) and adds the part's ETag to the completion body. True on
// failure.
bool uploadPartCopy(S3UploadState& state, S3Session& session, S3Signer& signer, const QByteArray& sourceKey,
                    const QByteArray& destinationKey, int partNumber, int64_t first, int64_t last);
