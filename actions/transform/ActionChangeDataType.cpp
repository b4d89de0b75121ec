#include "actions/transform/ActionChangeDataType.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

#include "actions/transform/RunsInAnyPartition.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/XMLAttributes.h"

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

// The text of an attribute; the default when it is missing or empty.
QString textAttribute(const XMLNode& e, XMLCSTR name, const QString& def) {
  const QString t = attributeText(e, name);
  return t.isEmpty() ? def : t;
}

bool flag(const XMLNode& e, XMLCSTR name, bool def) { return xmltob(e.getAttribute(name), def ? 1 : 0) != 0; }

QStringList listOf(const XMLNode& e, XMLCSTR name) {
  const XMLNode child = e.getChildNode(name);
  return child.isEmpty() ? QStringList() : fromXMLSL(child);
}

QString localeDateFormat(int kind) {
  const QLocale locale;
  switch (kind) {
    case 1: return locale.dateFormat(QLocale::ShortFormat);
    case 2: return locale.dateFormat(QLocale::LongFormat);
    case 3: return locale.timeFormat(QLocale::ShortFormat);
    case 4: return locale.timeFormat(QLocale::LongFormat);
    case 5: return locale.dateTimeFormat(QLocale::ShortFormat);
    case 6: return locale.dateTimeFormat(QLocale::LongFormat);
    default: return QString();
  }
}

// Milliseconds since 1970 UTC of a reference time "yyyyMMdd hh:mm:ss" taken as UTC; false when
// it does not parse.
bool parseReference(const QString& text, int64_t* ms) {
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

ActionChangeDataType::ActionChangeDataType(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  nPinIn = 2;
  const XMLNode& e = element;
  const auto number = [&](XMLCSTR name, int def) { return xmltoi(e.getAttribute(name), def); };
  elapsedTimeUnitIn = number(u"elapsedTimeUnitIn", 2);
  elapsedTimeUnitOut = number(u"elapsedTimeUnitOut", 2);
  decimalSepIn = number(u"decimalSepIn", 0);
  decimalSepOut = number(u"decimalSepOut", 0);
  dateFormatTypeIn = number(u"dateFormatTypeIn", 0);
  dateFormatTypeOut = number(u"dateFormatTypeOut", 0);
  dateFormatIn = textAttribute(e, u"dateFormatIn", QString());
  dateFormatOut = textAttribute(e, u"dateFormatOut", QString());
  referenceTimeIn = textAttribute(e, u"referenceTimeIn", QString());
  referenceTimeOut = textAttribute(e, u"referenceTimeOut", QString());
  UTCKey = flag(e, u"UTCKey", true);
  UTCString = flag(e, u"UTCString", true);
  castToKey1 = number(u"castToKey1", 2);
  castToKey2 = number(u"castToKey2", 2);
  castToKey3 = number(u"castToKey3", 2);
  castToKey4 = number(u"castToKey4", 0);
  castToET1 = number(u"castToET1", 0);
  castToET2 = number(u"castToET2", 0);
  etIsFloat = flag(e, u"etIsFloat", false);
  toDoubleFailed = number(u"toDoubleFailed", 0);
  strictToDouble = flag(e, u"strictToDouble", false);
  strictToKey = flag(e, u"strictToKey", false);
  updateSortFlag = flag(e, u"updateSortFlag", true);
  floatToString = textAttribute(e, u"floatToString", QStringLiteral("%g"));
  emptyDoubleToNull = flag(e, u"emptyDoubleToNull", true);
  emptyKeyToNull = flag(e, u"emptyKeyToNull", true);
  emptyETToNull = flag(e, u"emptyETToNull", true);
  naDoubleToNull = flag(e, u"naDoubleToNull", false);
  naKeyToNull = flag(e, u"naKeyToNull", false);
  naETToNull = flag(e, u"naETToNull", false);
  dotDoubleToNull = flag(e, u"dotDoubleToNull", false);
  dotKeyToNull = flag(e, u"dotKeyToNull", false);
  dotETToNull = flag(e, u"dotETToNull", false);
  nullStringToZero = flag(e, u"nullStringToZero", true);
  toKey = listOf(e, u"toKey");
  toDouble = listOf(e, u"toDouble");
  toNULLDouble = listOf(e, u"toNULLDouble");
  toZeroDouble = listOf(e, u"toZeroDouble");
  toElapsedTime = listOf(e, u"toElapsedTime");
  toStringFromFloat = listOf(e, u"toStringFromFloat");
  toStringFromET = listOf(e, u"toStringFromET");
}

ActionChangeDataType::~ActionChangeDataType() = default;

void ActionChangeDataType::save(QString& out, const QString& extraAttributes) {
  const double version = !toNULLDouble.isEmpty() ? 3.83 : etIsFloat ? 2.62 : 2.08;
  saveAI(out, extraAttributes, version);
  const auto number = [&](const char* name, int value, int def) {
    if (value != def) out += QStringLiteral(" %1='%2'").arg(QLatin1String(name)).arg(value);
  };
  const auto text = [&](const char* name, const QString& value) {
    if (value.isEmpty()) return;
    out += QLatin1Char(' ');
    out += QLatin1String(name);
    out += QStringLiteral("='");
    out += xmlEscaped(value);
    out += QLatin1Char('\'');
  };
  const auto on = [&](const char* attribute, bool written) {
    if (written) out += QLatin1String(attribute);
  };
  number("castToKey1", castToKey1, 2);
  number("castToKey2", castToKey2, 2);
  number("castToKey3", castToKey3, 2);
  number("castToKey4", castToKey4, 0);
  number("toDoubleFailed", toDoubleFailed, 0);
  on(" strictToDouble='1'", strictToDouble);
  on(" strictToKey='1'", strictToKey);
  number("castToET1", castToET1, 0);
  number("castToET2", castToET2, 0);
  on(" etIsFloat='1'", etIsFloat);
  if (floatToString != QLatin1String("%g")) text("floatToString", floatToString);
  number("decimalSepIn", decimalSepIn, 0);
  number("decimalSepOut", decimalSepOut, 0);
  number("dateFormatTypeIn", dateFormatTypeIn, 0);
  number("dateFormatTypeOut", dateFormatTypeOut, 0);
  number("elapsedTimeUnitIn", elapsedTimeUnitIn, 2);
  number("elapsedTimeUnitOut", elapsedTimeUnitOut, 2);
  text("dateFormatIn", dateFormatIn);
  text("referenceTimeIn", referenceTimeIn);
  text("dateFormatOut", dateFormatOut);
  text("referenceTimeOut", referenceTimeOut);
  on(" UTCKey='0'", !UTCKey);
  on(" UTCString='0'", !UTCString);
  on(" updateSortFlag='0'", !updateSortFlag);
  on(" emptyDoubleToNull='0'", !emptyDoubleToNull);
  on(" emptyKeyToNull='0'", !emptyKeyToNull);
  on(" emptyETToNull='0'", !emptyETToNull);
  on(" naDoubleToNull='1'", naDoubleToNull);
  on(" naKeyToNull='1'", naKeyToNull);
  on(" naETToNull='1'", naETToNull);
  on(" dotDoubleToNull='1'", dotDoubleToNull);
  on(" dotKeyToNull='1'", dotKeyToNull);
  on(" dotETToNull='1'", dotETToNull);
  on(" nullStringToZero='0'", !nullStringToZero);
  out += QStringLiteral(">\n");
  const auto list = [&](const char* name, const QStringList& names) {
    if (names.isEmpty()) return;
    out += QStringLiteral("<%1>").arg(QLatin1String(name));
    toXML(names, out);
    out += QStringLiteral("</%1>\n").arg(QLatin1String(name));
  };
  list("toKey", toKey);
  list("toDouble", toDouble);
  list("toNULLDouble", toNULLDouble);
  list("toZeroDouble", toZeroDouble);
  list("toElapsedTime", toElapsedTime);
  list("toStringFromFloat", toStringFromFloat);
  list("toStringFromET", toStringFromET);
  out += QStringLiteral("</ChangeDataType>\n");
}

char ActionChangeDataType::init() {
  if (ActionItem::init()) return true;
  const QChar localePoint = QLocale().decimalPoint();
  // A separator kind outside 0 to 2 counts as 0.
  switch (decimalSepIn) {
    case 1:
      decimalCharIn = u',';
      rejectedCharIn = u'.';
      break;
    case 2:
      decimalCharIn = char16_t(localePoint.unicode());
      rejectedCharIn = localePoint == QLatin1Char('.') ? u',' : localePoint == QLatin1Char(',') ? u'.' : decimalCharIn;
      break;
    default:
      decimalCharIn = u'.';
      rejectedCharIn = u',';
      break;
  }
  decimalCharOut = decimalSepOut == 1 ? u',' : decimalSepOut == 2 ? char16_t(localePoint.unicode()) : u'.';
  inputDateFormat = dateFormatTypeIn == 0 ? expandString(dateFormatIn) : localeDateFormat(dateFormatTypeIn);
  outputDateFormat = dateFormatTypeOut == 0 ? expandString(dateFormatOut) : localeDateFormat(dateFormatTypeOut);
  std::fill(std::begin(failureCounters), std::end(failureCounters), 0);
  rowsConverted = 0;
  currentRow = nullptr;
  planReady_ = false;
  released_ = false;
  planBuilt_ = false;
  pin1_ = Pin1Table();
  arena.alloc(kFirstArenaBytes);
  // The pattern comes from the graph: one floating conversion and nothing that reads more.
  int room = 0;
  if (!checkFloatFormat(floatToString, &room))
    return fail(QStringLiteral("ERROR: floatToString '%1' must format one floating-point number.").arg(floatToString));
  floatBuffer_.assign(size_t(room) + 1, 0);
  return false;
}

char ActionChangeDataType::close() {
  ActionItem::close();
  arena.deepReset(0);
  converters.clear();
  fixers.clear();
  converterColumns.clear();
  fixerColumns.clear();
  inputKinds_.clear();
  planReady_ = false;
  return false;
}

void ActionChangeDataType::resetStepFunction() { stepFunction = &ActionChangeDataType::planAndConvert; }

char ActionChangeDataType::canRunInParallel(const QString&, bool* ok) { return runsInAnyPartition(ok); }

ActionItem* ActionChangeDataType::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionChangeDataType(elementNode, globalParameters);
}

int ActionChangeDataType::columnIndexOrError(const OneRow* in, const QString& name) {
  const int c = in->getIndexOfColumn(name);
  if (c >= 0) return c;
  fail(QStringLiteral("An error occurred while initializing the Action 'ChangeDataType'\n"
                      "The column '%1' is missing on input pin 0.\n")
           .arg(name));
  return -1;
}

bool ActionChangeDataType::checkConversionConflict(const QString& name, const QString& label, int earlierCode,
                                                   int newCode) {
  if (earlierCode == NotConverted) return false;
  if (earlierCode == newCode)
    return fail(QStringLiteral("The column named '%2' is in double in the list of columns to convert to %1")
                    .arg(label, name));
  return fail(QStringLiteral("Column '%3' cannot be converted to both '%1' and '%2' at the same time")
                  .arg(label, earlierLabel(earlierCode), name));
}

bool ActionChangeDataType::inSegmentWithCopies() const { return d->masterAction != nullptr || d->copyCount > 0; }

void ActionChangeDataType::readPin1(Pin1Table* table) {
  *table = Pin1Table();
  unsigned short buffer[32];
  while (const OneRow* r = getNextRowFromInPin(1)) {
    // Every row, not only the first: a short row would be read past its end.
    if (r->sz() < 2) {
      table->failure = QStringLiteral("Error: Table on Pin 1 must have 2 columns.");
      return;
    }
    const QString name = detach(r->col(0, buffer));
    const QString code = detach(r->col(1, buffer)).toUpper();
    table->rows.append(qMakePair(name, code));
  }
}

void ActionChangeDataType::publishPin1() {
  if (released_) return;
  readPin1(&pin1_);
  released_ = true;
  d->publishMeta(kMetaPermits);
}

bool ActionChangeDataType::planAndConvert(ActionItem* action) {
  ActionChangeDataType* self = static_cast<ActionChangeDataType*>(action);
  const bool planned = self->planReady_;
  // Before the first row: the copies may have rows long before this one has.
  if (!planned && self->d->masterAction == nullptr && self->d->copyCount > 0) self->publishPin1();
  const OneRow* in = self->getNextRowFromInPin(0);
  if (in == nullptr) return true;
  if (!planned) {
    const bool stop = self->inSegmentWithCopies() ? self->buildSegmentPlan(in) : self->buildPlan(in, nullptr, false);
    if (stop) return true;
  }
  return self->convertRow(in);
}

bool ActionChangeDataType::buildSegmentPlan(const OneRow* in) {
  ActionChangeDataType* master = this;
  if (d->masterAction != nullptr) {
    master = dynamic_cast<ActionChangeDataType*>(d->masterAction);
    if (master == nullptr) return fail(QStringLiteral("ERROR: the master of a ChangeDataType copy is not a ChangeDataType action."));
    if (!master->d->takeMeta(gp)) return true;
  }
  std::lock_guard<std::mutex> lock(master->planMutex_);
  // A copy whose plan failed has logged why and stopped the run.
  if (runState() != GlobalParameters::Running) return true;
  const bool stop = buildPlan(in, &master->pin1_, master->planBuilt_);
  master->planBuilt_ = true;
  return stop || runState() != GlobalParameters::Running;
}

bool ActionChangeDataType::buildPlan(const OneRow* in, const Pin1Table* pin1, bool quietWarnings) {
  if (mustComputeFull()) {
    effCastToKey1 = castToKey1;
    effCastToKey2 = castToKey2;
    effCastToKey3 = castToKey3;
    effCastToKey4 = castToKey4;
    effToDoubleFailed = toDoubleFailed;
    effCastToET1 = castToET1;
    effCastToET2 = castToET2;
  } else {
    // Metadata only: no conversion failure may stop the run.
    effCastToKey1 = effCastToKey2 = effCastToKey3 = effCastToKey4 = 1;
    effToDoubleFailed = effCastToET1 = effCastToET2 = 0;
  }
  bool producesElapsed = !toElapsedTime.isEmpty();
  bool printsElapsed = !toStringFromET.isEmpty();
  OneRow* out = getOutputRowForOutputPin(0);
  out->copyFrom(in);
  const int reserve = toKey.size() + toDouble.size() + toElapsedTime.size() + toStringFromFloat.size() +
                      toStringFromET.size();
  converters.clear();
  converterColumns.clear();
  fixers.clear();
  fixerColumns.clear();
  converters.reserve(reserve);
  converterColumns.reserve(reserve);
  const int width = in->sz();
  QVector<int> codes(width, NotConverted);
  inputKinds_.resize(width);
  for (int c = 0; c < width; ++c) inputKinds_[c] = in->getMetaType(c).type;

  const auto add = [&](int c, Converter f, MetaInfo::MetaTypeColumn type, int code) {
    converters.append(f);
    converterColumns.append(c);
    out->setMetaType(c, MetaInfo(type, 0));
    codes[c] = code;
  };
  const auto find = [&](const QString& name) {
    const int c = columnIndexOrError(in, name);
    if (c < 0) fail(QStringLiteral("Column '%1' not found.").arg(name));
    return c;
  };
  // The conversions of one list entry or pin-1 row; false when the plan must stop.
  const auto toKeyOf = [&](int c, const QString& name, const QString& label) {
    if (checkConversionConflict(name, label, codes[c], ToKey)) return false;
    const int t = inputKinds_[c];
    if (t == MetaInfo::Key) return true;
    add(c, t == MetaInfo::Float ? &floatToKey : strictToKey ? &textToKeyStrict : &textToKey, MetaInfo::Key, ToKey);
    return true;
  };
  const auto toFloatOf = [&](int c, const QString& name, const QString& label) {
    if (checkConversionConflict(name, label, codes[c], ToFloat)) return false;
    const int t = inputKinds_[c];
    if (t == MetaInfo::Float) return true;
    add(c, t == MetaInfo::Key ? &keyToFloat : strictToDouble ? &textToFloatStrict : &textToFloat, MetaInfo::Float,
        ToFloat);
    return true;
  };
  const auto toElapsedOf = [&](int c, const QString& name, bool asFloat) {
    if (checkConversionConflict(name, QStringLiteral("Elapsed Time"), codes[c], ToElapsed)) return false;
    const int t = inputKinds_[c];
    if (asFloat)
      add(c, t == MetaInfo::Float ? &floatToElapsedFloat : t == MetaInfo::Key ? &keyToElapsedFloat : &textToElapsedFloat,
          MetaInfo::Float, ToElapsed);
    else
      add(c, t == MetaInfo::Float ? &floatToElapsedKey : t == MetaInfo::Key ? &keyToElapsedKey : &textToElapsedKey,
          MetaInfo::Key, ToElapsed);
    return true;
  };
  const auto textFromNumberOf = [&](int c, const QString& name, const QString& label) {
    if (checkConversionConflict(name, label, codes[c], TextFromNumber)) return false;
    const int t = inputKinds_[c];
    if (t == MetaInfo::Key) add(c, &keyToText, MetaInfo::Unknown, TextFromNumber);
    if (t == MetaInfo::Float) add(c, &floatToText, MetaInfo::Unknown, TextFromNumber);
    return true;
  };
  const auto textFromElapsedOf = [&](int c, const QString& name) {
    if (checkConversionConflict(name, QStringLiteral("String(from ET)"), codes[c], TextFromElapsed)) return false;
    const int t = inputKinds_[c];
    add(c, t == MetaInfo::Float ? &elapsedFloatToText : t == MetaInfo::Key ? &elapsedKeyToText : &elapsedTextToText,
        MetaInfo::Unknown, TextFromElapsed);
    return true;
  };

  for (const QString& name : toKey) {
    const int c = find(name);
    if (c < 0 || !toKeyOf(c, name, QStringLiteral("Key"))) return true;
  }
  for (const QString& name : toDouble) {
    const int c = find(name);
    if (c < 0 || !toFloatOf(c, name, QStringLiteral("Float"))) return true;
  }
  for (const QString& name : toElapsedTime) {
    const int c = find(name);
    if (c < 0 || !toElapsedOf(c, name, etIsFloat)) return true;
  }
  for (const QString& name : toStringFromFloat) {
    const int c = find(name);
    if (c < 0 || !textFromNumberOf(c, name, QStringLiteral("String(from Float or Key)"))) return true;
  }
  for (const QString& name : toStringFromET) {
    const int c = find(name);
    if (c < 0 || !textFromElapsedOf(c, name)) return true;
  }
  QVector<int> nullSet;
  QVector<int> zeroSet;
  for (const QString& name : toNULLDouble) {
    const int c = find(name);
    if (c < 0) return true;
    addOnce(&nullSet, c);
  }
  for (const QString& name : toZeroDouble) {
    const int c = find(name);
    if (c < 0) return true;
    addOnce(&zeroSet, c);
  }

  // Pin 1: read here unless the segment's master has read it.
  Pin1Table own;
  if (pin1 == nullptr) {
    readPin1(&own);
    pin1 = &own;
  }
  if (!pin1->failure.isEmpty()) return fail(pin1->failure);
  for (const auto& row : pin1->rows) {
    const QString& name = row.first;
    const QString& code = row.second;
    const int c = find(name);
    if (c < 0) return true;
    bool ok = true;
    if (code == QLatin1String("KEY") || code == QLatin1String("K")) {
      ok = toKeyOf(c, name, QStringLiteral("Key"));
    } else if (code == QLatin1String("FLOAT") || code == QLatin1String("F")) {
      ok = toFloatOf(c, name, QStringLiteral("Float"));
    } else if (code == QLatin1String("ET")) {
      ok = toElapsedOf(c, name, false);
      producesElapsed = true;
    } else if (code == QLatin1String("STRING") || code == QLatin1String("U") || code == QLatin1String("S")) {
      ok = textFromNumberOf(c, name, QStringLiteral("String(from Key or Float)"));
    } else if (code == QLatin1String("STRINGFROMET")) {
      ok = textFromElapsedOf(c, name);
      printsElapsed = true;
    } else if (code == QLatin1String("ZERO") || code == QLatin1String("0")) {
      addOnce(&zeroSet, c);
    } else if (code == QLatin1String("NULL")) {
      addOnce(&nullSet, c);
    } else {
      return fail(QStringLiteral("Unknown conversion code ('%1') found on pin 1.").arg(code));
    }
    if (!ok) return true;
  }

  // Fixers after every converter, on the type each column has after the plan.
  const auto typeAfter = [&](int c) { return out->getMetaType(c).type; };
  for (int c : zeroSet) {
    const int t = typeAfter(c);
    fixers.append(t == MetaInfo::Float ? &zeroForMissingFloat
                  : t == MetaInfo::Key ? &zeroForMissingKey
                  : nullStringToZero   ? &zeroTextForNullText
                                       : &emptyTextForNullText);
    fixerColumns.append(c);
  }
  for (int c : nullSet) {
    const int t = typeAfter(c);
    if (t == MetaInfo::Key) continue;
    fixers.append(t == MetaInfo::Float ? &nullForNonFiniteFloat : &nullTextForEmptyText);
    fixerColumns.append(c);
  }

  referenceIn = 0;
  referenceOut = 0;
  // Another copy of the segment has said these already.
  const auto warn = [&](const QString& text) {
    if (!quietWarnings) MainUI::addLog(MainUI::Warning, text);
    warningFlag = true;
  };
  if (producesElapsed && !parseReference(expandString(referenceTimeIn), &referenceIn)) {
    referenceIn = 0;
    warn(QStringLiteral("Cannot parse Reference time(1). We will use '19700101 00:00:00' as reference time."));
  }
  if (printsElapsed && !parseReference(expandString(referenceTimeOut), &referenceOut)) {
    referenceOut = 0;
    warn(QStringLiteral("Cannot parse Reference time(2). We will use '19700101 00:00:00' as reference time."));
  }

  if (updateSortFlag) {
    const QVector<SortInfos> sort = in->sortInfos();
    for (int i = 0; i < sort.size(); ++i) {
      const int c = sort[i].column;
      const bool touched = c >= 0 && c < width && (codes[c] != NotConverted || nullSet.contains(c) || zeroSet.contains(c));
      if (touched) {
        out->setSortInfos(sort.mid(0, i));
        break;
      }
    }
  }
  planReady_ = true;
  return false;
}

bool ActionChangeDataType::convertRow(const OneRow* in) {
  if (runState() != GlobalParameters::Running) return true;
  currentRow = in;
  OneRow* out = getOutputRowForOutputPin(0);
  const int width = inputKinds_.size();
  if (out->sz() != width) out->setNumberOfColumns(width);
  unsigned char** cols = out->getAllColForWrite();
  const unsigned char* const* from = in->getAllColForRead();
  const int n = std::min(width, in->sz());
  for (int c = 0; c < n; ++c) cols[c] = const_cast<unsigned char*>(from[c]);
  // A row shorter than the first: its missing columns are missing values of their input type,
  // so that the converters never read past the row.
  for (int c = n; c < width; ++c)
    cols[c] = inputKinds_.at(c) == MetaInfo::Float ? missingFloatCell : inputKinds_.at(c) == MetaInfo::Key ? missingKeyCell : nullTextCell;
  arena.reset();
  for (int i = converters.size() - 1; i >= 0; --i) {
    const int c = converterColumns.at(i);
    if (converters.at(i)(&cols[c], c, this)) return true;
  }
  for (int i = fixers.size() - 1; i >= 0; --i) fixers.at(i)(&cols[fixerColumns.at(i)]);
  setRowReadyForOutput(0);
  ++rowsConverted;
  return false;
}
