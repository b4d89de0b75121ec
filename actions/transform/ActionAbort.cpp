/*
 * Lets rows through unchanged while it watches a limit, and ends the process once the limit is
 * broken. The watched quantity is either the row count or the weighted sum of an event column
 * against a share of the total weight. The work is a chain of step functions: the first step
 * expands the settings, picks the mode and installs the step that handles later rows. The counters
 * and sums live in the action, so init and resetStepFunction must both take effect before a new
 * run.
 */
#include "actions/transform/ActionAbort.h"

#include <QRegularExpression>

#include <climits>

#include "actions/transform/RunsInAnyPartition.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/XMLAttributes.h"
#include "platform/ProcessExit.h"

namespace {

// A decimal 64-bit integer at the start of the text (blanks and a sign allowed); 0 when there
// is none.
int64_t leadingInteger(const QString& text) {
  bool ok = false;
  const int64_t v = parseInt(reinterpret_cast<const char16_t*>(text.utf16()), &ok);
  return ok ? v : 0;
}

double numberOrZero(const QString& text) {
  bool ok = false;
  const double v = parseDouble(text.constData(), &ok, text.size());
  return ok ? v : 0.0;
}

}  // namespace

// Built once, on the first call, and used by both the constructor and save, so an attribute added
// here is read and written alike.
const AttributeTable& ActionAbort::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::integer("interactiveMode", 1, Read::LeadingInt)
          .field<&ActionAbort::interactiveMode>()
          .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                         // The version counts only when global parameters exist: 1.98 gives 0,
                         // 1.99 gives 1, and without global parameters the default is 1.
                         return static_cast<long long>(c.hasGlobalParameters && c.version < 1.99 ? 0 : 1);
                       },
                       "1; 0 in graphs of a version below 1.99")
          .always()
          .means("inside an interactive host: 0 ends the process, 1 fails the run, 2 warns; a batch run always "
                 "ends the process"),
      R::enumeration("triggerMode", 0, Read::LeadingInt,
                     {{AbortTrigger::Rows, "the rows are counted against n"},
                      {AbortTrigger::Events, "the weighted share of events is tested against p"}})
          .field<&ActionAbort::triggerMode>()
          .writtenAs(WrittenForm::Digit)
          .means("what is tested (any value but 0 is 1, and saved as 1)"),
      R::enumeration("mode", 0, Read::LeadingInt,
                     {{AbortLimit::Lower, "fires below the limit: not enough"},
                      {AbortLimit::Upper, "fires above the limit: too many (also any other value)"}})
          .field<&ActionAbort::mode>()
          .means("which side of the limit fires"),
      R::text("n", QStringLiteral("1"))
          .field<&ActionAbort::n>()
          .means("the row limit (may be a \">\" expression)"),
      R::text("p", QStringLiteral("1"))
          .field<&ActionAbort::p>()
          .means("the percentage of events (may be a \">\" expression)"),
      R::text("errorLevel", QStringLiteral("1"))
          .field<&ActionAbort::errorLevel>()
          .means("the exit code when it fires (may be a \">\" expression; not a decimal integer: 1)"),
      R::text("event", QString())
          .field<&ActionAbort::event>()
          .means("the event column: its values are summed"),
      R::text("weight", QString())
          .field<&ActionAbort::weight>()
          .means("the weight column; empty: every row weighs 1"),
      R::text("message", QString())
          .field<&ActionAbort::message>()
          .means("the message logged when it fires (may be a \">\" expression); empty: one that names the reason"),
      R::text("minRow", QStringLiteral("1000"))
          .field<&ActionAbort::minRow>()
          .means("rows read before the share of events is tested (may be a \">\" expression)"),
  };
  return table;
}

ActionAbort::ActionAbort(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  shape = 3;
}

ActionAbort::~ActionAbort() = default;

QStringList ActionAbort::getAlternativeNames() const {
  return QStringList{QStringLiteral("AbortIfEmpty"), QStringLiteral("defaultactions.abort")};
}

void ActionAbort::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, abortTrigger(triggerMode) == AbortTrigger::Events ? 2.59 : 2.08);
  saveAttributes(out, attributeTable());
  out += QStringLiteral("/>\n");
}

// Clears what the steps accumulate. The zero in totalWeight also matters to firstStep, which
// leaves it untouched when the first row's weight is not a number.
char ActionAbort::init() {
  rows = 0;
  totalWeight = 0;
  eventSum = 0;
  return false;
}

// The steps replace stepFunction as they go, so a new run has to be pointed back at the one that
// expands the settings.
void ActionAbort::resetStepFunction() { stepFunction = &ActionAbort::firstStep; }

char ActionAbort::canRunInParallel(const QString&, bool* ok) { return runsInAnyPartition(ok); }

ActionItem* ActionAbort::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionAbort(elementNode, globalParameters);
}

// The pattern accepts whole decimal integers only: " 12 " gives 12, while "2.5", "1e3" and an
// empty text give 1.
int ActionAbort::exitCodeOf(const QString& expanded) const {
  static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
  const QString text = expanded.trimmed();
  if (!decimal.match(text).hasMatch()) return 1;
  bool ok = false;
  // After the pattern matched, the conversion can fail only by overflowing 64 bits, so the sign
  // alone tells which end of the int range applies.
  const qlonglong v = text.toLongLong(&ok);
  // A number too large for an int is still outside 0-255: the exit path turns it into 255.
  if (!ok || v > INT_MAX) return text.startsWith(QLatin1Char('-')) ? INT_MIN : INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A message that expands to nothing counts as empty and falls back to the reason. The detail is
// appended in either case, as in "Abort: Too many events (12>10)".
QString ActionAbort::abortMessage(const QString& detail) const {
  const QString own = expandString(message);
  QString text;
  if (!own.isEmpty())
    text = QStringLiteral("Abort: ") + own;
  else if (abortTrigger(triggerMode) == AbortTrigger::Events)
    text = abortLimit(mode) == AbortLimit::Upper ? QStringLiteral("Abort: Too many events")
                                                 : QStringLiteral("Abort: Not enough events");
  else
    text = abortLimit(mode) == AbortLimit::Upper ? QStringLiteral("Abort: Too many input rows")
                                                 : QStringLiteral("Abort: Not enough input rows");
  if (!detail.isEmpty()) text += QStringLiteral(" (") + detail + QLatin1Char(')');
  return text;
}

// Control does not come back from here, so a caller that tests before passOn never hands on the
// row that broke the limit. The log entry and the cache clean-up must precede the exit.
void ActionAbort::abortGraph(const QString& detail) {
  MainUI::addLog(MainUI::Error, abortMessage(detail));
  // No interactive host exists in this library: the process always ends here.
  const int code = exitCodeOf(expandString(errorLevel));
  MainUI::cleanHDCache();
  ProcessExit::exitProcess(code);
}

void ActionAbort::passOn(const OneRow* row) {
  getOutputRowForOutputPin(0)->copyFrom(row);
  setRowReadyForOutput(0);
}

// Without a weight column a row weighs 1 even if its event value is not a number. With one, an
// unreadable weight leaves the row out entirely, whereas an unreadable event still adds its weight
// and so lowers the share. Weight 2 and event 3 add 2 and 6.
void ActionAbort::addToSums(const OneRow* row) {
  bool ok = false;
  if (weightColumn < 0) {
    totalWeight += 1;
    const double e = row->colAsDouble(eventColumn, &ok);
    if (ok) eventSum += e;
    return;
  }
  const double w = row->colAsDouble(weightColumn, &ok);
  if (!ok) return;
  totalWeight += w;
  const double e = row->colAsDouble(eventColumn, &ok);
  if (ok) eventSum += w * e;
}

bool ActionAbort::columnMissing(const QString& column) {
  return fail(
      QStringLiteral("An error occurred while initializing the 'ActionAbort': The column '%1' is missing on input pin 0.")
          .arg(column));
}

// Both comparisons are strict, so a sum equal to the limit does not fire, nor does a NaN. With p
// at 5 and a total weight of 200 the limit is 10: a sum of 12 breaks the upper limit as "12>10", a
// sum of 8 the lower one as "8<10". The detail is written only when true is returned.
bool ActionAbort::limitBroken(QString* detail) const {
  const double limit = share * totalWeight;
  if (abortLimit(mode) == AbortLimit::Upper) {
    if (!(eventSum > limit)) return false;
    *detail = QStringLiteral("%1>%2").arg(eventSum).arg(limit);
    return true;
  }
  if (!(limit > eventSum)) return false;
  *detail = QStringLiteral("%1<%2").arg(eventSum).arg(limit);
  return true;
}

bool ActionAbort::firstStep(ActionItem* action) {
  ActionAbort* self = static_cast<ActionAbort*>(action);
  if (abortTrigger(self->triggerMode) == AbortTrigger::Rows) {
    // Text without a leading integer gives 0: the lower limit then never fires, and the upper one
    // fires on the first row.
    self->rowLimit = leadingInteger(self->expandString(self->n));
    if (abortLimit(self->mode) == AbortLimit::Lower) {
      self->stepFunction = &ActionAbort::lowerLimitRowStep;
      // The chosen step runs at once because no row has been taken yet; returning here instead
      // would spend a call without reading input.
      return lowerLimitRowStep(action);
    }
    self->stepFunction = &ActionAbort::upperLimitRowStep;
    return upperLimitRowStep(action);
  }
  // The event mode needs a row to find its columns by name, so it handles the first row itself. An
  // empty input ends here without a test.
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row == nullptr) return true;
  // One less than minRow, because the warm-up step changes the step function for the row after the
  // current one.
  self->checkThreshold = leadingInteger(self->expandString(self->minRow)) - 1;
  self->share = numberOrZero(self->expandString(self->p)) * 0.01;
  // The column positions found on this first row are reused for every later row.
  self->eventColumn = row->getIndexOfColumn(self->event);
  if (self->eventColumn < 0) return self->columnMissing(self->event);
  bool ok = false;
  if (self->weight.isEmpty()) {
    // A negative index is the mark by which addToSums recognises unweighted rows.
    self->weightColumn = -1;
    self->totalWeight = 1;
    const double e = row->colAsDouble(self->eventColumn, &ok);
    if (ok) self->eventSum += e;
  } else {
    self->weightColumn = row->getIndexOfColumn(self->weight);
    if (self->weightColumn < 0) return self->columnMissing(self->weight);
    const double w = row->colAsDouble(self->weightColumn, &ok);
    if (ok) {
      self->totalWeight = w;
      const double e = row->colAsDouble(self->eventColumn, &ok);
      if (ok) self->eventSum += w * e;
    }
  }
  // This row is already in the sums, so the warm-up starts counting at row 2.
  self->rows = 1;
  self->passOn(row);
  self->stepFunction = &ActionAbort::eventWarmUpStep;
  return false;
}

// Too few rows can be known only at the end of the input, so the rows have already been passed on
// when this fires. With n at 1, no rows abort and a single row is enough.
bool ActionAbort::lowerLimitRowStep(ActionItem* action) {
  ActionAbort* self = static_cast<ActionAbort*>(action);
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row != nullptr) {
    ++self->rows;
    self->passOn(row);
    return false;
  }
  if (self->rows >= self->rowLimit) return true;
  self->abortGraph(QString());
}

bool ActionAbort::upperLimitRowStep(ActionItem* action) {
  ActionAbort* self = static_cast<ActionAbort*>(action);
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row == nullptr) return true;
  ++self->rows;
  // Tested before the row is passed on: with n at 10, ten rows go out and the eleventh aborts.
  if (self->rows > self->rowLimit) self->abortGraph(QString());
  self->passOn(row);
  return false;
}

bool ActionAbort::eventWarmUpStep(ActionItem* action) {
  ActionAbort* self = static_cast<ActionAbort*>(action);
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row == nullptr) {
    // An input that ends during the warm-up is tested once.
    QString detail;
    if (self->limitBroken(&detail)) self->abortGraph(detail);
    return true;
  }
  self->addToSums(row);
  ++self->rows;
  // With minRow at 1000 the threshold is 999: row 999 installs the checking step and row 1000 is
  // the first one tested. Row 2 always comes through here, so a minRow below 3 acts like 3.
  if (self->rows >= self->checkThreshold)
    self->stepFunction = &ActionAbort::eventCheckStep;
  self->passOn(row);
  return false;
}

// The test uses the running sums, including the current row. A share that crosses the limit for a
// single row therefore aborts, even if later rows would have brought it back.
bool ActionAbort::eventCheckStep(ActionItem* action) {
  ActionAbort* self = static_cast<ActionAbort*>(action);
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row == nullptr) return true;
  self->addToSums(row);
  QString detail;
  if (self->limitBroken(&detail)) self->abortGraph(detail);
  self->passOn(row);
  return false;
}
