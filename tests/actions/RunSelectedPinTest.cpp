// runSelectedPin: which branches it drains in each mode, the pin texts it refuses, the
// metadata run that drains nothing, its completion and its XML.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "actions/transform/ActionRunSelectedPin.h"
#include "tests/common/TestSupport.h"
#include "tests/engine/core/FakeActions.h"

using fakes::FakeSource;
using fakes::parseElement;

namespace {

// A runSelectedPin with a source of 3 rows on each linked pin.
struct Branches {
  // Declared first, so it is destroyed last and outlives the action and the sources that were
  // given its address.
  GlobalParameters gp;
  std::unique_ptr<ActionRunSelectedPin> action;
  std::vector<std::unique_ptr<FakeSource>> sources;  // null where the pin is unlinked

  // The position in linked is the pin number; pins beyond the end of the list stay unlinked.
  Branches(const QString& xml, const std::vector<bool>& linked) {
    action = std::make_unique<ActionRunSelectedPin>(parseElement(xml), &gp);
    fakes::prepare(action.get());
    for (size_t pin = 0; pin < linked.size(); ++pin) {
      if (!linked[pin]) {
        // The empty entry keeps the index of sources equal to the pin number, which the tests and
        // produced() rely on.
        sources.emplace_back();
        continue;
      }
      sources.push_back(std::make_unique<FakeSource>(parseElement(QStringLiteral("<FakeSource rows='3'/>")), &gp));
      fakes::prepare(sources.back().get());
      fakes::link(sources.back().get(), 0, action.get(), int(pin));
    }
    gp.runningState.store(GlobalParameters::Running);
    // Comes last, when the pins are linked and the run state is set.
    action->init();
  }
  // Rows each source produced, -1 for an unlinked pin.
  std::vector<int> produced() const {
    // The -1 keeps an unlinked pin apart from a linked one that was never drained, which gives 0.
    std::vector<int> out;
    for (const auto& s : sources) out.push_back(s ? s->produced : -1);
    return out;
  }
};

struct PinCase {
  const char* name;
  // Goes into the XML as it stands, so special characters must be written as entities, as in "&gt;
  // 1+1".
  const char* pinToRun;
  std::vector<int> produced;
  const char* log;  // the one line logged, empty for none
  // Compared only when a log line is expected; cases with an empty log give it just to fill the
  // field.
  MainUI::LogLevel level;
  bool warning;
  bool error;
};

class RunSelectedPinMode1 : public testing::TestWithParam<PinCase> {};

TEST_P(RunSelectedPinMode1, DrainsOnlyTheNamedPin) {
  const PinCase& c = GetParam();
  Branches b(QStringLiteral("<runSelectedPin mode='1' nPinIn='3' pinToRun='%1'/>").arg(QString::fromUtf8(c.pinToRun)),
             {true, true, true});
  // Created after the action's init, so only messages of the step are counted.
  testsupport::LogCapture log;
  // One call does the whole draining and returns true, also when the pin text is refused.
  EXPECT_TRUE(b.action->stepFunction(b.action.get()));
  EXPECT_EQ(b.produced(), c.produced);
  EXPECT_EQ(b.action->warningFlag, c.warning);
  EXPECT_EQ(b.action->errorFlag, c.error);
  // A pin out of range sets only the warning flag and leaves the run going, while a text without a
  // number puts the whole run into Error.
  EXPECT_EQ(b.gp.runningState.load() == GlobalParameters::Error, c.error);
  if (*c.log == 0) {
    EXPECT_TRUE(log.lines().empty()) << log.all().toStdString();
  } else {
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, QString::fromUtf8(c.log));
    EXPECT_EQ(log.lines()[0].level, c.level);
  }
}

// Valid pins here are 0 to 2. A fraction is cut, so "2.7" drains pin 2, and a leading > makes the
// text an expression, so 1+1 also selects pin 2. "1e12" is too large for an int and must be
// refused as out of range, not wrapped into some valid pin. A refused text drains no pin at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunSelectedPinMode1,
    testing::Values(
        PinCase{"one", "1", {0, 3, 0}, "", MainUI::Success, false, false},
        PinCase{"truncated", "2.7", {0, 0, 3}, "", MainUI::Success, false, false},
        PinCase{"blank_around", " 0 ", {3, 0, 0}, "", MainUI::Success, false, false},
        PinCase{"negative", "-1", {0, 0, 0}, "Warning in 'RunSelectedPin': invalid range for #pin to run (value=-1)",
                MainUI::Warning, true, false},
        PinCase{"past_the_last_pin", "3", {0, 0, 0},
                "Warning in 'RunSelectedPin': invalid range for #pin to run (value=3)", MainUI::Warning, true, false},
        PinCase{"beyond_an_int", "1e12", {0, 0, 0},
                "Warning in 'RunSelectedPin': invalid range for #pin to run (value=1e12)", MainUI::Warning, true, false},
        PinCase{"no_number", "abc", {0, 0, 0}, "Error in 'RunSelectedPin': no number in string 'abc'", MainUI::Error,
                false, true},
        PinCase{"expression", "&gt; 1+1", {0, 0, 3}, "", MainUI::Success, false, false}),
    [](const testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

TEST(RunSelectedPin, ModeZeroDrainsEveryLinkedPinInOrder) {
  // No mode is given, so this is mode 0, and the gap at pin 1 must be skipped without a warning.
  Branches b(QStringLiteral("<runSelectedPin nPinIn='3'/>"), {true, false, true});
  // Each source notes the value at its first step only. With pin 0 first, firstOf0 becomes 0 and
  // firstOf2 becomes 1.
  int order = 0;
  int firstOf0 = -1, firstOf2 = -1;
  b.sources[0]->onStep = [&](FakeSource*) { if (firstOf0 < 0) firstOf0 = order++; };
  b.sources[2]->onStep = [&](FakeSource*) { if (firstOf2 < 0) firstOf2 = order++; };
  EXPECT_TRUE(b.action->stepFunction(b.action.get()));
  EXPECT_EQ(b.produced(), (std::vector<int>{3, -1, 3}));
  EXPECT_LT(firstOf0, firstOf2);
  EXPECT_FALSE(b.action->warningFlag);
  EXPECT_FALSE(b.action->errorFlag);
}

TEST(RunSelectedPin, AStoppedRunEndsTheDraining) {
  Branches b(QStringLiteral("<runSelectedPin nPinIn='2'/>"), {true, true});
  b.sources[0]->onStep = [&](FakeSource* s) {
    // The hook changes the state during the step that finds one row produced. That step still
    // gives its row, so pin 0 ends at 2 of its 3 rows and pin 1 is never started.
    if (s->produced == 1) b.gp.runningState.store(GlobalParameters::UserAbort);
  };
  EXPECT_TRUE(b.action->stepFunction(b.action.get()));
  EXPECT_EQ(b.produced(), (std::vector<int>{2, 0}));
}

TEST(RunSelectedPin, AMetadataRunPullsNothing) {
  for (const char* xml : {"<runSelectedPin nPinIn='2'/>", "<runSelectedPin mode='1' pinToRun='0' nPinIn='2'/>"}) {
    Branches b(QString::fromUtf8(xml), {true, true});
    // Set after the constructor has run init, so it is the step that has to look at the flag.
    b.gp.metadataOnly = true;
    EXPECT_TRUE(b.action->stepFunction(b.action.get()));
    // Counts step calls and not rows, so even a pull that gave nothing would be noticed.
    EXPECT_EQ(b.sources[0]->steps, 0) << xml;
    EXPECT_EQ(b.sources[1]->steps, 0) << xml;
  }
}

TEST(RunSelectedPin, CompletionFollowsTheSelectedPin) {
  Branches one(QStringLiteral("<runSelectedPin mode='1' pinToRun='1'/>"), {true, true});
  one.sources[0]->fixedCompletion = 0.25f;
  one.sources[1]->fixedCompletion = 0.75f;
  // In mode 1 the pin is not known before the first step, and -1 says that no completion can be
  // told yet.
  EXPECT_EQ(one.action->computeCompletion(), -1.0f);
  one.action->stepFunction(one.action.get());
  // A new stamp, as the status thread gives each turn, so that the sources answer afresh.
  one.gp.completionStamp.fetch_add(1);
  // Only the selected pin counts: 0.75 from pin 1, with the 0.25 of pin 0 left out.
  EXPECT_FLOAT_EQ(one.action->computeCompletion(), 0.75f);
  Branches all(QStringLiteral("<runSelectedPin/>"), {true, true});
  all.sources[0]->fixedCompletion = 0.25f;
  all.sources[1]->fixedCompletion = 0.75f;
  all.gp.completionStamp.fetch_add(1);
  // Mode 0 needs no step to know its pins and gives their mean: (0.25 + 0.75) / 2 = 0.5.
  EXPECT_FLOAT_EQ(all.action->computeCompletion(), 0.5f);
}

TEST(RunSelectedPinXML, SavesWhatDiffersWithVersion316) {
  GlobalParameters gp;
  // Mode 5 is saved as 1, so other modes do not survive loading unchanged. Values equal to the
  // defaults are left out, and the expression comes back with its entities escaped again.
  const struct {
    const char* xml;
    const char* saved;  // after "<runSelectedPin idx='N' v='3.16'"
  } cases[] = {{"<runSelectedPin/>", "/>\n"},
               {"<runSelectedPin mode='5' pinToRun='2' nPinIn='4'/>", " mode='1' pinToRun='2' nPinIn='4'/>\n"},
               {"<runSelectedPin pinToRun='&gt; a&lt;b'/>", " pinToRun='&gt; a&lt;b'/>\n"}};
  for (const auto& c : cases) {
    ActionRunSelectedPin a(parseElement(QString::fromUtf8(c.xml)), &gp);
    QString out;
    a.save(out, QString());
    EXPECT_EQ(out, QStringLiteral("<runSelectedPin idx='%1' v='3.16'").arg(a.getIdx()) + QString::fromUtf8(c.saved)) << c.xml;
  }
  ActionRunSelectedPin a(parseElement(QStringLiteral("<runSelectedPin/>")), &gp);
  EXPECT_EQ(a.pinToRun, QStringLiteral("> selectedPin"));
  EXPECT_EQ(a.nPinIn, 2);
  EXPECT_TRUE(a.isVariableNPinIn);
  // A huge number of pins is cut to the limit on loading.
  EXPECT_EQ(ActionRunSelectedPin(parseElement(QStringLiteral("<runSelectedPin nPinIn='2000000000'/>")), &gp).nPinIn,
            ActionRunSelectedPin::kMaxInputPins);
}

}  // namespace
