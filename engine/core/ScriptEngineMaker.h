#pragma once
// Every script engine of the process is made here: the Generic actions' engines, the engines
// of ">" expressions and of the working-folder setting. Making the first engine reserves 2 GiB
// of address space for the script runtime's code; when the reservation fails the runtime
// crashes, so before the first engine is made the limits of the process ("ulimit -v",
// "ulimit -d") are checked against it, and an engine that cannot be made is refused instead.
// The first refusal is logged; the caller fails whatever needed the engine.

#include <QScriptEngine>
#include <QString>

#include <memory>

// The reason no engine can be made now (the text that is logged), or an empty text. Empty
// for good once an engine has been made.
QString scriptEngineRefusal();

// True once some engine was refused in this process: the run cannot end well.
bool scriptEngineWasRefused();

// Records that an engine exists: the reservation has been made.
void noteScriptEngineMade();

// Logs the refusal the first time one happens and records it.
void reportScriptEngineRefusal(const QString& refusal);

// A new engine of class Engine (QScriptEngine or a class derived from it), or null when the
// address space cannot hold it; the refusal has then been logged.
template <class Engine = QScriptEngine>
std::unique_ptr<Engine> makeScriptEngine() {
  const QString refusal = scriptEngineRefusal();
  if (!refusal.isEmpty()) {
    reportScriptEngineRefusal(refusal);
    return nullptr;
  }
  std::unique_ptr<Engine> engine(new Engine());
  noteScriptEngineMade();
  return engine;
}
