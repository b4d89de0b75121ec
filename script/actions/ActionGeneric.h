#pragma once
// ActionGeneric ("Generic"): the JavaScript action of a graph. Its script defines init, called
// once before the first row, and run, called on every pull; through the Generic functions the
// script reads the rows of the input pins, builds rows on the output pins (ScriptOutputPin) and
// ends them with writeEOL. Eight cast options decide what a value that does not fit a key or
// float column becomes; libs names the plug-in modules the script needs (loaded by the factory).
//
// Ownership. The action owns its engine (made at the first pull, deleted by close), its output
// pins and its semaphore. Rows handed to the pins point into the pins' arenas.
//
// Threads. The engine, the pins and the rows are used only by the thread that pulls from the
// action; a partition copy has its own engine. wakeAll may be called from any thread.

#include <QMetaType>
#include <QScriptEngine>
#include <QScriptString>
#include <QScriptValue>
#include <QSemaphore>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>

#include "script/actions/ActionScript.h"
#include "script/rows/ScriptRows.h"

class ActionGeneric;
class ScriptOutputPin;

// The engine class of script actions.
class ActionScriptEngine : public QScriptEngine {
 public:
  ActionScriptEngine() = default;
  ~ActionScriptEngine() override = default;
};

// The engine of one script action, with the action that owns it and its id (the script's name
// in messages).
class ScriptEngineHolder {
 public:
  ScriptEngineHolder(ActionItem* ownerAction, const QString& ownerName) : owner(ownerAction), name(ownerName) {}
  virtual ~ScriptEngineHolder();
  ScriptEngineHolder(const ScriptEngineHolder&) = delete;
  ScriptEngineHolder& operator=(const ScriptEngineHolder&) = delete;

  virtual void setupEngine(QScriptEngine* engine) = 0;
  // Deletes the engine held, makes a new one, sets it up and keeps it.
  QScriptEngine* newEngine();
  void deleteEngine();

  QScriptEngine* engine = nullptr;  // owned
  ActionItem* owner;                // not owned
  QString name;
};

class GenericEngineHolder : public ScriptEngineHolder {
 public:
  using ScriptEngineHolder::ScriptEngineHolder;
  void setupEngine(QScriptEngine* engine) override;
};

class ActionGeneric : public ActionScript {
 public:
  // Reads the definition (ActionScript), then the attributes of ownAttributes().
  ActionGeneric(XMLNode element, int scriptKind, GlobalParameters* gp);
  ~ActionGeneric() override;

  // The attributes of the Generic action itself, in save order: they go into the extra-attribute
  // text, before those of the definition.
  static const AttributeTable& ownAttributes();
  // Every attribute of the element: ownAttributes(), then ActionScript::attributeTable().
  static const AttributeTable& attributeTable();

  const char* getTypeName() const override { return ActionTypeNames::name(ActionType::JavaScript); }
  void save(QString& out, const QString& extraAttributes) override;
  char init() override;
  char close() override;
  void resetStepFunction() override;
  void wakeAll() override;
  char canRunInParallel(const QString& partitionColumn, bool* ok) override;
  char fullTableRequiredToComputeMetas(int inputPin, bool* full) override;
  ActionItem* createFromXML(XMLNode element, GlobalParameters* gp, int scriptKind) override;
  void resetParameters() override {}

  // The set-up of every engine that runs the script: the global functions, then the Generic
  // functions bound to action.
  static void registerGenericFunctions(ActionGeneric* action, QScriptEngine* engine);
  // The step function: init and run on the first pull, run on every later one.
  static bool runScriptStep(ActionItem* action);

  // The output pin under construction; null outside the pins.
  ScriptOutputPin* outputPin(int pin) const;
  int outputPinCount() const { return outputPins_.size(); }
  // Waits as the script function sleep does (milliseconds < 0: without limit).
  void sleep(int milliseconds);
  // The action a Generic function is bound to; null when it carries none.
  static ActionGeneric* boundAction(QScriptContext* context);
  QScriptEngine* engine() const { return holder_.engine; }
  // The semaphore of the script's waits, which wakeAll releases (sleep, process-runner runs).
  QSemaphore* waitSemaphore() { return &semaphore_; }
  // True while the run state is Running.
  bool isRunning() const { return runState() == GlobalParameters::Running; }
  // Called before the script takes the next row of input pin: the rows written but not yet
  // handed over must not keep pointers into the row that goes.
  void beforeInputAdvances(int pin);

  // The slots of the script rows.
  ScriptRowPool rowPool;

  // Called at the end of every engine set-up: lets an embedding (a tool, a test) add its own
  // functions. None by default.
  void (*extraSetup)(ActionGeneric* action, QScriptEngine* engine) = nullptr;

  // ---- The cast options ----
  int32_t castDoubleToKey1 = 2;
  int32_t castDoubleToKey2 = 4;
  int32_t castDoubleToKey3 = 6;
  int32_t castStringToDouble = 9;
  int32_t castStringToKey1 = 11;
  int32_t castStringToKey2 = 13;
  int32_t castStringToKey3 = 15;
  int32_t castStringToKey4 = 0;
  QString libs;

  // Per engine: the row methods and the property handles of the rows.
  QScriptValue rowWrite;
  QScriptValue rowCol;
  QScriptValue rowSetColumn;
  // The property names used on every row, as handles of the current engine. Made anew for each
  // engine and dropped (never assigned over: QtScript cannot reassign a handle) before it goes.
  struct RowHandles {
    QScriptString isNull;
    QScriptString nColumn;
    QScriptString write;
    QScriptString col;
    QScriptString setColumn;
  };
  std::unique_ptr<RowHandles> rowHandles;

 private:
  // Lets go of every value and handle of the engine, which must still live (or be none).
  void releaseEngineValues();
  // The first pull's part of the step; true when the step ends.
  bool firstPull(bool* ended);
  // Calls function; true when the step must end (an exception, handled), *result its ToInt32.
  bool callScript(QScriptValue& function, const char* what, int* result);
  // Handles an uncaught exception of a question's engine; true when it was the abort text.
  bool reportQuestionError(QScriptEngine& engine, const QString& lead);
  // Hands the rows made ready in this call over to the pins; false when the step must end.
  bool handOver();
  // The shared part of the two questions: evaluates the script in a temporary engine and calls
  // functionName with argument. 0: answered (*answer set), 1: no such function, 2: unanswered.
  int askScript(const char* marker, const char* functionName, const QVariant& argument, const QString& errorLead,
                bool* answer);

  GenericEngineHolder holder_;
  QScriptValue runFunction_;
  QVector<ScriptOutputPin*> outputPins_;  // owned
  QSemaphore semaphore_;
  bool firstPullDone_ = false;
};

Q_DECLARE_METATYPE(ActionGeneric*)

// One Generic function: its declared length, whether it carries its action, whether it is a
// class constructor, its body (null until its module fills it) and, for the script guide
// (docs/javascript.md), its arguments as a script writes them and what it does, in one line.
struct GenericFunctionRow {
  const char* name;
  int length;
  bool bound;
  bool constructor;
  QScriptEngine::FunctionSignature body;
  const char* arguments;
  const char* meaning;
};

// The Generic functions, in the order of installation; *count receives their number.
const GenericFunctionRow* genericFunctions(int* count);
// Gives the Generic function called name (one without a body yet) its body; false when no such
// row waits for one. Called at start-up, before any engine is set up.
bool fillGenericFunction(const char* name, QScriptEngine::FunctionSignature body);
// The names of the Generic functions, in the order of installation.
QStringList genericFunctionNames();

// The Generic action built from element (the factory's road for "Generic").
ActionItem* makeGenericAction(XMLNode element, int scriptKind, GlobalParameters* gp);

