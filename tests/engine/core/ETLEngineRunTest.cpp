// The run loop: initialisation, the end-of-run lines, the close-down that closes every action,
// one-pin runs, forced caching of the target and the progress seen from another thread.

#include <QRegularExpression>

#include <atomic>
#include <thread>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/OutputPin.h"
#include "tests/engine/core/EngineTestSupport.h"

using fakes::FakePassThrough;
using fakes::FakeSource;
using fakes::TrackedFinish;
using fakes::TrackedPass;
using fakes::TrackedSource;

namespace {

// Base for the run tests, which plan a small graph, run it and compare the running state, the
// captured log lines and the journal in which the tracked actions note their init and close. The
// helpers turn journal and expectation into the same flat text, so one comparison checks both
// membership and order.
class RunLoop : public enginetest::EngineTest {
 protected:
  // The end-of-run lines logged (those with " (finished at ").
  static std::vector<testsupport::LogCapture::Line> endLines(const testsupport::LogCapture& log) {
    std::vector<testsupport::LogCapture::Line> out;
    // The match is on the part shared by the end lines, not on their headlines, so a test can
    // count them whatever the outcome was.
    for (const auto& l : log.lines())
      if (l.text.contains(QStringLiteral(" (finished at "))) out.push_back(l);
    return out;
  }
  // Builds the expected text in the form journalText returns: actions with indices 1 and 2 and the
  // word "init" give "init 1;init 2;". The order of the arguments is the order demanded of the
  // journal.
  static std::string ids(std::initializer_list<const ActionItem*> actions, const char* what) {
    std::string s;
    for (const ActionItem* a : actions) s += std::string(what) + " " + std::to_string(a->getIdx()) + ";";
    return s;
  }
  static std::string journalText(const char* prefix) {
    std::string s;
    // rfind with position 0 can match only at the start of the entry, which makes it a prefix
    // test. Entries keep their journal order.
    for (const std::string& e : fakes::journal())
      if (e.rfind(prefix, 0) == 0) s += e + ";";
    return s;
  }
};

TEST(EndOfRunLine, ElapsedTime) {
  struct Case {
    qint64 ms;
    const char* text;
  };
  // The unit changes just above two minutes: 120000 ms is still given in seconds, while 120001 ms
  // is divided by 60000 and rounds to 2.00 minutes. There is no unit for hours, so 3600000 ms
  // stays 60.00 minutes.
  const Case cases[] = {{0, " after 0.00 seconds"},
                        {3250, " after 3.25 seconds"},
                        {120000, " after 120.00 seconds"},
                        {120001, " after 2.00 minutes"},
                        {3600000, " after 60.00 minutes"}};
  for (const Case& c : cases) EXPECT_EQ(ETLEngine::elapsedText(c.ms), QLatin1String(c.text)) << c.ms;
}

TEST_F(RunLoop, LogRunSummaryFormat) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto e = g.plan(src, -1, &gp);
  testsupport::LogCapture log;
  // Setting the start 3250 ms back gives a known elapsed time without waiting.
  const QDateTime start = QDateTime::currentDateTime().addMSecs(-3250);
  e->logRunSummary(MainUI::Warning, start, QStringLiteral("\nDone"));
  // Read after the call, so it is an upper bound for the elapsed time the line can contain.
  const qint64 most = start.msecsTo(QDateTime::currentDateTime());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, MainUI::Warning);
  // The only capture group holds the elapsed part with its leading space, exactly as elapsedText
  // returns it, so the two can be compared directly below. The memory figure must not start with
  // zero, which also rules out a reading of 0 MB.
  const QRegularExpression form(QStringLiteral(
      "^\nDone \\(finished at \\d{1,2}/\\d{1,2}/\\d\\d \\d\\d:\\d\\d:\\d\\d( after \\d+\\.\\d\\d seconds) - "
      "Peak Memory Consumption~ [1-9]\\d* MB\\)\n$"));
  const QRegularExpressionMatch m = form.match(log.lines()[0].text);
  ASSERT_TRUE(m.hasMatch()) << log.lines()[0].text.toStdString();
  // The time from start to the line: 3.25 seconds, or the little more a busy machine took
  // between the two clock readings.
  bool elapsed = false;
  // Tries each millisecond the call could have seen. If the line was written after 3262 ms, it
  // says 3.26 seconds and matches at the latest when the loop reaches 3262.
  for (qint64 ms = 3250; ms <= most && !elapsed; ++ms) elapsed = ETLEngine::elapsedText(ms) == m.captured(1);
  EXPECT_TRUE(elapsed) << m.captured(1).toStdString() << " for at most " << most << " ms";
}

// ---- Outcomes ----

TEST_F(RunLoop, CompleteRunEndsWithSuccess) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='4'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  ASSERT_FALSE(log.lines().empty());
  // The start line must be the very first one logged by run(), ahead of anything the actions
  // report.
  EXPECT_EQ(log.lines()[0].level, MainUI::Message);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Running\\.\\.\\. \\(\\d{1,2}/\\d{1,2}/\\d\\d \\d\\d:\\d\\d:\\d\\d\\)$"))
                  .match(log.lines()[0].text)
                  .hasMatch())
      << log.lines()[0].text.toStdString();
  const auto ends = endLines(log);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].level, MainUI::Success);
  EXPECT_TRUE(ends[0].text.startsWith(QStringLiteral("\nSuccess! (finished at "))) << ends[0].text.toStdString();
  EXPECT_EQ(pass->getCountRowsForOutputPin(0), 4u);
  // Initialisation and close-down both go from the source towards the target.
  EXPECT_EQ(journalText("init"), ids({src, pass, finish}, "init"));
  EXPECT_EQ(journalText("close"), ids({src, pass, finish}, "close"));
  // A run that got past its first step clears the target, and progress then reads -1 instead of a
  // fraction.
  EXPECT_EQ(e->target(), nullptr);
  EXPECT_FLOAT_EQ(e->globalCompletion(), -1.0f);
}

TEST_F(RunLoop, EmptyInputsStillSucceed) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='0'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine nPinIn='2'/>"), &gp);
  // Only input 1 is connected and its source has no rows, so neither the open input 0 nor the
  // empty one may keep the run from completing.
  g.connect(src, 0, finish, 1);
  auto e = g.plan(finish, -1, &gp);
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  ASSERT_EQ(endLines(log).size(), 1u);
  EXPECT_TRUE(endLines(log)[0].text.startsWith(QStringLiteral("\nSuccess!")));
}

// An action failing in its step: every planned action is still closed.
TEST_F(RunLoop, FailureInAStepStopsTheRunAndClosesEverything) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='10'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  src->onStep = [](FakeSource* s) {
    // On the third of ten rows the action marks itself as failed and also sets the shared state,
    // as an action with an error of its own would. The next test changes only the state.
    if (s->produced == 3) {
      s->errorFlag = true;
      s->gp->runningState.store(GlobalParameters::Error);
    }
  };
  auto e = g.plan(finish, -1, &gp);
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Error);
  const auto ends = endLines(log);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].level, MainUI::Error);
  EXPECT_TRUE(ends[0].text.startsWith(QStringLiteral("\nRun has been stopped unexpectedly! (finished at ")));
  EXPECT_EQ(journalText("close"), ids({src, pass, finish}, "close"));
}

TEST_F(RunLoop, SoftwareStopFromOutsideIsReportedAsStopped) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='10'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, finish, 0);
  src->onStep = [](FakeSource* s) {
    // The action's errorFlag stays untouched, so the run can learn of the stop only from the
    // shared state.
    if (s->produced == 2) s->gp->runningState.store(GlobalParameters::SoftwareStop);
  };
  auto e = g.plan(finish, -1, &gp);
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::SoftwareStop);
  ASSERT_EQ(endLines(log).size(), 1u);
  // The headline is the same as after an error; the difference shows in the running state, which
  // must remain SoftwareStop.
  EXPECT_TRUE(endLines(log)[0].text.startsWith(QStringLiteral("\nRun has been stopped unexpectedly!")));
}

TEST_F(RunLoop, InitErrorLogsNoEndLineButClosesThePlannedActions) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* bad = g.add<TrackedPass>(QStringLiteral("<FakePassThrough failInit='1'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  // This action is in the graph but not connected, so it is not planned. Its index is missing from
  // the expected texts below, which proves that it is neither initialised nor closed.
  auto* outside = g.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
  g.connect(src, 0, bad, 0);
  g.connect(bad, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_TRUE(endLines(log).empty());
  // The start line belongs to a run whose initialisation succeeded, so neither it nor an end line
  // may appear here.
  EXPECT_FALSE(log.contains(QStringLiteral("Running...")));
  // Initialisation stopped at the failing action; the close-down reached every planned one.
  EXPECT_EQ(journalText("init"), ids({src, bad}, "init"));
  EXPECT_EQ(journalText("close"), ids({src, bad, finish}, "close"));
  EXPECT_EQ(src->steps, 0);
  (void)outside;
}

TEST_F(RunLoop, FailedPlanningRunsNothing) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto e = g.plan(src, 0, &gp, EtlMetadataRun);
  // Sets by hand the state that a failed planning leaves behind, after a plan that itself went
  // through.
  gp.runningState.store(GlobalParameters::Error);
  testsupport::LogCapture log;
  e->run();
  EXPECT_TRUE(log.lines().empty());
  // Unlike an error during initialisation, this skips the close-down too: the journal holds
  // neither init nor close entries.
  EXPECT_TRUE(fakes::journal().empty());
  // Planning left the target in place; only a run that passed its first step clears it.
  EXPECT_EQ(e->target(), src);
}

// ---- One pin ----

TEST_F(RunLoop, MetadataRunStopsAfterTheFirstRow) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='5' cols='3'/>"), &gp);
  auto* counter = g.add<FakePassThrough>(QStringLiteral("<RowCounter/>"), &gp);
  // The counter lies behind the planned pin. It gives the run a RowCounter that could be reported,
  // so the zero counts below mean something.
  g.connect(src, 0, counter, 0);
  static int reports = 0;
  static int stops = 0;
  // The hooks capture nothing and therefore count in statics. These keep their values when the
  // test is repeated in the same process, so they are reset here.
  reports = 0;
  stops = 0;
  RowProcessingServices::Hooks hooks;
  hooks.printCounterReport = [](ActionItem*) { ++reports; };
  hooks.stopThreads = [](ActionItem*) { ++stops; };
  RowProcessingServices::registerHooks(hooks);
  auto e = g.plan(src, 0, &gp, EtlMetadataRun);
  testsupport::LogCapture log;
  e->run();
  // The run ends itself with SoftwareStop once it has its row, yet the end line is a success.
  // State and headline have to be read together for this mode.
  EXPECT_EQ(state(), GlobalParameters::SoftwareStop);
  const auto ends = endLines(log);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].level, MainUI::Success);
  EXPECT_TRUE(ends[0].text.startsWith(QStringLiteral("\nAutomated Run: Success!")));
  EXPECT_EQ(e->resultMeta.colNames.size(), 3);
  EXPECT_EQ(e->resultMeta.metaInfos.size(), 3);
  // One of the five rows is enough to learn the three columns; a second one must not be fetched.
  EXPECT_EQ(src->produced, 1);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(gp.debugRun);
}

TEST_F(RunLoop, MetadataOfAnEmptyPinCompletesWithNoColumns) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='0'/>"), &gp);
  auto e = g.plan(src, 0, &gp, EtlMetadataRun);
  testsupport::LogCapture log;
  e->run();
  // Without a first row the run never stops itself. It reaches the end of the data instead, so the
  // state is Complete and the headline is the ordinary one, not that of an automated run.
  EXPECT_EQ(state(), GlobalParameters::Complete);
  ASSERT_EQ(endLines(log).size(), 1u);
  EXPECT_TRUE(endLines(log)[0].text.startsWith(QStringLiteral("\nSuccess!")));
  EXPECT_TRUE(e->resultMeta.colNames.isEmpty());
}

TEST_F(RunLoop, PreviewRunCompletesOnItsFirstAnswer) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='3'/>"), &gp);
  auto e = g.plan(src, 0, &gp, EtlPreviewRun);
  testsupport::LogCapture log;
  e->run();
  // A preview ends as Complete, where a metadata run with a row ends as SoftwareStop.
  EXPECT_EQ(state(), GlobalParameters::Complete);
  ASSERT_EQ(endLines(log).size(), 1u);
  EXPECT_TRUE(endLines(log)[0].text.startsWith(QStringLiteral("\nInteractive Run: Success!")));
}

// ---- Forced caching of the target ----

TEST_F(RunLoop, ForcedTargetWritesEveryRowToAFreshCacheFile) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='6'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough keyHD='55' forceHDBuffering='1'/>"), &gp);
  g.connect(src, 0, pass, 0);
  // Leaves an older cache file under key 55, which the run must replace and not reuse or append
  // to.
  writeCacheFile(pass, 0, 2, false);
  // The path has to be taken now, because the key changes later and getHDFile then gives another
  // file.
  const QString old = pass->getHDFile(0, false);
  auto e = g.plan(pass, -1, &gp);
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  EXPECT_FALSE(QFile::exists(old));
  EXPECT_NE(pass->d->keyHD, 55u);
  const QString file = pass->getHDFile(0, false);
  // Six keys from 0 to 5 show that each source row was written once and that nothing of the older
  // file is left.
  EXPECT_EQ(readKeys(file), (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
  // After the run the target is back to streaming; the cache file is left for later readers.
  EXPECT_EQ(pass->d->cacheMode, CacheMode::Streaming);
  EXPECT_EQ(pass->getCountRowsForOutputPin(0), 6u);
}

TEST_F(RunLoop, TargetCacheFileThatCannotOpenStops) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='6'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough forceHDBuffering='1'/>"), &gp);
  g.connect(src, 0, pass, 0);
  const QString gone = dir + QStringLiteral("/gone");
  ASSERT_TRUE(QDir().mkpath(gone));
  ASSERT_TRUE(gp.setWorkindDir(gone));
  auto e = g.plan(pass, -1, &gp);
  // The folder goes away between planning and running, so planning sees a valid one and the
  // failure falls into run(). As rmdir removes only empty folders, the assertion also shows that
  // planning put no file there.
  ASSERT_TRUE(QDir().rmdir(gone));
  testsupport::LogCapture log;
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_TRUE(log.contains(QStringLiteral("Cannot open cache file '")));
  const auto ends = endLines(log);
  ASSERT_EQ(ends.size(), 1u);
  // This failure has a headline of its own, different from that of an error in a step.
  EXPECT_TRUE(ends[0].text.startsWith(QStringLiteral("\nStopped (finished at ")));
  // The cache file is opened before the first row is requested, so the source has not taken a
  // step.
  EXPECT_EQ(src->steps, 0);
  EXPECT_EQ(journalText("close"), ids({src, pass}, "close"));
}

// ---- MultithreadRun and RowCounter services ----

TEST_F(RunLoop, MultithreadServicesFramesTheRun) {
  static std::vector<std::string> calls;
  static bool startFails = false;
  // The first pass lets the threads start, the second makes the start fail. Both must give the
  // same order of calls and the same close-down.
  for (const bool fails : {false, true}) {
    calls.clear();
    startFails = fails;
    // The journal is shared by both passes, and the checks below look at its first entry, so the
    // first pass must not leave anything in it.
    fakes::journal().clear();
    RowProcessingServices::Hooks hooks;
    hooks.isCounterActive = [](ActionItem*) { return true; };
    hooks.startThreads = [](ActionItem*) {
      calls.push_back("start");
      // The hook returns true for failure, not for success.
      return startFails;
    };
    hooks.stopThreads = [](ActionItem*) { calls.push_back("stop"); };
    hooks.printCounterReport = [](ActionItem* a) { calls.push_back("report " + std::to_string(a->getIdx())); };
    RowProcessingServices::registerHooks(hooks);
    fakes::Graph graph;
    auto* src = graph.add<TrackedSource>(QStringLiteral("<FakeSource rows='3'/>"), &gp);
    auto* mt = graph.add<TrackedPass>(QStringLiteral("<MultithreadRun/>"), &gp);
    auto* counter = graph.add<TrackedPass>(QStringLiteral("<RowCounter/>"), &gp);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    // This counter is connected to nothing, but it must be reported as well: reports cover the
    // active counters of the graph, not just the planned actions.
    auto* idle = graph.add<FakePassThrough>(QStringLiteral("<RowCounter/>"), &gp);
    graph.connect(src, 0, mt, 0);
    graph.connect(mt, 0, counter, 0);
    graph.connect(counter, 0, finish, 0);
    auto e = graph.plan(finish, -1, &gp);
    testsupport::LogCapture log;
    e->run();
    const std::string reports =
        "report " + std::to_string(counter->getIdx()) + ",report " + std::to_string(idle->getIdx());
    std::string got;
    for (const std::string& c : calls) got += (got.empty() ? "" : ",") + c;
    // The threads are stopped before the reports are printed, and stop is called even when the
    // start failed.
    EXPECT_EQ(got, "start,stop," + reports) << fails;
    // The MultithreadRun is initialised first, and once.
    ASSERT_FALSE(fakes::journal().empty());
    // It comes first although src feeds it, so here initialisation does not follow the direction
    // of the data.
    EXPECT_EQ(fakes::journal()[0], "init " + std::to_string(mt->getIdx()));
    // With its index in the prefix the journal must give exactly one entry, so the ordinary
    // initialisation that follows must pass it over.
    EXPECT_EQ(journalText(("init " + std::to_string(mt->getIdx())).c_str()), "init " + std::to_string(mt->getIdx()) + ";");
    if (fails) {
      EXPECT_EQ(state(), GlobalParameters::Error);
      const auto ends = endLines(log);
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].level, MainUI::Error);
      EXPECT_TRUE(ends[0].text.startsWith(QStringLiteral("\nMultiThread initialization error!) (finished at ")));
      EXPECT_EQ(src->steps, 0);
    } else {
      EXPECT_EQ(state(), GlobalParameters::Complete);
    }
    // The close-down keeps the order from source to target, even though the MultithreadRun was
    // initialised ahead of its source.
    EXPECT_EQ(journalText("close"), ids({src, mt, counter, finish}, "close"));
  }
}

// ---- Progress ----

TEST_F(RunLoop, ProgressBeforeDuringAndAfter) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='50'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  // A planned engine that has not run yet reads as 1, not as 0.
  EXPECT_FLOAT_EQ(e->globalCompletion(), 1.0f);
  static ETLEngine* engine = nullptr;
  // Starts at a value that no check expects, so the test fails if the hook is never reached.
  static float during = -2;
  engine = e.get();
  src->fixedCompletion = 0.25f;
  src->onStep = [](FakeSource* s) {
    if (s->produced == 10) {
      s->gp->completionStamp.fetch_add(1);
      // Asks from inside a step, while the run is active. The source reports a fixed 0.25, and the
      // engine must pass on that figure, not one derived from 10 of 50 rows, which would be 0.2.
      during = engine->globalCompletion();
    }
  };
  e->run();
  EXPECT_FLOAT_EQ(during, 0.25f);
  EXPECT_FLOAT_EQ(e->globalCompletion(), -1.0f);
}

// A status reader polls the engine on its own thread for the whole run and its close-down.
TEST_F(RunLoop, ProgressIsReadableFromAnotherThread) {
  // Many rows keep the run going long enough for polls to fall into it.
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='20000'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  src->fixedCompletion = 0.5f;
  auto e = g.plan(finish, -1, &gp);
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<bool> inRange{true};
  std::thread status([&] {
    while (!stop.load()) {
      gp.completionStamp.fetch_add(1);
      const float c = e->globalCompletion();
      // The allowed readings are 1 before the run, 0.5 during it and -1 after it. Binary floats
      // hold these exactly, so plain comparison works. The flag is only ever cleared, so one bad
      // reading is enough to fail the test.
      if (!(c == -1.0f || c == 1.0f || c == 0.5f)) inRange.store(false);
      ++polls;
    }
  });
  while (polls.load() < 1) std::this_thread::yield();
  // The wait above guarantees at least one poll before the run begins.
  e->run();
  // Three more polls are awaited after this count. The first may have begun while the run was
  // still ending, but the later ones start after run() has returned.
  const int after = polls.load();
  while (polls.load() < after + 3) std::this_thread::yield();
  stop.store(true);
  // The thread uses the engine, gp and the local atomics by reference, so it has to be joined
  // before they go out of scope. The checks follow the join, when no further reading can arrive.
  status.join();
  EXPECT_TRUE(inRange.load());
  EXPECT_EQ(state(), GlobalParameters::Complete);
}

}  // namespace
