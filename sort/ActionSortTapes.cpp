// The external side of the sort action: the tape limit and its automatic fix, the merge of
// every tape and their deletion (SortBuffer writes them).

#include <QFile>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/model/OneRow.h"
#include "engine/tub/CItemHDReader.h"
#include "foundation/MainUI.h"
#include "sort/ActionSort.h"
#include "sort/MergeHeap.h"
#include "sort/SortCompare.h"

QString ActionSort::sortTapeFileName(int tape) const {
  return tapeDirectory + QStringLiteral("/SortTape_%1-%2_t_%3.tub_tarvelin").arg(runId).arg(getIdx()).arg(tape);
}

void ActionSort::removeTapeFiles() {
  if (tapeDirectory.isEmpty()) return;
  for (int t = 0; t < tapeCount; ++t) QFile::remove(sortTapeFileName(t));
}

bool ActionSort::checkTapeLimit() {
  if (maxNTape == 0 || tapeCount + 1 < maxNTape) return false;
  // The action mends its own parameters so that running the graph again can succeed.
  const int old = tapeSize;
  if (old <= 100)
    tapeSize = 1000;
  else if (old <= 1000)
    tapeSize = 2000;
  else if (old <= 2000)
    tapeSize = 4000;
  else if (old <= 4000)
    tapeSize = 6000;
  else
    maxNTape = 0;
  const QString fix =
      tapeSize != old
          ? QStringLiteral("Tarvelin just automatically fixed the error (i.e. the \"Memory Buffer Size\" parameter "
                           "inside the \"Advanced Parameters\" panel of the Sort Action is now %1 instead of %2): You "
                           "can directly re-run the Graph. ")
                .arg(tapeSize)
                .arg(old)
          : QStringLiteral("Tarvelin just automatically fixed the error (i.e. there are now no limits on the number of "
                           "Tapes Files): You can directly re-run the Graph. ");
  return fail(QStringLiteral("ERROR in Sort: ") + fix +
              QStringLiteral("More Details about the Cause of the Error: The Maximum number of temporary Tape Files "
                             "was reached (number of Tape Files=%1): More details on how to solve this Error in "
                             "Section 4.8.5.2.3. of the TarvelinQuikGuide.pdf (Press F1 to read this PDF).")
                  .arg(tapeCount + 1));
}

bool ActionSort::setUpMerge() {
  buffer.release();
  const int F = runFields.size();
  const size_t recordBytes = size_t(SortKeyRecord::sizeFor(F));
  mergeHeap = static_cast<SortKeyRecord**>(std::calloc(size_t(tapeCount), sizeof(SortKeyRecord*)));
  tapeHeadRecords = static_cast<unsigned char*>(std::calloc(size_t(tapeCount), recordBytes));
  mergeHeads = static_cast<LeadKeyHead*>(std::calloc(size_t(tapeCount), sizeof(LeadKeyHead)));
  if (mergeHeap == nullptr || tapeHeadRecords == nullptr || mergeHeads == nullptr)
    return fail(QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n"));
  // The merge starts after at least two spills: one before the limit check of each further
  // buffer, and the last buffer's.
  assert(tapeCount >= 2);
  liveTapes = tapeCount;
  tapeReaders.fill(nullptr, tapeCount);
  PinOutMetaData* meta = getMetaDataForOutputPin(0);
  const int columns = rowPacker.ncol();
  rowPacker.close();
  for (int t = 0; t < tapeCount; ++t) {
    CItemHDReader* reader = new CItemHDReader(meta, false);
    tapeReaders[t] = reader;
    // A tape lies under a predictable name: only the regular file written by this run is read.
    reader->setRegularFilesOnly(true);
    const bool missing = reader->init(gp, sortTapeFileName(t), columns, 1, false, false) != 0;
    const OneRow* row = missing ? nullptr : reader->readFromHD();
    if (row == nullptr) {
      if (missing)
        MainUI::addLog(MainUI::Error, QStringLiteral("\nERROR: cannot read temporary file %1\n").arg(sortTapeFileName(t)));
      else if (reader->openError() != 0)
        MainUI::addLog(MainUI::Error, QStringLiteral("\nERROR: cannot read temporary file %1: %2\n")
                                          .arg(sortTapeFileName(t), QString::fromLocal8Bit(std::strerror(reader->openError()))));
      return failLogged();
    }
    SortKeyRecord* head = reinterpret_cast<SortKeyRecord*>(tapeHeadRecords + size_t(t) * recordBytes);
    head->fieldCount = F;
    head->tag = t;
    head->row = nullptr;
    for (int f = 0; f < F; ++f) head->keySlots()[f].type = uint32_t(runFields[f].effectiveType);
    if (extractSortKeys(*head, runFields.constData(), *row, extractFlags))
      return fail(QStringLiteral("Error: trying to sort in Numerical Order an empty field or a field with characters "
                                 "on row %1")
                      .arg(t));
    mergeHeap[t] = head;
  }
  sortedRecords = mergeHeap;
  sortedCount = tapeCount;
  bool sorted = false;
  if (radixSorter.rowWorkspaceSize > 0 && !radixSorter.kinds.isEmpty())
    sorted = !radixSorter.sortSerial(mergeHeap, tapeCount, &heartbeat);
  if (!sorted) quickSortKeys(quickSortWorkspace, mergeHeap, 0, tapeCount, nullptr);
  // The sorted heads are the heap; from now on the merge moves them with their leads.
  leadUnits = leadKeyUnits(*mergeHeap[0]);
  for (int t = 0; t < tapeCount; ++t)
    mergeHeads[t] = LeadKeyHead{leadUnits != 0 ? leadKeyOf(*mergeHeap[t]) : 0, mergeHeap[t]};
  return false;
}
