/*
 * Plays a fixed list of HTTP replies to clients on the loopback interface. The constructor opens a
 * listener on a port chosen by the system and starts one thread, which takes one connection per
 * reply, reads the request, stores it, sends the reply and closes. The stored requests are the
 * state shared with the test's thread and are guarded by the mutex. The thread ends when the
 * replies are used up, when no client comes in time, or when the destructor shuts the listener
 * down.
 */
#include "tests/fileaccess/CannedHttpServer.h"

#include <QList>

#include "fileaccess/S3DriveConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// The port in addr stays 0, which lets the system pick a free one; getsockname then reads back
// which it was. On failure the result is -1 and *port is left as it was.
int listenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads one request (head and a body of its Content-Length); empty when the peer went away.
QByteArray readRequest(int fd) {
  QByteArray in;
  char buf[65536];
  int headEnd = -1;
  long long want = -1;
  for (;;) {
    // The 4 is the blank line that ends the head. With headEnd at 100 and a Content-Length of 5
    // the request is complete at 109 bytes.
    if (headEnd >= 0 && in.size() >= headEnd + 4 + want) return in;
    pollfd p{fd, POLLIN, 0};
    // After ten seconds of silence, or when the peer closes, the caller gets whatever has arrived,
    // which may be part of a request.
    if (::poll(&p, 1, 10000) <= 0) return in;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, int(n));
    if (headEnd < 0) {
      // Searches from the start again, so an end of head split over two recv calls is still found.
      headEnd = in.indexOf("\r\n\r\n");
      if (headEnd >= 0) {
        want = 0;
        for (const QByteArray& line : in.left(headEnd).split('\n')) {
          // 15 is the length of "content-length:". Trimming also drops the '\r' that splitting at
          // '\n' leaves. Without this header want stays 0 and the request ends with its head.
          if (line.toLower().startsWith("content-length:")) want = line.mid(15).trimmed().toLongLong();
        }
      }
    }
  }
}

}  // namespace

// The thread starts after the port is known. If listening failed there is no thread and port()
// stays 0.
CannedHttpServer::CannedHttpServer(std::vector<QByteArray> replies) : replies_(std::move(replies)) {
  listener_ = listenOnLoopback(&port_);
  if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

// The shutdown wakes a thread waiting for a connection, which then leaves serve(). The descriptor
// is closed only after the join, so its number cannot be reused while the thread still holds it.
CannedHttpServer::~CannedHttpServer() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

QByteArray CannedHttpServer::bucketUrl(const char* bucket) const {
  return "http://127.0.0.1:" + QByteArray::number(port_) + '/' + bucket;
}

std::vector<QByteArray> CannedHttpServer::requests() const {
  // The result is copied under the lock, because serve() may be adding to the list at the same
  // moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int CannedHttpServer::closedPort() {
  // A socket bound to the port but never listening: connections to it are refused, and as the
  // port stays taken for the life of the program, no server started meanwhile by another test
  // can be given it.
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return 0;
    }
    return int(ntohs(addr.sin_port));
  }();
  return port;
}

void CannedHttpServer::serve() {
  for (const QByteArray& reply : replies_) {
    pollfd p{listener_, POLLIN, 0};
    // Bounds the wait, so a client that connects fewer times than there are replies does not keep
    // the thread for good.
    if (::poll(&p, 1, 20000) <= 0 || !(p.revents & POLLIN)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // This limit also ends the draining loop below when the client keeps its side open.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const QByteArray request = readRequest(fd);
    {
      // The request is stored before the reply goes out, so a client that has its reply can
      // already find its request in requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    qint64 sent = 0;
    while (sent < reply.size()) {
      // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that
      // left early into an error result instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(fd, reply.constData() + sent, size_t(reply.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Reads what the client still sends until it closes. Closing a socket with unread input can
    // reset the connection and cost the client the end of the reply.
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  }
}

void useCannedDrive(S3DriveConfig& drive, const QString& url) {
  drive.setUrl(url);
  drive.region = "us-east-1";
  drive.login = "K";
  drive.password = "S";
}

void useCannedDrive(S3DriveConfig& drive, const CannedHttpServer& server) {
  useCannedDrive(drive, QString::fromLatin1(server.bucketUrl("b")));
}

}  // namespace testsupport
