/*
 * Turns the settings of a type change into converter and fixer lists on the action and column
 * types on the output row. The configured lists and the pin 1 table feed the same per-column
 * helpers, which share codes_ so that a column gets at most one converter. The later steps read
 * the state these leave behind, so order matters: fixers need the final output types, reference
 * times need the elapsed-time flags that pin 1 can still set, and the sort cut needs the codes and
 * both fixer sets.
 */
#include "actions/transform/ChangeDataTypePlan.h"

#include <QDateTime>

#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"

namespace {

// Conversion codes of the plan.
enum Code : int { NotConverted = 0, ToKey = 1, ToFloat = 2, ToElapsed = 3, TextFromNumber = 4, TextFromElapsed = 5 };

// The label an earlier conversion shows in a conflict message.
QString earlierLabel(int code) {
  switch (code) {
    case ToKey: return QStringLiteral("Key");
    case ToFloat: return QStringLiteral("Double");
    case ToElapsed: return QStringLiteral("Elapsed Time");
    case TextFromNumber: return QStringLiteral("String(From Float or Key)");
    case TextFromElapsed: return QStringLiteral("String(From ET)");
    default: return QString();
  }
}

// Milliseconds since 1970 UTC of a reference time "yyyyMMdd hh:mm:ss" taken as UTC; false when
// it does not parse.
bool parseReference(const QString& text, int64_t* ms) {
  // fromString reads the text as local time, so the date and time are taken out and put together
  // again as UTC. The machine's time zone then does not shift the result: "19700102 00:00:00"
  // gives 86400000.
  const QDateTime local = QDateTime::fromString(text, QStringLiteral("yyyyMMdd hh:mm:ss"));
  if (!local.isValid()) return false;
  *ms = QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
  return true;
}

// Appends c to set unless it is already there: the sets keep the order their columns came in.
void addOnce(QVector<int>* set, int c) {
  if (!set->contains(c)) set->append(c);
}

}  // namespace

using A = ActionChangeDataType;

ChangeDataTypePlan::ChangeDataTypePlan(ActionChangeDataType* action, const OneRow* in)
    : a_(action),
      in_(in),
      out_(action->getOutputRowForOutputPin(0)),
      codes_(in->sz(), NotConverted),
      producesElapsed_(!action->toElapsedTime.isEmpty()),
      printsElapsed_(!action->toStringFromET.isEmpty()) {
  // Has to come before any add, which then overwrites only the types of the converted columns.
  out_->copyFrom(in);
  // Conversions from pin 1 are not counted; append grows the lists when they exceed this figure.
  const int reserve = a_->toKey.size() + a_->toDouble.size() + a_->toElapsedTime.size() +
                      a_->toStringFromFloat.size() + a_->toStringFromET.size();
  a_->converters.clear();
  a_->converterColumns.clear();
  a_->fixers.clear();
  a_->fixerColumns.clear();
  a_->converters.reserve(reserve);
  a_->converterColumns.reserve(reserve);
  const int width = in->sz();
  // Taken from the input row and left alone by add, so the helpers choose a converter by the type
  // the data arrives in, not by the type planned for the output.
  a_->inputKinds_.resize(width);
  for (int c = 0; c < width; ++c) a_->inputKinds_[c] = in->getMetaType(c).type;
}

// The modes go into separate eff fields, so a metadata-only run can override them without touching
// the configured attributes.
void ChangeDataTypePlan::chooseFailureModes() {
  if (a_->mustComputeFull()) {
    a_->effCastToKey1 = a_->castToKey1;
    a_->effCastToKey2 = a_->castToKey2;
    a_->effCastToKey3 = a_->castToKey3;
    a_->effCastToKey4 = a_->castToKey4;
    a_->effToDoubleFailed = a_->toDoubleFailed;
    a_->effCastToET1 = a_->castToET1;
    a_->effCastToET2 = a_->castToET2;
  } else {
    // Metadata only: no conversion failure may stop the run.
    a_->effCastToKey1 = a_->effCastToKey2 = a_->effCastToKey3 = a_->effCastToKey4 = 1;
    a_->effToDoubleFailed = a_->effCastToET1 = a_->effCastToET2 = 0;
  }
}

int ChangeDataTypePlan::find(const QString& name) {
  const int c = a_->columnIndexOrError(in_, name);
  if (c < 0) a_->fail(QStringLiteral("Column '%1' not found.").arg(name));
  return c;
}

bool ChangeDataTypePlan::conflicts(const QString& name, const QString& label, int c, int newCode) {
  const int earlierCode = codes_[c];
  if (earlierCode == NotConverted) return false;
  if (earlierCode == newCode)
    return a_->fail(QStringLiteral("The column named '%2' is in double in the list of columns to convert to %1")
                        .arg(label, name));
  // The result of fail is passed on as the answer, and the callers rely on it being true to stop
  // the plan.
  return a_->fail(QStringLiteral("Column '%3' cannot be converted to both '%1' and '%2' at the same time")
                      .arg(label, earlierLabel(earlierCode), name));
}

// Call only after conflicts has returned false, or the column gets a second converter. Entry i of
// converters belongs to entry i of converterColumns, so the two must grow together.
void ChangeDataTypePlan::add(int c, A::Converter f, MetaInfo::MetaTypeColumn type, int code) {
  a_->converters.append(f);
  a_->converterColumns.append(c);
  out_->setMetaType(c, MetaInfo(type, 0));
  codes_[c] = code;
}

bool ChangeDataTypePlan::toKeyOf(int c, const QString& name, const QString& label) {
  if (conflicts(name, label, c, ToKey)) return false;
  const int t = a_->inputKinds_[c];
  // Already the wanted type: no converter and no code, so the column stays open to a later
  // conversion and this request does not shorten the sort order.
  if (t == MetaInfo::Key) return true;
  add(c, t == MetaInfo::Float ? &A::floatToKey : a_->strictToKey ? &A::textToKeyStrict : &A::textToKey, MetaInfo::Key,
      ToKey);
  return true;
}

bool ChangeDataTypePlan::toFloatOf(int c, const QString& name, const QString& label) {
  if (conflicts(name, label, c, ToFloat)) return false;
  const int t = a_->inputKinds_[c];
  if (t == MetaInfo::Float) return true;
  // strictToDouble matters for text input only, since a Key source is picked out first.
  add(c, t == MetaInfo::Key ? &A::keyToFloat : a_->strictToDouble ? &A::textToFloatStrict : &A::textToFloat,
      MetaInfo::Float, ToFloat);
  return true;
}

bool ChangeDataTypePlan::toElapsedOf(int c, const QString& name, bool asFloat) {
  if (conflicts(name, QStringLiteral("Elapsed Time"), c, ToElapsed)) return false;
  const int t = a_->inputKinds_[c];
  // There is no shortcut for a column that already has the target type: a Float input with asFloat
  // set still gets floatToElapsedFloat.
  if (asFloat)
    add(c,
        t == MetaInfo::Float ? &A::floatToElapsedFloat : t == MetaInfo::Key ? &A::keyToElapsedFloat : &A::textToElapsedFloat,
        MetaInfo::Float, ToElapsed);
  else
    add(c, t == MetaInfo::Float ? &A::floatToElapsedKey : t == MetaInfo::Key ? &A::keyToElapsedKey : &A::textToElapsedKey,
        MetaInfo::Key, ToElapsed);
  return true;
}

bool ChangeDataTypePlan::textFromNumberOf(int c, const QString& name, const QString& label) {
  if (conflicts(name, label, c, TextFromNumber)) return false;
  const int t = a_->inputKinds_[c];
  // At most one of the two tests holds. A column of any other type matches neither and passes
  // through without a converter or a code.
  if (t == MetaInfo::Key) add(c, &A::keyToText, MetaInfo::Unknown, TextFromNumber);
  if (t == MetaInfo::Float) add(c, &A::floatToText, MetaInfo::Unknown, TextFromNumber);
  return true;
}

bool ChangeDataTypePlan::textFromElapsedOf(int c, const QString& name) {
  if (conflicts(name, QStringLiteral("String(from ET)"), c, TextFromElapsed)) return false;
  const int t = a_->inputKinds_[c];
  add(c, t == MetaInfo::Float ? &A::elapsedFloatToText : t == MetaInfo::Key ? &A::elapsedKeyToText : &A::elapsedTextToText,
      MetaInfo::Unknown, TextFromElapsed);
  return true;
}

// The first failure returns at once and leaves the entries added so far on the action, so the
// lists are complete only after true.
bool ChangeDataTypePlan::addListConversions() {
  for (const QString& name : a_->toKey) {
    const int c = find(name);
    if (c < 0 || !toKeyOf(c, name, QStringLiteral("Key"))) return false;
  }
  for (const QString& name : a_->toDouble) {
    const int c = find(name);
    if (c < 0 || !toFloatOf(c, name, QStringLiteral("Float"))) return false;
  }
  for (const QString& name : a_->toElapsedTime) {
    const int c = find(name);
    if (c < 0 || !toElapsedOf(c, name, a_->etIsFloat)) return false;
  }
  for (const QString& name : a_->toStringFromFloat) {
    const int c = find(name);
    if (c < 0 || !textFromNumberOf(c, name, QStringLiteral("String(from Float or Key)"))) return false;
  }
  for (const QString& name : a_->toStringFromET) {
    const int c = find(name);
    if (c < 0 || !textFromElapsedOf(c, name)) return false;
  }
  // These columns join a set without going through conflicts, so one column can be both converted
  // and fixed, and naming it twice has no further effect. The fixer is chosen later because it
  // depends on the final type.
  for (const QString& name : a_->toNULLDouble) {
    const int c = find(name);
    if (c < 0) return false;
    addOnce(&nullSet_, c);
  }
  for (const QString& name : a_->toZeroDouble) {
    const int c = find(name);
    if (c < 0) return false;
    addOnce(&zeroSet_, c);
  }
  return true;
}

bool ChangeDataTypePlan::addPin1Conversions(const A::Pin1Table* pin1) {
  // Pin 1: read here unless the segment's master has read it.
  A::Pin1Table own;
  // own is declared outside this block because pin1 points to it for the rest of the method.
  if (pin1 == nullptr) {
    a_->readPin1(&own);
    pin1 = &own;
  }
  if (!pin1->failure.isEmpty()) {
    a_->fail(pin1->failure);
    return false;
  }
  for (const auto& row : pin1->rows) {
    const QString& name = row.first;
    const QString& code = row.second;
    // codes_ still holds the conversions of the lists, so a KEY row for a text column already
    // converted through toKey stops the plan.
    const int c = find(name);
    if (c < 0) return false;
    bool ok = true;
    // The comparison is case sensitive: a code that arrives as "key" ends in the unknown branch.
    if (code == QLatin1String("KEY") || code == QLatin1String("K")) {
      ok = toKeyOf(c, name, QStringLiteral("Key"));
    } else if (code == QLatin1String("FLOAT") || code == QLatin1String("F")) {
      ok = toFloatOf(c, name, QStringLiteral("Float"));
    } else if (code == QLatin1String("ET")) {
      // Always produces Key; etIsFloat applies to the element's own list.
      ok = toElapsedOf(c, name, false);
      // The constructor looked at the lists only. Without this, readReferenceTimes would leave
      // referenceIn at 0 when pin 1 alone asks for elapsed time.
      producesElapsed_ = true;
    } else if (code == QLatin1String("STRING") || code == QLatin1String("U") || code == QLatin1String("S")) {
      ok = textFromNumberOf(c, name, QStringLiteral("String(from Key or Float)"));
    } else if (code == QLatin1String("STRINGFROMET")) {
      ok = textFromElapsedOf(c, name);
      printsElapsed_ = true;
    } else if (code == QLatin1String("ZERO") || code == QLatin1String("0")) {
      addOnce(&zeroSet_, c);
    } else if (code == QLatin1String("NULL")) {
      addOnce(&nullSet_, c);
    } else {
      a_->fail(QStringLiteral("Unknown conversion code ('%1') found on pin 1.").arg(code));
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

void ChangeDataTypePlan::addFixers() {
  const auto typeAfter = [&](int c) { return out_->getMetaType(c).type; };
  // The type is read from the output row: a Key column converted to Float gets
  // zeroForMissingFloat, not the Key fixer. A column in both sets gets its zero fixer first.
  for (int c : zeroSet_) {
    const int t = typeAfter(c);
    a_->fixers.append(t == MetaInfo::Float ? &A::zeroForMissingFloat
                      : t == MetaInfo::Key ? &A::zeroForMissingKey
                      : a_->nullStringToZero ? &A::zeroTextForNullText
                                             : &A::emptyTextForNullText);
    a_->fixerColumns.append(c);
  }
  for (int c : nullSet_) {
    const int t = typeAfter(c);
    if (t == MetaInfo::Key) continue;
    a_->fixers.append(t == MetaInfo::Float ? &A::nullForNonFiniteFloat : &A::nullTextForEmptyText);
    a_->fixerColumns.append(c);
  }
}

void ChangeDataTypePlan::readReferenceTimes(bool quiet) {
  a_->referenceIn = 0;
  a_->referenceOut = 0;
  // Another copy of the segment has said these already.
  const auto warn = [&](const QString& text) {
    // quiet silences the log only; the warning flag is raised either way.
    if (!quiet) MainUI::addLog(MainUI::Warning, text);
    a_->warningFlag = true;
  };
  // The flag is tested first, so a malformed time that no conversion needs causes no warning.
  if (producesElapsed_ && !parseReference(a_->expandString(a_->referenceTimeIn), &a_->referenceIn)) {
    a_->referenceIn = 0;
    warn(QStringLiteral("Cannot parse Reference time(1). We will use '19700101 00:00:00' as reference time."));
  }
  if (printsElapsed_ && !parseReference(a_->expandString(a_->referenceTimeOut), &a_->referenceOut)) {
    a_->referenceOut = 0;
    warn(QStringLiteral("Cannot parse Reference time(2). We will use '19700101 00:00:00' as reference time."));
  }
}

void ChangeDataTypePlan::cutSortOrder() {
  if (!a_->updateSortFlag) return;
  const int width = codes_.size();
  const QVector<SortInfos> sort = in_->sortInfos();
  for (int i = 0; i < sort.size(); ++i) {
    const int c = sort[i].column;
    const bool touched =
        c >= 0 && c < width && (codes_[c] != NotConverted || nullSet_.contains(c) || zeroSet_.contains(c));
    if (touched) {
      // Later sort columns only order rows that are equal in the earlier ones, so they go together
      // with the touched one. With sort columns 4, 2, 7 and column 2 converted, i is 1 and only 4
      // remains; if column 4 is touched, the order becomes empty.
      out_->setSortInfos(sort.mid(0, i));
      break;
    }
  }
}
