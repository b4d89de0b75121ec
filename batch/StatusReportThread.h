#pragma once
// The status-report thread of a console run: once a turn (a second) it looks at the run's
// progress and, when something changed or after more than 15 silent turns, sends a JSON body
// by HTTP PUT to the URL of the console's "-a" option.
//
// Ownership. The thread object belongs to its TarvelinBatchEngine (owner), which must outlive
// it. It owns curlHandle once the console has put one there, and the header list it adds.
//
// Threads. The turn's body is built while the owner's etlLock is held and sent after it is
// given back, so a receiver that never answers cannot keep the end of the run waiting on the
// lock; every request has a connect timeout and a total timeout. One handle is never used by
// two threads: the end of the run first stops this thread and waits for it, and only then
// takes the handle for the final report (takeHandle).

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

#include <curl/curl.h>

class TarvelinBatchEngine;

class StatusReportThread : public QThread {
 public:
  explicit StatusReportThread(TarvelinBatchEngine* owner);
  // Stops and waits for the thread, then frees the handle and the header list.
  ~StatusReportThread() override;
  StatusReportThread(const StatusReportThread&) = delete;
  StatusReportThread& operator=(const StatusReportThread&) = delete;

  // The loop of turns; ends when the owner's etl is null, when stop() was asked, or after a
  // request failed (silently: the run goes on).
  void run() override;

  // Asks the loop to end and wakes it from its sleep. The loop ends at once unless a request
  // is on its way, which ends within the request timeout.
  void requestStop();
  // requestStop, then waits for the thread for at most the request timeout and a margin.
  // True when the thread is not running any more (so the handle is free).
  bool stopAndWait();
  // Forgets an earlier stop request; called before the thread is started.
  void clearStopRequest() { stopRequested_ = false; }

  // Gives a new handle the settings of every status request: the common session settings
  // (TLS verification, CA bundle, http and https only, no redirects, connect timeout), the
  // total timeout, the URL, upload by PUT through curlReadCallback, and HTTP errors reported
  // as failures. True on failure.
  static bool configureHandle(CURL* handle, const QByteArray& utf8Url);

  // Takes the handle out of the thread object; the caller then owns it (and must not give it
  // to a running thread). Null when there is none.
  CURL* takeHandle();

  // Sends one body with handle (configured by configureHandle). True on failure (curl error,
  // timeout, or an answer other than 2xx: a redirect is not a delivery).
  bool sendReport(CURL* handle, const QByteArray& body);

  // ---- Report bodies ----
  // {"global":%5.2f,"time":%lli,"status":"R","details":{"id":[ids],"progress":[progress]}}
  static QByteArray detailedReport(double globalPercent, int64_t seconds, const QByteArray& ids,
                                   const QByteArray& progress);
  // {"global":%5.2f,"time":%lli,"status":"R"}
  static QByteArray heartbeatReport(double globalPercent, int64_t seconds);
  // {"global":100,"time":<seconds>,"status":"C"}
  static QByteArray finalReport(int64_t seconds);
  // A completion in 0..1 as it appears in the progress list: percent, "g" with 3 digits.
  static QByteArray completionText(double completion);
  // A row count as it appears in the progress list: its exact decimal value.
  static QByteArray rowCountText(uint64_t rows);

  // ---- Timing: the defaults serve real runs; tests shorten them ----
  // Milliseconds between turns (default 1000).
  static void setTurnMilliseconds(int ms);
  static int turnMilliseconds();
  // Total time one status request may take, in milliseconds (default 30000).
  static void setRequestTimeoutMilliseconds(long ms);
  static long requestTimeoutMilliseconds();

  // libcurl's upload callback: copies at most size * nitems bytes of the body still to send.
  static size_t curlReadCallback(char* buffer, size_t size, size_t nitems, void* userdata);

  // ---- Data, in this order ----
  CURL* curlHandle = nullptr;   // null: no reports
  int64_t seconds = 0;          // turns so far
  int64_t lastReportSecond = 0; // seconds at the last report sent
  QVector<double> lastValues;   // one per action; the value last sent
  TarvelinBatchEngine* owner;   // not owned

 private:
  // Sleeps one turn; false when a stop was asked.
  bool sleepTurn();
  // Adds the content type and TCP no-delay to the handle once.
  void prepareHandle(CURL* handle);

  std::atomic<bool> stopRequested_{false};
  QMutex sleepMutex_;
  QWaitCondition wake_;
  curl_slist* headers_ = nullptr;  // owned
};
