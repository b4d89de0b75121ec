#pragma once
// Abort: passes the rows of its one input to its one output and ends the whole process when a
// condition on the input fails. Row mode: fewer rows than n (mode 0) or more than n (mode not
// 0). Event mode: after a warm-up of minRow - 1 rows, the weighted sum of the event column
// below (mode 0) or above (mode not 0) p percent of the total weight. Firing logs the message
// at level Error, removes the graph's cache files and ends the process with errorLevel as its
// exit code. With the default attributes it fires on an empty input.
//
// Ownership. The output row borrows the input row's cells: they belong to the upstream action
// and stay valid until this action pulls again.

#include <QString>
#include <QStringList>

#include <cstdint>

#include "engine/core/ActionItem.h"
#include "engine/core/ActionTypeNames.h"

// "triggerMode": what is counted; any number but 0 counts events.
enum class AbortTrigger { Rows = 0, Events };
// "mode": which side of the limit fires; any number but 0 is the upper side.
enum class AbortLimit { Lower = 0, Upper };
inline AbortTrigger abortTrigger(int n) { return n == 0 ? AbortTrigger::Rows : AbortTrigger::Events; }
inline AbortLimit abortLimit(int n) { return n == 0 ? AbortLimit::Lower : AbortLimit::Upper; }

class ActionAbort : public ActionItem {
 public:
  // Reads the attributes of attributeTable().
  ActionAbort(XMLNode element, GlobalParameters* gp);
  ~ActionAbort() override;

  // The attributes, in save order.
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::Abort); }
  // "AbortIfEmpty", "defaultactions.abort".
  QStringList getAlternativeNames() const override;
  // Graph version 2.59 in event mode, else 2.08.
  void save(QString& out, const QString& extraAttributes) override;
  // The counters start again; never an error.
  char init() override;
  void resetStepFunction() override;
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;

  // Fires: logs "Abort: ..." (with " (detail)" when detail is not empty), removes the cache
  // files and ends the process with errorLevel. Never returns.
  [[noreturn]] void abortGraph(const QString& detail);
  // The exit code of errorLevel: an expanded text that is not a decimal integer gives 1, the
  // default, so that a fired Abort never reports success by mistake.
  int exitCodeOf(const QString& expandedErrorLevel) const;
  // The message of a firing action, before the process ends.
  QString abortMessage(const QString& detail) const;

  // The steps; true when the action has finished.
  static bool firstStep(ActionItem* action);
  static bool lowerLimitRowStep(ActionItem* action);
  static bool upperLimitRowStep(ActionItem* action);
  static bool eventWarmUpStep(ActionItem* action);
  // After the warm-up, each row is tested against the limit of the mode.
  static bool eventCheckStep(ActionItem* action);

  QString n;
  QString errorLevel;
  QString message;
  QString p;
  QString minRow;
  QString event;
  QString weight;
  int interactiveMode = 1;
  int mode = 0;         // an AbortLimit, kept as read
  int triggerMode = 0;  // an AbortTrigger, kept as read
  int64_t rowLimit = 0;
  int64_t rows = 0;
  int64_t checkThreshold = 0;
  int eventColumn = -1;
  int weightColumn = -1;
  double share = 0;
  double totalWeight = 0;
  double eventSum = 0;

 private:
  // Adds one row to the event sums.
  void addToSums(const OneRow* row);
  // Copies the row to the output and sets it ready.
  void passOn(const OneRow* row);
  // The missing-column error of event mode; the action has finished.
  bool columnMissing(const QString& column);
  // The event test: true when the limit is broken; *detail then holds "%1<%2" or "%1>%2".
  bool limitBroken(QString* detail) const;
};
