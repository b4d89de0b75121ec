/*
 * Runs a node script as a local S3 server for tests, talks to it over plain loopback sockets and
 * reads back the requests it recorded. Starting yields a port through a ready file, and the
 * bucket, object and control calls all go through one raw HTTP helper that needs that port. The
 * request log in the server's directory is shared: the script gets its path, and the readers here
 * parse or empty it. The fixture keeps one server per test suite and gives each test a new bucket
 * and an emptied log.
 */
#include "tests/common/S3TestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/common/TestSupport.h"

namespace testsupport {

namespace {

const char* const kScript = TARVELIN_SOURCE_DIR "/tests/tools/s3server.js";
const char* const kModules = TARVELIN_BINARY_DIR "/npm/node_modules";

// Slashes stay literal so that a key keeps its path form, while other reserved characters are
// escaped: "a b/c%" becomes "a%20b/c%25".
QByteArray encodeKey(const QString& key) { return QUrl::toPercentEncoding(key, "/"); }

}  // namespace

S3TestServer::S3TestServer() = default;

S3TestServer::~S3TestServer() { stop(); }

QString S3TestServer::endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

// Does nothing if the server already runs. On failure it returns false with the reason in error,
// which must not be null, and leaves no process behind, so a later call can try again.
bool S3TestServer::start(QString* error) {
  if (running()) return true;
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) {
    *error = QStringLiteral("node is not installed");
    return false;
  }
  if (!QFileInfo::exists(QString::fromUtf8(kModules) + QStringLiteral("/s3rver"))) {
    *error = QStringLiteral("s3rver is not installed in %1: run scripts/test (or rebuild, which installs "
                            "tests/tools/package.json with npm)").arg(QString::fromUtf8(kModules));
    return false;
  }
  dir_ = makeTempDir(QStringLiteral("s3server"));
  QDir().mkpath(dir_ + QStringLiteral("/store"));
  const QString ready = dir_ + QStringLiteral("/ready.json");
  const QString log = dir_ + QStringLiteral("/server.log");
  // The wait below ends as soon as this file exists, so one left from an earlier start would be
  // taken for the new server's answer.
  QFile::remove(ready);
  // Opening with Truncate is enough to leave an empty log; the temporary closes the file at the
  // end of the statement.
  QFile(dir_ + QStringLiteral("/requests.jsonl")).open(QIODevice::WriteOnly | QIODevice::Truncate);

  process_ = std::make_unique<QProcess>();
  process_->setStandardOutputFile(log);
  // Both streams go to one file, so the second is opened for appending and does not wipe the
  // first.
  process_->setStandardErrorFile(log, QIODevice::Append);
  // Continuation tokens of s3rver use a cipher that OpenSSL 3 keeps in its legacy provider.
  process_->start(node, {QStringLiteral("--openssl-legacy-provider"), QString::fromUtf8(kScript),
                         QStringLiteral("--dir"), dir_ + QStringLiteral("/store"),
                         QStringLiteral("--ready"), ready,
                         QStringLiteral("--record"), dir_ + QStringLiteral("/requests.jsonl"),
                         QStringLiteral("--access-key"), accessKey(),
                         QStringLiteral("--secret"), secretKey(),
                         QStringLiteral("--region"), region(),
                         QStringLiteral("--modules"), QString::fromUtf8(kModules),
                         QStringLiteral("--parent-pid"), QString::number(getpid())});
  if (!process_->waitForStarted(10000)) {
    *error = QStringLiteral("node did not start: ") + process_->errorString();
    process_.reset();
    return false;
  }
  pid_ = process_->processId();
  QElapsedTimer timer;
  timer.start();
  // Polls every 20 ms for at most about 30 seconds. The server's log goes into the error message,
  // as it is the best clue to a failed start.
  while (!QFileInfo::exists(ready)) {
    if (process_->state() == QProcess::NotRunning || timer.elapsed() > 30000) {
      *error = QStringLiteral("the S3 test server did not come up: ") + QString::fromUtf8(readFile(log));
      stop();
      return false;
    }
    QThread::msleep(20);
  }
  // Text that does not parse gives an empty object, hence port 0, which is treated as a failed
  // start.
  const QJsonObject o = QJsonDocument::fromJson(readFile(ready)).object();
  port_ = o.value(QStringLiteral("port")).toInt();
  if (port_ <= 0) {
    *error = QStringLiteral("the S3 test server wrote no port");
    stop();
    return false;
  }
  return true;
}

// Asks the process to end, waits up to 5 seconds, then kills it. Without a process it returns at
// once, so the destructor may call it after an earlier stop or a failed start.
void S3TestServer::stop() {
  if (!process_) return;
  if (pid_ > 0 && process_->state() != QProcess::NotRunning) {
    ::kill(pid_t(pid_), SIGTERM);
    if (!process_->waitForFinished(5000)) {
      ::kill(pid_t(pid_), SIGKILL);
      process_->waitForFinished(5000);
    }
  }
  process_.reset();
  pid_ = 0;
  port_ = 0;
}

// Returns the HTTP status, or -1 if there is no server, a socket call fails or the reply is
// malformed. The target goes into the request line as given, so callers must encode it first;
// replyBody may be null and is set only when a reply was understood.
int S3TestServer::rawRequest(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                             QByteArray* replyBody, const QList<QByteArray>& extraHeaders) {
  if (!running()) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Limits each blocking send or receive to 20 seconds, so a silent server makes the call fail
  // instead of hanging the test.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The receive loop below reads until the server closes the connection and ignores any reply
  // length, so "Connection: close" is essential.
  QByteArray req = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) +
                   "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
  // Extra headers are whole "Name: value" lines without a line ending, which is added here.
  for (const QByteArray& h : extraHeaders) req += h + "\r\n";
  req += "\r\n" + body;
  qint64 sent = 0;
  while (sent < req.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = ::send(fd, req.constData() + sent, size_t(req.size() - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    sent += n;
  }
  QByteArray reply;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    reply.append(buf, int(n));
  }
  ::close(fd);
  const int headerEnd = reply.indexOf("\r\n\r\n");
  if (!reply.startsWith("HTTP/1.1 ") || headerEnd < 0) return -1;
  if (replyBody) *replyBody = reply.mid(headerEnd + 4);
  // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 404 Not Found" the three characters from
  // there give 404.
  return reply.mid(9, 3).toInt();
}

bool S3TestServer::createBucket(const QString& bucket) {
  return rawRequest("PUT", "/__admin/" + encodeKey(bucket), QByteArray(), nullptr) == 200;
}

bool S3TestServer::putObject(const QString& bucket, const QString& key, const QByteArray& data) {
  return rawRequest("PUT", "/__admin/" + encodeKey(bucket) + '/' + encodeKey(key), data, nullptr) == 200;
}

bool S3TestServer::getObject(const QString& bucket, const QString& key, QByteArray* data) {
  return rawRequest("GET", "/__admin/" + encodeKey(bucket) + '/' + encodeKey(key), QByteArray(), data) == 200;
}

// False also covers a request that failed, since -1 is not 200 either.
bool S3TestServer::objectExists(const QString& bucket, const QString& key) {
  return rawRequest("HEAD", "/__admin/" + encodeKey(bucket) + '/' + encodeKey(key), QByteArray(), nullptr) == 200;
}

bool S3TestServer::setListMaxKeys(int n) {
  return rawRequest("PUT", "/__control/max-keys?value=" + QByteArray::number(n), QByteArray(), nullptr) == 200;
}

// Reads one JSON object per line, in file order. Bodies are stored as base64 so that binary data
// survives in a text file; absent fields become empty strings or 0.
std::vector<S3RecordedRequest> S3TestServer::requests() const {
  std::vector<S3RecordedRequest> out;
  const QByteArray all = readFile(dir_ + QStringLiteral("/requests.jsonl"));
  for (const QByteArray& line : all.split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    S3RecordedRequest r;
    r.method = o.value(QStringLiteral("method")).toString();
    r.url = o.value(QStringLiteral("url")).toString();
    const QJsonObject h = o.value(QStringLiteral("headers")).toObject();
    for (auto it = h.begin(); it != h.end(); ++it) r.headers.insert(it.key(), it.value().toString());
    r.body = QByteArray::fromBase64(o.value(QStringLiteral("body")).toString().toLatin1());
    r.refused = o.value(QStringLiteral("refused")).toString();
    r.status = o.value(QStringLiteral("status")).toInt();
    r.forwardedUrl = o.value(QStringLiteral("forwardedUrl")).toString();
    out.push_back(r);
  }
  return out;
}

void S3TestServer::clearRequests() {
  QFile(dir_ + QStringLiteral("/requests.jsonl")).open(QIODevice::WriteOnly | QIODevice::Truncate);
}

S3TestServer* S3ServerTest::server_ = nullptr;
QString S3ServerTest::startError_;

// A failed start is only remembered here; the per-test set-up reports it, so each test of the
// suite fails with the reason.
void S3ServerTest::SetUpTestSuite() {
  server_ = new S3TestServer;
  startError_.clear();
  if (!server_->start(&startError_) && startError_.isEmpty()) startError_ = QStringLiteral("unknown failure");
}

void S3ServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void S3ServerTest::SetUp() {
  ASSERT_TRUE(server_->running()) << startError_.toStdString();
  // Lives as long as the test program, so two tests whose cleaned names are equal still get
  // different buckets.
  static int counter = 0;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  QString name = QString::fromUtf8(info->name()).toLower();
  QString clean;
  // Replaces whatever is not an ASCII letter or digit, such as the slash in a parameterized name:
  // "Reads/0" as the third test gives "t3-reads-0". The cut to 50 characters below leaves room for
  // the counter within the 63 allowed.
  for (QChar c : name) clean += (c.isLetterOrNumber() && c.unicode() < 128) ? c : QLatin1Char('-');
  // Bucket names: 3 to 63 lower-case letters, digits and hyphens.
  bucket_ = QStringLiteral("t%1-%2").arg(++counter).arg(clean.left(50));
  while (bucket_.endsWith(QLatin1Char('-'))) bucket_.chop(1);
  ASSERT_TRUE(server_->createBucket(bucket_)) << bucket_.toStdString();
  // Sets the value again for each test, so a limit chosen by an earlier test does not carry over.
  server_->setListMaxKeys(0);
  // Comes last so that nothing the set-up requests left in the log is counted as the test's own.
  server_->clearRequests();
}

}  // namespace testsupport
