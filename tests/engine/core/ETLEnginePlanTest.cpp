// Run planning: links, caches, copies of readTub actions, actions left out because their cache
// files are complete, the metadata answered from a cache file, the GetParametersFromFile run
// first, silent counters and the parallel-segment check.

#include <QDir>
#include <QFileInfo>

#include "engine/core/ActionItemPrivate.h"
#include "engine/core/InputPinLink.h"
#include "engine/core/OutputPin.h"
#include "tests/engine/core/EngineTestSupport.h"

using fakes::FakeMerge;
using fakes::FakePassThrough;
using fakes::FakeSource;
using fakes::TrackedFinish;
using fakes::TrackedPass;
using fakes::TrackedSource;

namespace {

class Planning : public enginetest::EngineTest {};

// Valid once pins exist and for a pin within inputLinks; the index is not checked here. The result
// is null for an input without a connector.
const InputPinLink* linkOf(ActionItem* a, int pin) { return a->d->inputLinks[pin]; }

// ---- Links and shared pins ----

TEST_F(Planning, ConnectorsBecomeLinksWithTheirOwnReaders) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource rows='2'/>"), &gp);
  auto* merge = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  // Reader numbers follow the order of the connectors, not the input pins: pin 1 is connected
  // first and gets reader 0, pin 0 gets reader 1.
  g.connect(src, 0, merge, 1);
  g.connect(src, 0, merge, 0);
  g.connect(merge, 0, finish, 0);
  // Pin -1 means that no output pin of the target is asked for. A successful plan leaves the state
  // at InInit, ready for run().
  auto e = g.plan(finish, -1, &gp);
  EXPECT_EQ(state(), GlobalParameters::InInit);
  ASSERT_NE(linkOf(merge, 0), nullptr);
  EXPECT_EQ(linkOf(merge, 0)->source, src);
  EXPECT_EQ(linkOf(merge, 1)->reader, 0);
  EXPECT_EQ(linkOf(merge, 0)->reader, 1);
  EXPECT_EQ(src->d->outputPins[0]->consumers.size(), 2);
  // One action reading the same pin twice needs every row on both inputs.
  EXPECT_TRUE(src->d->outputPins[0]->cacheThisPin);
  // Consumers are counted by connector, so one action that reads the pin through two inputs counts
  // twice.
  EXPECT_EQ(src->d->plannedConsumers, 2);
}

// A diamond: the source reaches the merge along two branches, which need every row each.
TEST_F(Planning, DiamondCachesTheSourcePinAndAChainDoesNot) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource rows='5'/>"), &gp);
  auto* left = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* right = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* merge = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, left, 0);
  g.connect(src, 0, right, 0);
  g.connect(left, 0, merge, 0);
  g.connect(right, 0, merge, 1);
  g.connect(merge, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  ASSERT_EQ(state(), GlobalParameters::InInit);
  EXPECT_TRUE(src->d->outputPins[0]->cacheThisPin);
  EXPECT_TRUE(src->d->hasCachedPin);
  // The shared source leaves the mode -1 that an action without a cached pin keeps, and its gate
  // holds a single permit, so only one taker can pass at a time.
  EXPECT_EQ(src->d->partitionMode.load(), 1);
  EXPECT_EQ(src->d->cacheGate.available(), 1);
  // Each of these pins has a single consumer. Sharing further upstream must not make the branches
  // write caches of their own.
  for (ActionItem* a : {static_cast<ActionItem*>(left), static_cast<ActionItem*>(right),
                        static_cast<ActionItem*>(merge)}) {
    EXPECT_FALSE(a->d->outputPins[0]->cacheThisPin);
    EXPECT_FALSE(a->d->hasCachedPin);
    EXPECT_EQ(a->d->branchLabel, 0);
  }
  for (ActionItem* a : g.actions) EXPECT_TRUE(a->d->planned);

  // Both branches see all five rows.
  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  // Five rows arrive through each of the two branches: 2 * 5 = 10. A branch that missed rows taken
  // by the other would lower the sum.
  EXPECT_EQ(merge->received, 10);
}

// The counterpart of the diamond: every pin has one consumer, so rows can stream from action to
// action and no cache file is planned.
TEST_F(Planning, ChainCachesNothing) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* pass = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  EXPECT_FALSE(src->d->outputPins[0]->cacheThisPin);
  EXPECT_FALSE(pass->d->outputPins[0]->cacheThisPin);
  EXPECT_FALSE(src->d->hasCachedPin);
  EXPECT_EQ(src->d->partitionMode.load(), -1);
  EXPECT_EQ(src->d->plannedConsumers, 1);
}

// Planning starts at the target and goes upstream. The action called side hangs on a planned
// source but does not lead to the target, so it is left out just like the unconnected one.
TEST_F(Planning, ActionsOffThePathToTheTargetAreNotPlanned) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* side = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  auto* lonely = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  g.connect(src, 0, finish, 0);
  g.connect(src, 0, side, 0);
  auto e = g.plan(finish, -1, &gp);
  EXPECT_TRUE(src->d->planned);
  EXPECT_FALSE(side->d->planned);
  EXPECT_FALSE(lonely->d->planned);
  // The consumer outside the run does not count and asks for no cache.
  EXPECT_EQ(src->d->plannedConsumers, 1);
  EXPECT_FALSE(src->d->outputPins[0]->cacheThisPin);
}

// An action's pass weights are scaled down by the number of two-pass actions between it and the
// target. The two-pass action itself keeps its full weight; only what lies upstream of it is
// reduced, here from 0.5 to about 0.333.
TEST_F(Planning, CompletionWeightsFallWithTwoPassDepth) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* twoPass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough twoPass='1'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, twoPass, 0);
  g.connect(twoPass, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  // The weights are changed before planning because that is when the completion weights are
  // derived from them.
  pass->passWeight1 = 80;
  pass->passWeight2 = 20;
  auto e = g.plan(finish, -1, &gp);
  EXPECT_FLOAT_EQ(finish->d->completionWeight1, 0.5f);
  EXPECT_FLOAT_EQ(pass->d->completionWeight1, 0.8f);
  EXPECT_FLOAT_EQ(pass->d->completionWeight2, 0.2f);
  EXPECT_FLOAT_EQ(twoPass->d->completionWeight1, 0.5f);
  // Upstream of the two-pass action the depth is 2: factor 2/3 of one percent.
  EXPECT_FLOAT_EQ(src->d->completionWeight1, float(50 * (2.0 / 3.0) * 0.01));
}

TEST_F(Planning, LoopsAreRefused) {
  auto* a = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
  auto* b = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, a, 0);
  g.connect(a, 0, b, 0);
  // This connector closes the loop from a through b and back to a. The target hangs on b, so
  // planning meets the loop on its way upstream.
  g.connect(b, 0, a, 1);
  g.connect(b, 0, finish, 0);
  testsupport::LogCapture log;
  auto e = g.plan(finish, -1, &gp);
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_TRUE(log.contains(QStringLiteral("ERROR: The graph loops back through the Action")));
  // Running after a refused plan must do nothing. The finish line is tracked, so its
  // initialisation would show up in the journal.
  e->run();
  EXPECT_TRUE(fakes::journal().empty());
}

// ---- readTub copies ----

TEST_F(Planning, ReadTubWithThreeConsumersGetsTwoCopies) {
  // The tag name readTub, not the class behind it, is what asks for copies. A shared pin of
  // another type would be cached; a readTub is duplicated instead, so that each consumer has a
  // reader of its own and no cache is needed.
  auto* tub = g.add<FakeSource>(QStringLiteral("<readTub rows='4'/>"), &gp);
  auto* c1 = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* c2 = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* c3 = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* merge = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='3'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(tub, 0, c1, 0);
  g.connect(tub, 0, c2, 0);
  g.connect(tub, 0, c3, 0);
  g.connect(c1, 0, merge, 0);
  g.connect(c2, 0, merge, 1);
  g.connect(c3, 0, merge, 2);
  g.connect(merge, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  ASSERT_EQ(state(), GlobalParameters::InInit);
  // The first consumer keeps the original, so three consumers need two copies, handed out in the
  // order of the connectors.
  ASSERT_EQ(e->ownedActions().size(), 2);
  EXPECT_EQ(linkOf(c1, 0)->source, tub);
  EXPECT_EQ(linkOf(c2, 0)->source, e->ownedActions()[0]);
  EXPECT_EQ(linkOf(c3, 0)->source, e->ownedActions()[1]);
  for (ActionItem* copy : e->ownedActions()) {
    EXPECT_STREQ(copy->getTypeName(), "readTub");
    // The idx is part of the cache file name, so a copy with the idx of its original could claim
    // the same files.
    EXPECT_NE(copy->getIdx(), tub->getIdx());
    EXPECT_TRUE(copy->d->planned);
    ASSERT_EQ(copy->d->outputPins[0]->consumers.size(), 1);
    EXPECT_FALSE(copy->d->outputPins[0]->cacheThisPin);
  }
  // c2 was the second reader of the original pin. On the copy it is the only one, so its reader
  // number starts again at 0.
  EXPECT_EQ(linkOf(c2, 0)->reader, 0);
  EXPECT_FALSE(tub->d->outputPins[0]->cacheThisPin);
  EXPECT_FALSE(tub->d->hasCachedPin);

  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  // Each of the three readers delivers all four rows: 3 * 4 = 12.
  EXPECT_EQ(merge->received, 12);
}

// The copies are initialised while planning and closed after the planned actions.
TEST_F(Planning, ReadTubCopiesAreInitialisedAtOnceAndClosedLast) {
  auto* tub = g.add<TrackedSource>(QStringLiteral("<readTub rows='2'/>"), &gp);
  auto* merge = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(tub, 0, merge, 0);
  g.connect(tub, 0, merge, 1);
  g.connect(merge, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  ASSERT_EQ(e->ownedActions().size(), 1);
  const std::string copy = std::to_string(e->ownedActions()[0]->getIdx());
  // Only the copy has been initialised by now; the planned actions follow in run(). The merge
  // never appears in the journal because it is not a tracked type.
  EXPECT_EQ(fakes::journal(), std::vector<std::string>{"init " + copy});
  e->run();
  EXPECT_EQ(merge->received, 4);
  const std::string t = std::to_string(tub->getIdx()), f = std::to_string(finish->getIdx());
  EXPECT_EQ(fakes::journal(), (std::vector<std::string>{"init " + copy, "init " + t, "init " + f, "close " + t,
                                                        "close " + f, "close " + copy}));
}

// A readTub that reads its file names from a pin: every copy reads all the names from the
// cache file of that pin.
TEST_F(Planning, ReadTubCopiesShareTheCachedNamesPin) {
  // Here the readTub has an input. A copy has to be linked to the same source as its original, or
  // it would have no names to read.
  auto* names = g.add<FakeSource>(QStringLiteral("<FakeSource rows='3'/>"), &gp);
  auto* tub = g.add<FakePassThrough>(QStringLiteral("<readTub/>"), &gp);
  auto* c1 = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* c2 = g.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
  auto* merge = g.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(names, 0, tub, 0);
  g.connect(tub, 0, c1, 0);
  g.connect(tub, 0, c2, 0);
  g.connect(c1, 0, merge, 0);
  g.connect(c2, 0, merge, 1);
  g.connect(merge, 0, finish, 0);
  auto e = g.plan(finish, -1, &gp);
  ASSERT_EQ(e->ownedActions().size(), 1);
  ActionItem* copy = e->ownedActions()[0];
  ASSERT_NE(linkOf(copy, 0), nullptr);
  EXPECT_EQ(linkOf(copy, 0)->source, names);
  // The original holds reader 0 of the names pin and the copy becomes reader 1. With two readers
  // the pin is cached, so each can go through all the names at its own pace.
  EXPECT_EQ(linkOf(copy, 0)->reader, 1);
  EXPECT_TRUE(names->d->outputPins[0]->cacheThisPin);
  EXPECT_TRUE(names->d->hasCachedPin);

  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  // Three rows through the original and three through the copy make 6.
  EXPECT_EQ(merge->received, 6);
}

// ---- Actions served from their cache files ----

TEST_F(Planning, CompleteUpstreamCacheFileLeavesItsActionUnplanned) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='9'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough keyHD='77'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  // The file holds four rows while the source would give nine, so the row count later tells where
  // the rows came from. The fixed key 77 lets planning find the file under the same name.
  writeCacheFile(pass, 0, 4);
  auto e = g.plan(finish, -1, &gp);
  EXPECT_FALSE(pass->d->planned);
  // The source has no cache file of its own. It is left out because the only action that would
  // read it is served from a file.
  EXPECT_FALSE(src->d->planned);
  EXPECT_TRUE(finish->d->planned);

  e->run();
  EXPECT_EQ(state(), GlobalParameters::Complete);
  // Neither the cached action nor its source ran; the finish line drained the file.
  EXPECT_EQ(pass->steps, 0);
  EXPECT_EQ(src->steps, 0);
  // The count comes from the file: the action made no step, yet its pin reports four rows.
  EXPECT_EQ(pass->getCountRowsForOutputPin(0), 4u);
  EXPECT_EQ(fakes::journal(), (std::vector<std::string>{"init " + std::to_string(finish->getIdx()),
                                                        "close " + std::to_string(finish->getIdx())}));
}

TEST_F(Planning, IncompleteCacheFileIsRecomputed) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource rows='3'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough keyHD='78'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, pass, 0);
  g.connect(pass, 0, finish, 0);
  // False leaves the file without its completion, as after a run that was cut short. Such a file
  // is not used, so the action and everything it reads from are planned again.
  writeCacheFile(pass, 0, 4, false);
  auto e = g.plan(finish, -1, &gp);
  EXPECT_TRUE(pass->d->planned);
  EXPECT_TRUE(src->d->planned);
}

// The first input of a MultithreadRun with several threads is always computed again.
TEST_F(Planning, MultithreadInputIsForcedToRecompute) {
  struct Case {
    int threads;
    bool recomputed;
  };
  // With one thread the cache file of the input is used and both upstream actions stay out of the
  // plan. With four threads the file is deleted, the key becomes 0 and both are planned.
  for (const Case c : {Case{1, false}, Case{4, true}}) {
    fakes::Graph graph;
    auto* src = graph.add<TrackedSource>(QStringLiteral("<FakeSource rows='3'/>"), &gp);
    auto* pass = graph.add<TrackedPass>(QStringLiteral("<FakePassThrough keyHD='79'/>"), &gp);
    auto* mt = graph.add<TrackedPass>(QStringLiteral("<MultithreadRun nThreads='%1'/>").arg(c.threads), &gp);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    graph.connect(src, 0, pass, 0);
    graph.connect(pass, 0, mt, 0);
    graph.connect(mt, 0, finish, 0);
    writeCacheFile(pass, 0, 2);
    // The name is taken before planning, because a key set to 0 would lead to a different name
    // afterwards.
    const QString file = pass->getHDFile(0, false);
    auto e = graph.plan(finish, -1, &gp);
    EXPECT_EQ(pass->d->planned, c.recomputed) << c.threads;
    EXPECT_EQ(src->d->planned, c.recomputed) << c.threads;
    EXPECT_EQ(QFile::exists(file), !c.recomputed) << c.threads;
    EXPECT_EQ(pass->d->keyHD, c.recomputed ? 0u : 79u);
    // Both cases use key 79 in the same folder, so the file left by the first one is removed.
    QFile::remove(file);
  }
}

// ---- Metadata requests ("-M") ----

TEST_F(Planning, MetadataFromAReadableCacheFileAnswersAtOnce) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource keyHD='81' rows='2'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, finish, 0);
  writeCacheFile(src, 0, 3);
  testsupport::LogCapture log;
  // The target is the source itself with its pin 0. A readable cache file supplies names and types
  // during planning, so the state is Complete before run() is called and run() has nothing left to
  // do.
  auto e = g.plan(src, 0, &gp, EtlMetadataRun);
  EXPECT_EQ(state(), GlobalParameters::Complete);
  EXPECT_EQ(e->resultMeta.colNames, (QVector<QString>{QStringLiteral("c0"), QStringLiteral("c1")}));
  ASSERT_EQ(e->resultMeta.metaInfos.size(), 2);
  EXPECT_EQ(e->resultMeta.metaInfos[0], MetaInfo(MetaInfo::Key, 0));
  e->run();
  EXPECT_EQ(src->steps, 0);
  EXPECT_TRUE(fakes::journal().empty());
  // Success leaves no log line; a warning here would mean that the file could not be read.
  EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
}

TEST_F(Planning, UnreadableCacheFileIsDeletedAndRecomputed) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource keyHD='82' rows='2'/>"), &gp);
  auto* finish = g.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
  g.connect(src, 0, finish, 0);
  const QString file = src->getHDFile(0, false);
  // The file exists under the expected name but holds 300 equal bytes instead of cache data, so it
  // is found and then fails to be read.
  ASSERT_TRUE(testsupport::writeFile(file, QByteArray(300, 'z')));
  testsupport::LogCapture log;
  auto e = g.plan(src, 0, &gp, EtlMetadataRun);
  // A damaged cache is no error for the run: the file is removed, a warning is logged and the plan
  // goes on as if there had been none.
  EXPECT_EQ(state(), GlobalParameters::InInit);
  EXPECT_FALSE(QFile::exists(file));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].level, MainUI::Warning);
  EXPECT_EQ(log.lines()[0].text, QStringLiteral("Warning: Impossible to read meta-data from HD cache. Recomputing..."));
  EXPECT_TRUE(gp.metadataOnly);
  // A metadata run writes no cache file of its target.
  EXPECT_FALSE(src->d->hasCachedPin);
  EXPECT_FALSE(src->d->outputPins[0]->cacheThisPin);

  e->run();
  // The run is stopped as soon as the metadata is known, so it ends in SoftwareStop and not in
  // Complete, and it leaves no new cache file behind.
  EXPECT_EQ(state(), GlobalParameters::SoftwareStop);
  EXPECT_EQ(e->resultMeta.colNames.size(), 2);
  EXPECT_FALSE(QFile::exists(file));
}

TEST_F(Planning, MetadataOfAWriteTubRunsItToItsEnd) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* tub = g.add<FakePassThrough>(QStringLiteral("<writeTub/>"), &gp);
  g.connect(src, 0, tub, 0);
  auto e = g.plan(tub, 0, &gp, EtlMetadataRun);
  // Pin 0 was asked for, but for a writeTub the engine changes it to -1, the value for a target
  // without an asked pin.
  EXPECT_EQ(e->pin(), -1);
  EXPECT_EQ(state(), GlobalParameters::InInit);
}

TEST_F(Planning, FullTableRequirementFollowsTheMetadataRun) {
  // In a metadata run each action tells whether it needs its whole input; sources below an
  // action that does must compute in full.
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* needsAll = g.add<TrackedPass>(QStringLiteral("<FakePassThrough full='1'/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough/>"), &gp);
  g.connect(src, 0, needsAll, 0);
  g.connect(needsAll, 0, pass, 0);
  auto e = g.plan(pass, 0, &gp, EtlMetadataRun);
  // The requirement passes upstream only. The action with full='1' burdens its source, not itself
  // and not the action that reads from it.
  EXPECT_FALSE(pass->mustComputeFull());
  EXPECT_FALSE(needsAll->mustComputeFull());
  EXPECT_TRUE(src->mustComputeFull());
}

TEST_F(Planning, FullTableRequirementErrorStopsPlanning) {
  auto* src = g.add<TrackedSource>(QStringLiteral("<FakeSource/>"), &gp);
  auto* bad = g.add<TrackedPass>(QStringLiteral("<FakePassThrough fullError='1'/>"), &gp);
  g.connect(src, 0, bad, 0);
  testsupport::LogCapture log;
  // The bad action reports a failure instead of an answer. Planning has to end in Error rather
  // than take the failure for a yes or a no.
  auto e = g.plan(bad, 0, &gp, EtlMetadataRun);
  EXPECT_EQ(state(), GlobalParameters::Error);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().level, MainUI::Error);
  EXPECT_EQ(log.lines().back().text, QStringLiteral("Error in function \"fullTableRequiredToComputeMetas\""));
}

// ---- GetParametersFromFile run first ----

int parameterRuns = 0;
// The hook returns true for failure, so this value is handed on as it is.
bool parameterFails = false;

TEST_F(Planning, GetParametersFromFileRunsFirstOnce) {
  struct Case {
    int actions;
    bool fails;
    GlobalParameters::RunningState state;
    int runs;
  };
  // The last case expects one run as well: the first action is executed, and meeting a second one
  // is the error. Two such actions are refused even when neither of them fails.
  const Case cases[] = {
      {1, false, GlobalParameters::InInit, 1},
      {1, true, GlobalParameters::Error, 1},
      {2, false, GlobalParameters::Error, 1},
  };
  for (const Case& c : cases) {
    parameterRuns = 0;
    parameterFails = c.fails;
    TableIOServices::Hooks hooks;
    // The hook says yes to every action it is asked about. The count of one run still shows that
    // the merge and the finish line are not executed this way.
    hooks.mustRunBeforeGraph = [](ActionItem*) { return true; };
    hooks.runGetParameters = [](ActionItem*) {
      ++parameterRuns;
      return parameterFails;
    };
    TableIOServices::registerHooks(hooks);
    fakes::Graph graph;
    auto* merge = graph.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    for (int i = 0; i < c.actions; ++i) {
      auto* p = graph.add<TrackedSource>(QStringLiteral("<GetParametersFromFile rows='0'/>"), &gp);
      graph.connect(p, 0, merge, i);
    }
    graph.connect(merge, 0, finish, 0);
    testsupport::LogCapture log;
    auto e = graph.plan(finish, -1, &gp);
    EXPECT_EQ(state(), c.state) << c.actions << c.fails;
    EXPECT_EQ(parameterRuns, c.runs);
    EXPECT_EQ(log.contains(QStringLiteral("ERROR: attempting to execute several different 'GetParametersFromFile'")),
              c.actions == 2);
    // Nothing was initialised before the parameters were read.
    EXPECT_TRUE(fakes::journal().empty());
  }
}

// The hook still says that the action must run first, but a metadata run does not execute it, so
// the counter stays at 0.
TEST_F(Planning, GetParametersFromFileIsNotRunForMetadata) {
  parameterRuns = 0;
  TableIOServices::Hooks hooks;
  hooks.mustRunBeforeGraph = [](ActionItem*) { return true; };
  hooks.runGetParameters = [](ActionItem*) {
    ++parameterRuns;
    return false;
  };
  TableIOServices::registerHooks(hooks);
  auto* p = g.add<TrackedSource>(QStringLiteral("<GetParametersFromFile/>"), &gp);
  auto* pass = g.add<TrackedPass>(QStringLiteral("<FakePassThrough/>"), &gp);
  g.connect(p, 0, pass, 0);
  auto e = g.plan(pass, 0, &gp, EtlMetadataRun);
  EXPECT_EQ(parameterRuns, 0);
}

// ---- Row counters, run log, parallel segments ----

bool countersActive = false;

// A silent counter is taken out of the data path: its consumers are linked to its source directly.
// The first one takes over the reader slot of the counter and the second gets a new one.
TEST_F(Planning, SilentRowCounterIsBypassed) {
  for (const bool active : {false, true}) {
    countersActive = active;
    RowProcessingServices::Hooks hooks;
    hooks.isCounterActive = [](ActionItem*) { return countersActive; };
    RowProcessingServices::registerHooks(hooks);
    fakes::Graph graph;
    auto* src = graph.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
    auto* counter = graph.add<FakePassThrough>(QStringLiteral("<RowCounter/>"), &gp);
    auto* merge = graph.add<FakeMerge>(QStringLiteral("<FakeMerge in='2'/>"), &gp);
    auto* finish = graph.add<TrackedFinish>(QStringLiteral("<RunToFinishLine/>"), &gp);
    graph.connect(src, 0, counter, 0);
    graph.connect(counter, 0, merge, 0);
    graph.connect(counter, 0, merge, 1);
    graph.connect(merge, 0, finish, 0);
    auto e = graph.plan(finish, -1, &gp);
    if (active) {
      EXPECT_EQ(linkOf(merge, 0)->source, counter);
      EXPECT_TRUE(counter->d->planned);
    } else {
      EXPECT_EQ(linkOf(merge, 0)->source, src);
      EXPECT_EQ(linkOf(merge, 1)->source, src);
      EXPECT_EQ(linkOf(merge, 0)->reader, 0);  // the counter's own slot
      EXPECT_EQ(linkOf(merge, 1)->reader, 1);
      EXPECT_FALSE(counter->d->planned);
      // Two readers and not three: no slot may remain for the bypassed counter, since nothing
      // would ever read from it.
      EXPECT_EQ(src->d->outputPins[0]->readers.size(), 2);
    }
  }
}

// The tag name alone decides whether a run log is wanted; the class behind all the types is the
// same. A metadata run does not ask for one even with a database action in the graph.
TEST_F(Planning, DatabaseActionsAskForTheRunLog) {
  struct Case {
    const char* type;
    EtlRunMode mode;
    bool runLog;
  };
  const Case cases[] = {{"readODBC", EtlConsoleRun, true},   {"upsertODBC", EtlConsoleRun, true},
                        {"readOleDB", EtlConsoleRun, true},  {"TeradataWriter", EtlConsoleRun, true},
                        {"OracleOCI", EtlConsoleRun, true},  {"readCSV", EtlConsoleRun, false},
                        {"readODBC", EtlMetadataRun, false}};
  for (const Case& c : cases) {
    fakes::Graph graph;
    auto* db = graph.add<FakeSource>(QStringLiteral("<%1/>").arg(QLatin1String(c.type)), &gp);
    auto* pass = graph.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
    graph.connect(db, 0, pass, 0);
    // A metadata run needs an output pin to describe, so it asks for pin 0; the console run asks
    // for none.
    auto e = c.mode == EtlMetadataRun ? graph.plan(pass, 0, &gp, c.mode) : graph.plan(pass, -1, &gp, c.mode);
    EXPECT_EQ(e->runLog(), c.runLog) << c.type;
  }
}

int segmentChecks = 0;

// The check is called once in a console run and not at all in a metadata run, where the same graph
// is therefore accepted.
TEST_F(Planning, ParallelSegmentCheckFailureStopsPlanning) {
  struct Case {
    EtlRunMode mode;
    GlobalParameters::RunningState state;
    int checks;
  };
  for (const Case c : {Case{EtlConsoleRun, GlobalParameters::Error, 1},
                       Case{EtlMetadataRun, GlobalParameters::InInit, 0}}) {
    segmentChecks = 0;
    RowProcessingServices::Hooks hooks;
    hooks.checkParallelSegment = [](ActionItem*, QVector<ActionItem*>* all) {
      ++segmentChecks;
      // True means failure. Comparing with 3 also checks that the hook is given the whole graph of
      // three actions: with a shorter list it would return false and the expected Error would not
      // come.
      return all->size() == 3;
    };
    RowProcessingServices::registerHooks(hooks);
    fakes::Graph graph;
    auto* src = graph.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
    auto* mt = graph.add<FakePassThrough>(QStringLiteral("<MultithreadRun nThreads='2'/>"), &gp);
    auto* pass = graph.add<FakePassThrough>(QStringLiteral("<FakePassThrough/>"), &gp);
    graph.connect(src, 0, mt, 0);
    graph.connect(mt, 0, pass, 0);
    auto e = c.mode == EtlMetadataRun ? graph.plan(pass, 0, &gp, c.mode) : graph.plan(pass, -1, &gp, c.mode);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(segmentChecks, c.checks);
  }
}

// ---- Current directory ----

TEST_F(Planning, GraphFolderBecomesTheCurrentDirectory) {
  const QString graphDir = testsupport::makeTempDir(QStringLiteral("graphdir"));
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  const QString before = QDir::currentPath();
  // A graph file name made of blanks counts as no file, so the current directory stays as it was.
  gp.graphFile = QStringLiteral("  ");
  { auto e = g.plan(src, -1, &gp); }
  EXPECT_EQ(QDir::currentPath(), before);
  gp.graphFile = graphDir + QStringLiteral("/g.tarvelin");
  { auto e = g.plan(src, -1, &gp); }
  // Canonical paths are compared because the temporary folder may be reached through a symbolic
  // link. The engine is already gone here, so the change of directory outlasts it.
  EXPECT_EQ(QFileInfo(QDir::currentPath()).canonicalFilePath(), QFileInfo(graphDir).canonicalFilePath());
}

// ---- Pins of the target ----

TEST_F(Planning, AskedPinOfTheTargetIsCachedFillOnly) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  // The pin has no consumer in the graph. It is cached only because the preview asks for it, and
  // fillCacheOnly marks that the rows are wanted in the cache and nowhere else.
  auto e = g.plan(src, 0, &gp, EtlPreviewRun);
  EXPECT_TRUE(src->d->outputPins[0]->cacheThisPin);
  EXPECT_TRUE(src->d->hasCachedPin);
  EXPECT_TRUE(src->d->fillCacheOnly);
  // There is one entry for each output pin, and the entry of the asked pin must be filled after
  // planning.
  ASSERT_EQ(src->d->previews.size(), 1);
  EXPECT_NE(src->d->previews[0], nullptr);
}

TEST_F(Planning, PinOutsideTheTargetIsRefused) {
  auto* src = g.add<FakeSource>(QStringLiteral("<FakeSource/>"), &gp);
  testsupport::LogCapture log;
  // The source has one output pin, so pin 3 is out of range. The plan must end in Error before
  // that number is used as an index.
  auto e = g.plan(src, 3, &gp, EtlMetadataRun);
  EXPECT_EQ(state(), GlobalParameters::Error);
  EXPECT_TRUE(log.contains(QStringLiteral("does not have an output pin 3")));
}

}  // namespace
