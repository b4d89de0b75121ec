#include "engine/core/PinCacheReuse.h"

#include "engine/core/ActionItem.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/OutputPin.h"
#include "engine/tub/CItemHDReader.h"
#include "engine/tub/TubWalk.h"
#include "fileaccess/MyReadFile.h"

namespace {

// readStatus from 3 on: the file ended early, a block was damaged, or it was refused.
constexpr int kFirstFailureStatus = 3;

}  // namespace

PinCacheReuse::Outcome PinCacheReuse::openForReuse(ActionItem* action, int pin, CItemHDReader* reader,
                                                   const OneRow** firstRow) {
  *firstRow = nullptr;
  const QString file = action->getHDFile(pin, false);
  if (file.isEmpty() || reader->init(action->gp, file, -1, 1, false, false)) return Outcome::Compute;
  reader->setRegularFilesOnly(true);
  if (reader->checkWholeFile()) {
    *firstRow = reader->readFromHD();
    if (*firstRow != nullptr) return Outcome::Serve;
    const bool noColumns = reader->columns() == 0 && reader->readStatus.load() == 0;
    reader->closeHD();
    if (noColumns) return Outcome::NoColumns;
  } else {
    reader->closeHD();
  }
  // Damaged, incomplete, not a regular file, or columns without rows.
  action->removeCacheFile(file);
  return Outcome::Compute;
}

bool PinCacheReuse::sharedFilesWhole(ActionItem* action) {
  if (action->isTubReaderWriter()) return action->areAllPinsBufferized();
  ActionItemPrivate* p = action->d;
  for (int k = p->outputPins.size() - 1; k >= 0; --k) {
    if (!p->forceHDBuffering && !p->outputPins[k]->cacheThisPin) continue;
    const QString file = action->getHDFile(k, false);
    CItemHDReader probe;
    // A name that holds no file (or a folder, a FIFO...) is simply computed.
    if (file.isEmpty() || probe.init(action->gp, file, -1, 1, false, false)) return false;
    probe.setRegularFilesOnly(true);
    const bool whole = probe.checkWholeFile();
    probe.closeHD();
    if (!whole) {
      action->removeCacheFile(file);
      return false;
    }
  }
  return true;
}

bool PinCacheReuse::isWhole(ActionItem* action, const QString& file) {
  MyReadFile* stream = MyReadFile::newMyReadFileRegular(action->gp, file, false);
  if (stream == nullptr) return false;
  const bool whole = tub::walkBlocks(stream).result == tub::WalkResult::Whole;
  stream->close();
  delete stream;
  return whole;
}

void PinCacheReuse::prepareReader(ActionItem* action, const QString& file, CItemHDReader* reader) {
  reader->init(action->gp, file, -1, 1, false, false);
  reader->setRegularFilesOnly(!action->isTubReaderWriter());
}

void PinCacheReuse::readEnded(ActionItem* action, int pin, const CItemHDReader* reader) {
  if (reader == nullptr || reader->readStatus.load() < kFirstFailureStatus) return;
  // Rows have been served: the run cannot end as if it had them all.
  __atomic_store_n(&action->errorFlag, true, __ATOMIC_RELAXED);
  action->setRunError();
  if (!action->isTubReaderWriter()) action->removeCacheFile(action->getHDFile(pin, false));
}
