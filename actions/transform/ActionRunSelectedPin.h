#pragma once
// runSelectedPin: a sink that drives branches of the graph to their end. Mode 0 pulls and drops
// every row of every linked input, pin after pin; any other mode only those of the pin that
// pinToRun names (usually a ">" expression, so that the graph chooses its branch at run time).
// Its one output pin never receives a row. Its messages call it 'RunSelectedPin'.

#include <QString>

#include <atomic>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"

// "mode": which inputs are drained; any number but 0 drains the one pinToRun names.
enum class PinSelection { Every = 0, Selected };
inline PinSelection pinSelection(int n) { return n == 0 ? PinSelection::Every : PinSelection::Selected; }

class ActionRunSelectedPin : public ActionItem {
 public:
  // The most input pins a graph may give the action; a larger "nPinIn" is cut to it.
  static constexpr int kMaxInputPins = 4096;

  // Reads the attributes of attributeTable().
  ActionRunSelectedPin(XMLNode element, GlobalParameters* gp);
  ~ActionRunSelectedPin() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::RunSelectedPin); }
  // Graph version 3.16; a mode other than 0 is written as 1.
  void save(QString& out, const QString& extraAttributes) override;
  // No pin selected yet; never an error.
  char init() override;
  void resetStepFunction() override;
  // Mode 0: the mean completion of the linked inputs; otherwise that of the selected pin's
  // source, -1 before a pin is selected or without a source.
  float computeCompletion() override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // Does all the work in one call; always true.
  static bool step(ActionItem* action);

  int mode = 0;  // a PinSelection, kept as read
  QString pinToRun;
  // Written by the run thread, read by the status thread's completion.
  std::atomic<int> selectedPin{-1};

 private:
  // Pulls and drops the rows of pin while the run is Running.
  void drain(int pin);
  // Mode 1: the pin that pinToRun names, or -1 after its error or warning.
  int pinFromText();
};
