#include "actions/transform/ActionChangeDataType.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

#include "actions/transform/ChangeDataTypePlan.h"
#include "actions/transform/RunsInAnyPartition.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/StopAwareWait.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/WideFormat.h"
#include "foundation/XMLAttributes.h"

namespace {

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
  pin1Published_.store(false);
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

bool ActionChangeDataType::inSegmentWithCopies() const { return d->masterAction != nullptr || d->copyCount > 0; }

void ActionChangeDataType::releaseMetaPermits() {
  if (released_ || d->masterAction != nullptr) return;
  released_ = true;
  d->metaReady.release(kMetaPermits);
}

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
  pin1Published_.store(true, std::memory_order_release);
  releaseMetaPermits();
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
    if (!acquireWhileRunning(master->d->metaReady, gp)) return true;
    (void)master->pin1Published_.load(std::memory_order_acquire);
  }
  std::lock_guard<std::mutex> lock(master->planMutex_);
  // A copy whose plan failed has logged why and stopped the run.
  if (runState() != GlobalParameters::Running) return true;
  const bool stop = buildPlan(in, &master->pin1_, master->planBuilt_);
  master->planBuilt_ = true;
  return stop || runState() != GlobalParameters::Running;
}

bool ActionChangeDataType::buildPlan(const OneRow* in, const Pin1Table* pin1, bool quietWarnings) {
  ChangeDataTypePlan plan(this, in);
  plan.chooseFailureModes();
  if (!plan.addListConversions() || !plan.addPin1Conversions(pin1)) return true;
  plan.addFixers();
  plan.readReferenceTimes(quietWarnings);
  plan.cutSortOrder();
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
