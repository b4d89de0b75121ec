/*
 * Hands each input row on to the output pin and turns the row count and a few time stamps into a
 * text report. init arms the state, the first step starts the count and installs the steady step,
 * the end of the input stamps the end time, and close folds the slots into one total. A row is
 * counted through the pointer counter_, which aims either at this object's own count or at a slot,
 * so the step code need not know which. lock_ guards the slots and the link from a copy to its
 * master.
 */
#include "actions/transform/ActionRowCounter.h"

#include <QMutexLocker>

#include <cmath>

#include "actions/transform/RunsInAnyPartition.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/model/OneRow.h"
#include "foundation/MainUI.h"
#include "foundation/XMLAttributes.h"

namespace {

// Milliseconds from a to b; 0 when either time is unset.
int64_t millisecondsBetween(const QDateTime& a, const QDateTime& b) {
  // firstRowTime stays unset when no row ever came; the 0 given then makes both speeds in the
  // report 0.
  if (!a.isValid() || !b.isValid()) return 0;
  return a.msecsTo(b);
}

QString percentText(int64_t part, int64_t total) {
  // A run that took no measurable time has no share to show.
  const double value = total != 0 ? double(part) * 100.0 / double(total) : 0.0;
  // Five significant digits without trailing zeros: 1 of 3 gives "33.333", 1 of 2 gives "50".
  return QString::number(value, 'g', 5);
}

// A speed as "<grouped integer part>.<two decimals>".
QString speedText(double value) {
  // Converting a NaN or an infinity to an integer is undefined, so they become 0 before the casts
  // below.
  if (!std::isfinite(value) || value < 0) value = 0;
  const double whole = std::floor(value);
  // Beyond 63 bits the integer part cannot be printed as one; no real run gets near it.
  const int64_t integerPart = whole >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(whole);
  // The decimals are cut, not rounded, and padded to two digits: 1234.567 gives "1 234.56" and 3.0
  // gives "3.00".
  const int decimals = static_cast<int>((value - whole) * 100.0);
  return ActionRowCounter::groupDigits(integerPart) + QStringLiteral(".%1").arg(decimals, 2, 10, QLatin1Char('0'));
}

QString timeText(const QDateTime& t) { return t.toString(QStringLiteral("hh:mm:ss yyyy/M/d")); }

}  // namespace

const AttributeTable& ActionRowCounter::attributeTable() {
  using R = AttributeRow;
  using Read = AttributeReader;
  static const AttributeTable table = {
      R::text("label", QString())
          .readByHand()
          .field<&ActionRowCounter::label>()
          .means("the name in the report; empty: CounterID_ and a number (a copy of the action appends its own)"),
      R::flag("compact", false)
          .field<&ActionRowCounter::compact>()
          .defaultFrom([](const AttributeContext& c) -> AttributeValue {
                         return static_cast<long long>(c.hasGlobalParameters && c.version <= 3.05 ? 1 : 0);
                       },
                       "0; 1 in graphs of version 3.05 or lower")
          .always()
          .means("display setting; no effect on the run"),
      R::flag("displayLabel", false)
          .field<&ActionRowCounter::displayLabel>()
          .means("display setting; no effect on the run"),
      R::flag("reportInteractive", false)
          .field<&ActionRowCounter::reportInteractive>()
          .means("a report after interactive runs"),
      R::flag("reportBatch", false)
          .field<&ActionRowCounter::reportBatch>()
          .means("a report after batch runs"),
      R::flag("runBatch", false)
          .field<&ActionRowCounter::runBatch>()
          .means("counts in batch runs even without a report (else the counter is bypassed)"),
      R::integer("fontSizeCounter", 9, Read::LeadingInt)
          .field<&ActionRowCounter::fontSizeCounter>()
          .means("display setting; no effect on the run"),
      R::integer("fontSizeLabel", 9, Read::LeadingInt)
          .field<&ActionRowCounter::fontSizeLabel>()
          .means("display setting; no effect on the run"),
  };
  return table;
}

// counter_ aims at ownCount_ from the start, so countRow has a valid target even when no slots are
// ever allocated. Only the address is taken here, which is allowed before ownCount_ itself is
// constructed.
ActionRowCounter::ActionRowCounter(XMLNode elementNode, GlobalParameters* globalParameters)
    : ActionItem(elementNode, globalParameters), counter_(&ownCount_) {
  readAttributes(attributeTable());
  label = attributeText(element, u"label");
  // The generated name is stored in label itself, so the report prints it just like a given one.
  if (label.isEmpty()) label = QStringLiteral("CounterID_%1").arg(ActionItem::globalActionCounter());
}

ActionRowCounter::~ActionRowCounter() { delete[] slots_; }

void ActionRowCounter::save(QString& out, const QString& extraAttributes) {
  saveAI(out, extraAttributes, 2.08);
  saveAttributes(out, attributeTable());
  out += QStringLiteral("/>\n");
}

// Only the own count is zeroed here. Slots start at zero when they are allocated and are deleted
// by close, so a closed run leaves no slot counts to the next one.
char ActionRowCounter::init() {
  closePending = true;
  initTime = clock();
  endTime = QDateTime();
  ownCount_.store(0, std::memory_order_relaxed);
  state = WaitingForFirstRow;
  return false;
}

char ActionRowCounter::close() {
  // A second close without an init in between does nothing; otherwise a copy would release a
  // second permit to its master.
  if (!closePending) return false;
  closePending = false;
  ActionItem* masterAction = d->masterAction;
  if (masterAction != nullptr) {
    masterAction->d->copiesDone.release(1);
    // The copy lets go of the master's slot, which the master's close deletes. Its rows stay in
    // the master's total and are not added to the copy's own count.
    QMutexLocker locker(&lock_);
    master_ = nullptr;
    slotIndex_ = -1;
    counter_ = &ownCount_;
    return false;
  }
  // Every copy has ended before the actions close (the workers are joined first), and a copy
  // whose chain never started never signs off: take what is there instead of waiting for it.
  d->copiesDone.tryAcquire(qMin(d->copyCount, d->copiesDone.available()));
  if (slots_ != nullptr) {
    // rowCount takes lock_ itself and the mutex is not recursive, so the sum is made before the
    // lock is taken. Slots holding 40, 35 and 25 leave 100 in ownCount_, and counter_ is turned
    // back to it before the slots are deleted.
    const uint64_t total = rowCount();
    QMutexLocker locker(&lock_);
    slotCount_ = 1;
    ownCount_.store(total, std::memory_order_relaxed);
    counter_ = &ownCount_;
    delete[] slots_;
    slots_ = nullptr;
  }
  return false;
}

// Each run must enter through firstStep again, because only that step can call startCounting.
void ActionRowCounter::resetStepFunction() { stepFunction = &ActionRowCounter::firstStep; }

char ActionRowCounter::canRunInParallel(const QString&, bool* ok) { return runsInAnyPartition(ok); }

ActionItem* ActionRowCounter::createFromXML(XMLNode elementNode, GlobalParameters* globalParameters, int) {
  return new ActionRowCounter(elementNode, globalParameters);
}

// Call this before the first row: once slots exist, rowCount adds up only the slots, and close
// overwrites ownCount_ with that sum. Existing slots are kept because replacing them would lose
// their counts and leave the copies' counter_ pointing at freed memory.
void ActionRowCounter::allocateThreadCounters(int n) {
  if (n < 1) return;
  QMutexLocker locker(&lock_);
  if (slots_ != nullptr) return;
  slots_ = new CounterSlot[n];
  slotCount_ = n;
  counter_ = &slots_[0].count;
}

uint64_t ActionRowCounter::rowCount() {
  ActionRowCounter* master = nullptr;
  int index = -1;
  {
    // The own lock is dropped at the end of this block, before slotValue locks the master.
    // startCounting locks the master first and the copy second, so holding the copy's lock while
    // waiting for the master's could deadlock.
    QMutexLocker locker(&lock_);
    if (master_ == nullptr) {
      if (slots_ == nullptr) return ownCount_.load(std::memory_order_relaxed);
      uint64_t total = 0;
      for (int i = 0; i < slotCount_; ++i) total += slots_[i].count.load(std::memory_order_relaxed);
      return total;
    }
    master = master_;
    index = slotIndex_;
  }
  // A copy's rows are in its master's slot; the master's lock keeps that slot alive.
  return master->slotValue(index);
}

uint64_t ActionRowCounter::slotValue(int index) {
  QMutexLocker locker(&lock_);
  if (slots_ == nullptr || index < 0 || index >= slotCount_) return 0;
  return slots_[index].count.load(std::memory_order_relaxed);
}

// Interactive runs keep the counter active whatever its flags say; the two batch flags matter in
// batch runs only.
bool ActionRowCounter::isCounterActive() const {
  return !MainUI::isBatchExecution() || reportBatch || runBatch;
}

const char* ActionRowCounter::stateText(int s) {
  switch (s) {
    case WaitingForFirstRow: return "Waiting for first row.";
    case Counting: return "Running.";
    case FinishedSuccessfully: return "Finished successfully.";
    default: return "Not Executed.";
  }
}

void ActionRowCounter::printCounterReport() {
  // The run kind picks the one flag that counts. With runBatch set but not reportBatch, a batch
  // run counts the rows and logs nothing.
  if (MainUI::isBatchExecution() ? !reportBatch : !reportInteractive) return;
  MainUI::addLog(MainUI::Message, counterReport());
}

QString ActionRowCounter::counterReport() {
  // An action that was not planned may still carry the state of an earlier run, so it is
  // overwritten before the text is built.
  if (!d->planned) state = NotExecuted;
  QString text = QStringLiteral("Counter \"") + label + QStringLiteral("\": Final State: ") +
                 QLatin1String(stateText(state)) + QLatin1Char('\n');
  if (state == NotExecuted || state == WaitingForFirstRow) return text;
  const QDateTime now = clock();
  // endTime is still unset when the step never met the end of its input; the moment of the report
  // then stands in, and is kept for later calls.
  if (!endTime.isValid()) endTime = now;
  // Example: init at 0 s, first row at 10 s, end at 40 s, report at 50 s. Then run is 30000 ms, or
  // 60 % of the total, the start lies at 20 % and the end at 80 %. With 6000 rows the speeds are
  // 12000 per minute and 200 per second.
  const int64_t toFirstRow = millisecondsBetween(initTime, firstRowTime);
  const int64_t toEnd = millisecondsBetween(initTime, endTime);
  const int64_t total = millisecondsBetween(initTime, now);
  const int64_t run = millisecondsBetween(firstRowTime, endTime);
  const uint64_t rows = rowCount();
  const double perMinute = run != 0 ? double(rows) * 60000.0 / double(run) : 0.0;
  const double perSecond = run != 0 ? double(rows) * 1000.0 / double(run) : 0.0;
  text += QStringLiteral("  Number of Row processed: ") + formatRowCount(rows) + QStringLiteral(" rows (Exactly ") +
          groupDigits(int64_t(rows)) + QStringLiteral(" rows)\n  Execution time: ") + formatDuration(run);
  text += QStringLiteral(" (%1 % of Total execution time)\n").arg(percentText(run, total));
  text += QStringLiteral("  Average Row Speed: ") + speedText(perMinute) + QStringLiteral(" rows/minute (") +
          speedText(perSecond) + QStringLiteral(" rows/second)");
  text += QStringLiteral("\n  First Run Time: ") + timeText(initTime) +
          QStringLiteral(" (Started after %1 % of Total execution time").arg(percentText(toFirstRow, total));
  text += QStringLiteral(")\n  Last Run Time: ") + timeText(now) +
          QStringLiteral(" (Ended at %1 % of Total execution time)\n").arg(percentText(toEnd, total));
  return text;
}

// The integer division cuts to one decimal before scaling, so a count is never rounded up into the
// next unit: 1999 gives 19 and "1.9 K", 999999 gives 9999 and "999.9 K". Five significant digits
// hide the binary noise of the factor 0.1.
QString ActionRowCounter::formatRowCount(uint64_t n) {
  if (n < 1000) return QString::number(n);
  if (n < 1000000) return QStringLiteral("%1 K").arg(QString::number(double(n / 100) * 0.1, 'g', 5));
  if (n < 1000000000) return QStringLiteral("%1 M").arg(QString::number(double(n / 100000) * 0.1, 'g', 5));
  return QStringLiteral("%1 B").arg(QString::number(double(n / 100000000) * 0.1, 'g', 5));
}

QString ActionRowCounter::groupDigits(int64_t n) {
  QString text = QString::number(n);
  // Works from the right, so an insertion does not shift the positions still to come: "1234567"
  // becomes "1234 567" at 4, then "1 234 567" at 1.
  for (int i = text.size() - 3; i > 0; i -= 3) text.insert(i, QLatin1Char(' '));
  return text;
}

// From two units up the text has one decimal and a plural; between one and two units it has two
// decimals and a singular. 150000 ms gives 25 tenths, "2.5 minutes"; 90000 ms gives 150
// hundredths, "1.5 minute". Exactly one unit falls through to the smaller one, so 60000 ms reads
// "60 seconds". The tests must stay in descending order.
QString ActionRowCounter::formatDuration(int64_t d) {
  auto g5 = [](double v) { return QString::number(v, 'g', 5); };
  if (d >= 172800000) return g5(double(d / 8640000) * 0.1) + QStringLiteral(" days");
  if (d > 86400000) return g5(double(d / 864000) * 0.01) + QStringLiteral(" day");
  if (d >= 7200000) return g5(double(d / 360000) * 0.1) + QStringLiteral(" hours");
  if (d > 3600000) return g5(double(d / 36000) * 0.01) + QStringLiteral(" hour");
  if (d >= 120000) return g5(double(d / 6000) * 0.1) + QStringLiteral(" minutes");
  if (d > 60000) return g5(double(d / 600) * 0.01) + QStringLiteral(" minute");
  if (d >= 2000) return g5(double(d / 100) * 0.1) + QStringLiteral(" seconds");
  return g5(double(d / 10) * 0.01) + QStringLiteral(" second");
}

void ActionRowCounter::startCounting() {
  state = Counting;
  ActionItem* masterAction = d->masterAction;
  if (masterAction == nullptr) {
    firstRowTime = clock();
    return;
  }
  // The cast below is valid only for a master that is itself a row counter; with another master
  // the copy keeps its own count.
  if (!masterAction->isRowCounter()) return;
  ActionRowCounter* master = static_cast<ActionRowCounter*>(masterAction);
  const int index = d->partitionIndex;
  QMutexLocker masterLocker(&master->lock_);
  // Without slots (the segment did not ask for them) the copy keeps its own count.
  if (master->slots_ == nullptr || index < 0 || index >= master->slotCount_) return;
  // master_ and slotIndex_ change together under the copy's lock, because rowCount reads them as a
  // pair from another thread.
  QMutexLocker locker(&lock_);
  master_ = master;
  slotIndex_ = index;
  counter_ = &master->slots_[index].count;
}

void ActionRowCounter::endOfInput() {
  // A missing row can also mean that the run was stopped. The state then stays as it was, and only
  // the end time is recorded.
  if (runState() == GlobalParameters::Running) state = FinishedSuccessfully;
  endTime = clock();
}

bool ActionRowCounter::firstStep(ActionItem* action) { return passRow(static_cast<ActionRowCounter*>(action), true); }

bool ActionRowCounter::steadyStep(ActionItem* action) { return passRow(static_cast<ActionRowCounter*>(action), false); }

bool ActionRowCounter::passRow(ActionRowCounter* self, bool first) {
  const OneRow* in = self->getNextRowFromInPin(0);
  if (in == nullptr) {
    self->endOfInput();
    return true;
  }
  self->getOutputRowForOutputPin(0)->copyFrom(in);
  self->setRowReadyForOutput(0);
  if (first) {
    // This comes before countRow so that a copy's first row already lands in the master's slot. If
    // the step function is reset without a new init, the state is past waiting and the count
    // simply continues.
    if (self->state == WaitingForFirstRow) self->startCounting();
    self->stepFunction = &ActionRowCounter::steadyStep;
  }
  self->countRow();
  return false;
}
