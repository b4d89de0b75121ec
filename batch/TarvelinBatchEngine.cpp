#include "batch/TarvelinBatchEngine.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "batch/BatchLogSinks.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ETLEngine.h"
#include "engine/core/SortServices.h"
#include "foundation/TextEscapes.h"
#include "platform/OutOfMemory.h"
#include "platform/ProcessExit.h"

namespace {

void cleanHDCacheOfBatchEngine() {
  if (TarvelinBatchEngine* e = MainUI::batchEngine()) e->cleanGraphCache(true);
}

void flushBatchEngineSinks() {
  if (TarvelinBatchEngine* e = MainUI::batchEngine()) e->flushLogSinks();
}

}  // namespace

TarvelinBatchEngine::TarvelinBatchEngine() {
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    MainUI::setCleanHDCacheHook(&cleanHDCacheOfBatchEngine);
    ProcessExit::addFlushHook(&flushBatchEngineSinks);
    OutOfMemory::setLineWriter(&writeOutOfMemoryLineToTrace);
  });
}

TarvelinBatchEngine::~TarvelinBatchEngine() {
  closeBatchTraceFile(this);
  statusThread.stopAndWait();
}

void TarvelinBatchEngine::startStatusReports() {
  if (statusThread.curlHandle == nullptr || statusThread.isRunning()) return;
  statusThread.seconds = 0;
  statusThread.lastReportSecond = 0;
  statusThread.clearStopRequest();
  statusThread.start(QThread::LowestPriority);
}

void TarvelinBatchEngine::clearPlannedCacheFiles() {
  for (int i = actions.size() - 1; i >= 0; --i) {
    ActionItem* a = actions[i];
    if (a != nullptr && a->d->planned) a->clearHDFile();
  }
}

void TarvelinBatchEngine::cleanGraphCache(bool closeFirst) {
  // The status thread reads the pins only under etlLock. Neither the status thread nor the
  // workers of a parallel segment are waited for: the caller may be one of those workers, and
  // a status report in flight may take the whole request timeout.
  acquireEtlLock();
  if (closeFirst) {
    const bool workersRun = etl != nullptr && etl->segmentThreadsStarted();
    for (int i = actions.size() - 1; i >= 0; --i) {
      ActionItem* a = actions[i];
      if (a == nullptr || !a->d->planned) continue;
      if (workersRun) {
        // Workers may be inside any pin, writer or sort buffer: only the tapes go, the process
        // ends at once.
        if (SortServices::isSortAction(a)) SortServices::removeTapes(a);
        continue;
      }
      // Never finished as complete: the run did not end, so a later reuse recomputes them.
      a->d->closeAllCacheWriters(GlobalParameters::Error);
      a->d->resetPins(nullptr);
      if (SortServices::isSortAction(a)) a->close();
    }
  }
  if (!MainUI::keepHDCache() && !actions.isEmpty()) clearPlannedCacheFiles();
  releaseEtlLock();
}

QByteArray TarvelinBatchEngine::escapeJsonString(const QString& s) { return jsonEscapeText(s).toUtf8(); }

QByteArray TarvelinBatchEngine::metaJsonLine(const QVector<QString>& names, const QVector<MetaInfo>& metas) {
  if (names.isEmpty()) return QByteArray();
  QByteArray line("{\"TarvelinMeta\":[");
  for (int k = 0; k < names.size(); ++k) {
    if (k > 0) line += ',';
    // A column without a type (fewer types than names) reads as a text column.
    const MetaInfo m = k < metas.size() ? metas[k] : MetaInfo::unknownInfo();
    line += "[\"";
    line += escapeJsonString(names[k]);
    line += "\",\"";
    // The letter comes from a file: escaped like a name so that no byte can break the line.
    line += escapeJsonString(QString(QChar(ushort(uint8_t(m.type)))));
    line += "\"]";
  }
  line += "]}\n";
  return line;
}

void TarvelinBatchEngine::printMetaJson(QVector<QString> names, QVector<MetaInfo> metas) {
  const QByteArray line = metaJsonLine(names, metas);
  if (line.isEmpty()) return;
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

void TarvelinBatchEngine::logBlockList(const QVector<int>& ids, bool errors) {
  if (ids.isEmpty()) return;
  QString text = errors ? QStringLiteral("Errors") : QStringLiteral("Warning");
  text += QStringLiteral(" inside blocks [%1").arg(ids[0]);
  for (int i = 1; i < ids.size(); ++i) text += QStringLiteral(",%1").arg(ids[i]);
  text += QLatin1Char(']');
  MainUI::addLog(errors ? MainUI::Error : MainUI::Warning, text);
}
