// The end of a run and of a metadata run, the status turn and the final status report: the
// parts of the batch engine that look at the run's ETLEngine.

#include <algorithm>
#include <cmath>

#include "batch/BatchLogSinks.h"
#include "batch/TarvelinBatchEngine.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/RowProcessingServices.h"
#include "engine/core/ScriptEngineMaker.h"
#include "fileaccess/CurlFunctions.h"

QByteArray TarvelinBatchEngine::statusTurnBody() {
  StatusReportThread& st = statusThread;
  ++st.seconds;
  // A new stamp makes every action compute its completion afresh.
  gp.completionStamp.fetch_add(1);
  double g = etl->globalCompletion();
  if (!std::isfinite(g)) g = -1.0;
  QByteArray ids;
  QByteArray progress;
  const int n = std::min(actions.size(), st.lastValues.size());
  for (int i = 0; i < n; ++i) {
    ActionItem* a = actions[i];
    if (a == nullptr) continue;
    const bool counter = a->isRowCounter();
    uint64_t rows = 0;
    double value;
    if (counter) {
      rows = RowProcessingServices::rowCount(a);
      value = double(rows);
    } else {
      value = a->completion();
    }
    // A value that is not a number never compares as changed, so it is never sent.
    if (std::fabs(st.lastValues[i] - value) > 0.00001) {
      ids += QByteArray::number(a->getIdx());
      ids += ',';
      progress += counter ? StatusReportThread::rowCountText(rows) : StatusReportThread::completionText(value);
      progress += ',';
      st.lastValues[i] = value;
    }
  }
  if (!ids.isEmpty()) {
    ids.chop(1);
    progress.chop(1);
    st.lastReportSecond = st.seconds;
    return StatusReportThread::detailedReport(g * 100.0, st.seconds, ids, progress);
  }
  if (st.lastReportSecond + 15 < st.seconds) {
    st.lastReportSecond = st.seconds;
    return StatusReportThread::heartbeatReport(g * 100.0, st.seconds);
  }
  return QByteArray();
}

void TarvelinBatchEngine::sendFinalStatus() {
  if (statusThread.curlHandle == nullptr) return;
  // The thread must be gone before its handle is used here. Its request ends within the
  // request timeout; should it still run after that, the handle is left to it.
  if (!statusThread.stopAndWait()) return;
  CURL* handle = statusThread.takeHandle();
  if (statusThread.seconds != 0) {
    ++statusThread.seconds;
    statusThread.sendReport(handle, StatusReportThread::finalReport(statusThread.seconds));
  }
  CurlFunctions& f = curlFunctions();
  if (!loadCurl(f)) f.easyCleanup(handle);
}

void TarvelinBatchEngine::computationFinished() {
  if (etl == nullptr) return;
  acquireEtlLock();
  etl->wait();
  delete etl;
  etl = nullptr;
  releaseEtlLock();

  QVector<int> errors;
  QVector<int> warnings;
  for (ActionItem* a : actions) {
    if (a == nullptr) continue;
    if (a->errorFlag)
      errors.append(a->getIdx());
    else if (a->warningFlag)
      warnings.append(a->getIdx());
  }
  // An arrow that could not be made is a warning of the run: the outcome must not look whole.
  warnings += skippedArrowIds;
  const bool warned = !warnings.isEmpty() || skippedArrows > 0;

  sendFinalStatus();
  if (!MainUI::keepHDCache()) clearPlannedCacheFiles();
  actions.clear();

  if (!errors.isEmpty() || scriptEngineWasRefused()) {
    // An action that failed, or an expression without an engine, decides the outcome even
    // when the run state says Complete.
    exitCode = 2;
    logBlockList(warnings, false);
    logBlockList(errors, true);
  } else if (gp.runningState.load() == GlobalParameters::Complete) {
    exitCode = warned ? 1 : 0;
    logBlockList(warnings, false);
  } else {
    logBlockList(warnings, false);
    logBlockList(errors, true);
  }

  closeBatchTraceFile(this);
}

void TarvelinBatchEngine::computationMetaFinished() {
  if (etl == nullptr) return;
  acquireEtlLock();
  const QVector<QString> names = etl->resultMeta.colNames;
  const QVector<MetaInfo> metas = etl->resultMeta.metaInfos;
  printMetaJson(names, metas);
  etl->wait();
  delete etl;
  etl = nullptr;
  releaseEtlLock();

  sendFinalStatus();
  if (!MainUI::keepHDCache()) clearPlannedCacheFiles();
  actions.clear();
}

