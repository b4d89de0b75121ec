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

QString textAttribute(const XMLNode& node, XMLCSTR name, const QString& defaultValue) {
  const QString v = attributeText(node, name);
  return v.isNull() ? defaultValue : v;
}

void appendText(QString& out, const char* name, const QString& value) {
  out += QLatin1Char(' ') + QLatin1String(name) + QStringLiteral("='");
  out += xmlEscaped(value);
  out += QLatin1Char('\'');
}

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

ActionAbort::ActionAbort(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  shape = 3;
  triggerMode = xmltoi(element.getAttribute(u"triggerMode"), 0);
  mode = xmltoi(element.getAttribute(u"mode"), 0);
  n = textAttribute(element, u"n", QStringLiteral("1"));
  p = textAttribute(element, u"p", QStringLiteral("1"));
  errorLevel = textAttribute(element, u"errorLevel", QStringLiteral("1"));
  message = textAttribute(element, u"message", QString());
  event = textAttribute(element, u"event", QString());
  weight = textAttribute(element, u"weight", QString());
  minRow = textAttribute(element, u"minRow", QStringLiteral("1000"));
  const int interactiveDefault = (gp != nullptr && gp->version < 1.99) ? 0 : 1;
  interactiveMode = xmltoi(element.getAttribute(u"interactiveMode"), interactiveDefault);
}

ActionAbort::~ActionAbort() = default;

QStringList ActionAbort::getAlternativeNames() const {
  return QStringList{QStringLiteral("AbortIfEmpty"), QStringLiteral("defaultactions.abort")};
}

void ActionAbort::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, triggerMode != 0 ? 2.59 : 2.08);
  out += QStringLiteral(" interactiveMode='%1'").arg(interactiveMode);
  if (triggerMode != 0) out += QStringLiteral(" triggerMode='1'");
  if (mode != 0) out += QStringLiteral(" mode='%1'").arg(mode);
  if (n != QLatin1String("1")) appendText(out, "n", n);
  if (p != QLatin1String("1")) appendText(out, "p", p);
  if (errorLevel != QLatin1String("1")) appendText(out, "errorLevel", errorLevel);
  if (!event.isEmpty()) appendText(out, "event", event);
  if (!weight.isEmpty()) appendText(out, "weight", weight);
  if (!message.isEmpty()) appendText(out, "message", message);
  if (minRow != QLatin1String("1000")) appendText(out, "minRow", minRow);
  out += QStringLiteral("/>\n");
}

char ActionAbort::init() {
  rows = 0;
  totalWeight = 0;
  eventSum = 0;
  return false;
}

void ActionAbort::resetStepFunction() { stepFunction = &ActionAbort::firstStep; }

char ActionAbort::canRunInParallel(const QString&, bool* ok) { return runsInAnyPartition(ok); }

ActionItem* ActionAbort::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionAbort(elementNode, globalParameters);
}

int ActionAbort::exitCodeOf(const QString& expanded) const {
  static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
  const QString text = expanded.trimmed();
  if (!decimal.match(text).hasMatch()) return 1;
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  // A number too large for an int is still outside 0-255: the exit path turns it into 255.
  if (!ok || v > INT_MAX) return text.startsWith(QLatin1Char('-')) ? INT_MIN : INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

QString ActionAbort::abortMessage(const QString& detail) const {
  const QString own = expandString(message);
  QString text;
  if (!own.isEmpty())
    text = QStringLiteral("Abort: ") + own;
  else if (triggerMode != 0)
    text = mode != 0 ? QStringLiteral("Abort: Too many events") : QStringLiteral("Abort: Not enough events");
  else
    text = mode != 0 ? QStringLiteral("Abort: Too many input rows") : QStringLiteral("Abort: Not enough input rows");
  if (!detail.isEmpty()) text += QStringLiteral(" (") + detail + QLatin1Char(')');
  return text;
}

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

bool ActionAbort::limitBroken(QString* detail) const {
  const double limit = share * totalWeight;
  if (mode != 0) {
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
  if (self->triggerMode == 0) {
    self->rowLimit = leadingInteger(self->expandString(self->n));
    if (self->mode == 0) {
      self->stepFunction = &ActionAbort::lowerLimitRowStep;
      return lowerLimitRowStep(action);
    }
    self->stepFunction = &ActionAbort::upperLimitRowStep;
    return upperLimitRowStep(action);
  }
  const OneRow* row = self->getNextRowFromInPin(0);
  if (row == nullptr) return true;
  self->checkThreshold = leadingInteger(self->expandString(self->minRow)) - 1;
  self->share = numberOrZero(self->expandString(self->p)) * 0.01;
  self->eventColumn = row->getIndexOfColumn(self->event);
  if (self->eventColumn < 0) return self->columnMissing(self->event);
  bool ok = false;
  if (self->weight.isEmpty()) {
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
  self->rows = 1;
  self->passOn(row);
  self->stepFunction = &ActionAbort::eventWarmUpStep;
  return false;
}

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
  if (self->rows >= self->checkThreshold)
    self->stepFunction = &ActionAbort::eventCheckStep;
  self->passOn(row);
  return false;
}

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
