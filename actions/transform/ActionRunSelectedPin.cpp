#include "actions/transform/ActionRunSelectedPin.h"

#include <cmath>

#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/XMLAttributes.h"

namespace {

const QString& defaultPinToRun() {
  static const QString text = QStringLiteral("> selectedPin");
  return text;
}

}  // namespace

ActionRunSelectedPin::ActionRunSelectedPin(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  mode = xmltoi(element.getAttribute(u"mode"), 0);
  const QString text = attributeText(element, u"pinToRun");
  pinToRun = text.isNull() ? defaultPinToRun() : text;
  // Every input pin gets a link when the run starts: a graph must not make that unbounded.
  nPinIn = qBound(0, xmltoi(element.getAttribute(u"nPinIn"), 2), kMaxInputPins);
  isVariableNPinIn = true;
  shape = 3;
}

ActionRunSelectedPin::~ActionRunSelectedPin() = default;

void ActionRunSelectedPin::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 3.16);
  if (mode != 0) out += QStringLiteral(" mode='1'");
  if (pinToRun != defaultPinToRun()) {
    out += QStringLiteral(" pinToRun='");
    out += xmlEscaped(pinToRun);
    out += QLatin1Char('\'');
  }
  if (nPinIn != 2) out += QStringLiteral(" nPinIn='%1'").arg(nPinIn);
  out += QStringLiteral("/>\n");
}

char ActionRunSelectedPin::init() {
  selectedPin.store(-1);
  return false;
}

void ActionRunSelectedPin::resetStepFunction() { stepFunction = &ActionRunSelectedPin::step; }

float ActionRunSelectedPin::computeCompletion() {
  if (mode == 0) return completionIsSumOfAllCompletions(this);
  const int pin = selectedPin.load();
  if (pin < 0) return -1;
  const ActionItem* source = getActionItemOnInPin(pin);
  if (source == nullptr) return -1;
  return const_cast<ActionItem*>(source)->completion();
}

ActionItem* ActionRunSelectedPin::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionRunSelectedPin(elementNode, globalParameters);
}

void ActionRunSelectedPin::drain(int pin) {
  while (runState() == GlobalParameters::Running) {
    heartbeat = 10;
    if (getNextRowFromInPin(pin) == nullptr) return;
  }
}

int ActionRunSelectedPin::pinFromText() {
  const QString text = expandString(pinToRun);
  bool ok = false;
  const double value = parseDouble(text.constData(), &ok, text.size());
  if (!ok) {
    fail(QStringLiteral("Error in 'RunSelectedPin': no number in string '%1'").arg(text));
    return -1;
  }
  // "nan", "inf", the missing value and numbers beyond an int name no pin: the text is shown.
  const bool fits = std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0;
  const long long k = fits ? static_cast<long long>(std::trunc(value)) : -1;
  if (!fits || k < 0 || k >= nPinIn) {
    MainUI::addLog(MainUI::Warning, QStringLiteral("Warning in 'RunSelectedPin': invalid range for #pin to run (value=%1)")
                                        .arg(fits ? QString::number(k) : text));
    warningFlag = true;
    return -1;
  }
  return static_cast<int>(k);
}

bool ActionRunSelectedPin::step(ActionItem* action) {
  ActionRunSelectedPin* self = static_cast<ActionRunSelectedPin*>(action);
  // A metadata run only asks what would come out: no branch is run.
  if (self->gp != nullptr && self->gp->metadataOnly) return true;
  if (self->mode != 0) {
    const int pin = self->pinFromText();
    if (pin < 0) return true;
    self->selectedPin.store(pin);
    self->drain(pin);
    return true;
  }
  for (int pin = 0; pin < self->nPinIn && self->runState() == GlobalParameters::Running; ++pin) {
    if (pin > 0 && self->getActionItemOnInPin(pin) == nullptr) continue;
    self->drain(pin);
  }
  return true;
}
