// The row functions of Generic engines: reading a row as an array or an object, logging it,
// its names, types, date formats and sort order, finding columns, copying a row, setting all
// its columns, and appending missing or constant values to an output pin.

#include <QScriptContext>

#include <cstring>

#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "script/actions/ActionGeneric.h"
#include "script/actions/ScriptOutputPin.h"
#include "script/rows/ScriptRows.h"

namespace {

using Engine = QScriptEngine;
using Context = QScriptContext;

// The slot of argument 0; null after throwing when it is not a row.
ScriptRowSlot* checkRowArgument(Context* context, const char* name) {
  // The slot is tried first; only when that fails is the value examined, to choose between two
  // messages. An object whose isNull property is true is reported as a NULL row, anything else as
  // not a row.
  const QScriptValue a = context->argument(0);
  if (ScriptRowSlot* slot = ScriptObjectCast<ScriptRowSlot>(a)) return slot;
  const bool isNull = a.isObject() && a.property(QStringLiteral("isNull")).toBool();
  context->throwError((isNull ? QStringLiteral("First parameter of %1 is a NULL row.") : QStringLiteral("First parameter of %1 is not a row."))
                          .arg(QLatin1String(name)));
  return nullptr;
}

// Returns the index, or -1 after throwing, so callers need test only for a negative result. The
// slot must not be null. For a row of 3 columns the accepted range is 0 to 2.
int checkColumnIndexArgument(Context* context, const ScriptRowSlot* slot, const char* name) {
  const int i = context->argument(1).toInt32();
  if (i >= 0 && i < slot->nColumn) return i;
  context->throwError(QStringLiteral("Second parameter of %1 is out of range (value=%2)(correct range=[0 %3]).")
                          .arg(QLatin1String(name))
                          .arg(i)
                          .arg(slot->nColumn - 1));
  return -1;
}

// Borrowed metadata takes precedence over the row's own lists. Either list may be shorter than the
// row, so an index has to be checked against its size. The reference points into the slot or the
// borrowed metadata and is not a copy.
const QVector<QString>& rowNames(const ScriptRowSlot* s) { return s->borrowedMeta ? s->borrowedMeta->colNames : s->names; }
const QVector<QString>& rowFormats(const ScriptRowSlot* s) { return s->borrowedMeta ? s->borrowedMeta->dateFormats : s->dateFormats; }

// A column without a name: what the pin shows ("C1" ...) for a borrowed row, the default of
// rowSetColumnName ("C0" ...) for an own one.
QString columnName(const ScriptRowSlot* s, int i) {
  const QVector<QString>& names = rowNames(s);
  if (i < names.size()) return names[i];
  return QStringLiteral("C%1").arg(s->borrowedMeta ? i + 1 : i);
}

QString dateFormat(const ScriptRowSlot* s, int i) {
  const QVector<QString>& formats = rowFormats(s);
  // The list may end before the last column; a column beyond it has an empty format.
  return i < formats.size() ? formats[i] : QString(QLatin1String(""));
}

// Compares exactly, including case, and the first of several equal names wins. Default names such
// as "C1", which columnName makes up for columns beyond the list, are not found.
int findRowColumn(const ScriptRowSlot* s, const QString& name) {
  const QVector<QString>& names = rowNames(s);
  for (int i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return -1;
}

// Gives the text of a value in either of its two storage forms: raw bytes behind a borrowed
// pointer, or a string owned by the slot. In the owned form a number is not text: its bits fill
// the string's 16-bit units. A missing number gives a null string in both forms.
QString rowValueText(const ScriptRowSlot* s, int c) {
  const int type = s->columnType(c);
  if (s->borrowedValues) {
    const unsigned char* v = s->borrowedValues[c];
    if (type == 'F') return readFloatBits(v) == kMissingFloatBits ? QString() : QStringLiteral("%1").arg(readDouble(v));
    // The two highest key values stand for missing, so 4294967293 is the largest key that is
    // printed.
    if (type == 'K') return readKey(v) >= 0xFFFFFFFEu ? QString() : QString::number(readKey(v));
    return qStringFromBytes(v);
  }
  const QString& own = s->values.value(c);
  if (type == 'F') {
    // A float takes 8 bytes, which is 4 units of 16 bits. Any other length cannot hold one and
    // reads as missing; this also covers the empty string that value() returns for a column beyond
    // the list.
    if (own.size() != 4) return QString();
    uint64_t bits;
    // Copied with memcpy because string data may not be read through a pointer to another type.
    // The missing marker is compared as bits, so the rules of floating-point comparison play no
    // part.
    std::memcpy(&bits, own.constData(), 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return bits == kMissingFloatBits ? QString() : QStringLiteral("%1").arg(d);
  }
  if (type == 'K') {
    // A key takes 4 bytes, hence 2 units.
    if (own.size() != 2) return QString();
    uint32_t k;
    std::memcpy(&k, own.constData(), 4);
    return k >= 0xFFFFFFFEu ? QString() : QString::number(k);
  }
  return own;
}

// The range arguments of rowToArray, rowToObject and printRow; false (thrown) when it reaches
// outside the row.
bool rangeArguments(Context* context, const ScriptRowSlot* slot, const char* name, int* from, int* to) {
  const int n = context->argumentCount();
  *from = 0;
  *to = slot->nColumn;
  // With two arguments the number is the end, not the start: (row, 3) covers columns 0 to 2. With
  // three the range runs from the first up to but not including the second: (row, 1, 3) covers
  // columns 1 and 2.
  if (n == 2) *to = static_cast<int32_t>(context->argument(1).toInteger());
  if (n >= 3) {
    *from = static_cast<int32_t>(context->argument(1).toInteger());
    *to = static_cast<int32_t>(context->argument(2).toInteger());
  }
  const auto outside = [&](int value) {
    context->throwError(QStringLiteral("Second parameter of %1 is out of range (value=%2)(correct range=[0 %3]).")
                            .arg(QLatin1String(name))
                            .arg(value)
                            .arg(slot->nColumn));
    return false;
  };
  // Both ends may equal the column count, since the end is exclusive; a start there gives an empty
  // range. A start greater than the end passes as well, and the callers have to treat it as empty.
  if (*from < 0 || *from > slot->nColumn) return outside(*from);
  if (*to < 0 || *to > slot->nColumn) return outside(*to);
  return true;
}

QScriptValue rowToArray(Context* context, Engine* engine) {
  if (context->argumentCount() < 1) return engine->undefinedValue();
  ScriptRowSlot* s = checkRowArgument(context, "rowToArray()");
  int from = 0, to = 0;
  if (!s || !rangeArguments(context, s, "rowToArray()", &from, &to)) return engine->undefinedValue();
  // A start behind the end, such as 3 and 1, would give -2, which as an unsigned length would be
  // huge; max turns it into an empty array.
  QScriptValue array = engine->newArray(static_cast<uint>(std::max(0, to - from)));
  // Array indexes begin at 0 whatever the start: with a range from 2, column 2 lands at index 0.
  for (int c = from; c < to; ++c) array.setProperty(static_cast<quint32>(c - from), columnToScriptValue(s, c, engine));
  return array;
}

QScriptValue rowToObject(Context* context, Engine* engine) {
  if (context->argumentCount() < 1) return engine->undefinedValue();
  ScriptRowSlot* s = checkRowArgument(context, "rowToObject()");
  int from = 0, to = 0;
  if (!s || !rangeArguments(context, s, "rowToObject()", &from, &to)) return engine->undefinedValue();
  QScriptValue object = engine->newObject();
  // Columns with equal names share one property, and the last of them wins. Unnamed columns appear
  // under their default names.
  for (int c = from; c < to; ++c) object.setProperty(columnName(s, c), columnToScriptValue(s, c, engine), QScriptValue::KeepExistingFlags);
  return object;
}

QScriptValue printRow(Context* context, Engine* engine) {
  if (context->argumentCount() < 1) return engine->undefinedValue();
  ScriptRowSlot* s = checkRowArgument(context, "printRow()");
  int from = 0, to = 0;
  if (!s || !rangeArguments(context, s, "printRow()", &from, &to)) return engine->undefinedValue();
  // One log entry for each column, for example [0][Age]='12'. A missing number shows as nothing
  // between the quotes.
  for (int c = from; c < to; ++c)
    MainUI::addLog(MainUI::Message, QStringLiteral("[") + QString::number(c) + QStringLiteral("][") + columnName(s, c) +
                                        QStringLiteral("]='") + rowValueText(s, c) + QLatin1Char('\''));
  return engine->undefinedValue();
}

QScriptValue rowGetColumnName(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowGetColumnName()");
  // The index is checked only when the row was accepted, so one bad call throws one error. The
  // other functions that take a column index use the same pattern.
  const int i = s ? checkColumnIndexArgument(context, s, "rowGetColumnName()") : -1;
  return i < 0 ? engine->undefinedValue() : QScriptValue(engine, columnName(s, i));
}

QScriptValue rowGetMetaType(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowGetMetaType()");
  const int i = s ? checkColumnIndexArgument(context, s, "rowGetMetaType()") : -1;
  if (i < 0) return engine->undefinedValue();
  const QVector<MetaInfo>& types = s->currentMetaTypes();
  // A column beyond the type list counts as text, 'U'.
  const int letter = i < types.size() ? int(types[i].type) : int('U');
  return QScriptValue(engine, QString(QChar(letter)));
}

QScriptValue rowGetDateFormat(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowGetDateFormat()");
  const int i = s ? checkColumnIndexArgument(context, s, "rowGetDateFormat()") : -1;
  return i < 0 ? engine->undefinedValue() : QScriptValue(engine, dateFormat(s, i));
}

// Finds the sort key with the number given as argument 1, by default the first. Sort keys are read
// from borrowed metadata only, so a row that holds its own metadata has none here. The result
// points into that metadata; null means no such key.
const SortInfos* sortKey(Context* context, const ScriptRowSlot* s) {
  const int k = context->argumentCount() >= 2 ? context->argument(1).toInt32() : 0;
  if (!s->borrowedMeta || k < 0 || k >= s->borrowedMeta->sortInfos.size()) return nullptr;
  return &s->borrowedMeta->sortInfos[k];
}

QScriptValue rowGetSortColumnIdx(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowGetSortColumnIdx()");
  if (!s) return engine->undefinedValue();
  const SortInfos* key = sortKey(context, s);
  // -1 cannot be a column, so scripts can use it to recognise a row without this key.
  return QScriptValue(engine, key ? key->column : -1);
}

QScriptValue rowGetSortType(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowGetSortType()");
  if (!s) return engine->undefinedValue();
  const SortInfos* key = sortKey(context, s);
  return QScriptValue(engine, key ? QString(QChar(int(key->type))) : QStringLiteral("E"));
}

QScriptValue rowSetColumnName(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowSetColumnName()");
  const int i = s ? checkColumnIndexArgument(context, s, "rowSetColumnName()") : -1;
  if (i < 0) return engine->undefinedValue();
  const QString name = context->argument(2).toString();
  // Names are edited in the row's own list, which is detached first when it does not cover the
  // row. If it is still too short or too long afterwards, it is resized and every other column
  // gets its default name, "C0" for the first.
  if (s->names.size() != s->nColumn) s->detachMeta();
  if (s->names.size() != s->nColumn) {
    s->names.resize(s->nColumn);
    for (int c = 0; c < s->nColumn; ++c)
      if (c != i) s->names[c] = QStringLiteral("C%1").arg(c);
  }
  s->names[i] = name;
  return engine->undefinedValue();
}

QScriptValue rowSetMetaType(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowSetMetaType()");
  if (!s) return engine->undefinedValue();
  const int i = context->argument(1).toInt32();
  if (i < 0 || i >= s->nColumn) {
    context->throwError(QStringLiteral("out of range while setting the meta-type of a row (%1)").arg(i));
    return engine->undefinedValue();
  }
  if (s->metaTypes.size() != s->nColumn) s->detachMeta();
  // A list that covers only some columns keeps their types (the values are read and copied by
  // them); the columns it lacks, which read as text, become text entries.
  if (s->metaTypes.size() != s->nColumn) s->metaTypes.resize(s->nColumn);
  // The order of the next steps matters. The value is made the row's own, read under the old type,
  // and only then is the type changed and the value written back. With the type changed first, the
  // stored bits of a number would be read as if they were of the new type.
  s->detachValues(-1);
  const QScriptValue v = columnToScriptValue(s, i, engine);
  const QString letter = context->argument(2).toString();
  // Only the first character of the argument counts; an empty text gives type 0.
  s->metaTypes[i] = MetaInfo(static_cast<MetaInfo::MetaTypeColumn>(letter.isEmpty() ? 0 : letter[0].unicode()), -1);
  // Stores the value in the form of the new type: a text column "12" that becomes 'F' must hold
  // the bits of a number and no longer the characters.
  scriptValueToColumn(s, i, v, context);
  return engine->undefinedValue();
}

QScriptValue rowSetDateFormat(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowSetDateFormat()");
  const int i = s ? checkColumnIndexArgument(context, s, "rowSetDateFormat()") : -1;
  if (i < 0) return engine->undefinedValue();
  // Needed before the write, because dateFormat reads the row's own list only when no metadata is
  // borrowed. Columns added by the resize get no format.
  s->detachMeta();
  if (s->dateFormats.size() != s->nColumn) s->dateFormats.resize(s->nColumn);
  s->dateFormats[i] = context->argument(2).toString();
  return engine->undefinedValue();
}

QScriptValue rowGetIndexOfColumn(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowGetIndexOfColumn()");
  if (!s) return QScriptValue(engine, -1);
  const QScriptValue arg = context->argument(1);
  // A plain string is not an object, so it gets length 0 and is looked up as a single name. An
  // object with a length is treated as a list of names.
  const quint32 length = arg.isObject() ? arg.property(QStringLiteral("length")).toUInt32() : 0;
  if (length == 0) return QScriptValue(engine, findRowColumn(s, arg.toString()));
  QScriptValue result = engine->newArray(length);
  for (quint32 k = 0; k < length; ++k) {
    const QString name = arg.property(k).toString();
    const int index = findRowColumn(s, name);
    // A single missing name gives up the whole list: the script gets an empty array instead of a
    // partial one, and the log tells which name it was. A lookup of one name logs nothing and
    // returns -1.
    if (index < 0) {
      MainUI::addLog(MainUI::Error, QStringLiteral("ERROR in script '") + (s->owner ? s->owner->getScriptId() : QString()) +
                                        QStringLiteral("' in function getIndexOfColumn: The column '") + name +
                                        QStringLiteral("' is missing on row.\n"));
      return engine->newArray(0);
    }
    result.setProperty(k, QScriptValue(engine, index));
  }
  return result;
}

QScriptValue rowDeepCopy(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowDeepCopy()");
  if (!s) return engine->undefinedValue();
  // The copy comes from the pool of the row's owner. A row without an owner cannot be copied and
  // ends in the same error as a failed allocation.
  ScriptRowSlot* copy = s->owner ? s->owner->rowPool.allocate(s->owner, s->nColumn) : nullptr;
  if (!copy) {
    context->throwError(QStringLiteral("not enough memory for a new row"));
    return engine->undefinedValue();
  }
  // Despite the deep copy of the values, borrowed metadata is shared by pointer, so the copy
  // relies on it just as the source does. Only a row with its own lists has them copied.
  if (s->borrowedMeta) {
    copy->borrowedMeta = s->borrowedMeta;
  } else {
    copy->names = s->names;
    copy->dateFormats = s->dateFormats;
    copy->sortInfos = s->sortInfos;
    copy->metaTypes = s->metaTypes;
  }
  // Also changes the source: its borrowed values become its own, so that the loop below has
  // strings to copy from.
  s->detachValues(-1);
  copy->values.resize(s->values.size());
  for (int i = 0; i < s->values.size(); ++i) {
    const QString& v = s->values[i];
    // Building the string from its characters forces a separate buffer, where plain assignment
    // would share it. Null is kept apart because this constructor would turn it into an empty
    // string that is not null.
    copy->values[i] = v.isNull() ? QString() : QString(v.constData(), v.size());
  }
  return plainRowObject(engine, copy);
}

QScriptValue rowSetAllColumns(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowSetAllColumns()");
  if (!s) return engine->undefinedValue();
  s->detachValues(-1);
  // Without a second argument the columns are set to null. The same script value is converted for
  // each column separately, by the type of that column.
  const QScriptValue v = context->argumentCount() >= 2 ? context->argument(1) : engine->nullValue();
  for (int c = s->nColumn - 1; c >= 0; --c) scriptValueToColumn(s, c, v, context);
  return engine->undefinedValue();
}

QScriptValue rowWriteNull(Context* context, Engine* engine) {
  // The action is taken from the function binding and not from the row, because a NULL row has no
  // slot and therefore no owner to ask.
  ActionGeneric* action = ActionGeneric::boundAction(context);
  const int pin = context->argumentCount() > 1 ? context->argument(1).toInt32() : 0;
  ScriptOutputPin* p = action ? action->outputPin(pin) : nullptr;
  if (!p) {
    context->throwError(QStringLiteral("writing constant to an undefined output pin(%1)").arg(pin));
    return engine->undefinedValue();
  }
  const QScriptValue a = context->argument(0);
  ScriptRowSlot* s = ScriptObjectCast<ScriptRowSlot>(a);
  if (!s) {
    // A NULL row is accepted here, unlike in the other functions: only its nColumn property is
    // needed to know how many missing values to write.
    if (!(a.isObject() && a.property(QStringLiteral("isNull")).toBool())) {
      context->throwError(QStringLiteral("First parameter of rowWriteNull() is not a row."));
      return engine->undefinedValue();
    }
    // A NULL row brings no names or types, so it can be written only to a pin whose metadata is
    // already settled.
    if (!p->metadataFixed) {
      context->throwError(QStringLiteral("writing 'null' values to empty columns without any names"));
      return engine->undefinedValue();
    }
    writeNullColumns(action, context, pin, a.property(QStringLiteral("nColumn")).toInt32());
    return engine->undefinedValue();
  }
  // Added as long long so that the sum cannot overflow. With position 3 and a row size of 5, a row
  // of 2 columns just fits and one of 3 throws. The check comes before the metadata is copied, so
  // a row that is too wide leaves the pin as it was.
  if (static_cast<long long>(p->writePosition) + s->nColumn > p->rowSize) {
    context->throwError(QStringLiteral("writing to an output pin exceed the size of the output"));
    return engine->undefinedValue();
  }
  copyRowMetaToOutputPin(s, p);
  writeNullColumns(action, context, pin, s->nColumn);
  return engine->undefinedValue();
}

QScriptValue rowWriteConstant(Context* context, Engine* engine) {
  ScriptRowSlot* s = checkRowArgument(context, "rowWriteConstant()");
  if (!s) return engine->undefinedValue();
  const int pin = context->argument(1).toInt32();
  // A constant that is left out or null means missing values. Undefined, when passed explicitly,
  // is not null and goes to writeConstantColumns.
  if (context->argumentCount() < 3 || context->argument(2).isNull())
    writeNullColumns(s->owner, context, pin, s->nColumn);
  else
    writeConstantColumns(s, context, pin, context->argument(2));
  return engine->undefinedValue();
}

}  // namespace

// Makes the functions above known under their script names. They sit in an unnamed namespace and
// are reachable only through this table, so a new row function needs an entry here.
void registerRowGlobalFunctions() {
  fillGenericFunction("rowWriteNull", &rowWriteNull);
  fillGenericFunction("rowDeepCopy", &rowDeepCopy);
  fillGenericFunction("rowGetIndexOfColumn", &rowGetIndexOfColumn);
  fillGenericFunction("rowGetColumnName", &rowGetColumnName);
  fillGenericFunction("rowSetColumnName", &rowSetColumnName);
  fillGenericFunction("rowSetAllColumns", &rowSetAllColumns);
  fillGenericFunction("rowWriteConstant", &rowWriteConstant);
  fillGenericFunction("rowGetSortColumnIdx", &rowGetSortColumnIdx);
  fillGenericFunction("rowGetSortType", &rowGetSortType);
  fillGenericFunction("rowGetMetaType", &rowGetMetaType);
  fillGenericFunction("rowSetMetaType", &rowSetMetaType);
  fillGenericFunction("rowGetDateFormat", &rowGetDateFormat);
  fillGenericFunction("rowSetDateFormat", &rowSetDateFormat);
  fillGenericFunction("rowToArray", &rowToArray);
  fillGenericFunction("rowToObject", &rowToObject);
  fillGenericFunction("printRow", &printRow);
}
