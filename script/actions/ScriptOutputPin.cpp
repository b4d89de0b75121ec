#include "script/actions/ScriptOutputPin.h"

#include "engine/model/ConstantCells.h"

void ScriptOutputPin::setOutputRowSize(int n) {
  rowSize = n;
  values.fill(nullTextCell, n);
  borrowedFrom.fill(-1, n);
  keepAllColumns();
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
