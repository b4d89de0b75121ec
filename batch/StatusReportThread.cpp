#include "batch/StatusReportThread.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "batch/TarvelinBatchEngine.h"
#include "fileaccess/CurlFunctions.h"

namespace {

std::atomic<int> turnMs{1000};
std::atomic<long> requestTimeoutMs{30000};

// The part of a body still to upload.
struct UploadCursor {
  const char* next;
  size_t left;
};

// "global" as %5.2f: a progress that is not a number would make the body invalid JSON, so it
// counts as unknown (-1).
QByteArray globalText(double globalPercent) {
  if (!std::isfinite(globalPercent)) globalPercent = -100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%5.2f", globalPercent);
  return QByteArray(buf);
}

}  // namespace

StatusReportThread::StatusReportThread(TarvelinBatchEngine* owner) : owner(owner) {}

StatusReportThread::~StatusReportThread() {
  if (!stopAndWait()) wait();  // the request's own timeout ends it
  if (curlHandle != nullptr && curlFunctions().easyCleanup) curlFunctions().easyCleanup(curlHandle);
  curlHandle = nullptr;
  if (headers_ != nullptr && curlFunctions().slistFreeAll) curlFunctions().slistFreeAll(headers_);
  headers_ = nullptr;
}

void StatusReportThread::setTurnMilliseconds(int ms) { turnMs = std::max(1, ms); }
int StatusReportThread::turnMilliseconds() { return turnMs.load(); }
void StatusReportThread::setRequestTimeoutMilliseconds(long ms) { requestTimeoutMs = std::max(1L, ms); }
long StatusReportThread::requestTimeoutMilliseconds() { return requestTimeoutMs.load(); }

void StatusReportThread::requestStop() {
  QMutexLocker lock(&sleepMutex_);
  stopRequested_ = true;
  wake_.wakeAll();
}

bool StatusReportThread::stopAndWait() {
  requestStop();
  return wait(static_cast<unsigned long>(requestTimeoutMilliseconds()) + 5000UL);
}

bool StatusReportThread::sleepTurn() {
  QMutexLocker lock(&sleepMutex_);
  if (stopRequested_) return false;
  wake_.wait(&sleepMutex_, static_cast<unsigned long>(turnMilliseconds()));
  return !stopRequested_;
}

CURL* StatusReportThread::takeHandle() {
  CURL* h = curlHandle;
  curlHandle = nullptr;
  return h;
}

size_t StatusReportThread::curlReadCallback(char* buffer, size_t size, size_t nitems, void* userdata) {
  UploadCursor* cursor = static_cast<UploadCursor*>(userdata);
  if (cursor == nullptr || size == 0) return 0;
  const size_t n = std::min(cursor->left, size * nitems);
  if (n != 0) std::memcpy(buffer, cursor->next, n);
  cursor->next += n;
  cursor->left -= n;
  return n;
}

bool StatusReportThread::configureHandle(CURL* handle, const QByteArray& utf8Url) {
  CurlFunctions& f = curlFunctions();
  if (handle == nullptr || f.easySetopt == nullptr) return true;
  bool failed = setCurlSessionOptions(f, handle);
  failed |= f.easySetopt(handle, CURLOPT_URL, utf8Url.constData()) != CURLE_OK;
  failed |= f.easySetopt(handle, CURLOPT_UPLOAD, 1L) != CURLE_OK;
  failed |= f.easySetopt(handle, CURLOPT_READFUNCTION, &StatusReportThread::curlReadCallback) != CURLE_OK;
  return failed;
}

void StatusReportThread::prepareHandle(CURL* handle) {
  CurlFunctions& f = curlFunctions();
  if (headers_ == nullptr) headers_ = f.slistAppend(nullptr, "Content-Type: application/json");
  f.easySetopt(handle, CURLOPT_HTTPHEADER, headers_);
  f.easySetopt(handle, CURLOPT_TCP_NODELAY, 1L);
  // Set on every request, whoever configured the handle: a receiver that accepts and never
  // answers must not hold the end of the run for longer than this.
  const long total = requestTimeoutMilliseconds();
  f.easySetopt(handle, CURLOPT_TIMEOUT_MS, total);
  f.easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min(total, kCurlConnectTimeoutSeconds * 1000L));
  f.easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A refusal by the receiver (4xx, 5xx) counts as a failed request.
  f.easySetopt(handle, CURLOPT_FAILONERROR, 1L);
  f.easySetopt(handle, CURLOPT_UPLOAD, 1L);
  f.easySetopt(handle, CURLOPT_READFUNCTION, &StatusReportThread::curlReadCallback);
}

bool StatusReportThread::sendReport(CURL* handle, const QByteArray& body) {
  CurlFunctions& f = curlFunctions();
  if (handle == nullptr || loadCurl(f)) return true;
  prepareHandle(handle);
  UploadCursor cursor{body.constData(), size_t(body.size())};
  f.easySetopt(handle, CURLOPT_READDATA, &cursor);
  f.easySetopt(handle, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
  const CURLcode rc = f.easyPerform(handle);
  // The cursor dies with this call: the handle must not keep pointing at it.
  f.easySetopt(handle, CURLOPT_READDATA, static_cast<void*>(nullptr));
  if (rc != CURLE_OK) return true;
  // Redirects are not followed, so a 3xx answer (or none at all) means the report went nowhere.
  const long status = curlResponseCode(f, handle);
  return status < 200 || status > 299;
}

QByteArray StatusReportThread::detailedReport(double globalPercent, int64_t seconds, const QByteArray& ids,
                                              const QByteArray& progress) {
  QByteArray b;
  b.reserve(64 + ids.size() + progress.size());
  b += "{\"global\":";
  b += globalText(globalPercent);
  b += ",\"time\":";
  b += QByteArray::number(qlonglong(seconds));
  b += ",\"status\":\"R\",\"details\":{\"id\":[";
  b += ids;
  b += "],\"progress\":[";
  b += progress;
  b += "]}}";
  return b;
}

QByteArray StatusReportThread::heartbeatReport(double globalPercent, int64_t seconds) {
  return QByteArray("{\"global\":") + globalText(globalPercent) + ",\"time\":" +
         QByteArray::number(qlonglong(seconds)) + ",\"status\":\"R\"}";
}

QByteArray StatusReportThread::finalReport(int64_t seconds) {
  return QByteArray("{\"global\":100,\"time\":") + QByteArray::number(qlonglong(seconds)) + ",\"status\":\"C\"}";
}

QByteArray StatusReportThread::completionText(double completion) {
  // Qt's "g" with three significant digits; its exponents (1e-05) are valid JSON numbers.
  return QByteArray::number(completion * 100.0, 'g', 3);
}

QByteArray StatusReportThread::rowCountText(uint64_t rows) { return QByteArray::number(qulonglong(rows)); }

void StatusReportThread::run() {
  CURL* handle = curlHandle;
  if (handle == nullptr) return;
  // Written only here while the thread runs; the end of the run reads them after joining.
  lastValues.fill(-1.0, owner->actions.size());
  if (!sleepTurn()) return;
  for (;;) {
    owner->acquireEtlLock();
    if (owner->etl == nullptr) {
      owner->releaseEtlLock();
      return;
    }
    const QByteArray body = owner->statusTurnBody();
    owner->releaseEtlLock();
    // Sent outside the lock: the end of the run may delete etl meanwhile.
    if (!body.isEmpty() && sendReport(handle, body)) return;
    if (!sleepTurn()) return;
  }
}
