// MultithreadRun: its attributes and saved form, the check of a parallel segment with its
// messages, and the wait/notify record and row queue that carry rows between its threads.

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "actions/BuiltinActions.h"
#include "actions/transform/ActionMultithreadRun.h"
#include "actions/transform/ActionRowCounter.h"
#include "actions/transform/MultithreadQueues.h"
#include "engine/core/ActionItemPrivate.h"
#include "engine/core/ScriptActionServices.h"
#include "engine/core/StopAwareWait.h"
#include "tests/engine/core/EngineTestSupport.h"

using fakes::FakePassThrough;
using fakes::FakeSource;
using fakes::TrackedFinish;

namespace {

// ---- Attributes and save ----

TEST(MultithreadRunXml, AttributesAndSavedForm) {
  // Each case parses an element, saves it and compares only the start and the tail of the text,
  // which leaves the common attributes in between free. The first shows the name being trimmed,
  // the second that an escaped ampersand survives the round trip. In the third, nPinIn 1,
  // rowBufferSize 4, nThreads 1 and the two empty strings are given explicitly and still dropped,
  // so an attribute is written only when it differs from those values.
  const struct {
    const char* xml;
    const char* saved;  // after the common attributes
  } cases[] = {
      {"<MultithreadRun idx='3' name=' m1 '/>", " name='m1'/>\n"},
      {"<MultithreadRun idx='3' name='a&amp;b' nPinIn='2' rowBufferSize='8' nThreads='4' waitfor=' w ' partitionOn=' k '/>",
       " name='a&amp;b' nPinIn='2' rowBufferSize='8' nThreads='4' waitfor='w' partitionOn='k'/>\n"},
      {"<MultithreadRun idx='3' name='x' nPinIn='1' rowBufferSize='4' nThreads='1' waitfor='' partitionOn=''/>", " name='x'/>\n"},
  };
  for (const auto& c : cases) {
    ActionMultithreadRun m(fakes::parseElement(QString::fromUtf8(c.xml)), nullptr);
    QString out;
    m.save(out, QString());
    EXPECT_TRUE(out.startsWith(QStringLiteral("<MultithreadRun"))) << out.toStdString();
    EXPECT_TRUE(out.endsWith(QString::fromUtf8(c.saved))) << c.xml << " -> " << out.toStdString();
    // The idx attribute ends up in shape, so all the cases carry idx='3'.
    EXPECT_EQ(m.shape, 3);
  }
}

TEST(MultithreadRunXml, AnEmptyNameTakesTheNextFreeIdentifierAndIsSaved) {
  // A missing name and an empty one must behave alike. The counter is read after the constructor
  // has run, because the generated name carries the value the counter has at that point; reading
  // it earlier could give another number.
  for (const char* xml : {"<MultithreadRun/>", "<MultithreadRun name=''/>"}) {
    ActionMultithreadRun m(fakes::parseElement(QString::fromUtf8(xml)), nullptr);
    const QString expected = QStringLiteral("Multithread_id_%1").arg(ActionItem::globalActionCounter());
    EXPECT_EQ(m.name, expected) << xml;
    QString out;
    m.save(out, QString());
    EXPECT_TRUE(out.contains(QStringLiteral(" name='%1'").arg(expected))) << out.toStdString();
  }
}

// ---- The check of a segment ----

QString scriptIdOfFake(const ActionItem* a) {
  // Gives "Generic" elements an id of their own, so the refusal in FailuresOfTheCheck reads
  // 'myScript', whereas the writeCSV case is reported under its type name.
  return QLatin1String(a->getTypeName()) == QLatin1String("Generic") ? QStringLiteral("myScript") : QString();
}

// Fixture for calling checkParallelSegment and computeCompletion on hand-built graphs. The script
// hooks are registered globally, not per graph, so TearDown puts empty ones back; otherwise later
// tests would still reach scriptIdOfFake.
class MultithreadRunCheck : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declareBuiltinActions();
    ScriptActionServices::Hooks h;
    h.scriptId = &scriptIdOfFake;
    ScriptActionServices::registerHooks(h);
    // Tests that call the check directly start from InInit, so a later Error state can only come
    // from the check itself.
    gp.runningState.store(GlobalParameters::InInit);
  }
  void TearDown() override {
    ScriptActionServices::registerHooks(ScriptActionServices::Hooks());
    EngineTest::TearDown();
  }
  template <class T>
  T* add(const QString& xml) {
    // Does by hand what a direct call of the check needs: the action is created, prepared and
    // marked as planned. A test that wants an action left out of the run clears planned again
    // afterwards.
    T* a = g.add<T>(xml, &gp);
    fakes::prepare(a);
    a->d->planned = true;
    return a;
  }
  // The cast is unchecked, so callers must test isMultiThread() first.
  static ActionMultithreadRun* mt(ActionItem* a) { return static_cast<ActionMultithreadRun*>(a); }
};

// A -> M1 (nThreads 1) -> B -> C -> M2 (nThreads 4) -> D.
TEST_F(MultithreadRunCheck, MarksTheSegmentAndGivesTheEntryItsPartitionCount) {
  auto* a = add<FakeSource>(QStringLiteral("<FakeSource/>"));
  auto* m1 = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m1'/>"));
  auto* b = add<ActionRowCounter>(QStringLiteral("<RowCounter/>"));
  auto* c = add<ActionRowCounter>(QStringLiteral("<RowCounter/>"));
  auto* m2 = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m2' nThreads='4' partitionOn='c1'/>"));
  auto* dd = add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"));
  fakes::link(a, 0, m1, 0);
  fakes::link(m1, 0, b, 0);
  fakes::link(b, 0, c, 0);
  fakes::link(c, 0, m2, 0);
  fakes::link(m2, 0, dd, 0);
  // Both orders of the action list give the same marks.
  for (bool exitFirst : {false, true}) {
    // The marks are put back to -1 before each pass; otherwise the second order could succeed on
    // values left by the first.
    for (ActionItem* x : {static_cast<ActionItem*>(a), static_cast<ActionItem*>(m1), static_cast<ActionItem*>(b),
                          static_cast<ActionItem*>(c), static_cast<ActionItem*>(m2), static_cast<ActionItem*>(dd)}) {
      x->d->partitionIndex = -1;
      x->d->partitionMode.store(-1);
    }
    // A copy, so the swap leaves the graph's own list alone. Actions stand in the order they were
    // added, which puts m1 at 1 and m2 at 4; swapping them makes the check visit the exit of the
    // segment before its entry.
    QVector<ActionItem*> order = g.actions;
    if (exitFirst) std::swap(order[1], order[4]);
    testsupport::LogCapture log;
    for (ActionItem* x : order)
      if (x->isMultiThread()) ASSERT_FALSE(mt(x)->checkParallelSegment(g.actions)) << log.all().toStdString();
    // B and C lie between the two MultithreadRun actions, so both take index 0 and mode 0.
    EXPECT_EQ(b->d->partitionIndex, 0);
    EXPECT_EQ(c->d->partitionIndex, 0);
    EXPECT_EQ(b->d->partitionMode.load(), 0);
    EXPECT_EQ(c->d->partitionMode.load(), 0);
    // The entry takes its numbers from the exit, not from its own attributes: m2 has nThreads='4'
    // and partitionOn='c1', so m1 gets index 4 and column c1 although its own nThreads is 1.
    EXPECT_EQ(m1->d->partitionIndex, 4);
    EXPECT_EQ(m1->partitionColumnName, QStringLiteral("c1"));
    EXPECT_EQ(a->d->partitionIndex, 0);  // the chain on the left of m1, run by its worker
    // Nothing to the right of D closes a segment, so it keeps the -1 set at the top of the pass.
    EXPECT_EQ(dd->d->partitionIndex, -1);
    EXPECT_EQ(m2->d->partitionIndex, 0);
    EXPECT_TRUE(log.lines().empty());
  }
}

// One graph per failure: source -> [entry M1 ->] X -> Y -> exit M (nThreads n) -> finish, run
// through the planner.
TEST_F(MultithreadRunCheck, FailuresOfTheCheck) {
  struct Case {
    const char* name;
    const char* xType;     // the element name of the action in the segment
    bool entry;            // a MultithreadRun entry before X
    // A value above 1 also makes the loop build an extra segment in front of the entry.
    int entryThreads;
    int exitThreads;
    // Pasted directly behind the closing quote of nThreads, so a non-empty text must begin with a
    // space: 4 and " partitionOn='c1'" give nThreads='4' partitionOn='c1'.
    const char* exitExtra;  // attributes of the exit action
    const char* text;
    MainUI::LogLevel level;
    bool runError;
  };
  // The waitfor cases use one exit thread, so the parallel rules do not get in the way of the name
  // lookup. In waitfor_names_another_type an element of type w does exist in the graph, and the
  // target is still reported as missing because it is no MultithreadRun.
  const Case cases[] = {
      {"cannot_run_in_parallel", "writeCSV", true, 1, 4, "", "ERROR: The Action 'writeCSV' cannot be run in parallel\n",
       MainUI::Error, true},
      {"script_by_its_name", "Generic", true, 1, 4, "", "ERROR: The Action 'myScript' cannot be run in parallel\n",
       MainUI::Error, true},
      {"reaches_a_source", "RowCounter", false, 1, 4, "",
       "ERROR: This segment of the graph must start with a 'multithread' action when running in parallel\n", MainUI::Error, true},
      {"partition_with_two_threads_at_the_entry", "RowCounter", true, 2, 4, " partitionOn='c1'",
       "ERROR: Cannot partitionate data because Number-of-thread(2)>1 in the entry of the Multithread-Partitionned-Section\n",
       MainUI::Error, true},
      {"waitfor_missing", "RowCounter", true, 1, 1, " waitfor='w'",
       "ERROR: The Multithread Action cannot wait for the other Multithread Action named 'w' because it's missing\n",
       MainUI::Error, true},
      {"waitfor_names_another_type", "w", true, 1, 1, " waitfor='w'",
       "ERROR: The Multithread Action cannot wait for the other Multithread Action named 'w' because it's missing\n",
       MainUI::Error, true},
      {"waitfor_itself", "RowCounter", true, 1, 1, " name='self' waitfor='self'",
       "ERROR: The Multithread Action 'self' waits for itself through 'waitfor'\n", MainUI::Error, true},
  };
  for (const Case& k : cases) {
    fakes::Graph graph;
    // The preceding case leaves the state at Error, so each one starts again from Complete.
    gp.runningState.store(GlobalParameters::Complete);
    auto* src = graph.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
    src->nPinIn = 0;  // a real source
    ActionItem* prev = src;
    ActionMultithreadRun* entry = nullptr;
    if (k.entryThreads > 1) {
      // The entry's own threads need a segment of their own on its left.
      auto* m0 = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun/>"), &gp);
      auto* x0 = graph.add<ActionRowCounter>(QStringLiteral("<RowCounter/>"), &gp);
      graph.connect(prev, 0, m0, 0);
      graph.connect(m0, 0, x0, 0);
      prev = x0;
    }
    if (k.entry) {
      // With entryThreads 2 and an exit that partitions, this entry is what the message quotes as
      // Number-of-thread(2)>1.
      entry = graph.add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='entry' nThreads='%1'/>").arg(k.entryThreads), &gp);
      graph.connect(prev, 0, entry, 0);
      prev = entry;
    }
    ActionItem* x = nullptr;
    if (QLatin1String(k.xType) == QLatin1String("RowCounter"))
      x = graph.add<ActionRowCounter>(QStringLiteral("<RowCounter/>"), &gp);
    else
      x = graph.add<FakePassThrough>(QStringLiteral("<%1/>").arg(QLatin1String(k.xType)), &gp);
    graph.connect(prev, 0, x, 0);
    auto* m = graph.add<ActionMultithreadRun>(
        QStringLiteral("<MultithreadRun nThreads='%1'%2/>").arg(k.exitThreads).arg(QLatin1String(k.exitExtra)), &gp);
    graph.connect(x, 0, m, 0);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    graph.connect(m, 0, finish, 0);
    testsupport::LogCapture log;
    auto e = graph.plan(finish, -1, &gp);
    e->run();
    EXPECT_EQ(state(), GlobalParameters::Error) << k.name;
    // Other lines may be logged during the run, so the expected text is searched for as an exact
    // match and its level is checked on the matching line.
    bool seen = false;
    for (const auto& line : log.lines())
      if (line.text == QString::fromUtf8(k.text)) {
        seen = true;
        EXPECT_EQ(line.level, k.level) << k.name;
      }
    EXPECT_TRUE(seen) << k.name << ": " << log.all().toStdString();
    const QString name = QLatin1String(k.name);
    // The flag shows the user where to look: a partition conflict marks both ends of the segment,
    // a bad waitfor or a missing entry marks the exit, and an action that cannot run in parallel
    // is marked itself.
    if (name == QLatin1String("partition_with_two_threads_at_the_entry")) {
      EXPECT_TRUE(m->errorFlag);
      EXPECT_TRUE(entry->errorFlag);
    } else if (name.startsWith(QLatin1String("waitfor")) || name == QLatin1String("reaches_a_source")) {
      EXPECT_TRUE(m->errorFlag) << k.name;
    } else {
      EXPECT_TRUE(x->errorFlag) << k.name;
    }
    EXPECT_TRUE(fakes::journal().empty()) << k.name << ": no action was initialised";
    // The journal is shared between graphs, so it is emptied to keep one case from failing the
    // next.
    fakes::journal().clear();
  }
}

// X feeds a single action here and hasCachedPin is set by hand, so the flag alone causes the
// refusal. Exactly one log line is expected, which also shows that the type ChangeDataType is not
// rejected as unable to run in parallel.
TEST_F(MultithreadRunCheck, ACachedPinInTheSegmentIsRefused) {
  auto* a = add<FakeSource>(QStringLiteral("<FakeSource/>"));
  auto* entry = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun/>"));
  auto* x = add<FakePassThrough>(QStringLiteral("<ChangeDataType/>"));
  auto* m = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun nThreads='2'/>"));
  fakes::link(a, 0, entry, 0);
  fakes::link(entry, 0, x, 0);
  fakes::link(x, 0, m, 0);
  x->d->hasCachedPin = true;
  testsupport::LogCapture log;
  EXPECT_TRUE(m->checkParallelSegment(g.actions));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Error);
  EXPECT_EQ(log.lines()[0].text,
            QStringLiteral("ERROR: The output of Action 'ChangeDataType' cannot be connected to several Actions when running in parallel\n"));
  EXPECT_TRUE(x->errorFlag);
  EXPECT_EQ(state(), GlobalParameters::Error);
}

TEST_F(MultithreadRunCheck, WaitforNamingAnUnplannedActionWarnsOnBoth) {
  auto* a = add<FakeSource>(QStringLiteral("<FakeSource/>"));
  auto* m = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m' waitfor='w'/>"));
  auto* w = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='w'/>"));
  // Undoes the mark set by add(): the target exists but takes no part in the run. That is a
  // warning and not a failure, and waitforTarget stays null so that m has nothing to wait for.
  w->d->planned = false;
  fakes::link(a, 0, m, 0);
  testsupport::LogCapture log;
  EXPECT_FALSE(m->checkParallelSegment(g.actions));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Warning);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("WARNING: The Multithread Action 'w' is not running. I cannot wait for it.\n"));
  EXPECT_TRUE(m->warningFlag);
  EXPECT_TRUE(w->warningFlag);
  EXPECT_EQ(m->waitforTarget, nullptr);
}

// The target is found by name, so w needs no link in the graph. While w waits for nobody the check
// succeeds and stores w in waitforTarget.
TEST_F(MultithreadRunCheck, WaitforCycleOfTwoAndAPlannedTarget) {
  auto* a = add<FakeSource>(QStringLiteral("<FakeSource/>"));
  auto* m = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='m' waitfor='w'/>"));
  auto* w = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun name='w'/>"));
  fakes::link(a, 0, m, 0);
  {
    testsupport::LogCapture log;
    EXPECT_FALSE(m->checkParallelSegment(g.actions)) << log.all().toStdString();
    EXPECT_EQ(m->waitforTarget, w);
  }
  // Closes the loop m -> w -> m. The check has to follow the waitfor names beyond the first target
  // to see it, and it reports the loop with the same text as a direct self-wait, under the name of
  // the action being checked.
  w->waitfor = QStringLiteral("m");
  testsupport::LogCapture log;
  EXPECT_TRUE(m->checkParallelSegment(g.actions));
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: The Multithread Action 'm' waits for itself through 'waitfor'\n")));
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_TRUE(m->errorFlag);
}

// Completion is the mean over the linked inputs, scaled by the share of queued rows already
// consumed. With no linked input the result is -1, meaning unknown.
TEST_F(MultithreadRunCheck, CompletionFromTheInputsAndTheRowCounters) {
  auto* a = add<FakeSource>(QStringLiteral("<FakeSource/>"));
  auto* b = add<FakeSource>(QStringLiteral("<FakeSource/>"));
  auto* m = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun/>"));
  auto* drain = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun nPinIn='3'/>"));
  EXPECT_EQ(m->computeCompletion(), -1.0f);
  EXPECT_EQ(drain->computeCompletion(), -1.0f);  // no linked input: nothing to divide by
  fakes::link(a, 0, m, 0);
  a->fixedCompletion = 0.5f;
  // The stamp is advanced after each change to a source's fixedCompletion, before completion is
  // asked for again. The row counters further down take effect without it.
  gp.completionStamp.fetch_add(1);
  EXPECT_FLOAT_EQ(m->computeCompletion(), 0.5f);
  // Two of four queued rows are consumed, so 0.5 * 2 / 4 = 0.25. Just before, with nothing queued,
  // the input's value came through unscaled.
  m->rowsQueued.store(4);
  m->rowsConsumed.store(2);
  EXPECT_FLOAT_EQ(m->computeCompletion(), 0.25f);
  fakes::link(a, 0, drain, 0);
  // Pin 1 stays unlinked, so the sum is divided by the two linked pins and not by nPinIn; dividing
  // by 3 would give about 0.33.
  fakes::link(b, 0, drain, 2);
  b->fixedCompletion = -1;
  gp.completionStamp.fetch_add(1);
  EXPECT_FLOAT_EQ(drain->computeCompletion(), 0.5f);  // (0.5 + unknown as 0.5) / 2
}

TEST_F(MultithreadRunCheck, MetadataOnlyRunMakesNoQueueAndUsesTheBaseCompletion) {
  gp.metadataOnly = true;
  auto* a = add<FakeSource>(QStringLiteral("<FakeSource rows='2'/>"));
  auto* m = add<ActionMultithreadRun>(QStringLiteral("<MultithreadRun nThreads='4'/>"));
  fakes::link(a, 0, m, 0);
  a->fixedCompletion = 0.75f;
  gp.completionStamp.fetch_add(1);
  // Scaling by these counters would turn 0.75 into 0.075. The expected 0.75 shows that they are
  // ignored in a metadata-only run.
  m->rowsQueued.store(10);
  m->rowsConsumed.store(1);
  EXPECT_FALSE(m->init());
  EXPECT_TRUE(m->workers.empty());
  EXPECT_TRUE(m->outQueues.empty());
  EXPECT_FLOAT_EQ(m->computeCompletion(), 0.75f);
  // False means success for these calls. Starting has no worker to launch, and closing twice must
  // be harmless even though init() created nothing.
  EXPECT_FALSE(m->startThreads());
  EXPECT_FALSE(m->close());
  EXPECT_FALSE(m->close());
  gp.metadataOnly = false;
}

// ---- EventCount and RowQueue ----

// Producer and consumer of 10^7 records through one queue, each blocking on its own EventCount
// when the queue is full (a bound on records in flight) or empty, with random pauses.
TEST(MultithreadQueues, TenMillionRecordsArriveCompleteAndInOrder) {
  constexpr uint32_t kRecords = 10000000;
  constexpr int kInFlight = 1024;
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  RowQueue queue;
  EventCount producerEvent, consumerEvent;
  // The queue is given no limit of its own here; this counter is what makes the producer wait.
  std::atomic<int> inFlight{0};
  // A slot is reused every 1024 records. Record i + 1024 is written only once fewer than 1024 are
  // in flight, which means record i has already been copied out by the consumer.
  std::vector<uint32_t> cells(kInFlight);
  std::atomic<bool> producerDone{false};
  std::thread producer([&] {
    std::mt19937 rnd(7);
    for (uint32_t i = 0; i < kRecords; ++i) {
      while (inFlight.load(std::memory_order_acquire) >= kInFlight) {
        // Waiting takes three steps: register, test the condition again, then sleep or withdraw.
        // Without the second test, a notification arriving between the first test and the
        // registration would be lost and the producer could sleep beside a queue with room. Each
        // prepareWait is paired with one cancelWait or commitWait.
        producerEvent.prepareWait();
        if (inFlight.load(std::memory_order_acquire) < kInFlight) {
          producerEvent.cancelWait();
          break;
        }
        producerEvent.commitWait(&gp);
      }
      // True about once in 2^20 draws, so some ten times in ten million records. The fixed seeds
      // differ between the two threads, so their pauses fall at different records.
      if ((rnd() & 0xFFFFF) == 0) std::this_thread::yield();
      uint32_t& slot = cells[i % kInFlight];
      slot = i;
      // Counted before the push, because the consumer may pop and subtract at once; counting
      // afterwards could take the number below zero. The notification comes last, when the record
      // can already be popped.
      inFlight.fetch_add(1, std::memory_order_acq_rel);
      queue.push(reinterpret_cast<const unsigned char*>(&slot));
      consumerEvent.notify();
    }
    // A null record marks the end. It is not counted in flight, and the consumer leaves its loop
    // before subtracting for it.
    queue.push(nullptr);
    producerDone.store(true);
    consumerEvent.notify();
  });
  std::mt19937 rnd(11);
  uint32_t expected = 0;
  bool ordered = true;
  for (;;) {
    const unsigned char* record = nullptr;
    // The return value tells whether something was popped; the pointer cannot, since null is a
    // valid entry. When the second pop succeeds, its record is handled below without sleeping.
    if (!queue.pop(&record)) {
      consumerEvent.prepareWait();
      if (queue.pop(&record)) {
        consumerEvent.cancelWait();
      } else {
        consumerEvent.commitWait(&gp);
        continue;
      }
    }
    if (record == nullptr) break;
    uint32_t v;
    // The value must be copied before inFlight drops, since the producer may overwrite the slot
    // right after that.
    std::memcpy(&v, record, sizeof v);
    // expected advances even after a mismatch, so it ends as the number of records received, while
    // ordered catches a swap, a repeat or a gap.
    if (v != expected) ordered = false;
    ++expected;
    inFlight.fetch_sub(1, std::memory_order_acq_rel);
    producerEvent.notify();
    if ((rnd() & 0xFFFFF) == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expected, kRecords);
  EXPECT_TRUE(producerDone.load());
}

// Wait for a state change without a notify: commitWait gives up within a slice or so.
TEST(MultithreadQueues, CommitWaitEndsWhenTheRunLeavesRunning) {
  GlobalParameters gp;
  gp.runningState.store(GlobalParameters::Running);
  EventCount e;
  std::atomic<bool> returned{false};
  // Registered before the thread starts, so the state change below cannot come ahead of the
  // registration. It may fall before or during commitWait, and both must end the wait.
  e.prepareWait();
  std::thread waiter([&] {
    e.commitWait(&gp);
    returned.store(true);
  });
  gp.runningState.store(GlobalParameters::Error);
  waiter.join();  // bounded: the ctest timeout catches a hang
  EXPECT_TRUE(returned.load());
  // The withdrawn registration leaves the record usable: a notify now finds nobody, the next
  // wait is prepared normally and ends at once on a notification.
  e.notify();
  // Back to Running, so only the notification can end the next wait.
  gp.runningState.store(GlobalParameters::Running);
  e.prepareWait();
  std::thread notifier([&] { e.notify(); });
  // The notification is complete before commitWait is called. As it came after prepareWait it must
  // be remembered; if it were lost, the call would block.
  notifier.join();
  e.commitWait(&gp);
  SUCCEED();
}

TEST(MultithreadQueues, ARecordHoldsThePreviousChargeAndTheValues) {
  PinOutMetaData meta;
  OneRow row(&meta);
  RowBuffer rb(4096);
  FakeSource::fill(&row, 3, 42, &rb);
  // The filler is non-zero, so bytes that were never written do not pass for zeros. write() is
  // given no buffer size, so the caller must provide room for the header and the whole row.
  std::vector<unsigned char> buffer(256, 0xEE);
  unsigned char* end = QueuedRowRecord::write(buffer.data(), 77, &row, row.sz());
  EXPECT_EQ(QueuedRowRecord::previousCharge(buffer.data()), 77);
  // write() returns the position just behind the record, so the distance from the start is its
  // full length, header included.
  EXPECT_EQ(int(end - buffer.data()), QueuedRowRecord::kHeaderBytes + row.totalLengthRow());
  EXPECT_EQ(std::memcmp(QueuedRowRecord::values(buffer.data()), row.getAllColForRead()[0], 4), 0);
}

}  // namespace
