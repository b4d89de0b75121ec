/*
 * Turns the texts of graph parameters into values and file paths by evaluating script expressions
 * and placing graph-relative paths under the graph's folder. For file names the script runs first
 * and the path rule second, so a script may itself return a ":/" path. An engine is filled in a
 * set order: built-in globals first, the global variables later, and a variable gives way to a
 * name that is already there. A failing script does not throw; its error comes back as the text,
 * with a flag for callers that ask. If no engine can be made, the run state also becomes Error.
 */
#include "engine/core/Expansion.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QScriptEngine>
#include <QScriptValue>
#include <QVector>

#include <algorithm>
#include <memory>

#include "engine/core/ActionItem.h"
#include "engine/core/GlobalParameters.h"
#include "engine/core/ScriptEngineMaker.h"
#include "engine/core/ScriptGlobals.h"

// For "/data/g/a.graph" this is "/data/g", without a closing slash. A graph in the root folder
// gives "/", the one case where a slash ends the result, so code that joins paths has to allow for
// it.
QString graphFolder(const QString& graphFile) { return QFileInfo(graphFile).absolutePath(); }

bool isGraphRelative(const QString& text) {
  return text.startsWith(QLatin1String(":/")) || text.startsWith(QLatin1String(":\\"));
}

// The leading ">" is cut off here, so the caller must have checked that it is there. "L" and 1 are
// the program name and first line number that a backtrace shows.
QString evaluateInEngine(QScriptEngine* engine, const QString& expression, bool* failed) {
  const QScriptValue value = engine->evaluate(expression.mid(1), QStringLiteral("L"), 1);
  if (failed) *failed = engine->hasUncaughtException();
  if (engine->hasUncaughtException()) {
    // Backtrace and exception are read before clearExceptions(), which discards both; clearing
    // leaves the engine usable for another evaluation.
    const QString backtrace = engine->uncaughtExceptionBacktrace().join(QLatin1Char('\n'));
    const QString error = engine->uncaughtException().toString();
    engine->clearExceptions();
    return QLatin1Char('\n') + error + QLatin1Char('\n') + backtrace + QLatin1Char('\n');
  }
  return value.toString();
}

QString refusedExpression(GlobalParameters* gp) {
  // The run cannot go on with a value it could not compute.
  if (gp) gp->runningState.store(GlobalParameters::Error);
  // Has the shape of an evaluation error with an empty backtrace: line end, message, line end,
  // nothing, line end. Callers can treat both alike.
  return QLatin1Char('\n') + scriptEngineRefusal() + QStringLiteral("\n\n");
}

QString evaluateExpression(const ActionItem* action, GlobalParameters* gp, const QString& text, bool* failed) {
  // Cleared before the first return, so a plain text reports no failure even if the caller's flag
  // was set earlier.
  if (failed) *failed = false;
  if (!text.startsWith(QLatin1Char('>'))) return text;
  const std::unique_ptr<QScriptEngine> engine = makeScriptEngine();
  if (!engine) {
    if (failed) *failed = true;
    return refusedExpression(gp);
  }
  GlobalParameters::globalSetupEngine(action, gp, engine.get());
  // Must follow globalSetupEngine(): variables skip names that already exist, so a variable called
  // "tempDir" cannot hide the built-in one.
  if (gp) gp->globalSetupEngine2(engine.get());
  return evaluateInEngine(engine.get(), text, failed);
}

namespace {

// Graphs written on Windows use ":\" and "\" inside such paths.
QString withSlashes(const QString& path) {
  // Only a text that starts with ":\" is converted, so ":\in\a.csv" becomes ":/in/a.csv". In
  // ":/in\a.csv" the backslash stays, since it is a legal file name character on some systems.
  if (!path.startsWith(QLatin1String(":\\"))) return path;
  QString result = path;
  result.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return result;
}

QString resolveGraphRelative(const GlobalParameters* gp, const QString& text) {
  if (!gp || !gp->graphRelativePaths || !isGraphRelative(text)) return text;
  const QString path = withSlashes(text);
  const QString g = graphFolder(gp->graphFile);
  // With the folder "/data/g", ":/in/a.csv" loses its colon and gives "/data/g/in/a.csv". With the
  // root folder "/" the slash is dropped as well, giving "/in/a.csv" and not "//in/a.csv".
  return g.endsWith(QLatin1Char('/')) ? g + path.mid(2) : g + path.mid(1);
}

}  // namespace

// An error text passes the path rule unchanged because it starts with a line end, not with ":/".
QString expandFilePath(const ActionItem* action, GlobalParameters* gp, const QString& text, bool* failed) {
  return resolveGraphRelative(gp, evaluateExpression(action, gp, text, failed));
}

QString expandDataPath(const GlobalParameters* gp, const QString& text) { return resolveGraphRelative(gp, text); }

QString expandOutputFilePath(const ActionItem* action, GlobalParameters* gp, const QString& text,
                             const QString& splitValue, bool* failedOut) {
  if (failedOut) *failedOut = false;
  QString result = text;
  // Only a script can use splitValue; a plain name is returned without it, and the caller has to
  // place the value itself.
  if (text.startsWith(QLatin1Char('>'))) {
    const std::unique_ptr<QScriptEngine> engine = makeScriptEngine();
    if (!engine) {
      if (failedOut) *failedOut = true;
      return refusedExpression(gp);
    }
    GlobalParameters::globalSetupEngine(action, gp, engine.get());
    // The value enters the engine as a string object and is never parsed, so a split value such as
    // ">1+1" stays those four characters.
    engine->globalObject().setProperty(QStringLiteral("SplitVal"), QScriptValue(engine.get(), splitValue),
                                       QScriptValue::KeepExistingFlags);
    if (gp) gp->globalSetupEngine2(engine.get());
    bool failed = false;
    result = evaluateInEngine(engine.get(), text, &failed);
    if (failedOut) *failedOut = failed;
    // Returned before the path rule, so the caller receives the error text exactly as it was
    // built.
    if (failed) return result;
  }
  if (gp && gp->graphRelativePaths && isGraphRelative(result))
    result = graphFolder(gp->graphFile) + withSlashes(result).mid(1);
  return result;
}

// "out/a.csv" has its last dot at 5 and its slash at 3, so the answer is 5. In "v1.2/out" the dot
// at 2 lies before the slash at 4 and belongs to a folder, so the answer is the length, 8. A name
// with neither also gives its length, because -1 is not greater than -1.
int splitInsertionPoint(const QString& name) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  return dot > slash ? dot : name.size();
}

// Only the exact text ".." is refused for its dots; "a..b" passes, and so does an empty value.
bool splitValueIsSafe(const QString& splitValue) {
  return !splitValue.contains(QLatin1Char('/')) && !splitValue.contains(QLatin1Char('\\')) &&
         !splitValue.contains(QChar(0)) && splitValue != QLatin1String("..");
}

void GlobalParameters::globalSetupEngine(const ActionItem* action, const GlobalParameters* gp,
                                         QScriptEngine* engine) {
  installScriptGlobals(action, gp, engine);
  // "tempDir" is computed once, while the engine is set up. workingDir() may run a script of its
  // own for it, in a separate engine.
  if (gp)
    engine->globalObject().setProperty(QStringLiteral("tempDir"), QScriptValue(engine, gp->workingDir()),
                                       QScriptValue::KeepExistingFlags);
}

void GlobalParameters::globalSetupEngine2(QScriptEngine* engine) const {
  // Bind from a snapshot: looking a name up may run a getter bound earlier in this loop,
  // which takes the variables' lock itself.
  QVector<GlobalVariable*> variables;
  {
    QMutexLocker lock(&variablesMutex());
    // The snapshot copies pointers, not variables, so the variables must stay alive until the
    // engine is gone; each accessor bound below also keeps such a pointer.
    variables = globalVariables.toVector();
  }
  QScriptValue global = engine->globalObject();
  for (GlobalVariable* v : variables) {
    if (global.property(v->name).isValid()) continue;
    QScriptValue accessor = engine->newFunction(globalVariableAccessor, 0);
    accessor.setData(engine->toScriptValue(static_cast<void*>(v)));
    // One native function serves as both getter and setter, so a script reads and writes the live
    // variable and not a copy made at setup.
    global.setProperty(v->name, accessor, QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
  }
}

QString GlobalParameters::expandString2(const QString& text) const {
  // The const is cast away because a refused expression stores Error in the run state.
  return evaluateExpression(nullptr, const_cast<GlobalParameters*>(this), text);
}

QString GlobalParameters::expandStringSQL(const QString& version, const QString& dbName,
                                          const QString& schemaName, const QString& text) const {
  if (!text.startsWith(QLatin1Char('>'))) return text;
  const std::unique_ptr<QScriptEngine> engine = makeScriptEngine();
  if (!engine) return refusedExpression(const_cast<GlobalParameters*>(this));
  globalSetupEngine(nullptr, this, engine.get());
  globalSetupEngine2(engine.get());
  QScriptValue global = engine->globalObject();
  global.setProperty(QStringLiteral("version"), QScriptValue(engine.get(), version), QScriptValue::KeepExistingFlags);
  global.setProperty(QStringLiteral("dbName"), QScriptValue(engine.get(), dbName), QScriptValue::KeepExistingFlags);
  global.setProperty(QStringLiteral("schemaName"), QScriptValue(engine.get(), schemaName),
                     QScriptValue::KeepExistingFlags);
  return evaluateInEngine(engine.get(), text);
}

// Gives no failure flag: a failed script shows only in the returned text, which then starts with a
// line end.
QString ActionItem::expandString(const QString& text) const { return evaluateExpression(this, gp, text); }

QString ActionItem::expandFile(const QString& text, bool* failed) const { return expandFilePath(this, gp, text, failed); }

QString ActionItem::expandOutputFile(const QString& text, const QString& splitValue, bool* failed) const {
  return expandOutputFilePath(this, gp, text, splitValue, failed);
}

QString ActionItem::expandDataFile(const QString& path) const { return expandDataPath(gp, path); }
