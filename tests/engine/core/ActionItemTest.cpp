/*
 * Checks what an action carries around its row processing: attributes read from XML and written
 * back, cloning, cache file names, pins, completion values and the metadata handed to partition
 * copies. Actions are built straight from short XML strings, so no graph or engine is involved; a
 * test that links actions prepares them first. Completion is worked out against a stamp in
 * GlobalParameters, so the tests raise that stamp whenever they want a new value. The action
 * counter, the login and the registered hooks are shared by the whole program, so the tests that
 * depend on them set them before use.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <memory>

#include "engine/core/RowProcessingServices.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::FakeSink;
using fakes::FakeSource;
using fakes::parseElement;

namespace {

// The action refers to gp without owning it, so a test declares its GlobalParameters before the
// action and thus destroys it afterwards. Null is enough for tests that need no working directory,
// stamp or pins.
std::unique_ptr<FakeSource> source(const QString& xml, GlobalParameters* gp = nullptr) {
  return std::make_unique<FakeSource>(parseElement(xml), gp);
}

// ---- Common attributes ----

struct ForceCase {
  const char* xml;
  bool on;
};

class ForceHDBuffering : public testing::TestWithParam<ForceCase> {};

// Any non-empty value turns the flag on, even '0' or 'no'. An empty value counts as a missing
// attribute, and the attribute name is matched without regard to case.
TEST_P(ForceHDBuffering, OnlyPresenceCounts) {
  auto a = source(QString::fromUtf8(GetParam().xml));
  EXPECT_EQ(a->d->forceHDBuffering, GetParam().on) << GetParam().xml;
}

INSTANTIATE_TEST_SUITE_P(Values, ForceHDBuffering,
                         testing::Values(ForceCase{"<FakeSource/>", false},
                                         ForceCase{"<FakeSource forceHDBuffering=''/>", false},
                                         ForceCase{"<FakeSource forceHDBuffering='0'/>", true},
                                         ForceCase{"<FakeSource FORCEHDBUFFERING='1'/>", true},
                                         ForceCase{"<FakeSource forceHDBuffering='no'/>", true}));

TEST(ActionItemConstruction, BaseDefaults) {
  // Only keyHD and idx are given, so the other checks see the values set by construction. The key
  // needs more than 32 bits, so reading it as an int would lose digits.
  auto a = source(QStringLiteral("<FakeSource keyHD='1234567890123' idx='5'/>"));
  EXPECT_EQ(a->color, -1);
  EXPECT_EQ(a->shape, 0);
  EXPECT_EQ(a->nPinIn, 1);
  EXPECT_EQ(a->nPinOut, 1);
  EXPECT_EQ(a->passWeight1, 50);
  EXPECT_EQ(a->displayKind, 1);
  EXPECT_EQ(a->d->keyHD, 1234567890123ull);
  // The time is the key without its last eight digits: 1234567890123 / 100000000 gives 12345.
  EXPECT_EQ(a->getHDTime(), 12345ull);
  EXPECT_EQ(a->d->pinSeparator, 12);
  EXPECT_EQ(a->d->partitionMode.load(), -1);
  // Null, not merely empty: saveAI leaves out a null module but writes module='' for an empty one.
  EXPECT_TRUE(a->d->module.isNull());
}

// The counter holds the next free idx. From 1 it goes to 2 after a, to 41 after the explicit 40 of
// b, and to 42 after c. The explicit 3 of e leaves it at 42, which f takes, making it 43. An empty
// idx is read as 0 rather than as missing, so g uses up no number.
TEST(ActionItemConstruction, IdxCounter) {
  ActionItem::setGlobalActionCounter(1);
  auto a = source(QStringLiteral("<FakeSource/>"));
  EXPECT_EQ(a->getIdx(), 1);
  auto b = source(QStringLiteral("<FakeSource idx='40'/>"));
  EXPECT_EQ(b->getIdx(), 40);
  auto c = source(QStringLiteral("<FakeSource/>"));
  EXPECT_EQ(c->getIdx(), 41);
  // A smaller idx never moves the counter back.
  auto e = source(QStringLiteral("<FakeSource idx='3'/>"));
  EXPECT_EQ(e->getIdx(), 3);
  auto f = source(QStringLiteral("<FakeSource/>"));
  EXPECT_EQ(f->getIdx(), 42);
  auto g = source(QStringLiteral("<FakeSource idx=''/>"));
  EXPECT_EQ(g->getIdx(), 0);
  EXPECT_EQ(ActionItem::globalActionCounter(), 43);
}

// ---- saveAI ----

struct SaveCase {
  const char* name;
  const char* xml;
  const char* module;  // null: no module
  double version;
  const char* extra;  // null: no extra text
  const char* expected;
};

class SaveAI : public testing::TestWithParam<SaveCase> {};

// The text stops before the closing '>' of the tag, so an expected value is an unfinished start
// tag and not a whole element.
TEST_P(SaveAI, WritesTheCommonAttributes) {
  const SaveCase& c = GetParam();
  auto a = source(QString::fromUtf8(c.xml));
  // A null pointer leaves the module null, while "" gives an empty, non-null string; the two are
  // saved differently.
  if (c.module) a->d->module = QString::fromUtf8(c.module);
  QString out;
  // The null and empty distinction holds for the extra text as well: a null one adds nothing, an
  // empty one still adds the separating space.
  a->saveAI(out, c.extra ? QString::fromUtf8(c.extra) : QString(), c.version);
  EXPECT_EQ(out, QString::fromUtf8(c.expected)) << c.name;
}

// The version is written only above 2.08 and with six significant digits, so 4.123456789 becomes
// 4.12346 and 3.0 becomes 3. forceHDBuffering='0' comes back as '1' because only the flag is kept,
// not the text that was read. Changing the order of the attributes breaks these cases, since whole
// strings are compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAI,
    testing::Values(
        SaveCase{"only idx", "<FakeSource idx='7'/>", nullptr, 2.08, nullptr, "<FakeSource idx='7'"},
        SaveCase{"v above 2.08", "<FakeSource idx='7'/>", nullptr, 2.09, nullptr, "<FakeSource idx='7' v='2.09'"},
        SaveCase{"v six digits", "<FakeSource idx='7'/>", nullptr, 4.123456789, nullptr,
                 "<FakeSource idx='7' v='4.12346'"},
        SaveCase{"v below", "<FakeSource idx='7'/>", nullptr, 1.5, nullptr, "<FakeSource idx='7'"},
        SaveCase{"key and force", "<FakeSource idx='7' keyHD='99' forceHDBuffering='0'/>", nullptr, 2.08, nullptr,
                 "<FakeSource keyHD='99' forceHDBuffering='1' idx='7'"},
        SaveCase{"module escaped", "<FakeSource idx='7'/>", "m'o&d", 2.08, nullptr,
                 "<FakeSource module='m&apos;o&amp;d' idx='7'"},
        SaveCase{"empty module", "<FakeSource idx='7'/>", "", 2.08, nullptr, "<FakeSource module='' idx='7'"},
        SaveCase{"extra", "<FakeSource idx='7'/>", nullptr, 3.0, "a='1'", "<FakeSource idx='7' v='3' a='1'"},
        SaveCase{"empty extra", "<FakeSource idx='7'/>", nullptr, 2.08, "", "<FakeSource idx='7' "}),
    [](const testing::TestParamInfo<SaveCase>& info) {
      // Test names in googletest may hold only letters, digits and underscores, so "v above 2.08"
      // becomes "v_above_2_08". Case names must still differ after this replacement.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ---- clone ----

QString labelStore;
// Both label hooks ignore the action and use the one store. The label read for the original and
// the label written for its copy therefore pass through the same string, which the test inspects
// afterwards.
QString fakeLabel(const ActionItem*) { return labelStore; }
void fakeSetLabel(ActionItem*, const QString& l) { labelStore = l; }

// The explicit idx 3 leaves the counter at 10, so the copy takes 10 and the counter moves to 11.
// The key, the module and the attributes of the subclass come along unchanged.
TEST(ActionItemClone, NewIdxModuleAndOwnAttributes) {
  GlobalParameters gp, other;
  ActionItem::setGlobalActionCounter(10);
  auto a = source(QStringLiteral("<FakeSource idx='3' rows='7' keyHD='55'/>"), &gp);
  a->d->module = QStringLiteral("mod");
  std::unique_ptr<ActionItem> copy(a->clone(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getIdx(), 10);
  EXPECT_EQ(ActionItem::globalActionCounter(), 11);
  EXPECT_EQ(copy->d->module, QStringLiteral("mod"));
  EXPECT_EQ(copy->d->keyHD, 55u);
  EXPECT_EQ(static_cast<FakeSource*>(copy.get())->rows, 7);
  // A null argument means that the copy uses the GlobalParameters of its original; any other
  // pointer replaces them, as copy2 shows.
  EXPECT_EQ(copy->gp, &gp);
  std::unique_ptr<ActionItem> copy2(a->clone(&other));
  EXPECT_EQ(copy2->gp, &other);
  // Each action has its own private state. Were it shared, a change to the pins or the key of the
  // copy would also change the original.
  EXPECT_NE(copy->d, a->d);
}

struct LabelCase {
  const char* before;
  const char* after;  // %1: the counter after the copy
};

class RowCounterLabel : public testing::TestWithParam<LabelCase> {};

// A label that starts with "CounterID_" is replaced as a whole, any other gets the number
// appended. The number is the counter after copying, so the copy has idx 20 but its label ends in
// 21.
TEST_P(RowCounterLabel, CopiesGetTheirOwnLabel) {
  RowProcessingServices::Hooks hooks;
  hooks.counterLabel = &fakeLabel;
  hooks.setCounterLabel = &fakeSetLabel;
  // The hooks have to be in place before clone runs, because that is when the label is read and
  // written.
  RowProcessingServices::registerHooks(hooks);
  labelStore = QString::fromUtf8(GetParam().before);
  ActionItem::setGlobalActionCounter(20);
  auto a = source(QStringLiteral("<RowCounter idx='2'/>"));
  std::unique_ptr<ActionItem> copy(a->clone(nullptr));
  EXPECT_EQ(copy->getIdx(), 20);
  EXPECT_EQ(labelStore, QString::fromUtf8(GetParam().after).arg(21));
  // Default hooks replace the fakes so that later tests do not write to labelStore. The checks
  // above are non-fatal, so this line is reached even when one of them fails.
  RowProcessingServices::registerHooks(RowProcessingServices::Hooks());
}

INSTANTIATE_TEST_SUITE_P(Labels, RowCounterLabel,
                         testing::Values(LabelCase{"CounterID_2", "CounterID_%1"}, LabelCase{"mine", "mine_%1"},
                                         // The prefix is compared with its case.
                                         LabelCase{"counterid_2", "counterid_2_%1"}));

// ---- Cache file names ----

TEST(CacheFileNames, WithoutGlobalParametersEmpty) {
  auto a = source(QStringLiteral("<FakeSource idx='7' keyHD='5'/>"));
  EXPECT_TRUE(a->getHDFile(0, false).isEmpty());
  // isEmpty is also true for a null string, so this second check is what pins the result down to
  // an empty, non-null one.
  EXPECT_FALSE(a->getHDFile(0, false).isNull());
}

TEST(CacheFileNames, LayoutAndKeys) {
  const QString dir = testsupport::makeTempDir();
  GlobalParameters gp;
  ASSERT_TRUE(gp.setWorkindDir(dir));
  // setWorkindDir only stores the directory; location 2 is what makes the stored directory the one
  // in use.
  gp.wDirLoc = 2;
  MainUI::setLogin(QStringLiteral("dom/john doe"));
  auto a = source(QStringLiteral("<FakeSource idx='7' keyHD='123'/>"), &gp);
  // The name is built from login, type name, key, idx and pin. The slash and the space in the
  // login become underscores, since a slash would otherwise name a subfolder.
  EXPECT_EQ(a->getHDFile(2, false), dir + QStringLiteral("/dom_john_doe_FakeSource_123-7_pin_2.tub_tarvelin"));
  MainUI::setKeepHDCache(true);
  // With true as second argument getHDFile may replace the key. Keeping the cache prevents that,
  // so 123 survives here and is replaced only after the setting is switched off below.
  a->getHDFile(0, true);
  EXPECT_EQ(a->d->keyHD, 123u);
  MainUI::setKeepHDCache(false);
  a->getHDFile(0, true);
  EXPECT_NE(a->d->keyHD, 123u);
  EXPECT_GT(a->getHDTime(), 1700000000u);
  // The login is part of every cache file name and outlives this test, so it is set to a neutral
  // value again.
  MainUI::setLogin(QStringLiteral("anonymous"));
}

TEST(CacheFileNames, ClearDeletesEveryPinFileOfTheKeyInForce) {
  const QString dir = testsupport::makeTempDir();
  GlobalParameters gp;
  ASSERT_TRUE(gp.setWorkindDir(dir));
  gp.wDirLoc = 2;
  auto a = source(QStringLiteral("<FakeSource idx='7' keyHD='123'/>"), &gp);
  // The number of output pins has to be set before prepare, which creates the pins from it.
  a->nPinOut = 3;
  fakes::prepare(a.get());
  QStringList files;
  for (int pin = 0; pin < 3; ++pin) {
    // False keeps the key as it is, so all three names carry 123. They are collected now because
    // clearing sets the key to 0, after which getHDFile would build different names.
    files << a->getHDFile(pin, false);
    ASSERT_TRUE(testsupport::writeFile(files.last(), "x"));
  }
  // Same folder and same extension but no name of this action: a deletion by extension alone would
  // take this file too.
  const QString other = dir + QStringLiteral("/other.tub_tarvelin");
  ASSERT_TRUE(testsupport::writeFile(other, "x"));
  EXPECT_TRUE(a->hasHDFile());
  a->clearHDFile();
  for (const QString& f : files) EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
  EXPECT_TRUE(QFile::exists(other));
  EXPECT_EQ(a->d->keyHD, 0u);
  EXPECT_FALSE(a->hasHDFile());
}

// ---- Pins ----

TEST(InitPins, NegativeCountsAreZeroAndOldPinsAreReplaced) {
  GlobalParameters gp;
  auto a = source(QStringLiteral("<FakeSource/>"), &gp);
  a->nPinIn = -2;
  a->nPinOut = -1;
  // Counts below zero must give empty lists and not reach a container as a negative size.
  a->d->initPins(a.get());
  EXPECT_EQ(a->d->inputLinks.size(), 0);
  EXPECT_EQ(a->d->outputPins.size(), 0);
  a->nPinIn = 2;
  a->nPinOut = 2;
  a->d->initPins(a.get());
  ASSERT_EQ(a->d->outputPins.size(), 2);
  // The reader serves as a mark on the old pin. If the next initPins kept that pin, its reader
  // list would not be empty.
  a->d->outputPins[1]->addReader(nullptr);
  // Pins of an earlier run are freed, not kept: the new pins have no readers.
  a->d->initPins(a.get());
  ASSERT_EQ(a->d->outputPins.size(), 2);
  EXPECT_EQ(a->d->outputPins[1]->readers.size(), 0);
  EXPECT_EQ(a->d->outputPins[1]->pinIndex, 1);
  EXPECT_EQ(a->d->outputPins[1]->owner, a.get());
  EXPECT_EQ(a->d->inputLinks.size(), 2);
  // Input links start out null; they are filled in only when actions are connected, so code that
  // walks them has to expect null.
  EXPECT_EQ(a->d->inputLinks[0], nullptr);
}

// Each field first gets a value that differs from its start value, so a field that initPins
// forgets cannot pass by chance.
TEST(InitPins, RunFieldsBackToTheirStart) {
  GlobalParameters gp;
  gp.completionStamp = 9;
  auto a = source(QStringLiteral("<FakeSource forceHDBuffering='1'/>"), &gp);
  a->passWeight1 = 30;
  a->passWeight2 = 70;
  a->errorFlag = a->warningFlag = true;
  a->d->finished = a->d->planned = a->d->hasCachedPin = a->d->cacheReady = a->d->fillCacheOnly = true;
  a->d->partitionMode = 4;
  a->d->partitionIndex = 2;
  a->d->copyCount = 3;
  // The semaphore must end at exactly 1000 permits. Adding 1000 to what an earlier run left over
  // would give a higher count.
  a->d->copiesDone.release(5);
  a->d->mustComputeFull = false;
  a->d->initPins(a.get());
  EXPECT_FALSE(a->errorFlag || a->warningFlag || a->d->finished || a->d->planned || a->d->hasCachedPin ||
               a->d->cacheReady || a->d->fillCacheOnly);
  // Pass weights are percentages and completion weights are fractions: 30 becomes 0.3.
  EXPECT_FLOAT_EQ(a->d->completionWeight1, 0.3f);
  EXPECT_FLOAT_EQ(a->d->completionWeight2, 0.7f);
  EXPECT_EQ(a->d->partitionMode.load(), -1);
  EXPECT_EQ(a->d->partitionIndex, -1);
  EXPECT_EQ(a->d->copyCount, 0);
  EXPECT_EQ(a->d->copiesDone.available(), 1000);
  // The tick equals the reset stamp, so completion() answers -1 until the stamp moves on. This is
  // why the completion tests set the stamp to 2 or more.
  EXPECT_EQ(a->d->completionTick, 1);
  EXPECT_EQ(a->d->completionValue, -1);
  EXPECT_EQ(gp.completionStamp.load(), 1);
  // With forceHDBuffering the cache mode stays open at this point, whereas the plain action below
  // starts as Streaming.
  EXPECT_EQ(a->d->cacheMode, CacheMode::Undecided);
  EXPECT_TRUE(a->d->mustComputeFull);
  auto b = source(QStringLiteral("<FakeSource/>"), &gp);
  b->d->initPins(b.get());
  EXPECT_EQ(b->d->cacheMode, CacheMode::Streaming);
}

TEST(InputLinks, OutsideThePinsNull) {
  GlobalParameters gp;
  auto s = source(QStringLiteral("<FakeSource/>"), &gp);
  FakeSink sink(parseElement(QStringLiteral("<FakeSink in='2'/>")), &gp);
  fakes::prepare(s.get());
  fakes::prepare(&sink);
  // Only pin 1 is linked. The checks cover a pin below the range, a pin without a link, the linked
  // pin and pins above the range.
  fakes::link(s.get(), 0, &sink, 1);
  EXPECT_EQ(sink.getActionItemOnInPin(-1), nullptr);
  EXPECT_EQ(sink.getActionItemOnInPin(0), nullptr);
  EXPECT_EQ(sink.getActionItemOnInPin(1), s.get());
  EXPECT_EQ(sink.getActionItemOnInPin(2), nullptr);
  EXPECT_EQ(sink.getNextRowFromInPin(0), nullptr);
  EXPECT_EQ(sink.getNextRowFromInPin(-1), nullptr);
  EXPECT_EQ(sink.getNextRowFromInPin(5), nullptr);
  // A link without a source is answered with null as well, so the link and its source are both
  // tested before use.
  sink.d->inputLinks[1]->source = nullptr;
  EXPECT_EQ(sink.getActionItemOnInPin(1), nullptr);
}

// ---- Completion ----

struct MeanCase {
  std::vector<float> inputs;  // completion of each linked source; NAN: pin not linked
  float expected;             // NAN: not a number
};

class CompletionMean : public testing::TestWithParam<MeanCase> {};

// Values are limited to 0..1 before averaging, so 1.5 and -1 count as 1 and 0 and give 0.5. Pins
// without a link are left out of the divisor: (0.2 + 0.6) / 2 = 0.4. With no linked pin the result
// is NaN.
TEST_P(CompletionMean, ClampsAndAverages) {
  GlobalParameters gp;
  const MeanCase& c = GetParam();
  std::vector<std::unique_ptr<FakeSource>> sources;
  FakeSink sink(parseElement(QStringLiteral("<FakeSink in='%1'/>").arg(c.inputs.size())), &gp);
  fakes::prepare(&sink);
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    if (std::isnan(c.inputs[k])) continue;
    sources.push_back(source(QStringLiteral("<FakeSource/>"), &gp));
    fakes::prepare(sources.back().get());
    sources.back()->fixedCompletion = c.inputs[k];
    fakes::link(sources.back().get(), 0, &sink, int(k));
  }
  // Preparing the actions put the stamp back to 1, which is also their tick. Without a new stamp
  // the sources would report the initial -1 instead of fixedCompletion.
  gp.completionStamp = 2;
  const float mean = completionIsSumOfAllCompletions(&sink);
  // NaN is unequal to itself, so an ordinary comparison could never succeed for these cases.
  if (std::isnan(c.expected))
    EXPECT_TRUE(std::isnan(mean));
  else
    EXPECT_FLOAT_EQ(mean, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CompletionMean,
                         testing::Values(MeanCase{{0.5f}, 0.5f}, MeanCase{{0.2f, NAN, 0.6f}, 0.4f},
                                         MeanCase{{1.5f, -1.0f}, 0.5f}, MeanCase{{NAN, NAN}, NAN},
                                         MeanCase{{}, NAN}));

TEST(Completion, FollowsTheStampAndTheCacheShare) {
  GlobalParameters gp;
  auto up = source(QStringLiteral("<FakeSource/>"), &gp);
  auto a = source(QStringLiteral("<FakeSource/>"), &gp);
  FakeSink sink(parseElement(QStringLiteral("<FakeSink/>")), &gp);
  for (ActionItem* x : {static_cast<ActionItem*>(up.get()), static_cast<ActionItem*>(a.get()),
                        static_cast<ActionItem*>(&sink)})
    fakes::prepare(x);
  // Without a linked input: -1.
  gp.completionStamp = 2;
  EXPECT_EQ(sink.completion(), -1);
  fakes::link(a.get(), 0, &sink, 0);
  a->fixedCompletion = 0.6f;
  gp.completionStamp = 3;
  EXPECT_FLOAT_EQ(sink.completion(), 0.6f);
  // Same stamp: the value computed earlier.
  a->fixedCompletion = 0.9f;
  a->d->completionTick = 3;
  EXPECT_FLOAT_EQ(a->completion(), 0.6f);
  gp.completionStamp = 4;
  EXPECT_FLOAT_EQ(a->completion(), 0.9f);
  // A result above 1 is cut to 1, whatever the action itself computes.
  a->fixedCompletion = 7;
  gp.completionStamp = 5;
  EXPECT_FLOAT_EQ(a->completion(), 1);
  // Building a shared cache for two consumers: one third of the work.
  a->d->hasCachedPin = true;
  a->d->plannedConsumers = 2;
  a->fixedCompletion = 0.9f;
  gp.completionStamp = 6;
  // The work has plannedConsumers + 1 parts, one for building the cache and one for each reader:
  // 0.9 / 3 = 0.3.
  EXPECT_FLOAT_EQ(a->completion(), 0.3f);
  a->fixedCompletion = -1;
  gp.completionStamp = 7;
  // -1 means that no value is known. It is passed on as it is and not divided by three.
  EXPECT_FLOAT_EQ(a->completion(), -1);
  // Cache ready, readers not started: (1 + 0 + 0) / 3.
  a->d->cacheReady = true;
  // One reader is attached although two are planned. The divisor stays 3, so a reader that has yet
  // to appear counts as 0.
  a->d->outputPins[0]->addReader(&sink);
  gp.completionStamp = 8;
  EXPECT_FLOAT_EQ(a->completion(), (1 + 0.0f + 0.0f) / 3);
  // A fixed value stays.
  a->d->completionTick = -1;
  a->d->completionValue = 0.25f;
  // The stamp moves and fixedCompletion is still -1, yet 0.25 is returned: a tick of -1 switches
  // off the recomputation.
  gp.completionStamp = 9;
  EXPECT_FLOAT_EQ(a->completion(), 0.25f);
}

TEST(Completion, TwoPasses) {
  GlobalParameters gp;
  auto up = source(QStringLiteral("<FakeSource/>"), &gp);
  auto a = source(QStringLiteral("<FakeSource/>"), &gp);
  fakes::prepare(up.get());
  fakes::prepare(a.get());
  a->d->completionWeight1 = 0.4f;
  a->d->completionWeight2 = 0.4f;
  // The second pass has not begun and no input is linked, so there is nothing to estimate from.
  EXPECT_FLOAT_EQ(computeTwoPassCompletion(a.get(), 0), -1);
  // The second pass fills whatever the first weight leaves over: 0.4 + 0.6 * 0.5 = 0.7. A progress
  // of 2 is limited to 1 in the next check.
  EXPECT_FLOAT_EQ(computeTwoPassCompletion(a.get(), 0.5f), 0.7f);
  EXPECT_FLOAT_EQ(computeTwoPassCompletion(a.get(), 2), 1);
  FakeSink holder(parseElement(QStringLiteral("<FakeSink/>")), &gp);
  fakes::link(up.get(), 0, a.get(), 0);
  up->fixedCompletion = 0.5f;
  gp.completionStamp = 2;
  // During the first pass the progress of the input is scaled by the first weight: 0.4 * 0.5 =
  // 0.2.
  EXPECT_FLOAT_EQ(computeTwoPassCompletion(a.get(), 0), 0.2f);
}

// ---- Partition copies ----

TEST(PartitionCopies, CopyMetaFromMaster) {
  GlobalParameters gp;
  auto master = source(QStringLiteral("<FakeSource/>"), &gp);
  auto copy = source(QStringLiteral("<FakeSource/>"), &gp);
  fakes::prepare(master.get());
  fakes::prepare(copy.get());
  RowBuffer rb;
  FakeSource::fill(master->getOutputRowForOutputPin(0), 3, 1, &rb);
  // The sort order is set on the row of the master in addition to names and types, so the test can
  // tell whether all three are copied.
  master->getOutputRowForOutputPin(0)->setSortInfos({SortInfos(1, SortInfos::TextAscending)});
  // copyMetaFromMaster finds its origin through this pointer, so it has to be set before the call.
  copy->d->masterAction = master.get();
  copy->copyMetaFromMaster();
  const OneRow* r = copy->getOutputRowForOutputPin(0);
  EXPECT_EQ(r->sz(), 3);
  EXPECT_EQ(r->colName(2), QStringLiteral("c2"));
  EXPECT_EQ(r->getMetaType(0).type, MetaInfo::Key);
  ASSERT_EQ(r->sortInfos().size(), 1);
  EXPECT_EQ(r->sortInfos()[0].column, 1);
}

}  // namespace
