/*
 * Gives scripts row objects backed by pooled slots, either wrapped around the current row of an
 * input pin or created empty with new Row(n). A wrapped row borrows cells and metadata from the
 * input, so reading a column costs no copy of the row. The first setColumn turns the borrowed
 * cells into own values, and write passes the slot to writeScriptRow. A slot returns to its pool
 * when its last handle goes. A read state per input pin lets getCurrentRow look at a row that the
 * following getNextRow then delivers.
 */
#include "script/rows/ScriptRows.h"

#include <cstring>
#include <new>

#include "engine/model/OneRow.h"
#include "engine/model/ValueEncoding.h"
#include "script/actions/ActionGeneric.h"
#include "script/engine/ScriptNumber.h"

// One block of the pool. freeSlots counts the slots whose use count is below 1, so that the
// search skips blocks without one and a block whose rows were released is used again.
struct ScriptRowBlock {
  ScriptRowSlot entries[ScriptRowPool::kSlotsPerBlock];
  ScriptRowBlock* next = nullptr;
  int32_t cursor = 0;
  std::atomic<int32_t> freeSlots{ScriptRowPool::kSlotsPerBlock};

  ScriptRowBlock() {
    // The back pointer lets destroyNative credit a released slot to the block it came from.
    for (ScriptRowSlot& s : entries) s.block = this;
  }
};

namespace {

// Thrown by readInputRow when the action stops running during a read.
const QLatin1String kAbortMessage("__FlvmbgvfNgendzcs__");

// Forces the use count to 0 whether or not a handle still exists, so it suits only a reset of the
// whole pool.
void clearSlot(ScriptRowSlot& s) {
  s.refCount.store(0, std::memory_order_relaxed);
  s.owner = nullptr;
  s.borrowedMeta = nullptr;
  s.borrowedValues = nullptr;
  s.nColumn = 0;
  s.values.clear();
  s.names.clear();
  s.dateFormats.clear();
  s.sortInfos.clear();
  s.metaTypes.clear();
}

// A free slot of block from its cursor on, wrapping round; null when none.
ScriptRowSlot* takeFrom(ScriptRowBlock* block) {
  const int n = ScriptRowPool::kSlotsPerBlock;
  for (int step = 0; step < n; ++step) {
    const int k = (block->cursor + step) % n;
    if (block->entries[k].refCount.load(std::memory_order_acquire) < 1) {
      // The cursor stays on the slot just taken. The next search starts there, passes it if it is
      // still in use, and wraps to index 0 after the last entry.
      block->cursor = k;
      block->freeSlots.fetch_sub(1, std::memory_order_relaxed);
      return &block->entries[k];
    }
  }
  return nullptr;
}

// The names come from handles prepared on the action, which spares building strings for every row.
// Without those handles the object gets no members at all.
void setRowMembers(QScriptEngine* engine, QScriptValue& object, ScriptRowSlot* slot) {
  ActionGeneric* a = slot->owner;
  const ActionGeneric::RowHandles* h = a->rowHandles.get();
  const QScriptValue::PropertyFlags flags = QScriptValue::KeepExistingFlags;
  if (h) {
    object.setProperty(h->isNull, QScriptValue(engine, false), flags);
    object.setProperty(h->nColumn, QScriptValue(engine, slot->nColumn), flags);
    object.setProperty(h->col, a->rowCol, flags);
    object.setProperty(h->setColumn, a->rowSetColumn, flags);
    object.setProperty(h->write, a->rowWrite, flags);
  }
}

// The result is a plain object with no slot behind it, so it has no col or write. It repeats the
// column count of the last row read, which keeps nColumn usable after the end of the input.
QScriptValue endOfRows(QScriptEngine* engine, ActionGeneric* action, int pin) {
  QScriptValue o = engine->newObject();
  o.setProperty(QStringLiteral("isNull"), QScriptValue(engine, true));
  o.setProperty(QStringLiteral("nColumn"), QScriptValue(engine, action->lastColumnCount[pin]));
  return o;
}

int pinArgument(QScriptContext* context) { return context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0; }

// The row of this in a row method; null (thrown) when this is not a row.
ScriptRowSlot* thisRow(QScriptContext* context, const char* method) {
  ScriptRowSlot* slot = ScriptObjectCast<ScriptRowSlot>(context);
  if (!slot) context->throwError(QStringLiteral("%1: this is not a row").arg(QLatin1String(method)));
  return slot;
}


}  // namespace

// ---- Slots ----

void ScriptRowSlot::destroyNative(ScriptRowSlot* slot) {
  // Only the counter changes here. The old contents stay in the slot until allocate clears them
  // for the next user.
  if (slot->block) slot->block->freeSlots.fetch_add(1, std::memory_order_relaxed);
}

// Without metadata, or for an index outside it, a column is 'U', which the reading and writing
// code handles as text.
int ScriptRowSlot::columnType(int i) const {
  const QVector<MetaInfo>& types = currentMetaTypes();
  if (types.isEmpty() || i < 0 || i >= types.size()) return 'U';
  return types[i].type;
}

// Turns borrowed cells into own values so that the slot no longer depends on the input row. The
// column given as except is left null, because the caller is about to overwrite it and decoding it
// would be wasted work.
void ScriptRowSlot::detachValues(int except) {
  if (!borrowedValues) {
    if (values.size() != nColumn) values.resize(nColumn);
    return;
  }
  values.resize(nColumn);
  for (int i = nColumn - 1; i >= 0; --i) {
    if (i == except) {
      values[i] = QString();
      continue;
    }
    const unsigned char* v = borrowedValues[i];
    const int type = columnType(i);
    if (type == 'F') {
      // The bits are moved without passing through a double, so the missing float and any NaN
      // pattern keep their exact form.
      values[i] = ownFloatBits(readFloatBits(v));
    } else if (type == 'K') {
      values[i] = ownKeyValue(readKey(v));
    } else {
      int units = 0;
      const unsigned char* chars = decodeText(v, &units);
      // A negative length marks missing text and becomes a null QString, while length 0 becomes an
      // empty one. columnToScriptValue relies on this difference.
      values[i] = units < 0 ? QString() : QString(reinterpret_cast<const QChar*>(chars), units);
    }
  }
  borrowedValues = nullptr;
  borrowedPin = -1;
}

// Returns true if the slot already owned its metadata and false if it was copied just now. The
// borrowed pointer is cleared last, since all four copies read through it.
bool ScriptRowSlot::detachMeta() {
  if (!borrowedMeta) return true;
  names = borrowedMeta->colNames;
  sortInfos = borrowedMeta->sortInfos;
  dateFormats = borrowedMeta->dateFormats;
  metaTypes = borrowedMeta->metaInfos;
  borrowedMeta = nullptr;
  return false;
}

// ---- The pool ----

ScriptRowPool::ScriptRowPool() : first_(new ScriptRowBlock()) {}

ScriptRowPool::~ScriptRowPool() {
  releaseAll();
  delete first_;
}

// Takes the first free slot in block order and appends a block only when all are full. Returns
// null when that block cannot be allocated, which callers must check.
ScriptRowSlot* ScriptRowPool::allocate(ActionGeneric* owner, int nColumn) {
  ScriptRowBlock* last = first_;
  ScriptRowSlot* slot = nullptr;
  for (ScriptRowBlock* b = first_; b && !slot; b = b->next) {
    last = b;
    if (b->freeSlots.load(std::memory_order_relaxed) > 0) slot = takeFrom(b);
  }
  if (!slot) {
    auto* block = new (std::nothrow) ScriptRowBlock();
    if (!block) return nullptr;
    last->next = block;
    slot = takeFrom(block);
  }
  // A reused slot still carries the data of its former row, so every field is set again before it
  // is handed out.
  slot->owner = owner;
  slot->borrowedMeta = nullptr;
  slot->borrowedValues = nullptr;
  slot->borrowedPin = -1;
  slot->nColumn = nColumn;
  slot->values.clear();
  slot->names.clear();
  slot->dateFormats.clear();
  slot->sortInfos.clear();
  slot->metaTypes.clear();
  return slot;
}

// No row object may be in use at this point: slots in later blocks are deleted, and those in the
// first block are marked free regardless of their handles.
void ScriptRowPool::reset() {
  releaseAll();
  for (ScriptRowSlot& s : first_->entries) clearSlot(s);
  first_->cursor = 0;
  first_->freeSlots.store(kSlotsPerBlock);
}

// Keeps the first block, so first_ is never null, and leaves the use counts of its slots
// untouched.
void ScriptRowPool::releaseAll() {
  ScriptRowBlock* b = first_->next;
  while (b) {
    ScriptRowBlock* next = b->next;
    delete b;
    b = next;
  }
  first_->next = nullptr;
  for (ScriptRowSlot& s : first_->entries) {
    // Assigning a new vector gives the memory back, whereas clear() may keep the capacity.
    s.values = QVector<QString>();
    s.names = QVector<QString>();
    s.dateFormats = QVector<QString>();
    s.sortInfos = QVector<SortInfos>();
    s.metaTypes = QVector<MetaInfo>();
  }
}

int ScriptRowPool::blockCount() const {
  int n = 0;
  for (const ScriptRowBlock* b = first_; b; b = b->next) ++n;
  return n;
}

// ---- Row objects ----

QScriptValue newRowObject(QScriptContext* context, QScriptEngine* engine, ScriptRowSlot* slot) {
  return newScriptObject<ScriptRowSlot>(context, engine, slot, &setRowMembers);
}

QScriptValue wrapInputRow(QScriptContext* context, QScriptEngine* engine, ActionGeneric* action, const OneRow* row,
                          int pin) {
  ScriptRowSlot* slot = action->rowPool.allocate(action, row->sz());
  if (!slot) {
    context->throwError(QStringLiteral("not enough memory for a new row"));
    return engine->undefinedValue();
  }
  // The borrowed fields are set after allocate, which clears them. The cells stay valid only as
  // long as the input remains on this row, and borrowedPin records which input that is.
  slot->borrowedValues = row->getAllColForRead();
  slot->borrowedMeta = row->currentMetaData();
  slot->borrowedPin = pin;
  return plainRowObject(engine, slot);
}

QScriptValue plainRowObject(QScriptEngine* engine, ScriptRowSlot* slot) {
  ScriptClassHandle<ScriptRowSlot> handle(slot);
  // The handle gives the slot back to its pool when no row is made.
  if (refuseObjectWhenLow(engine)) return engine->undefinedValue();
  ScriptClassMeta<ScriptRowSlot>::ensureRegistered();
  QScriptValue object = engine->newVariant(QVariant::fromValue(handle));
  setRowMembers(engine, object, slot);
  return object;
}

// Missing values of every type reach the script as null. The borrowed branch does not check the
// index, so the caller must have tested it against nColumn, as rowColMethod does.
QScriptValue columnToScriptValue(const ScriptRowSlot* slot, int i, QScriptEngine* engine) {
  const int type = slot->columnType(i);
  if (slot->borrowedValues) {
    const unsigned char* v = slot->borrowedValues[i];
    // Foreign data may hold any NaN pattern: scriptNumber gives them all as NaN, the missing
    // float as null.
    if (type == 'F') return scriptNumber(engine, readDouble(v));
    if (type == 'K') {
      const uint32_t k = readKey(v);
      // The two highest key values are markers and read as null: 4294967293 is still a number,
      // 4294967294 and 4294967295 are not. Ordinary keys are passed as double because they can
      // exceed a signed 32-bit integer.
      if (k >= 0xFFFFFFFEu) return engine->nullValue();
      return QScriptValue(engine, double(k));
    }
    int units = 0;
    const unsigned char* chars = decodeText(v, &units);
    if (units < 0) return engine->nullValue();
    return QScriptValue(engine, QString(reinterpret_cast<const QChar*>(chars), units));
  }
  if (i < 0 || i >= slot->values.size()) return engine->nullValue();
  const QString& s = slot->values[i];
  if (type == 'F') {
    // A value that does not hold its 8 bytes (a refused conversion, a changed type) is missing.
    if (s.size() != 4) return engine->nullValue();
    double d = 0;
    std::memcpy(&d, s.constData(), 8);
    return scriptNumber(engine, d);
  }
  if (type == 'K') {
    if (s.size() != 2) return engine->nullValue();
    uint32_t k = 0;
    std::memcpy(&k, s.constData(), 4);
    if (k >= 0xFFFFFFFEu) return engine->nullValue();
    return QScriptValue(engine, double(k));
  }
  // Null text becomes null in the script, but empty text remains an empty string.
  if (s.isNull()) return engine->nullValue();
  return QScriptValue(engine, s);
}

// ---- Input functions ----

namespace {

enum class ReadKind { Next, Current };

// State 1 means getCurrentRow has fetched a row that getNextRow has not delivered yet. With rows A
// and B, getCurrentRow fetches A and sets 1, getNextRow returns the same A and sets 2, and the
// next getNextRow moves on to B. An invalid pin gives null instead of an exception.
QScriptValue readInputRow(QScriptContext* context, QScriptEngine* engine, ReadKind kind) {
  ActionGeneric* action = ActionGeneric::boundAction(context);
  if (!action) return engine->nullValue();
  const int pin = pinArgument(context);
  if (pin < 0 || pin >= action->nPinIn || pin >= action->inputReadState.size()) return engine->nullValue();
  unsigned char& state = action->inputReadState[pin];
  const OneRow* row = nullptr;
  if (kind == ReadKind::Next) {
    if (state == 1) {
      state = 2;
      row = action->getCurRowFromInPin(pin);
    } else {
      // The action is told before the move, while the cells of the old row can still be read.
      action->beforeInputAdvances(pin);
      row = action->getNextRowFromInPin(pin);
    }
  } else if (state == 0) {
    action->beforeInputAdvances(pin);
    row = action->getNextRowFromInPin(pin);
    // At the end of the input the state stays 0, so a repeated getCurrentRow asks the input again.
    if (row) {
      action->lastColumnCount[pin] = row->sz();
      state = 1;
    }
  } else {
    row = action->getCurRowFromInPin(pin);
  }
  // This is tested after the read and before the null row, so that a stop during the read is not
  // mistaken for the end of the input.
  if (!action->isRunning()) {
    context->throwError(kAbortMessage);
    return engine->undefinedValue();
  }
  if (!row) return endOfRows(engine, action, pin);
  action->lastColumnCount[pin] = row->sz();
  return wrapInputRow(context, engine, action, row, pin);
}

}  // namespace

QScriptValue getNextRowFunction(QScriptContext* context, QScriptEngine* engine) {
  return readInputRow(context, engine, ReadKind::Next);
}

QScriptValue getCurrentRowFunction(QScriptContext* context, QScriptEngine* engine) {
  return readInputRow(context, engine, ReadKind::Current);
}

// Without an argument the row has 0 columns. A failed allocation and a missing action raise the
// same memory error.
QScriptValue rowConstructor(QScriptContext* context, QScriptEngine* engine) {
  if (!context->isCalledAsConstructor()) {
    context->throwError(QScriptContext::SyntaxError, QStringLiteral("please use the 'new' operator to create a new row."));
    return engine->undefinedValue();
  }
  const int n = context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0;
  if (n < 0) {
    context->throwError(QStringLiteral("the number of columns of a row cannot be negative (%1)").arg(n));
    return engine->undefinedValue();
  }
  ActionGeneric* action = ActionGeneric::boundAction(context);
  ScriptRowSlot* slot = action ? action->rowPool.allocate(action, n) : nullptr;
  if (!slot) {
    context->throwError(QStringLiteral("not enough memory for a new row"));
    return engine->undefinedValue();
  }
  // Null strings make every column of the new row read as null until setColumn fills it.
  slot->values.fill(QString(), n);
  return newRowObject(context, engine, slot);
}

QScriptValue rowColMethod(QScriptContext* context, QScriptEngine* engine) {
  ScriptRowSlot* slot = thisRow(context, "col");
  if (!slot) return engine->undefinedValue();
  const int i = context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0;
  if (i < 0 || i >= slot->nColumn) {
    context->throwError(QStringLiteral("out of range while accessing the content of a row (%1)").arg(i));
    return engine->undefinedValue();
  }
  return columnToScriptValue(slot, i, engine);
}

QScriptValue rowSetColumnMethod(QScriptContext* context, QScriptEngine* engine) {
  ScriptRowSlot* slot = thisRow(context, "setColumn");
  if (!slot) return engine->undefinedValue();
  const int i = context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0;
  if (i < 0 || i >= slot->nColumn) {
    context->throwError(QStringLiteral("out of range while setting the content of a row (%1)").arg(i));
    return engine->undefinedValue();
  }
  // Detaching first keeps the change inside this row, since the borrowed cells belong to the
  // input. A missing second argument then stores null.
  slot->detachValues(i);
  const QScriptValue v = context->argumentCount() >= 2 ? context->argument(1) : engine->nullValue();
  scriptValueToColumn(slot, i, v, context);
  return engine->undefinedValue();
}

QScriptValue rowWriteMethod(QScriptContext* context, QScriptEngine* engine) {
  ScriptRowSlot* slot = thisRow(context, "write");
  if (!slot) return engine->undefinedValue();
  // The returned bool can be ignored, because a failed write has already thrown into this context.
  writeScriptRow(slot, context->argumentCount() >= 1 ? context->argument(0).toInt32() : 0, context);
  return engine->undefinedValue();
}

// The row methods col, setColumn and write are not registered by name here. They reach each row
// object through setRowMembers.
void registerScriptRowFunctions() {
  fillGenericFunction("getNextRow", &getNextRowFunction);
  fillGenericFunction("getCurrentRow", &getCurrentRowFunction);
  fillGenericFunction("Row", &rowConstructor);
  registerRowGlobalFunctions();
}
