// One-dimensional minimisers: the kernels over counting objectives, then the script functions
// with their argument checks and a throwing objective.

#include <gtest/gtest.h>

#include <QScriptEngine>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/core/ScriptGlobals.h"
#include "script/classes/Minimisers.h"
#include "tests/script/ScriptTestSupport.h"

using scripttest::eval;
using scripttest::thrownMessage;

namespace {

// Tests two one-dimensional minimisers, minimizeGlobal and minimizeLocal, at two levels. The
// kernel tests pass an objective that counts its calls and records each point, so they can check
// the evaluation budget, the bounds and the outcome code as well as the minimum. The script tests
// call simpleGlobalOptimizer and simpleLocalOptimizer with the name of a script function and
// follow the number of calls in the script global calls. That counter has to be set back to 0
// before a snippet that depends on it. At both levels an objective that throws must end the search
// at once.
class Counting : public MinimizerObjective {
 public:
  explicit Counting(std::function<double(double)> body) : body_(std::move(body)) {}
  double evaluate(double x) override {
    ++calls;
    points.push_back(x);
    return body_(x);
  }
  int calls = 0;
  std::vector<double> points;

 private:
  std::function<double(double)> body_;
};

double square3(double x) { return (x - 3) * (x - 3); }

// The eleven starting samples on 0 to 10 are one apart, so the fourth lands exactly on 3 with
// value 0. Later evaluations cannot go lower, and an equal value does not replace it, which is why
// the comparisons can be exact.
TEST(MinimizeGlobal, SpendsExactlyItsBudgetAndKeepsTheFirstOfEqualMinima) {
  for (int32_t n : {20, 50}) {
    Counting f(square3);
    double y = -1;
    const double x = minimizeGlobal(f, 0, 10, n, &y);
    EXPECT_EQ(f.calls, n);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 0);
    for (double p : f.points) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 10);
    }
  }
}

TEST(MinimizeGlobal, SamplesElevenPointsWithTheUpperBoundExact) {
  Counting f([](double x) { return x; });
  double y = 0;
  minimizeGlobal(f, 0.1, 0.7, 20, &y);
  // Stops here if there are too few points, since the indexing below would read past the end.
  ASSERT_GE(f.points.size(), 11u);
  EXPECT_EQ(f.points[0], 0.1);
  // The last sample has to be the bound itself, because a sum of rounded steps could miss 0.7
  // slightly.
  EXPECT_EQ(f.points[10], 0.7);
  EXPECT_EQ(f.points[3], 0.1 + 3 * ((0.7 - 0.1) / 10));
}

// All values are equal, so the first sample, the lower bound, is kept. A flat function does not
// end the search early: the whole budget of 30 is still spent.
TEST(MinimizeGlobal, ZeroFunctionGivesTheLowerBound) {
  Counting f([](double) { return 0.0; });
  double y = 1;
  EXPECT_EQ(minimizeGlobal(f, -4, 6, 30, &y), -4);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(f.calls, 30);
}

TEST(MinimizeGlobal, NoIntervalWorthRefiningReturnsTheBestSample) {
  // Every interval rises by more than its left end's height: every score is NaN.
  Counting steep([](double x) { return 1e7 * std::pow(10.0, x); });
  double y = 0;
  // Each unit step multiplies the value by ten, a rise of nine times the left height. With no
  // usable score the search ends after its 11 samples, although the budget allows 100, and returns
  // the lowest one, at 0.
  EXPECT_EQ(minimizeGlobal(steep, 0, 10, 100, &y), 0);
  EXPECT_EQ(y, 1e7);
  EXPECT_EQ(steep.calls, 11);
  // A NaN at the lower bound stays the best value.
  Counting nanFirst([](double x) { return x == 0 ? std::nan("") : x; });
  // No number compares below NaN, so the first sample is not replaced and the caller gets NaN as
  // the minimum value.
  EXPECT_EQ(minimizeGlobal(nanFirst, 0, 10, 40, &y), 0);
  EXPECT_TRUE(std::isnan(y));
  EXPECT_EQ(nanFirst.calls, 11);
}

TEST(ParabolicStep, VertexAndFlatGuard) {
  // The arguments are three pairs of position and height: (0, 4), (1, 1) and (3, 1).
  EXPECT_DOUBLE_EQ(parabolicStep(0, 4, 1, 1, 3, 1), 2);  // (x-2)^2
  // Collinear points: the denominator is held at 1e-20, positive.
  EXPECT_EQ(parabolicStep(0, 0, 1, 1, 2, 2), 1 - 2 / 2e-20);
}

struct LocalCase {
  const char* name;
  double (*f)(double);
  double lo, hi, start, startStep, finalStep;
  int32_t info;
};

double square2(double x) { return (x - 2) * (x - 2); }
double identity(double x) { return x; }
double constant(double) { return 4.5; }
// Falls over the whole range, so its minimum is at the upper bound, as that of identity is at the
// lower one.
double rightBound(double x) { return -x; }

// The kernel takes start, start step, final step, lower bound and upper bound, while the script
// function takes the bounds first. In these blocks the outcome code is 3 when the search settles
// on a minimum, including one at a bound, 1 for a constant function, and 10 when only the start is
// evaluated.
TEST(MinimizeLocal, Outcomes) {
  {
    Counting f(square2);
    double y = 1;
    const double x = minimizeLocal(f, 5, 1, 1e-6, 0, 10, &y);
    EXPECT_LT(std::fabs(x - 2), 1e-6);
    // An error below 1e-6 in x gives a square below 1e-12.
    EXPECT_LT(y, 1e-12);
    EXPECT_EQ(f.outcomeCode, 3);
    EXPECT_EQ(f.evaluationCount, f.calls);
  }
  {
    Counting f(identity);
    double y = 1;
    EXPECT_EQ(minimizeLocal(f, 5, 1, 1e-6, 0, 10, &y), 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(f.outcomeCode, 3);
  }
  {
    Counting f(rightBound);
    double y = 1;
    EXPECT_EQ(minimizeLocal(f, 5, 1, 1e-6, 0, 10, &y), 10);
    EXPECT_EQ(y, -10);
    EXPECT_EQ(f.outcomeCode, 3);
  }
  {
    Counting f(constant);
    double y = 1;
    // With nothing lower to find, the start itself is returned.
    EXPECT_EQ(minimizeLocal(f, 5, 1, 1e-6, 0, 10, &y), 5);
    EXPECT_EQ(y, 4.5);
    EXPECT_EQ(f.outcomeCode, 1);
    EXPECT_EQ(f.evaluationCount, f.calls);
  }
  {
    Counting f(square2);
    double y = 1;
    // The range, 0.1 wide, is smaller than the final step 0.2. The start is evaluated once and
    // returned, although the lower value is at the bound 0.1.
    EXPECT_EQ(minimizeLocal(f, 0.05, 1, 0.2, 0, 0.1, &y), 0.05);
    EXPECT_EQ(y, square2(0.05));
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.evaluationCount, 1);
    EXPECT_EQ(f.outcomeCode, 10);
  }
}

// The bodies include several local minima, a kink at 7.25 and a jump at 6, shapes on which a step
// could overshoot or a fitted parabola mislead. Only the bounds and the cap of 10000 calls are
// checked, not which minimum is found.
TEST(MinimizeLocal, EveryTrialInsideTheBounds) {
  const std::function<double(double)> bodies[] = {
      square2, identity, rightBound, [](double x) { return std::sin(3 * x) + 0.1 * x; },
      [](double x) { return std::fabs(x - 7.25); }, [](double x) { return x < 6 ? 1.0 : 0.5; }};
  for (const auto& body : bodies) {
    Counting f(body);
    double y = 0;
    const double x = minimizeLocal(f, 5, 2, 1e-7, 0, 10, &y);
    EXPECT_GE(x, 0);
    EXPECT_LE(x, 10);
    EXPECT_LE(f.calls, 10000);
    for (double p : f.points) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 10);
    }
  }
}

TEST(MinimizeLocal, NaNEndsTheBracketingWithoutHanging) {
  Counting f([](double x) { return x < 4 ? std::nan("") : -x; });
  double y = 0;
  // The result is ignored on purpose: with NaN below 4 the test requires only that the search ends
  // within the cap.
  minimizeLocal(f, 5, 1, 1e-6, 0, 10, &y);
  EXPECT_LE(f.calls, 10000);
}

struct Stopping : MinimizerObjective {
  double evaluate(double x) override {
    // The counter goes up before the throw, so the failing call is included and a count of 3
    // proves that no evaluation followed it.
    if (++calls == 3) throw MinimizerStopped();
    return x * x;
  }
  int calls = 0;
};

// The exception has to pass through both kernels to the caller. Swallowing it or trying another
// point would show as a missing throw or a higher count.
TEST(Minimizers, StopAtTheObjectivesFailure) {
  double y = 0;
  Stopping local;
  EXPECT_THROW(minimizeLocal(local, 5, 1, 1e-6, 0, 10, &y), MinimizerStopped);
  EXPECT_EQ(local.calls, 3);
  Stopping global;
  EXPECT_THROW(minimizeGlobal(global, 0, 1, 20, &y), MinimizerStopped);
  EXPECT_EQ(global.calls, 3);
}

class MinimizerScripts : public testing::Test {
 protected:
  void SetUp() override {
    scripttest::registerRuntime();
    installScriptGlobals(nullptr, nullptr, &engine);
    QScriptValue global = engine.globalObject();
    // The last number is the length that scripts see on the function, 4 and 6 here, which one of
    // the result cases reads back. It does not enforce the argument count; the functions check
    // that themselves.
    global.setProperty(QStringLiteral("simpleGlobalOptimizer"),
                       engine.newFunction(MinimizerFunctions::simpleGlobalOptimizer, 4),
                       QScriptValue::KeepExistingFlags);
    global.setProperty(QStringLiteral("simpleLocalOptimizer"),
                       engine.newFunction(MinimizerFunctions::simpleLocalOptimizer, 6),
                       QScriptValue::KeepExistingFlags);
    // The optimisers receive the objective's name as text, so these have to be globals of the
    // engine. third fails only when calls reaches exactly 3, so a counter left above that would
    // let it run without an error.
    eval(engine, QStringLiteral("var calls = 0; function sq3(x) { ++calls; return (x - 3) * (x - 3); }"
                                "function sq2(x) { ++calls; return (x - 2) * (x - 2); }"
                                "function id(x) { ++calls; return x; }"
                                "function flat(x) { ++calls; return 7; }"
                                "function third(x) { if (++calls == 3) throw new Error('third call'); return x * x; }"
                                "var notAFunction = 3;"));
  }
  QScriptEngine engine;
};

struct EvalCase {
  const char* code;
  const char* expected;
};

// A budget of 0 or -5 gives the same 20 evaluations as asking for 20. nIter has to match the real
// number of calls, and the key order of the result objects is checked too.
TEST_F(MinimizerScripts, Results) {
  const EvalCase cases[] = {
      {"calls = 0; var r = simpleGlobalOptimizer('sq3', 0, 10, 0); [r.xOpt, r.yOpt, calls].join()", "3,0,20"},
      {"calls = 0; var r = simpleGlobalOptimizer('sq3', 0, 10, 20); [r.xOpt, r.yOpt, calls].join()", "3,0,20"},
      {"calls = 0; var r = simpleGlobalOptimizer('sq3', 0, 10, 50); [r.xOpt, r.yOpt, calls].join()", "3,0,50"},
      {"calls = 0; var r = simpleGlobalOptimizer('sq3', 0, 10, -5); calls", "20"},
      {"Object.keys(simpleGlobalOptimizer('sq3', 0, 10, 20)).join()", "xOpt,yOpt"},
      {"var r = simpleLocalOptimizer('sq2', 0, 10, 5, 1, 1e-6); [Math.abs(r.xOpt - 2) < 1e-6, r.info].join()", "true,3"},
      {"calls = 0; var r = simpleLocalOptimizer('sq2', 0, 10, 5, 1, 1e-6); r.nIter == calls", "true"},
      {"var r = simpleLocalOptimizer('id', 0, 10, 5, 1, 1e-6); [r.xOpt, r.yOpt, r.info].join()", "0,0,3"},
      {"var r = simpleLocalOptimizer('flat', 0, 10, 5, 1, 1e-6); [r.xOpt, r.yOpt, r.info].join()", "5,7,1"},
      {"var r = simpleLocalOptimizer('sq2', 0, 0.1, 0.05, 1, 0.2); [r.xOpt, r.nIter, r.info].join()", "0.05,1,10"},
      {"Object.keys(simpleLocalOptimizer('sq2', 0, 0.1, 0.05, 1, 0.2)).join()", "xOpt,yOpt,nIter,info"},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 1, 0.5).info", "3"},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 2e-8, 1e-8).info", "3"},
      {"[simpleGlobalOptimizer.length, simpleLocalOptimizer.length].join()", "4,6"},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(eval(engine, QString::fromLatin1(c.code)), QString::fromLatin1(c.expected)) << c.code;
}

// Each refused call must leave calls at 0, which shows that the arguments are checked before the
// objective runs. NaN is refused in each numeric position tried here. With steps -1 and -2 the
// half-step rule holds, since -2 is below -0.5, so the minimum for the final step is what refuses
// them.
TEST_F(MinimizerScripts, ArgumentChecksThrowBeforeAnyEvaluation) {
  const QString six = QStringLiteral(
      "Not enough parameters: 6 parameters are required: the function name (as a string), minimumX, maximumX, "
      "startX, startStepX, finalStepX");
  const QString four = QStringLiteral(
      "Not enough parameters: 4 parameters are required: the function name (as a string), minimumX, maximumX, "
      "Maximum number of iteration");
  const QString notFunction = QStringLiteral("Incorrect parameter 0: Must be the name of the function to optimize");
  const QString bounds = QStringLiteral("Incorrect boundaries (parameters 1 and 2 are min and max boundaries)");
  const QString start = QStringLiteral("Incorrect startX (must be in-between the boundaries)");
  const QString half = QStringLiteral("Incorrect finalStepX: you must have finalStepX<startStepX/2");
  const QString finalMin = QStringLiteral("Incorrect finalStepX: must be >1e-8");
  const struct {
    const char* code;
    QString expected;
  } cases[] = {
      {"simpleGlobalOptimizer('sq3', 0, 10)", four},
      {"simpleLocalOptimizer('sq2', 0, 10, 5)", six},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 1)", six},
      {"simpleGlobalOptimizer('nothing', 0, 10, 20)", notFunction},
      {"simpleLocalOptimizer('notAFunction', 0, 10, 5, 1, 0.1)", notFunction},
      {"simpleGlobalOptimizer('sq3', 10, 10, 20)", bounds},
      {"simpleGlobalOptimizer('sq3', 10, 0, 20)", bounds},
      {"simpleGlobalOptimizer('sq3', NaN, 10, 20)", bounds},
      {"simpleLocalOptimizer('sq2', 0, NaN, 5, 1, 0.1)", bounds},
      {"simpleLocalOptimizer('sq2', 0, 10, 11, 1, 0.1)", start},
      {"simpleLocalOptimizer('sq2', 0, 10, -1, 1, 0.1)", start},
      {"simpleLocalOptimizer('sq2', 0, 10, NaN, 1, 0.1)", start},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 1, 0.6)", half},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 1, NaN)", half},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, NaN, 0.1)", half},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 1, 0.9e-8)", finalMin},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, -1, -2)", finalMin},
      {"simpleLocalOptimizer('sq2', 0, 10, 5, 1e-8, 1e-8)", half},
  };
  for (const auto& c : cases) {
    eval(engine, QStringLiteral("calls = 0"));
    EXPECT_EQ(thrownMessage(engine, QString::fromLatin1(c.code)), c.expected) << c.code;
    EXPECT_EQ(eval(engine, QStringLiteral("calls")), QStringLiteral("0")) << c.code;
  }
  // Both limits inclusive.
  EXPECT_EQ(thrownMessage(engine, QStringLiteral("simpleLocalOptimizer('sq2', 0, 10, 5, 1, 0.5)")), QString());
  // Meets both limits at once: half of 2e-8 is 1e-8, which is also the smallest final step
  // accepted.
  EXPECT_EQ(thrownMessage(engine, QStringLiteral("simpleLocalOptimizer('sq2', 0, 10, 5, 2e-8, 1e-8)")), QString());
}

TEST_F(MinimizerScripts, AThrowingObjectiveStopsTheSearchAndTheScriptCatchesItsError) {
  for (const char* call : {"simpleLocalOptimizer('third', 0, 10, 5, 1, 1e-6)", "simpleGlobalOptimizer('third', 0, 10, 20)"}) {
    eval(engine, QStringLiteral("calls = 0"));
    // The script's own error message has to come out, not one made by the optimiser.
    EXPECT_EQ(thrownMessage(engine, QString::fromLatin1(call)), QStringLiteral("third call")) << call;
    EXPECT_EQ(eval(engine, QStringLiteral("calls")), QStringLiteral("3")) << call;
    // A caught error must leave no exception pending in the engine.
    EXPECT_FALSE(engine.hasUncaughtException());
    // Uncaught, the error reaches the evaluation that made the call.
    eval(engine, QStringLiteral("calls = 0"));
    // The counter was set back to 0 just before; otherwise third would go on from 4, not throw,
    // and the search would finish normally.
    EXPECT_EQ(eval(engine, QString::fromLatin1(call)), QStringLiteral("EXCEPTION: Error: third call")) << call;
  }
}

}  // namespace
