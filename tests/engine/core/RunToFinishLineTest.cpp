/*
 * Drives ActionRunToFinishLine with fake sources linked to its input pins and checks that it
 * drains them one after another until its step function answers true. Sources are prepared and
 * linked before init(), because init() settles the first pin and the number of connected ones.
 * Further tests cover inputs delivered in whole blocks, the XML form written by save() and read
 * back, and the completion computed from the inputs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/ActionRunToFinishLine.h"
#include "tests/engine/core/FakeActions.h"

using fakes::FakeBlockSource;
using fakes::FakeSource;
using fakes::parseElement;

namespace {

// One wiring of the input pins and the progress expected from it. rowsPerPin needs an entry for
// each pin, as the test indexes it up to pins.
struct DrainCase {
  const char* name;
  int pins;
  std::vector<int> rowsPerPin;  // -1: the pin is not linked
  int expectedSteps;            // calls until the step answers true
  int firstPin;                 // currentPin after init
  int connected;
};

class FinishLineDrain : public testing::TestWithParam<DrainCase> {};

TEST_P(FinishLineDrain, PullsEveryLinkedPinInOrder) {
  const DrainCase& c = GetParam();
  GlobalParameters gp;
  gp.runningState = GlobalParameters::Running;
  ActionRunToFinishLine finish(parseElement(QStringLiteral("<RunToFinishLine nPinIn='%1'/>").arg(c.pins)), &gp);
  fakes::prepare(&finish);
  std::vector<std::unique_ptr<FakeSource>> sources;
  for (int k = 0; k < c.pins; ++k) {
    // An unlinked pin gets no source, so sources can be shorter than the pin list and its index no
    // longer equals the pin number.
    if (c.rowsPerPin[k] < 0) continue;
    sources.push_back(std::make_unique<FakeSource>(
        parseElement(QStringLiteral("<FakeSource rows='%1'/>").arg(c.rowsPerPin[k])), &gp));
    fakes::prepare(sources.back().get());
    fakes::link(sources.back().get(), 0, &finish, k);
  }
  // False is the expected answer for every wiring, even with no pin linked or no pin at all.
  EXPECT_FALSE(finish.init());
  EXPECT_EQ(finish.currentPin, c.firstPin);
  EXPECT_EQ(finish.connectedPins, c.connected);
  // Counts calls including the one that answers true. With rows 2 and 3 on pins 0 and 2, steps 1
  // and 2 take the first pin's rows, step 3 finds its end and takes the first row of pin 2, steps
  // 4 and 5 take the rest and step 6 ends the run.
  int steps = 0;
  while (true) {
    ++steps;
    if (finish.stepFunction(&finish)) break;
    // Turns a step function that never finishes into a failure instead of a hang.
    ASSERT_LT(steps, 1000);
  }
  EXPECT_EQ(steps, c.expectedSteps) << c.name;
  EXPECT_EQ(finish.pinsDone, c.connected);
  // The current pin ends one past the last pin, even when the trailing pins are unlinked or
  // nothing is linked.
  EXPECT_EQ(finish.currentPin, c.pins);
  // Every source gave every row.
  size_t i = 0;
  // Walks the pins again with a separate index i, which advances only for linked pins and so stays
  // in step with sources.
  for (int k = 0; k < c.pins; ++k) {
    if (c.rowsPerPin[k] < 0) continue;
    EXPECT_EQ(sources[i]->produced, c.rowsPerPin[k]);
    EXPECT_EQ(sources[i]->getCountRowsForOutputPin(0), uint64_t(c.rowsPerPin[k]));
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FinishLineDrain,
    testing::Values(
        // One pin: every row, then the step that finds the end.
        DrainCase{"one pin", 1, {5}, 6, 0, 1},
        // Pin 2 is started in the step that finds pin 0 exhausted.
        DrainCase{"pins 0 and 2 of 3", 3, {2, -1, 3}, 6, 0, 2},
        DrainCase{"none linked", 3, {-1, -1, -1}, 1, 0, 0},
        DrainCase{"only pin 2", 3, {-1, -1, 2}, 3, 2, 1},
        // A linked pin without rows: the step that starts it answers false, the next moves on.
        DrainCase{"empty second pin", 2, {1, 0}, 3, 0, 2},
        DrainCase{"no pins", 0, {}, 1, 0, 0}),
    [](const testing::TestParamInfo<DrainCase>& info) {
      // Test names may hold only letters, digits and underscores, so "pins 0 and 2 of 3" becomes
      // "pins_0_and_2_of_3". Case names must remain distinct after this replacement.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A block counts as one step however many rows it holds: 4 rows in blocks of 2 take two steps, and
// two single rows and the final step bring the total to 5.
TEST(FinishLine, DropsWholeBlocksWhereTheInputOffersThem) {
  // Each case: the sources' attributes, pin by pin, and the steps until the end.
  struct Case {
    const char* name;
    std::vector<const char*> sources;
    int steps;
  };
  const std::vector<Case> cases = {
      // Three blocks (3, 3, 1 rows), then the step that finds the end.
      {"blocks", {"<FakeBlockSource rows='7' block='3'/>"}, 4},
      // A source that declines is drained row by row.
      {"declined", {"<FakeBlockSource rows='7' decline='1'/>"}, 8},
      // A block pin, then a row pin, started in the step that finds the first one exhausted.
      {"blocks then rows", {"<FakeBlockSource rows='4' block='2'/>", "<FakeSource rows='2'/>"}, 5},
      {"empty block pin", {"<FakeBlockSource rows='0'/>", "<FakeBlockSource rows='5' block='5'/>"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParameters gp;
    gp.runningState = GlobalParameters::Running;
    ActionRunToFinishLine finish(parseElement(QStringLiteral("<RunToFinishLine nPinIn='%1'/>").arg(c.sources.size())), &gp);
    fakes::prepare(&finish);
    std::vector<std::unique_ptr<FakeSource>> sources;
    for (size_t k = 0; k < c.sources.size(); ++k) {
      const QString xml = QString::fromLatin1(c.sources[k]);
      // The element name selects the class; both kinds are held as FakeSource so that the checks
      // below can treat them alike.
      if (xml.startsWith(QLatin1String("<FakeBlockSource")))
        sources.emplace_back(new FakeBlockSource(parseElement(xml), &gp));
      else
        sources.emplace_back(new FakeSource(parseElement(xml), &gp));
      fakes::prepare(sources.back().get());
      fakes::link(sources.back().get(), 0, &finish, int(k));
    }
    ASSERT_FALSE(finish.init());
    int steps = 0;
    while (!finish.stepFunction(&finish)) ASSERT_LT(++steps, 100);
    // The loop body doesn't run for the call that answers true, hence the extra one.
    EXPECT_EQ(steps + 1, c.steps);
    for (const auto& s : sources) {
      // Rows dropped as part of a block must still appear in the source's output count, just like
      // rows pulled singly.
      EXPECT_EQ(s->getCountRowsForOutputPin(0), uint64_t(s->rows));
      // An exhausted source must have switched its row provider to the one for the end of rows.
      EXPECT_EQ(s->rowProvider, &ActionItem::endOfRowsProvider);
    }
  }
}

// An input element, the values expected after parsing it, and the exact text save() must produce.
// Attributes equal to their defaults, 1 pin and separator 12, are left out of that text.
struct SaveCase {
  const char* xml;
  int pins;
  int separator;
  const char* saved;
};

class FinishLineSave : public testing::TestWithParam<SaveCase> {};

// Parses, saves and parses again, comparing the copy with the same expected values, so an
// attribute lost on the way out shows up in the copy. No GlobalParameters is needed for this.
TEST_P(FinishLineSave, RoundTrip) {
  const SaveCase& c = GetParam();
  ActionRunToFinishLine a(parseElement(QString::fromUtf8(c.xml)), nullptr);
  EXPECT_EQ(a.nPinIn, c.pins);
  EXPECT_EQ(a.nPinOut, 0);
  EXPECT_EQ(a.d->pinSeparator, c.separator);
  EXPECT_TRUE(a.isVariableNPinIn);
  EXPECT_EQ(a.shape, 3);
  QString out;
  a.save(out, QString());
  EXPECT_EQ(out, QString::fromUtf8(c.saved));
  // The caller owns the new action. The index in the saved XML must win over the 99 passed here,
  // as the last check demands.
  std::unique_ptr<ActionItem> copy(a.createFromXML(parseElement(out), nullptr, 99));
  EXPECT_STREQ(copy->getTypeName(), "RunToFinishLine");
  EXPECT_EQ(copy->nPinIn, c.pins);
  EXPECT_EQ(copy->d->pinSeparator, c.separator);
  EXPECT_EQ(copy->getIdx(), a.getIdx());
}

// The third case shows that attribute names are read without regard to case but written in one
// spelling, and that keyHD is kept and placed before idx.
INSTANTIATE_TEST_SUITE_P(
    Attributes, FinishLineSave,
    testing::Values(SaveCase{"<RunToFinishLine idx='3'/>", 1, 12, "<RunToFinishLine idx='3'/>\n"},
                    SaveCase{"<RunToFinishLine idx='3' nPinIn='4'/>", 4, 12, "<RunToFinishLine idx='3' nPinIn='4'/>\n"},
                    SaveCase{"<RunToFinishLine idx='3' NPININ='2' pinSeparator='20' keyHD='9'/>", 2, 20,
                             "<RunToFinishLine keyHD='9' idx='3' nPinIn='2' pinSeparator='20'/>\n"},
                    // Unreadable values take the defaults.
                    SaveCase{"<RunToFinishLine idx='3' nPinIn='x' pinSeparator=''/>", 1, 12,
                             "<RunToFinishLine idx='3'/>\n"}));

// Completion is queried without init() or any step. With inputs at 1 and 0.5 the mean is 1.5 / 2 =
// 0.75.
TEST(FinishLine, CompletionIsTheMeanOfTheInputs) {
  GlobalParameters gp;
  ActionRunToFinishLine finish(parseElement(QStringLiteral("<RunToFinishLine nPinIn='2'/>")), &gp);
  FakeSource a(parseElement(QStringLiteral("<FakeSource/>")), &gp);
  FakeSource b(parseElement(QStringLiteral("<FakeSource/>")), &gp);
  for (ActionItem* x : {static_cast<ActionItem*>(&finish), static_cast<ActionItem*>(&a), static_cast<ActionItem*>(&b)})
    fakes::prepare(x);
  fakes::link(&a, 0, &finish, 0);
  fakes::link(&b, 0, &finish, 1);
  a.fixedCompletion = 1;
  b.fixedCompletion = 0.5f;
  gp.completionStamp = 2;
  EXPECT_FLOAT_EQ(finish.completion(), 0.75f);
}

}  // namespace
