#pragma once
// A real S3 server for the tests: s3rver on 127.0.0.1 behind our own Signature V4 check
// (tests/tools/s3server.js). The check verifies every request independently of the engine's
// signer, refuses a mismatch with an S3-style 403 and records each request.
//
// Use S3ServerTest as the fixture: one server per test suite, a fresh bucket per test.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class QProcess;

namespace testsupport {

// One request as the check saw it, before any change it made for forwarding.
struct S3RecordedRequest {
  QString method;
  QString url;                      // request target: path and query, as sent
  QMap<QString, QString> headers;   // lower-case names; repeated headers joined with ","
  QByteArray body;
  QString refused;                  // the S3 error code of a refusal; empty when forwarded
  int status = 0;                   // the status the client received
  QString forwardedUrl;             // the target handed to s3rver (max-keys may be added)
};

class S3TestServer {
 public:
  S3TestServer();
  ~S3TestServer();  // stops the server
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  // Starts node on a free loopback port and waits until it listens. False on failure, with the
  // reason (and the server's own output) in *error.
  bool start(QString* error);
  // Stops the server by its pid; idempotent.
  void stop();
  bool running() const { return port_ > 0; }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing "/".
  QString endpoint() const;
  // "http://127.0.0.1:<port>/<bucket>": a path-style drive URL.
  QString bucketUrl(const QString& bucket) const { return endpoint() + QLatin1Char('/') + bucket; }
  // "http://<bucket>.s3.localhost:<port>": a drive URL whose host names the bucket (libcurl
  // resolves every "*.localhost" name to the loopback address).
  QString virtualHostUrl(const QString& bucket) const {
    return QStringLiteral("http://%1.s3.localhost:%2").arg(bucket).arg(port_);
  }

  // The only key pair the check accepts, and its region.
  static QString accessKey() { return QStringLiteral("TARVELINTESTKEY"); }
  static QString secretKey() { return QStringLiteral("tarvelin/test+Secret0123456789abcdefXYZ"); }
  static QString region() { return QStringLiteral("us-east-1"); }

  // Administration that bypasses the check (and is not recorded). True on success.
  bool createBucket(const QString& bucket);
  bool putObject(const QString& bucket, const QString& key, const QByteArray& data);
  // The object's bytes; false when it does not exist or the request failed.
  bool getObject(const QString& bucket, const QString& key, QByteArray* data);
  bool objectExists(const QString& bucket, const QString& key);
  // Caps the page size of every later bucket listing at n keys (0: no cap).
  bool setListMaxKeys(int n);

  // Every checked request since the last clearRequests, oldest first.
  std::vector<S3RecordedRequest> requests() const;
  void clearRequests();

  // A raw HTTP/1.1 exchange with the server (no signing); the status, or -1 when it failed.
  int rawRequest(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                 QByteArray* replyBody, const QList<QByteArray>& extraHeaders = {});

 private:
  std::unique_ptr<QProcess> process_;
  QString dir_;
  int port_ = 0;
  long long pid_ = 0;
};

// One server for the whole suite; each test gets an empty bucket of its own and an empty record.
class S3ServerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;

  static S3TestServer& server() { return *server_; }
  // The test's bucket: created in SetUp, named after the test.
  const QString& bucket() const { return bucket_; }

 private:
  static S3TestServer* server_;
  static QString startError_;
  QString bucket_;
};

}  // namespace testsupport
