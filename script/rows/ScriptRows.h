#pragma once
// Script rows of the Generic action. A row object (TarvelinRow) is a thin handle on a
// ScriptRowSlot of the action's ScriptRowPool. A row read from an input pin borrows that row's
// value pointers and metadata (nothing is copied); its first value change copies every value,
// its first metadata change the metadata (copy on write). Rows made by the script (new Row(n))
// own their values from the start.
//
// Own values are strings, one per column: a text column the text (a null string is missing), a
// float column 4 UTF-16 units holding the 8 bytes of the double, a key column 2 units holding
// the 4 bytes of the key.
//
// Ownership. The slots belong to the pool; a row object's handle only counts its use, and a
// slot whose count falls below 1 is free again. Borrowed values are valid until the script
// takes the next row of that input pin; borrowed metadata for the whole run.
//
// Threads. The pool, the slots and the rows are used by the thread of the action's engine only;
// the use counts change atomically.

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>

#include "engine/model/MetaInfo.h"
#include "engine/model/PinOutMetaData.h"
#include "engine/model/SortInfos.h"
#include "script/engine/ScriptClass.h"

class ActionGeneric;
class OneRow;
struct ScriptRowBlock;

struct ScriptRowSlot : ScriptNative<ScriptRowSlot> {
  static constexpr const char* metaTypeName = "TarvelinRow";
  // The last handle gone: the slot is free (its lists stay for the next use).
  static void destroyNative(ScriptRowSlot* slot);

  ActionGeneric* owner = nullptr;
  ScriptRowBlock* block = nullptr;  // the block the slot lies in
  const PinOutMetaData* borrowedMeta = nullptr;
  const unsigned char* const* borrowedValues = nullptr;
  int32_t borrowedPin = -1;  // the input pin whose current row the values are
  int32_t nColumn = 0;
  QVector<QString> values;
  QVector<QString> names;
  QVector<QString> dateFormats;
  QVector<SortInfos> sortInfos;
  QVector<MetaInfo> metaTypes;

  // The type letter of column i: 'F', 'K', or anything else for text ('U' without types).
  int columnType(int i) const;
  const QVector<MetaInfo>& currentMetaTypes() const { return borrowedMeta ? borrowedMeta->metaInfos : metaTypes; }
  // Gives the slot its own values, copied out of the borrowed row, except column except (-1:
  // none), which is left null for the caller. Nothing when the slot owns its values already.
  void detachValues(int except);
  // Gives the slot its own metadata lists; true when it had them already.
  bool detachMeta();
};

Q_DECLARE_METATYPE(ScriptClassHandle<ScriptRowSlot>)

// The slots of one action: a first block inside the action, further blocks chained on demand.
class ScriptRowPool {
 public:
  static constexpr int kSlotsPerBlock = 10000;

  ScriptRowPool();
  ~ScriptRowPool();
  ScriptRowPool(const ScriptRowPool&) = delete;
  ScriptRowPool& operator=(const ScriptRowPool&) = delete;

  // A free slot, its lists emptied and nothing borrowed; null when no further block can be had.
  // The caller takes it by a handle at once.
  ScriptRowSlot* allocate(ActionGeneric* owner, int nColumn);
  // Every slot free and emptied, no further block. No row of the pool may be alive.
  void reset();
  // Frees every further block and the lists of every slot.
  void releaseAll();
  // Blocks in the chain, the first included.
  int blockCount() const;

 private:
  ScriptRowBlock* first_;
};

// ---- The row functions of Generic engines ----

// The row object of a slot just allocated (the object then holds the only handle).
QScriptValue newRowObject(QScriptContext* context, QScriptEngine* engine, ScriptRowSlot* slot);
// A fresh row object of a slot just allocated, whatever the call (never the object of new).
QScriptValue plainRowObject(QScriptEngine* engine, ScriptRowSlot* slot);
// A row object borrowing row's values and metadata; null (thrown) when no slot can be had.
QScriptValue wrapInputRow(QScriptContext* context, QScriptEngine* engine, ActionGeneric* action, const OneRow* row,
                          int pin);
// What column i of slot shows to scripts.
QScriptValue columnToScriptValue(const ScriptRowSlot* slot, int i, QScriptEngine* engine);

QScriptValue getNextRowFunction(QScriptContext* context, QScriptEngine* engine);
QScriptValue getCurrentRowFunction(QScriptContext* context, QScriptEngine* engine);
QScriptValue rowConstructor(QScriptContext* context, QScriptEngine* engine);
QScriptValue rowColMethod(QScriptContext* context, QScriptEngine* engine);
QScriptValue rowSetColumnMethod(QScriptContext* context, QScriptEngine* engine);
QScriptValue rowWriteMethod(QScriptContext* context, QScriptEngine* engine);

// ---- Writing rows to output pins ----

class ScriptOutputPin;

// Appends the columns of slot to the row under construction of output pin, converted to the
// pin's column types. False when refused (thrown through context).
bool writeScriptRow(ScriptRowSlot* slot, int pin, QScriptContext* context);
// While the pin's metadata is open: the row's names, date formats and types at the pin's
// current position.
void copyRowMetaToOutputPin(const ScriptRowSlot* slot, ScriptOutputPin* pin);
// Appends n missing values to the pin's row; false when refused (thrown).
bool writeNullColumns(ActionGeneric* action, QScriptContext* context, int pin, int n);
// Appends the slot's nColumn copies of value; false when refused (thrown).
bool writeConstantColumns(ScriptRowSlot* slot, QScriptContext* context, int pin, const QScriptValue& value);
// Copies into the pin's arena every value of the row under construction that still points into
// the current row of input pin inputPin (which is about to be replaced).
void detachPendingValues(ScriptOutputPin* pin, int inputPin);

// Gives the Generic function table the bodies of the row functions (rowToArray ...).
void registerRowGlobalFunctions();

// Gives the Generic function table the bodies of getNextRow, getCurrentRow and Row.
void registerScriptRowFunctions();

// ---- Value conversion ----

// An own float or key value.
QString ownFloatValue(double d);
QString ownFloatBits(uint64_t bits);
QString ownKeyValue(uint32_t k);

// Converts value into column of slot (which owns its values) under its type and the cast
// options of its action. False when the conversion was refused: the error is thrown through
// context and the column keeps what it held.
bool scriptValueToColumn(ScriptRowSlot* slot, int column, const QScriptValue& value, QScriptContext* context);
