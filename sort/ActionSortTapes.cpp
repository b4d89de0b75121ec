// The external side of the sort action: tape names and their deletion. Tapes themselves are
// not written yet: a buffer that fills up ends the run with the memory message.

#include <QFile>

#include "foundation/MainUI.h"
#include "sort/ActionSort.h"

QString ActionSort::sortTapeFileName(int tape) const {
  return tapeDirectory + QStringLiteral("/SortTape_%1-%2_t_%3.tub_tarvelin").arg(runId).arg(getIdx()).arg(tape);
}

void ActionSort::removeTapeFiles() {
  if (tapeDirectory.isEmpty()) return;
  for (int t = 0; t < tapeCount; ++t) QFile::remove(sortTapeFileName(t));
}

bool ActionSort::checkTapeLimit() { return false; }

bool ActionSort::writeSortTape(SortKeyRecord**, int64_t, unsigned char*, bool) {
  return fail(QStringLiteral("\nError: Sort: Memory allocation: not enough memory: decrease buffer size\n"));
}

bool ActionSort::setUpMerge() { return true; }
