#pragma once
// The answer of the row-by-row actions (Abort, ChangeDataType, RowCounter) to
// canRunInParallel: each row is handled on its own, so any partition column will do.

// *ok true; false: no error.
inline char runsInAnyPartition(bool* ok) {
  if (ok) *ok = true;
  return false;
}
