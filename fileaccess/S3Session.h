#pragma once
// One HTTP session with the S3 drive, and the exchange of one request on it. A session is
// made lazily on its first request and ended by end() or the destructor; it belongs to one
// stream or facade object and is used by one thread at a time.
//
// Every exchange starts from a reset session with the system's session settings, so that no
// option of an earlier request leaks into the next one. Nothing is retried.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

#include "fileaccess/CurlFunctions.h"

// What to send. The pointers must stay valid during perform().
struct S3Request {
  const char* method = "GET";   // GET, HEAD, PUT, POST or DELETE
  QByteArray url;
  QList<QByteArray> headers;    // "name:value" lines, sent in this order
  // PUT and POST send a body, made of two pieces sent one after the other (either may be
  // empty); its length is announced.
  const char* piece1 = nullptr;
  uint64_t length1 = 0;
  const char* piece2 = nullptr;
  uint64_t length2 = 0;
  // A ranged GET delivers the object's bytes straight into the caller's buffer, but only from
  // a reply that really holds them: 206 with a Content-Range that starts at rangeFirst, or 200
  // (the whole object) when rangeFirst is 0. Any other reply body is kept as an error text.
  // A reply longer than the buffer is cut where the buffer is full.
  char* deliverTo = nullptr;
  uint64_t deliverRoom = 0;
  int64_t rangeFirst = 0;
  // How many bytes of a reply body that is not delivered are kept; -1 keeps all, up to a
  // bound far above any real reply kept whole: a longer body stops the transfer (tooLarge).
  int keepBody = -1;
};

// What came back.
struct S3Reply {
  CURLcode code = CURLE_OK;  // the transfer's result
  int status = 0;            // HTTP status of the final reply; 0 when none arrived
  QByteArray headers;        // header lines of the final reply, as received
  QByteArray body;           // the reply body that was not delivered (up to keepBody bytes)
  bool delivering = false;   // the body went to the caller's buffer
  uint64_t delivered = 0;    // bytes placed in the caller's buffer
  bool bufferFull = false;   // the delivery stopped the transfer because the buffer was full
  bool tooLarge = false;     // a body kept whole passed the bound and stopped the transfer
  QByteArray curlError;      // libcurl's description of a failed transfer

  // Value of the first header of that name (any case), trimmed; null when absent.
  QByteArray header(const char* name) const;
  // The transfer completed with status 200 and its body is no S3 error document.
  bool isOk200() const;
  // The reason of a failure for a log line: libcurl's error, else the reply body, else the
  // status line.
  QString describe() const;
};

class S3Session {
 public:
  S3Session() = default;
  ~S3Session() { end(); }
  S3Session(const S3Session&) = delete;
  S3Session& operator=(const S3Session&) = delete;

  // Loads the HTTP client library when needed and makes the session. False, after logging
  // "ERROR loading curl engine", when the library cannot be loaded or the session made.
  bool ready();
  // Ends the session; a later ready() makes a new one.
  void end();
  bool isOpen() const { return handle_ != nullptr; }

  // Sends one request on the session, which ready() must have made.
  S3Reply perform(const S3Request& request);

 private:
  CURL* handle_ = nullptr;
};
