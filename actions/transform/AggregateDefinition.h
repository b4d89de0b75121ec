#pragma once
// The records of one aggregation definition of the aggregate action: its group-by entries,
// its output variables with their operations, and the operation table that names and types
// the output columns.
//
// Ownership. A OneAggregate owns its key buffers, its key packer, its accumulator and its
// group store; its
// owner action must outlive it. Entries and variables are plain values.

#include <QString>
#include <QVector>

#include <cstdint>

#include "engine/model/BufferWriter.h"

class ActionAggregate;
class AggregateRecordStore;
class GroupAccumulator;

// The operations of one variable, in the order of its output columns (and of its XML
// attributes when saved).
enum AggregateOp : int {
  OpCountNonNull,
  OpCountNonEmpty,
  OpImin,
  OpImax,
  OpSmin,
  OpSmax,
  OpFirst,
  OpLast,
  OpSum,
  OpMean,
  OpStdDev,
  OpCountDistinct,
  OpMostCommonModality,
  OpCountMostCommonModality,
  kAggregateOpCount
};

// One row of the operation table: the XML attribute, the suffix of the output column and its
// type letter without weight nor keyCount (plain), with a weight column, and with keyCount.
struct AggregateOpInfo {
  const char16_t* attribute;
  const char16_t* suffix;
  char plain;
  char weighted;
  char keyCount;
};
extern const AggregateOpInfo kAggregateOps[kAggregateOpCount];

// The operation named by a word of a pin-2 control table (any case, "min" and "max"
// included), or -1.
int aggregateOpFromWord(const QString& word);

// One group-by column. fromPin: the name came from a control table, so it is data, used as
// it stands (never evaluated as an expression).
struct AggregateGroupBy {
  QString name;
  int column = -1;
  bool fromPin = false;
};

struct OutputVar {
  QString name;  // may be a ">" expression unless fromPin
  int column = -1;
  bool op[kAggregateOpCount] = {};  // indexed by AggregateOp
  // Derived flags (setDerivedFlags).
  bool numeric = false;
  bool textual = false;
  bool needsSum = false;
  bool needsModalities = false;
  bool notKey = true;  // the input column is not a Key column
  bool fromPin = false;

  int operationCount() const;
  // numeric, textual, needsSum and needsModalities from the operation flags.
  void setDerivedFlags();
};

class OneAggregate {
 public:
  explicit OneAggregate(ActionAggregate* owner) : owner(owner) {}
  ~OneAggregate();
  OneAggregate(const OneAggregate&) = delete;
  OneAggregate& operator=(const OneAggregate&) = delete;

  // Sets every variable's derived flags and ORs them, with the flags that size an
  // accumulator, into combined.
  void combineFlags();
  // Frees both key buffers, the accumulator and the group store, and closes the key packer.
  void releaseBuffers();

  ActionAggregate* owner;
  QVector<AggregateGroupBy> groupBy;            // effective: definition list plus pin 1
  QVector<AggregateGroupBy> definitionGroupBy;  // as read from the graph
  QVector<OutputVar> variables;                 // effective: definition list plus pin 2
  QVector<OutputVar> definitionVariables;       // as read from the graph
  // The effective lists as a master hands them to the copies of a parallel segment: set
  // before the copies are let go and never changed after, while the master goes on to
  // resolve its own lists (a copy must not read a list its master is writing).
  QVector<AggregateGroupBy> groupByForCopies;
  QVector<OutputVar> variablesForCopies;
  OutputVar combined;
  GroupAccumulator* accumulator = nullptr;
  AggregateRecordStore* recordStore = nullptr;  // in-memory algorithm with group-by columns
  bool counts = false;
  QString rowWeight;
  int weightColumn = -1;
  unsigned char* currentKey = nullptr;
  unsigned char* otherKey = nullptr;
  int32_t currentKeySize = 0;
  int32_t keyCapacity = 0;
  BufferWriter keyPacker;
};
