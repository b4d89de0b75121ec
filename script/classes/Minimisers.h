#pragma once
// One-dimensional minimisers of Generic engines: simpleGlobalOptimizer spends a fixed budget of
// evaluations sampling and bisecting the most promising interval; simpleLocalOptimizer brackets
// a minimum from a start point and converges by Brent's method. The kernels are plain C++ over
// MinimizerObjective; their source is built without contracted floating-point operations, so a
// result is bit for bit the same on every compiler.

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

#include <cstdint>

class MinimizerObjective {
 public:
  virtual ~MinimizerObjective() = default;
  // May throw MinimizerStopped to end the search.
  virtual double evaluate(double x) = 0;

  int32_t evaluationCount = 0;  // written by minimizeLocal
  int32_t outcomeCode = 0;      // written by minimizeLocal: 10, 1, 3 or 8
};

// Thrown by an objective whose evaluation failed; the kernels stop at once.
struct MinimizerStopped {};

// Outcome codes of minimizeLocal.
enum MinimizerOutcome : int32_t {
  MinimizerStartTooNarrow = 10,
  MinimizerFlat = 1,
  MinimizerConverged = 3,
  MinimizerEvaluationLimit = 8
};

// n >= 20 evaluations of f over [lo, hi] (fewer only when no interval is worth refining);
// returns xOpt and sets *yOpt. Throws std::bad_alloc when the 2·n points cannot be allocated.
double minimizeGlobal(MinimizerObjective& f, double lo, double hi, int32_t n, double* yOpt);

// The abscissa of the vertex of the parabola through the three points.
double parabolicStep(double a, double fa, double b, double fb, double c, double fc);

// From startX with the first step startStepX down to finalStepX, every trial inside [lo, hi];
// returns xOpt, sets *yOpt and f's evaluation count and outcome code.
double minimizeLocal(MinimizerObjective& f, double startX, double startStepX, double finalStepX, double lo,
                     double hi, double* yOpt);

// Calls a script function of the engine with the global object as `this`; an uncaught exception
// after the call stops the search (it stays pending for the caller to pass on).
class ScriptFunctionObjective : public MinimizerObjective {
 public:
  ScriptFunctionObjective(const QScriptValue& function, QScriptEngine* engine)
      : function_(function), engine_(engine) {}
  double evaluate(double x) override;

 private:
  QScriptValue function_;
  QScriptEngine* engine_;
};

// The script globals of Generic engines (declared lengths 4 and 6).
namespace MinimizerFunctions {
QScriptValue simpleGlobalOptimizer(QScriptContext* context, QScriptEngine* engine);
QScriptValue simpleLocalOptimizer(QScriptContext* context, QScriptEngine* engine);
}  // namespace MinimizerFunctions
