#include "fileaccess/CurlFunctions.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

#include <cstdlib>

#include "platform/LoadedLibrary.h"
#include "platform/Settings.h"

namespace {

QMutex& loaderMutex() {
  static QMutex m;
  return m;
}

template <typename F>
bool take(const LoadedLibrary& lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(lib.symbol(name));
  return *out != nullptr;
}

// The extra CA file: the environment names one for this process, else the installation's
// setting; empty when neither does.
QByteArray caBundle() {
  const char* env = std::getenv("TARVELIN_CA_BUNDLE");
  if (env && *env) return QByteArray(env);
  return Settings::value(QStringLiteral("caBundle")).toLocal8Bit();
}

}  // namespace

CurlFunctions& curlFunctions() {
  static CurlFunctions table;
  return table;
}

bool loadCurl(CurlFunctions& table, const char* libraryName) {
  QMutexLocker lock(&loaderMutex());
  if (table.easyInit) return false;
  LoadedLibrary lib;
  if (!lib.load(QString::fromLocal8Bit(libraryName))) return true;
  CurlFunctions loaded;
  CURLcode (*globalInit)(long) = nullptr;
  const bool complete = take(lib, "curl_easy_init", &loaded.easyInit) &&
                        take(lib, "curl_easy_setopt", &loaded.easySetopt) &&
                        take(lib, "curl_easy_perform", &loaded.easyPerform) &&
                        take(lib, "curl_easy_cleanup", &loaded.easyCleanup) &&
                        take(lib, "curl_slist_append", &loaded.slistAppend) &&
                        take(lib, "curl_slist_free_all", &loaded.slistFreeAll) &&
                        take(lib, "curl_easy_reset", &loaded.easyReset) &&
                        take(lib, "curl_easy_getinfo", &loaded.easyGetinfo) &&
                        take(lib, "curl_global_init", &globalInit);
  // A library without every entry point is unloaded when lib goes out of scope.
  if (!complete) return true;
  if (globalInit(CURL_GLOBAL_ALL) != CURLE_OK) return true;
  // Entry points stay valid for the rest of the process: the library is never unloaded.
  lib.release();
  // The first entry says "loaded": it is written last.
  CURL* (*easyInit)() = loaded.easyInit;
  loaded.easyInit = nullptr;
  table = loaded;
  table.easyInit = easyInit;
  return false;
}

bool setCurlSessionOptions(const CurlFunctions& table, CURL* session, long totalTimeoutSeconds) {
  if (!table.easySetopt || !session) return true;
  auto set = table.easySetopt;
  bool failed = false;
  failed |= set(session, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)) != CURLE_OK;
  failed |= set(session, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK;
  failed |= set(session, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK;
  // Option 321: a library older than 7.87 lacks it, which costs only speed.
  set(session, CURLoption(321), 604800L);
  const QByteArray ca = caBundle();
  // libcurl copies string options, so the local text may go away afterwards.
  if (!ca.isEmpty()) failed |= set(session, CURLOPT_CAINFO, ca.constData()) != CURLE_OK;
  // A signed request must go to the host it names and nowhere else: no redirects, and no
  // protocol other than http and https even if a URL asks for one.
  failed |= set(session, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK;
  if (set(session, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    failed |= set(session, CURLoption(181) /* CURLOPT_PROTOCOLS */,
                  long(CURLPROTO_HTTP | CURLPROTO_HTTPS)) != CURLE_OK;
  }
  if (set(session, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    failed |= set(session, CURLoption(182) /* CURLOPT_REDIR_PROTOCOLS */,
                  long(CURLPROTO_HTTP | CURLPROTO_HTTPS)) != CURLE_OK;
  }
  failed |= set(session, CURLOPT_CONNECTTIMEOUT, kCurlConnectTimeoutSeconds) != CURLE_OK;
  // Timeouts must not use signals: requests run on many threads.
  failed |= set(session, CURLOPT_NOSIGNAL, 1L) != CURLE_OK;
  if (totalTimeoutSeconds > 0) failed |= set(session, CURLOPT_TIMEOUT, totalTimeoutSeconds) != CURLE_OK;
  return failed;
}

long curlResponseCode(const CurlFunctions& table, CURL* session) {
  if (!table.easyGetinfo || !session) return 0;
  long code = 0;
  if (table.easyGetinfo(session, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}
