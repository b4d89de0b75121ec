#pragma once
// ScriptOutputPin: the row a Generic script builds on one output pin. The script declares the
// number of built columns (setOutputRowSize), chooses which of them reach the pin and in which
// order (the kept columns), writes values into them and closes the row with writeEOL; after each
// call of run the action hands the ready row over to the pin's OneRow.
//
// Ownership. Values point into the pin's arena or at the shared constant cells; the pin's row
// points at them until the next row of that pin is started.
//
// Threads. Used only by the thread that pulls from the action.

#include <QString>
#include <QVector>

#include <cstdint>

#include "engine/model/MetaInfo.h"
#include "engine/model/RowBuffer.h"

class ScriptOutputPin {
 public:
  ScriptOutputPin() = default;
  ScriptOutputPin(const ScriptOutputPin&) = delete;
  ScriptOutputPin& operator=(const ScriptOutputPin&) = delete;

  // Row size n (n >= 0), every built column kept. A position below both the old and the new
  // size keeps its value (and where it points); a new position holds the missing value of its
  // type until written.
  void setOutputRowSize(int n);
  void keepAllColumns();
  void dropAllColumns() { keptColumns.clear(); }
  // False when index is outside the built columns; a kept index is not added twice.
  bool keepColumn(int index);
  // False when index is outside the built columns.
  bool dropColumn(int index);
  // False when the row is not complete; otherwise the write position restarts at 0.
  bool endRow();
  // The type letter of position q: text beyond the type list (no types yet, or a row size
  // grown since they were placed), as the hand-over gives such a position to the pin.
  int typeAt(int q) const { return q >= 0 && q < types.size() ? int(types[q].type) : int('U'); }
  // The shared missing cell of the type of position q (a float, a key or a text).
  unsigned char* missingValueAt(int q) const;

  QVector<int32_t> keptColumns;
  RowBuffer arena;
  int32_t writePosition = 0;
  int32_t rowSize = 0;
  QVector<unsigned char*> values;
  // Per position: the input pin whose current row the value points into, -1 when it points
  // into the arena or at a constant cell. Cleared by the hand-over.
  QVector<int32_t> borrowedFrom;
  QVector<QString> names;
  QVector<QString> dateFormats;
  QVector<MetaInfo> types;
  bool metadataFixed = false;
  bool allText = true;
  // Set by writeEOL, cleared by the hand-over: the row to hand over after this call of run.
  bool readyInThisCall = false;
  // The number of pin columns the first row fixed; -1 before it.
  int32_t fixedColumnCount = -1;
};
