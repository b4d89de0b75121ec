#pragma once
// RunToFinishLine: the sink of a graph. Its step pulls every row of every connected input
// pin, one pin after the other in pin order, and drops them; pulling through it is what makes
// every action upstream produce its output. Where an input offers blocks it pulls them whole
// (one block a step), so that no row is handed over one by one. It has input pins only and
// never holds a row.

#include "engine/core/ActionItem.h"

class ActionRunToFinishLine : public ActionItem {
 public:
  // Reads the attributes of attributeTable(). No output pins.
  ActionRunToFinishLine(XMLNode element, GlobalParameters* gp);
  ~ActionRunToFinishLine() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::RunToFinishLine); }
  // The common attributes (graph version 2.08), then the table's, then "/>\n".
  void save(QString& out, const QString& extraAttributes) override;
  // Counts the connected pins and chooses the first one to drain; never an error.
  char init() override;
  void resetStepFunction() override;
  // The mean of the clamped completions of the linked inputs.
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // One pull: false while rows come, true once every connected pin is exhausted.
  static bool step(ActionItem* action);

  int currentPin = 0;     // input pin being drained
  int connectedPins = 1;  // input pins with an upstream action (counted by init)
  int pinsDone = 0;       // connected pins started after the first; connectedPins at the end

 private:
  // Pulls a block, or a row when the input serves rows; true when something came.
  bool pullFrom(int pin);
};
