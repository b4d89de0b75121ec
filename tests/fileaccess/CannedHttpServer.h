#pragma once
// A loopback HTTP server that answers each connection with the next of a list of fixed
// replies, for the replies a real S3 server does not give on request (a range it ignored, a
// 200 with an error document). It records the head of every request.

#include <QByteArray>
#include <QString>

#include <mutex>
#include <thread>
#include <vector>

class S3DriveConfig;

namespace testsupport {

class CannedHttpServer {
 public:
  // Each reply is a whole HTTP response; the connection is closed after it.
  explicit CannedHttpServer(std::vector<QByteArray> replies);
  ~CannedHttpServer();  // stops serving and joins its thread
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<bucket>".
  QByteArray bucketUrl(const char* bucket) const;
  // The requests received so far: head and body as sent.
  std::vector<QByteArray> requests() const;

  // A loopback port on which nothing listens, kept so while the program runs.
  static int closedPort();

 private:
  void serve();

  std::vector<QByteArray> replies_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<QByteArray> requests_;
  std::thread thread_;
};

// Points drive at url (a canned server's bucket, or a closed port) with a made-up key pair,
// which canned replies do not check.
void useCannedDrive(S3DriveConfig& drive, const QString& url);
// The same for the bucket "b" of a canned server.
void useCannedDrive(S3DriveConfig& drive, const CannedHttpServer& server);

}  // namespace testsupport
