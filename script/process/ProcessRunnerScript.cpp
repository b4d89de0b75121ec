/*
 * Turns script calls into ProcessJob records and hands them to the process runner. A script object
 * wraps one YrmProcessRunner; the script functions fetch it from their call context and return
 * undefined when it is not there. Adding calls append to that runner's own list, which run() later
 * works off, while the immediate calls put a single job into a temporary runner and so leave the
 * queued list alone. Verbosity, the default retry count and the console-job counter live in the
 * wrapped runner and are read when a job is built, so they must be set before the job is added.
 * The abort policy is instead settled when run() is called.
 */
#include "script/process/ProcessRunnerScript.h"

#include <algorithm>

#include "engine/core/ActionItem.h"
#include "script/actions/ActionGeneric.h"
#include "engine/core/ChildCommand.h"
#include "engine/core/CommandLine.h"
#include "engine/core/Expansion.h"
#include "foundation/MainUI.h"
#include "platform/ApplicationFolder.h"
#include "fileaccess/ZipNames.h"
#include "script/classes/YrimBinaryArray.h"
#include "script/engine/ScriptEngineSetup.h"
#include "script/process/ProcessRunner.h"

namespace ProcessRunnerFunctions {

namespace {

// Raises the script exception and gives back undefined, so that a caller can throw and leave in
// one return statement. The message is read as Latin-1.
QScriptValue thrown(QScriptContext* context, QScriptEngine* engine, const char* message) {
  context->throwError(QString::fromLatin1(message));
  return engine->undefinedValue();
}

// addJob / runImmediate: (program, [arguments array], [directory], [retry count]) or
// (program, [directory], [retry count]).
ProcessJob jobOf(QScriptContext* context, const YrmProcessRunner* r) {
  ProcessJob job;
  job.program = context->argument(0).toString();
  job.retryCount = r->defaultRetryCount;
  // Fixed when the job is built: verbosity 1 gives mode 4, any other value gives mode 3. A later
  // setVerbose does not reach jobs already queued.
  job.outputMode = r->verbosity == 1 ? 4 : 3;
  const int argc = context->argumentCount();
  if (argc >= 2) {
    const QScriptValue second = context->argument(1);
    // The type of the second argument picks the signature. ("x", ["a"], "/tmp", 2) gives one
    // argument, directory /tmp and 2 retries; ("x", "/tmp", 2) gives the same directory and
    // retries but no arguments, and then "x" is taken as a whole command line.
    if (second.isArray()) {
      const int32_t length = second.property(QStringLiteral("length")).toInt32();
      for (int32_t i = 0; i < length; ++i) job.arguments << second.property(quint32(i)).toString();
      if (argc >= 3) job.defaultDir = context->argument(2).toString();
      if (argc >= 4) job.retryCount = context->argument(3).toInt32();
    } else {
      job.defaultDir = second.toString();
      if (argc >= 3) job.retryCount = context->argument(2).toInt32();
    }
  }
  return job;
}

// addTarvelinJob / runTarvelin: the console program with the graph, the options, "-s" and
// "-te"; an options text is split into arguments, never passed to a shell. A "-P" option (and
// the word after a "-P" alone) goes to the child's environment, not its argv; the start line
// shows "-P###" in its place. Raises the console-job counter.
ProcessJob consoleJobOf(QScriptContext* context, YrmProcessRunner* r) {
  const GlobalParameters* gp = r->action ? r->action->gp : nullptr;
  ProcessJob job;
  job.program = ApplicationFolder::consoleProgram();
  // The graph must stay the first argument: the masked argument list built below takes it from
  // there with first().
  job.arguments << expandDataPath(gp, context->argument(0).toString());
  const int argc = context->argumentCount();
  QStringList options;
  if (argc >= 2) {
    const QScriptValue second = context->argument(1);
    if (second.isArray()) {
      const int32_t length = second.property(QStringLiteral("length")).toInt32();
      for (int32_t i = 0; i < length; ++i) options << second.property(quint32(i)).toString();
    } else {
      options = commandLineToSL(second.toString());
    }
  }
  // Done before anything else is appended, so that only the options given by the script are
  // searched for a password.
  const ChildCommand::PasswordSplit split = ChildCommand::takePassword(options);
  job.arguments << split.arguments;
  job.password = split.password;
  QStringList added;
  if (MainUI::isGlobalHidden()) added << QStringLiteral("-s");
  // The tag is the global prefix, the counter and a colon. With prefix "P" and counter 3 the
  // option reads "-teP3:", which lets the lines of several console children be told apart.
  if (MainUI::isGlobalPrintToStdErr() || r->verbosity == 2)
    added << QStringLiteral("-te") + MainUI::globalStringPrefixStdErr() + QString::number(r->consoleJobCounter) +
                 QLatin1Char(':');
  job.arguments << added;
  // Tests for null and not for empty, so an empty password that was really given is masked too.
  // The list repeats the order of job.arguments: graph, options, added switches. Without a
  // password it stays empty and the real arguments are shown.
  if (!split.password.isNull()) job.shownArguments = QStringList(job.arguments.first()) << split.shown << added;
  // Raised only after the tag was built, so the first console job of a runner carries number 0.
  ++r->consoleJobCounter;
  // The positions are fixed here, unlike in jobOf: directory is argument 2 and retry count
  // argument 3, whether the options came as an array or as a text.
  job.defaultDir = argc >= 3 ? context->argument(2).toString() : QString();
  job.retryCount = argc >= 4 ? context->argument(3).toInt32() : r->defaultRetryCount;
  job.outputMode = r->verbosity;
  return job;
}

// A runner for one job, with the settings of r and PR_NeverAbort.
std::unique_ptr<YrmProcessRunner> temporaryRunner(const YrmProcessRunner* r) {
  // A semaphore that belongs to the action is shared, so that its wakeAll also ends the wait of
  // the temporary run. When r uses its own, null is passed and the temporary runner counts its
  // ended worker on its own semaphore, not on that of r.
  auto t = std::make_unique<YrmProcessRunner>(
      r->action, r->semaphore == &r->ownSemaphore ? nullptr : r->semaphore);
  t->verbosity = r->verbosity;
  t->maximumDelay = r->maximumDelay;
  t->defaultRetryCount = r->defaultRetryCount;
  // Only a copy: a caller that builds a console job with the temporary runner has to write the
  // raised counter back to r.
  t->consoleJobCounter = r->consoleJobCounter;
  t->abortPolicy = PR_NeverAbort;
  return t;
}

QScriptValue run(QScriptContext* context, QScriptEngine* engine) {
  YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  // Set anew on each call, so a policy from an earlier run does not carry over and a call without
  // one retries. The maximum delay, in contrast, keeps its last value when the argument is left
  // out.
  r->abortPolicy = PR_NeverAbortButRetry;
  const int argc = context->argumentCount();
  const int32_t workers = argc >= 1 ? context->argument(0).toInt32() : 1;
  if (argc >= 2) r->abortPolicy = context->argument(1).toInt32();
  if (argc >= 3) r->maximumDelay = context->argument(2).toNumber();
  // runJobs requires at least one worker, so zero and negative counts become 1.
  return QScriptValue(engine, runJobs(r, workers < 1 ? 1 : workers));
}

QScriptValue runImmediate(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return thrown(context, engine, "runImmediate() needs at least one argument");
  const YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  std::unique_ptr<YrmProcessRunner> t = temporaryRunner(r);
  ProcessJob job = jobOf(context, t.get());
  // Overrides whatever jobOf read from the arguments: an immediate run is tried once.
  job.retryCount = 0;
  t->jobs.push_back(job);
  return QScriptValue(engine, runJobs(t.get(), 1));
}

QStringList textsOf(const QScriptValue& array) {
  QStringList texts;
  const int32_t length = array.property(QStringLiteral("length")).toInt32();
  for (int32_t i = 0; i < length; ++i) texts << array.property(quint32(i)).toString();
  return texts;
}

// The output bytes as text by the encoding of the script.
QString decodedOutput(const QByteArray& bytes, int32_t encoding) {
  // The length up to the first zero byte, or the full length when there is none.
  auto toZero = [&bytes] {
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes.size() : zero;
  };
  switch (encoding) {
    case 0:  // the charset of Linux programs
    case 1:
      return QString::fromUtf8(bytes.constData(), toZero());
    case 2: {
      // Two bytes make one UTF-16 unit, low byte first: 0x41 0x00 gives "A". The division drops an
      // odd last byte, so 5 bytes give 2 characters.
      QString text(bytes.size() / 2, Qt::Uninitialized);
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
      for (int i = 0; i < text.size(); ++i) text[i] = QChar(ushort(b[2 * i] | (b[2 * i + 1] << 8)));
      return text;
    }
    case 3:
      return QString::fromLatin1(bytes.constData(), toZero());
    case 4:
      return zipNameToQString(bytes.constData(), bytes.size());
    case 5:
      // The text is limited to the first 65536 bytes and does not end at a zero byte; the complete
      // output goes to the script as binaryOutput.
      return QString::fromUtf8(bytes.constData(), std::min(bytes.size(), 65536));
    default:
      return QString();
  }
}

QScriptValue runImmediateExtended(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1)
    return thrown(context, engine, "runImmediateExtended() needs at least one argument");
  const YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  const int argc = context->argumentCount();
  QStringList arguments;
  // Index of the first argument after the optional array. Directory, encoding and input are
  // arguments 2, 3 and 4 with an array, and 1, 2 and 3 without one.
  int next = 1;
  if (argc >= 2 && context->argument(1).isArray()) {
    arguments = textsOf(context->argument(1));
    next = 2;
  }
  const QString directory = argc > next ? context->argument(next).toString() : QString();
  const int32_t encoding = argc > next + 1 ? context->argument(next + 1).toInt32() : 0;
  QByteArray input;
  if (argc > next + 2) {
    const QScriptValue given = context->argument(next + 2);
    // A binary array is passed on byte for byte; undefined and null leave the input empty, so
    // nothing is written to the child; anything else is sent as UTF-8 text.
    if (const YrimBinaryArray* array = ScriptObjectCast<YrimBinaryArray>(given))
      input = array->bytes;
    else if (!given.isUndefined() && !given.isNull())
      input = given.toString().toUtf8();
  }
  // The leading :: is needed: without it the name would find the script function of this
  // namespace.
  const ImmediateRunResult run =
      ::runImmediateExtended(r, context->argument(0).toString(), arguments, directory, input);
  QScriptValue result = engine->newObject();
  result.setProperty(QStringLiteral("errorLevel"), QScriptValue(engine, run.errorLevel));
  // A child that did not run to its end yields errorLevel alone, so a script can tell the cases
  // apart by the absence of output and execTime.
  if (run.outcome != ImmediateRunResult::Ended) return result;
  if (encoding == 5)
    result.setProperty(QStringLiteral("binaryOutput"),
                       wrapBinaryArray(engine, run.output, BinaryS3HashCode | BinaryAppendFile));
  result.setProperty(QStringLiteral("output"), QScriptValue(engine, decodedOutput(run.output, encoding)));
  result.setProperty(QStringLiteral("execTime"), QScriptValue(engine, run.execTime));
  return result;
}

QScriptValue runDetached(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return thrown(context, engine, "ProcessRunner::runDetached: no executable to run?");
  const YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  const int argc = context->argumentCount();
  QStringList arguments;
  if (argc >= 2) {
    const QScriptValue second = context->argument(1);
    // A text is one single argument here and is not split: "a b" reaches the child as one word.
    arguments = second.isArray() ? textsOf(second) : QStringList{second.toString()};
  }
  const QString directory = argc >= 3 ? context->argument(2).toString() : QString();
  // Null pointers tell an argument that was left out from one that was given but is empty.
  return QScriptValue(engine, runDetachedProgram(r, context->argument(0).toString(), argc >= 2 ? &arguments : nullptr,
                                                 argc >= 3 ? &directory : nullptr));
}

QScriptValue addJob(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return thrown(context, engine, "addJob() needs at least one argument");
  YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  // Only stores the job; no child is started before run().
  r->jobs.push_back(jobOf(context, r));
  return engine->undefinedValue();
}

QScriptValue runTarvelin(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return thrown(context, engine, "runTarvelin() needs at least one argument");
  YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  std::unique_ptr<YrmProcessRunner> t = temporaryRunner(r);
  ProcessJob job = consoleJobOf(context, t.get());
  job.retryCount = 0;
  // Written back before the run, so that the next console job of r gets a fresh number even though
  // this one was built on the temporary runner.
  r->consoleJobCounter = t->consoleJobCounter;
  t->jobs.push_back(job);
  return QScriptValue(engine, runJobs(t.get(), 1));
}

QScriptValue addTarvelinJob(QScriptContext* context, QScriptEngine* engine) {
  if (context->argumentCount() < 1) return thrown(context, engine, "addTarvelinJob() needs at least one argument");
  YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  r->jobs.push_back(consoleJobOf(context, r));
  return engine->undefinedValue();
}

QScriptValue listJobs(QScriptContext* context, QScriptEngine* engine) {
  const YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  // Builds fresh objects, so changes a script makes to the list do not reach the queue. A password
  // that was taken out of the arguments is not listed.
  QScriptValue list = engine->newArray(uint(r->jobs.size()));
  for (size_t i = 0; i < r->jobs.size(); ++i) {
    const ProcessJob& job = r->jobs[i];
    QScriptValue entry = engine->newObject();
    entry.setProperty(QStringLiteral("process"), QScriptValue(engine, job.program));
    entry.setProperty(QStringLiteral("defaultDir"), QScriptValue(engine, job.defaultDir));
    QScriptValue args = engine->newArray(uint(job.arguments.size()));
    for (int k = 0; k < job.arguments.size(); ++k) args.setProperty(quint32(k), QScriptValue(engine, job.arguments[k]));
    entry.setProperty(QStringLiteral("args"), args);
    list.setProperty(quint32(i), entry);
  }
  return list;
}

QScriptValue nJobs(QScriptContext* context, QScriptEngine* engine) {
  const YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  // Counts waiting jobs only; runJobs empties the list, so it is 0 after a run.
  return QScriptValue(engine, int(r->jobs.size()));
}

QScriptValue setVerbose(QScriptContext* context, QScriptEngine* engine) {
  YrmProcessRunner* r = ScriptObjectCast<YrmProcessRunner>(context);
  if (!r) return engine->undefinedValue();
  // Without an argument the verbosity returns to 1. It takes effect for jobs added from now on.
  r->verbosity = context->argumentCount() >= 1 ? uint8_t(context->argument(0).toInt32()) : 1;
  return engine->undefinedValue();
}

// Handed to newScriptObject by the constructor below. The short names "r", "ri", "rie" and "ra"
// are bound to the same functions as the long ones.
void members(QScriptEngine* engine, QScriptValue& object, YrmProcessRunner*) {
  setScriptMethod(engine, object, "run", run, 1);
  setScriptMethod(engine, object, "r", run, 1);
  setScriptMethod(engine, object, "runImmediate", runImmediate, 1);
  setScriptMethod(engine, object, "runDetached", runDetached, 1);
  setScriptMethod(engine, object, "ri", runImmediate, 1);
  setScriptMethod(engine, object, "runImmediateExtended", runImmediateExtended, 1);
  setScriptMethod(engine, object, "rie", runImmediateExtended, 1);
  setScriptMethod(engine, object, "addJob", addJob, 1);
  setScriptMethod(engine, object, "runTarvelin", runTarvelin, 2);
  setScriptMethod(engine, object, "ra", runTarvelin, 2);
  setScriptMethod(engine, object, "addTarvelinJob", addTarvelinJob, 2);
  setScriptMethod(engine, object, "listJobs", listJobs, 0);
  setScriptMethod(engine, object, "nJobs", nJobs, 0);
  setScriptMethod(engine, object, "setVerbose", setVerbose, 1);
  static const ScriptGlobalConstant kPolicies[] = {{"PR_NeverAbort", PR_NeverAbort},
                                                   {"PR_NeverAbortButRetry", PR_NeverAbortButRetry},
                                                   {"PR_AbortIfFail", PR_AbortIfFail},
                                                   {"PR_AbortIfWarning", PR_AbortIfWarning}};
  QScriptValue global = engine->globalObject();
  const auto flags = QScriptValue::ReadOnly | QScriptValue::Undeletable | QScriptValue::SkipInEnumeration;
  // The policies go to the global object, not to the runner, so scripts write PR_AbortIfFail
  // without a prefix. They are read-only there.
  for (const ScriptGlobalConstant& c : kPolicies)
    global.setProperty(QString::fromLatin1(c.name), QScriptValue(engine, c.value), flags);
}

}  // namespace

QScriptValue processRunner(QScriptContext* context, QScriptEngine* engine) {
  // Bound to its Generic action, whose wakeAll ends a run's wait; any other binding (an
  // embedding's action) gets the runner's own semaphore.
  YrmProcessRunner* r;
  if (ActionGeneric* generic = ActionGeneric::boundAction(context))
    r = new YrmProcessRunner(generic, generic->waitSemaphore());
  else
    r = new YrmProcessRunner(static_cast<ActionItem*>(scriptFunctionData(context)));
  const int argc = context->argumentCount();
  // An argument that is left out keeps the initial value of the field: 5 retries, 1000 for the
  // delay.
  if (argc >= 1) r->defaultRetryCount = context->argument(0).toInt32();
  if (argc >= 2) r->maximumDelay = context->argument(1).toNumber();
  return newScriptObject<YrmProcessRunner>(context, engine, r, members);
}

}  // namespace ProcessRunnerFunctions
