// Status reports: the bodies, the HTTPS trust rules, the thread's detailed, heartbeat and
// final reports against the recorder, and a receiver that never answers.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "batch/TarvelinBatchEngine.h"
#include "engine/core/ActionRunToFinishLine.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/RowProcessingServices.h"
#include "fileaccess/CurlFunctions.h"
#include "tests/common/TestSupport.h"
#include "tests/batch/BatchTestAccess.h"
#include "tests/batch/HttpsRecorder.h"
#include "tests/engine/core/EngineFakes.h"

namespace {

using batchtest::HttpsRecorder;
using batchtest::TestCA;

// A source whose completion the test moves while the status thread reads it.
class ProgressSource : public fakes::FakeSource {
 public:
  ProgressSource(XMLNode e, GlobalParameters* gp) : FakeSource(e, gp) {}
  float computeCompletion() override { return progress.load(); }
  std::atomic<float> progress{0.25f};
};

std::atomic<uint64_t> countedRows{0};
// From turn raisedFromTurn of the watched status thread on, the counter reads raisedRows. The
// thread asks for the count on its own turns, so the change lands on a known turn however late
// the test thread runs.
std::atomic<const StatusReportThread*> watchedThread{nullptr};
std::atomic<int64_t> raisedFromTurn{0};
std::atomic<uint64_t> raisedRows{0};
uint64_t countedRowsOf(ActionItem*) {
  const StatusReportThread* t = watchedThread.load();
  if (t != nullptr && t->seconds >= raisedFromTurn.load()) return raisedRows.load();
  return countedRows.load();
}

// Sets or clears TARVELIN_CA_BUNDLE while it lives.
class CABundle {
 public:
  explicit CABundle(const QString& file) {
    if (file.isEmpty())
      unsetenv("TARVELIN_CA_BUNDLE");
    else
      setenv("TARVELIN_CA_BUNDLE", file.toLocal8Bit().constData(), 1);
  }
  ~CABundle() { unsetenv("TARVELIN_CA_BUNDLE"); }
};

CURL* newStatusHandle(const QByteArray& url) {
  if (loadCurl(curlFunctions())) return nullptr;
  CURL* h = curlFunctions().easyInit();
  if (h != nullptr && StatusReportThread::configureHandle(h, url)) {
    curlFunctions().easyCleanup(h);
    return nullptr;
  }
  return h;
}

TEST(StatusBodies, BodiesAreTheSystemsJson) {
  EXPECT_EQ(StatusReportThread::detailedReport(25.0, 1, "1,7", "25,12345"),
            QByteArray("{\"global\":25.00,\"time\":1,\"status\":\"R\",\"details\":{\"id\":[1,7],\"progress\":[25,12345]}}"));
  // %5.2f pads small values with blanks.
  EXPECT_EQ(StatusReportThread::heartbeatReport(3.5, 17), QByteArray("{\"global\": 3.50,\"time\":17,\"status\":\"R\"}"));
  EXPECT_EQ(StatusReportThread::heartbeatReport(-100.0, 2), QByteArray("{\"global\":-100.00,\"time\":2,\"status\":\"R\"}"));
  EXPECT_EQ(StatusReportThread::finalReport(42), QByteArray("{\"global\":100,\"time\":42,\"status\":\"C\"}"));
  // A progress that is not a number would make the body invalid: it reads as unknown.
  const QByteArray nanBody = StatusReportThread::heartbeatReport(std::nan(""), 3);
  EXPECT_EQ(nanBody, QByteArray("{\"global\":-100.00,\"time\":3,\"status\":\"R\"}"));
}

TEST(StatusBodies, ProgressTexts) {
  struct Case {
    double completion;
    const char* text;
  } cases[] = {{0.25, "25"}, {1.0, "100"}, {0.123456, "12.3"}, {-1.0, "-100"}, {0.0, "0"}};
  for (const Case& c : cases) EXPECT_EQ(StatusReportThread::completionText(c.completion), QByteArray(c.text));
  // A row counter's progress is its exact count, not one significant digit.
  EXPECT_EQ(StatusReportThread::rowCountText(12000), QByteArray("12000"));
  EXPECT_EQ(StatusReportThread::rowCountText(18446744073709551615ull), QByteArray("18446744073709551615"));
}

struct TrustCase {
  const char* name;
  bool otherHostCert;
  bool useTestCA;
  bool delivered;
};

class StatusTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(StatusTrust, OnlyTheConfiguredAuthorityForThisHostIsTrusted) {
  const TestCA& ca = TestCA::get();
  ASSERT_TRUE(ca.ok);
  const TrustCase& c = GetParam();
  HttpsRecorder rec(HttpsRecorder::Answer, c.otherHostCert ? ca.otherCert : ca.hostCert,
                    c.otherHostCert ? ca.otherKey : ca.hostKey);
  ASSERT_NE(rec.port(), 0);
  StatusReportThread::setRequestTimeoutMilliseconds(10000);
  CABundle bundle(c.useTestCA ? ca.caFile : QString());
  CURL* h = newStatusHandle(rec.url());
  ASSERT_NE(h, nullptr);
  TarvelinBatchEngine e;
  const QByteArray body = StatusReportThread::heartbeatReport(50.0, 1);
  const bool failed = e.statusThread.sendReport(h, body);
  curlFunctions().easyCleanup(h);
  EXPECT_EQ(failed, !c.delivered);
  const auto entries = rec.entries();
  if (c.delivered) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value(QStringLiteral("method")).toString(), QStringLiteral("PUT"));
    EXPECT_EQ(entries[0].value(QStringLiteral("contentType")).toString(), QStringLiteral("application/json"));
    EXPECT_EQ(entries[0].value(QStringLiteral("body")).toString().toUtf8(), body);
  } else {
    EXPECT_TRUE(entries.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Https, StatusTrust,
                         testing::Values(TrustCase{"test_ca", false, true, true},
                                         TrustCase{"default_store", false, false, false},
                                         TrustCase{"certificate_for_another_host", true, true, false}),
                         [](const testing::TestParamInfo<TrustCase>& i) { return std::string(i.param.name); });

TEST(StatusProtocols, OnlyHttpAndHttpsAreUsed) {
  // A status URL must never make the report write a local file.
  const QString target = testsupport::makeTempDir(QStringLiteral("proto")) + QStringLiteral("/written");
  CURL* h = newStatusHandle(QByteArray("file://") + target.toUtf8());
  ASSERT_NE(h, nullptr);
  TarvelinBatchEngine e;
  EXPECT_TRUE(e.statusThread.sendReport(h, StatusReportThread::finalReport(1)));
  curlFunctions().easyCleanup(h);
  EXPECT_FALSE(QFile::exists(target));
}

// A batch engine with a planned run of source -> finish line, and a row counter beside it.
class StatusThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    savedCwd_ = QDir::currentPath();
    dir_ = testsupport::makeTempDir(QStringLiteral("status"));
    engine_ = std::make_unique<TarvelinBatchEngine>();
    GlobalParameters* gp = &engine_->gp;
    ASSERT_TRUE(gp->setWorkindDir(dir_));
    gp->wDirLoc = 2;
    RowProcessingServices::Hooks hooks;
    hooks.rowCount = &countedRowsOf;
    RowProcessingServices::registerHooks(hooks);
    countedRows = 12345;
    source_ = g_.add<ProgressSource>(QStringLiteral("<FakeSource idx='1' rows='3'/>"), gp);
    finish_ = g_.add<ActionRunToFinishLine>(QStringLiteral("<RunToFinishLine idx='2'/>"), gp);
    g_.connect(source_, 0, finish_, 0);
    counter_ = new fakes::FakeSource(fakes::parseElement(QStringLiteral("<RowCounter idx='7'/>")), gp);
    engine_->actions = {source_, counter_, finish_};
    engine_->etl = g_.plan(finish_, -1, gp).release();
    StatusReportThread::setTurnMilliseconds(5);
  }
  void TearDown() override {
    if (engine_->etl != nullptr) BatchEngineTestAccess::finished(engine_.get());
    watchedThread.store(nullptr);
    engine_.reset();  // before the actions it points at
    delete counter_;
    RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
    StatusReportThread::setTurnMilliseconds(1000);
    StatusReportThread::setRequestTimeoutMilliseconds(30000);
    QDir::setCurrent(savedCwd_);
  }

  QString savedCwd_, dir_;
  fakes::Graph g_;
  std::unique_ptr<TarvelinBatchEngine> engine_;
  ProgressSource* source_ = nullptr;
  ActionItem* finish_ = nullptr;
  fakes::FakeSource* counter_ = nullptr;
};

QByteArray bodyOf(const QJsonObject& entry) { return entry.value(QStringLiteral("body")).toString().toUtf8(); }

TEST_F(StatusThreadTest, DetailedHeartbeatAndFinalReportsReachTheReceiver) {
  const TestCA& ca = TestCA::get();
  ASSERT_TRUE(ca.ok);
  HttpsRecorder rec(HttpsRecorder::Answer, ca.hostCert, ca.hostKey);
  ASSERT_NE(rec.port(), 0);
  StatusReportThread::setRequestTimeoutMilliseconds(10000);
  CABundle bundle(ca.caFile);
  engine_->statusThread.curlHandle = newStatusHandle(rec.url());
  ASSERT_NE(engine_->statusThread.curlHandle, nullptr);
  engine_->gp.runningState.store(GlobalParameters::Running);
  // The count changes on the turn after the heartbeat.
  raisedFromTurn.store(18);
  raisedRows.store(12000000);
  watchedThread.store(&engine_->statusThread);
  engine_->startStatusReports();

  // Turn 1 sends every value; turns 2 to 16 have nothing new; turn 17 is a heartbeat.
  auto entries = rec.waitFor(2);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(bodyOf(entries[0]),
            QByteArray("{\"global\":25.00,\"time\":1,\"status\":\"R\",\"details\":{\"id\":[1,7,2],"
                       "\"progress\":[25,12345,25]}}"));
  EXPECT_EQ(bodyOf(entries[1]), QByteArray("{\"global\":25.00,\"time\":17,\"status\":\"R\"}"));

  // Only what changed is sent again; a large count keeps every digit.
  entries = rec.waitFor(3);
  ASSERT_GE(entries.size(), 3u);
  QJsonObject third = QJsonDocument::fromJson(bodyOf(entries[2])).object();
  EXPECT_EQ(bodyOf(entries[2]).mid(bodyOf(entries[2]).indexOf(",\"status\"")),
            QByteArray(",\"status\":\"R\",\"details\":{\"id\":[7],\"progress\":[12000000]}}"));
  const int thirdTime = third.value(QStringLiteral("time")).toInt();
  EXPECT_GT(thirdTime, 17);

  engine_->gp.runningState.store(GlobalParameters::Complete);
  BatchEngineTestAccess::finished(engine_.get());
  EXPECT_FALSE(engine_->statusThread.isRunning());
  EXPECT_EQ(engine_->statusThread.curlHandle, nullptr);
  entries = rec.entries();
  ASSERT_GE(entries.size(), 4u);
  const QJsonObject last = QJsonDocument::fromJson(bodyOf(entries.back())).object();
  EXPECT_EQ(last.value(QStringLiteral("status")).toString(), QStringLiteral("C"));
  EXPECT_EQ(last.value(QStringLiteral("global")).toInt(), 100);
  EXPECT_GT(last.value(QStringLiteral("time")).toInt(), thirdTime);
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    SCOPED_TRACE(i);
    QJsonParseError err;
    const QJsonObject o = QJsonDocument::fromJson(bodyOf(entries[i]), &err).object();
    EXPECT_EQ(err.error, QJsonParseError::NoError);
    EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("R"));
    EXPECT_EQ(entries[i].value(QStringLiteral("method")).toString(), QStringLiteral("PUT"));
  }
  EXPECT_EQ(engine_->exitCode, 0);
}

TEST_F(StatusThreadTest, AReceiverThatNeverAnswersDoesNotHoldTheEndOfTheRun) {
  HttpsRecorder rec(HttpsRecorder::Stall);
  ASSERT_NE(rec.port(), 0);
  StatusReportThread::setRequestTimeoutMilliseconds(300);
  engine_->statusThread.curlHandle = newStatusHandle(rec.url());
  ASSERT_NE(engine_->statusThread.curlHandle, nullptr);
  engine_->gp.runningState.store(GlobalParameters::Running);
  engine_->startStatusReports();
  // The first report is on its way and will never be answered.
  ASSERT_GE(rec.waitFor(1).size(), 1u);
  engine_->gp.runningState.store(GlobalParameters::Complete);
  BatchEngineTestAccess::finished(engine_.get());
  // The thread gave up within its timeout, was joined, and the final report was tried.
  EXPECT_FALSE(engine_->statusThread.isRunning());
  EXPECT_EQ(engine_->statusThread.curlHandle, nullptr);
  EXPECT_EQ(engine_->etl, nullptr);
  EXPECT_EQ(engine_->exitCode, 0);
}

// Answers that are not a delivery: a refusal, and redirects (which are never followed).
class StatusRefusedTest : public StatusThreadTest, public testing::WithParamInterface<int> {};

TEST_P(StatusRefusedTest, ARefusedReportEndsTheThreadButTheFinalIsStillTried) {
  const TestCA& ca = TestCA::get();
  ASSERT_TRUE(ca.ok);
  HttpsRecorder rec(HttpsRecorder::Answer, ca.hostCert, ca.hostKey, GetParam());
  ASSERT_NE(rec.port(), 0);
  StatusReportThread::setRequestTimeoutMilliseconds(10000);
  CABundle bundle(ca.caFile);
  engine_->statusThread.curlHandle = newStatusHandle(rec.url());
  ASSERT_NE(engine_->statusThread.curlHandle, nullptr);
  engine_->gp.runningState.store(GlobalParameters::Running);
  engine_->startStatusReports();
  ASSERT_EQ(rec.waitFor(1).size(), 1u);
  // A refusal counts as a failed request: no heartbeat follows, however long the run goes on.
  for (int i = 0; i < 500 && engine_->statusThread.isRunning(); ++i) QThread::msleep(10);
  EXPECT_FALSE(engine_->statusThread.isRunning());
  countedRows = 99;
  engine_->gp.runningState.store(GlobalParameters::Complete);
  BatchEngineTestAccess::finished(engine_.get());
  const auto entries = rec.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(bodyOf(entries[1]), QByteArray("{\"global\":100,\"time\":2,\"status\":\"C\"}"));
}

INSTANTIATE_TEST_SUITE_P(Answers, StatusRefusedTest, testing::Values(500, 404, 307, 301, 302, 308));

TEST_F(StatusThreadTest, ATurnAfterTheRunEndedReportsMinusOneHundred) {
  engine_->gp.runningState.store(GlobalParameters::InInit);
  engine_->etl->run();
  engine_->statusThread.lastValues.fill(-1.0, engine_->actions.size());
  const QByteArray body = BatchEngineTestAccess::turn(engine_.get());
  EXPECT_TRUE(body.startsWith("{\"global\":-100.00,\"time\":1,")) << body.constData();
}

}  // namespace
