#include "script/actions/ScriptOutputPin.h"

#include <algorithm>

#include "engine/model/ConstantCells.h"

void ScriptOutputPin::setOutputRowSize(int n) {
  // What is already placed stays: a script may size the row after writing into it, and a
  // position given a cell shorter than its type would be over-read by the consumer.
  const int kept = std::min(n, int(values.size()));
  values.resize(n);
  borrowedFrom.resize(n);
  for (int q = kept; q < n; ++q) {
    values[q] = missingValueAt(q);
    borrowedFrom[q] = -1;
  }
  rowSize = n;
  keepAllColumns();
}

unsigned char* ScriptOutputPin::missingValueAt(int q) const {
  const int t = typeAt(q);
  if (t == 'F') return missingFloatCell;
  if (t == 'K') return missingKeyCell;
  return nullTextCell;
}

void ScriptOutputPin::keepAllColumns() {
  keptColumns.resize(rowSize);
  for (int i = 0; i < rowSize; ++i) keptColumns[i] = i;
}

bool ScriptOutputPin::keepColumn(int index) {
  if (index < 0 || index >= rowSize) return false;
  if (!keptColumns.contains(index)) keptColumns.append(index);
  return true;
}

bool ScriptOutputPin::dropColumn(int index) {
  if (index < 0 || index >= rowSize) return false;
  keptColumns.removeAll(index);
  return true;
}

bool ScriptOutputPin::endRow() {
  if (writePosition != rowSize) return false;
  writePosition = 0;
  return true;
}
