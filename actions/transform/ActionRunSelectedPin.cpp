/*
 * Pulls rows from upstream actions and drops them, so that those branches run for their side
 * effects. The whole work happens in one call of step, which either drains the inputs in pin order
 * or evaluates pinToRun and drains that single pin. The chosen pin is published in selectedPin,
 * from which computeCompletion finds the source whose progress it reports.
 */
#include "actions/transform/ActionRunSelectedPin.h"

#include <cmath>

#include "foundation/MainUI.h"
#include "foundation/TextNumbers.h"
#include "foundation/XMLAttributes.h"

const AttributeTable& ActionRunSelectedPin::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::enumeration("mode", 0, Read::LeadingInt,
                     {{PinSelection::Every, "every linked input, pin after pin"},
                      {PinSelection::Selected, "only the input pinToRun names (also any other value)"}})
          .field<&ActionRunSelectedPin::mode>()
          .writtenAs(WrittenForm::Digit)
          .means("which inputs are drained (any value but 0 is saved as 1)"),
      R::text("pinToRun", QStringLiteral("> selectedPin"))
          .field<&ActionRunSelectedPin::pinToRun>()
          .means("the input pin drained in mode 1, usually a \">\" expression"),
      R::integer("nPinIn", 2, Read::LeadingInt)
          .field<&ActionItem::nPinIn>()
          .bounded(0, kMaxInputPins)
          .means("number of input pins (0 to 4096)"),
  };
  return table;
}

ActionRunSelectedPin::ActionRunSelectedPin(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  // Every input pin gets a link when the run starts: the table bounds nPinIn.
  readAttributes(attributeTable());
  isVariableNPinIn = true;
  shape = 3;
}

ActionRunSelectedPin::~ActionRunSelectedPin() = default;

void ActionRunSelectedPin::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 3.16);
  saveAttributes(out, attributeTable());
  out += QStringLiteral("/>\n");
}

char ActionRunSelectedPin::init() {
  // Without this reset, a second run would report the progress of the pin chosen in the run before
  // until its own pin is known.
  selectedPin.store(-1);
  return false;
}

void ActionRunSelectedPin::resetStepFunction() { stepFunction = &ActionRunSelectedPin::step; }

float ActionRunSelectedPin::computeCompletion() {
  if (pinSelection(mode) == PinSelection::Every) return completionIsSumOfAllCompletions(this);
  // Loaded once, so the test and the lookup use the same pin even if the run thread stores a new
  // one in between.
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
  // The state is checked before each pull, so a stopped run ends the loop between two rows even
  // when the branch has more to give.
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
    // Text without a number is an error raised through fail, while a number that names no pin only
    // logs a warning and sets warningFlag. Either way the caller gets -1 and drains nothing.
    fail(QStringLiteral("Error in 'RunSelectedPin': no number in string '%1'").arg(text));
    return -1;
  }
  // "nan", "inf", the missing value and numbers beyond an int name no pin: the text is shown.
  const bool fits = std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0;
  // The range is tested before the cast, since converting a double that does not fit is undefined.
  // Fractions are cut toward zero: "2.9" names pin 2 and "-0.5" names pin 0. With three input
  // pins, "3" is refused with a warning.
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
  if (pinSelection(self->mode) == PinSelection::Selected) {
    const int pin = self->pinFromText();
    if (pin < 0) return true;
    // Stored before draining, because drain returns only when the branch or the run ends; stored
    // later, the completion would read -1 all that time.
    self->selectedPin.store(pin);
    self->drain(pin);
    return true;
  }
  // With no input pins the loop does nothing. Pins after the first are skipped when unlinked; pin
  // 0 is drained without that test.
  for (int pin = 0; pin < self->nPinIn && self->runState() == GlobalParameters::Running; ++pin) {
    if (pin > 0 && self->getActionItemOnInPin(pin) == nullptr) continue;
    self->drain(pin);
  }
  return true;
}
