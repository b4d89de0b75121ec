/*
 * Searches for the minimum of a function of one variable, either by repeatedly halving intervals
 * of a sampled range or by a local descent that ends in Brent's method. The script functions
 * validate their arguments, wrap the named script function in an objective and run a kernel on it.
 * The local search keeps its bracket and evaluation count in one LocalSearch object, whose steps
 * must run in the order used by minimizeLocal, since each relies on the points and values left by
 * the one before. A failing script function leaves the kernel as a C++ exception, which is caught
 * before control returns to the engine.
 */
#include "script/classes/Minimisers.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// The golden ratio, used as the growth factor when an interval is widened.
const double kGold = 1.618034;

}  // namespace

// X stays sorted, with Y[i] the value at X[i] and bestIndex pointing at the lowest value. Eleven
// equally spaced samples come first, then one midpoint per round until n points are used. The
// block is freed even when evaluate throws.
double minimizeGlobal(MinimizerObjective& f, double lo, double hi, int32_t n, double* yOpt) {
  assert(n >= 20);
  // X and Y in one block.
  std::unique_ptr<double[]> block(new (std::nothrow) double[2 * size_t(n)]);
  if (!block) throw std::bad_alloc();
  double* X = block.get();
  double* Y = X + n;

  const double h = (hi - lo) / 10;
  X[0] = lo;
  Y[0] = f.evaluate(lo);
  double best = Y[0];
  int32_t bestIndex = 0;
  for (int32_t i = 1; i <= 10; ++i) {
    // The last sample is hi itself, so rounding in lo + i * h cannot miss the bound.
    X[i] = i < 10 ? lo + i * h : hi;
    Y[i] = f.evaluate(X[i]);
    if (Y[i] < best) {
      best = Y[i];
      bestIndex = i;
    }
  }
  int32_t count = 11;
  while (count < n) {
    // The smallest score wins; from the right with a strict comparison, so the rightmost of
    // equal scores, and never a NaN or one at the ceiling.
    double chosen = 1e300;
    int32_t left = -1;
    for (int32_t j = count - 2; j >= 0; --j) {
      const double A = Y[j] - best + 1e6;
      const double D = Y[j + 1] - Y[j];
      const double W = X[j + 1] - X[j];
      // The square of the width divides the score, so wide intervals are favoured. With both end
      // values equal to best, A is 1e6 and D is 0: a width of 2 scores 2e6 and a width of 1 scores
      // 8e6, so the wider one is halved first.
      const double score = (4 * std::sqrt(A * A - A * D) + 4 * A - 2 * D) / (W * W);
      if (score < chosen) {
        chosen = score;
        left = j;
      }
    }
    // No interval worth refining: keep the best point found so far.
    if (left < 0) break;
    assert(left + 1 < count && count < n);
    const double x = (X[left] + X[left + 1]) * 0.5;
    const double y = f.evaluate(x);
    const int32_t at = left + 1;
    // Opens a gap at index at. With count = 11 and left = 9, one element moves from 10 to 11; the
    // loop condition count < n guarantees the room.
    std::memmove(X + at + 1, X + at, sizeof(double) * size_t(count - at));
    std::memmove(Y + at + 1, Y + at, sizeof(double) * size_t(count - at));
    X[at] = x;
    Y[at] = y;
    ++count;
    if (y < best) {
      best = y;
      bestIndex = at;
    } else if (bestIndex >= at) {
      ++bestIndex;
    }
  }
  *yOpt = best;
  return X[bestIndex];
}

// For (x - 2)^2 at 0, 1 and 3 the values are 4, 1 and 1: r = 0, q = 6, and the result is 1 + 12 /
// 12 = 2.
double parabolicStep(double a, double fa, double b, double fb, double c, double fc) {
  const double r = (b - a) * (fb - fc);
  const double q = (b - c) * (fb - fa);
  const double den = q - r;
  // Points on a straight line give den = 0. The floor turns that into a very long step instead of
  // a division by zero, and bracket() then cuts it at its own limit.
  double m = std::fabs(den) > 1e-20 ? std::fabs(den) : 1e-20;
  if (den < 0) m = -m;
  return b - ((b - c) * q - (b - a) * r) / (2 * m);
}

namespace {

// One run of minimizeLocal, step by step. Each step that ends the search records its outcome
// and answers true; the bracket (a, b, c) and its values pass from one step to the next.
struct LocalSearch {
  LocalSearch(MinimizerObjective& objective, double lower, double upper) : f(objective), lo(lower), hi(upper) {
    f.evaluationCount = 0;
    f.outcomeCode = MinimizerStartTooNarrow;
  }

  // 1 to 3: the start interval of width s around x0, inside the bounds, and its ends.
  bool startInterval(double x0, double s, double e);
  // 4: a flat start widens both ends until the value changes.
  bool widenFlatStart(double x0);
  // 5: bracketing, downhill from the higher end by golden and parabolic steps.
  void bracket();
  // 6: the values still fall towards c, which then lies on a bound.
  bool approachBound();
  // 7: Brent's method on the bracket.
  bool brent();

  double F(double x) {
    // Counted before the call, so an evaluation that throws is included.
    ++n;
    f.evaluationCount = n;
    return f.evaluate(x);
  }
  // Returns the bound itself when v lies beyond it, so the callers can detect a blocked step by
  // exact equality.
  double clamp(double v) const {
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return v;
  }
  bool finish(int32_t outcome, double x, double y) {
    f.evaluationCount = n;
    f.outcomeCode = outcome;
    xOpt = x;
    yOpt = y;
    return true;
  }

  MinimizerObjective& f;
  const double lo;
  const double hi;
  int32_t n = 0;
  double tol = 0;
  double a = 0, b = 0, c = 0;
  double fa = 0, fb = 0, fc = 0;
  double xOpt = 0, yOpt = 0;
};

// With x0 = 0.5, s = 10 and bounds 0 and 1, the ends -4.5 and 5.5 are cut to 0 and 1. A final step
// e of 4 exceeds that width of 1, so the search ends after a single evaluation at x0.
bool LocalSearch::startInterval(double x0, double s, double e) {
  const double h = s / 2;
  a = x0 - h;
  if (lo > a) a = lo;
  b = x0 + h;
  if (b > hi) b = hi;
  if (e > b - a) {
    const double y = F(x0);
    return finish(MinimizerStartTooNarrow, x0, y);
  }
  tol = e / 2;
  fb = F(b);
  fa = F(a);
  return false;
}

// Each end moves away from x0 by 1.618034 times its distance: with x0 = 0, b goes from 1 to
// 2.618034. The ends take turns, and the search ends as flat once both stand on their bounds with
// equal values.
bool LocalSearch::widenFlatStart(double x0) {
  if (fa != fb) return false;
  const double flat = fb;
  for (;;) {
    if (b == hi && a == lo) return finish(MinimizerFlat, x0, fa);
    if (b != hi) {
      b = b + kGold * (b - x0);
      if (!(hi > b)) b = hi;
      fb = F(b);
      if (fb != fa) break;
    }
    if (a != lo) {
      a = a + kGold * (a - x0);
      if (!(a > lo)) a = lo;
      fa = F(a);
      if (fb != fa) break;
    }
  }
  // If fa is still the flat value, the last move of b found the change. Then a goes to where b
  // stood before that move (x0 = 0 and b = 2.618034 give a = 1), or nearer to x0 if the bound cut
  // the move short, and fa needs no new evaluation.
  if (fa == flat)
    a = (kGold * x0 + b) / 2.618034;
  else
    b = (kGold * x0 - a) / 0.618034;
  return false;
}

void LocalSearch::bracket() {
  // After the swap, going from a to b is downhill, so a may be the larger abscissa. The tests
  // below therefore use products of differences, which work in both directions.
  if (fb > fa) {
    std::swap(a, b);
    std::swap(fa, fb);
  }
  c = clamp(b + kGold * (b - a));
  // b already stands on a bound, so there is nothing beyond it to try.
  if (c == b) {
    fc = fb;
    return;
  }
  fc = F(c);
  while (fb >= fc) {
    double u;
    double fu;
    if (fb == fc) {
      u = clamp(c + kGold * (c - b));
      if (u == c) return;
      fu = F(u);
    } else {
      u = parabolicStep(a, fa, b, fb, c, fc);
      // A parabolic jump may reach at most 40 times the span from b to c: b = 1 and c = 2 allow
      // 41, or less if a bound is nearer.
      const double ulim = clamp(b + 40 * (c - b));
      // The vertex lies between b and c. It closes the bracket if its value is below fc or above
      // fb; otherwise it is dropped for a golden step beyond c.
      if ((b - u) * (u - c) > 0) {
        fu = F(u);
        if (fu < fc) {
          // fa is not updated on this return because the later steps do not read it.
          a = b;
          b = u;
          fb = fu;
          return;
        }
        if (fu > fb) {
          c = u;
          fc = fu;
          return;
        }
        u = clamp(c + kGold * (c - b));
        if (u == c) return;
        fu = F(u);
      } else if ((c - u) * (u - ulim) > 0) {
        fu = F(u);
        if (fu < fc) {
          // The values still fall at u, so the search goes one step further. With b = 1, c = 2 and
          // u = 4, u2 is about 6.854, and the shift at the end of the loop leaves a = 2, b = 4 and
          // c = 6.854.
          const double u2 = clamp(c + kGold * (u - b));
          if (u2 == c) return;
          b = c;
          fb = fc;
          c = u;
          fc = fu;
          u = u2;
          fu = F(u2);
        }
      } else if ((u - ulim) * (ulim - c) >= 0) {
        // c is on a bound, so the search stops here with fb still above fc, the case
        // approachBound() takes over.
        if (ulim == c) return;
        u = ulim;
        fu = F(u);
      } else {
        u = clamp(c + kGold * (c - b));
        if (u == c) return;
        fu = F(u);
      }
    }
    a = b;
    b = c;
    c = u;
    fa = fb;
    fb = fc;
    fc = fu;
  }
}

// Tests points ever closer to c, at a twentieth of the previous distance: 100 becomes 5, then
// 0.25. Beyond a distance of 400 the square root is the shorter step, so 900 becomes 30 rather
// than 45.
bool LocalSearch::approachBound() {
  if (!(fb > fc)) return false;
  a = b;
  for (;;) {
    const double d = std::fabs(b - c);
    double step = 0.05 * d;
    if (0.05 * d > std::sqrt(d)) step = std::sqrt(d);
    b = b > c ? c + step : c - step;
    fb = F(b);
    // A value no higher than fc lies inside, so a, b and c now bracket a minimum for brent().
    if (!(fb > fc)) return false;
    a = b;
    const double limit = 2 * (1e-8 * std::fabs(b) + 1e-10) - 0.5 * std::fabs(c - b);
    if ((tol > limit ? tol : limit) > std::fabs(c - b)) return finish(MinimizerConverged, c, fc);
  }
}

// x is the best point so far, w and v are earlier good points for the parabola, and lo2 and hi2
// enclose the minimum. They are sorted first because a and c can come in either order.
bool LocalSearch::brent() {
  double lo2 = a < c ? a : c;
  double hi2 = a < c ? c : a;
  double x = b, w = b, v = b;
  double fx = fb, fw = fb, fv = fb;
  double ee = 0;
  double d = 0;
  // n includes the evaluations of the earlier steps, so the limit applies to the whole search.
  if (n >= 10000) return finish(MinimizerEvaluationLimit, x, fx);
  for (;;) {
    const double xm = (lo2 + hi2) / 2;
    const double tol1 = 1e-8 * std::fabs(x) + 1e-10;
    const double tol2 = 2 * tol1;
    // Stops when both ends are within tol2 of x, or when the bracket is narrower than tol, half
    // the final step: a final step of 0.01 stops below a width of 0.005.
    if (std::fabs(x - xm) <= tol2 - (hi2 - lo2) / 2 || tol > hi2 - lo2) return finish(MinimizerConverged, x, fx);
    bool golden = true;
    // ee is the step before last. It starts at 0, so the first pass is a golden one.
    if (std::fabs(ee) > tol1) {
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) p = -p;
      q = std::fabs(q);
      const double etemp = ee;
      ee = d;
      // The parabola is used only if its step is under half the step before last and lands inside
      // the bracket. q = 0 fails the first test, so p / q cannot divide by zero.
      if (!(std::fabs(p) >= std::fabs(q * etemp / 2) || p <= q * (lo2 - x) || p >= q * (hi2 - x))) {
        golden = false;
        d = p / q;
        const double u = x + d;
        if (u - lo2 < tol2 || hi2 - u < tol2) d = xm - x >= 0 ? tol1 : -tol1;
      }
    }
    if (golden) {
      // The golden step enters the larger part: with ends 0 and 10 and x = 6, ee is -6 and the
      // trial point is about 3.71.
      ee = x >= xm ? lo2 - x : hi2 - x;
      d = 0.381966 * ee;
    }
    // A move shorter than tol1 is lengthened to it, since points closer together would tell
    // rounding errors apart rather than values.
    double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0 ? tol1 : -tol1);
    u = clamp(u);
    const double fu = F(u);
    // The worse of u and x becomes an end of the bracket. With x = 6 and u = 3.71, a lower or
    // equal value at u makes 6 the upper end, a higher one makes 3.71 the lower end.
    if (fu <= fx) {
      if (u >= x)
        lo2 = x;
      else
        hi2 = x;
      v = w;
      w = x;
      x = u;
      fv = fw;
      fw = fx;
      fx = fu;
    } else {
      if (u < x)
        lo2 = u;
      else
        hi2 = u;
      // w and v start as copies of x, so a worse point may still replace them while they are
      // duplicates.
      if (fu <= fw || w == x) {
        v = w;
        w = u;
        fv = fw;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
    if (n >= 10000) return finish(MinimizerEvaluationLimit, x, fx);
  }
}

}  // namespace

double minimizeLocal(MinimizerObjective& f, double x0, double s, double e, double lo, double hi, double* yOpt) {
  LocalSearch search(f, lo, hi);
  // A step that answers true has already recorded its result, so the remaining steps are skipped.
  if (!search.startInterval(x0, s, e) && !search.widenFlatStart(x0)) {
    search.bracket();
    if (!search.approachBound()) search.brent();
  }
  *yOpt = search.yOpt;
  return search.xOpt;
}

double ScriptFunctionObjective::evaluate(double x) {
  QScriptValue arguments = engine_->newArray(1);
  arguments.setProperty(0, QScriptValue(engine_, x));
  // The one-element array is the argument list, so the function receives x as its first argument.
  // A function that returns nothing yields NaN.
  const QScriptValue result = function_.call(engine_->globalObject(), arguments);
  if (engine_->hasUncaughtException()) throw MinimizerStopped();
  const double y = result.toNumber();
  // ToNumber of an object may run its valueOf.
  if (engine_->hasUncaughtException()) throw MinimizerStopped();
  return y;
}

namespace MinimizerFunctions {

namespace {

QScriptValue thrown(QScriptContext* context, QScriptEngine* engine, const QString& message) {
  context->throwError(message);
  return engine->undefinedValue();
}

// The function the first argument names on the global object; invalid after a thrown message.
QScriptValue namedFunction(QScriptContext* context, QScriptEngine* engine) {
  // The name is looked up on the global object, so a function local to another function is not
  // found.
  const QScriptValue function = engine->globalObject().property(context->argument(0).toString());
  if (!function.isFunction()) {
    context->throwError(QStringLiteral("Incorrect parameter 0: Must be the name of the function to optimize"));
    return QScriptValue();
  }
  return function;
}

bool boundsRefused(QScriptContext* context, double lo, double hi) {
  // Negated, so that NaN bounds are refused too.
  if (lo < hi) return false;
  context->throwError(QStringLiteral("Incorrect boundaries (parameters 1 and 2 are min and max boundaries)"));
  return true;
}

// The exception the objective left pending, passed on to the calling script.
QScriptValue passOnException(QScriptContext* context, QScriptEngine* engine) {
  return context->throwValue(engine->uncaughtException());
}

}  // namespace

QScriptValue simpleGlobalOptimizer(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 4)
    return thrown(context, engine,
                  QStringLiteral("Not enough parameters: 4 parameters are required: the function name (as a string), "
                                 "minimumX, maximumX, Maximum number of iteration"));
  const QScriptValue function = namedFunction(context, engine);
  if (!function.isValid()) return engine->undefinedValue();
  const double lo = context->argument(1).toNumber();
  const double hi = context->argument(2).toNumber();
  if (boundsRefused(context, lo, hi)) return engine->undefinedValue();
  int32_t n = context->argument(3).toInt32();
  // Keeps the precondition of minimizeGlobal; a count that is not a number becomes 0 and so also
  // 20.
  if (n < 20) n = 20;

  ScriptFunctionObjective objective(function, engine);
  double x = 0;
  double y = 0;
  try {
    x = minimizeGlobal(objective, lo, hi, n, &y);
  } catch (const MinimizerStopped&) {
    return passOnException(context, engine);
  } catch (const std::bad_alloc&) {
    return thrown(context, engine, QStringLiteral("Not enough memory for %1 iterations").arg(n));
  }
  QScriptValue result = engine->newObject();
  result.setProperty(QStringLiteral("xOpt"), QScriptValue(engine, x), QScriptValue::KeepExistingFlags);
  result.setProperty(QStringLiteral("yOpt"), QScriptValue(engine, y), QScriptValue::KeepExistingFlags);
  return result;
}

QScriptValue simpleLocalOptimizer(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 6)
    return thrown(context, engine,
                  QStringLiteral("Not enough parameters: 6 parameters are required: the function name (as a string), "
                                 "minimumX, maximumX, startX, startStepX, finalStepX"));
  const QScriptValue function = namedFunction(context, engine);
  if (!function.isValid()) return engine->undefinedValue();
  const double lo = context->argument(1).toNumber();
  const double hi = context->argument(2).toNumber();
  if (boundsRefused(context, lo, hi)) return engine->undefinedValue();
  const double startX = context->argument(3).toNumber();
  // A start on either bound is accepted; NaN is refused.
  if (!(startX >= lo && startX <= hi))
    return thrown(context, engine, QStringLiteral("Incorrect startX (must be in-between the boundaries)"));
  const double startStep = context->argument(4).toNumber();
  const double finalStep = context->argument(5).toNumber();
  // Inclusive limits; negated so that a NaN step is refused.
  if (!(finalStep <= startStep / 2))
    return thrown(context, engine, QStringLiteral("Incorrect finalStepX: you must have finalStepX<startStepX/2"));
  if (!(finalStep >= 1e-8)) return thrown(context, engine, QStringLiteral("Incorrect finalStepX: must be >1e-8"));
  if (!(startStep >= 1e-8)) return thrown(context, engine, QStringLiteral("Incorrect startStepX: must be >1e-8"));

  ScriptFunctionObjective objective(function, engine);
  double x = 0;
  double y = 0;
  try {
    x = minimizeLocal(objective, startX, startStep, finalStep, lo, hi, &y);
  } catch (const MinimizerStopped&) {
    return passOnException(context, engine);
  }
  QScriptValue result = engine->newObject();
  const auto flags = QScriptValue::KeepExistingFlags;
  result.setProperty(QStringLiteral("xOpt"), QScriptValue(engine, x), flags);
  result.setProperty(QStringLiteral("yOpt"), QScriptValue(engine, y), flags);
  // Both fields were written by minimizeLocal on the objective, so they are read after it has
  // returned.
  result.setProperty(QStringLiteral("nIter"), QScriptValue(engine, objective.evaluationCount), flags);
  result.setProperty(QStringLiteral("info"), QScriptValue(engine, objective.outcomeCode), flags);
  return result;
}

}  // namespace MinimizerFunctions
