// RowCounter: its number and duration texts, its report, its place in a run (bypassed, kept,
// stopped) and the per-thread slots that the status thread sums while copies count.

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "actions/BuiltinActions.h"
#include "actions/transform/ActionRowCounter.h"
#include "engine/core/ActionItemPrivate.h"
#include "tests/engine/core/EngineTestSupport.h"

using fakes::FakeMerge;
using fakes::FakeSource;
using fakes::parseElement;

namespace {

// Drives a row counter from its static text helpers, through short pull chains, to its saved XML.
// The run tests share a fixture that links a source, a counter and a consumer; pulling on the
// consumer draws each row through the counter, which counts it on the way. Times come from a
// script held in two function statics, so a test that reads the clock must fill the list and reset
// the index before it calls init. The threaded test joins several such chains by hand under one
// master and reads the master's sum while the workers still count.
TEST(RowCounterTexts, RowCounts) {
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0"},           {999, "999"},           {1000, "1 K"},          {12345, "12.3 K"},
               {999999, "999.9 K"}, {1000000, "1 M"},       {1999999, "1.9 M"},      {1000000000, "1 B"},
               {123456789012ULL, "123.4 B"}};
  // The tenth is cut, not rounded, and a zero tenth is dropped: 12345 gives "12.3 K", 999999 stays
  // "999.9 K" instead of turning into "1000 K", and 1000 gives "1 K".
  for (const auto& c : cases) EXPECT_EQ(ActionRowCounter::formatRowCount(c.n), QLatin1String(c.text)) << c.n;
}

TEST(RowCounterTexts, GroupedDigits) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"}, {100, "100"}, {1000, "1 000"}, {123456, "123 456"}, {1234567, "1 234 567"}};
  // Digits are grouped in threes from the right with an ordinary space, and a number of three
  // digits or fewer has none: 1234567 gives "1 234 567", 100 stays "100".
  for (const auto& c : cases) EXPECT_EQ(ActionRowCounter::groupDigits(c.n), QLatin1String(c.text)) << c.n;
}

TEST(RowCounterTexts, Durations) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0 second"},          {1999, "1.99 second"},     {2000, "2 seconds"},
               {60000, "60 seconds"},     {60001, "1 minute"},       {119999, "1.99 minute"},
               {120000, "2 minutes"},     {3600000, "60 minutes"},   {3600001, "1 hour"},
               {7200000, "2 hours"},      {86400000, "24 hours"},    {86400001, "1 day"},
               {172800000, "2 days"},     {1000000000, "11.5 days"}};
  // A unit holds up to and including its limit, and the next one starts a millisecond later: 60000
  // is "60 seconds", 60001 is "1 minute". Below two units the text is singular with two cut
  // decimals, so 1999 ms gives "1.99 second". From two on it is plural with one decimal:
  // 1000000000 ms is 11.57 days and gives "11.5 days".
  for (const auto& c : cases) EXPECT_EQ(ActionRowCounter::formatDuration(c.ms), QLatin1String(c.text)) << c.ms;
}

// A clock that reads the next of the given times, the last one for ever after.
std::vector<QDateTime>& clockTimes() {
  // The list outlives each test, so a script left by one test is still there for the next until it
  // is replaced.
  static std::vector<QDateTime> times;
  return times;
}
size_t& clockReads() {
  // Has to go back to 0 with each new script. Otherwise the index carries on from the last test
  // and the clock starts in the middle or at the end of the new list.
  static size_t reads = 0;
  return reads;
}
QDateTime scriptedClock() {
  const std::vector<QDateTime>& t = clockTimes();
  // The index moves on at every call, also past the end of the list, so clockReads tells how often
  // the clock was asked.
  const size_t i = clockReads()++;
  // With four times, a fifth read has i = 4 and gets t[3]. The list must hold at least one time,
  // because size() - 1 wraps round on an empty vector.
  return t[i < t.size() ? i : t.size() - 1];
}

class RowCounterRun : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declareBuiltinActions();
  }

  // A counter between a source of rows rows and a consumer, pulled as a run pulls.
  struct Chain {
    // Plain pointers that Chain does not free, so a Chain can be copied by value, as the slots
    // test does when it collects them in a vector.
    FakeSource* source;
    ActionRowCounter* counter;
    FakeMerge* consumer;
  };
  // Builds and links the three actions but leaves init to the caller, who can first set the clock,
  // the planned flag or the master of a copy.
  Chain chain(const QString& counterXml, int rows) {
    Chain c;
    c.source = g.add<FakeSource>(QStringLiteral("<FakeSource rows='%1'/>").arg(rows), &gp);
    c.counter = g.add<ActionRowCounter>(counterXml, &gp);
    c.consumer = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
    // The casts give the list one element type; without them the three different pointer types
    // could not form an initializer list.
    for (ActionItem* a : {static_cast<ActionItem*>(c.source), static_cast<ActionItem*>(c.counter),
                          static_cast<ActionItem*>(c.consumer)})
      fakes::prepare(a);
    fakes::link(c.source, 0, c.counter, 0);
    fakes::link(c.counter, 0, c.consumer, 0);
    // No planner runs here, so the flag is set by hand. The report depends on it: the
    // "not_planned" case clears it again and gets "Not Executed."
    c.counter->d->planned = true;
    return c;
  }
  // Pulls until the pin gives null and returns the number of rows. It uses nothing of the fixture,
  // so worker threads can call it side by side, each on its own consumer.
  static int pullAll(ActionItem* consumer) {
    int n = 0;
    while (consumer->getNextRowFromInPin(0) != nullptr) ++n;
    return n;
  }
};

TEST_F(RowCounterRun, ReportWithAClockBeginsWithStateRowsAndDuration) {
  const QDateTime t0 = QDateTime::fromString(QStringLiteral("2026-05-13T09:00:00"), Qt::ISODate);
  // One time for each expected reading, in order: start, first row, end of input, report. The
  // spans are 4 - 1 = 3 s of work in a total of 5 s, hence 60 %, and 3 rows in 3 s give 1.00
  // rows/second or 60.00 rows/minute.
  clockTimes() = {t0, t0.addMSecs(1000), t0.addMSecs(4000), t0.addMSecs(5000)};
  clockReads() = 0;
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowCounter label='c' reportBatch='1'/>"), 3);
  // Set before init, so that the start of the run is already read from the script.
  c.counter->clock = &scriptedClock;
  ASSERT_FALSE(c.counter->init());
  EXPECT_EQ(pullAll(c.consumer), 3);
  EXPECT_FALSE(c.counter->close());
  const QString report = c.counter->counterReport();
  // The head holds no clock value, so a wrong state or count shows up here apart from a mistake in
  // the times below.
  EXPECT_TRUE(report.startsWith(QStringLiteral("Counter \"c\": Final State: Finished successfully.\n"
                                               "  Number of Row processed: 3 rows (Exactly 3 rows)\n"
                                               "  Execution time: ")))
      << report.toStdString();
  // Started at t0, first row after 1 s, input ended after 4 s, report after 5 s.
  EXPECT_EQ(report, QStringLiteral("Counter \"c\": Final State: Finished successfully.\n"
                                   "  Number of Row processed: 3 rows (Exactly 3 rows)\n"
                                   "  Execution time: 3 seconds (60 % of Total execution time)\n"
                                   "  Average Row Speed: 60.00 rows/minute (1.00 rows/second)\n"
                                   "  First Run Time: 09:00:00 2026/5/13 (Started after 20 % of Total execution time)\n"
                                   "  Last Run Time: 09:00:05 2026/5/13 (Ended at 80 % of Total execution time)\n"));
}

TEST_F(RowCounterRun, ATimeOfZeroGivesZeroSpeedsAndShares) {
  const QDateTime t0 = QDateTime::fromString(QStringLiteral("2026-05-13T09:00:00"), Qt::ISODate);
  // With a single entry every reading is t0. Execution time and total time are then both zero, and
  // the speeds and shares must come out as 0 instead of a division by zero.
  clockTimes() = {t0};
  clockReads() = 0;
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowCounter label='z' reportBatch='1'/>"), 2);
  c.counter->clock = &scriptedClock;
  c.counter->init();
  pullAll(c.consumer);
  const QString report = c.counter->counterReport();
  EXPECT_TRUE(report.contains(QStringLiteral("Execution time: 0 second (0 % of Total execution time)"))) << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("Average Row Speed: 0.00 rows/minute (0.00 rows/second)")));
  EXPECT_TRUE(report.contains(QStringLiteral("(Started after 0 % of Total")));
}

TEST_F(RowCounterRun, StatesOfTheReport) {
  const struct {
    const char* name;
    int rows;
    bool planned;
    bool init;
    int stopAfter;  // the run leaves Running after this many rows; -1 never
    const char* state;
  } cases[] = {
      {"empty_input", 0, true, true, -1, "Finished successfully."},
      {"stopped_after_first_row", 5, true, true, 1, "Running."},
      {"never_stepped", 3, true, true, 0, "Waiting for first row."},
      {"not_planned", 3, false, false, 0, "Not Executed."},
  };
  for (const auto& k : cases) {
    // An earlier case may have left the state at UserAbort, which would end this case's pulling
    // too soon.
    gp.runningState.store(GlobalParameters::Running);
    Chain c = chain(QStringLiteral("<RowCounter label='s' reportBatch='1'/>"), k.rows);
    // Overrides the flag that chain() has just set, and does so before init.
    c.counter->d->planned = k.planned;
    if (k.init) c.counter->init();
    int pulled = 0;
    // With 0 nothing is pulled, so the counter is initialised but sees no row. With -1 the
    // comparison below never matches and the input is drained to its end.
    if (k.stopAfter != 0) {
      while (c.consumer->getNextRowFromInPin(0) != nullptr) {
        // The loop then ends because the run stopped and not because the input did, so the report
        // says "Running." although one of five rows passed.
        if (++pulled == k.stopAfter) gp.runningState.store(GlobalParameters::UserAbort);
      }
    }
    c.counter->close();
    // Starts after close, so that only the lines of printCounterReport are counted.
    testsupport::LogCapture log;
    c.counter->printCounterReport();
    // Must stop the test on failure, since the lines below index the first entry.
    ASSERT_EQ(log.lines().size(), 1u) << k.name;
    EXPECT_EQ(log.lines()[0].level, MainUI::Message);
    const QString head = QStringLiteral("Counter \"s\": Final State: %1\n").arg(QLatin1String(k.state));
    EXPECT_TRUE(log.lines()[0].text.startsWith(head)) << k.name << ": " << log.lines()[0].text.toStdString();
    if (QLatin1String(k.name) == QLatin1String("empty_input"))
      EXPECT_TRUE(log.lines()[0].text.contains(QStringLiteral("Number of Row processed: 0 rows (Exactly 0 rows)")));
  }
}

// The flags decide whether a run keeps the counter and whether it reports.
TEST_F(RowCounterRun, BypassedKeptAndReportingCounters) {
  // Without a flag the counter is bypassed and sees no rows; runBatch keeps it in the run without
  // a report; reportBatch keeps it and makes it report.
  const struct {
    const char* attributes;
    uint64_t counted;  // rows the counter itself saw
    bool reports;
  } cases[] = {{"", 0, false}, {" runBatch='1'", 3, false}, {" reportBatch='1'", 3, true}};
  for (const auto& k : cases) {
    // A graph for each case, so that a plan holds only the actions of that case.
    fakes::Graph graph;
    auto* src = graph.add<FakeSource>(QStringLiteral("<FakeSource rows='3'/>"), &gp);
    auto* counter = graph.add<ActionRowCounter>(QStringLiteral("<RowCounter label='b'%1/>").arg(QLatin1String(k.attributes)), &gp);
    auto* consumer = graph.add<FakeMerge>(QStringLiteral("<FakeMerge in='1'/>"), &gp);
    auto* finish = graph.add<fakes::TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    graph.connect(src, 0, counter, 0);
    graph.connect(counter, 0, consumer, 0);
    graph.connect(consumer, 0, finish, 0);
    auto e = graph.plan(finish, -1, &gp);
    testsupport::LogCapture log;
    e->run();
    EXPECT_EQ(state(), GlobalParameters::Complete) << k.attributes;
    // The consumer gets its three rows in every case, so leaving the counter out must join its
    // neighbours without losing a row.
    EXPECT_EQ(consumer->received, 3) << k.attributes;
    EXPECT_EQ(counter->rowCount(), k.counted) << k.attributes;
    EXPECT_EQ(counter->isCounterActive(), k.counted != 0) << k.attributes;
    EXPECT_EQ(log.contains(QStringLiteral("Counter \"b\": Final State: Finished successfully.")), k.reports)
        << k.attributes;
  }
}

TEST_F(RowCounterRun, SlotsOfCopiesAddUpWhileTheStatusThreadReads) {
  constexpr int kCopies = 4;
  constexpr int kRows = 20000;
  gp.runningState.store(GlobalParameters::Running);
  std::vector<Chain> chains;
  for (int k = 0; k < kCopies; ++k) chains.push_back(chain(QStringLiteral("<RowCounter label='m' reportBatch='1'/>"), kRows));
  ActionRowCounter* master = chains[0].counter;
  // copyCount leaves out the master itself: four chains make three copies.
  master->d->copyCount = kCopies - 1;
  for (int k = 1; k < kCopies; ++k) {
    chains[k].counter->d->masterAction = master;
    // Each copy gets its own index and so its own slot; the master keeps the one it has.
    chains[k].counter->d->partitionIndex = k;
  }
  // The slots are asked for again before each init, always with the same number, and all this
  // happens before a worker starts to count.
  for (int k = 0; k < kCopies; ++k) {
    master->allocateThreadCounters(kCopies);
    chains[k].counter->init();
  }
  std::atomic<int> running{kCopies};
  std::vector<std::thread> workers;
  for (int k = 0; k < kCopies; ++k)
    workers.emplace_back([&, k] {
      // EXPECT and not ASSERT: leaving the lambda early would skip the decrement below, and the
      // loop that waits for zero would never end.
      EXPECT_EQ(pullAll(chains[k].consumer), kRows);
      --running;
    });
  // The status thread's view: never more than the rows there are, never going back.
  uint64_t last = 0;
  while (running.load() > 0) {
    const uint64_t now = master->rowCount();
    ASSERT_GE(now, last);
    ASSERT_LE(now, uint64_t(kCopies) * kRows);
    last = now;
  }
  // The sum is final only after the join; until then the loop above can check bounds but no exact
  // number.
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(master->rowCount(), uint64_t(kCopies) * kRows);
  // A copy answers with its own slot, 20000 rows, while the master answers with the sum, 80000.
  EXPECT_EQ(chains[2].counter->rowCount(), uint64_t(kRows));
  // A later request for slots keeps the counts.
  master->allocateThreadCounters(kCopies);
  EXPECT_EQ(master->rowCount(), uint64_t(kCopies) * kRows);
  // Taken as a baseline because the semaphore need not start at zero. Each closing copy gives one
  // permit, so the number must grow by three.
  const int permits = master->d->copiesDone.available();
  for (int k = 1; k < kCopies; ++k) chains[k].counter->close();
  EXPECT_EQ(master->d->copiesDone.available(), permits + kCopies - 1);
  master->close();
  EXPECT_EQ(master->rowCount(), uint64_t(kCopies) * kRows);
  // Once the master has folded its slots, a copy no longer reads them.
  EXPECT_EQ(chains[2].counter->rowCount(), 0u);
  EXPECT_TRUE(master->counterReport().contains(QStringLiteral("(Exactly 80 000 rows)")));
}

TEST_F(RowCounterRun, AMasterWithoutCopiesThatClosedDoesNotWait) {
  gp.runningState.store(GlobalParameters::Running);
  Chain c = chain(QStringLiteral("<RowCounter/>"), 1);
  c.counter->d->copyCount = 3;
  // Takes exactly the permits there are, which cannot block. With copyCount at 3 and no permit
  // left, a close that waited for copies would hang here.
  c.counter->d->copiesDone.acquire(c.counter->d->copiesDone.available());
  c.counter->allocateThreadCounters(4);
  c.counter->init();
  pullAll(c.consumer);
  EXPECT_FALSE(c.counter->close());
  EXPECT_EQ(c.counter->rowCount(), 1u);
}

struct SaveCase {
  const char* xml;
  const char* saved;  // after "<RowCounter idx='N'"
};

TEST(RowCounterXML, SavesWhatDiffersFromTheDefaults) {
  GlobalParameters gp;
  // compact is written even when it was not given, while the other flags appear only when set. The
  // second case mixes the letter case of attribute names and gets them back in one spelling and a
  // fixed order.
  const SaveCase cases[] = {
      {"<RowCounter label='x'/>", " label='x' compact='0'/>\n"},
      {"<RowCounter LABEL='a&amp;b' reportBatch='1' runBatch='1' displayLabel='1' reportInteractive='1' "
       "fontSizeCounter='12' fontsizelabel='7' compact='1'/>",
       " label='a&amp;b' compact='1' displayLabel='1' reportInteractive='1' reportBatch='1' runBatch='1' "
       "fontSizeCounter='12' fontSizeLabel='7'/>\n"},
  };
  for (const SaveCase& c : cases) {
    ActionRowCounter counter(parseElement(QString::fromUtf8(c.xml)), &gp);
    QString out;
    counter.save(out, QString());
    EXPECT_EQ(out, QStringLiteral("<RowCounter idx='%1'").arg(counter.getIdx()) + QString::fromUtf8(c.saved)) << c.xml;
    // Reads the saved text again and saves it once more. The two texts must agree once the idx of
    // the first counter is replaced by that of the second.
    ActionRowCounter again(parseElement(out), &gp);
    QString second;
    again.save(second, QString());
    EXPECT_EQ(second, out.replace(QStringLiteral("idx='%1'").arg(counter.getIdx()), QStringLiteral("idx='%1'").arg(again.getIdx())));
  }
}

TEST(RowCounterXML, DefaultLabelAndCompactFollowTheGraph) {
  GlobalParameters old;
  old.version = 3.05;
  ActionRowCounter a(parseElement(QStringLiteral("<RowCounter/>")), &old);
  // Read before b and c are built, because the expected label ends in the running number of the
  // action made last.
  EXPECT_EQ(a.label, QStringLiteral("CounterID_%1").arg(ActionItem::globalActionCounter()));
  EXPECT_TRUE(a.compact);
  GlobalParameters current;
  ActionRowCounter b(parseElement(QStringLiteral("<RowCounter/>")), &current);
  EXPECT_FALSE(b.compact);
  // Null parameters are accepted, and compact then has the same default as with current ones:
  // false.
  ActionRowCounter c(parseElement(QStringLiteral("<RowCounter/>")), nullptr);
  EXPECT_FALSE(c.compact);
}

TEST(RowCounterXML, ACloneGetsItsOwnLabel) {
  GlobalParameters gp;
  // A plain TEST has no fixture to declare the actions, so it is done here, and the last line puts
  // empty hooks in place by hand.
  declareBuiltinActions();
  ActionRowCounter named(parseElement(QStringLiteral("<RowCounter label='rows'/>")), &gp);
  std::unique_ptr<ActionItem> copy(named.clone(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<ActionRowCounter*>(copy.get())->label,
            QStringLiteral("rows_%1").arg(ActionItem::globalActionCounter()));
  RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
}

}  // namespace
