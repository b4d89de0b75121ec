#pragma once
// aggregate: groups the rows of input pin 0 by one or more group-by columns and writes one
// row per group: the group-by values, optionally a row count, and the results of the
// operations chosen for each output variable. Input pin 1 may add group-by names, input pin 2
// (variable, operation) pairs; both only extend the first definition for this run and are
// never saved. With the in-memory algorithm every definition has its own output pin; the
// sorted-stream algorithm computes the first definition only, on one pin.
//
// Ownership. The action owns its definitions. The cells of an output row live in
// outputValues (or in the shared constant cells) and stay valid until the next step, init or
// close.

#include <QString>
#include <QVector>

#include <vector>

#include "actions/transform/AggregateBlockNumbers.h"
#include "actions/transform/AggregateDefinition.h"
#include "actions/transform/GroupAccumulator.h"
#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"
#include "engine/model/OneRow.h"
#include "engine/model/RowBuffer.h"

class RowBlock;

class ActionAggregate : public ActionItem {
 public:
  // Reads the attributes of attributeTable(). Every child element is one definition, whatever
  // its name; an element without children has one empty definition.
  ActionAggregate(XMLNode element, GlobalParameters* gp);
  ~ActionAggregate() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::Aggregate); }
  void save(QString& out, const QString& extraAttributes) override;
  // Never an error; warns when an in-memory aggregation has group-by columns.
  char init() override;
  // Frees every definition's buffers and accumulator; never an error.
  char close() override;
  void resetStepFunction() override;
  // *ok only for the sorted-stream algorithm partitioned on the first group-by name of the
  // first definition.
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  // The control tables (pins 1 and 2) must be read whole, the data pin need not.
  char fullTableRequiredToComputeMetas(int inputPin, bool* full) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // Reads pins 1 and 2 into the effective lists of def (which already hold copies of the
  // definition lists). True on error (logged, run state Error, error flag).
  bool readControlTables(OneAggregate* def);
  // Names and types the output columns of def on out; first may be null (no input row).
  // True when the definition has variables but nothing to compute.
  static bool computeOutputMeta(OneAggregate* def, ActionAggregate* action, const OneRow* first, OneRow* out);

  // Adds one input row to acc.
  static void accumulateRow(GroupAccumulator* acc, const OneRow* row, const OneAggregate* def);
  // The same with the row's numbers as the block road read them ahead (its texts from row).
  static void accumulateAhead(GroupAccumulator* acc, const OneRow* row, const OneAggregate* def,
                              const AggregateBlockNumbers::RowReadings& numbers);
  // Writes the results of acc from out on (the columns after the group-by columns), every
  // value allocated in arena. True on failure (logged, run state Error, error flag).
  static bool writeGroupRow(GroupAccumulator* acc, bool counts, unsigned char** out, OneAggregate* def,
                            RowBuffer* arena);

  // Callbacks of the group store; context is the definition, the row added the owner's
  // currentRow. The value slot holds a GroupAccumulator pointer: create builds the accumulator
  // in the side block whose address the store put there (GroupAccumulator::footprint bytes),
  // delete ends it without freeing the block.
  static void createAccumulator(const unsigned char* const* rowColumns, unsigned char* valueSlot, void* context);
  static void updateAccumulator(const unsigned char* const* rowColumns, unsigned char* valueSlot, void* context);
  static void deleteAccumulator(unsigned char* valueSlot, void* context, const unsigned char* key);

  // Completes the definitions, checks the input, names the output and starts the chosen
  // algorithm; the steps after it write the groups.
  static bool firstStep(ActionItem* action);
  static bool sortedStreamStep(ActionItem* action);
  static bool inRamStep(ActionItem* action);

  // Resolves def's columns on first (may be null) and makes its accumulator or group store.
  // True on error (logged).
  static bool prepareAggregate(OneAggregate* def, ActionAggregate* action, const OneRow* first);
  // Writes the current group of the sorted stream on pin 0: 1 when a row was written, 2 on
  // failure.
  int emitSortedGroup(OneAggregate* def);
  // Writes def's next group on the emission pin, or moves the pin on when def has no more.
  // True on failure.
  bool emitNextGroup(OneAggregate* def, OneRow* out);
  void beginEmission();

  bool inRAMAlgo = true;
  bool checkSort = true;
  bool omitSuffix = false;
  bool always1Row = false;
  bool keyCount = false;
  QVector<OneAggregate*> aggregations;  // owned, in document order
  int emissionPin = 0;
  RowBuffer outputValues;
  const OneRow* currentRow = nullptr;

 private:
  // The row of a block being added (its values are the block's), and a second set of value
  // pointers for the row looked at ahead.
  OneRow blockRow_{nullptr};
  std::vector<const unsigned char*> lookaheadCols_;
  // The block road's numbers read ahead on worker threads, and those of the row being added
  // (null: the row's own are read), which the store's callbacks take.
  AggregateBlockNumbers blockNumbers_;
  AggregateBlockNumbers::RowReadings aheadRow_{};
  const AggregateBlockNumbers::RowReadings* aheadReadings_ = nullptr;

  // Adds currentRow to acc, with the numbers read ahead when there are.
  static void accumulateCurrent(GroupAccumulator* acc, const OneAggregate* def);

  void saveDefinition(const OneAggregate* def, QString& out) const;
  static bool firstStepSorted(ActionAggregate* self);
  static bool firstStepInRam(ActionAggregate* self);
  // Adds the current row to every definition, the last first. True on failure (logged).
  bool addRowToAll(const OneRow* row);
  // Adds the rows of block from row from on to every definition. True on failure (logged).
  bool addBlockToAll(const RowBlock* block, int from);
  // Adds rows [from, to) of block to every definition, the last first: to, or the row of the
  // failure that adding row by row meets first (*failed: its definition; not logged). ahead:
  // the rows' numbers as read ahead, or null.
  int addRangeToAll(const RowBlock* block, int from, int to, const AggregateBlockNumbers* ahead,
                    OneAggregate** failed);
  // Adds rows [from, to) of block to def, definition k: to, or the row whose insert failed (not
  // logged).
  int addBlockRows(OneAggregate* def, int k, const RowBlock* block, int from, int to,
                   const AggregateBlockNumbers* ahead);
  // Logs the failure of def's group store. True.
  bool failStore(OneAggregate* def);
  // Writes def's one row on pin from its accumulator, null texts in the group-by columns.
  bool writeSingleRow(OneAggregate* def, int pin);
};
