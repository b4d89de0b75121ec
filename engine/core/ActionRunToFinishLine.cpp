#include "engine/core/ActionRunToFinishLine.h"

#include "engine/core/ActionItemPrivate.h"
#include "foundation/XMLAttributes.h"

ActionRunToFinishLine::ActionRunToFinishLine(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters) {
  nPinIn = xmlWholeInt(element, u"nPinIn", 1);
  nPinOut = 0;
  isVariableNPinIn = true;
  shape = 3;
  d->pinSeparator = xmlWholeInt(element, u"pinSeparator", 12);
}

ActionRunToFinishLine::~ActionRunToFinishLine() = default;

void ActionRunToFinishLine::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 2.08);
  if (nPinIn != 1) out += QStringLiteral(" nPinIn='%1'").arg(nPinIn);
  if (d->pinSeparator != 12) out += QStringLiteral(" pinSeparator='%1'").arg(d->pinSeparator);
  out += QStringLiteral("/>\n");
}

char ActionRunToFinishLine::init() {
  currentPin = 0;
  connectedPins = 0;
  pinsDone = 0;
  for (int k = 0; k < nPinIn; ++k) {
    if (getActionItemOnInPin(k) != nullptr) {
      ++connectedPins;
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

bool ActionRunToFinishLine::step(ActionItem* action) {
  ActionRunToFinishLine* self = static_cast<ActionRunToFinishLine*>(action);
  // The rows belong to the actions upstream: each one is dropped as soon as it arrives.
  if (self->currentPin >= self->nPinIn) {
    self->pinsDone = self->connectedPins;
    return true;
  }
  if (self->getNextRowFromInPin(self->currentPin) != nullptr) return false;
  ++self->currentPin;
  while (self->currentPin < self->nPinIn) {
    if (self->getActionItemOnInPin(self->currentPin) != nullptr) {
      ++self->pinsDone;
      self->getNextRowFromInPin(self->currentPin);
      return false;
    }
    ++self->currentPin;
  }
  self->pinsDone = self->connectedPins;
  return true;
}
