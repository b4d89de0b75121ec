/*
 * Converts chosen columns of a table between text, number, key and elapsed-time cells, one row per
 * step. The constructor takes settings and column lists from the XML node, and init turns them
 * into separators, date patterns and zeroed counters for a run. The first row builds a plan of
 * converters and fixers through ChangeDataTypePlan, and convertRow then applies that plan row by
 * row. In a parallel segment the master reads pin 1 once and publishes it, and plans are built one
 * at a time under the master's mutex. close drops the plan, so a new run builds its own.
 */
#include "actions/transform/ActionChangeDataType.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

#include "actions/transform/ChangeDataTypePlan.h"
#include "actions/transform/RunsInAnyPartition.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/model/ConstantCells.h"
#include "engine/model/OneRow.h"
#include "engine/model/TextUtilities.h"
#include "engine/model/ValueEncoding.h"
#include "foundation/MainUI.h"
#include "foundation/WideFormat.h"
#include "foundation/XMLAttributes.h"

namespace {

QStringList listOf(const XMLNode& e, XMLCSTR name) {
  const XMLNode child = e.getChildNode(name);
  return child.isEmpty() ? QStringList() : fromXMLSL(child);
}

// Gives the default locale's pattern for the six named kinds. Custom and None give an empty text;
// init expands a custom pattern itself and does not ask for it here.
QString localeDateFormat(DateFormatKind kind) {
  const QLocale locale;
  switch (kind) {
    case DateFormatKind::ShortDate: return locale.dateFormat(QLocale::ShortFormat);
    case DateFormatKind::LongDate: return locale.dateFormat(QLocale::LongFormat);
    case DateFormatKind::ShortTime: return locale.timeFormat(QLocale::ShortFormat);
    case DateFormatKind::LongTime: return locale.timeFormat(QLocale::LongFormat);
    case DateFormatKind::ShortDateTime: return locale.dateTimeFormat(QLocale::ShortFormat);
    case DateFormatKind::LongDateTime: return locale.dateTimeFormat(QLocale::LongFormat);
    case DateFormatKind::Custom:
    case DateFormatKind::None: break;
  }
  return QString();
}

}  // namespace

// One table serves both readAttributes and saveAttributes, so a setting added here is read and
// written under the same name. It is built on the first call and then shared by all instances; the
// language guards that construction when several threads arrive together.
const AttributeTable& ActionChangeDataType::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  using A = ActionChangeDataType;
  static const AttributeTable table = [] {
    const QVector<AttributeName> keyModes = {{KeyFailureMode::Zero, "the zero key, with a counted warning"},
                                             {KeyFailureMode::Missing, "the missing key, with a counted warning"},
                                             {KeyFailureMode::Fatal, "an error that ends the run"}};
    const QVector<AttributeName> dateModes = {{DateFailureMode::Missing, "the missing value"},
                                              {DateFailureMode::Fatal, "an error that ends the run"},
                                              {DateFailureMode::Zero, "the zero value"}};
    const QVector<AttributeName> separators = {{DecimalSeparator::Point, "\".\""},
                                               {DecimalSeparator::Comma, "\",\""},
                                               {DecimalSeparator::Locale, "the decimal point of the system's locale"}};
    const QVector<AttributeName> dateKinds = {{DateFormatKind::Custom, "the custom pattern"},
                                              {DateFormatKind::ShortDate, "the locale's short date"},
                                              {DateFormatKind::LongDate, "its long date"},
                                              {DateFormatKind::ShortTime, "its short time"},
                                              {DateFormatKind::LongTime, "its long time"},
                                              {DateFormatKind::ShortDateTime, "its short date and time"},
                                              {DateFormatKind::LongDateTime, "its long date and time"}};
    const QVector<AttributeName> units = {{ElapsedUnit::Seconds, "seconds"}, {ElapsedUnit::Minutes, "minutes"},
                                          {ElapsedUnit::Hours, "hours"},     {ElapsedUnit::Days, "days"},
                                          {ElapsedUnit::Weeks, "weeks"}};
    return AttributeTable{
        R::enumeration("castToKey1", 2, Read::LeadingInt, keyModes)
            .field<&A::castToKey1>()
            .means("a text that is no number (or NaN) converted to a key becomes; other values act as 1"),
        R::enumeration("castToKey2", 2, Read::LeadingInt, keyModes)
            .field<&A::castToKey2>()
            .means("a negative number converted to a key becomes; other values act as 1"),
        R::enumeration("castToKey3", 2, Read::LeadingInt, keyModes)
            .field<&A::castToKey3>()
            .means("a number of 4294967294 or more converted to a key becomes; other values act as 1"),
        R::enumeration("castToKey4", 0, Read::LeadingInt,
                       {{FractionMode::Truncate, "the number cut to a whole one"},
                        {FractionMode::Missing, "the missing key"},
                        {FractionMode::Fatal, "an error that ends the run"}})
            .field<&A::castToKey4>()
            .means("a number with a fractional part converted to a key becomes; other values act as 1"),
        R::enumeration("toDoubleFailed", 0, Read::LeadingInt,
                       {{FloatFailureMode::Missing, "the missing float, with a counted warning"},
                        {FloatFailureMode::NaN, "NaN"},
                        {FloatFailureMode::Zero, "0"}})
            .field<&A::toDoubleFailed>()
            .means("a text that is no number converted to a float becomes; other values end the run"),
        R::flag("strictToDouble", false)
            .field<&A::strictToDouble>()
            .means("a text converted to a float may hold only blanks after the number"),
        R::flag("strictToKey", false)
            .field<&A::strictToKey>()
            .means("a text converted to a key may hold only blanks after the number"),
        R::enumeration("castToET1", 0, Read::LeadingInt, dateModes)
            .field<&A::castToET1>()
            .means("a date before the reference time becomes; other values end the run"),
        R::enumeration("castToET2", 0, Read::LeadingInt, dateModes)
            .field<&A::castToET2>()
            .means("a date the input pattern does not read becomes (the missing value with a counted warning); other "
                   "values end the run"),
        R::flag("etIsFloat", false)
            .field<&A::etIsFloat>()
            .means("toElapsedTime makes float elapsed times (else keys)"),
        R::text("floatToString", QStringLiteral("%g"), Read::NonEmptyText)
            .field<&A::floatToString>()
            .means("printf format of floats turned into texts: one floating conversion and literal text"),
        R::enumeration("decimalSepIn", 0, Read::LeadingInt, separators)
            .field<&A::decimalSepIn>()
            .means("the decimal separator of texts converted to floats; other values: \".\""),
        R::enumeration("decimalSepOut", 0, Read::LeadingInt, separators)
            .field<&A::decimalSepOut>()
            .means("the decimal separator of floats turned into texts; other values: \".\""),
        R::enumeration("dateFormatTypeIn", 0, Read::LeadingInt, dateKinds)
            .field<&A::dateFormatTypeIn>()
            .means("where the pattern of dates read comes from; other values: no pattern"),
        R::enumeration("dateFormatTypeOut", 0, Read::LeadingInt, dateKinds)
            .field<&A::dateFormatTypeOut>()
            .means("where the pattern of dates written comes from; other values: no pattern"),
        R::enumeration("elapsedTimeUnitIn", 2, Read::LeadingInt, units)
            .field<&A::elapsedTimeUnitIn>()
            .means("the unit of the elapsed times made; other values: milliseconds"),
        R::enumeration("elapsedTimeUnitOut", 2, Read::LeadingInt, units)
            .field<&A::elapsedTimeUnitOut>()
            .means("the unit of the elapsed times turned into date texts; other values: milliseconds"),
        R::text("dateFormatIn", QString(), Read::NonEmptyText)
            .field<&A::dateFormatIn>()
            .means("the custom pattern of dates read (Qt's date-time letters; may be a \">\" expression)"),
        R::text("referenceTimeIn", QString(), Read::NonEmptyText)
            .field<&A::referenceTimeIn>()
            .means("the reference of the elapsed times made, \"yyyyMMdd hh:mm:ss\" in UTC (may be a \">\" expression)"),
        R::text("dateFormatOut", QString(), Read::NonEmptyText)
            .field<&A::dateFormatOut>()
            .means("the custom pattern of dates written (may be a \">\" expression)"),
        R::text("referenceTimeOut", QString(), Read::NonEmptyText)
            .field<&A::referenceTimeOut>()
            .means("the reference of the elapsed times turned into dates, \"yyyyMMdd hh:mm:ss\" in UTC"),
        R::flag("UTCKey", true).field<&A::UTCKey>().means("dates read are UTC (else local time)"),
        R::flag("UTCString", true).field<&A::UTCString>().means("dates written are UTC (else local time)"),
        R::flag("updateSortFlag", true)
            .field<&A::updateSortFlag>()
            .means("the declared sort order of the output is cut at the first converted column"),
        R::flag("emptyDoubleToNull", true)
            .field<&A::emptyDoubleToNull>()
            .means("an empty or blank text becomes the missing float"),
        R::flag("emptyKeyToNull", true)
            .field<&A::emptyKeyToNull>()
            .means("an empty or blank text becomes the missing key"),
        R::flag("emptyETToNull", true)
            .field<&A::emptyETToNull>()
            .means("an empty text becomes the missing elapsed time"),
        R::flag("naDoubleToNull", false)
            .field<&A::naDoubleToNull>()
            .means("the text NA becomes the missing float"),
        R::flag("naKeyToNull", false).field<&A::naKeyToNull>().means("the text NA becomes the missing key"),
        R::flag("naETToNull", false)
            .field<&A::naETToNull>()
            .means("the text NA becomes the missing elapsed time"),
        R::flag("dotDoubleToNull", false)
            .field<&A::dotDoubleToNull>()
            .means("the text \".\" becomes the missing float"),
        R::flag("dotKeyToNull", false)
            .field<&A::dotKeyToNull>()
            .means("the text \".\" becomes the missing key"),
        R::flag("dotETToNull", false)
            .field<&A::dotETToNull>()
            .means("the text \".\" becomes the missing elapsed time"),
        R::flag("nullStringToZero", true)
            .field<&A::nullStringToZero>()
            .means("toZeroDouble on a text column writes \"0\" (else the empty text)"),
    };
  }();
  return table;
}

ActionChangeDataType::ActionChangeDataType(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  // Pin 0 brings the rows to convert; pin 1 can bring a table of column names and type codes that
  // adds to the lists below.
  nPinIn = 2;
  const XMLNode& e = element;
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
  // The highest version that applies is written: a filled toNULLDouble gives 3.83 even when
  // etIsFloat is set, etIsFloat without it gives 2.62, and otherwise it is 2.08.
  const double version = !toNULLDouble.isEmpty() ? 3.83 : etIsFloat ? 2.62 : 2.08;
  saveAI(out, extraAttributes, version);
  saveAttributes(out, attributeTable());
  out += QStringLiteral(">\n");
  // An empty list leaves no element behind, which listOf reads back as an empty list.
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
  switch (decimalSeparator(decimalSepIn)) {
    case DecimalSeparator::Comma:
      decimalCharIn = u',';
      rejectedCharIn = u'.';
      break;
    case DecimalSeparator::Locale:
      decimalCharIn = char16_t(localePoint.unicode());
      // The rejected character is the other one of point and comma. A locale whose decimal point
      // is neither gets the same character in both fields, so no second separator is singled out.
      rejectedCharIn = localePoint == QLatin1Char('.') ? u',' : localePoint == QLatin1Char(',') ? u'.' : decimalCharIn;
      break;
    case DecimalSeparator::Point:
      decimalCharIn = u'.';
      rejectedCharIn = u',';
      break;
  }
  const DecimalSeparator out = decimalSeparator(decimalSepOut);
  decimalCharOut = out == DecimalSeparator::Comma    ? u','
                   : out == DecimalSeparator::Locale ? char16_t(localePoint.unicode())
                                                     : u'.';
  const DateFormatKind in = dateFormatKind(dateFormatTypeIn), outKind = dateFormatKind(dateFormatTypeOut);
  inputDateFormat = in == DateFormatKind::Custom ? expandString(dateFormatIn) : localeDateFormat(in);
  outputDateFormat = outKind == DateFormatKind::Custom ? expandString(dateFormatOut) : localeDateFormat(outKind);
  std::fill(std::begin(failureCounters), std::end(failureCounters), 0);
  rowsConverted = 0;
  currentRow = nullptr;
  // planReady_ concerns this instance's own plan. released_, planBuilt_ and pin1_ matter on the
  // master of a segment: whether pin 1 has been published, whether a plan has been attempted
  // already, and the table the copies read.
  planReady_ = false;
  released_ = false;
  planBuilt_ = false;
  pin1_ = Pin1Table();
  arena.alloc(kFirstArenaBytes);
  // The pattern comes from the graph: one floating conversion and nothing that reads more.
  int room = 0;
  // A format with a second conversion would make printf read an argument that is not there, so it
  // is refused before the first row.
  if (!checkFloatFormat(floatToString, &room))
    return fail(QStringLiteral("ERROR: floatToString '%1' must format one floating-point number.").arg(floatToString));
  // One byte more than the room reported by the check, for the closing zero: a room of 24 gives a
  // buffer of 25.
  floatBuffer_.assign(size_t(room) + 1, 0);
  return false;
}

// The plan ends with the run: with planReady_ false, the next first row builds a new one.
// released_, planBuilt_ and pin1_ stay as they are until init.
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

// Looks up a column of pin 0 by name. On -1 the run has already been failed with a message, so a
// caller has to stop and must not use the result as an index.
int ActionChangeDataType::columnIndexOrError(const OneRow* in, const QString& name) {
  const int c = in->getIndexOfColumn(name);
  if (c >= 0) return c;
  fail(QStringLiteral("An error occurred while initializing the Action 'ChangeDataType'\n"
                      "The column '%1' is missing on input pin 0.\n")
           .arg(name));
  return -1;
}

bool ActionChangeDataType::inSegmentWithCopies() const { return d->masterAction != nullptr || d->copyCount > 0; }

// Reads pin 1 as pairs of column name and type code. A short row does not fail the run here: the
// message is stored in the table and reading stops. The pairs read before it remain in rows, so a
// user of the table has to look at failure first.
void ActionChangeDataType::readPin1(Pin1Table* table) {
  *table = Pin1Table();
  unsigned short buffer[32];
  while (const OneRow* r = getNextRowFromInPin(1)) {
    // Every row, not only the first: a short row would be read past its end.
    if (r->sz() < 2) {
      table->failure = QStringLiteral("Error: Table on Pin 1 must have 2 columns.");
      return;
    }
    // The texts are detached because the buffer is used again for the next cell. The code is put
    // in upper case, so k and K mean the same; the column name keeps its case.
    const QString name = detach(r->col(0, buffer));
    const QString code = detach(r->col(1, buffer)).toUpper();
    table->rows.append(qMakePair(name, code));
  }
}

// The table must be complete before the permits go out, since copies read pin1_ once takeMeta lets
// them through. released_ keeps a second call from reading the drained pin and replacing the table
// with an empty one.
void ActionChangeDataType::publishPin1() {
  if (released_) return;
  readPin1(&pin1_);
  released_ = true;
  d->publishMeta(kMetaPermits);
}

// Handles one row per call and returns true at the end of the input or on failure. The first row
// is converted in the same call that builds its plan; an empty input ends before a plan is built.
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

// Builds this instance's plan with the pin 1 table held by the master. The master uses its own
// table and takes no permit; a copy first waits in takeMeta until the table is published. True
// means stop.
bool ActionChangeDataType::buildSegmentPlan(const OneRow* in) {
  ActionChangeDataType* master = this;
  if (d->masterAction != nullptr) {
    master = dynamic_cast<ActionChangeDataType*>(d->masterAction);
    if (master == nullptr) return fail(QStringLiteral("ERROR: the master of a ChangeDataType copy is not a ChangeDataType action."));
    if (!master->d->takeMeta(gp)) return true;
  }
  // planBuilt_ is read and set under this lock. The run state is tested after the lock is gained,
  // because another instance may have failed while this one waited.
  std::lock_guard<std::mutex> lock(master->planMutex_);
  // A copy whose plan failed has logged why and stopped the run.
  if (runState() != GlobalParameters::Running) return true;
  // With a master and three copies, whichever gets the lock first plans with quietWarnings false
  // and the other three with true, so the warnings of readReferenceTimes are not asked for four
  // times.
  const bool stop = buildPlan(in, &master->pin1_, master->planBuilt_);
  master->planBuilt_ = true;
  // Some planning steps return nothing, so a failure in them can show only in the run state.
  return stop || runState() != GlobalParameters::Running;
}

// The plan object lives for this call; what lasts is what it leaves in the action. Failure modes
// are chosen before conversions are added, the lists come before pin 1, and the fixers follow
// both. planReady_ is set last, so a plan that stopped halfway is not taken for a finished one.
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
  // The plan fixed the width. With a width of 5, a row of 3 cells has columns 3 and 4 filled with
  // missing values below, and of a row of 7 cells the last two are left out.
  const int n = std::min(width, in->sz());
  // Only pointers are copied: until a converter replaces it, an output cell is still the input's
  // cell. A conversion therefore has to point cols[c] at other bytes and not write through the old
  // pointer.
  for (int c = 0; c < n; ++c) cols[c] = const_cast<unsigned char*>(from[c]);
  // A row shorter than the first: its missing columns are missing values of their input type,
  // so that the converters never read past the row.
  for (int c = n; c < width; ++c)
    cols[c] = inputKinds_.at(c) == MetaInfo::Float ? missingFloatCell : inputKinds_.at(c) == MetaInfo::Key ? missingKeyCell : nullTextCell;
  // Takes back what the arena gave out for the previous row, so cells made in it last only until
  // the next call. This has to come before the converters, or it would take this row's cells as
  // well.
  arena.reset();
  // Converters run from the last to the first, and one that answers true stops the run before the
  // row is sent.
  for (int i = converters.size() - 1; i >= 0; --i) {
    const int c = converterColumns.at(i);
    if (converters.at(i)(&cols[c], c, this)) return true;
  }
  // Fixers see the cells after the conversions are done, and they have no result with which to
  // report a failure.
  for (int i = fixers.size() - 1; i >= 0; --i) fixers.at(i)(&cols[fixerColumns.at(i)]);
  setRowReadyForOutput(0);
  ++rowsConverted;
  return false;
}
