#pragma once
// The ProcessRunner class of Generic scripts: jobs added by addJob / addTarvelinJob, runs by
// run, runImmediate and runTarvelin, and the PR_* constants, set on the global object by the
// first construction. The constructor carries its Generic action as its data.

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>

namespace ProcessRunnerFunctions {
// ProcessRunner(retry count = 5, maximum delay = 1000); declared length 1.
QScriptValue processRunner(QScriptContext* context, QScriptEngine* engine);
}  // namespace ProcessRunnerFunctions
