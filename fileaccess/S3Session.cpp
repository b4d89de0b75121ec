#include "fileaccess/S3Session.h"

#include <algorithm>
#include <cstring>

#include "foundation/MainUI.h"

namespace {

// A transfer that moves no byte for this long has stalled: it fails instead of waiting for
// ever.
constexpr long kStallSeconds = 300;
// A reply kept whole (a listing page, an upload id, a completion) is small; a server that
// sends more than this is not answering the request, and its bytes are not collected.
constexpr int kMaxWholeReplyBytes = 32 << 20;

struct Exchange {
  const S3Request* request;
  S3Reply* reply;
  uint64_t served = 0;    // body bytes handed to libcurl
  bool decided = false;   // whether the body is delivered has been decided
};

size_t onHeader(char* data, size_t size, size_t count, void* target) {
  Exchange* x = static_cast<Exchange*>(target);
  const size_t n = size * count;
  const QByteArray line(data, int(n));
  if (line.startsWith("HTTP/")) {
    // A new status line ("100 Continue" comes before the real one): only the final reply counts.
    x->reply->headers.clear();
    const int space = line.indexOf(' ');
    x->reply->status = space > 0 ? line.mid(space + 1, 3).toInt() : 0;
  }
  x->reply->headers += line;
  return n;
}

bool rangeReplyHoldsRequest(const S3Reply& reply, int64_t first) {
  if (reply.status == 200) return first == 0;
  if (reply.status != 206) return false;
  const QByteArray range = reply.header("content-range");
  return range.startsWith("bytes " + QByteArray::number(qlonglong(first)) + '-');
}

size_t onBody(char* data, size_t size, size_t count, void* target) {
  Exchange* x = static_cast<Exchange*>(target);
  S3Reply& reply = *x->reply;
  const S3Request& request = *x->request;
  const size_t n = size * count;
  if (request.deliverTo && !x->decided) {
    x->decided = true;
    reply.delivering = rangeReplyHoldsRequest(reply, request.rangeFirst);
  }
  if (reply.delivering) {
    const uint64_t room = request.deliverRoom - reply.delivered;
    const size_t take = size_t(std::min<uint64_t>(room, n));
    std::memcpy(request.deliverTo + reply.delivered, data, take);
    reply.delivered += take;
    if (take < n) {
      reply.bufferFull = true;
      return 0;  // stops the transfer: nothing may run past the caller's buffer
    }
    return n;
  }
  if (request.keepBody < 0) {
    if (n > size_t(kMaxWholeReplyBytes - reply.body.size())) {
      reply.tooLarge = true;
      return 0;  // stops the transfer
    }
    reply.body.append(data, int(n));
  } else if (reply.body.size() < request.keepBody) {
    reply.body.append(data, std::min(int(n), request.keepBody - reply.body.size()));
  }
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* target) {
  Exchange* x = static_cast<Exchange*>(target);
  const S3Request& r = *x->request;
  const size_t room = size * count;
  size_t given = 0;
  while (given < room) {
    const char* piece;
    uint64_t left;
    if (x->served < r.length1) {
      piece = r.piece1 + x->served;
      left = r.length1 - x->served;
    } else if (x->served < r.length1 + r.length2) {
      piece = r.piece2 + (x->served - r.length1);
      left = r.length1 + r.length2 - x->served;
    } else {
      break;
    }
    const size_t take = size_t(std::min<uint64_t>(left, room - given));
    std::memcpy(buffer + given, piece, take);
    given += take;
    x->served += take;
  }
  return given;
}

}  // namespace

QByteArray S3Reply::header(const char* name) const {
  const QByteArray wanted = QByteArray(name).toLower() + ':';
  for (const QByteArray& line : headers.split('\n')) {
    if (line.size() >= wanted.size() && line.left(wanted.size()).toLower() == wanted) {
      return line.mid(wanted.size()).trimmed();
    }
  }
  return QByteArray();
}

bool S3Reply::isOk200() const { return code == CURLE_OK && status == 200 && !body.contains("<Error>"); }

QString S3Reply::describe() const {
  if (code != CURLE_OK && !bufferFull) {
    return QStringLiteral("CURL error code %1: %2").arg(int(code)).arg(QString::fromUtf8(curlError));
  }
  if (!body.isEmpty()) return QString::fromUtf8(body);
  const int end = headers.indexOf('\n');
  const QByteArray statusLine = (end < 0 ? headers : headers.left(end)).trimmed();
  if (!statusLine.isEmpty()) return QString::fromUtf8(statusLine);
  return QStringLiteral("no reply");
}

bool S3Session::ready() {
  if (handle_) return true;
  CurlFunctions& f = curlFunctions();
  if (!loadCurl(f)) handle_ = f.easyInit();
  if (!handle_) {
    MainUI::addLog(MainUI::Error, QStringLiteral("ERROR loading curl engine"));
    return false;
  }
  return true;
}

void S3Session::end() {
  if (!handle_) return;
  curlFunctions().easyCleanup(handle_);
  handle_ = nullptr;
}

S3Reply S3Session::perform(const S3Request& request) {
  S3Reply reply;
  const CurlFunctions& f = curlFunctions();
  if (!handle_) {
    reply.code = CURLE_FAILED_INIT;
    reply.curlError = "no session";
    return reply;
  }
  f.easyReset(handle_);
  if (setCurlSessionOptions(f, handle_)) {
    reply.code = CURLE_FAILED_INIT;
    reply.curlError = "the session settings were refused";
    return reply;
  }
  Exchange x{&request, &reply};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  auto set = f.easySetopt;
  CURL* h = handle_;
  set(h, CURLOPT_ERRORBUFFER, errorBuffer);
  set(h, CURLOPT_URL, request.url.constData());
  // The path goes out exactly as it was signed: a key holding "." or ".." segments must not be
  // rewritten into another object's name.
  set(h, CURLOPT_PATH_AS_IS, 1L);
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  const QByteArray method(request.method);
  if (method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT" || method == "POST") {
    set(h, CURLOPT_UPLOAD, 1L);
    if (method != "PUT") set(h, CURLOPT_CUSTOMREQUEST, request.method);
    set(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.length1 + request.length2));
    set(h, CURLOPT_READFUNCTION, &onRead);
    set(h, CURLOPT_READDATA, &x);
  } else if (method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else {
    set(h, CURLOPT_CUSTOMREQUEST, request.method);
  }
  curl_slist* lines = nullptr;
  for (const QByteArray& line : request.headers) lines = f.slistAppend(lines, line.constData());
  // No "100 Continue" round trip before a body.
  lines = f.slistAppend(lines, "Expect:");
  set(h, CURLOPT_HTTPHEADER, lines);
  set(h, CURLOPT_HEADERFUNCTION, &onHeader);
  set(h, CURLOPT_HEADERDATA, &x);
  set(h, CURLOPT_WRITEFUNCTION, &onBody);
  set(h, CURLOPT_WRITEDATA, &x);
  reply.code = f.easyPerform(h);
  if (reply.code != CURLE_OK) reply.curlError = QByteArray(errorBuffer);
  if (reply.tooLarge) reply.curlError = "the reply is larger than " + QByteArray::number(kMaxWholeReplyBytes) + " bytes";
  // Nothing of this request may outlive it in the session.
  f.easyReset(h);
  f.slistFreeAll(lines);
  return reply;
}
