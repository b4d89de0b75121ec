#pragma once
// The HTTP client library (libcurl), loaded at run time. One process-wide table of its entry
// points serves the S3 streams, the file-system facade and the status reports.
//
// The table is filled only under the loader's mutex and only while empty, and it is never
// emptied once filled. Call loadCurl before using a table on a thread: once the library is
// loaded it returns at once, and taking its mutex orders the table's writes before the use.

#include <curl/curl.h>

struct CurlFunctions {
  CURL* (*easyInit)() = nullptr;  // null: the library is not loaded
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
  void (*easyReset)(CURL*) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
};

// The system name of the library: the one the distribution installs, found by the loader.
constexpr const char kCurlLibraryName[] = "libcurl.so.4";

// The table the whole process shares.
CurlFunctions& curlFunctions();

// Loads the library into table when it is still empty; true on failure. A failure leaves the
// table empty, so the next call tries again; the caller logs the failure. libraryName is for
// tests; everything else loads kCurlLibraryName.
bool loadCurl(CurlFunctions& table, const char* libraryName = kCurlLibraryName);

// Seconds a connection attempt may take before the request fails.
constexpr long kCurlConnectTimeoutSeconds = 30;

// Gives a new or reset session the settings every request of the system uses: HTTP/1.1, TLS
// peer and host verification on (with the CA file of the setting "caBundle" or of the
// environment variable TARVELIN_CA_BUNDLE, when one is named), the CA cache kept a week, only
// http and https, no redirects, a connect timeout, no signals; and, when totalTimeoutSeconds
// is above 0, a limit on the whole exchange. True on failure (a setting the library refused).
bool setCurlSessionOptions(const CurlFunctions& table, CURL* session, long totalTimeoutSeconds = 0);

// The HTTP status of the session's last answer, or 0 when it has none (or the library is not
// loaded). Only a 2xx answer means that a request was delivered.
long curlResponseCode(const CurlFunctions& table, CURL* session);
