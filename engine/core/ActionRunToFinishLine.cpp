/*
 * Drains the linked inputs in turn and discards what arrives. init counts the linked pins and sets
 * the starting cursor; step, installed as stepFunction, pulls through pullFrom and moves the
 * cursor on when a pin gives nothing. init must precede the first step, or a new run would begin
 * at the old cursor.
 */
#include "engine/core/ActionRunToFinishLine.h"

#include "engine/core/ActionItemPrivate.h"

const AttributeTable& ActionRunToFinishLine::attributeTable() {
  using R = AttributeRow;
  // Built on the first call and shared by every instance, so the accessors receive the action as
  // an argument. The constructor and save both use it.
  static const AttributeTable table = {
      R::integer("nPinIn", 1, AttributeReader::WholeInt)
          .field<&ActionItem::nPinIn>()
          .means("number of input pins, drained one after the other"),
      R::integer("pinSeparator", 12, AttributeReader::WholeInt)
          .access<ActionItem, int>([](const ActionItem& a) { return a.d->pinSeparator; },
                                   [](ActionItem& a, int v) { a.d->pinSeparator = v; })
          .means("display spacing of the pins; kept and saved, no other use"),
  };
  return table;
}

ActionRunToFinishLine::ActionRunToFinishLine(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  readAttributes(attributeTable());
  nPinOut = 0;
  isVariableNPinIn = true;
  shape = 3;
}

ActionRunToFinishLine::~ActionRunToFinishLine() = default;

void ActionRunToFinishLine::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 2.08);
  saveAttributes(out, attributeTable());
  out += QStringLiteral("/>\n");
}

char ActionRunToFinishLine::init() {
  currentPin = 0;
  connectedPins = 0;
  pinsDone = 0;
  for (int k = 0; k < nPinIn; ++k) {
    if (getActionItemOnInPin(k) != nullptr) {
      ++connectedPins;
      // Each linked pin overwrites the last: with nPinIn 4 and only pin 2 linked, this leaves
      // currentPin 2 and connectedPins 1.
      currentPin = k;
    }
  }
  // With one connected pin the drain starts on it; otherwise on pin 0.
  if (connectedPins > 1) currentPin = 0;
  return false;
}

void ActionRunToFinishLine::resetStepFunction() { stepFunction = &ActionRunToFinishLine::step; }

float ActionRunToFinishLine::computeCompletion() { return completionIsSumOfAllCompletions(this); }

ActionItem* ActionRunToFinishLine::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionRunToFinishLine(elementNode, globalParameters);
}

bool ActionRunToFinishLine::pullFrom(int pin) {
  // Whole blocks where the input offers them, rows otherwise: nothing is looked at.
  bool rowsInstead = false;
  // A null block is ambiguous: rowsInstead tells an input that serves rows from one that is
  // exhausted.
  if (getNextBlockFromInPin(pin, &rowsInstead) != nullptr) return true;
  return rowsInstead && getNextRowFromInPin(pin) != nullptr;
}

bool ActionRunToFinishLine::step(ActionItem* action) {
  ActionRunToFinishLine* self = static_cast<ActionRunToFinishLine*>(action);
  // The rows belong to the actions upstream: each one is dropped as soon as it arrives.
  if (self->currentPin >= self->nPinIn) {
    self->pinsDone = self->connectedPins;
    return true;
  }
  if (self->pullFrom(self->currentPin)) return false;
  ++self->currentPin;
  while (self->currentPin < self->nPinIn) {
    if (self->getActionItemOnInPin(self->currentPin) != nullptr) {
      ++self->pinsDone;
      // The result can be ignored: if this pin is empty, the next step pulls it again, gets
      // nothing and moves on.
      self->pullFrom(self->currentPin);
      return false;
    }
    ++self->currentPin;
  }
  self->pinsDone = self->connectedPins;
  return true;
}
